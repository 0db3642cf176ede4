// The "Addin.DrvFR" stand-in: the Shtrih-M driver object as a late-bound
// object over one simulated register (DrvfrDevice). Like the real driver it
// keeps its own properties between calls (table, row and field numbers, the
// sums and taxes of the next line, the last result code), fills the reply
// properties only on the request that answers them, and answers every method
// with a result code that it also leaves in ResultCode.
// With the environment variable TILLPOST_DRVFR_JOURNAL naming a file, every
// finished document is also appended to that file as text (the demo desk's
// printout). With TILLPOST_DRVFR_STATE naming a file, the register's shift,
// counters and money registers are kept there between runs of the program,
// and its finished documents in "<state>.docs". With
// TILLPOST_DRVFR_NO_FN_LINK set, the driver has no LastDocumentFNNumber.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "automation/dispatch.h"
#include "drvfr/drvfr_device.h"

namespace tp::sim {
namespace {

using automation::Args;
using automation::Currency;
using automation::Date;
using automation::ErrorCode;
using automation::ErrorInfo;
using automation::Variant;
using automation::VarType;

// Result codes answered by the methods and named in Describe. kNoLink is what every method that
// needs the link answers while Connect has not succeeded.
constexpr int kNoLink = -1;
constexpr int kBadParam = 0x33;
constexpr int kNotSupported = 0x37;
constexpr int kPaySmall = 0x45;
constexpr int kNoCash = 0x46;
constexpr int kNonCashOver = 0x47;
constexpr int kDocOpen = 0x4A;
constexpr int kShift24 = 0x4E;
constexpr int kBadPassword = 0x4F;
constexpr int kNoPaper = 0x6B;
constexpr int kBadMode = 0x73;
constexpr int kNoData = 0x08;

// Any code not listed here falls back to the generic device error text. DrvfrDevice::descriptions
// takes precedence over this text in ResultCodeDescription.
const char* Describe(int code) {
  switch (code) {
    case 0: return "Ошибок нет";
    case -1: return "Нет связи";
    case -2: return "Порт недоступен";
    case -3: return "Порт занят другим приложением";
    case -9: return "Нет ответа от устройства";
    case kNoData: return "Запрошенные данные отсутствуют в архиве ФН";
    case kBadParam: return "Некорректные параметры в команде";
    case kNotSupported: return "Команда не поддерживается в данной реализации ФР";
    case kPaySmall: return "Сумма всех видов оплаты меньше итога чека";
    case kNoCash: return "Не хватает наличности в кассе";
    case kNonCashOver: return "Сумма безналичных оплат превышает итог чека";
    case kDocOpen: return "Открыт чек - операция невозможна";
    case kShift24: return "Смена превысила 24 часа";
    case kBadPassword: return "Неверный пароль";
    case 0x50: return "Идет печать предыдущей команды";
    case kNoPaper: return "Нет чековой ленты";
    case kBadMode: return "Команда не поддерживается в данном режиме";
  }
  return "Ошибка устройства";
}

// The driver code here sets mode only to 2, 4 and 8. Mode 3 and the other modes come only from a
// test or from the state file.
const char* ModeText(int mode) {
  switch (mode) {
    case 0: return "Принтер в рабочем режиме";
    case 1: return "Выдача данных";
    case 2: return "Открытая смена, 24 часа не кончились";
    case 3: return "Открытая смена, 24 часа кончились";
    case 4: return "Закрытая смена";
    case 5: return "Блокировка по неправильному паролю налогового инспектора";
    case 6: return "Ожидание подтверждения ввода даты";
    case 7: return "Разрешение изменения положения десятичной точки";
    case 8: return "Открытый документ";
    case 9: return "Режим разрешения технологического обнуления";
  }
  return "Прочий режим";
}

// ASCII-only lower-casing, used for the property bag keys and the inject queues. Non-Latin bytes
// are left as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Upper-cases the name and parses the digits after "COM". For example, "com12" gives 12, "COM3x"
// gives 3 because stoi stops at the letter, and "COMx" or "LPT1" give -1.
int ComNumberOf(const std::string& port) {
  std::string u = port;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (u.rfind("COM", 0) != 0) return -1;
  try {
    return std::stoi(u.substr(3));
  } catch (...) {
    return -1;
  }
}

// Money is counted in 1/10000, so 100 units make a kopeck. For example, 123456 units times
// quantity 1 gives llround(1234.56), which is 1235, and the result is 123500.
DrvfrMoney RoundToKopeck(double units) { return std::llround(units / 100.0) * 100; }

// Whole units and kopecks, with finer digits dropped. For example, 123456 prints "12.34", 123500
// prints "12.35" and -50000 prints "-5.00".
std::string Amount(DrvfrMoney m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", m < 0 ? "-" : "", std::llabs(m) / 10000, std::llabs(m) / 100 % 100);
  return buf;
}

// A finished document as the register would print it, roughly.
std::string Render(const DrvfrDocument& d) {
  // Indexed by check_type, which OpenCheck keeps within 0 to 3 for receipts it opens.
  static const char* kTypes[] = {"ПРИХОД", "РАСХОД", "ВОЗВРАТ ПРИХОДА", "ВОЗВРАТ РАСХОДА"};
  std::string out = "---- ";
  if (d.kind == "receipt") out += std::string("КАССОВЫЙ ЧЕК ") + kTypes[d.check_type];
  else if (d.kind == "x_report") out += "ОТЧЕТ БЕЗ ГАШЕНИЯ";
  else if (d.kind == "z_report") out += "ОТЧЕТ О ЗАКРЫТИИ СМЕНЫ";
  else if (d.kind == "open_shift") out += "ОТЧЕТ ОБ ОТКРЫТИИ СМЕНЫ";
  else if (d.kind == "cash_in") out += "ВНЕСЕНИЕ " + Amount(d.amount);
  else if (d.kind == "cash_out") out += "ВЫПЛАТА " + Amount(d.amount);
  else if (d.kind == "nonfiscal") out += "НЕФИСКАЛЬНЫЙ ДОКУМЕНТ " + d.document_name;
  else out += "ТЕКСТ";
  out += "\n";
  for (const std::string& l : d.lines) out += l + "\n";
  // Totals, payment and fiscal lines appear only on receipts that were not cancelled.
  if (d.kind == "receipt" && !d.cancelled) {
    out += "ИТОГ " + Amount(d.total) + "\nОПЛАТА " + Amount(d.paid) + "  СДАЧА " + Amount(d.change) + "\n";
    out += "ФД " + std::to_string(d.fd_number) + "  ФП " + std::to_string(d.fiscal_sign) + "\n";
  }
  if (d.cancelled) out += "ЧЕК АННУЛИРОВАН\n";
  return out;
}

// Null when the variable is unset or empty, which turns off both saving and loading.
const char* StateFile() {
  const char* path = std::getenv("TILLPOST_DRVFR_STATE");
  return path && *path ? path : nullptr;
}

// Only these fields are kept. Lines, tags, cuts, the customer email, tax_type and the item signs
// and units are not, so a document reloaded by LoadState carries none of them.
nlohmann::json DocumentJson(const DrvfrDocument& d) {
  nlohmann::json items = nlohmann::json::array();
  for (const DrvfrItem& i : d.items)
    items.push_back({{"name", i.name}, {"operation", i.operation}, {"price", i.price}, {"quantity", i.quantity},
                     {"summ", i.summ}, {"department", i.department}, {"tax", i.tax}});
  return {{"kind", d.kind},   {"check_type", d.check_type}, {"items", items},
          {"payments", std::vector<DrvfrMoney>(d.payments, d.payments + 16)},
          {"total", d.total}, {"paid", d.paid},   {"change", d.change}, {"amount", d.amount},
          {"closed", d.closed}, {"cancelled", d.cancelled}, {"fd_number", d.fd_number},
          {"fiscal_sign", d.fiscal_sign}, {"when", d.when}, {"number", d.number}};
}

// Any member the line lacks takes its default, and payments past the sixteenth are ignored.
DrvfrDocument DocumentOf(const nlohmann::json& j) {
  DrvfrDocument d;
  d.kind = j.value("kind", std::string());
  d.check_type = j.value("check_type", 0);
  for (const auto& i : j.value("items", nlohmann::json::array())) {
    DrvfrItem item;
    item.name = i.value("name", std::string());
    item.operation = i.value("operation", 0);
    item.price = i.value("price", DrvfrMoney{0});
    item.quantity = i.value("quantity", 0.0);
    item.summ = i.value("summ", DrvfrMoney{0});
    item.department = i.value("department", 0);
    item.tax = i.value("tax", 0);
    d.items.push_back(item);
  }
  const auto pays = j.value("payments", std::vector<DrvfrMoney>());
  for (size_t i = 0; i < pays.size() && i < 16; ++i) d.payments[i] = pays[i];
  d.total = j.value("total", DrvfrMoney{0});
  d.paid = j.value("paid", DrvfrMoney{0});
  d.change = j.value("change", DrvfrMoney{0});
  d.amount = j.value("amount", DrvfrMoney{0});
  d.closed = j.value("closed", false);
  d.cancelled = j.value("cancelled", false);
  d.fd_number = j.value("fd_number", 0);
  d.fiscal_sign = j.value("fiscal_sign", 0u);
  d.when = j.value("when", 0.0);
  d.number = j.value("number", 0);
  return d;
}

// The part of the register that outlives a run of the program: its counters
// in the state file, replaced whole by a rename, and its finished documents,
// one line each, in "<state>.docs". Documents are appended before the state
// names their count, so a run killed between the two leaves lines the next
// run drops: the register never holds half a document.
void SaveState(DrvfrDevice& d) {
  const char* path = StateFile();
  if (!path) return;
  // Starts from the first unsaved document and advances over finished ones. It stops at the first
  // open document, so a closed document after an open one waits until that one finishes.
  size_t keep = d.saved;
  // Text printed outside documents is done once anything follows it.
  while (keep < d.journal.size() &&
         (d.journal[keep].closed || (d.journal[keep].kind == "text" && keep + 1 < d.journal.size())))
    ++keep;
  if (keep > d.saved) {
    std::ofstream docs(std::string(path) + ".docs", std::ios::app);
    for (size_t i = d.saved; i < keep; ++i) docs << DocumentJson(d.journal[i]).dump() << '\n';
    docs.flush();
    // A failed write returns before saved moves and before the state file is rewritten, so the
    // count never names lines that are missing.
    if (!docs) return;
    d.saved = keep;
  }
  // A register with an open receipt (mode 8) is saved as an open shift, since the open receipt is
  // not among the saved documents.
  nlohmann::json j = {{"mode", d.mode == 8 ? 2 : d.mode},
                      {"session_number", d.session_number},
                      {"receipt_number", d.receipt_number},
                      {"fd_number", d.fd_number},
                      {"unsent_documents", d.unsent_documents},
                      {"documents", d.saved},
                      {"cash_registers", std::vector<int64_t>(d.cash_registers, d.cash_registers + 256)},
                      {"operation_registers", std::vector<int>(d.operation_registers, d.operation_registers + 256)}};
  // The state is written to "<state>.new" and renamed over the state file, so a reader sees either
  // the old state or the new one whole.
  const std::string temp = std::string(path) + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << j.dump();
    if (!out.flush()) return;
  }
  std::rename(temp.c_str(), path);
}

void LoadState(DrvfrDevice& d) {
  const char* path = StateFile();
  if (!path) return;
  std::ifstream in(path);
  // A missing or unparseable state file leaves the fresh defaults in place.
  if (!in) return;
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  d.mode = j.value("mode", d.mode);
  d.session_number = j.value("session_number", d.session_number);
  d.receipt_number = j.value("receipt_number", d.receipt_number);
  d.fd_number = j.value("fd_number", d.fd_number);
  d.unsent_documents = j.value("unsent_documents", d.unsent_documents);
  const auto cash = j.value("cash_registers", std::vector<int64_t>());
  for (size_t i = 0; i < cash.size() && i < 256; ++i) d.cash_registers[i] = cash[i];
  const auto ops = j.value("operation_registers", std::vector<int>());
  for (size_t i = 0; i < ops.size() && i < 256; ++i) d.operation_registers[i] = ops[i];
  const size_t count = j.value("documents", size_t{0});
  std::ifstream docs(std::string(path) + ".docs");
  std::string line;
  // Reads at most as many lines as the state counts, and stops early at the first line that is not
  // a JSON object.
  while (d.journal.size() < count && std::getline(docs, line)) {
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) break;
    d.journal.push_back(DocumentOf(doc));
  }
  // Both marks are set to the loaded count, so the loaded documents are neither appended again nor
  // printed again to the printout file.
  d.saved = d.printed = d.journal.size();
  // Lines past the count belong to no document the register kept.
  std::vector<std::string> kept;
  // The file is rewritten from what was loaded, so it again holds exactly the documents the state
  // names.
  for (const DrvfrDocument& doc : d.journal) kept.push_back(DocumentJson(doc).dump());
  std::ofstream rewrite(std::string(path) + ".docs", std::ios::trunc);
  for (const std::string& k : kept) rewrite << k << '\n';
}

