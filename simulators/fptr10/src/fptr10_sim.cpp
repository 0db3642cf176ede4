// The "AddIn.Fptr10" driver stand-in: constants by name, parameters set per
// method and consumed by it, the answers of the last request, the last
// error. Everything it does happens to the process's one Fptr10Device.
// With TILLPOST_FPTR10_STATE naming a file, the register's shift, counters
// and printed documents are kept there between runs of the program. With
// TILLPOST_FPTR10_NO_FN_LINK set, the driver has no
// LIBFPTR_PARAM_FN_DOCUMENT_NUMBER.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "automation/dispatch.h"
#include "fptr10sim/fptr10_device.h"

namespace tp::sim {
namespace {

using automation::Args;
using automation::Variant;

// Short for Fptr10Constant; it throws for a name not in the table.
int32_t C(const char* name) { return Fptr10Constant(name); }

// Null when TILLPOST_FPTR10_STATE is unset or empty, which turns saving and loading off.
const char* StateFile() {
  const char* path = std::getenv("TILLPOST_FPTR10_STATE");
  return path && *path ? path : nullptr;
}

// Constants are kept by name, so a file outlives a change of their values.
std::string NameOf(int32_t v) { return Fptr10ConstantName(v); }
// An empty name reads as 0, matching NameOf, which writes an empty name for 0 or any other unnamed
// value; any other unknown name throws.
int32_t ValueOf(const std::string& name) { return name.empty() ? 0 : Fptr10Constant(name); }

// One document as a JSON object, with receipt type, taxes and payment types stored by name and
// money stored as integer kopecks.
nlohmann::json DocumentJson(const Fptr10Document& d) {
  nlohmann::json lines = nlohmann::json::array();
  for (const Fptr10Line& l : d.lines)
    lines.push_back({{"name", l.name}, {"price", l.price}, {"quantity", l.quantity}, {"total", l.total},
                     {"tax", NameOf(l.tax)}});
  nlohmann::json pays = nlohmann::json::object();
  for (const auto& [pt, v] : d.payments) pays[NameOf(pt)] = v;
  return {{"kind", d.kind},     {"receipt_type", NameOf(d.receipt_type)}, {"lines", lines}, {"payments", pays},
          {"total", d.total},   {"change", d.change}, {"amount", d.amount}, {"cashier", d.cashier},
          {"number", d.number}, {"time", static_cast<int64_t>(d.time)}, {"fn_number", d.fn_number},
          {"fiscal_sign", d.fiscal_sign}};
}

// Inverse of DocumentJson. Each missing field takes its zero or empty default, so a line lacking a
// field still loads.
Fptr10Document DocumentOf(const nlohmann::json& j) {
  Fptr10Document d;
  d.kind = j.value("kind", std::string());
  d.receipt_type = ValueOf(j.value("receipt_type", std::string()));
  for (const auto& l : j.value("lines", nlohmann::json::array())) {
    Fptr10Line line;
    line.name = l.value("name", std::string());
    line.price = l.value("price", int64_t{0});
    line.quantity = l.value("quantity", 0.0);
    line.total = l.value("total", int64_t{0});
    line.tax = ValueOf(l.value("tax", std::string()));
    d.lines.push_back(line);
  }
  const nlohmann::json pays = j.value("payments", nlohmann::json::object());
  // Payment keys are names turned back into payment type values.
  for (auto it = pays.begin(); it != pays.end(); ++it) d.payments[ValueOf(it.key())] = it.value().get<int64_t>();
  d.total = j.value("total", int64_t{0});
  d.change = j.value("change", int64_t{0});
  d.amount = j.value("amount", int64_t{0});
  d.cashier = j.value("cashier", std::string());
  d.number = j.value("number", 0);
  d.time = static_cast<std::time_t>(j.value("time", int64_t{0}));
  d.fn_number = j.value("fn_number", 0);
  d.fiscal_sign = j.value("fiscal_sign", 0);
  return d;
}

// What the register keeps between runs of the program: its counters in the
// state file, replaced whole by a rename, and its printed documents, one
// line each, in "<state>.docs". Documents are appended before the state
// names their count; lines past the count are dropped when the file is read,
// so a run killed between the two leaves no half document.
void SaveState(Fptr10Device& d) {
  const char* path = StateFile();
  if (!path) return;
  // Only documents printed since the last successful save are appended; saved counts those already
  // in the file.
  if (d.saved < d.documents.size()) {
    std::ofstream docs(std::string(path) + ".docs", std::ios::app);
    for (size_t i = d.saved; i < d.documents.size(); ++i) docs << DocumentJson(d.documents[i]).dump() << '\n';
    // On a failed write, saved stays where it was and the state is not rewritten, so its count
    // never names a line that may be missing.
    if (!docs.flush()) return;
    d.saved = d.documents.size();
  }
  nlohmann::json sums = nlohmann::json::array();
  // Each entry is [payment type name, receipt type name, kopecks].
  for (const auto& [k, v] : d.payment_sums) sums.push_back({NameOf(k.first), NameOf(k.second), v});
  const nlohmann::json j = {{"shift_open", d.shift_open},
                            {"shift_number", d.shift_number},
                            {"shift_opened_at", static_cast<int64_t>(d.shift_opened_at)},
                            {"payment_sums", sums},
                            {"cash", d.cash},
                            {"cash_in_sum", d.cash_in_sum},
                            {"cash_out_sum", d.cash_out_sum},
                            {"cash_in_count", d.cash_in_count},
                            {"cash_out_count", d.cash_out_count},
                            {"last_document", d.last_document},
                            {"receipt_number", d.receipt_number},
                            {"last_fn_document", d.last_fn_document},
                            {"last_document_time", static_cast<int64_t>(d.last_document_time)},
                            {"ofd_unsent", d.ofd_unsent},
                            {"documents", d.saved}};
  // Written to a side file first, so a failed write leaves the previous state file untouched.
  const std::string temp = std::string(path) + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << j.dump();
    if (!out.flush()) return;
  }
  std::rename(temp.c_str(), path);
}

void LoadState(Fptr10Device& d) {
  const char* path = StateFile();
  if (!path) return;
  std::ifstream in(path);
  if (!in) return;
  // Parsed without exceptions, so a broken or non-object file leaves the device as it was built.
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  d.shift_open = j.value("shift_open", false);
  d.shift_number = j.value("shift_number", 0);
  d.shift_opened_at = static_cast<std::time_t>(j.value("shift_opened_at", int64_t{0}));
  // Entries that are not three-element arrays are skipped.
  for (const auto& s : j.value("payment_sums", nlohmann::json::array()))
    if (s.is_array() && s.size() == 3)
      d.payment_sums[{ValueOf(s[0].get<std::string>()), ValueOf(s[1].get<std::string>())}] = s[2].get<int64_t>();
  d.cash = j.value("cash", int64_t{0});
  d.cash_in_sum = j.value("cash_in_sum", int64_t{0});
  d.cash_out_sum = j.value("cash_out_sum", int64_t{0});
  d.cash_in_count = j.value("cash_in_count", 0);
  d.cash_out_count = j.value("cash_out_count", 0);
  d.last_document = j.value("last_document", 0);
  d.receipt_number = j.value("receipt_number", 0);
  d.last_fn_document = j.value("last_fn_document", 0);
  d.last_document_time = static_cast<std::time_t>(j.value("last_document_time", int64_t{0}));
  d.ofd_unsent = j.value("ofd_unsent", 0);
  const size_t count = j.value("documents", size_t{0});
  std::ifstream docs(std::string(path) + ".docs");
  std::string line;
  // Stops at the saved count or at the first line that is not a JSON object, whichever comes
  // first.
  while (d.documents.size() < count && std::getline(docs, line)) {
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) break;
    d.documents.push_back(DocumentOf(doc));
  }
  d.saved = d.documents.size();
  // The docs file is rewritten to hold exactly the loaded documents, dropping lines past the
  // count, so the next append lines up with saved.
  std::ofstream rewrite(std::string(path) + ".docs", std::ios::trunc);
  for (const Fptr10Document& doc : d.documents) rewrite << DocumentJson(doc).dump() << '\n';
}

