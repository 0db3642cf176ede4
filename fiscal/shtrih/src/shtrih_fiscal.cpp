// The Shtrih-M register object: construction, the driver's result codes,
// the small helpers, connection, readiness and status.
#include "shtrih/shtrih_fiscal.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "fiscal/fiscal_dll_interface.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "shtrih_internal.h"

namespace tp {

using automation::Variant;

namespace shtrih {

// Accepts only a whole decimal number that fits in 32 bits after TrimText. Trailing text, overflow
// or an empty string give Def: "42" gives 42, while "42a" and "3000000000" give Def.
int32_t StrToIntDef(const std::string& Text, int32_t Def) {
  const std::string t = TrimText(Text);
  if (t.empty()) return Def;
  try {
    size_t used = 0;
    const long long v = std::stoll(t, &used, 10);
    if (used != t.size() || v < INT32_MIN || v > INT32_MAX) return Def;
    return static_cast<int32_t>(v);
  } catch (...) {
    return Def;
  }
}

// Negative codes print in their 32-bit two's-complement form, so -3 gives FFFFFFFD and 11 gives
// 0B.
std::string HexCode(int32_t Code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<uint32_t>(Code));
  return buf;
}

std::string Fixed(double Value, int Decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, Value);
  return buf;
}

const char* TrueFalse(bool V) { return V ? "True" : "False"; }

// Folder name for the driver log: a four-digit year, then month and day, joined by dots, so folder
// names sort by date.
std::string DayFolder(TDateTime Now) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(Now, &y, &m, &d, &h, &n, &s);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", y, m, d);
  return buf;
}

std::string DateTimeText(TDateTime Value) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(Value, &y, &m, &d, &h, &n, &s);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, h, n, s);
  return buf;
}

// A value at exactly midnight prints as the date alone. Otherwise the hour is not zero-padded, so
// nine past five in the morning prints as 9:05 with seconds.
std::string ShortDateLongTime(TDateTime Value) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(Value, &y, &m, &d, &h, &n, &s);
  char buf[40];
  if (h == 0 && n == 0 && s == 0)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  else
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %d:%02d:%02d", d, m, y, h, n, s);
  return buf;
}

// Counts characters by their UTF-8 lead byte, stepping 1, 2, 3 or 4 bytes. The min cuts a
// character truncated at the string end. For Cyrillic "абв" with Count 2 the first four bytes are
// returned.
std::string Utf8Left(const std::string& Text, int32_t Count) {
  if (Count <= 0) return {};
  size_t i = 0;
  int32_t chars = 0;
  while (i < Text.size() && chars < Count) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return Text.substr(0, std::min(i, Text.size()));
}

// Counts every byte that is not a continuation byte (10xxxxxx), so each UTF-8 character counts
// once.
int32_t Utf8Length(const std::string& Text) {
  int32_t n = 0;
  for (unsigned char c : Text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Spaces(int32_t Count) { return Count > 0 ? std::string(static_cast<size_t>(Count), ' ') : std::string(); }

// The millisecond part of the system clock is added to the local calendar time, so the result
// keeps sub-second precision.
TDateTime LocalNowTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return EncodeFiscalDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, static_cast<int>(ms));
}

}  // namespace shtrih

using namespace shtrih;

namespace {

struct TRange {
  int32_t lo, hi;
};

bool InRanges(int32_t Code, std::initializer_list<TRange> Ranges) {
  for (const TRange& r : Ranges)
    if (Code >= r.lo && Code <= r.hi) return true;
  return false;
}

const char kAdviceServiceCentre[] = "Прекратите работу с ККМ.\r\nСообщите в ЦТО обстоятельства появления ошибки.";
const char kAdviceDeveloper[] = "Прекратите работу с ККМ.\r\nСообщите разработчику ПО обстоятельства появления ошибки.";
const char kAdvicePrinter[] =
    "Проверьте состояние принтера. Убедитесь в наличии бумаги.\r\nПосле устранения проблемы повторите операцию.";
const char kAdviceRegister[] =
    "Проверьте состояние фискального регистратора.\r\nУбедитесь в наличии бумаги, проверьте кабели подключения "
    "ФР.\r\nУбедитесь что другие программы не работают с ФР в данный момент.\r\nПосле устранения проблемы "
    "повторите операцию.";

}  // namespace