// Every property read, property write and method call passes through the three overrides below.
// Each counts an access and records malformed requests in the device's violations. Driver-side
// properties live in bag_ under lower-cased names, and all methods are built by Cmd.
class DrvFR : public automation::Dispatch {
 public:
  explicit DrvFR(DrvfrDevice& device) : d_(device) {
    DefineProperties();
    DefineMethods();
  }

  bool GetProperty(const std::string& name, Variant& value, ErrorInfo& error) noexcept override {
    ++d_.accesses;
    // Reading a member the driver may lack is how a client learns whether it
    // has it: answered as unknown, not a fault of the client.
    if (Absent(name, error)) return false;
    for (const std::string& failing : d_.failing_reads)
      if (automation::SameName(name, failing)) {
        error = {ErrorCode::Exception, "Ошибка драйвера при чтении '" + name + "'"};
        return false;
      }
    return Check("get " + name, Dispatch::GetProperty(name, value, error), error);
  }
  bool PutProperty(const std::string& name, const Variant& value, ErrorInfo& error) noexcept override {
    ++d_.accesses;
    // Here Absent does go through Check, so writing LastDocumentFNNumber on a driver without it
    // counts as a violation. Invoke behaves the same way.
    return Check("set " + name, !Absent(name, error) && Dispatch::PutProperty(name, value, error), error);
  }
  bool Invoke(const std::string& name, std::vector<Variant>& args, Variant& result,
              ErrorInfo& error) noexcept override {
    ++d_.accesses;
    return Check("call " + name, !Absent(name, error) && Dispatch::Invoke(name, args, result, error), error);
  }

