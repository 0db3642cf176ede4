#ifndef TP_FISCAL_FISCAL_ABI_H
#define TP_FISCAL_FISCAL_ABI_H
/*
 * The plain-function interface of every fiscal plug-in library, shared by the
 * host and the plug-ins. Plain C (C99 or later) and C++. Hosts bind the
 * functions by name with dlsym; the function types below are named after the
 * exports they describe.
 *
 * Conventions:
 *  - text: (const char16_t* text, int32_t length in UTF-16 units); the callee
 *    reads at most `length` units and stops at a zero unit; a length of 0 or
 *    less is the empty text. The callee keeps no pointer after it returns;
 *  - JSON argument: a text holding a JSON object; empty text or text that
 *    does not parse reaches the register as "no object";
 *  - Booleans: one byte, 0 false, 1 true; only the low byte counts;
 *  - money and quantities: double; counts, codes, indexes: int32_t;
 *  - a JSON reply is copied into the caller's buffer (Buf, BufLen units, the
 *    caller owns it) as compact JSON without a terminating zero; the answer
 *    is the number of units copied, at most BufLen, and the caller uses only
 *    that many. 0: no reply (or a failure); the buffer is left untouched;
 *  - neither side frees memory the other owns; no exception crosses an
 *    export: a failing export answers its failure value given below;
 *  - every export except Init needs a successful Init first; all calls come
 *    from one thread.
 */
#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h> /* char16_t */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The host's message callback: (text, its length, code). The text is
 * zero-terminated and valid only during the call. Codes: -1 the register's
 * shift is older than 24 hours, -9999 any other failure, other values are
 * device codes of a plug-in. Called only during an export call, on its thread.
 */
typedef void (*TMsgCallback)(const char16_t* Msg, int32_t Len, int32_t Error);

/* "Init": creates the register object. 1 created; 0 failed, after one
 * callback message with code -9999 when Callback is not null. */
typedef uint8_t (*TFiscalInit)(uint32_t AppHandle, TMsgCallback Callback);
/* "DeInit": disconnects and frees the register object. 1 done, 0 failed. */
typedef uint8_t (*TFiscalDeInit)(void);
/* "LoadSettings": the settings as JSON, or empty for the default Fiscal.ini
 * section. 1 loaded; 0 no settings source (the old settings stay). */
typedef uint8_t (*TFiscalLoadSettings)(const char16_t* Json, int32_t Len);
/* "Connect": reaches the device, MaxCount attempts. 1 connected, 0 failed. */
typedef uint8_t (*TFiscalConnect)(int32_t MaxCount);
/* "Disconnect": 1 disconnected, 0 failed. */
typedef uint8_t (*TFiscalDisconnect)(void);
/* "OpenCheck": opens a fiscal receipt (ReceiptFiscal 1) of operation type
 * ReceiptType 1..4 or a non-fiscal document. 1 open, 0 failed. */
typedef uint8_t (*TFiscalOpenCheck)(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                    int32_t ReceiptNo, const char16_t* ReceiptTitle, int32_t ReceiptTitleLen);
/* "OpenReceipt": OpenCheck with the number, title and further values in a
 * JSON object. 1 open, 0 failed. */
typedef uint8_t (*TFiscalOpenReceipt)(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                      const char16_t* Param, int32_t ParamLen);
/* "RegisterOperation": adds one item line to the open receipt. 1 added,
 * 0 failed. */
typedef uint8_t (*TFiscalRegisterOperation)(const char16_t* Name, int32_t NameLen, double Price, double Quantity,
                                            int32_t Department, const char16_t* Param, int32_t ParamLen);
/* "PrintString": prints one line (logged). 1 printed, 0 failed. */
typedef uint8_t (*TFiscalPrintString)(const char16_t* Str, int32_t Len, uint8_t Bold);
/* "CloseCheck": closes the open receipt with the sum handed over. 1 closed
 * (the document exists), 0 failed. */
typedef uint8_t (*TFiscalCloseCheck)(double Summ);
/* "CancelCheck": abandons the open receipt. 1 cancelled, 0 failed. */
typedef uint8_t (*TFiscalCancelCheck)(void);
/* "CutPaper": 1 cut, 0 failed. */
typedef uint8_t (*TFiscalCutPaper)(void);
/* "IsFiscalReady": 1 the register can print a fiscal document now, 0 not. */
typedef uint8_t (*TFiscalIsFiscalReady)(void);
/* "XReport": prints the shift's running totals. 1 printed, 0 failed. */
typedef uint8_t (*TFiscalXReport)(void);
/* "ZReport": closes the shift. 1 closed, 0 failed. */
typedef uint8_t (*TFiscalZReport)(int32_t Dst);
/* "ShowProperties": runs the plug-in's modal settings dialog. 1 the dialog
 * ran, 0 no dialog or failed. */