TShtrihErrorClass GetErrorClass(int32_t ResultCode) {
  if (ResultCode == 0) return TShtrihErrorClass::None;
  if (InRanges(ResultCode, {{1, 3},     {6, 6},     {11, 11},   {17, 18},   {20, 20},   {23, 31},   {35, 38},
                            {56, 57},   {60, 60},   {87, 87},   {92, 92},   {100, 100}, {103, 103}, {106, 106},
                            {112, 113}, {116, 121}, {123, 123}, {128, 131}, {143, 143}, {160, 168}, {178, 178},
                            {194, 196}, {200, 200}}))
    return TShtrihErrorClass::ServiceCentre;
  if (InRanges(ResultCode, {{-11, -11}, {-7, -7}, {4, 5}, {7, 10}, {51, 55}, {75, 75}, {79, 79}, {125, 126}}))
    return TShtrihErrorClass::Parameters;
  if (InRanges(ResultCode, {{-19, -19}, {-15, -12}, {-10, -8},  {21, 22},   {32, 34},   {58, 58},   {62, 69},
                            {71, 72},   {74, 74},   {76, 78},   {81, 84},   {91, 91},   {93, 99},   {101, 102},
                            {104, 105}, {109, 111}, {114, 115}, {122, 122}, {127, 127}, {132, 142}, {144, 146},
                            {148, 148}, {170, 170}, {176, 177}, {192, 193}, {197, 197}, {199, 199}}))
    return TShtrihErrorClass::Developer;
  if (InRanges(ResultCode, {{107, 108}, {198, 198}})) return TShtrihErrorClass::Printer;
  if (InRanges(ResultCode, {{-18, -16}, {-6, -1}, {19, 19}, {70, 70}, {80, 80}, {86, 86}, {88, 89}, {124, 124},
                            {169, 169}}))
    return TShtrihErrorClass::Register;
  return TShtrihErrorClass::Other;
}

// None and Other give empty advice, which CheckResult then leaves out of the message.
std::string GetErrorAdvice(int32_t ResultCode) {
  switch (GetErrorClass(ResultCode)) {
    case TShtrihErrorClass::ServiceCentre: return kAdviceServiceCentre;
    case TShtrihErrorClass::Developer: return kAdviceDeveloper;
    case TShtrihErrorClass::Printer: return kAdvicePrinter;
    case TShtrihErrorClass::Register: return kAdviceRegister;
    default: return {};
  }
}

// Callers see only three values: 0 for success, -1 for 78, and -9999 for every other code.
int32_t ResultToErrorCode(int32_t ResultCode) {
  if (ResultCode == 0) return 0;
  if (ResultCode == 78) return -1;
  return -9999;
}

// The driver is created from its class name, time is the local clock, and Sleep blocks the calling
// thread. The model and settings windows are the Qt dialogs, and paths and dev mode come from the
// global variables.
TShtrihEnvironment DefaultShtrihEnvironment() {
  const TGlobalVars& g = GlobalVars();
  TShtrihEnvironment env;
  env.CreateDriver = [] { return automation::CreateObject(TSHTRIH_OLE_13_Fiscal::kDriverClass); };
  env.Now = &LocalNowTime;
  env.Sleep = [](int Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
  };
  env.SelectModel = &ShowSelectKKMDialog;
  env.ShowSettings = &ShowSettingsDialog;
  env.LogPath = g.LogPath;
  env.HardwareIni = g.HardwareIni;
  env.DefaultIni = g.FiscalIni;
  env.DevMode = g.DevMode;
  return env;
}

// Missing Now or Sleep hooks get defaults (Sleep then does nothing), so later calls always have a
// callable. The driver exists before ComLogFile is set on it. FLastLogDate keeps the whole-day
// part of the time so CheckResult can notice a new day.
TSHTRIH_OLE_13_Fiscal::TSHTRIH_OLE_13_Fiscal(uint32_t /*AppHandle*/, TShtrihEnvironment Env)
    : TAbstartctFiscal(0), FLog(TLog::GetInstance()), FEnv(std::move(Env)) {
  if (!FEnv.Now) FEnv.Now = &LocalNowTime;
  if (!FEnv.Sleep) FEnv.Sleep = [](int) {};
  SetLogName("FiscalTallyhost");
  SetLogName(GetLogName());
  FPrn = FEnv.CreateDriver ? FEnv.CreateDriver() : automation::CreateObject(kDriverClass);
  FLogPath = FEnv.LogPath;
  const TDateTime now = FEnv.Now();
  Set("ComLogFile", FLogPath + DayFolder(now) + "/DrvFRShtrih.log");
  FLastLogDate = static_cast<int64_t>(std::floor(now));
  FFontsReaded = false;
  FFullStatusInited = false;
}

// Disconnect errors are swallowed so that destruction does not throw.
TSHTRIH_OLE_13_Fiscal::~TSHTRIH_OLE_13_Fiscal() {
  try {
    Disconnect();
  } catch (...) {
  }
}

std::unique_ptr<TAbstartctFiscal> TSHTRIH_OLE_13_Fiscal::Create(uint32_t AppHandle) {
  return std::make_unique<TSHTRIH_OLE_13_Fiscal>(AppHandle, DefaultShtrihEnvironment());
}