 private:
  // Members this driver's version does not have answer as any unknown name.
  bool Absent(const std::string& name, ErrorInfo& error) {
    // Only LastDocumentFNNumber can be absent, and only while fn_link is false.
    if (d_.fn_link || !automation::SameName(name, "LastDocumentFNNumber")) return false;
    error = {ErrorCode::UnknownName, "Метод '" + name + "' не поддерживается объектом автоматизации"};
    return true;
  }

  // Any failure other than ErrorCode::Exception is logged as "get/set/call <name>: <text>". The
  // push is guarded because the overrides are noexcept.
  bool Check(const std::string& what, bool ok, const ErrorInfo& error) {
    if (!ok && error.code != ErrorCode::Exception) {
      try {
        d_.violations.push_back(what + ": " + error.text);
      } catch (...) {
      }
    }
    return ok;
  }

  // A property kept by the driver object; writes convert to its kind.
  void Prop(const std::string& name, Variant initial) {
    // The initial value fixes the property's kind, and every write is converted to that kind. For
    // example, the text "3" written to Password is stored as an Int32 through ToInt32. Keys are
    // lower-cased, so property names match in any case.
    const std::string key = Lower(name);
    bag_[key] = initial;
    DefineProperty(
        name, [this, key] { return bag_[key]; },
        [this, key](const Variant& v) {
          Variant& slot = bag_[key];
          switch (slot.type()) {
            case VarType::Bool: slot = v.ToBool(); break;
            case VarType::Int32: slot = v.ToInt32(); break;
            case VarType::Int64: slot = v.ToInt64(); break;
            case VarType::Double: slot = v.ToDouble(); break;
            case VarType::Currency: slot = v.ToCurrency(); break;
            case VarType::Date: slot = v.ToDate(); break;
            case VarType::Text:
            case VarType::Empty:
            case VarType::Object: slot = Variant(v.ToText()); break;
          }
        });
  }
  // operator[] creates a default Variant for a name that was never defined. I, B, S and M convert
  // on read, and M gives the 1/10000 units.
  Variant& P(const std::string& name) { return bag_[Lower(name)]; }
  int I(const std::string& name) { return P(name).ToInt32(); }
  bool B(const std::string& name) { return P(name).ToBool(); }
  std::string S(const std::string& name) { return P(name).ToText(); }
  DrvfrMoney M(const std::string& name) { return P(name).ToCurrency().units; }

  // A read-only property answered from the device.
  void DeviceProp(const std::string& name, std::function<Variant()> get) { DefineProperty(name, std::move(get)); }

  // A method: takes an injected code when one is queued, else does its work;
  // the code is left in ResultCode and answered.
  void Cmd(const std::string& name, std::function<int()> body, bool needs_link = true) {
    DefineMethod(name, [this, name, body, needs_link](const Args& a) {
      // RequireArgs is given 0, so a method's inputs come from the properties set before the call.
      automation::RequireArgs(a, 0, name);
      d_.calls.push_back(name);
      int code = 0;
      // A queued injected code is taken first. A non-zero code skips both the link check and the
      // body, while a queued 0 is used up and lets the call proceed normally.
      auto it = d_.inject.find(Lower(name));
      if (it != d_.inject.end() && !it->second.empty()) {
        code = it->second.front();
        it->second.pop_front();
      }
      if (code == 0) code = (needs_link && !d_.connected) ? kNoLink : body();
      auto after = d_.inject_after.find(Lower(name));
      // An after-code replaces only a success. The body's effects on the device stay, as with a
      // register that printed but reported a failure.
      if (code == 0 && after != d_.inject_after.end() && !after->second.empty()) {
        code = after->second.front();
        after->second.pop_front();
      }
      // Every call, successful or failing, sets ResultCode, flushes the printout and saves the
      // state.
      result_code_ = code;
      WritePrintout();
      SaveState(d_);
      return Variant(code);
    });
  }

  // Appends the documents finished since the last call to the printout file.
  void WritePrintout() {
    const char* path = std::getenv("TILLPOST_DRVFR_JOURNAL");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    while (d_.printed < d_.journal.size()) {
      const DrvfrDocument& doc = d_.journal[d_.printed];
      const bool last = d_.printed + 1 == d_.journal.size();
      // Printing stops at the first open document. An open "text" entry counts as finished only
      // once another entry follows it, which is the same rule SaveState uses.
      if (!doc.closed && (last || doc.kind != "text")) break;
      out << Render(doc);
      ++d_.printed;
    }
  }

  double Now() const {
    // A non-zero clock overrides the host's time.
    if (d_.clock != 0) return d_.clock;
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // timegm on the local fields gives local wall time as seconds since 1970. Adding 25569, the
    // number of days from 1899-12-30 to 1970-01-01, gives the journal's day count. For example,
    // local midnight on 1970-01-02 gives 25570.
    return static_cast<double>(timegm(&local)) / 86400.0 + 25569.0;
  }

  // The password row of table 2 that Password names, 0 for none.
  int PasswordRow() {
    // Searches from row 30 down, so a password shared by several rows selects the highest. With
    // the default table, Password 29 or 30 is an administrator, 1 to 28 is a cashier, and 0
    // matches nothing.
    const int64_t pass = P("Password").ToInt64();
    for (int r = 30; r >= 1; --r)
      if (d_.TableNumber(2, r, 1) == pass) return r;
    return 0;
  }
  bool Cashier() { return PasswordRow() != 0; }
  bool Admin() { return PasswordRow() >= 29; }

  // Modes 2, 3 and 8 all count as an open shift, so an open receipt implies an open shift.
  bool ShiftOpen() const { return d_.mode == 2 || d_.mode == 3 || d_.mode == 8; }