// One device per process, built on first use with the saved state loaded once; every driver object
// and Fptr10SimDevice share it.
Fptr10Device& Device() {
  static Fptr10Device device = [] {
    Fptr10Device d;
    LoadState(d);
    return d;
  }();
  return device;
}

Fptr10Document Doc(const char* kind) {
  Fptr10Document d;
  d.kind = kind;
  return d;
}

// Seconds become days with a shift of 25569, and writeDateTime undoes this. Example: t 0 gives
// 25569.0 and t 86400 gives 25570.0.
automation::Date ToDate(std::time_t t) { return {static_cast<double>(t) / 86400.0 + 25569.0}; }

// Rounds to the nearest kopeck: 19.99 times 100 comes out just under 1999 in binary floating
// point, and rounding instead of truncating still yields 1999.
int64_t Kopecks(double rubles) { return std::llround(rubles * 100.0); }

// ASCII-only, the same as the key built by Fptr10Device::Fail, so fault lookups match.
std::string Lower(const std::string& s) {
  std::string r;
  for (char c : s) r += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return r;
}

// Thrown inside a method body; Op turns it into the values of errorCode and errorDescription.
struct DriverError {
  int32_t code;
  std::string description;
};

// Codes the stand-in answers (the driver's own numbering).
constexpr int32_t kNoConnection = 2;
constexpr int32_t kBadParam = 7;
constexpr int32_t kShiftExpired = 68;
constexpr int32_t kNotEnoughCash = 66;
constexpr int32_t kPaymentShort = 80;
constexpr int32_t kReceiptOpen = 82;
constexpr int32_t kReceiptClosed = 83;
constexpr int32_t kShiftOpened = 156;
constexpr int32_t kShiftClosed = 157;
constexpr int32_t kNotFiscal = 190;

// The automation object. Parameters, answers and the last error belong to each object, while all
// register state lives in Device().
class Fptr10Driver : public automation::Dispatch {
 public:
  // A name listed in failing_reads fails every read with an Exception error before anything else
  // is checked, including for the constant properties.
  bool GetProperty(const std::string& name, Variant& value, automation::ErrorInfo& error) noexcept override {
    for (const std::string& failing : Device().failing_reads)
      if (automation::SameName(name, failing)) {
        error = {automation::ErrorCode::Exception, "Ошибка драйвера при чтении '" + name + "'"};
        return false;
      }
    return !Absent(name, error) && Dispatch::GetProperty(name, value, error);
  }
  bool PutProperty(const std::string& name, const Variant& value, automation::ErrorInfo& error) noexcept override {
    // Absent hides the fiscal document number name from writes and calls as well as reads.
    return !Absent(name, error) && Dispatch::PutProperty(name, value, error);
  }
  bool Invoke(const std::string& name, std::vector<Variant>& args, Variant& result,
              automation::ErrorInfo& error) noexcept override {
    return !Absent(name, error) && Dispatch::Invoke(name, args, result, error);
  }

