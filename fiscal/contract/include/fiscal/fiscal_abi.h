#pragma once
// The plain-function interface of every fiscal plug-in library, shared by the
// host and the plug-ins. Hosts bind the functions by name with dlsym.
//
// Conventions:
//  - text: (const char16_t* text, int32_t length in UTF-16 units); the callee
//    reads at most `length` units and stops at a zero unit;
//  - Booleans: one byte, 0 false, 1 true; only the low byte counts;
//  - money and quantities: double; counts, codes, indexes: int32_t;
//  - a JSON reply is copied into the caller's buffer (buf, buf_len units)
//    without a terminating zero; the answer is the number of units copied.
#include <cstdint>

namespace tp {

extern "C" {

// The host's message callback: (text, its length, code). The text is
// zero-terminated and valid only during the call. Codes: -1 the register's
// shift is older than 24 hours, -9999 any other failure, other values are
// device codes of a plug-in.
typedef void (*TMsgCallback)(const char16_t* Msg, int32_t Len, int32_t Error);

typedef uint8_t (*TFiscalInit)(uint32_t AppHandle, TMsgCallback Callback);
typedef uint8_t (*TFiscalDeInit)();
typedef uint8_t (*TFiscalLoadSettings)(const char16_t* Json, int32_t Len);
typedef uint8_t (*TFiscalConnect)(int32_t MaxCount);
typedef uint8_t (*TFiscalDisconnect)();
typedef uint8_t (*TFiscalOpenCheck)(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                    int32_t ReceiptNo, const char16_t* ReceiptTitle, int32_t ReceiptTitleLen);
typedef uint8_t (*TFiscalOpenReceipt)(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                      const char16_t* Param, int32_t ParamLen);
typedef uint8_t (*TFiscalRegisterOperation)(const char16_t* Name, int32_t NameLen, double Price, double Quantity,
                                            int32_t Department, const char16_t* Param, int32_t ParamLen);
typedef uint8_t (*TFiscalPrintString)(const char16_t* Str, int32_t Len, uint8_t Bold);
typedef uint8_t (*TFiscalCloseCheck)(double Summ);
typedef uint8_t (*TFiscalCancelCheck)();
typedef uint8_t (*TFiscalCutPaper)();
typedef uint8_t (*TFiscalIsFiscalReady)();
typedef uint8_t (*TFiscalXReport)();
typedef uint8_t (*TFiscalZReport)(int32_t Dst);
typedef uint8_t (*TFiscalShowProperties)();
typedef uint8_t (*TFiscalCashIncome)(double Summa);
typedef uint8_t (*TFiscalCashOutcome)(double Summa);
// GetSmallXReport, GetXReport, GetLastDocData, GetFullStatus, GetSmallOFDData,
// GetOFDData and GetDateTime.
typedef int32_t (*TFiscalGetReply)(char16_t* Buf, int32_t BufLen);
typedef int32_t (*TFiscalOpenShift)(const char16_t* Descr, int32_t Len);
typedef int32_t (*TFiscalGetLastDocNumber)();
typedef int32_t (*TFiscalGetPaperWidth)();
typedef uint8_t (*TFiscalCutPaperAfterClose)();
typedef uint8_t (*TFiscalOpenCashBox)(int32_t CashBoxIndex);
typedef uint8_t (*TFiscalSendDigitalReceipt)(const char16_t* EMailOrPhone, int32_t Len);
typedef uint8_t (*TFiscalIs54FZ)();
typedef uint8_t (*TFiscalIsConnected)();
typedef int32_t (*TFiscalGetTables)(int32_t Types, char16_t* Buf, int32_t BufLen);
typedef uint8_t (*TFiscalSetTerminlDefaultSettings)();
typedef uint8_t (*TFiscalSetCashierName)(const char16_t* CashierName, int32_t Len);
typedef uint8_t (*TFiscalSetDefaultFont)(int32_t FontId);
typedef uint8_t (*TFiscalReceiptBufferOpen)();
typedef uint8_t (*TFiscalReceiptBufferOpenEx)(const char16_t* Params, int32_t Len);
typedef uint8_t (*TFiscalReceiptBufferClose)();
typedef uint8_t (*TFiscalAddBankAgentData)(const char16_t* Data, int32_t Len);
typedef uint8_t (*TFiscalSetDateTime)(const char16_t* Value, int32_t Len);

}  // extern "C"

// The exported names in their fixed order.
inline constexpr int kFiscalExportCount = 42;
inline constexpr const char* kFiscalExportNames[kFiscalExportCount] = {
    "Init", "DeInit", "LoadSettings", "Connect", "Disconnect", "OpenCheck", "OpenReceipt",
    "RegisterOperation", "PrintString", "CloseCheck", "CancelCheck", "CutPaper", "IsFiscalReady",
    "XReport", "ZReport", "ShowProperties", "CashIncome", "CashOutcome", "GetSmallXReport", "GetXReport",
    "GetLastDocData", "OpenShift", "GetLastDocNumber", "GetPaperWidth", "CutPaperAfterClose",
    "OpenCashBox", "GetFullStatus", "SendDigitalReceipt", "Is54FZ", "IsConnected", "GetSmallOFDData",
    "GetOFDData", "GetTables", "SetTerminlDefaultSettings", "SetCashierName", "SetDefaultFont",
    "ReceiptBufferOpen", "ReceiptBufferOpenEx", "ReceiptBufferClose", "AddBankAgentData", "GetDateTime",
    "SetDateTime"};

// The earlier form (39 functions) lacks these three.
inline constexpr const char* kFiscalLaterExports[3] = {"OpenReceipt", "GetDateTime", "SetDateTime"};

}  // namespace tp