  DrvfrDocument* OpenDoc() {
    // An index of -1, or one past the journal's end, means no open document.
    return d_.open_document >= 0 && d_.open_document < static_cast<int>(d_.journal.size())
               ? &d_.journal[static_cast<size_t>(d_.open_document)]
               : nullptr;
  }
  DrvfrDocument* OpenReceipt() {
    DrvfrDocument* doc = OpenDoc();
    return doc && doc->kind == "receipt" ? doc : nullptr;
  }
  DrvfrDocument& NewDoc(const std::string& kind) {
    // The returned reference is invalidated by the next push into the journal, so callers finish
    // with it before creating another document.
    DrvfrDocument doc;
    doc.kind = kind;
    doc.when = Now();
    d_.journal.push_back(doc);
    return d_.journal.back();
  }
  // Lines printed outside any document go to one "text" entry until the next document.
  DrvfrDocument& PrintTarget() {
    // Lines go into the open document if there is one. Otherwise they go into the last entry when
    // it is an unclosed "text" entry, and otherwise into a new "text" entry. Text printed after a
    // document therefore starts a new entry.
    if (DrvfrDocument* doc = OpenDoc()) return *doc;
    if (d_.journal.empty() || d_.journal.back().kind != "text" || d_.journal.back().closed) return NewDoc("text");
    return d_.journal.back();
  }

  // Opens the shift by the first document that needs one.
  void AutoOpenShift() {
    // Opens a shift only from mode 4. The open_shift document is closed at once and takes a fiscal
    // storage number only when fn is set.
    if (d_.mode != 4) return;
    d_.mode = 2;
    DrvfrDocument& doc = NewDoc("open_shift");
    doc.closed = true;
    if (d_.fn) Store(doc);
  }

  // The fiscal storage takes the document: its next number, and the document
  // waits for the data operator.
  void Store(DrvfrDocument& doc) {
    // Each stored document takes the next fiscal storage number and lengthens the unsent queue by
    // one. Nothing here shortens that queue.
    doc.fd_number = ++d_.fd_number;
    ++d_.unsent_documents;
  }

  // Derived only from the fiscal storage number, so the same document always gets the same sign.
  // FNGetFiscalizationResult uses Sign(1).
  uint32_t Sign(int fd) const { return 0x80000000u + 12345u + static_cast<uint32_t>(fd) * 7919u; }

  void DefineProperties() {
    // The initial value of each group fixes the kind its writes convert to: bool, Int32, Int64,
    // text, currency, double or date.
    for (const char* n : {"LogOn", "UseIPAddress", "Summ1Enabled", "TaxValueEnabled", "UseReceiptRibbon",
                          "UseJournalRibbon", "UseSlipDocument", "CarryStrings", "FeedAfterCut",
                          "ReceiptRibbonOpticalSensor", "ReceiptRibbonIsPresent", "EKLZIsPresent", "IsDrawerOpen",
                          "LicenseIsPresent", "IsBatteryLow", "IsFMSessionOpen", "IsFM24HoursOver", "FieldType"})
      Prop(n, false);
    for (const char* n :
         {"ConnectionType", "ProtocolType", "Timeout", "LockTimeout", "ConnectionTimeout", "WaitForPrintingDelay",
          "SysAdminPassword", "Password", "PortNumber", "ComNumber", "BaudRate", "TCPPort",
          "ECRMode", "ECRAdvancedMode", "ECRMode8Status", "ECRModeStatus", "ECRFlags", "OperatorNumber",
          "ECRBuild", "LogicalNumber", "OpenDocumentNumber", "SessionNumber", "RegistrationNumber",
          "FreeRegistration", "UModel", "TableNumber", "RowNumber", "FieldNumber", "FieldSize", "FontType",
          "PrintWidth", "CharWidth", "CharHeight", "FontCount", "StringQuantity", "FeedLineCount", "CheckType",
          "Department", "Tax1", "Tax2", "Tax3", "Tax4", "PaymentItemSign", "PaymentTypeSign", "TaxType",
          "DocumentNumber", "TagNumber", "TagType", "DrawerNumber", "RegisterNumber",
          "ContentsOfOperationRegister", "FNSessionState", "FiscalSign", "DocumentType", "DocumentCount", "OperationType",
          "LastDocumentFNNumber"})
      Prop(n, 0);
    for (const char* n : {"ParentWnd", "ValueOfFieldInteger", "MINValueOfField", "MAXValueOfField"}) Prop(n, int64_t{0});
    for (const char* n : {"ComLogFile", "ComputerName", "ECRModeDescription", "ECRAdvancedModeDescription",
                          "ECRSoftVersion", "SerialNumber", "UDescription", "TableName", "FieldName",
                          "ValueOfFieldString", "StringForPrinting", "DocumentName", "TagValueStr", "CustomerEmail",
                          "NameCashReg", "KKTRegistrationNumber", "INN"})
      Prop(n, std::string());
    for (int i = 1; i <= 16; ++i) Prop("Summ" + std::to_string(i), Currency{});
    for (const char* n : {"Price", "TaxValue", "ContentsOfCashRegister"}) Prop(n, Currency{});
    Prop("Quantity", 0.0);
    for (const char* n : {"ECRSoftDate", "Date", "Time"}) Prop(n, Date{});

    // ResultCode and the Driver* members have no setter. ResultCodeDescription follows
    // result_code_ and is overridden by device descriptions.
    DefineProperty("ResultCode", [this] { return Variant(result_code_); });
    DefineProperty("ResultCodeDescription", [this] {
      auto it = d_.descriptions.find(result_code_);
      return Variant(it != d_.descriptions.end() ? it->second : std::string(Describe(result_code_)));
    });
    DeviceProp("DriverVersion", [this] { return Variant(d_.version); });
    DeviceProp("DriverMajorVersion", [this] { return Variant(d_.major); });
    DeviceProp("DriverMinorVersion", [this] { return Variant(d_.minor); });
    DeviceProp("DriverRelease", [this] { return Variant(d_.release); });
    DeviceProp("DriverBuild", [this] { return Variant(d_.build); });
  }

