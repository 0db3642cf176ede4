/*
 * Implements the connection, status and error part of the Comreg register class over the
 * late-bound driver object. All driver traffic goes through the small wrappers (SetParam, Call and
 * the Param readers), and every driver constant is fetched by name through K. The result of a call
 * is read afterwards from the driver's ErrorCode and ErrorDescription. CheckResult and ReportError
 * turn a nonzero code into a log line and a DoError for the host. Connect has to run first: it
 * checks the driver version, applies the port settings, opens with retries and fills FFRResources
 * through ReadRegister, and later replies reuse those values.
 */
#include "atol/atol_fiscal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "fiscal/fiscal_dll_interface.h"
#include "foundation/str_utils.h"

namespace tp::atol {
namespace {

using automation::Variant;

// Whole-string parse: "10" gives 10 and "-3" gives -3, while "", "10a", " 10" or a value outside
// int all give 0.
int ToIntOr0(const std::string& s) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ? 0 : v;
}

// Both bounds are inclusive, so {115, 121} covers 7 codes.
bool InRanges(int32_t c, std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

}  // namespace

// Stays empty until the library entry assigns it; ShowProperties returns false while it is empty.
std::function<bool(TATOL_OLE_10_Fiscal&)> TATOL_OLE_10_Fiscal::ShowSettingsDialog;

TATOL_OLE_10_Fiscal::TATOL_OLE_10_Fiscal(uint32_t AppHandle)
    : TAbstartctFiscal(AppHandle), FLog(TLog::CreateSeparate("FiscalComreg")) {
  SetLogName("FiscalComreg");
  FAppHandle = 0;
  // The default pause really sleeps; tests replace Sleep to avoid waiting.
  Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  fptr = automation::CreateObject("AddIn.Fptr10");
}

// Exceptions are swallowed because one escaping a destructor would terminate the program; Close is
// sent only when fptr holds an object.
TATOL_OLE_10_Fiscal::~TATOL_OLE_10_Fiscal() {
  try {
    if (fptr) fptr.Invoke("Close");
  } catch (...) {
  }
}

std::unique_ptr<TAbstartctFiscal> TATOL_OLE_10_Fiscal::Create(uint32_t AppHandle) {
  return std::make_unique<TATOL_OLE_10_Fiscal>(AppHandle);
}

// ---- the driver ----

int32_t TATOL_OLE_10_Fiscal::K(const char* Name) const { return fptr.Get(Name).ToInt32(); }
// The driver takes each parameter as an (id, value) pair through one setParam call; values stay
// set until the driver consumes or replaces them.
void TATOL_OLE_10_Fiscal::SetParam(int32_t Id, const Variant& Value) { fptr.Invoke("setParam", {Variant(Id), Value}); }
void TATOL_OLE_10_Fiscal::Call(const char* Method) { fptr.Invoke(Method); }
int32_t TATOL_OLE_10_Fiscal::ParamInt(int32_t Id) { return fptr.Invoke("getParamInt", {Variant(Id)}).ToInt32(); }
bool TATOL_OLE_10_Fiscal::ParamBool(int32_t Id) { return fptr.Invoke("getParamBool", {Variant(Id)}).ToBool(); }
double TATOL_OLE_10_Fiscal::ParamDouble(int32_t Id) { return fptr.Invoke("getParamDouble", {Variant(Id)}).ToDouble(); }
std::string TATOL_OLE_10_Fiscal::ParamString(int32_t Id) {
  return fptr.Invoke("getParamString", {Variant(Id)}).ToText();
}
TDateTime TATOL_OLE_10_Fiscal::ParamDateTime(int32_t Id) {
  return fptr.Invoke("getParamDateTime", {Variant(Id)}).ToDate().days;
}
int32_t TATOL_OLE_10_Fiscal::ErrorCode() { return fptr.Get("ErrorCode").ToInt32(); }
std::string TATOL_OLE_10_Fiscal::ErrorDescription() { return fptr.Get("ErrorDescription").ToText(); }

// The data type goes in as a parameter before queryData. The answer is then read with the Param
// readers, until the next query replaces it.
void TATOL_OLE_10_Fiscal::Query(const char* DataType) {
  SetParam(K("LIBFPTR_PARAM_DATA_TYPE"), K(DataType));
  Call("queryData");
}

// Works like Query, but for the fiscal storage: it uses the storage's own data-type parameter and
// fnQueryData.
void TATOL_OLE_10_Fiscal::FnQuery(const char* DataType) {
  SetParam(K("LIBFPTR_PARAM_FN_DATA_TYPE"), K(DataType));
  Call("fnQueryData");
}

// ---- errors ----

int32_t TATOL_OLE_10_Fiscal::GetResultCode() {
  // Code 0 gives 0, code 68 gives -1, and any other code, such as 3, gives -9999.
  const int32_t c = ErrorCode();
  return c == 0 ? 0 : c == 68 ? -1 : -9999;
}

// The bit classes are tried in order, and the first list that holds the code wins. Examples: 0
// gives 1, 115 gives 2, 1500 gives 8, 44 gives 32 and 68 gives 64. Any code in no list, such as
// 300 or a negative code, gives 128.
int32_t TATOL_OLE_10_Fiscal::GetErrorClass(int32_t c) {
  if (c == 0) return 1;
  if (InRanges(c, {{113, 113}, {115, 121}, {166, 166}, {180, 181}, {224, 225}})) return 2;
  if (InRanges(c, {{1, 6}, {9, 14}, {107, 108}, {221, 221}, {241, 241}, {402, 402}})) return 4;
  if (InRanges(c, {{7, 8},     {15, 27},    {30, 34},    {37, 43},    {48, 48},    {50, 67},   {69, 70},
                   {72, 84},   {86, 86},    {91, 93},    {97, 103},   {109, 112},  {123, 129}, {131, 131},
                   {133, 149}, {151, 164},  {167, 178},  {182, 187},  {190, 197},  {199, 217}, {219, 220},
                   {222, 223}, {227, 240},  {242, 262},  {264, 265},  {401, 401},  {403, 409}, {411, 422},
                   {501, 505}, {1000, 1999}}))
    return 8;
  if (InRanges(c, {{85, 85}, {87, 90}, {94, 96}, {130, 130}, {189, 189}, {226, 226}, {263, 263}})) return 16;
  if (InRanges(c, {{44, 47}, {49, 49}, {114, 114}, {132, 132}, {150, 150}})) return 32;
  if (InRanges(c, {{28, 29}, {35, 36}, {68, 68}, {71, 71}, {104, 106}, {122, 122}, {165, 165}, {179, 179},
                   {188, 188}, {198, 198}, {218, 218}, {410, 410}}))
    return 64;
  return 128;
}

// Classes 1, 4 and 128 give an empty text, so ReportError adds no advice for them.
std::string TATOL_OLE_10_Fiscal::GetErrorAdvice(int32_t Code) {
  switch (GetErrorClass(Code)) {
    case 2: return "Прекратите работу с ККМ.\r\nСообщите в ЦТО обстоятельства появления ошибки.";
    case 8: return "Прекратите работу с ККМ.\r\nСообщите разработчику ПО обстоятельства появления ошибки.";
    case 16:
      return "Подобной ошибки не должно возникать в нормальных условиях.\r\nПрекратите работу с ККМ.\r\n"
             "Сообщите разработчикам ПО и в ЦТО обстоятельства появления ошибки.";
    case 32: return "Проверьте состояние принтера. Убедитесь в наличии бумаги.\r\nПосле устранения проблемы повторите операцию.";
    case 64:
      return "Проверьте состояние фискального регистратора.\r\nУбедитесь в наличии бумаги, проверьте кабели "
             "подключения ФР.\r\nУбедитесь что другие программы не работают с ФР в данный момент.\r\nПосле "
             "устранения проблемы повторите операцию.";
    default: return std::string();
  }
}

// Reads only the code left by the driver's latest call, so it must follow the call it checks, with
// no other driver call in between.
bool TATOL_OLE_10_Fiscal::CheckResult() {
  const int32_t code = ErrorCode();
  if (code == 0) return true;
  ReportError(code, ErrorDescription());
  return false;
}

void TATOL_OLE_10_Fiscal::ReportError(int32_t code, const std::string& description) {
  // In terminal mode the host gets the same single-line text as the log. Otherwise it gets a
  // multi-line message, followed by the class advice when there is some.
  const std::string descr = TrimText(description);
  const std::string line = "Произошла ошибка при работе с ККМ [" + std::to_string(code) + "] - [" + descr + "]";
  FLog->Add(line, lmError);
  std::string msg = line;
  if (!FSettings.IsTerminal) {
    msg = "Произошла ошибка при работе с ККМ\r\n[" + std::to_string(code) + "] - [" + descr + "]";
    const std::string advice = GetErrorAdvice(code);
    if (!advice.empty()) msg += "\r\n\r\n" + advice;
  }
  DoError(msg, code == 68 ? -1 : -9999);
}

bool TATOL_OLE_10_Fiscal::VerifyDocumentClosed() {
  bool result = true;
  // Bounded: a register that never reports the document closed gives up.
  for (int tries = 0; fptr.Invoke("checkDocumentClosed").ToInt32() != 0; ++tries) {
    result = false;
    if (tries + 1 >= CloseCheckTries) return false;
    Sleep(std::chrono::milliseconds(CloseCheckPauseMs));
  }
  // A document left unclosed or unprinted gets a continuePrint. If that is refused, the device is
  // rebooted and the result is false.
  if (!ParamBool(K("LIBFPTR_PARAM_DOCUMENT_CLOSED")) || !ParamBool(K("LIBFPTR_PARAM_DOCUMENT_PRINTED"))) {
    if (fptr.Invoke("continuePrint").ToInt32() != 0) {
      Call("deviceReboot");
      result = false;
    }
  }
  return result;
}

// ---- connection and status ----

std::pair<int, int> TATOL_OLE_10_Fiscal::ParseDriverVersion(const std::string& Version) {
  std::vector<std::string> parts;
  std::stringstream ss(Version);
  std::string p;
  while (std::getline(ss, p, '.')) parts.push_back(p);
  // getline yields no empty piece after a trailing dot, so one is added. "10.7.1." then counts as
  // 4 parts and gives (10, 7), while "10.7" has 2 parts and gives (0, 0).
  if (!Version.empty() && Version.back() == '.') parts.emplace_back();
  if (parts.size() != 3 && parts.size() != 4) return {0, 0};
  return {ToIntOr0(parts[0]), ToIntOr0(parts[1])};
}

bool TATOL_OLE_10_Fiscal::CheckDriverVersion() {
  const auto v = ParseDriverVersion(fptr.Get("Version").ToText());
  // Pairs compare major first, so (10, 2) and (11, 0) pass, and (10, 1) fails. So does (0, 0), the
  // result of an unparsable version.
  if (v >= std::pair<int, int>(10, 2)) return true;
  DoError("Не верная версия драйвера ККМ", 9999);
  return false;
}

std::string TATOL_OLE_10_Fiscal::FFDVersionText(TFFDVersion V) {
  switch (V) {
    case ffv15: return "1.05";
    case ffv11: return "1.1";
    case ffv12: return "1.2";
    default: return "1.0";
  }
}

bool TATOL_OLE_10_Fiscal::Connect(int32_t MaxCount) {
  // Set before anything can fail; a successful ReadRegister replaces it with the register's own
  // version.
  FFFDVersion = ffv15;
  if (!CheckDriverVersion()) return false;
  if (FSettings.IsTerminal) FLog->Add("Режим работы - терминал самообслуживания", lmDebug);
  // The loop runs from attempt 0 to MaxCount, so it makes MaxCount+1 openings. A MaxCount of 0 is
  // raised to 1 and gives 2 openings; 1000 is lowered to 300 and gives 301 openings, with up to
  // 301 pauses of RetryPauseMs.
  MaxCount = std::clamp(MaxCount, 1, 300);
  auto setting = [this](const char* name, const std::string& value) {
    fptr.Invoke("setSingleSetting", {Variant(K(name)), Variant(value)});
  };
  const TComPort& port = FSettings.ComPort;
  // For TCP, the serial fields are reused: Port holds the IP address and BaudRate holds the TCP
  // port.
  if (FSettings.ConnectType == ctCOM) {
    setting("LIBFPTR_SETTING_PORT", std::to_string(K("LIBFPTR_PORT_COM")));
    setting("LIBFPTR_SETTING_COM_FILE", port.Port);
    setting("LIBFPTR_SETTING_BAUDRATE", std::to_string(port.BaudRate));
  } else {
    setting("LIBFPTR_SETTING_PORT", std::to_string(K("LIBFPTR_PORT_TCPIP")));
    setting("LIBFPTR_SETTING_IPADDRESS", port.Port);
    setting("LIBFPTR_SETTING_IPPORT", std::to_string(port.BaudRate));
  }
  setting("LIBFPTR_SETTING_MODEL", std::to_string(FSettings.ModelID));
  // Single settings take effect only when applied, so all of them must be set before this call and
  // before Open.
  Call("applySingleSettings");
  FLog->Add("Попытка подключения к ФР");
  bool result = false;
  try {
    // A status or storage data the register did not give is no connection:
    // nothing read from it would be the register's. It is tried again as a
    // failed opening is.
    bool connected = false;
    int32_t read_code = 0;
    std::string read_error;
    for (int32_t attempt = 0; attempt <= MaxCount && !connected; ++attempt) {
      // Cleared on every attempt, so only the last attempt's read failure is reported.
      read_code = 0;
      Call("Open");
      connected = fptr.Invoke("isOpened").ToBool();
      // A register that opens but does not answer one of ReadRegister's requests is closed again
      // and counted as a failed attempt.
      if (connected && !ReadRegister(&read_code, &read_error)) {
        Call("Close");
        connected = false;
      }
      if (!connected) Sleep(std::chrono::milliseconds(RetryPauseMs));
    }
    if (connected) {
      FLog->Add("Подключение к ККМ [" + FKKMModelName + "] - [" + std::to_string(FKKMModelID) +
                "], произведено успешно");
      result = fptr.Invoke("isOpened").ToBool();
    } else {
      // The reported error is the failed read's code when one was kept; otherwise it is the
      // driver's current code, left by the last failed opening.
      if (read_code != 0)
        ReportError(read_code, read_error);
      else
        CheckResult();
      result = false;
    }
    FConnected = result;
  } catch (...) {
    FConnected = result;
    if (!result) {
      FLog->Add("Подключение к ККМ не удалось", lmError);
      Call("Close");
    }
    throw;
  }
  if (!result) {
    FLog->Add("Подключение к ККМ не удалось", lmError);
    Call("Close");
  }
  return result;
}

// Asks four things in a fixed order: status, registration data, storage data and format versions.
// It stops at the first request that gets no answer. Fields read before that request keep their
// new values; for example, a registration-data failure still updates the model ID, the model name
// and KKTBuildNumber.
bool TATOL_OLE_10_Fiscal::ReadRegister(int32_t* Code, std::string* Description) {
  auto answered = [&] {
    *Code = ErrorCode();
    if (*Code == 0) return true;
    *Description = ErrorDescription();
    return false;
  };
  Query("LIBFPTR_DT_STATUS");
  if (!answered()) return false;
  FKKMModelID = ParamInt(K("LIBFPTR_PARAM_MODEL"));
  FKKMModelName = ParamString(K("LIBFPTR_PARAM_MODEL_NAME"));
  FFRResources.KKTBuildNumber = ParamString(K("LIBFPTR_PARAM_SERIAL_NUMBER"));
  FnQuery("LIBFPTR_FNDT_REG_INFO");
  if (!answered()) return false;
  FFRResources.RNM = ParamString(1037);
  FFRResources.KKTRegNumber = ParamString(1037);
  FFRResources.INN = ParamString(1018);
  FnQuery("LIBFPTR_FNDT_FN_INFO");
  if (!answered()) return false;
  FFRResources.FNSerialNumber = ParamString(K("LIBFPTR_PARAM_SERIAL_NUMBER"));
  FnQuery("LIBFPTR_FNDT_FFD_VERSIONS");
  if (!answered()) return false;
  const int32_t ffd = ParamInt(K("LIBFPTR_PARAM_DEVICE_FFD_VERSION"));
  // 105 gives ffv15, 110 gives ffv11 and 120 gives ffv12; any other value gives ffv10.
  FFFDVersion = ffd == 105 ? ffv15 : ffd == 110 ? ffv11 : ffd == 120 ? ffv12 : ffv10;
  FLog->Add("Версия ФФД: " + std::string(FFFDVersion == ffv10 ? "1.00" : FFDVersionText(FFFDVersion)));
  return true;
}

bool TATOL_OLE_10_Fiscal::Disconnect() {
  Call("Close");
  // The result reflects only Close's own code; the connection flag is cleared either way.
  const bool result = ErrorCode() == 0;
  FConnected = false;
  return result;
}

// Both the class's flag and the driver's own opened state must hold.
bool TATOL_OLE_10_Fiscal::IsConnected() { return FConnected && fptr.Invoke("isOpened").ToBool(); }

// True only when the storage state reads 3.
bool TATOL_OLE_10_Fiscal::IsFiscalReady() {
  FnQuery("LIBFPTR_FNDT_FN_INFO");
  return ParamInt(K("LIBFPTR_PARAM_FN_STATE")) == 3;
}

TJsonReply TATOL_OLE_10_Fiscal::GetFullStatus() {
  try {
    // A nonzero code left by the previous driver call stops the status request. For code 3 with
    // description "X", the text is "[3] - X", and the log reads "Ошибка работы с ККМ [3] - [X]".
    if (!CheckResult()) {
      const std::string text = "[" + std::to_string(ErrorCode()) + "] - " + ErrorDescription();
      FLog->Add("Ошибка работы с ККМ " + text.substr(0, text.find(" - ")) + " - [" + ErrorDescription() + "]",
                lmError);
      DoError(text, GetResultCode());
      return std::nullopt;
    }
    Query("LIBFPTR_DT_STATUS");
    if (ErrorCode() != 0) {
      // The status was not read: no values left from before pass for it.
      const std::string text = "[" + std::to_string(ErrorCode()) + "] - " + ErrorDescription();
      FLog->Add("Ошибка чтения состояния ККМ " + text, lmError);
      DoError(text, GetResultCode());
      return std::nullopt;
    }
    TFRResources& r = FFRResources;
    FKKMModelID = ParamInt(K("LIBFPTR_PARAM_MODEL"));
    FKKMModelName = ParamString(K("LIBFPTR_PARAM_MODEL_NAME"));
    r.ResultCode = ErrorCode();
    r.ResultDescription = ErrorDescription();
    r.Fiscal = ParamBool(K("LIBFPTR_PARAM_FN_FISCAL"));
    r.HWVersion = ParamString(K("LIBFPTR_PARAM_UNIT_VERSION"));
    // The firmware field takes the driver's Version property, not a value from this query.
    r.FWVersion = fptr.Get("Version").ToText();
    r.Mode = ParamInt(K("LIBFPTR_PARAM_MODE"));
    r.AdvancedMode = ParamInt(K("LIBFPTR_PARAM_SUBMODE"));
    r.ShiftOpened = ParamInt(K("LIBFPTR_PARAM_SHIFT_STATE")) != 0;
    r.CheckPaperPresent = ParamBool(K("LIBFPTR_PARAM_RECEIPT_PAPER_PRESENT"));
    r.ControlPaperPresent = ParamBool(K("LIBFPTR_PARAM_RECEIPT_PAPER_PRESENT"));
    r.CoverOpened = ParamBool(K("LIBFPTR_PARAM_COVER_OPENED"));
    r.UModel = ParamInt(K("LIBFPTR_PARAM_MODEL"));
    r.ModelName = ParamString(K("LIBFPTR_PARAM_MODEL_NAME"));
    r.ReceiptNumber = ParamInt(K("LIBFPTR_PARAM_RECEIPT_NUMBER"));
    r.LastShiftNumber = ParamInt(K("LIBFPTR_PARAM_SHIFT_NUMBER"));
    r.CheckState = ParamInt(K("LIBFPTR_PARAM_RECEIPT_TYPE"));
    r.Summ = ParamDouble(K("LIBFPTR_PARAM_RECEIPT_SUM"));
    nlohmann::json j = nlohmann::json::object();
    j["ResultCode"] = r.ResultCode;
    j["ResultDescription"] = r.ResultDescription;
    j["Fiscal"] = r.Fiscal;
    // INN and the registration and storage fields below are the values ReadRegister stored at
    // connection; this query does not refresh them.
    j["INN"] = r.INN;
    j["HWVersion"] = r.HWVersion;
    j["FWVersion"] = r.FWVersion;
    j["Mode"] = r.Mode;
    j["AdvancedMode"] = r.AdvancedMode;
    j["ShiftOpened"] = r.ShiftOpened;
    j["CheckPaperPresent"] = r.CheckPaperPresent;
    j["ControlPaperPresent"] = r.ControlPaperPresent;
    j["CoverOpened"] = r.CoverOpened;
    j["UModel"] = r.UModel;
    j["ModelName"] = r.ModelName;
    j["ReceiptNumber"] = r.ReceiptNumber;
    j["LastShiftNumber"] = r.LastShiftNumber;
    j["CheckState"] = r.CheckState;
    j["Summ"] = r.Summ;
    j["KKTRegNumber"] = r.KKTRegNumber;
    j["KKTBuildNumber"] = r.KKTBuildNumber;
    j["FNSerialNumber"] = r.FNSerialNumber;
    j["RNM"] = r.RNM;
    j["FFDVersion"] = FFDVersionText(FFFDVersion);
    // The replace handler keeps invalid UTF-8 from the driver from throwing during the dump.
    FLog->Add("Статус ФР:\r\n" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return j;
  } catch (const std::exception& e) {
    FLog->Add(std::string("GetFullStatus: ") + typeid(e).name() + " " + e.what(), lmError);
    return std::nullopt;
  }
}

int32_t TATOL_OLE_10_Fiscal::GetPaperWidth() {
  // Returns 0 whenever the driver's last call left a nonzero code.
  if (!CheckResult()) return 0;
  Query("LIBFPTR_DT_RECEIPT_LINE_LENGTH");
  const std::string text = std::to_string(ParamInt(K("LIBFPTR_PARAM_RECEIPT_LINE_LENGTH")));
  return std::stoi(text);
}

bool TATOL_OLE_10_Fiscal::ShowProperties() {
  if (!ShowSettingsDialog) return false;
  return ShowSettingsDialog(*this);
}

}  // namespace tp::atol