// Only payment index 1 has a name; every other index gives an empty string.
std::string TSHTRIH_OLE_13_Fiscal::GetMeanOfPaymentName(int32_t Index) { return Index == 1 ? "НАЛИЧНЫМИ" : ""; }

// ---- helpers ----

void TSHTRIH_OLE_13_Fiscal::SetDriverLogFile() {
  // Points the driver log at the current day's folder and remembers that day. LogOn is turned off
  // and on again after the file name changes.
  const TDateTime now = FEnv.Now();
  Set("ComLogFile", FLogPath + DayFolder(now) + "/DrvFRShtrih.log");
  FLastLogDate = static_cast<int64_t>(std::floor(now));
  Set("LogOn", false);
  Set("LogOn", true);
}

// Returns true for 0, and for a negative code whose driver description is the no-errors text. Any
// other code is logged in decimal and hex. When ShowError is set, it is raised through DoError
// with the ResultToErrorCode value. Terminal mode shows the one-line log text; otherwise the
// advice for the code's class is appended. First, if driver logging is on and the day has changed,
// the log moves to the new day's folder.
bool TSHTRIH_OLE_13_Fiscal::CheckResult(int32_t ResultCode, bool ShowError) {
  if (FSettings.DriverLog && static_cast<int64_t>(std::floor(FEnv.Now())) != FLastLogDate) SetDriverLogFile();
  if (ResultCode == 0) return true;
  std::string descr;
  if (ResultCode < 0) {
    // Only negative codes fetch a description; positive ones print with empty brackets.
    descr = TrimText(GetText("ResultCodeDescription"));
    if (descr == "Ошибок нет") return true;
  }
  const std::string codes = "[" + std::to_string(ResultCode) + "] [0x" + HexCode(ResultCode) + "] - [" + descr + "]";
  const std::string line = "Произошла ошибка при работе с ККМ " + codes;
  FLog.Add(line, lmError);
  if (ShowError) {
    std::string msg;
    if (FSettings.IsTerminal) {
      msg = line;
    } else {
      msg = "Произошла ошибка при работе с ККМ\r\n" + codes;
      const std::string advice = GetErrorAdvice(ResultCode);
      if (!advice.empty()) msg += "\r\n\r\n" + advice;
    }
    DoError(msg, ResultToErrorCode(ResultCode));
  }
  return false;
}

// Reads the driver's last ResultCode and reduces it as ResultToErrorCode does.
int32_t TSHTRIH_OLE_13_Fiscal::GetResultCode() { return ResultToErrorCode(GetInt("ResultCode")); }

// A non-numeric pass falls back to the default admin pass, and that falls back to 30 when it is
// not numeric either.
int32_t TSHTRIH_OLE_13_Fiscal::PasswordNumber(const std::string& Pass) {
  return StrToIntDef(Pass, StrToIntDef(GetDefaultAdminPass(), 30));
}

bool TSHTRIH_OLE_13_Fiscal::SetPassword(bool Admin) {
  Set("Password", PasswordNumber(Admin ? FSettings.AdminPass : FSettings.CashierPass));
  return true;
}

// When IsMStar is true there is no wait and 0 is reported.
int32_t TSHTRIH_OLE_13_Fiscal::WaitPrinting() {
  if (IsMStar()) return 0;
  return Call("WaitForPrinting");
}

void TSHTRIH_OLE_13_Fiscal::DBGStartTime() { FDebugTimeStart = FEnv.Now(); }