  void DefineMethods() {
    // Connection.
    Cmd("LockPort", [this] {
      d_.port_locked = true;
      return 0;
    }, false);
    Cmd("UnlockPort", [this] {
      d_.port_locked = false;
      return 0;
    }, false);
    Cmd("Connect", [this] {
      // The settings are recorded as text before reachability is checked, so a failed Connect
      // still leaves them in device settings.
      for (const char* n : {"ConnectionType", "ProtocolType", "Timeout", "LockTimeout", "ConnectionTimeout",
                            "WaitForPrintingDelay", "PortNumber", "ComNumber", "BaudRate", "ComputerName",
                            "TCPPort", "UseIPAddress", "LogOn", "ComLogFile"})
        d_.settings[n] = S(n);
      const int type = I("ConnectionType");
      bool reach = false;
      // Type 0 is a COM link. With com_port "COM1", ComNumber must be 1 and BaudRate must be 0 to
      // 6. Type 6 is TCP, where ComputerName must equal ip_address and TCPPort must equal
      // tcp_port. Any other type is never reached.
      if (type == 0)
        reach = I("ComNumber") == ComNumberOf(d_.com_port) && I("BaudRate") >= 0 && I("BaudRate") <= 6;
      else if (type == 6)
        reach = S("ComputerName") == d_.ip_address && I("TCPPort") == d_.tcp_port;
      if (!reach) return kNoLink;
      d_.connected = true;
      P("UModel") = d_.model_id;
      P("UDescription") = d_.model_name;
      return 0;
    }, false);
    Cmd("Disconnect", [this] {
      d_.connected = false;
      return 0;
    }, false);
    // CheckConnection needs the link, so it answers kNoLink until Connect succeeds.
    Cmd("CheckConnection", [] { return 0; });

    // Status.
    Cmd("GetECRStatus", [this] {
      if (!Cashier()) return kBadPassword;
      P("ECRMode") = d_.mode;
      P("ECRModeDescription") = std::string(ModeText(d_.mode));
      P("ECRAdvancedMode") = d_.advanced_mode;
      P("ECRAdvancedModeDescription") = std::string(d_.advanced_mode == 0 ? "Бумага есть" : "Подрежим " +
                                                    std::to_string(d_.advanced_mode));
      P("ECRMode8Status") = d_.mode == 8 ? 1 : 0;
      P("ECRModeStatus") = d_.mode == 8 ? 1 : 0;
      // Bit 0x0200 is set while paper is present and bit 0x0800 while the drawer is open.
      P("ECRFlags") = (d_.paper ? 0x0200 : 0) | (d_.drawer_open ? 0x0800 : 0);
      P("ReceiptRibbonOpticalSensor") = d_.paper;
      P("ReceiptRibbonIsPresent") = d_.paper;
      P("EKLZIsPresent") = false;
      P("IsDrawerOpen") = d_.drawer_open;
      P("OperatorNumber") = d_.operator_number;
      P("ECRBuild") = 21513;
      P("ECRSoftVersion") = std::string("C.1");
      P("ECRSoftDate") = Date{45000};
      P("LogicalNumber") = 1;
      P("OpenDocumentNumber") = d_.receipt_number;
      // The fiscal storage's number of that document, 0 when it keeps none.
      int last_fn = 0;
      // Searches from the newest document for the one carrying the register's last document
      // number. A receipt_number of 0 matches nothing and leaves 0.
      for (auto it = d_.journal.rbegin(); it != d_.journal.rend(); ++it)
        if (it->number == d_.receipt_number && it->number > 0) {
          last_fn = it->fd_number;
          break;
        }
      P("LastDocumentFNNumber") = last_fn;
      P("LicenseIsPresent") = true;
      P("IsBatteryLow") = d_.battery_low;
      P("IsFMSessionOpen") = ShiftOpen();
      P("IsFM24HoursOver") = d_.mode == 3;
      P("SerialNumber") = d_.serial_number;
      P("SessionNumber") = d_.session_number;
      P("RegistrationNumber") = d_.registration_count;
      P("FreeRegistration") = d_.free_registrations;
      return 0;
    });
    Cmd("GetShortECRStatus", [this] {
      // Unlike GetECRStatus, this needs no password.
      P("ECRMode") = d_.mode;
      P("ECRAdvancedMode") = d_.advanced_mode;
      P("ReceiptRibbonOpticalSensor") = d_.paper;
      P("IsBatteryLow") = d_.battery_low;
      return 0;
    });
    Cmd("GetDeviceMetrics", [this] {
      P("UModel") = d_.model_id;
      P("UDescription") = d_.model_name;
      return 0;
    });
    Cmd("WaitForPrinting", [] { return 0; });
    Cmd("ContinuePrint", [this] {
      d_.advanced_mode = 0;
      return 0;
    });
    Cmd("InterruptFullReport", [this] {
      d_.advanced_mode = 0;
      return 0;
    });

    // Tables.
    Cmd("GetTableStruct", [this] {
      auto t = d_.tables.find(I("TableNumber"));
      // Only tables present in the device map are found. Table 18's name is held in English here.
      if (t == d_.tables.end()) return kBadParam;
      P("TableName") = t->second.name;
      P("RowNumber") = t->second.rows;
      P("FieldNumber") = static_cast<int32_t>(t->second.fields.size());
      return 0;
    });
    Cmd("GetFieldStruct", [this] {
      const DrvfrField* f = Field();
      if (!f) return kBadParam;
      P("FieldName") = f->name;
      P("FieldType") = f->text;
      P("FieldSize") = f->size;
      P("MINValueOfField") = f->min;
      P("MAXValueOfField") = f->max;
      return 0;
    });
    Cmd("ReadTable", [this] {
      if (!Cashier()) return kBadPassword;
      const DrvfrField* f = Field();
      if (!f) return kBadParam;
      const int t = I("TableNumber"), r = I("RowNumber"), n = I("FieldNumber");
      // Integer fields are answered both as a number and as decimal text.
      if (f->text) {
        P("ValueOfFieldString") = d_.TableText(t, r, n);
      } else {
        P("ValueOfFieldInteger") = d_.TableNumber(t, r, n);
        P("ValueOfFieldString") = std::to_string(d_.TableNumber(t, r, n));
      }
      return 0;
    });
    Cmd("WriteTable", [this] {
      // Writing a table needs an administrator password (rows 29 or 30), while reading it needs
      // only a cashier's.
      if (!Admin()) return kBadPassword;
      const DrvfrField* f = Field();
      if (!f) return kBadParam;
      const int t = I("TableNumber"), r = I("RowNumber"), n = I("FieldNumber");
      if (f->text) {
        const std::string v = S("ValueOfFieldString");
        // The limit is twice the field size in bytes. For example, a 21-character name allows 42
        // bytes, which is 21 two-byte Cyrillic letters.
        if (static_cast<int>(v.size()) > f->size * 2) return kBadParam;  // UTF-8 of at most `size` characters
        d_.SetTable(t, r, n, v);
      } else {
        const int64_t v = P("ValueOfFieldInteger").ToInt64();
        if (v < f->min || v > f->max) return kBadParam;
        d_.SetTable(t, r, n, v);
      }
      return 0;
    });

    // Fonts and printing.
    Cmd("GetFontMetrics", [this] {
      const int k = I("FontType");
      // FontType must be between 1 and the number of fonts, 7 by default.
      if (k < 1 || k > static_cast<int>(d_.fonts.size())) return kBadParam;
      const DrvfrFont& f = d_.fonts[static_cast<size_t>(k - 1)];
      P("PrintWidth") = f.print_width;
      P("CharWidth") = f.char_width;
      P("CharHeight") = f.char_height;
      P("FontCount") = static_cast<int32_t>(d_.fonts.size());
      return 0;
    });
    // Print adds one line to PrintTarget. The wide variant stores it with a "wide:" prefix.
    Cmd("PrintString", [this] { return Print(""); });
    Cmd("PrintWideString", [this] { return Print("wide:"); });
    Cmd("PrintStringWithFont", [this] {
      const int k = I("FontType");
      if (k < 1 || k > static_cast<int>(d_.fonts.size())) return kBadParam;
      return Print("");
    });
    Cmd("FeedDocument", [this] { return d_.paper ? 0 : kNoPaper; });
    Cmd("CutCheck", [this] {
      // The cut counts on the last journal entry of whatever kind, and on nothing when the journal
      // is empty.
      if (!d_.journal.empty()) ++d_.journal.back().cuts;
      return 0;
    });
    Cmd("OpenDrawer", [this] {
      ++d_.drawer_opened;
      d_.drawer_open = true;
      return 0;
    });

    // Fiscal receipts.
    Cmd("OpenCheck", [this] {
      if (!Cashier()) return kBadPassword;
      // The checks run in order: password, open document, expired shift, mode, CheckType, paper.
      // The first one that fails decides the code, and nothing changes.
      if (d_.mode == 8 || OpenDoc()) return kDocOpen;
      if (d_.mode == 3) return kShift24;
      if (d_.mode != 2 && d_.mode != 4) return kBadMode;
      const int type = I("CheckType");
      if (type < 0 || type > 3) return kBadParam;
      if (!d_.paper) return kNoPaper;
      // The automatic shift opening comes first, so its open_shift document precedes the receipt
      // in the journal and takes the lower fiscal storage number.
      AutoOpenShift();
      DrvfrDocument& doc = NewDoc("receipt");
      doc.check_type = type;
      d_.open_document = static_cast<int>(d_.journal.size()) - 1;
      d_.mode = 8;
      return 0;
    });
    Cmd("FNOperation", [this] {
      // Here CheckType carries the fiscal operation, which must match the open receipt. For
      // example, a purchase receipt (check_type 1) needs CheckType 3.
      static const int kFnType[] = {1, 3, 2, 4};  // by the receipt's CheckType
      DrvfrDocument* doc = OpenReceipt();
      if (!doc) return kBadMode;
      const int op = I("CheckType");
      if (op != kFnType[doc->check_type]) return kBadParam;
      return Register(*doc, op, true);
    });
    // Each pairs the receipt type it requires with the operation recorded for the item.
    Cmd("Sale", [this] { return OldRegister(0, 1); });
    Cmd("Buy", [this] { return OldRegister(1, 3); });
    Cmd("ReturnSale", [this] { return OldRegister(2, 2); });
    Cmd("ReturnBuy", [this] { return OldRegister(3, 4); });
    Cmd("FNSendTagOperation", [this] {
      DrvfrDocument* doc = OpenReceipt();
      if (!doc || doc->items.empty()) return kBadMode;
      // Only tag 1197 is kept, as the unit of the most recent item. Other tag numbers answer 0 and
      // are not stored.
      if (I("TagNumber") == 1197) doc->items.back().unit = S("TagValueStr");
      return 0;
    });
    Cmd("FNSendTag", [this] {
      DrvfrDocument* doc = OpenReceipt();
      if (!doc) return kBadMode;
      doc->tags.push_back({I("TagNumber"), I("TagType"), S("TagValueStr")});
      return 0;
    });
    Cmd("FNSendCustomerEmail", [this] {
      DrvfrDocument* doc = OpenReceipt();
      if (!doc) return kBadMode;
      doc->customer_email = S("CustomerEmail");
      return 0;
    });
    Cmd("FNCloseCheckEx", [this] { return CloseReceipt(); });
    Cmd("CancelCheck", [this] {
      if (!Cashier()) return kBadPassword;
      // Cancels any open document, nonfiscal included, and answers 0 even when none is open.
      if (DrvfrDocument* doc = OpenDoc()) {
        doc->cancelled = true;
        doc->closed = true;
      }
      d_.open_document = -1;
      if (d_.mode == 8) d_.mode = 2;
      return 0;
    });

    // Non-fiscal documents.
    Cmd("PrintCliche", [this] {
      if (!d_.paper) return kNoPaper;
      PrintTarget().lines.push_back("<клише>");
      return 0;
    });
    Cmd("OpenNonfiscalDocument", [this] {
      if (!Cashier()) return kBadPassword;
      // A nonfiscal document leaves the mode unchanged. OpenCheck still refuses while one is open,
      // because it checks OpenDoc.
      if (OpenDoc()) return kDocOpen;
      if (d_.mode == 8) return kDocOpen;
      NewDoc("nonfiscal");
      d_.open_document = static_cast<int>(d_.journal.size()) - 1;
      return 0;
    });
    Cmd("PrintDocumentTitle", [this] {
      DrvfrDocument* doc = OpenDoc();
      if (!doc || doc->kind != "nonfiscal") return kBadMode;
      doc->document_name = S("DocumentName");
      doc->document_number = I("DocumentNumber");
      return 0;
    });
    Cmd("FinishDocument", [this] {
      DrvfrDocument* doc = OpenDoc();
      // Unlike CloseNonfiscalDocument, this answers 0 even when no nonfiscal document is open.
      if (doc && doc->kind == "nonfiscal") {
        doc->closed = true;
        d_.open_document = -1;
      }
      return 0;
    });
    Cmd("CloseNonfiscalDocument", [this] {
      DrvfrDocument* doc = OpenDoc();
      if (!doc || doc->kind != "nonfiscal") return kBadMode;
      doc->closed = true;
      d_.open_document = -1;
      return 0;
    });

    // Shifts and reports.
    Cmd("PrintReportWithoutCleaning", [this] {
      // The X report needs an administrator and no open document, but it checks no shift state and
      // takes no fiscal storage number.
      if (!Admin()) return kBadPassword;
      if (d_.mode == 8 || OpenDoc()) return kDocOpen;
      NewDoc("x_report").closed = true;
      return 0;
    });
    Cmd("PrintReportWithCleaning", [this] {
      // The Z report needs an open shift, then counts it as closed and moves to mode 4.
      if (!Admin()) return kBadPassword;
      if (d_.mode == 8 || OpenDoc()) return kDocOpen;
      if (d_.mode != 2 && d_.mode != 3) return kBadMode;
      ++d_.session_number;
      d_.mode = 4;
      DrvfrDocument& doc = NewDoc("z_report");
      doc.closed = true;
      if (d_.fn) Store(doc);
      // Clears the department, payment and tax registers (121 to 240), the shift's cash in and out
      // (242 and 243), and receipt counters 144 to 151. Cash on hand (241) and counter 152 are
      // kept.
      for (int r = 121; r <= 240; ++r) d_.cash_registers[r] = 0;
      d_.cash_registers[242] = d_.cash_registers[243] = 0;
      for (int r = 144; r <= 151; ++r) d_.operation_registers[r] = 0;
      return 0;
    });
    Cmd("CashIncome", [this] { return CashMove(true); });
    Cmd("CashOutcome", [this] { return CashMove(false); });
    Cmd("GetCashReg", [this] {
      const int n = I("RegisterNumber");
      // Numbers outside 0 to 255 and unsupported registers both answer kBadMode, whereas
      // GetOperationReg answers kBadParam for out-of-range numbers.
      if (n < 0 || n > 255 || d_.unsupported_registers.count(n)) return kBadMode;
      P("ContentsOfCashRegister") = Currency{d_.cash_registers[n]};
      P("NameCashReg") = RegisterName(n);
      return 0;
    });
    Cmd("GetOperationReg", [this] {
      const int n = I("RegisterNumber");
      if (n < 0 || n > 255) return kBadParam;
      P("ContentsOfOperationRegister") = d_.operation_registers[n];
      return 0;
    });

    // Fiscal storage.
    Cmd("FNGetStatus", [this] {
      // Every fiscal storage method answers kNotSupported when fn is false.
      if (!d_.fn) return kNotSupported;
      P("DocumentNumber") = d_.fd_number;
      P("SerialNumber") = d_.fn_serial;
      return 0;
    });
    Cmd("FNGetFiscalizationResult", [this] {
      if (!d_.fn) return kNotSupported;
      if (!d_.fiscalized) return kNoData;
      P("KKTRegistrationNumber") = d_.kkt_reg_number;
      P("INN") = d_.inn;
      P("DocumentNumber") = 1;
      P("Date") = Date{45000};
      P("Time") = Date{0.5};
      P("FiscalSign") = static_cast<int32_t>(Sign(1));
      return 0;
    });
    Cmd("ReadSerialNumber", [this] {
      P("SerialNumber") = d_.serial_number;
      return 0;
    });
    Cmd("FNGetCurrentSessionParams", [this] {
      if (!d_.fn) return kNotSupported;
      const bool open = ShiftOpen();
      P("FNSessionState") = open ? 1 : 0;
      P("SessionNumber") = open ? d_.session_number + 1 : d_.session_number;
      return 0;
    });
    Cmd("FNOpenSession", [this] {
      if (!d_.fn) return kNotSupported;
      if (!Cashier()) return kBadPassword;
      if (d_.mode != 4) return kBadMode;
      AutoOpenShift();
      return 0;
    });
    Cmd("FNFindDocument", [this] {
      if (!d_.fn) return kNotSupported;
      const int fd = I("DocumentNumber");
      for (const DrvfrDocument& doc : d_.journal) {
        if (doc.fd_number != fd || fd == 0) continue;
        // FNFindDocument skips fd 0, so documents without a storage number are never found. The
        // when value is split into a whole-day Date and a fractional Time.
        P("DocumentType") = doc.kind == "receipt" ? 3 : doc.kind == "open_shift" ? 2 : 5;
        P("Date") = Date{std::floor(doc.when)};
        P("Time") = Date{doc.when - std::floor(doc.when)};
        P("FiscalSign") = static_cast<int32_t>(doc.fiscal_sign);
        P("Summ1") = Currency{doc.total};
        // Receipts: the fiscal storage's operation type (1 sale, 2 return of
        // sale, 3 purchase, 4 return of purchase).
        static const int kOperation[] = {1, 3, 2, 4};
        P("OperationType") = doc.kind == "receipt" && doc.check_type >= 0 && doc.check_type < 4
                                 ? kOperation[doc.check_type]
                                 : 0;
        return 0;
      }
      return kNoData;
    });
    Cmd("FNGetInfoExchangeStatus", [this] {
      if (!d_.fn) return kNotSupported;
      // The first document still to send: its number and when it was made;
      // zero when none waits.
      const int first = d_.unsent_documents ? d_.fd_number - d_.unsent_documents + 1 : 0;
      double when = 0;
      if (first > 0) {
        when = Now();  // a queue set by hand, without its documents
        for (const DrvfrDocument& doc : d_.journal)
          if (doc.fd_number >= first) {
            when = doc.when;
            break;
          }
      }
      P("DocumentNumber") = first;
      P("Date") = Date{std::floor(when)};
      P("Time") = Date{when - std::floor(when)};
      return 0;
    });
    Cmd("FNGetUnconfirmedDocCount", [this] {
      // DocumentCount reports the length of the unsent queue, which Store lengthens.
      if (!d_.fn) return kNotSupported;
      P("DocumentCount") = d_.unsent_documents;
      return 0;
    });
    Cmd("FNGetExpirationTime", [this] {
      if (!d_.fn) return kNotSupported;
      P("Date") = Date{45365};
      P("FreeRegistration") = d_.free_registrations;
      P("RegistrationNumber") = d_.registration_count;
      return 0;
    });

    // The driver's own dialogs.
    for (const char* n : {"ShowProperties", "ShowTablesDlg", "ShowAdditionalParams"})
      Cmd(n, [this] {
        ++d_.dialogs_shown;
        return 0;
      }, false);
  }