  Fptr10Driver() {
    // Every constant becomes a read-only property holding its value.
    for (const std::string& n : Fptr10ConstantNames()) {
      const int32_t v = Fptr10Constant(n);
      DefineProperty(n, [v] { return Variant(v); });
    }
    DefineProperty("Version", [] { return Variant(Device().version); });
    DefineMethod("setParam", [this](const Args& a) {
      automation::RequireArgs(a, 2, "setParam");
      const int32_t id = a[0].ToInt32();
      // An id is known when it names a LIBFPTR_PARAM_ constant; other ids from 1 to 65535 are raw
      // tag numbers. Anything else, such as the value of LIBFPTR_RT_SELL (66043), is logged as a
      // violation but still stored.
      const bool known = !Fptr10ConstantName(id).empty() && Fptr10ConstantName(id).rfind("LIBFPTR_PARAM_", 0) == 0;
      if (!known && (id < 1 || id >= 65536)) Violation("setParam with the id " + std::to_string(id));
      params_[id] = a[1];
      return Variant();
    });
    DefineMethod("setSingleSetting", [this](const Args& a) {
      automation::RequireArgs(a, 2, "setSingleSetting");
      // A non-text value is logged as a violation yet stored as its text. Settings wait in
      // pending_settings until applySingleSettings moves them.
      if (a[1].type() != automation::VarType::Text) Violation("setSingleSetting with a value that is not a text");
      Device().pending_settings[a[0].ToInt32()] = a[1].ToText();
      return Variant();
    });
    // Each getter reads out_, which holds only what the last method filled. An id it did not fill
    // is logged as a violation and answers an empty Variant; the getter's kind picks the
    // conversion.
    for (const char* g : {"getParamInt", "getParamBool", "getParamDouble", "getParamString", "getParamDateTime"}) {
      const std::string kind = g;
      DefineMethod(kind, [this, kind](const Args& a) {
        automation::RequireArgs(a, 1, kind);
        const int32_t id = a[0].ToInt32();
        auto it = out_.find(id);
        if (it == out_.end()) {
          Violation(kind + " of " + Name(id) + " not filled by " + last_method_);
          return Variant();
        }
        if (kind == "getParamInt") return Variant(it->second.ToInt32());
        if (kind == "getParamBool") return Variant(it->second.ToBool());
        if (kind == "getParamDouble") return Variant(it->second.ToDouble());
        if (kind == "getParamString") return Variant(it->second.ToText());
        return Variant(it->second.ToDate());
      });
    }
    // Both report the last method run through Op, checkDocumentClosed or continuePrint.
    DefineProperty("errorCode", [this] { return Variant(error_.code); });
    DefineProperty("errorDescription", [this] { return Variant(error_.description); });
    DefineMethod("isOpened", [](const Args&) { return Variant(Device().opened); });

    // Open, Close and applySingleSettings pass false, so they run without a connection. Each
    // failing Open uses up one of open_failures, but an unreachable register fails without using
    // any. Example: open_failures 2 fails two calls and lets the third connect.
    Op("Open", [] {
      Fptr10Device& d = Device();
      ++d.open_calls;
      if (!d.reachable || d.open_failures > 0) {
        if (d.open_failures > 0) --d.open_failures;
        throw DriverError{kNoConnection, "Нет связи"};
      }
      d.opened = true;
    }, false);
    Op("Close", [] { Device().opened = false; }, false);
    // Pending values overwrite earlier ones with the same id, then the queue is emptied.
    Op("applySingleSettings", [] {
      Fptr10Device& d = Device();
      for (auto& [k, v] : d.pending_settings) d.single_settings[k] = v;
      d.pending_settings.clear();
    }, false);
    Op("queryData", [this] { QueryData(); });
    Op("fnQueryData", [this] { FnQueryData(); });
    // Parameter 1021, when set, becomes the cashier copied into later receipts and cash documents;
    // without it the cashier stays as it was.
    Op("operatorLogin", [this] {
      if (params_.count(1021)) Device().cashier = params_[1021].ToText();
    });
    // An already open shift is an error here, while receipts and cash documents open a shift on
    // their own.
    Op("openShift", [this] {
      Fptr10Device& d = Device();
      if (d.shift_open) throw DriverError{kShiftOpened, "Смена открыта - операция невозможна"};
      OpenShiftNow();
      Print(Doc("open_shift"));
    });
    Op("openReceipt", [this] {
      Fptr10Device& d = Device();
      // Checks run in order: fiscal state 3, no open document, the shift (opened if closed,
      // refused past 24 hours), then the receipt type. The first check that fails sets the error.
      if (d.fn_state != 3) throw DriverError{kNotFiscal, "ККТ не фискализирована"};
      if (d.receipt_open || d.nonfiscal_open) throw DriverError{kReceiptOpen, "Чек уже открыт"};
      NeedShift(true);
      const int32_t t = Need("LIBFPTR_PARAM_RECEIPT_TYPE").ToInt32();
      if (t != C("LIBFPTR_RT_SELL") && t != C("LIBFPTR_RT_BUY") && t != C("LIBFPTR_RT_SELL_RETURN") &&
          t != C("LIBFPTR_RT_BUY_RETURN"))
        throw DriverError{kBadParam, "Неверный тип чека"};
      d.receipt_open = true;
      // A new receipt starts from a blank document and takes the cashier set at this moment.
      d.current = Fptr10Document{};
      d.current.kind = "receipt";
      d.current.receipt_type = t;
      d.current.cashier = d.cashier;
    });
    Op("registration", [this] {
      Fptr10Device& d = Device();
      if (!d.receipt_open) throw DriverError{kReceiptClosed, "Чек закрыт - операция невозможна"};
      Fptr10Line l;
      l.name = Need("LIBFPTR_PARAM_COMMODITY_NAME").ToText();
      l.price = Kopecks(Need("LIBFPTR_PARAM_PRICE").ToDouble());
      l.quantity = Need("LIBFPTR_PARAM_QUANTITY").ToDouble();
      l.tax = Need("LIBFPTR_PARAM_TAX_TYPE").ToInt32();
      // An unnamed value gives an empty name, so it fails this prefix test too.
      if (Fptr10ConstantName(l.tax).rfind("LIBFPTR_TAX_", 0) != 0) throw DriverError{kBadParam, "Неверный тип налога"};
      // Tags 1212 and 1214 and the tax sum are optional and are kept on the line when set.
      if (params_.count(1212)) l.item_type = params_[1212].ToInt32();
      if (params_.count(1214)) l.payment_mode = params_[1214].ToInt32();
      if (params_.count(C("LIBFPTR_PARAM_TAX_SUM"))) l.tax_sum = Kopecks(params_[C("LIBFPTR_PARAM_TAX_SUM")].ToDouble());
      if (l.name.empty() || l.price < 0 || l.quantity <= 0) throw DriverError{kBadParam, "Неверная позиция"};
      // Example: price 19.99 becomes 1999 kopecks, and quantity 1.5 gives 2998.5, which llround
      // takes to 2999 by rounding half away from zero.
      l.total = std::llround(static_cast<double>(l.price) * l.quantity);
      d.current.total += l.total;
      d.current.lines.push_back(l);
    });
    Op("payment", [this] {
      Fptr10Device& d = Device();
      if (!d.receipt_open) throw DriverError{kReceiptClosed, "Чек закрыт - операция невозможна"};
      const int32_t pt = Need("LIBFPTR_PARAM_PAYMENT_TYPE").ToInt32();
      if (Fptr10ConstantName(pt).rfind("LIBFPTR_PT_", 0) != 0) throw DriverError{kBadParam, "Неверный тип оплаты"};
      const int64_t sum = Kopecks(Need("LIBFPTR_PARAM_PAYMENT_SUM").ToDouble());
      if (sum <= 0) throw DriverError{kBadParam, "Неверная сумма оплаты"};
      // paid sums every earlier payment of this receipt, cash included. Example: with a total of
      // 10000 and 6000 already paid, a 5000 card payment fails but a 5000 cash payment is taken.
      int64_t paid = 0;
      for (auto& [k, v] : d.current.payments) paid += v;
      // Only cash may exceed what is left to pay.
      if (pt != C("LIBFPTR_PT_CASH") && paid + sum > d.current.total)
        throw DriverError{kBadParam, "Сумма безналичной оплаты превышает сумму чека"};
      d.current.payments[pt] += sum;
      // Agent tags are gathered here and again at the close, since params_ is emptied after every
      // method.
      TakeAgentTags();
    });
    Op("closeReceipt", [this] {
      Fptr10Device& d = Device();
      if (!d.receipt_open) throw DriverError{kReceiptClosed, "Чек закрыт - операция невозможна"};
      int64_t paid = 0;
      for (auto& [k, v] : d.current.payments) paid += v;
      // A receipt that is paid short stays open, with kPaymentShort.
      if (paid < d.current.total) throw DriverError{kPaymentShort, "Недостаточно средств для закрытия чека"};
      TakeAgentTags();
      Fptr10Document doc = d.current;
      doc.change = paid - doc.total;
      // Sell and buy-return receipts bring cash into the drawer; sell-return and buy receipts take
      // it out.
      const bool income = doc.receipt_type == C("LIBFPTR_RT_SELL") || doc.receipt_type == C("LIBFPTR_RT_BUY_RETURN");
      // Each payment counts up to what it covers; change comes out of cash.
      for (auto& [pt, v] : doc.payments) {
        // Example: a total of 7500 paid with 5000 by card and 5000 in cash gives change 2500, so
        // cash counts 2500. Non-cash payments never sum above the receipt total, so counted cash
        // never drops below zero.
        const int64_t counted = pt == C("LIBFPTR_PT_CASH") ? v - doc.change : v;
        d.payment_sums[{pt, doc.receipt_type}] += counted;
        if (pt == C("LIBFPTR_PT_CASH")) d.cash += income ? counted : -counted;
      }
      d.receipt_open = false;
      ++d.receipt_number;
      // Each closed receipt advances the receipt number in the shift, the fiscal storage number
      // and the count of documents not yet sent.
      ++d.last_fn_document;
      ++d.ofd_unsent;
      // Example: fiscal number 42 gets the sign 1000042.
      doc.fiscal_sign = 1000000 + d.last_fn_document;
      doc.fn_number = d.last_fn_document;
      Print(doc);
    });
    // Discards the receipt: no counter moves and nothing is printed.
    Op("cancelReceipt", [] {
      Fptr10Device& d = Device();
      if (!d.receipt_open) throw DriverError{kReceiptClosed, "Чек закрыт - операция невозможна"};
      d.receipt_open = false;
      d.current = Fptr10Document{};
    });
    Op("printText", [this] {
      Fptr10Device& d = Device();
      const std::string t = Need("LIBFPTR_PARAM_TEXT").ToText();
      // Text given while a document is open goes with that document; otherwise it is kept in
      // loose_text.
      if (d.receipt_open || d.nonfiscal_open) d.current.text.push_back(t);
      else d.loose_text.push_back(t);
    });
    Op("beginNonfiscalDocument", [] {
      Fptr10Device& d = Device();
      if (d.receipt_open || d.nonfiscal_open) throw DriverError{kReceiptOpen, "Чек уже открыт"};
      d.nonfiscal_open = true;
      d.current = Fptr10Document{};
      d.current.kind = "nonfiscal";
    });
    Op("endNonfiscalDocument", [] {
      Fptr10Device& d = Device();
      if (!d.nonfiscal_open) throw DriverError{kReceiptClosed, "Документ не открыт"};
      d.nonfiscal_open = false;
      // Prints the collected document as it stands.
      Print(d.current);
    });
    Op("Report", [this] {
      Fptr10Device& d = Device();
      // The report type is read first, so a missing type wins over an open document.
      const int32_t t = Need("LIBFPTR_PARAM_REPORT_TYPE").ToInt32();
      if (d.receipt_open || d.nonfiscal_open) throw DriverError{kReceiptOpen, "Чек уже открыт"};
      if (t == C("LIBFPTR_RT_X")) {
        Print(Doc("x_report"));
      } else if (t == C("LIBFPTR_RT_CLOSE_SHIFT")) {
        if (!d.shift_open) throw DriverError{kShiftClosed, "Смена закрыта - операция невозможна"};
        // The z_report is printed before the totals are cleared. Drawer cash, the shift number and
        // the document numbers carry over into the next shift.
        Print(Doc("z_report"));
        d.shift_open = false;
        d.payment_sums.clear();
        d.cash_in_sum = d.cash_out_sum = 0;
        d.cash_in_count = d.cash_out_count = 0;
        d.receipt_number = 0;
      } else {
        throw DriverError{kBadParam, "Неверный тип отчета"};
      }
    });
    Op("cashIncome", [this] { Cash(true); });
    Op("cashOutcome", [this] { Cash(false); });
    Op("openDrawer", [] {});
    Op("writeDateTime", [this] {
      const auto dt = Need("LIBFPTR_PARAM_DATE_TIME").ToDate();
      // The clock is kept as an offset from the host clock, and Now adds it back. Example: a date
      // one hour ahead of the host gives an offset of 3600.
      Device().clock_offset = static_cast<int64_t>(std::llround((dt.days - 25569.0) * 86400.0)) - std::time(nullptr);
    });
    Op("readDeviceSetting", [this] {
      const int32_t id = Need("LIBFPTR_PARAM_SETTING_ID").ToInt32();
      // operator[] adds an empty entry for an unread id, and an empty value answers the text 0.
      const std::string v = Device().device_settings[id];
      out_[C("LIBFPTR_PARAM_SETTING_VALUE")] = Variant(v.empty() ? std::string("0") : v);
    });
    Op("writeDeviceSetting", [this] {
      const int32_t id = Need("LIBFPTR_PARAM_SETTING_ID").ToInt32();
      Device().device_settings[id] = Need("LIBFPTR_PARAM_SETTING_VALUE").ToText();
    });
    // A reboot drops a document left open.
    Op("deviceReboot", [] {
      Fptr10Device& d = Device();
      // Counts reboots; the shift, the counters and the printed documents are kept.
      ++d.reboots;
      d.receipt_open = d.nonfiscal_open = false;
      d.current = Fptr10Document{};
    });
    DefineMethod("checkDocumentClosed", [this](const Args&) {
      Fptr10Device& d = Device();
      // Runs outside Op, so no armed fault applies, there is no connection check, the parameters
      // stay for the next method and state is not saved. While check_closed_failures lasts, each
      // call fails with kNoConnection and uses one up.
      Record("checkDocumentClosed");
      out_.clear();
      if (d.check_closed_failures > 0) {
        --d.check_closed_failures;
        error_ = {kNoConnection, "Нет связи"};
        return Variant(-1);
      }
      error_ = {0, "Ошибок нет"};
      out_[C("LIBFPTR_PARAM_DOCUMENT_CLOSED")] = Variant(!d.receipt_open && !d.nonfiscal_open);
      out_[C("LIBFPTR_PARAM_DOCUMENT_PRINTED")] = Variant(!d.document_unprinted);
      return Variant(0);
    });
    // Finishes printing a closed document; a document still open has
    // nothing to finish.
    DefineMethod("continuePrint", [this](const Args&) {
      Fptr10Device& d = Device();
      // Also outside Op, so it clears neither out_ nor the parameters and does not save state.
      Record("continuePrint");
      if (d.receipt_open || d.nonfiscal_open) {
        error_ = {kReceiptOpen, "Документ не закрыт"};
        return Variant(-1);
      }
      d.document_unprinted = false;
      error_ = {0, "Ошибок нет"};
      return Variant(0);
    });
  }