// The day-fraction difference is turned into milliseconds and printed as minutes:seconds
// milliseconds, with hours dropped by the % 60. For example, 0.00001 days is 864 ms, printed as
// 00:00 864. The start is cleared afterwards, so each measurement needs its own DBGStartTime.
void TSHTRIH_OLE_13_Fiscal::DBGLogTime() {
  if (FDebugTimeStart == 0) {
    FLog.Add("[DBGStartTime] не выполнен, подсчет времени не возможен", lmDebug);
  } else {
    const int64_t ms = std::llround((FEnv.Now() - FDebugTimeStart) * 86400000.0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld %03lld", static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    FLog.Add(std::string("Время выполнения [") + buf + "]", lmDebug);
  }
  FDebugTimeStart = 0;
}

void TSHTRIH_OLE_13_Fiscal::ClearMeansAmount() {
  for (long double& v : FMeansAmount) v = 0;
}

// Payment indexes run from 1 to 16, and each value is rounded to two decimals before it is added.
bool TSHTRIH_OLE_13_Fiscal::AddMeanAmount(uint8_t Index, double Value) {
  if (Index < 1 || Index > 16) return false;
  FMeansAmount[Index - 1] += RoundTo2(Value);
  return true;
}

// -9999 marks an index outside 1 to 16.
double TSHTRIH_OLE_13_Fiscal::GetMeanAmount(int32_t Index) const {
  if (Index < 1 || Index > 16) return -9999;
  return RoundTo2(static_cast<double>(FMeansAmount[Index - 1]));
}

double TSHTRIH_OLE_13_Fiscal::GetMeansTotal() const {
  long double total = 0;
  for (int i = 1; i <= 16; ++i) total += GetMeanAmount(i);
  return RoundTo2(static_cast<double>(total));
}

// The table, row and field go through shared driver properties, so they must be set right before
// ReadTable. A failure returns false with no message and leaves Value unchanged.
bool TSHTRIH_OLE_13_Fiscal::ReadTableStr(int32_t Table, int32_t Row, int32_t Field, std::string& Value) {
  Set("TableNumber", Table);
  Set("RowNumber", Row);
  Set("FieldNumber", Field);
  if (!CheckResult(Call("ReadTable"), false)) return false;
  Value = GetText("ValueOfFieldString");
  return true;
}

bool TSHTRIH_OLE_13_Fiscal::ReadTableInt(int32_t Table, int32_t Row, int32_t Field, int32_t& Value) {
  Set("TableNumber", Table);
  Set("RowNumber", Row);
  Set("FieldNumber", Field);
  if (!CheckResult(Call("ReadTable"), false)) return false;
  Value = GetInt("ValueOfFieldInteger");
  return true;
}

bool TSHTRIH_OLE_13_Fiscal::WriteTableStr(int32_t Table, int32_t Row, int32_t Field, const std::string& Value) {
  Set("TableNumber", Table);
  Set("RowNumber", Row);
  Set("FieldNumber", Field);
  Set("ValueOfFieldString", Value);
  return CheckResult(Call("WriteTable"), false);
}

bool TSHTRIH_OLE_13_Fiscal::WriteTableInt(int32_t Table, int32_t Row, int32_t Field, int32_t Value) {
  Set("TableNumber", Table);
  Set("RowNumber", Row);
  Set("FieldNumber", Field);
  Set("ValueOfFieldInteger", Value);
  return CheckResult(Call("WriteTable"), false);
}

// ---- connection ----

bool TSHTRIH_OLE_13_Fiscal::CheckDriverVersion() {
  (void)GetText("DriverVersion");
  const int32_t major = GetInt("DriverMajorVersion");
  const int32_t minor = GetInt("DriverMinorVersion");
  const int32_t release = GetInt("DriverRelease");
  const int32_t build = GetInt("DriverBuild");
  const bool ok = major == 4 && (minor > 13 || (minor == 13 && (release > 0 || build >= 541)));
  if (!ok) DoError("Не верная версия драйвера ККМ", 9999);
  return ok;
}

// Matches COM anywhere in any letter case but parses from the fourth character on. So "com5" gives
// 5, while "COM" alone, "xCOM5" or a host name gives -1.
int32_t TSHTRIH_OLE_13_Fiscal::GetComNumber() const {
  std::string port = FSettings.ComPort.Port;
  for (char& c : port)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (port.find("COM") == std::string::npos) return -1;
  return StrToIntDef(port.size() > 3 ? port.substr(3) : std::string(), -1);
}

// An unlisted speed gives 0, the same as 2400. This includes a TCP port carried in the same
// settings field.
int32_t TSHTRIH_OLE_13_Fiscal::GetBaudRateIndex(int32_t BaudRate) {
  switch (BaudRate) {
    case 2400: return 0;
    case 4800: return 1;
    case 9600: return 2;
    case 19200: return 3;
    case 38400: return 4;
    case 57600: return 5;
    case 115200: return 6;
    default: return 0;
  }
}

// A failed driver version check returns false before the port is touched. Otherwise each driver
// property is set from FSettings, and up to MaxCount attempts are made; 0 or less means none, so
// it fails. Each attempt locks the port and connects; on failure it unlocks and waits 5000 ms
// after code -3, 500 ms otherwise. On success it reads the model, status, FN data and fonts. Any
// failure or exception logs, disconnects and unlocks. Timeouts below 1 become 1000 and 10000, and
// PrintTimeout is always reset to 0.
bool TSHTRIH_OLE_13_Fiscal::Connect(int32_t MaxCount) {
  Set("LogOn", false);
  if (FSettings.IsTerminal) FLog.Add("Режим работы - терминал самообслуживания", lmDebug);
  if (FEnv.DevMode) FSettings.DriverLog = true;
  if (FSettings.DriverLog) SetDriverLogFile();
  if (!CheckDriverVersion()) return false;

  Set("ConnectionType", FSettings.ConnectType == ctTCP ? 6 : 0);
  if (FSettings.Timeout < 1) FSettings.Timeout = 1000;
  if (FSettings.ConnectTimeout < 1) FSettings.ConnectTimeout = 10000;
  FSettings.PrintTimeout = 0;
  Set("ProtocolType", 0);
  Set("Timeout", FSettings.Timeout);
  Set("LockTimeout", FSettings.ConnectTimeout);
  Set("ConnectionTimeout", FSettings.ConnectTimeout);
  Set("WaitForPrintingDelay", FSettings.PrintTimeout);
  const int32_t admin = PasswordNumber(FSettings.AdminPass);
  Set("SysAdminPassword", admin);
  Set("Password", admin);
  Set("PortNumber", GetComNumber());
  Set("ComNumber", Get("PortNumber"));
  Set("BaudRate", GetBaudRateIndex(FSettings.ComPort.BaudRate));
  // COM and TCP properties are both set whatever the type. For TCP, Port holds the host and
  // BaudRate the TCP port, so a host name gives PortNumber -1 and BaudRate index 0.
  Set("ComputerName", FSettings.ComPort.Port);
  Set("TCPPort", FSettings.ComPort.BaudRate);
  Set("UseIPAddress", false);
  FLog.Add("Попытка подключения к ФР");
  FFFDVersion = ffv10;

  bool result = false;
  auto fail_steps = [this] {
    FLog.Add("Подключение к ККМ не удалось", lmError);
    Call("Disconnect");
    Call("UnlockPort");
  };
  try {
    for (int32_t attempt = 1; attempt <= MaxCount; ++attempt) {
      int32_t code = Call("LockPort");
      if (code == 0) code = Call("Connect");
      // Showing errors here means every failed attempt also goes through DoError.
      if (CheckResult(code, true)) {
        result = true;
        break;
      }
      Call("UnlockPort");
      FEnv.Sleep(code == -3 ? 5000 : 500);
    }
    if (result) {
      FKKMModelID = GetInt("UModel");
      FKKMModelName = GetText("UDescription");
      FLog.Add("Подключение к ККМ [" + FKKMModelName + "] - [" + std::to_string(FKKMModelID) +
               "], произведено успешно");
      // Only GetECRStatus decides the result. The FN calls set flags, and missing fiscalization
      // data leaves Fiscal false without failing.
      result = CheckResult(Call("GetECRStatus"), true);
      FIs54FZ = CheckResult(Call("FNGetStatus"), false);
      FFRResources.Fiscal = false;
      if (FIs54FZ) {
        FFRResources.FNSerialNumber = TrimText(GetText("SerialNumber"));
        if (CheckResult(Call("FNGetFiscalizationResult"), false)) {
          FFRResources.KKTRegistrationNumber = TrimText(GetText("KKTRegistrationNumber"));
          FFRResources.INN = TrimText(GetText("INN"));
          FFRResources.Fiscal = true;
        }
        if (CheckResult(Call("ReadSerialNumber"), false)) {
          FFRResources.KKTSerialNumber = TrimText(GetText("SerialNumber"));
          // RNM copies the registration number read just before; if that read failed, the earlier
          // value stays.
          FFRResources.RNM = FFRResources.KKTRegistrationNumber;
        }
        if (!IsMStar()) {
          int32_t format = 0;
          // The format starts at 1.0 on each connect. Table 17, row 1, field 17 equal to 2
          // switches it to 1.05; any other value or a failed read keeps 1.0.
          if (ReadTableInt(17, 1, 17, format) && format == 2) FFFDVersion = ffv15;
        }
      }
      ReadFonts();
    }
  } catch (...) {
    FConnected = false;
    try {
      fail_steps();
    } catch (...) {
    }
    throw;
  }
  FConnected = result;
  if (!result) fail_steps();
  return result;
}

// Both steps run even if the first reports an error. The result reflects only UnlockPort, and the
// object counts as disconnected either way.
bool TSHTRIH_OLE_13_Fiscal::Disconnect() {
  CheckResult(Call("Disconnect"), true);
  const bool result = CheckResult(Call("UnlockPort"), true);
  FConnected = false;
  return result;
}

// The admin password is set on the driver even when not connected. A cached disconnected state
// returns false without asking the register.
bool TSHTRIH_OLE_13_Fiscal::IsConnected() {
  SetPassword(true);
  if (!FConnected) return false;
  return CheckResult(Call("CheckConnection"), false);
}

// ---- readiness ----

bool TSHTRIH_OLE_13_Fiscal::CheckReady(int32_t Depth) {
  // Modes 0, 2 and 4 pass, and mode 3 and missing paper refuse. Mode 8 means an open document: it
  // is cancelled and the check runs once more with Depth 1. ContinuePrint is tried only below
  // depth 2. refuse logs the message, raises DoError with the given code and yields false.
  auto not_ready = [this] {
    FLog.Add("ФР не готов к работе", lmError);
    return false;
  };
  auto refuse = [this, &not_ready](const std::string& Msg, int32_t Code) {
    FLog.Add(Msg, lmError);
    DoError(Msg, Code);
    return not_ready();
  };
  SetPassword(true);
  // If the driver's ECRMode property already reads 1, the check passes before any new status
  // request.
  if (GetInt("ECRMode") == 1) return true;
  if (!CheckResult(Call("GetECRStatus"), true)) return not_ready();
  // A false paper sensor reading is refused with code -3 before the mode is examined.
  if (!GetBool("ReceiptRibbonOpticalSensor")) return refuse("Нет бумаги", -3);
  const int32_t mode = GetInt("ECRMode");
  switch (mode) {
    case 0:
    case 2:
    case 4: return true;
    case 3: return refuse("Смена открыта более 24-х часов назад", -1);
    case 8: break;
    // Other modes refuse with -9999. Modes above 15 show their number and description; the rest
    // show only the description.
    default:
      if (mode == 1 || mode > 15)
        return refuse("Не известный статус ФР [" + std::to_string(mode) + "] - [" + GetText("ECRModeDescription") +
                          "]",
                      -9999);
      return refuse(GetText("ECRModeDescription"), -9999);
  }
  FLog.Add("Обнаружен открытый документ", lmWarning);
  const int32_t advanced = GetInt("ECRAdvancedMode");
  if (advanced == 3 && Depth < 2) {
    if (!CheckResult(Call("ContinuePrint"), true)) return not_ready();
  } else if (advanced == 5) {
    Call("InterruptFullReport");
  }
  // CancelCheck repeats every 250 ms while the register answers 80, up to CancelLoopLimitMs; any
  // other answer ends the loop. With a limit of 1000, the fourth answer of 80 gives up. The count
  // advances even when Sleep does nothing.
  int32_t waited = 0;
  int32_t code = 0;
  do {
    SetPassword(false);
    code = Call("CancelCheck");
    FEnv.Sleep(250);
    waited += 250;
    if (code == 80 && waited >= FEnv.CancelLoopLimitMs) {
      FLog.Add("Не удалось отменить открытый документ за " + std::to_string(waited / 1000) +
                   " с: регистратор отвечает [80]",
               lmError);
      return not_ready();
    }
  } while (code == 80);
  // After a cancel, the first level checks again once. The nested call does not recurse further,
  // so a second open document ends as not ready.
  if (Depth == 0) return CheckReady(1);
  return not_ready();
}

// ---- fonts and widths ----

void TSHTRIH_OLE_13_Fiscal::ReadFonts() {
  // Fonts are read once per object. Each font read also reports FontCount, and the list is resized
  // to it. Because the loop bound follows that count, fewer than ten fonts end the loop early.
  if (FFontsReaded) return;
  int32_t count = 10;
  FFontsMetric.assign(static_cast<size_t>(count), TFontMetric{});
  for (int32_t k = 1; k <= count; ++k) {
    Set("FontType", k);
    if (!CheckResult(Call("GetFontMetrics"), false)) continue;
    TFontMetric m;
    m.PrintWidth = static_cast<uint16_t>(GetInt("PrintWidth"));
    m.CharWidth = static_cast<uint8_t>(GetInt("CharWidth"));
    m.CharHeight = static_cast<uint8_t>(GetInt("CharHeight"));
    // For example, PrintWidth 576 with CharWidth 12 gives 48 characters per line; a zero CharWidth
    // gives 0.
    m.CharsInLine = m.CharWidth == 0 ? 0 : static_cast<uint8_t>(m.PrintWidth / m.CharWidth);
    FFontsMetric[static_cast<size_t>(k - 1)] = m;
    const int32_t reported = GetInt("FontCount");
    if (reported != count && reported >= 0) {
      count = reported;
      FFontsMetric.resize(static_cast<size_t>(count));
    }
  }
  // When IsMStar is true, the text and total fonts are fixed at 5 and 2. The line length comes
  // from table 3, or is 48 if that read fails.
  if (IsMStar()) {
    FFontForText = 5;
    FFontForCheckSumm = 2;
    int32_t chars = 0;
    FLineCharCount = static_cast<uint8_t>(ReadTableInt(3, 1, 1, chars) ? chars : 48);
    FFontsReaded = true;
  } else if (count > 1) {
    Set("TableNumber", 8);
    Set("RowNumber", 1);
    Set("FieldNumber", 1);
    if (CheckResult(Call("ReadTable"), false)) {
      const int32_t font = GetInt("ValueOfFieldInteger");
      FFontForText = static_cast<uint8_t>(font);
      FLineCharCount = font >= 1 && font <= count ? FFontsMetric[static_cast<size_t>(font - 1)].CharsInLine : 0;
    }
    FFontForCheckSumm = FFontForText;
    int32_t total_font = 0;
    if (ReadTableInt(8, 1, 18, total_font)) FFontForCheckSumm = static_cast<uint8_t>(total_font);
    FFontsReaded = true;
  }
  // A font number left at 0 by any path falls back to 5 for text and 2 for totals.
  if (FFontForText == 0) FFontForText = 5;
  if (FFontForCheckSumm == 0) FFontForCheckSumm = 2;
}

// A line length taken from the fonts wins; otherwise the width comes from the model id. Model 250
// gives 40 when its name is MSTAR-TK in any letter case and 48 otherwise. Unknown models get 36.
int32_t TSHTRIH_OLE_13_Fiscal::GetPaperWidth() {
  if (FLineCharCount != 0) return FLineCharCount;
  std::string upper = FKKMModelName;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (FKKMModelID) {
    case 3:
    case 10: return 20;
    case 5:
    case 11:
    case 12:
    case 243: return 40;
    case 6:
    case 252: return 32;
    case 250: return upper == "MSTAR-TK" ? 40 : 48;
    case 7:
    case 9: return 48;
    case 14: return 50;
    case 15:
    case 244: return 42;
    case 248: return 46;
    default: return 36;
  }
}

// Bold lines hold half as many characters: 48 becomes 24, and an odd 41 becomes 20. A few models
// have fixed values when no font line length is known.
int32_t TSHTRIH_OLE_13_Fiscal::GetBoldLineWidth() {
  if (FLineCharCount != 0) return FLineCharCount / 2;
  switch (FKKMModelID) {
    case 15:
    case 244: return 21;
    case 243: return 19;
    case 248: return 22;
    case 250: return 24;
    default: return GetPaperWidth() / 2;
  }
}

// ---- status ----

TJsonReply TSHTRIH_OLE_13_Fiscal::GetFullStatus() {
  // Stores the status in FFRResources and builds a flat JSON object from it. A failed GetECRStatus
  // raises DoError and gives no reply. Driver and other std exceptions are logged and also give no
  // reply. FFullStatusInited is set only when a reply is built.
  try {
    SetPassword(true);
    if (Call("GetECRStatus") != 0) {
      const std::string code = std::to_string(GetInt("ResultCode"));
      const std::string descr = GetText("ResultCodeDescription");
      FLog.Add("Ошибка работы с ККМ [" + code + "] - [" + descr + "]", lmError);
      DoError("[" + code + "] - " + descr, GetResultCode());
      return std::nullopt;
    }
    TFRResources& r = FFRResources;
    r.OperatorNumber = GetInt("OperatorNumber");
    r.ECRBuild = GetInt("ECRBuild");
    r.HWVersion = GetText("ECRSoftVersion") + "." + std::to_string(r.ECRBuild);
    r.FWVersion = GetText("DriverVersion");
    r.ECRSoftDate = Get("ECRSoftDate").ToDate().days;
    r.LogicalNumber = GetInt("LogicalNumber");
    r.OpenDocumentNumber = GetInt("OpenDocumentNumber");
    r.ECRFlags = GetInt("ECRFlags");
    r.ReceiptRibbonIsPresent = GetBool("ReceiptRibbonIsPresent");
    // For 54-FZ registers Fiscal keeps the value from the fiscalization read in Connect.
    if (!FIs54FZ) r.Fiscal = GetBool("EKLZIsPresent");
    r.IsDrawerOpen = GetBool("IsDrawerOpen");
    r.ECRMode = GetInt("ECRMode");
    r.ECRModeDescription = GetText("ECRModeDescription");
    r.ECRMode8Status = GetInt("ECRMode8Status");
    r.ECRModeStatus = GetInt("ECRModeStatus");
    r.ECRAdvancedMode = GetInt("ECRAdvancedMode");
    r.ECRAdvancedModeDescription = GetText("ECRAdvancedModeDescription");
    r.PortNumber = GetInt("PortNumber");
    r.LicenseIsPresent = GetBool("LicenseIsPresent");
    r.IsBatteryLow = GetBool("IsBatteryLow");
    r.ShiftOpened = GetBool("IsFMSessionOpen");
    r.IsFM24HoursOver = GetBool("IsFM24HoursOver");
    r.SerialNumber = GetText("SerialNumber");
    r.SessionNumber = GetInt("SessionNumber");
    r.RegistrationNumber = GetInt("RegistrationNumber");
    r.FreeRegistration = GetInt("FreeRegistration");
    // ModelID and ModelName keep their earlier values when the device metrics cannot be read.
    if (Call("GetDeviceMetrics") == 0) {
      r.ModelID = GetInt("UModel");
      r.ModelName = GetText("UDescription");
    }

    nlohmann::json reply = nlohmann::json::object();
    // For the two named models, the name and field values of tables 16 to 21 and 24 are added
    // under dotted keys such as tables.16.field_3. Any table or field whose call fails is skipped.
    if (r.ModelName == "PAY VKP-80K-ФА" || r.ModelName == "PAYONLINE-01-ФА") {
      for (int32_t t : {16, 17, 18, 19, 20, 21, 24}) {
        Set("TableNumber", t);
        Set("RowNumber", 1);
        const std::string key = "tables." + std::to_string(GetInt("TableNumber"));
        if (!CheckResult(Call("GetTableStruct"), false)) continue;
        JsonSet(reply, key + ".name", GetText("TableName"));
        const int32_t fields = GetInt("FieldNumber");
        for (int32_t i = 1; i <= fields; ++i) {
          Set("FieldNumber", i);
          if (!CheckResult(Call("GetFieldStruct"), false)) continue;
          const std::string name = GetText("FieldName");
          // A true FieldType reads the string value; false reads the integer value, written as 64
          // bits.
          const bool text = GetBool("FieldType");
          if (!CheckResult(Call("ReadTable"), false)) continue;
          const std::string field = key + ".field_" + std::to_string(i);
          JsonSet(reply, field + ".name", name);
          if (text)
            JsonSet(reply, field + ".val", GetText("ValueOfFieldString"));
          else
            JsonSet(reply, field + ".val", Get("ValueOfFieldInteger").ToInt64());
        }
      }
    }
    reply["OperatorNumber"] = r.OperatorNumber;
    reply["HWBuild"] = r.ECRBuild;
    reply["HWVersion"] = r.HWVersion;
    reply["FWVersion"] = r.FWVersion;
    reply["ECRSoftDate"] = ShortDateLongTime(r.ECRSoftDate);
    reply["LogicalNumber"] = r.LogicalNumber;
    reply["ReceiptNumber"] = r.OpenDocumentNumber;
    reply["ECRFlags"] = r.ECRFlags;
    reply["ReceiptRibbonIsPresent"] = r.ReceiptRibbonIsPresent;
    reply["Fiscal"] = r.Fiscal;
    reply["IsDrawerOpen"] = r.IsDrawerOpen;
    reply["Mode"] = r.ECRMode;
    reply["ModeDescription"] = r.ECRModeDescription;
    reply["Mode8Status"] = r.ECRMode8Status;
    reply["ModeStatus"] = r.ECRModeStatus;
    reply["AdvancedMode"] = r.ECRAdvancedMode;
    reply["AdvancedModeDescription"] = r.ECRAdvancedModeDescription;
    reply["PortNumber"] = r.PortNumber;
    reply["LicenseIsPresent"] = r.LicenseIsPresent;
    reply["IsBatteryLow"] = r.IsBatteryLow;
    reply["ShiftOpened"] = r.ShiftOpened;
    reply["IsFM24HoursOver"] = r.IsFM24HoursOver;
    reply["SerialNumber"] = r.SerialNumber;
    reply["LastShiftNumber"] = r.SessionNumber;
    reply["RegistrationNumber"] = r.RegistrationNumber;
    reply["FreeRegistration"] = r.FreeRegistration;
    reply["INN"] = r.INN;
    reply["ModelName"] = r.ModelName;
    reply["ModelID"] = r.ModelID;
    reply["PaperWidth"] = GetPaperWidth();
    reply["Is54FZ"] = Is54FZ();
    reply["KKTRegNumber"] = r.KKTRegistrationNumber;
    reply["KKTBuildNumber"] = r.KKTSerialNumber;
    reply["FNSerialNumber"] = r.FNSerialNumber;
    // RNM is filled from KKTRegistrationNumber, the same value as KKTRegNumber.
    reply["RNM"] = r.KKTRegistrationNumber;
    // ffv15 prints as 1.05, ffv11 as 1.1, and anything else as 1.0.
    reply["FFDVersion"] = FFFDVersion == ffv15 ? "1.05" : FFFDVersion == ffv11 ? "1.1" : "1.0";
    FFullStatusInited = true;
    return reply;
  } catch (const automation::Error& e) {
    FLog.Add(std::string("GetFullStatus: EOleError ") + e.what(), lmError);
  } catch (const std::exception& e) {
    FLog.Add(std::string("GetFullStatus: Exception ") + e.what(), lmError);
  }
  return std::nullopt;
}

}  // namespace tp