typedef uint8_t (*TFiscalShowProperties)(void);
/* "CashIncome": registers cash put in. 1 registered, 0 failed. */
typedef uint8_t (*TFiscalCashIncome)(double Summa);
/* "CashOutcome": registers cash taken out. 1 registered, 0 failed. */
typedef uint8_t (*TFiscalCashOutcome)(double Summa);
/* "GetSmallXReport", "GetXReport", "GetLastDocData", "GetFullStatus",
 * "GetSmallOFDData", "GetOFDData": a JSON object copied into Buf. The number
 * of units copied; 0 no object or failed (Buf untouched). */
typedef int32_t (*TFiscalGetReply)(char16_t* Buf, int32_t BufLen);
/* "OpenShift": opens a register shift. Its number as the register gives it
 * (0 or less: not opened, the plug-in's own codes); -1 the export failed. */
typedef int32_t (*TFiscalOpenShift)(const char16_t* Descr, int32_t Len);
/* "GetLastDocNumber": the last document's number; -1 failed. */
typedef int32_t (*TFiscalGetLastDocNumber)(void);
/* "GetPaperWidth": printable characters per line; -1 failed. */
typedef int32_t (*TFiscalGetPaperWidth)(void);
/* "CutPaperAfterClose": 1 the settings ask to cut after a receipt, 0 not or
 * failed. */
typedef uint8_t (*TFiscalCutPaperAfterClose)(void);
/* "OpenCashBox": opens the cash drawer. 1 opened, 0 failed. */
typedef uint8_t (*TFiscalOpenCashBox)(int32_t CashBoxIndex);
/* "SendDigitalReceipt": the address for the electronic receipt. 1 taken (or
 * the register is not under the online-register law), 0 failed. */
typedef uint8_t (*TFiscalSendDigitalReceipt)(const char16_t* EMailOrPhone, int32_t Len);
/* "Is54FZ": 1 the register works under the online-register law, 0 not or
 * failed. */
typedef uint8_t (*TFiscalIs54FZ)(void);
/* "IsConnected": 1 connected, 0 not or failed. */
typedef uint8_t (*TFiscalIsConnected)(void);
/* "GetTables": the tables asked by the bit set Types (2 "mean_of_payment",
 * 4 "department_name", 8 "cashier_name", 16 "tax_name", 32 "tax_val") as a
 * JSON object copied into Buf. Units copied; 0 none or failed. */
typedef int32_t (*TFiscalGetTables)(int32_t Types, char16_t* Buf, int32_t BufLen);
/* "SetTerminlDefaultSettings": 1 done, 0 failed. */
typedef uint8_t (*TFiscalSetTerminlDefaultSettings)(void);
/* "SetCashierName": the name, trimmed. 1 set, 0 failed. */
typedef uint8_t (*TFiscalSetCashierName)(const char16_t* CashierName, int32_t Len);
/* "SetDefaultFont": 1 set, 0 failed. */
typedef uint8_t (*TFiscalSetDefaultFont)(int32_t FontId);
/* "ReceiptBufferOpen": lines are kept until ReceiptBufferClose. 1 open,
 * 0 failed. */
typedef uint8_t (*TFiscalReceiptBufferOpen)(void);
/* "ReceiptBufferOpenEx": as ReceiptBufferOpen, with a JSON object of
 * parameters. 1 open, 0 failed. */
typedef uint8_t (*TFiscalReceiptBufferOpenEx)(const char16_t* Params, int32_t Len);
/* "ReceiptBufferClose": prints what was kept. 1 printed, 0 failed. */
typedef uint8_t (*TFiscalReceiptBufferClose)(void);
/* "AddBankAgentData": a JSON object of bank payment agent data for the open
 * receipt. 1 taken, 0 failed. */
typedef uint8_t (*TFiscalAddBankAgentData)(const char16_t* Data, int32_t Len);
/* "GetDateTime" has the form of TFiscalGetReply: the register's clock as
 * "yyyy-mm-dd hh:nn:ss" copied into Buf. Units copied; 0 the register gives
 * no clock or failed. */