  const DrvfrField* Field() {
    // Returns nullptr for a missing table, a row outside 1 to rows, or a field outside 1 to the
    // field count.
    auto t = d_.tables.find(I("TableNumber"));
    if (t == d_.tables.end()) return nullptr;
    const int row = I("RowNumber"), field = I("FieldNumber");
    if (row < 1 || row > t->second.rows || field < 1 || field > static_cast<int>(t->second.fields.size()))
      return nullptr;
    return &t->second.fields[static_cast<size_t>(field - 1)];
  }

  int Print(const std::string& prefix) {
    if (!d_.paper) return kNoPaper;
    PrintTarget().lines.push_back(prefix + S("StringForPrinting"));
    return 0;
  }

  int OldRegister(int check_type, int op) {
    // Used by Sale, Buy, ReturnSale and ReturnBuy. It requires an open receipt of the matching
    // type, then registers without the fiscal storage properties.
    DrvfrDocument* doc = OpenReceipt();
    if (!doc) return kBadMode;
    if (doc->check_type != check_type) return kBadParam;
    return Register(*doc, op, false);
  }

  int Register(DrvfrDocument& doc, int op, bool fn) {
    // Reads the next line from the properties: StringForPrinting, Price, Quantity, Department and
    // Tax1. Quantity must be above 0, which also rejects NaN. Department must be 0 to 16 and Tax1
    // 0 to 6.
    if (!Cashier()) return kBadPassword;
    DrvfrItem item;
    item.name = S("StringForPrinting");
    item.operation = op;
    item.price = M("Price");
    item.quantity = P("Quantity").ToDouble();
    item.department = I("Department");
    item.tax = I("Tax1");
    item.fn_operation = fn;
    if (item.price < 0 || !(item.quantity > 0) || item.department < 0 || item.department > 16 || item.tax < 0 ||
        item.tax > 6)
      return kBadParam;
    // The line total is price times quantity, rounded to the kopeck. For example, a price of 10.00
    // (100000) and a quantity of 3 give 300000.
    const DrvfrMoney product = RoundToKopeck(static_cast<double>(item.price) * item.quantity);
    item.summ = product;
    if (fn) {
      item.item_sign = I("PaymentItemSign");
      item.payment_sign = I("PaymentTypeSign");
      if (item.item_sign < 1 || item.item_sign > 26 || item.payment_sign < 1 || item.payment_sign > 7)
        return kBadParam;
      // With Summ1Enabled, the given total may differ from the product by at most one kopeck (100
      // units). Against 300000, Summ1 of 300100 is taken and 300200 is refused.
      if (B("Summ1Enabled")) {
        const DrvfrMoney given = M("Summ1");
        if (given < 0 || std::llabs(given - product) > 100) return kBadParam;
        item.summ = given;
        item.summ_given = true;
      }
      // With TaxValueEnabled, TaxValue is kept on the item as given.
      if (B("TaxValueEnabled")) {
        item.tax_value = M("TaxValue");
        item.tax_value_given = true;
      }
    }
    doc.items.push_back(item);
    // Each accepted line adds to the receipt total and prints two lines. For example, the second
    // line reads "  3 x 10.00 = 30.00".
    doc.total += item.summ;
    char q[32];
    std::snprintf(q, sizeof q, "%g", item.quantity);
    doc.lines.push_back(item.name);
    doc.lines.push_back(std::string("  ") + q + " x " + Amount(item.price) + " = " + Amount(item.summ));
    return 0;
  }