 private:
  // A method of the driver: the parameters set since the previous method
  // are its own; it answers 0 or -1 and leaves its error for errorCode.
  template <typename F>
  void Op(const std::string& name, F body, bool needs_open = true) {
    // The request is recorded with its parameters before anything can fail. An armed fault is
    // checked before the connection, so it fires even while the register is closed; then the body
    // runs. An after count lets calls through first, then times calls fail.
    DefineMethod(name, [this, name, body, needs_open](const Args&) {
      Record(name);
      out_.clear();
      last_method_ = name;
      error_ = {0, "Ошибок нет"};
      Fptr10Device& d = Device();
      auto fault = d.faults.find(Lower(name));
      try {
        if (fault != d.faults.end() && fault->second.after > 0) {
          --fault->second.after;
        } else if (fault != d.faults.end() && fault->second.times != 0) {
          if (fault->second.times > 0) --fault->second.times;
          throw DriverError{fault->second.code, fault->second.description};
        }
        if (needs_open && !d.opened) throw DriverError{kNoConnection, "Соединение с ККТ не установлено"};
        body();
      } catch (const DriverError& e) {
        error_ = {e.code, e.description};
      }
      // The request recorded above gets the final error code.
      d.requests.back().error = error_.code;
      // Clearing here makes each method see only the parameters set after the previous one.
      params_.clear();
      // State is saved after every method, failed ones included.
      SaveState(d);
      return Variant(error_.code == 0 ? 0 : -1);
    });
  }