/* "SetDateTime": sets the register's clock from "yyyy-mm-dd hh:nn:ss".
 * 1 set; 0 text not a date-time, or failed. */
typedef uint8_t (*TFiscalSetDateTime)(const char16_t* Value, int32_t Len);

/* Outside the contract's list, exported by Printgate alone and looked up by
 * the host after "Init" when present: "SetPermissionCheck" takes the host's
 * check of a cashier's right, which the plug-in asks (on the host's thread,
 * during an export call) before an answer of its own window that sends or
 * drops a fiscal receipt. The check gets the permission's name and answers 1
 * when it is granted; it shows its own refusal. Without a check every such
 * answer is refused. 1 taken. */
typedef uint8_t (*TFiscalPermissionCheck)(const char16_t* Permission, int32_t Len);
typedef uint8_t (*TFiscalSetPermissionCheck)(TFiscalPermissionCheck Check);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The exported names in their fixed order, as an initializer list. */
#define TP_FISCAL_EXPORT_COUNT 42
#define TP_FISCAL_EXPORT_NAMES                                                                                         \
  "Init", "DeInit", "LoadSettings", "Connect", "Disconnect", "OpenCheck", "OpenReceipt", "RegisterOperation",          \
      "PrintString", "CloseCheck", "CancelCheck", "CutPaper", "IsFiscalReady", "XReport", "ZReport", "ShowProperties", \
      "CashIncome", "CashOutcome", "GetSmallXReport", "GetXReport", "GetLastDocData", "OpenShift", "GetLastDocNumber", \
      "GetPaperWidth", "CutPaperAfterClose", "OpenCashBox", "GetFullStatus", "SendDigitalReceipt", "Is54FZ",           \
      "IsConnected", "GetSmallOFDData", "GetOFDData", "GetTables", "SetTerminlDefaultSettings", "SetCashierName",      \
      "SetDefaultFont", "ReceiptBufferOpen", "ReceiptBufferOpenEx", "ReceiptBufferClose", "AddBankAgentData",          \
      "GetDateTime", "SetDateTime"
/* The earlier form (39 functions) lacks these three. */
#define TP_FISCAL_LATER_EXPORT_COUNT 3
#define TP_FISCAL_LATER_EXPORT_NAMES "OpenReceipt", "GetDateTime", "SetDateTime"

#ifdef __cplusplus
namespace tp {

using ::TFiscalAddBankAgentData;
using ::TFiscalCancelCheck;
using ::TFiscalCashIncome;
using ::TFiscalCashOutcome;
using ::TFiscalCloseCheck;
using ::TFiscalConnect;
using ::TFiscalCutPaper;
using ::TFiscalCutPaperAfterClose;
using ::TFiscalDeInit;
using ::TFiscalDisconnect;
using ::TFiscalGetLastDocNumber;
using ::TFiscalGetPaperWidth;
using ::TFiscalGetReply;
using ::TFiscalGetTables;
using ::TFiscalInit;
using ::TFiscalIs54FZ;
using ::TFiscalIsConnected;
using ::TFiscalIsFiscalReady;
using ::TFiscalLoadSettings;
using ::TFiscalOpenCashBox;
using ::TFiscalOpenCheck;
using ::TFiscalOpenReceipt;
using ::TFiscalOpenShift;
using ::TFiscalPermissionCheck;
using ::TFiscalPrintString;
using ::TFiscalReceiptBufferClose;
using ::TFiscalReceiptBufferOpen;
using ::TFiscalReceiptBufferOpenEx;
using ::TFiscalRegisterOperation;
using ::TFiscalSendDigitalReceipt;
using ::TFiscalSetCashierName;
using ::TFiscalSetDateTime;
using ::TFiscalSetDefaultFont;
using ::TFiscalSetPermissionCheck;
using ::TFiscalSetTerminlDefaultSettings;
using ::TFiscalShowProperties;
using ::TFiscalXReport;
using ::TFiscalZReport;
using ::TMsgCallback;

// The exported names in their fixed order.
inline constexpr int kFiscalExportCount = TP_FISCAL_EXPORT_COUNT;
inline constexpr const char* kFiscalExportNames[kFiscalExportCount] = {TP_FISCAL_EXPORT_NAMES};
// The earlier form (39 functions) lacks these three.
inline constexpr const char* kFiscalLaterExports[TP_FISCAL_LATER_EXPORT_COUNT] = {TP_FISCAL_LATER_EXPORT_NAMES};

}  // namespace tp
#endif

#endif /* TP_FISCAL_FISCAL_ABI_H */