  // Closes the open receipt with payments from Summ1 to Summ16. Summ1 is cash and the others are
  // non-cash.
  int CloseReceipt() {
    if (!Cashier()) return kBadPassword;
    DrvfrDocument* doc = OpenReceipt();
    if (!doc) return kBadMode;
    if (doc->items.empty()) return kBadMode;
    const int tax_type = I("TaxType");
    // None, or one taxation system as its bit.
    if (tax_type < 0 || tax_type > 32 || (tax_type & (tax_type - 1)) != 0) return kBadParam;
    DrvfrMoney pays[16];
    DrvfrMoney paid = 0, non_cash = 0;
    for (int i = 0; i < 16; ++i) {
      pays[i] = M("Summ" + std::to_string(i + 1));
      if (pays[i] < 0) return kBadParam;
      paid += pays[i];
      if (i > 0) non_cash += pays[i];
    }
    // Non-cash payment is capped at the total, so the change, paid minus total, never exceeds the
    // cash given.
    if (paid < doc->total) return kPaySmall;
    if (non_cash > doc->total) return kNonCashOver;
    const int kind = doc->check_type;  // 0 sale, 1 purchase, 2 return of sale, 3 return of purchase
    const bool cash_in = kind == 0 || kind == 3;
    const DrvfrMoney change = paid - doc->total;
    // Purchases and returns of sale pay cash out of the drawer. For example, a return of sale for
    // 500.00 in cash with only 300.00 in register 241 answers kNoCash and leaves the receipt open.
    if (!cash_in && pays[0] - change > d_.cash_registers[241]) return kNoCash;

    std::copy(pays, pays + 16, doc->payments);
    doc->paid = paid;
    doc->change = change;
    doc->tax_type = tax_type;
    doc->closed = true;
    doc->when = Now();
    if (d_.fn) {
      Store(*doc);
      doc->fiscal_sign = Sign(doc->fd_number);
    }
    for (const DrvfrItem& item : doc->items) {
      const int dept = item.department < 1 ? 1 : item.department;
      // Department register is 121 + 4*(department-1) + check_type, with department 0 counted as
      // 1. For example, department 3 on a return of sale (2) adds to register 131. Tax registers
      // follow the same pattern from 209, for taxes 1 to 4 only.
      d_.cash_registers[121 + 4 * (dept - 1) + kind] += item.summ;
      if (item.tax >= 1 && item.tax <= 4) d_.cash_registers[209 + 4 * (item.tax - 1) + kind] += item.summ;
    }
    for (int m = 1; m <= 4; ++m) {
      // Only payment types 1 to 4 have registers (193 to 208). Type 1 is booked net of the change.
      DrvfrMoney v = pays[m - 1] - (m == 1 ? change : 0);
      d_.cash_registers[193 + 4 * (m - 1) + kind] += v;
    }
    // Cash on hand grows for sales and returns of purchase, and shrinks for the other two types,
    // by the cash kept after change.
    d_.cash_registers[241] += cash_in ? pays[0] - change : -(pays[0] - change);
    ++d_.operation_registers[144 + kind];
    ++d_.operation_registers[152];
    // The receipt takes the register's next document number. GetECRStatus reports it as
    // OpenDocumentNumber.
    doc->number = ++d_.receipt_number;
    d_.open_document = -1;
    d_.mode = 2;
    return 0;
  }