  // Agent data tags set before a payment or the close belong to the receipt.
  void TakeAgentTags() {
    // Any of these tags present now overwrites the receipt's earlier value for it.
    for (int tag : {1005, 1016, 1026, 1044, 1073, 1074, 1171})
      if (params_.count(tag)) Device().current.agent_tags[tag] = params_[tag].ToText();
  }

  // Records the method with the parameters set for it and error 0; Op fills in the real code
  // afterwards.
  void Record(const std::string& name) { Device().requests.push_back({name, params_, 0}); }

  void Violation(const std::string& what) { Device().violations.push_back(what); }

  static std::string Name(int32_t id) {
    const std::string n = Fptr10ConstantName(id);
    return n.empty() ? std::to_string(id) : n;
  }

  // A missing parameter is both logged as a violation and failed with kBadParam, with its name in
  // the message.
  const Variant& Need(const char* name) {
    auto it = params_.find(C(name));
    if (it == params_.end()) {
      Violation(last_method_ + " without " + name);
      throw DriverError{kBadParam, std::string("Не задан параметр ") + name};
    }
    return it->second;
  }

  static void Print(Fptr10Document doc) {
    Fptr10Device& d = Device();
    // Numbers run across every kind of document, whether receipt, report or cash. The time comes
    // from Now, so writeDateTime shifts it. The document goes to the journal before it is stored,
    // and SaveState writes it to disk later.
    doc.number = ++d.last_document;
    d.last_document_time = d.Now();
    doc.time = d.last_document_time;
    Journal(doc);
    d.documents.push_back(std::move(doc));
  }

