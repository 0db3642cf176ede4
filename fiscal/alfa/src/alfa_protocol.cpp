/*
 * Drives a fiscal register over a text command protocol. Each operation builds a command from a
 * code and separator-terminated fields, sends it through a replaceable frame-layer object, and
 * parses the reply's data fields into member state. Connect must run first: it creates the frame
 * object and reads the identity, firmware build, registration count and font setting that later
 * calls depend on. SendCommand is the single path to the device, turning transport failures into
 * negative FLastError values and device refusals into positive ones. Receipt calls go OpenReceipt,
 * then RegisterOperation for each item, then CloseCheck, keeping DocumentMode, ReceiptAmount and
 * Registrations in step with the device so that PrintString, CutPaper and GetLastDocData can act
 * without a status query.
 */
#include "alfa/alfa_protocol.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "alfa/alfa_frame.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/json_writer.h"
#include "platform/codepage.h"

namespace tp::alfa {
namespace {

// Response wait in milliseconds (30 s) for commands that open, pay, close or print documents.
// SendCommand hands it to the frame layer.
constexpr uint32_t kLongTimeout = 30000;

// Cuts space, tab, CR and LF from both ends. Empty or all-blank text gives an empty string, so "
// 12\r\n" becomes "12" and "\r\n" becomes "".
std::string ProtocolTrim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Num(int64_t v) { return std::to_string(v); }

// Reply fields as program text.
std::string FromAnsi(const std::string& s) { return platform::AnsiToUtf8(s); }

// One-based access into split reply fields. Index 0 or past the end gives "", so the parsers below
// fall back to their defaults when a reply is short.
std::string Field(const std::vector<std::string>& f, size_t n) { return n >= 1 && n <= f.size() ? f[n - 1] : ""; }

// Spelling used in the log lines.
std::string BoolText(bool b) { return b ? "True" : "False"; }

// Compact JSON text, used only for logging parameters and results.
std::string JsonText(const nlohmann::json& v) { return JsonWrite(v, JsonOrder::Hash, false); }

}  // namespace

// The code comes first, then each cleaned field followed by kFS, so even the last field is
// terminated. With no fields the command is the bare code. For example, code "02" with field "1"
// gives "02", "1", then the separator.
std::string BuildCommand(const std::string& Code, const std::vector<std::string>& Fields) {
  std::string c = Code;
  for (const auto& f : Fields) {
    c += CleanField(f);
    c += kFS;
  }
  return c;
}

// OEM printable encoding is used for printed text, cashier names and settings. ANSI is used for
// tag values and customer addresses.
std::string OemField(const std::string& Utf8) { return platform::Utf8ToOemPrintable(Utf8); }
std::string AnsiField(const std::string& Utf8) { return platform::Utf8ToAnsi(Utf8); }

// The whole trimmed text must be an integer, otherwise Default is returned. " 7 " gives 7, while
// "7a", "" and values beyond int64 range all give Default.
int64_t ParseInt(const std::string& Text, int64_t Default) {
  const std::string t = ProtocolTrim(Text);
  int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return Default;
  return v;
}

// Same rules as ParseInt but for a decimal with a dot, and 0 replaces any failure or a non-finite
// value. "12,50" gives 0, because parsing stops at the comma and the end check fails.
double ParseAmount(const std::string& Text) {
  const std::string t = ProtocolTrim(Text);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

// Fixed notation with exactly Decimals digits: 1.5 with 3 gives "1.500". If to_chars reports an
// error, the text is "0".
std::string FixedNumber(double Value, int Decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, Decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

// Date as DDMMYY and time as HHMMSS, each exactly six digits after trimming. Any other length or a
// non-digit gives 0, and years are 2000 plus YY. For example, "250319" and "143005" become
// 25.03.2019 14:30:05. Month and day ranges are not checked here.
double ParseDeviceDateTime(const std::string& Date, const std::string& Time) {
  // Reads two digits at the given offset, or -1 when the text is too short or a character is not a
  // digit.
  auto two = [](const std::string& s, size_t at) -> int {
    if (s.size() < at + 2 || !std::isdigit(static_cast<unsigned char>(s[at])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 1])))
      return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  const std::string d = ProtocolTrim(Date), t = ProtocolTrim(Time);
  if (d.size() != 6 || t.size() != 6) return 0;
  const int dd = two(d, 0), mm = two(d, 2), yy = two(d, 4), hh = two(t, 0), nn = two(t, 2), ss = two(t, 4);
  if (dd < 0 || mm < 0 || yy < 0 || hh < 0 || nn < 0 || ss < 0) return 0;
  return EncodeDocDateTime(2000 + yy, mm, dd, hh, nn, ss);
}

// Renders a fiscal date value as DD.MM.YYYY HH:MM:SS. The buffer is wide enough for any int the
// decoder yields.
std::string FormatDocDateTime(double Value) {
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0;
  DecodeFiscalDateTime(Value, &y, &m, &d, &h, &n, &s);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, h, n, s);
  return buf;
}

TAlphaFiscalProtocol::TAlphaFiscalProtocol(TLog* ALog) : FLog(ALog) {}

// Closes and releases the frame object, which also ends the data callback that captured this.
TAlphaFiscalProtocol::~TAlphaFiscalProtocol() { Disconnect(); }

void TAlphaFiscalProtocol::LogLine(const std::string& Text, TLogMsgType Type) {
  if (FLog) FLog->Add(Text, Type);
}

// A set Now hook replaces the system clock. Otherwise local wall time is encoded field by field,
// with tm's year and month offsets added back.
double TAlphaFiscalProtocol::LocalNow() const {
  if (Now) return Now();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return EncodeFiscalDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The connection is made from address and baud rate alone, so the type is ignored.
void TAlphaFiscalProtocol::SetConnectType(TConnectionType) {}

// A different address drops any open link so the next Connect uses it. Setting the same value
// keeps the link.
void TAlphaFiscalProtocol::SetAddress(const std::string& Value) {
  if (Value != FAddress) Disconnect();
  FAddress = Value;
}

void TAlphaFiscalProtocol::SetPortBaud(int32_t Value) {
  if (Value != FPortBaud) Disconnect();
  FPortBaud = Value;
}

bool TAlphaFiscalProtocol::Connected() const { return FLowLevel && FLowLevel->Connected(); }

// Logs raw exchange text only when DebugKKMExchange is on and a log exists. Each line gets a
// millisecond timestamp, with "<==" for data from the device and "==>" for data sent to it.
void TAlphaFiscalProtocol::DoKKMData(const std::string& Data, bool FromKKM) {
  if (!DebugKKMExchange || !FLog) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d.%03d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  FLog->Add(std::string(stamp) + " [KKM] [" + (FromKKM ? "<==" : "==>") + "] " + Data, lmClear);
}

// Exceptions from the frame layer are swallowed, and the result is always true. Resetting
// FLowLevel makes Connected() false afterwards.
bool TAlphaFiscalProtocol::Disconnect() {
  if (FLowLevel) {
    try {
      FLowLevel->Disconnect();
    } catch (...) {
    }
    FLowLevel.reset();
  }
  return true;
}

// Does nothing when already connected. Otherwise it builds a fresh frame object, connects, pings,
// then reads identity data. A failure in the identity reads disconnects and returns false, while
// the reads after the shift number only add information.
bool TAlphaFiscalProtocol::Connect() {
  if (Connected()) return true;
  Disconnect();
  // LowLevelFactory lets another frame implementation be injected. Without it the serial one is
  // used.
  FLowLevel = LowLevelFactory ? LowLevelFactory() : std::make_unique<TAlphaFiscalProtocolLowCom>();
  // The lambda captures this, which holds because FLowLevel is owned here and reset in Disconnect.
  FLowLevel->SetOnKKMData([this](const std::string& d, bool from) { DoKKMData(d, from); });
  // Reads the frame error before Disconnect resets FLowLevel, stores it negated, logs it, and
  // always yields false.
  auto fail = [this] {
    FLastError = -static_cast<int32_t>(FLowLevel->LastError());
    LogLine("[TAlphaFiscalProtocol.Connect] [Не удалось подключиться к ККМ] [" + Num(FLastError) + " [" +
                LastErrorStr() + "]]",
            lmError);
    Disconnect();
    return false;
  };
  if (!FLowLevel->Connect(FAddress, FPortBaud)) return fail();
  if (!FLowLevel->Ping()) {
    if (FLowLevel->LastError() == 0) {
      // The frame layer leaves its error alone on a failed presence check.
      Disconnect();
      // Set after the disconnect with the frame layer's protocol-error code, so FLastError is
      // non-zero. The log writes its own text because no frame object is left to describe the
      // error.
      FLastError = -static_cast<int32_t>(TAlphaFiscalProtocolLowLevel::kProtocolError);
      LogLine("[TAlphaFiscalProtocol.Connect] [Не удалось подключиться к ККМ] [" + Num(FLastError) +
                  " [ККМ не отвечает]]",
              lmError);
      return false;
    }
    return fail();
  }
  std::string v;
  // Info parameter 1 fills KKMBuildNum, 4 fills KKMRegNum, 2 the firmware build, 3 KKMINN, and
  // counter 1 the shift number. Each failure disconnects, and the comma expression then returns
  // false.
  if (!GetKKMInfo(1, &v)) return Disconnect(), false;
  KKMBuildNum = ProtocolTrim(v);
  if (!GetKKMInfo(4, &v)) return Disconnect(), false;
  KKMRegNum = v;
  if (!GetKKMInfo(2, &v)) return Disconnect(), false;
  // An unreadable build parses as 0, which puts PrintString and PaperWidth on the older-firmware
  // path.
  FWKKMBuild = static_cast<uint16_t>(ParseInt(v, 0));
  if (!GetKKMInfo(3, &v)) return Disconnect(), false;
  KKMINN = v;
  if (!ReadCounter(1, &v)) return Disconnect(), false;
  LastShiftNum = static_cast<uint16_t>(ParseInt(v, 0));
  // Results are ignored. This order matters because GetRegTaxations sends the RegistrationCount
  // that GetFNStatus has just read.
  GetFFDVersion();
  GetFNStatus();
  GetRegTaxations();
  PaperWidth();
  SmallFont = false;
  // Bit 8 of setting table 1 turns on the small-font attribute that PrintString uses on newer
  // firmware. A failed read leaves it off.
  if (ReadSetting(1, 0, &v)) SmallFont = (ParseInt(v, 0) & 8) != 0;
  // Checked again because any transport failure in the best-effort reads above has already
  // disconnected.
  return Connected();
}

bool TAlphaFiscalProtocol::SendCommand(const std::string& Command, uint32_t Timeout) {
  std::string r;
  return SendCommand(Command, r, Timeout);
}

// FLastError records the outcome: negative for frame errors, kNoData for an empty reply, and the
// device's own code for a refusal. Response is assigned only on success and keeps its prior
// contents otherwise.
bool TAlphaFiscalProtocol::SendCommand(const std::string& Command, std::string& Response, uint32_t Timeout) {
  if (!Connected()) {
    if (!FLowLevel) LogLine("[TAlphaFiscalProtocol.GetConnected] [Не инициализирован FLowLevel]", lmError);
    LogLine("[TAlphaFiscalProtocol.SendCommand] [ККМ не подключена]", lmError);
    return false;
  }
  // The password is converted and set before every command, so a change to AdminPass takes effect
  // on the next one.
  FLowLevel->SetPassword(platform::Utf8ToAnsi(AdminPass));
  // A zero Timeout keeps the frame layer's current wait. A non-zero one is not restored
  // afterwards, so later commands wait just as long.
  if (Timeout) FLowLevel->SetWaitResponseTimeout(Timeout);
  std::string reply;
  if (!FLowLevel->SendCommandLow(Command, reply)) {
    FLastError = -static_cast<int32_t>(FLowLevel->LastError());
    LogLine("[TAlphaFiscalProtocol.SendCommand] [FLowLevel.SendCommandLow] [" + Num(FLastError) + "] [" +
                FLowLevel->LastErrorStr() + "]",
            lmError);
    // The frame layer's text stays readable after the disconnect.
    FLastErrorStrKept = FLowLevel->LastErrorStr();
    Disconnect();
    return false;
  }
  // Fewer than two characters cannot carry an error code. The connection is kept in this case.
  if (reply.size() < 2) {
    FLastError = kNoData;
    LogLine("[TAlphaFiscalProtocol.SendCommand] [Ответ ККМ не содежит данных. Длина ответа: " + Num(reply.size()) +
                "]",
            lmError);
    return false;
  }
  FLastError = ReplyErrorCode(reply);
  if (FLastError != 0) {
    // Code 10 is also raised through OnKKMError with -1, the same code IsFiscalReady uses for an
    // over-long shift.
    if (FLastError == 10) DoError(-1, "Текущая смена больше 24 часов.");
    LogLine("[TAlphaFiscalProtocol.SendCommand] [ККМ вернул ошибку при обработке комманды] [" + Num(FLastError) +
                "] [" + LastErrorStr() + "]",
            lmError);
    return false;
  }
  Response = ReplyData(reply);
  return true;
}

// Texts for the device's own error codes. Unlisted codes, such as 16 to 31, get the generic text.
std::string TAlphaFiscalProtocol::ErrorText(int32_t Code) {
  switch (Code) {
    case 0: return "Ошибок нет";
    case 1: return "Функция невыполнима при данном статусе";
    case 2: return "В команде указан неверный номер функции";
    case 3: return "Некорректный формат или параметр команды";
    case 4: return "Переполнение буфера коммуникационного порта";
    case 5: return "Таймаут при передаче байта информации";
    case 6: return "В протоколе указан неверный пароль";
    case 7: return "Ошибка контрольной суммы в команде";
    case 8: return "Конец бумаги";
    case 9: return "Принтер/дисплей не готов";
    case 10: return "Текущая смена больше 24 часов.";
    case 11: return "Разница во времени, внутренних часов и указанной в команде начала работы, больше 8 минут";
    case 12: return "Вводимая дата более ранняя, чем дата последней фискальной операции";
    case 13: return "Неверный пароль доступа к ФП";
    case 14: return "Отрицательный результат";
    case 15: return "Для выполнения команды необходимо закрыть смену";
    case 32: return "Фатальная ошибка";
    case 33: return "Нет свободного места в фискальной памяти";
    default: return "Не известная ошибка";
  }
}

// Negative codes come from the frame layer: its live text while connected, otherwise the text
// SendCommand saved. Positive codes, and negative ones with nothing kept, are looked up in
// ErrorText.
std::string TAlphaFiscalProtocol::LastErrorStr() const {
  if (FLastError < 0) {
    if (FLowLevel) return FLowLevel->LastErrorStr();
    if (!FLastErrorStrKept.empty()) return FLastErrorStrKept;
  }
  return ErrorText(FLastError);
}

// Does nothing when no handler is set. The handler receives the message first and the code second.
void TAlphaFiscalProtocol::DoError(int32_t Code, const std::string& Msg) {
  if (OnKKMError) OnKKMError(Msg, Code);
}

void TAlphaFiscalProtocol::SetResponseTimeout(uint32_t Milliseconds) {
  if (FLowLevel) FLowLevel->SetWaitResponseTimeout(Milliseconds);
}

// Text for DocumentState values 0 to 4. Any other value gives "".
std::string TAlphaFiscalProtocol::KKMModeStr() const {
  switch (DocumentState) {
    case 0: return "Документ закрыт";
    case 1: return "Открыт фискальный документ";
    case 2: return "Документ открыт (ввод позиций)";
    case 3: return "Документ в режиме оплаты";
    case 4: return "Расчет завершен - требуется закрыть документ";
    default: return std::string();
  }
}

// Command "02" with the parameter number. The value is the reply's second field converted from
// ANSI, and *Value is untouched on failure.
bool TAlphaFiscalProtocol::GetKKMInfo(int Param, std::string* Value) {
  std::string r;
  if (!SendCommand(BuildCommand("02", {Num(Param)}), r)) return false;
  *Value = FromAnsi(SecondField(r));
  return true;
}

// Command "01" with the counter number. The values are every reply field after the first.
bool TAlphaFiscalProtocol::ReadCounters(int Counter, std::vector<std::string>* Values) {
  std::string r;
  if (!SendCommand(BuildCommand("01", {Num(Counter)}), r)) return false;
  const auto f = SplitFields(r);
  // A reply with zero or one field yields an empty list rather than a shifted copy.
  Values->assign(f.size() > 1 ? f.begin() + 1 : f.end(), f.end());
  return true;
}

// The first value of the counter reply, or "" when the reply has no values.
bool TAlphaFiscalProtocol::ReadCounter(int Counter, std::string* Value) {
  std::vector<std::string> v;
  if (!ReadCounters(Counter, &v)) return false;
  *Value = v.empty() ? std::string() : v[0];
  return true;
}

// Command "11" with table and index. The reply is OEM text, decoded and trimmed.
bool TAlphaFiscalProtocol::ReadSetting(int Table, int Index, std::string* Value) {
  std::string r;
  if (!SendCommand(BuildCommand("11", {Num(Table), Num(Index)}), r)) return false;
  // The data part may end with its field separator.
  if (!r.empty() && r.back() == kFS) r.pop_back();
  *Value = ProtocolTrim(platform::OemToUtf8(r));
  return true;
}

// Command "12": the value is OEM-encoded and travels as the third field.
bool TAlphaFiscalProtocol::WriteSetting(int Table, int Index, const std::string& Value) {
  return SendCommand(BuildCommand("12", {Num(Table), Num(Index), OemField(Value)}));
}

// Command "BD": tag number and its ANSI value. It is used before registering an item to set
// per-item tags.
bool TAlphaFiscalProtocol::SetTagValue(int Tag, const std::string& Value) {
  return SendCommand(BuildCommand("BD", {Num(Tag), AnsiField(Value)}));
}

// Info parameter 8, truncated to 16 bits. Failure and unreadable text both give 0.
uint16_t TAlphaFiscalProtocol::KKMDocNum() {
  std::string v;
  return GetKKMInfo(8, &v) ? static_cast<uint16_t>(ParseInt(v, 0)) : 0;
}

// Characters per line from table 86, defaulting to 40. Firmware older than kNewFirmwareBuild loses
// one character above 40, so 48 becomes 47 while 40 stays 40.
int32_t TAlphaFiscalProtocol::PaperWidth() {
  std::string v;
  int32_t w = ReadSetting(86, 0, &v) ? static_cast<int32_t>(ParseInt(v, 40)) : 40;
  if (w > 40 && FWKKMBuild < kNewFirmwareBuild) --w;
  return w;
}

// Info parameter 7 rounded to cents. A failed read also gives 0, so callers cannot tell it from an
// empty drawer.
double TAlphaFiscalProtocol::GetCashInKKM() {
  std::string v;
  return GetKKMInfo(7, &v) ? TAbstartctFiscal::RoundTo2(ParseAmount(v)) : 0;
}

// Command "04" gives printer bits in the first reply character: 1 not ready, 2 no paper, 4 case
// open, 8 cutter. A non-digit counts as 0, meaning ready with paper. Command "05" gives shift
// flags and a document byte. If "05" fails, only the printer fields have been refreshed.
bool TAlphaFiscalProtocol::GetSmallStatus(bool Log) {
  std::string r;
  if (!SendCommand("04", r)) return false;
  const int printer = !r.empty() && std::isdigit(static_cast<unsigned char>(r[0])) ? r[0] - '0' : 0;
  PrinterReady = !(printer & 1);
  PrinterPaperPresent = !(printer & 2);
  PrinterCaseOpen = (printer & 4) != 0;
  PrinterCutterError = (printer & 8) != 0;
  if (!SendCommand("05", r)) return false;
  const auto f = SplitFields(r);
  const int64_t flags = ParseInt(Field(f, 1), 0);
  const int64_t doc = ParseInt(Field(f, 2), 0);
  KKMFiscalMode = !(flags & 2);
  KKMShiftOpened = (flags & 4) != 0;
  KKMShiftOver24 = (flags & 8) != 0;
  FNConnected = (flags & 16) != 0;
  FNClosed = (flags & 32) != 0;
  // Low nibble of the document field is the mode, high nibble the state. For example, 33 (0x21)
  // gives mode 1 and state 2.
  DocumentMode = static_cast<uint8_t>(doc & 15);
  DocumentState = static_cast<uint8_t>((doc >> 4) & 15);
  if (Log) {
    LogLine("Статус ККМ: смена открыта [" + BoolText(KKMShiftOpened) + "], документ [" + KKMModeStr() + "]",
            lmDebug);
  }
  return true;
}

// Small status plus info parameter 8, whose value is discarded; only success counts.
bool TAlphaFiscalProtocol::GetFullStatus() {
  if (!GetSmallStatus(false)) return false;
  std::string v;
  return GetKKMInfo(8, &v);
}

// The 10 s timeout persists for later commands. Checks run in order and only the first failing
// condition is reported. An open document is cancelled instead of failing the check.
bool TAlphaFiscalProtocol::IsFiscalReady() {
  SetResponseTimeout(10000);
  bool ok = GetFullStatus();
  if (ok) {
    if (!PrinterPaperPresent) {
      DoError(-3, "Нет бумаги");
      ok = false;
    } else if (!PrinterReady) {
      DoError(-3, "Принтер не готов");
      ok = false;
    } else if (KKMShiftOver24) {
      DoError(-1, "Смена открыта более 24-х часов назад");
      ok = false;
    } else if (FNClosed) {
      DoError(-9999, "ФН закрыт");
      ok = false;
    } else if (DocumentState != 0) {
      LogLine("Обнаружен открытый документ [" + KKMModeStr() + "]", lmWarning);
      ok = CancelCheck();
    }
  }
  if (!ok) LogLine("[TAlphaFiscalProtocol.IsFiscalReady] ФР не готов к работе", lmError);
  return ok;
}

// Info parameter 14 equal to 2 selects ffv15. Anything else, including a failed read, selects
// ffv10. The result is false when the read fails or the value is negative.
bool TAlphaFiscalProtocol::GetFFDVersion() {
  std::string v;
  const int64_t code = GetKKMInfo(14, &v) ? ParseInt(v, -1) : -1;
  FFDVersion = code == 2 ? ffv15 : ffv10;
  return code >= 0;
}

// Reply fields: 12 expiration date, 8 serial, 9 last document number, 6 and 7 document date and
// time, 14 registration count. Missing fields read as 0 or "".
bool TAlphaFiscalProtocol::GetFNStatus() {
  std::string r;
  if (!SendCommand("B0", r)) return false;
  const auto f = SplitFields(r);
  // A midnight time, since only the date of this field is used.
  FNExpirationTime = ParseDeviceDateTime(Field(f, 12), "000000");
  FNBuildNum = ProtocolTrim(FromAnsi(Field(f, 8)));
  FNLastDocNum = static_cast<uint32_t>(ParseInt(Field(f, 9), 0));
  FNDocumentDate = ParseDeviceDateTime(Field(f, 6), Field(f, 7));
  RegistrationCount = static_cast<uint16_t>(ParseInt(Field(f, 14), 0));
  return true;
}

// Command "B2": field 3 is the count waiting for the OFD, fields 4 to 6 the first unsent
// document's number, date and time.
bool TAlphaFiscalProtocol::GetFNInfoExchangeStatus() {
  std::string r;
  if (!SendCommand("B2", r)) return false;
  const auto f = SplitFields(r);
  FNFirstUnsendedDocNum = static_cast<uint32_t>(ParseInt(Field(f, 4), 0));
  FNFirstUnsendedDocDate = ParseDeviceDateTime(Field(f, 5), Field(f, 6));
  FNCountMessagesForOFD = static_cast<uint16_t>(ParseInt(Field(f, 3), 0));
  return true;
}

// Command "C1": field 1 is the last document number, field 2 its fiscal sign.
bool TAlphaFiscalProtocol::GetFNLastDocFP() {
  std::string r;
  if (!SendCommand("C1", r)) return false;
  const auto f = SplitFields(r);
  FNLastDocNum = static_cast<uint32_t>(ParseInt(Field(f, 1), 0));
  FNDocumentFP = FromAnsi(Field(f, 2));
  return true;
}

// A failed read leaves FNLastDocNum at its earlier value, which is then returned.
uint32_t TAlphaFiscalProtocol::GetFNLastDocNum() {
  GetFNLastDocFP();
  return FNLastDocNum;
}

// Returns -1 when the read fails or the number does not fit in int32.
int32_t TAlphaFiscalProtocol::AskFNLastDocNum() {
  if (!GetFNLastDocFP() || FNLastDocNum > static_cast<uint32_t>(INT32_MAX)) return -1;
  return static_cast<int32_t>(FNLastDocNum);
}

// Command "BB" with the document number. On success, field 1 is the type and field 3 the trimmed
// data. Error is set when the command fails.
TFNDocData TAlphaFiscalProtocol::GetFNDocument(int32_t FNDocNum) {
  TFNDocData d;
  std::string r;
  d.Error = !SendCommand(BuildCommand("BB", {Num(FNDocNum)}), r);
  if (!d.Error) {
    const auto f = SplitFields(r);
    d.DocType = static_cast<uint8_t>(ParseInt(Field(f, 1), 0));
    d.DocData = ProtocolTrim(Field(f, 3));
  }
  return d;
}

// Index 0 holds a placeholder, so RegTaxations[1] is the first registered system. Bits 0 to 5 of
// field 5 become values 1 to 32: bits 5 give {0, 1, 4}. The list is reset to {0} even when the
// command fails.
bool TAlphaFiscalProtocol::GetRegTaxations() {
  RegTaxations.assign(1, 0);
  std::string r;
  if (!SendCommand(BuildCommand("B6", {Num(RegistrationCount)}), r)) return false;
  const int64_t bits = ParseInt(Field(SplitFields(r), 5), 0);
  for (int b = 0; b <= 5; ++b)
    if (bits & (int64_t{1} << b)) RegTaxations.push_back(1 << b);
  return true;
}

// Types is a bit set: 2 for payment names, 4 for department names, 16 for tax names, 32 for tax
// rates. fresh compares the local clock with a fixed date and picks the eight-entry tax lists over
// the six-entry ones.
nlohmann::json TAlphaFiscalProtocol::GetTables(int32_t Types) {
  LogLine("GetTables start", lmDebug);
  nlohmann::json r = nlohmann::json::object();
  std::string v;
  r["param1"] = ReadSetting(1, 0, &v) ? v : "";
  r["param2"] = ReadSetting(2, 0, &v) ? v : "";
  const bool fresh = LocalNow() >= EncodeFiscalDateTime(2019, 1, 2, 0, 0, 0);
  if (Types & 2) {
    r["mean_of_payment"] = {{"1", "НАЛИЧНЫЕ"},
                            {"2", fresh ? "БЕЗНАЛИЧНЫЕ" : "ЭЛЕКТРОННЫЕ"},
                            {"3", "АВАНС"},
                            {"4", "КРЕДИТ"},
                            {"5", "ИНАЯ ФОРМА"}};
  }
  if (Types & 4) {
    // Departments 1 to 16 from table 50. Failed reads are left out of the object.
    for (int i = 1; i <= 16; ++i)
      if (ReadSetting(50, i, &v)) r["department_name"][Num(i)] = v;
  }
  if (Types & 16) {
    static const char* kNew[] = {"НДС 20%", "НДС 10%", "НДС 20/120", "НДС 10/110", "НДС 0%", "БЕЗ НДС",
                                 "НДС 18% (ТОЛЬКО ДЛЯ ВОЗВРАТОВ)", "НДС 18/118 (ТОЛЬКО ДЛЯ ВОЗВРАТОВ)"};
    static const char* kOld[] = {"НДС 18%", "НДС 10%", "НДС 18/118", "НДС 10/110", "НДС 0%", "БЕЗ НДС"};
    for (int i = 0; i < (fresh ? 8 : 6); ++i) r["tax_name"][Num(i + 1)] = fresh ? kNew[i] : kOld[i];
  }
  if (Types & 32) {
    static const char* kNew[] = {"20", "10", "20", "10", "0", "0", "18", "18"};
    static const char* kOld[] = {"18", "10", "18", "10", "0", "0"};
    for (int i = 0; i < (fresh ? 8 : 6); ++i) r["tax_val"][Num(i + 1)] = fresh ? kNew[i] : kOld[i];
  }
  LogLine("GetTables stop", lmDebug);
  return r;
}

// PrintString is called before && so every line is attempted even after a failure. The result is
// false if any line failed.
bool TAlphaFiscalProtocol::FeedDocument(uint8_t LineCount) {
  bool ok = true;
  for (int i = 0; i < LineCount; ++i) ok = PrintString("", false, false) && ok;
  return ok;
}

// ---- receipts, shifts, reports ----

bool TAlphaFiscalProtocol::OpenReceipt(bool ReceiptFiscal, uint8_t ReceiptType, uint8_t MeanOfPayment,
                                       const nlohmann::json& Param) {
  // Sets taxation, checks the shift, opens one if needed, and clears any leftover document before
  // opening the receipt.
  LogLine("Попытка открыть чек. Фискальный документ: [" + BoolText(ReceiptFiscal) + "], Тип операции: [" +
          TAbstartctFiscal::GetOperationTypeName(ReceiptType) + "], Средство платежа: [" + Num(MeanOfPayment) +
          "], Параметры: [" + JsonText(Param) + "]");
  // Cleared for each receipt so GetLastDocData reports only this one.
  Registrations = nlohmann::json::array();
  ReceiptTaxation = 0;
  if (Param.is_object() && Param.contains("Taxation") && Param["Taxation"].is_number_integer()) {
    // Taxation 1 to 6 becomes bit 1<<(t-1), so 3 gives 4. Values out of range leave 0, and the
    // first registered taxation is used instead.
    static const int kMap[] = {0, 1, 2, 4, 8, 16, 32};
    const int64_t t = Param["Taxation"].get<int64_t>();
    if (t >= 1 && t <= 6) ReceiptTaxation = kMap[t];
  }
  if (ReceiptTaxation > 0) {
    // The result is not checked and does not stop the receipt.
    SendCommand(BuildCommand("BF", {Num(ReceiptTaxation)}));
  } else if (RegTaxations.size() > 1) {
    SendCommand(BuildCommand("BF", {Num(RegTaxations[1])}));
  }
  if (!GetSmallStatus(true)) return false;
  if (KKMShiftOver24) {
    DoError(-1, "Смена превысила 24 часа");
    return false;
  }
  // The result is ignored; a failure shows up later when the receipt fails to open.
  if (!KKMShiftOpened) OpenShift();
  if (DocumentMode == 1) CutPaper();
  // A service document was closed by CutPaper, which refreshes DocumentMode, so only a still-open
  // document reaches the cancel.
  if (DocumentMode != 0 && !CancelCheck()) {
    DoError(-9999, "Чек уже открыт. Не удалось отменить открытый чек");
    return false;
  }
  SendCommand(BuildCommand("C0", {"0"}));
  CustomerAddress.clear();
  ReceiptOperationType = ReceiptType;
  ReceiptMeanOfPayment = MeanOfPayment;
  // Zeroed here and increased by each accepted RegisterOperation.
  ReceiptAmount = Money();
  bool ok;
  if (ReceiptFiscal) {
    // Indexed by ReceiptType 1 to 4, giving 2, 6, 3 and 7. Slot 0 is unused, and any other type
    // opens as 2.
    static const int kDocType[] = {2, 2, 6, 3, 7};
    const int type = ReceiptType >= 1 && ReceiptType <= 4 ? kDocType[ReceiptType] : 2;
    ok = SendCommand(BuildCommand("30", {Num(type), "1", OemField(CashierName), ""}), kLongTimeout);
  } else {
    int64_t no = 0;
    if (Param.is_object() && Param.contains("ReceiptNo") && Param["ReceiptNo"].is_number_integer())
      no = Param["ReceiptNo"].get<int64_t>();
    // A non-fiscal document takes the ReceiptNo parameter, default 0, as its last field.
    ok = SendCommand(BuildCommand("30", {"1", "1", OemField(CashierName), Num(no)}), kLongTimeout);
  }
  if (ok) DocumentMode = ReceiptFiscal ? 2 : 1;  // known without asking the register
  if (!ok) LogLine("Не удалось открыть чек.", lmError);
  return ok;
}

bool TAlphaFiscalProtocol::RegisterOperation(const std::string& Name, double Price, double Quantity,
                                             uint8_t Department, const nlohmann::json& Param) {
  // Department 0 is sent as 1.
  if (Department == 0) Department = 1;
  const std::string opname = TAbstartctFiscal::GetOperationTypeName(ReceiptOperationType);
  LogLine("Регистрация операциии [" + opname + "] [" + Name + "] [" + FixedNumber(Quantity, 3) + "]x[" +
          FixedNumber(Price, 2) + "], Отдел: [" + Num(Department) + "], Параметры: [" + JsonText(Param) + "]");
  const double price = TAbstartctFiscal::RoundTo2(Price);
  const double quantity = TAbstartctFiscal::RoundTo3(Quantity);
  bool amount_ok = false;
  // The amount comes from the unrounded product, while the device gets the rounded price and
  // quantity. Price 9.999 times 3 gives an amount of 30.00 and a price of 10.00 sent.
  const Money amount = Money::FromDouble(TAbstartctFiscal::RoundTo2(Price * Quantity), &amount_ok);
  // Rejects non-finite values, negative prices, zero or negative quantities, and amounts Money
  // cannot hold. A zero price is allowed.
  if (!std::isfinite(Price) || !std::isfinite(Quantity) || Price < 0 || Quantity <= 0 || !amount_ok) {
    LogLine("Не удалось зарегистрировать операцию [" + opname + "] [недопустимая цена или количество]", lmError);
    return false;
  }
  auto member = [&](const char* key) -> std::optional<int64_t> {
    if (Param.is_object() && Param.contains(key) && Param[key].is_number_integer()) return Param[key].get<int64_t>();
    return std::nullopt;
  };
  // Index 5 is sent when no parameter is given. OFDTaxTypeNumber wins over KKMTaxTypeNumber, and
  // both are one-based.
  int64_t tax = 5;
  if (auto v = member("OFDTaxTypeNumber")) {
    tax = *v - 1;
    LogLine("[OFDTaxTypeNumber TO ALPHA]: [" + Num(*v) + "] - [" + Num(static_cast<uint8_t>(tax)) + "]");
  } else if (auto k = member("KKMTaxTypeNumber")) {
    tax = *k - 1;
  }
  uint8_t index = static_cast<uint8_t>(tax);
  // Negative values wrap in the cast and land here. Tax number 0 gives -1, which becomes 255 and
  // then 5.
  if (index > 5) index = 5;
  // Item tags are set just before the position, and only when non-zero.
  if (auto v = member("ItemType"); v && *v != 0) SetTagValue(1212, Num(*v));
  if (auto v = member("PaymentMode"); v && *v != 0) SetTagValue(1214, Num(*v));
  // Cut to 56 bytes after OEM encoding.
  const std::string name = OemField(Name).substr(0, 56);
  const bool ok = SendCommand(BuildCommand("42", {name, "", FixedNumber(quantity, 3), FixedNumber(price, 2),
                                                  Num(index), "", Num(Department)}));
  if (ok) {
    // Amount and record are kept only after the device accepted the position, so ReceiptAmount
    // matches what was registered.
    ReceiptAmount += amount;
    Registrations.push_back({{"name", Name},
                             {"price", price},
                             {"quontity", quantity},
                             {"param", Param.is_null() ? nlohmann::json::object() : Param}});
  } else {
    LogLine("Не удалось зарегистрировать операцию [" + opname + "]", lmError);
  }
  return ok;
}

// Opens a type-1 document without a cashier name. DocumentMode 1 is what CutPaper and CloseCheck
// treat as a service document.
bool TAlphaFiscalProtocol::OpenServiceDocument() {
  const bool ok = SendCommand(BuildCommand("30", {"1", "1", "", ""}), kLongTimeout);
  if (ok) DocumentMode = 1;
  return ok;
}

// Opens a service document when none is open, re-reading status first in case DocumentMode is out
// of date. Older firmware sends 8 for bold. Newer firmware sends 64 for small font and ignores
// Bold.
bool TAlphaFiscalProtocol::PrintString(const std::string& Str, bool Bold, bool Log) {
  if (Log) LogLine("Печать строки [" + Str + "] Bold [" + BoolText(Bold) + "]");
  if (DocumentMode == 0) {
    GetSmallStatus(false);
    if (DocumentMode == 0) OpenServiceDocument();
  }
  const int attr = FWKKMBuild < kNewFirmwareBuild ? (Bold ? 8 : 0) : (SmallFont ? 64 : 0);
  const bool ok = SendCommand(BuildCommand("40", {OemField(Str), Num(attr)}));
  if (!ok) LogLine("Не удалось напечатать строку", lmError);
  return ok;
}

// Pays and closes, or with nothing to pay only closes a service document.
bool TAlphaFiscalProtocol::CloseCheck(double Summ) {
  LogLine("Попытка закрыть чек");
  // Rounded to cents and never below zero.
  ReceiptAmount = Money::FromDouble(TAbstartctFiscal::RoundTo2(ReceiptAmount.ToDouble()));
  if (ReceiptAmount < Money()) ReceiptAmount = Money();
  bool summ_ok = false;
  const Money summ = Money::FromDouble(TAbstartctFiscal::RoundTo2(Summ), &summ_ok);
  // A receipt without an amount takes no payment, whatever was handed over.
  const Money pay = ReceiptAmount > Money() && summ_ok && Summ > 0 && ReceiptMeanOfPayment == 1 && ReceiptAmount < summ
                        ? summ
                        : ReceiptAmount;
  bool ok;
  if (pay > Money()) {
    // Payment code is the mean of payment minus 1, so cash (1) sends 0. The close is not sent if
    // the payment fails.
    ok = SendCommand(BuildCommand("47", {Num(ReceiptMeanOfPayment - 1), pay.ToString(2)}), kLongTimeout) &&
         SendCommand(BuildCommand("31", {"0"}), kLongTimeout);
    // A closed document: the next line printed outside a receipt opens its own.
    if (ok) DocumentMode = 0, DocumentState = 0;
  } else {
    ok = CutPaper();
  }
  if (!ok) LogLine("Не удалось закрыть чек", lmError);
  return ok;
}

// Command "32". Mode and state are reset only when the device accepted the cancel.
bool TAlphaFiscalProtocol::CancelCheck() {
  const bool ok = SendCommand("32", kLongTimeout);
  if (!ok) LogLine("[TAlphaFiscalProtocol.CancelCheck]", lmError);
  if (ok) DocumentMode = 0, DocumentState = 0;
  return ok;
}

// Closes only a service document (mode 1) and then refreshes status. It returns true when there is
// nothing to close.
bool TAlphaFiscalProtocol::CutPaper() {
  bool ok = GetSmallStatus(false);
  if (ok && DocumentMode == 1) {
    ok = SendCommand(BuildCommand("31", {"0"}), kLongTimeout);
    GetSmallStatus(false);
  }
  return ok;
}

// The result of command "54" is ignored. The returned number is counter 1 read again, or 0 when
// that read fails.
int32_t TAlphaFiscalProtocol::OpenShift() {
  LogLine("Начато открытие смены");
  SendCommand(BuildCommand("54", {OemField(CashierName)}), kLongTimeout);
  std::string v;
  LastShiftNum = ReadCounter(1, &v) ? static_cast<uint16_t>(ParseInt(v, 0)) : 0;
  return LastShiftNum;
}

// Command "20" with the cashier name.
bool TAlphaFiscalProtocol::XReport() {
  LogLine("Начата печать X-отчета");
  const bool ok = SendCommand(BuildCommand("20", {OemField(CashierName)}), kLongTimeout);
  if (!ok) LogLine("[TAlphaFiscalProtocol.XReport]", lmError);
  return ok;
}

// Command "21" with the cashier name.
bool TAlphaFiscalProtocol::ZReport() {
  LogLine("Начата печать Z-отчета");
  const bool ok = SendCommand(BuildCommand("21", {OemField(CashierName)}), kLongTimeout);
  if (!ok) LogLine("[TAlphaFiscalProtocol.ZReport]", lmError);
  return ok;
}

// Opens a document of DocType, adds the amount, and closes it, with each step run only if the
// previous one succeeded. Any failure cancels the document. After rounding the amount must be
// above zero, so 0.004 becomes 0.00 and is refused.
bool TAlphaFiscalProtocol::CashDocument(double Summa, int DocType) {
  bool ok_amount = false;
  const Money amount = Money::FromDouble(TAbstartctFiscal::RoundTo2(Summa), &ok_amount);
  if (!ok_amount || !std::isfinite(Summa) || amount <= Money()) {
    LogLine("[TAlphaFiscalProtocol.CashDocument] [недопустимая сумма " + FixedNumber(Summa, 2) + "]", lmError);
    return false;
  }
  // The document carries the cashier's name.
  const bool ok = SendCommand(BuildCommand("30", {Num(DocType), "1", OemField(CashierName), ""}), kLongTimeout) &&
                  SendCommand(BuildCommand("48", {"", amount.ToString(2)}), kLongTimeout) &&
                  SendCommand(BuildCommand("31", {"0"}), kLongTimeout);
  if (ok) DocumentMode = 0, DocumentState = 0;
  if (!ok) CancelCheck();
  return ok;
}

bool TAlphaFiscalProtocol::CashIncome(double Summa) {
  LogLine("Внесение денег в ККМ [" + FixedNumber(Summa, 2) + "]");
  // Document type 4.
  return CashDocument(Summa, 4);
}

bool TAlphaFiscalProtocol::CashOutcome(double Summa) {
  LogLine("Выплата денег из ККМ [" + FixedNumber(Summa, 2) + "]");
  const double cash = GetCashInKKM();
  // The negated test also refuses NaN. A failed cash read gives 0, so any positive amount is
  // refused then.
  if (!(Summa <= cash)) {
    DoError(99, "Не достаточно наличности в ККМ");
    return false;
  }
  return CashDocument(Summa, 5);
}

// Blank input sends nothing and succeeds. The untrimmed text is sent, cut to 64 ANSI bytes.
// CustomerAddress is kept for GetLastDocData even if the send fails.
bool TAlphaFiscalProtocol::SendDigitalReceipt(const std::string& EMailOrPhone) {
  CustomerAddress = ProtocolTrim(EMailOrPhone);
  if (CustomerAddress.empty()) return true;
  return SendCommand(BuildCommand("B8", {AnsiField(EMailOrPhone).substr(0, 64)}));
}

// Each present key is written to its settings table, with non-string values written as JSON text.
// Every write is attempted after a failure. The agent sign "C0" is always sent, defaulting to "0",
// and the result is false if any write or the sign fails.
bool TAlphaFiscalProtocol::AddBankAgentData(const nlohmann::json& Data) {
  static const std::pair<const char*, int> kFields[] = {{"operator_address", 83}, {"operator_inn", 84},
                                                        {"operator_name", 82},    {"agent_operation_name", 79},
                                                        {"agent_phone", 80},      {"operator_phone", 81}};
  bool ok = true;
  if (Data.is_object()) {
    for (const auto& [key, table] : kFields) {
      if (!Data.contains(key)) continue;
      const auto& v = Data[key];
      ok = WriteSetting(table, 0, v.is_string() ? v.get<std::string>() : v.dump()) && ok;
    }
  }
  std::string sign = "0";
  if (Data.is_object() && Data.contains("ffd_agent_sign") && Data["ffd_agent_sign"].is_number_integer())
    sign = Num(Data["ffd_agent_sign"].get<int64_t>());
  return SendCommand(BuildCommand("C0", {sign})) && ok;
}

// Command "13": fields 1 and 2 are date and time. Failure gives 0.
double TAlphaFiscalProtocol::GetDateTime() {
  std::string r;
  if (!SendCommand(BuildCommand("13", {""}), r)) return 0;
  const auto f = SplitFields(r);
  return ParseDeviceDateTime(Field(f, 1), Field(f, 2));
}

// Sent as DDMMYY and HHMMSS with the year modulo 100, so 2019 becomes 19. Device code 10 is raised
// through OnKKMError as 10.
bool TAlphaFiscalProtocol::SetDateTime(double Date) {
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0;
  DecodeFiscalDateTime(Date, &y, &m, &d, &h, &n, &s);
  char date[48], time[48];
  std::snprintf(date, sizeof date, "%02d%02d%02d", d, m, y % 100);
  std::snprintf(time, sizeof time, "%02d%02d%02d", h, n, s);
  const bool ok = SendCommand(BuildCommand("14", {date, time}));
  if (!ok && FLastError == 10) {
    DoError(10,
            "Устанавливаемая дата больше текущей установленной более чем на 24 часа, для установки этой даты "
            "повторите операцию");
  }
  return ok;
}

// Sums every value of counters 3, 4, 9 and 10 in Money. The shift total is 3 plus 10 minus 9 minus
// 4. Keys for money in and out appear only when counter 6 reads.
nlohmann::json TAlphaFiscalProtocol::GetSmallXReport() {
  LogLine("Получаем краткий X-отчет");
  nlohmann::json r = nlohmann::json::object();
  auto sum = [&](int counter) {
    std::vector<std::string> v;
    Money total;
    if (ReadCounters(counter, &v))
      for (const auto& s : v) total += Money::FromDouble(ParseAmount(s));
    return total;
  };
  const Money s3 = sum(3), s4 = sum(4), s9 = sum(9), s10 = sum(10);
  r["cash_in_kkm"] = GetCashInKKM();
  std::vector<std::string> c6;
  if (ReadCounters(6, &c6)) {
    // Fields 3 and 4 of the reply are the 2nd and 3rd values after the counter number.
    r["cash_incom"] = ParseAmount(c6.size() > 1 ? c6[1] : "");
    r["cash_outcom"] = ParseAmount(c6.size() > 2 ? c6[2] : "");
  }
  r["total_shift_amount"] = (s3 + s10 - s9 - s4).ToDouble();
  // The device keeps a closed shift's counters until the next shift opens:
  // after the Z report no shift takes money, so its figures read 0.
  if (GetSmallStatus(false) && !KKMShiftOpened) r["total_shift_amount"] = 0.0;
  LogLine("Краткий X-отчет [" + JsonText(r) + "]");
  return r;
}

// An empty object when the exchange status read fails.
nlohmann::json TAlphaFiscalProtocol::GetSmallOFDData() {
  nlohmann::json r = nlohmann::json::object();
  if (GetFNInfoExchangeStatus()) {
    r["ofd_last_doc_not_sended"] = FNFirstUnsendedDocNum;
    r["ofd_last_doc_not_sended_date"] = FormatDocDateTime(FNFirstUnsendedDocDate);
    r["ofd_doc_not_sended_count"] = FNCountMessagesForOFD;
  }
  return r;
}

std::optional<nlohmann::json> TAlphaFiscalProtocol::GetLastDocData() {
  // Only what the register answered now: a command it did not answer gives
  // no reply at all, never values kept from before.
  if (!GetFNStatus()) return std::nullopt;
  nlohmann::json r = nlohmann::json::object();
  r["fd_receipt_number"] = FNLastDocNum;
  r["doc_number"] = FNLastDocNum;  // what GetLastDocNumber answers
  r["fn_serial_number"] = FNBuildNum;
  r["kkt_reg_number"] = KKMRegNum;
  r["kkt_rnm"] = KKMRegNum;
  r["kkt_build_number"] = KKMBuildNum;
  r["INN"] = KKMINN;
  r["taxation"] = ReceiptTaxation;
  // No document yet: nothing to read from the archive, and no receipt.
  if (FNLastDocNum > 0) {
    // Types 3 and 4 are the ones this code treats as receipts.
    const TFNDocData doc = GetFNDocument(static_cast<int32_t>(FNLastDocNum));
    if (doc.Error) return std::nullopt;
    TFNData fn;
    const bool read = fn.GetDocumentData(doc.DocType, doc.DocData);
    // A receipt whose data do not read tells neither its amount nor its
    // kind: that is no answer, not a document that is no receipt.
    const bool receipt_type = doc.DocType == 3 || doc.DocType == 4;
    if (receipt_type && (!read || fn.DocOperationType < 1 || fn.DocOperationType > 4)) return std::nullopt;
    FNDocumentDate = fn.DocTime;
    FNDocumentFP = fn.DocFP;
    FNDocumentType = doc.DocType;
    // DocSumm is in hundredths, so 12345 becomes 123.45.
    FNDocumentSumm = TAbstartctFiscal::RoundTo2(static_cast<double>(fn.DocSumm) / 100.0);
    FNDocumentOperType = fn.DocOperationType;
    r["fd_receipt_date"] = FormatDocDateTime(FNDocumentDate);
    r["fd_receipt_sign"] = FNDocumentFP;
    r["fd_receipt_type"] = FNDocumentType;
  }
  // A document that is no receipt says so: no amount, operation 0.
  const bool receipt = FNLastDocNum > 0 && (FNDocumentType == 3 || FNDocumentType == 4);
  r["fd_receipt_amount"] = receipt ? FNDocumentSumm : 0.0;
  r["fd_receipt_operation"] = receipt ? static_cast<int>(FNDocumentOperType) : 0;
  // Mean of payment, registrations and address come from the latest OpenReceipt, not from the
  // register.
  r["mean_of_pay"] = ReceiptMeanOfPayment;
  r["registrations"] = Registrations;
  r["fd_receipt_customer_addr"] = CustomerAddress;
  return r;
}

}  // namespace tp::alfa