  // Cash in or out in Summ1 needs the same shift state as OpenCheck and may open the shift
  // automatically. A cash-out may not exceed the cash on hand.
  int CashMove(bool in) {
    if (!Cashier()) return kBadPassword;
    if (d_.mode == 8 || OpenDoc()) return kDocOpen;
    if (d_.mode == 3) return kShift24;
    if (d_.mode != 2 && d_.mode != 4) return kBadMode;
    const DrvfrMoney amount = M("Summ1");
    if (amount <= 0) return kBadParam;
    if (!in && amount > d_.cash_registers[241]) return kNoCash;
    AutoOpenShift();
    DrvfrDocument& doc = NewDoc(in ? "cash_in" : "cash_out");
    doc.amount = amount;
    doc.closed = true;
    d_.cash_registers[in ? 242 : 243] += amount;
    d_.cash_registers[241] += in ? amount : -amount;
    // Cash documents share the register's document numbering with receipts, but they take no
    // fiscal storage number.
    doc.number = ++d_.receipt_number;
    return 0;
  }

  // Names follow the same layout CloseReceipt books into. For example, 131 gives kinds[2] in
  // department 3, and 197 gives payment type 2 with kinds[0].
  std::string RegisterName(int n) const {
    static const char* kinds[] = {"ПРОДАЖ", "ПОКУПОК", "ВОЗВР. ПРОДАЖ", "ВОЗВР. ПОКУПОК"};
    if (n >= 121 && n <= 184) return std::string(kinds[(n - 121) % 4]) + " В ОТД. " + std::to_string((n - 121) / 4 + 1);
    if (n >= 185 && n <= 188) return std::string("СКИДОК С ") + kinds[n - 185];
    if (n >= 189 && n <= 192) return std::string("НАДБАВОК НА ") + kinds[n - 189];
    if (n >= 193 && n <= 208) return std::string("ОПЛАТ ТИПОМ ") + std::to_string((n - 193) / 4 + 1) + " " + kinds[(n - 193) % 4];
    if (n >= 209 && n <= 240) return "НАЛОГОВЫЙ РЕГИСТР " + std::to_string(n);
    if (n == 241) return "НАКОПЛЕНИЕ НАЛИЧНЫХ В КАССЕ";
    if (n == 242) return "ВНЕСЕНИЙ ЗА СМЕНУ";
    if (n == 243) return "ВЫПЛАТ ЗА СМЕНУ";
    return "РЕГИСТР " + std::to_string(n);
  }

  DrvfrDevice& d_;
  std::map<std::string, Variant> bag_;
  int result_code_ = 0;
};

DrvfrDevice& TheDevice() {
  // The device is built once, on first use, and loaded from the state file at that point. The test
  // export and every driver object share it.
  static DrvfrDevice device = [] {
    DrvfrDevice d;
    LoadState(d);
    return d;
  }();
  return device;
}

}  // namespace
}  // namespace tp::sim

// Returns the address of the same device that the driver objects use, so a test sees and changes
// their state.
extern "C" __attribute__((visibility("default"))) tp::sim::DrvfrDevice* DrvfrSimDevice() {
  return &tp::sim::TheDevice();
}

TP_AUTOMATION_FACTORY(name) {
  // Only the name Addin.DrvFR yields an object, each one a new driver object over the shared
  // device. Any other name gets nullptr.
  if (tp::automation::SameName(name, "Addin.DrvFR")) return new tp::sim::DrvFR(tp::sim::TheDevice());
  return nullptr;
}