  // With TILLPOST_FPTR10_JOURNAL set, one line per printed document is appended
  // to that file, for a look from outside the process:
  // "<number> <kind> <receipt type> total=<sum> paid=<sum> change=<sum> amount=<sum>", then the lines.
  static void Journal(const Fptr10Document& doc) {
    const char* path = std::getenv("TILLPOST_FPTR10_JOURNAL");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    auto rub = [](int64_t k) {
      char buf[32];
      // Kopecks as rubles with two decimals: 1999 gives 19.99 and 705 gives 7.05.
      std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(k / 100), static_cast<long long>(std::llabs(k % 100)));
      return std::string(buf);
    };
    int64_t paid = 0;
    for (const auto& [pt, v] : doc.payments) paid += v;
    const std::string rt = Fptr10ConstantName(doc.receipt_type);
    // LIBFPTR_RT_SELL prints as SELL, and a document without a named receipt type prints a dash.
    out << doc.number << ' ' << doc.kind << ' ' << (rt.empty() ? "-" : rt.substr(std::strlen("LIBFPTR_RT_")))
        << " total=" << rub(doc.total) << " paid=" << rub(paid) << " change=" << rub(doc.change)
        << " amount=" << rub(doc.amount) << '\n';
    for (const Fptr10Line& l : doc.lines) out << "  item " << l.name << " | " << rub(l.price) << " x " << l.quantity << '\n';
    for (const auto& [pt, v] : doc.payments) out << "  payment " << Fptr10ConstantName(pt).substr(std::strlen("LIBFPTR_PT_")) << " " << rub(v) << '\n';
  }

  static void OpenShiftNow() {
    Fptr10Device& d = Device();
    d.shift_open = true;
    ++d.shift_number;
    d.shift_opened_at = d.Now();
    // Receipt numbers restart with each shift, while shift_number keeps counting.
    d.receipt_number = 0;
  }

  // Receipts and cash documents open the shift themselves; an open shift
  // older than 24 hours refuses them.
  static void NeedShift(bool open_it) {
    Fptr10Device& d = Device();
    // Past 24 hours by even one second, an open shift refuses new documents. The check comes
    // before any opening, so an expired shift has to be closed by a report before work can go on.
    if (d.shift_open && d.Now() - d.shift_opened_at > 24 * 3600)
      throw DriverError{kShiftExpired, "Смена превысила 24 часа"};
    if (!d.shift_open && open_it) {
      OpenShiftNow();
      Print(Doc("open_shift"));
    }
  }

  void Cash(bool in) {
    Fptr10Device& d = Device();
    // Checks run in order: no open document, a positive sum, the shift, then enough cash for a
    // withdrawal. Withdrawing exactly the drawer's cash is allowed.
    if (d.receipt_open || d.nonfiscal_open) throw DriverError{kReceiptOpen, "Чек уже открыт"};
    const int64_t sum = Kopecks(Need("LIBFPTR_PARAM_SUM").ToDouble());
    if (sum <= 0) throw DriverError{kBadParam, "Неверная сумма"};
    NeedShift(true);
    if (!in && sum > d.cash) throw DriverError{kNotEnoughCash, "Недостаточно наличности в денежном ящике"};
    Fptr10Document doc;
    doc.kind = in ? "cash_in" : "cash_out";
    doc.amount = sum;
    doc.cashier = d.cashier;
    if (in) {
      d.cash += sum;
      d.cash_in_sum += sum;
      ++d.cash_in_count;
    } else {
      d.cash -= sum;
      d.cash_out_sum += sum;
      ++d.cash_out_count;
    }
    Print(doc);
  }

  void Set(const char* name, Variant v) { out_[C(name)] = std::move(v); }
  // Kopecks to rubles: 1999 gives 19.99.
  static Variant Rub(int64_t k) { return Variant(static_cast<double>(k) / 100.0); }

  void QueryData() {
    Fptr10Device& d = Device();
    const int32_t t = Need("LIBFPTR_PARAM_DATA_TYPE").ToInt32();
    // Open for more than 24 hours; the shift state then reads 2, while an open shift reads 1 and a
    // closed one 0.
    const bool expired = d.shift_open && d.Now() - d.shift_opened_at > 24 * 3600;
    if (t == C("LIBFPTR_DT_STATUS")) {
      Set("LIBFPTR_PARAM_MODEL", d.model);
      Set("LIBFPTR_PARAM_MODEL_NAME", d.model_name);
      Set("LIBFPTR_PARAM_SERIAL_NUMBER", d.serial);
      Set("LIBFPTR_PARAM_FN_FISCAL", d.fiscal);
      Set("LIBFPTR_PARAM_UNIT_VERSION", d.unit_version);
      Set("LIBFPTR_PARAM_MODE", d.receipt_open ? 1 : 0);
      Set("LIBFPTR_PARAM_SUBMODE", 0);
      Set("LIBFPTR_PARAM_SHIFT_STATE", d.shift_open ? (expired ? 2 : 1) : 0);
      Set("LIBFPTR_PARAM_RECEIPT_PAPER_PRESENT", true);
      Set("LIBFPTR_PARAM_COVER_OPENED", false);
      // The number the next receipt will get, not the last one used.
      Set("LIBFPTR_PARAM_RECEIPT_NUMBER", d.receipt_number + 1);
      Set("LIBFPTR_PARAM_SHIFT_NUMBER", d.shift_number);
      Set("LIBFPTR_PARAM_RECEIPT_TYPE", d.receipt_open ? d.current.receipt_type : 0);
      Set("LIBFPTR_PARAM_RECEIPT_SUM", Rub(d.receipt_open ? d.current.total : 0));
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.Now()));
    } else if (t == C("LIBFPTR_DT_CASH_SUM")) {
      Set("LIBFPTR_PARAM_SUM", Rub(d.cash));
    } else if (t == C("LIBFPTR_DT_SHIFT_STATE")) {
      Set("LIBFPTR_PARAM_SHIFT_STATE", d.shift_open ? (expired ? 2 : 1) : 0);
      Set("LIBFPTR_PARAM_SHIFT_NUMBER", d.shift_number);
      // When the shift expires: its opening time plus 24 hours.
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.shift_opened_at + 24 * 3600));
    } else if (t == C("LIBFPTR_DT_PAYMENT_SUM")) {
      // This query needs two more parameters, and a pair never paid in this shift answers 0.
      const int32_t pt = Need("LIBFPTR_PARAM_PAYMENT_TYPE").ToInt32();
      const int32_t rt = Need("LIBFPTR_PARAM_RECEIPT_TYPE").ToInt32();
      auto it = d.payment_sums.find({pt, rt});
      Set("LIBFPTR_PARAM_SUM", Rub(it == d.payment_sums.end() ? 0 : it->second));
    } else if (t == C("LIBFPTR_DT_CASHIN_SUM")) {
      Set("LIBFPTR_PARAM_SUM", Rub(d.cash_in_sum));
    } else if (t == C("LIBFPTR_DT_CASHIN_COUNT")) {
      Set("LIBFPTR_PARAM_DOCUMENTS_COUNT", d.cash_in_count);
    } else if (t == C("LIBFPTR_DT_CASHOUT_SUM")) {
      Set("LIBFPTR_PARAM_SUM", Rub(d.cash_out_sum));
    } else if (t == C("LIBFPTR_DT_RECEIPT_STATE")) {
      Set("LIBFPTR_PARAM_RECEIPT_TYPE", d.receipt_open ? d.current.receipt_type : 0);
      Set("LIBFPTR_PARAM_RECEIPT_NUMBER", d.receipt_number + 1);
      // The next document number, counting every kind of document.
      Set("LIBFPTR_PARAM_DOCUMENT_NUMBER", d.last_document + 1);
      Set("LIBFPTR_PARAM_RECEIPT_SUM", Rub(d.receipt_open ? d.current.total : 0));
      // The fiscal storage's number of the last document, 0 when it has none.
      int32_t fn = 0;
      // Searches newest first for the document numbered last_document.
      for (auto it = d.documents.rbegin(); it != d.documents.rend(); ++it)
        if (it->number == d.last_document) {
          fn = it->fn_number;
          break;
        }
      // Without the link the parameter is left unfilled, so a getParam on it is logged as a
      // violation.
      if (d.fn_link) Set("LIBFPTR_PARAM_FN_DOCUMENT_NUMBER", fn);
    } else if (t == C("LIBFPTR_DT_DATE_TIME")) {
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.Now()));
    } else if (t == C("LIBFPTR_DT_RECEIPT_LINE_LENGTH")) {
      Set("LIBFPTR_PARAM_RECEIPT_LINE_LENGTH", d.line_length);
    } else {
      throw DriverError{kBadParam, "Неверный тип запроса"};
    }
  }

  void FnQueryData() {
    Fptr10Device& d = Device();
    const int32_t t = Need("LIBFPTR_PARAM_FN_DATA_TYPE").ToInt32();
    if (t == C("LIBFPTR_FNDT_REG_INFO")) {
      // Registration data is answered under raw tag numbers, not named constants.
      out_[1037] = Variant(d.reg_number);
      out_[1018] = Variant(d.inn);
      out_[1062] = Variant(d.tax_systems);
      out_[1048] = Variant(d.user_name);
      out_[1046] = Variant(d.ofd_name);
      out_[1017] = Variant(d.ofd_inn);
      out_[1009] = Variant(d.place);
    } else if (t == C("LIBFPTR_FNDT_FN_INFO")) {
      Set("LIBFPTR_PARAM_SERIAL_NUMBER", d.fn_serial);
      Set("LIBFPTR_PARAM_FN_STATE", d.fn_state);
    } else if (t == C("LIBFPTR_FNDT_FFD_VERSIONS")) {
      Set("LIBFPTR_PARAM_DEVICE_FFD_VERSION", d.ffd_version);
    } else if (t == C("LIBFPTR_FNDT_SHIFT")) {
      Set("LIBFPTR_PARAM_SHIFT_NUMBER", d.shift_number);
      Set("LIBFPTR_PARAM_RECEIPT_NUMBER", d.receipt_number);
    } else if (t == C("LIBFPTR_FNDT_LAST_RECEIPT")) {
      const Fptr10Document* last = nullptr;
      // Finds the newest receipt. The number answered comes from last_fn_document, and the date
      // from the last printed document of any kind.
      for (auto it = d.documents.rbegin(); it != d.documents.rend() && !last; ++it)
        if (it->kind == "receipt") last = &*it;
      Set("LIBFPTR_PARAM_DOCUMENT_NUMBER", d.last_fn_document);
      Set("LIBFPTR_PARAM_RECEIPT_TYPE", last ? last->receipt_type : 0);
      Set("LIBFPTR_PARAM_RECEIPT_SUM", Rub(last ? last->total : 0));
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.last_document_time));
      // The fiscal sign is answered as text.
      Set("LIBFPTR_PARAM_FISCAL_SIGN", std::to_string(last ? last->fiscal_sign : 0));
    } else if (t == C("LIBFPTR_FNDT_OFD_EXCHANGE_STATUS")) {
      // The first document still to send: its number and when it was made.
      const int32_t first = d.ofd_unsent ? d.last_fn_document - d.ofd_unsent + 1 : 0;
      std::time_t when = d.last_document_time;  // a queue set by hand, without its documents
      // Example: last number 42 with 3 unsent gives first 40, dated by the document whose
      // fn_number is 40 when one is found.
      for (const Fptr10Document& doc : d.documents)
        if (first > 0 && doc.fn_number == first) {
          when = doc.time;
          break;
        }
      Set("LIBFPTR_PARAM_DOCUMENT_NUMBER", first);
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(when));
      Set("LIBFPTR_PARAM_DOCUMENTS_COUNT", d.ofd_unsent);
    } else if (t == C("LIBFPTR_FNDT_VALIDITY")) {
      // Fixed answers, with dates relative to Now.
      Set("LIBFPTR_PARAM_REGISTRATIONS_REMAIN", 29);
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.Now() + 400 * 86400));
      Set("LIBFPTR_PARAM_REGISTRATIONS_COUNT", 1);
    } else if (t == C("LIBFPTR_FNDT_LAST_REGISTRATION")) {
      Set("LIBFPTR_PARAM_DOCUMENT_NUMBER", 1);
      Set("LIBFPTR_PARAM_REGISTRATIONS_COUNT", 1);
      Set("LIBFPTR_PARAM_DATE_TIME", ToDate(d.Now() - 30 * 86400));
    } else {
      throw DriverError{kBadParam, "Неверный тип запроса ФН"};
    }
  }

  // Names this driver's version does not have answer as any unknown name.
  static bool Absent(const std::string& name, automation::ErrorInfo& error) {
    // Only this one name, and only while fn_link is off; every other name passes on to Dispatch.
    if (Device().fn_link || !automation::SameName(name, "LIBFPTR_PARAM_FN_DOCUMENT_NUMBER")) return false;
    error = {automation::ErrorCode::UnknownName, "Метод '" + name + "' не поддерживается объектом автоматизации"};
    return true;
  }

  // Parameters set since the last method run through Op, which empties it afterwards.
  std::map<int32_t, Variant> params_;
  // Answers of the last method, read by the getParam methods.
  std::map<int32_t, Variant> out_;
  DriverError error_{0, "Ошибок нет"};
  // Name of the last method run through Op, used in violation messages.
  std::string last_method_;
};

}  // namespace
}  // namespace tp::sim

// Each request for AddIn.Fptr10 gets a new object with its own parameters and answers over the
// shared device; any other name gives nullptr.
TP_AUTOMATION_FACTORY(name) {
  if (tp::automation::SameName(name, "AddIn.Fptr10")) return new tp::sim::Fptr10Driver;
  return nullptr;
}

// Exported unmangled with default visibility, so code outside the library can reach the same
// device the drivers use. The first call loads saved state.
extern "C" __attribute__((visibility("default"))) tp::sim::Fptr10Device* Fptr10SimDevice() {
  return &tp::sim::Device();
}
