/*
 * Serves the payment page's natives on the cashier's side. It checks the payments, receipts and
 * requests the page sends, places the payment window on a screen, reports screen facts as JSON,
 * and runs slow requests on threads of their own. A page's JSON text is first walked with caps on
 * values and items (PayListOverCaps, ReceiptOverCaps, PageRequestTypeFits) before any tree is
 * built; only then is it parsed and its amounts held to kRegisterAmountLimit. TPageRequests owns
 * the request threads; each thread posts its answer through a QObject context to the event loop,
 * where Finish joins the thread and calls done. TPaymentPage joins these to a payment queue and a
 * window: save_pay and cancel_pay set FClosing and close the window, while a cancelled scan or a
 * failed print blocks retries for a while.
 */
#include "web/payment_page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "exchange/connect.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_census.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "foundation/thread_root.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_constants.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/system.h"
#include "ui_core/payment_queue.h"
#include "ui_core/payment_run.h"
#include "ui_core/register_guard.h"

namespace tp {

namespace {

// The reply to an empty request: HTTPRequest returns it as text, and SendOnline parses it into a
// tree.
const char kRequestEmpty[] = R"({"rc":-100,"msg":"Request is empty"})";

// Writes the rectangle under keys made of prefix plus name, such as "decktop.width".
void PutBounds(nlohmann::json& root, const std::string& prefix, const TFormRect& r) {
  JsonSet(root, prefix + "width", r.Width);
  JsonSet(root, prefix + "height", r.Height);
  JsonSet(root, prefix + "left", r.Left);
  JsonSet(root, prefix + "top", r.Top);
}

// Right and bottom are derived as edges one past the area: Left 0 and Width 1920 give right 1920.
void PutWorkArea(nlohmann::json& root, const std::string& prefix, const TFormRect& r) {
  JsonSet(root, prefix + "left", r.Left);
  JsonSet(root, prefix + "top", r.Top);
  JsonSet(root, prefix + "right", r.Left + r.Width);
  JsonSet(root, prefix + "bottom", r.Top + r.Height);
  JsonSet(root, prefix + "height", r.Height);
  JsonSet(root, prefix + "width", r.Width);
}

void PutMonitor(nlohmann::json& root, const std::string& prefix, const TMonitorInfo& m) {
  PutBounds(root, prefix, m.Bounds);
  PutWorkArea(root, prefix + "workarea.", m.WorkArea);
}

// The client area is placed at 0,0, sized as the outer size minus the frame: an outer 800x600 with
// a 16x39 frame gives a client of 784x561.
void PutForm(nlohmann::json& root, const std::string& prefix, const TFormGeometry& g) {
  PutBounds(root, prefix, g.Outer);
  JsonSet(root, prefix + "client.left", 0);
  JsonSet(root, prefix + "client.top", 0);
  JsonSet(root, prefix + "client.width", g.Outer.Width - g.FrameWidth);
  JsonSet(root, prefix + "client.height", g.Outer.Height - g.FrameHeight);
}

// A currency member of a payment: a number or a numeric text; missing is 0.
bool ReadAmount(const nlohmann::json& params, const char* name, Money& value) {
  const auto it = params.find(name);
  // A missing or null member counts as zero and as read.
  if (it == params.end() || it->is_null()) {
    value = Money();
    return true;
  }
  bool ok = false;
  // A number goes through FromDouble and a trimmed text through Parse, each setting ok. Any other
  // kind, such as a bool or an object, leaves ok false.
  if (it->is_number()) value = Money::FromDouble(it->get<double>(), &ok);
  else if (it->is_string()) value = Money::Parse(TrimText(it->get<std::string>()), &ok);
  return ok;
}

// Whether the payment's receipt is a refund's ("check_param"."type" 2 or 3),
// whose amounts the books take with either sign.
bool RefundReceipt(const nlohmann::json& receipt) {
  // Only an integer 2 or 3, or a text of one, counts. A float such as 2.0 is not an integer here,
  // so it reads as a sale.
  const nlohmann::json* t = JsonPath(receipt, "check_param.type");
  if (!t) return false;
  if (t->is_number_integer()) return t->get<std::int64_t>() == 2 || t->get<std::int64_t>() == 3;
  if (t->is_string()) return TrimText(t->get<std::string>()) == "2" || TrimText(t->get<std::string>()) == "3";
  return false;
}

// A page's amount goes to a register: at most what its amount fields hold,
// and, but for a refund, not below 0 (the books refuse a sale's negative
// amount only once its receipt was printed).
std::string AmountOutOfRange(const char* name, bool refund) {
  // The limit is written with two decimals, and the lower end is the negative limit for a refund
  // and 0 otherwise.
  const std::string limit = kRegisterAmountLimit.ToString(2);
  return std::string("сумма ") + name + " вне пределов регистратора (от " + (refund ? "-" + limit : "0") + " до " +
         limit + ")";
}

// With limit L, a refund may range from -L to L, and a sale from 0 to L.
bool RegisterHolds(Money m, bool refund) {
  return m <= kRegisterAmountLimit && m >= (refund ? -kRegisterAmountLimit : Money());
}

// The amounts of a payment's parameters (its "other_pays" rows' too, and
// their receipts' items): empty when a register holds each that reads, else
// why not. A number past any amount is past it; a text that does not read
// is refused where the row is read.
std::string PayAmountsRefused(const nlohmann::json& params, bool refund) {
  // Each named amount is checked where present. "price" is checked here, though ParseQueuePays
  // reads only the other three.
  static const char* const kAmounts[] = {"amount_pl", "amount_kl", "amount_fee", "price"};
  for (const char* name : kAmounts) {
    const auto it = params.find(name);
    if (it == params.end() || it->is_null()) continue;
    Money m;
    const bool read = ReadAmount(params, name, m);
    // A number that ReadAmount cannot convert is reported as out of range. A text that fails to
    // read passes here and is refused by ReadAmount in ParseQueuePays.
    if ((it->is_number() && !read) || (read && !RegisterHolds(m, refund))) return AmountOutOfRange(name, refund);
  }
  // Each "other_pays" row's "pay" is checked recursively with the outer receipt's refund flag, and
  // its "receipt" through ReceiptAmountsRefused. Rows that are not objects are skipped.
  const auto others = params.find("other_pays");
  if (others == params.end() || !others->is_array()) return std::string();
  for (const nlohmann::json& o : *others) {
    if (!o.is_object()) continue;
    if (const auto pay = o.find("pay"); pay != o.end() && pay->is_object())
      if (std::string why = PayAmountsRefused(*pay, refund); !why.empty()) return why;
    if (const auto receipt = o.find("receipt"); receipt != o.end() && receipt->is_object())
      if (std::string why = ReceiptAmountsRefused(*receipt); !why.empty()) return why;
  }
  return std::string();
}

// The service id: an integer number or a text of one.
bool ReadServiceId(const nlohmann::json& params, std::int64_t& id) {
  const auto it = params.find("service");
  if (it == params.end()) return false;
  // An unsigned value above the int64 maximum is refused before get<std::int64_t> could wrap it to
  // a negative id.
  if (it->is_number_unsigned())
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  // nlohmann's is_number_integer holds for both signed and unsigned values, so every remaining
  // integer is read here.
  if (it->is_number_integer()) {
    id = it->get<std::int64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string text = TrimText(it->get<std::string>());
  if (text.empty()) return false;
  try {
    size_t used = 0;
    // The whole trimmed text must be consumed: "42" gives 42, while "42x" gives false. A number
    // beyond the long long range throws and also gives false.
    id = std::stoll(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

// Both tests the member and reads it. A float such as 10.5, or a non-number, gives false and
// leaves the caller's field unchanged.
bool IsInteger(const nlohmann::json& position, const char* name, int& value) {
  const auto it = position.find(name);
  if (it == position.end() || !it->is_number_integer()) return false;
  // Held within reach of any screen, so no sum of them overflows.
  constexpr std::int64_t kFar = kFormCoordinateFar;
  // An unsigned value is capped at kFar first, so the cast to int64 cannot wrap.
  const std::int64_t v = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        it->get<std::uint64_t>(), static_cast<std::uint64_t>(kFar)))
                                                  : it->get<std::int64_t>();
  // Clamped to ±kFar before narrowing to int, so -10^12 becomes -kFar.
  value = static_cast<int>(std::clamp(v, -kFar, kFar));
  return true;
}

// Whether the middle of `r` lies in `area`.
bool CentreIn(const TFormRect& r, const TFormRect& area) {
  // The sums are done in int64 so a large Left plus half a large Width cannot overflow int. For
  // example, 100,100 at 800x600 has its middle at 500,400.
  const std::int64_t x = r.Left + std::int64_t{r.Width} / 2, y = r.Top + std::int64_t{r.Height} / 2;
  // The area is half-open: its right and bottom edges belong to the next screen.
  return x >= area.Left && x < std::int64_t{area.Left} + area.Width && y >= area.Top &&
         y < std::int64_t{area.Top} + area.Height;
}

bool Usable(const TFormRect& area) { return area.Width > 0 && area.Height > 0; }

// Holds `r` within the usable `area`: no larger, no smaller than the least
// a payment needs where the area holds it, wholly inside.
void HoldInArea(TFormRect& r, const TFormRect& area) {
  // The lower bound shrinks to the area's width when the area is narrower than the payment
  // minimum, which keeps std::clamp's low end at or below its high end.
  r.Width = std::clamp(r.Width, std::min(kPaymentFormMinWidth, area.Width), area.Width);
  r.Height = std::clamp(r.Height, std::min(kPaymentFormMinHeight, area.Height), area.Height);
  // Width is now at most area.Width, so the high end is never below area.Left and the window lies
  // wholly inside.
  r.Left = std::clamp(r.Left, area.Left, area.Left + area.Width - r.Width);
  r.Top = std::clamp(r.Top, area.Top, area.Top + area.Height - r.Height);
}

}  // namespace

void ApplyFormPosition(const nlohmann::json& position, TFormGeometry& g) {
  // A non-object leaves the geometry unchanged; each key is optional.
  if (!position.is_object()) return;
  int v = 0;
  if (IsInteger(position, "left", v)) g.Outer.Left = v;
  if (IsInteger(position, "top", v)) g.Outer.Top = v;
  if (IsInteger(position, "height", v)) g.Outer.Height = v;
  if (IsInteger(position, "width", v)) g.Outer.Width = v;
  // Client sizes come after the outer ones and win: {"height":500,"client_height":400} with a
  // FrameHeight of 39 gives an outer height of 439.
  if (IsInteger(position, "client_height", v)) g.Outer.Height = v + g.FrameHeight;
  if (IsInteger(position, "client_width", v)) g.Outer.Width = v + g.FrameWidth;
}

std::optional<TFormGeometry> FitPaymentForm(const TFormGeometry& asked, const TScreenFacts& facts) {
  const int count = static_cast<int>(facts.Monitors.size());
  const auto area = [&](int i) -> const TFormRect& { return facts.Monitors[static_cast<std::size_t>(i)].WorkArea; };
  const auto usable = [&](int i) { return i >= 0 && i < count && Usable(area(i)); };
  // The screen the middle of what is asked lies on, else its own, the
  // primary, any that holds a window.
  int best = -1;
  // Picks the first usable monitor whose work area holds the middle of the requested rectangle.
  for (int i = 0; i < count && best < 0; ++i)
    if (usable(i) && CentreIn(asked.Outer, area(i))) best = i;
  // Otherwise falls back to the browser form's monitor if usable, else the primary, which may
  // itself be unusable.
  if (best < 0) best = usable(facts.BrowserFormMonitor) ? facts.BrowserFormMonitor : facts.Primary;
  // Walks to the first usable index: each pass sets best to i, and the loop stops as soon as best
  // is usable.
  for (int i = 0; i < count && !usable(best); ++i) best = i;
  // No usable monitor at all: the caller gets nothing to apply.
  if (!usable(best)) return std::nullopt;
  TFormGeometry g = asked;
  HoldInArea(g.Outer, area(best));
  return g;
}

// Used for a service template's position. The template may set sizes only, because left and top
// are recomputed to centre on the main form.
TFormGeometry PlacePaymentForm(const TFormGeometry& frame, const nlohmann::json& position, const TFormRect& main_form,
                               const TFormRect& work_area) {
  // No area to hold it: it stays as it is.
  if (!Usable(work_area)) return frame;
  // Starts from the main form's size, which the template's sizes may then replace.
  TFormGeometry g = frame;
  g.Outer.Width = main_form.Width;
  g.Outer.Height = main_form.Height;
  ApplyFormPosition(position, g);
  TFormRect& r = g.Outer;
  // Centres on the main form: with the main form at 0,0 sized 1024x768 and a template of 800x600,
  // left is 112 and top is 84.
  r.Left = main_form.Left + main_form.Width / 2 - r.Width / 2;
  r.Top = main_form.Top + main_form.Height / 2 - r.Height / 2;
  const int right = work_area.Left + work_area.Width, bottom = work_area.Top + work_area.Height;
  // Pulls the window back from the right and bottom edges first, so that when it is larger than
  // the area the left and top checks after it still win.
  if (right < r.Left + r.Width) r.Left = right - r.Width;
  if (bottom < r.Top + r.Height) r.Top = bottom - r.Height;
  if (r.Left < work_area.Left) r.Left = work_area.Left;
  if (r.Top < work_area.Top) r.Top = work_area.Top;
  if (work_area.Height < r.Height) r.Height = work_area.Height;
  if (work_area.Width < r.Width) r.Width = work_area.Width;
  // A template's sizes are the page's: held as set_form_position's are.
  HoldInArea(r, work_area);
  return g;
}

// Returns the "position" object of the service's template. Every other outcome gives null: no row,
// empty text, JSON that is not an object, or a thrown error.
nlohmann::json LoadTemplatePosition(const std::string& tmpl_db, std::int64_t service_id) {
  TLog& log = TLog::GetInstance();
  try {
    TSQLiteDB db(tmpl_db);
    if (!db.Select("SELECT service_template_json FROM srv_tmpl WHERE id = ?", {service_id}))
      throw std::runtime_error(db.LastError());
    TGQuery& q = db.Query();
    const std::string text = q.Eof() ? std::string() : TrimText(q.FieldByName("service_template_json").AsString());
    if (text.empty()) {
      log.Add("Для сервиса [" + std::to_string(service_id) + "] не существует шаблона", lmWarning);
      return nullptr;
    }
    // Malformed template JSON throws and is logged through the same catch.
    const nlohmann::json tmpl = JsonParseOrThrow(text);
    if (tmpl.is_object()) {
      const auto it = tmpl.find("position");
      if (it != tmpl.end() && it->is_object()) return *it;
    }
  } catch (const std::exception& e) {
    log.Add("[TPaymentBrowserForm.FormShow] - Load form position - [" + std::string(e.what()) + "]", lmWarning);
  }
  return nullptr;
}

std::string ScreenInfoJSON(const TScreenFacts& f) {
  nlohmann::json root = nlohmann::json::object();
  // An index outside the list gives a default monitor, so the primary and current keys are still
  // written.
  auto monitor = [&](int i) {
    return (i >= 0 && i < static_cast<int>(f.Monitors.size())) ? f.Monitors[static_cast<size_t>(i)] : TMonitorInfo{};
  };
  // These key names, as spelled here, are the reply's format; renaming one changes what the page
  // receives.
  PutMonitor(root, "monitor.primiry.", monitor(f.Primary));
  PutMonitor(root, "monitor.current.main_form.", monitor(f.MainFormMonitor));
  PutMonitor(root, "monitor.current.browser_form.", monitor(f.BrowserFormMonitor));
  // Each monitor is also written under its own index, starting from "monitor.0.".
  for (size_t i = 0; i < f.Monitors.size(); ++i) PutMonitor(root, "monitor." + std::to_string(i) + ".", f.Monitors[i]);
  PutBounds(root, "decktop.", f.Desktop);
  PutWorkArea(root, "decktop.workarea.", f.DesktopWorkArea);
  PutForm(root, "main_form.", f.MainForm);
  PutForm(root, "browser_form.", f.BrowserForm);
  // Keys are ordered by name, so the same facts always give the same text.
  return JsonWrite(root, JsonOrder::Name, true);
}

std::string GeneratePayID() { return GenPayID(); }

// The receipt is derived from the current wall-clock time.
std::string GeneratePayReceipt() { return GenPayReceipt(std::chrono::system_clock::now()); }

namespace {

// What a walk of a document ended at: empty when read through or when the
// text is not JSON of the native's kind (`shape` false: the native's usual
// answer, as a tree of it would tell), else the cap it is past.
std::string WalkOver(TJsonWalk walk, const std::string& refused, bool wrong_kind, bool* shape) {
  // Shape holds when the walk read through, hit the value cap, or was stopped by a cap check; it
  // fails when stopped because the root was of the wrong kind. Any other outcome also gives false.
  const bool fits =
      walk == TJsonWalk::Read || walk == TJsonWalk::TooMany || (walk == TJsonWalk::Stopped && !wrong_kind);
  if (shape) *shape = fits;
  // The value cap is reported on its own, before any cap the callback set.
  if (walk == TJsonWalk::TooMany) return "more JSON values than allowed";
  // For "{}" given as a pay list, the root is an object, so the walk stops with wrong_kind: the
  // text is empty and shape false, and ParseQueuePays answers "не массив JSON".
  return walk == TJsonWalk::Stopped && !wrong_kind ? refused : std::string();
}

}  // namespace

std::string PayListOverCaps(std::string_view text, bool* shape) {
  std::string refused;
  bool wrong_kind = false;
  const TJsonWalk walk = JsonWalk(text, kPagePayValuesMax, kJsonMaxDepth, [&](const TJsonPlace& place, TJsonKind kind) {
    // The root must be an array; the first value reveals the wrong kind and stops the walk at
    // once.
    if (place.empty() && kind != TJsonKind::Array)
      wrong_kind = true;
    else if (place.size() == 1 && place[0].Index >= kPagePaysMax)
      refused = "more payments than allowed";
    return !wrong_kind && refused.empty();
  });
  return WalkOver(walk, refused, wrong_kind, shape);
}

std::string ReceiptOverCaps(std::string_view text, bool* shape) {
  std::string refused;
  bool wrong_kind = false;
  std::size_t items = 0;
  const TJsonWalk walk =
      JsonWalk(text, kPageReceiptValuesMax, kJsonMaxDepth, [&](const TJsonPlace& place, TJsonKind kind) {
        if (place.empty() && kind != TJsonKind::Object)
          wrong_kind = true;
        else if (place.size() == 2 && place[1].Element &&
                 (place[0].Name == "add_pay" || place[0].Name == "add_pay_1") && ++items > kPageReceiptItemsMax)
          refused = "more items than allowed";
        return !wrong_kind && refused.empty();
      });
  return WalkOver(walk, refused, wrong_kind, shape);
}

std::string ReceiptAmountsRefused(const nlohmann::json& receipt) {
  // The items as the template printer registers them.
  const nlohmann::json* items = JsonPath(receipt, "add_pay_1");
  // "add_pay_1" wins when it is an array; "add_pay" is read only otherwise.
  if (!items || !items->is_array()) items = JsonPath(receipt, "add_pay");
  if (!items || !items->is_array()) return std::string();
  // Prices are summed in long double against the limit, so the sum of many items cannot wrap as
  // integers would.
  const long double limit = kRegisterAmountLimit.ToDouble();
  long double total = 0;
  for (const nlohmann::json& item : *items) {
    if (!item.is_object()) continue;
    const long double price = JsonGetDouble(item, "price", 0);
    long double quantity = JsonGetDouble(item, "quantity", 0);
    // A missing, zero, negative or non-numeric quantity counts as 1.
    if (!(quantity > 0)) quantity = 1;
    // A price that is no number, or none, is the printer's to refuse.
    if (!(price >= 0 && price <= limit) || !(price * quantity <= limit)) return AmountOutOfRange("price", false);
    total += price * quantity;
  }
  // The receipt's sum is the register's too.
  if (!(total <= limit)) return AmountOutOfRange("чека", false);
  return std::string();
}

// Order matters: the cap walk comes before parsing, so oversized input never becomes a tree. Then
// come the array, each element's params and receipt, the service id, the three amounts, the
// register ranges, and the receipt's items.
bool ParseQueuePays(const std::string& text, std::vector<TQueuePay>& pays, std::string& error, bool* over_caps) {
  pays.clear();
  // over_caps tells the caller a cap was passed, as opposed to a malformed list.
  if (over_caps) *over_caps = false;
  bool shape = false;
  if (std::string over = PayListOverCaps(text, &shape); !over.empty()) {
    error = std::move(over);
    if (over_caps) *over_caps = true;
    return false;
  }
  if (!shape) {
    error = "не массив JSON";
    return false;
  }
  bool ok = false;
  const nlohmann::json list = JsonParse(text, &ok);
  if (!ok || !list.is_array()) {
    error = "не массив JSON";
    return false;
  }
  // An empty array is refused, so a successful call queues at least one payment.
  if (list.empty()) {
    error = "пустой массив";
    return false;
  }
  // Rows are gathered apart from the output and moved to it only when every element passes, so
  // pays stays empty after any failure.
  std::vector<TQueuePay> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& e = list[i];
    const std::string at = "элемент " + std::to_string(i) + ": ";
    if (!e.is_object() || !e.contains("params") || !e["params"].is_object() || !e.contains("receipt") ||
        !e["receipt"].is_object()) {
      error = at + "нет объектов params и receipt";
      return false;
    }
    const nlohmann::json& p = e["params"];
    TQueuePay pay;
    if (!ReadServiceId(p, pay.service_id)) {
      error = at + "service не число";
      return false;
    }
    if (!ReadAmount(p, "amount_pl", pay.amount_pl) || !ReadAmount(p, "amount_kl", pay.amount_kl) ||
        !ReadAmount(p, "amount_fee", pay.commiss)) {
      error = at + "сумма не число";
      return false;
    }
    // What a register and the queue's totals can hold, checked here.
    if (std::string why = PayAmountsRefused(p, RefundReceipt(e["receipt"])); !why.empty()) {
      error = at + why;
      return false;
    }
    if (std::string why = ReceiptAmountsRefused(e["receipt"]); !why.empty()) {
      error = at + why;
      return false;
    }
    pay.id = JsonGetString(p, "id");
    pay.receipt = JsonGetString(p, "receipt");
    pay.service_name = JsonGetString(p, "service_name");
    pay.account = JsonGetString(p, "acc");
    // Params and receipt are stored as text ordered by name, as the page sent them, apart from key
    // order.
    pay.params_json = JsonWrite(p, JsonOrder::Name, true);
    pay.receipt_json = JsonWrite(e["receipt"], JsonOrder::Name, true);
    rows.push_back(std::move(pay));
  }
  pays = std::move(rows);
  return true;
}

bool NonFiscalReceiptParams(const std::string& text, nlohmann::json& receipt, std::string* over_caps) {
  // The receipt is reset first and again on an amount refusal; on a success it holds the prepared
  // receipt.
  receipt = nullptr;
  bool shape = false;
  // A non-empty over_caps tells the caller that caps or amounts refused the receipt. A plain false
  // with it empty means unparsable, not an object, or empty.
  if (std::string over = ReceiptOverCaps(text, &shape); !over.empty()) {
    if (over_caps) *over_caps = std::move(over);
    return false;
  }
  if (!shape) return false;
  bool ok = false;
  receipt = JsonParse(text, &ok);
  if (!ok || !receipt.is_object() || receipt.empty()) return false;
  if (std::string why = ReceiptAmountsRefused(receipt); !why.empty()) {
    if (over_caps) *over_caps = why;
    receipt = nullptr;
    return false;
  }
  // means_of_payment defaults to 1 unless check_param already carries one, and it is read before
  // check_param is changed.
  nlohmann::json means = 1;
  const auto cp = receipt.find("check_param");
  if (cp != receipt.end() && cp->is_object() && cp->contains("means_of_payment")) means = (*cp)["means_of_payment"];
  // Marks the receipt as not fiscal; check_param exists after this, so the reference below finds
  // it.
  if (!JsonSet(receipt, "check_param.fiscal", false)) return false;
  nlohmann::json& check = receipt["check_param"];
  const std::pair<const char*, nlohmann::json> defaults[] = {
      {"type", 1}, {"number", 0}, {"title", ""}, {"department", -1},
      {"Tax1", 0}, {"Tax2", 0},   {"Tax3", 0},   {"Tax4", 0}};
  // Defaults fill only the keys the page left out; the page's own values stay.
  for (const auto& [name, value] : defaults)
    if (!check.contains(name)) check[name] = value;
  check["means_of_payment"] = means;
  return true;
}

namespace {

// The request sent; a page's (for_page) writes page lines only.
nlohmann::json SendOnline(nlohmann::json request, const std::function<void()>& process_messages, bool for_page,
                          const std::atomic<bool>* cancel) {
  // A non-object or empty request gets the -100 reply without any connection.
  if (!request.is_object() || request.empty()) return nlohmann::json::parse(kRequestEmpty);
  std::string type = "online_check";
  const auto it = request.find("type");
  // The type sent is "online_check" unless the request has a non-empty string "type".
  if (it != request.end() && it->is_string() && !it->get<std::string>().empty()) type = it->get<std::string>();
  nlohmann::json reply = nlohmann::json::object();
  // Lets the caller's window handle its events before and after the blocking post.
  if (process_messages) process_messages();
  try {
    TConnect connect;
    connect.ForPage = for_page;
    connect.Cancel = cancel;
    // On failure the reply is whatever Post left in it, starting from an empty object. A page's
    // line is written through the page log, the cashier's directly.
    if (!connect.Post(type, request, reply, true)) {
      if (for_page)
        PageLogRefusal("online request failed", "Ошибка выполения онлайн запроса", lmWarning);
      else
        TLog::GetInstance().Add("Ошибка выполения онлайн запроса", lmWarning);
    }
  } catch (const std::exception& e) {
    if (for_page)
      PageLog("[TMainForm.OnlineRequest] [" + PageLogText(e.what()) + "]", lmError);
    else
      TLog::GetInstance().Add("[TMainForm.OnlineRequest] [" + std::string(e.what()) + "]", lmError);
  }
  if (process_messages) process_messages();
  return reply;
}

}  // namespace

// The cashier's own request: written to the main log, with no cancel flag.
nlohmann::json OnlineRequest(const nlohmann::json& request, const std::function<void()>& process_messages) {
  return SendOnline(request, process_messages, false, nullptr);
}

std::string HTTPRequest(const std::string& text, const std::function<void()>& process_messages,
                        const std::atomic<bool>* cancel, bool* refused) {
  // Cleared first, so a caller reading the flag sees true only for this call's refusal.
  if (refused) *refused = false;
  if (process_messages) process_messages();
  // A refusal logs through RefusePageRequest and answers the text "false"; HTTPRequestAsync turns
  // that into a boolean false.
  const auto refuse = [refused](const std::string& type, bool over_caps) {
    RefusePageRequest(type, over_caps);
    if (refused) *refused = true;
    return std::string("false");
  };
  // Past the caps before any tree is built.
  std::string type;
  bool over_caps = false;
  if (!PageRequestTypeFits(text, &type, &over_caps)) return refuse(type, over_caps);
  const std::string request = TrimText(text);
  // A blank text answers with the -100 reply as text without connecting.
  if (request.empty()) return kRequestEmpty;
  bool ok = false;
  nlohmann::json parsed = JsonParse(request, &ok);
  // Unparsable text becomes null, which SendOnline answers with the same -100 reply.
  if (!ok) parsed = nullptr;
  // The type the connection would send: a plain short name or none.
  if (parsed.is_object())
    if (const auto it = parsed.find("type"); it != parsed.end() && it->is_string())
      if (const auto& t = it->get_ref<const std::string&>(); !PageRequestTypePlain(t))
        return refuse(CutText(t, kPageRequestTypeBytes), false);
  return JsonWrite(SendOnline(std::move(parsed), process_messages, true, cancel), JsonOrder::Name, true);
}

namespace {

// The page load of the native call being served; 0 when not told apart.
std::uint64_t CurrentLoad() {
  const TPageLoad* page = TPageLoadScope::Current();
  // Load 0 is never matched by TPageRequests::Leave, so such a run lasts until it finishes or End
  // is called.
  return page ? page->load : 0;
}

}  // namespace

// Owned by FRuns. The thread reads it through a raw pointer, and the entry stays in FRuns until
// Finish or End joins that thread.
struct TPageRequests::TRun {
  std::thread thread;
  // Read by the work and by the post loop; set by Leave and End.
  std::atomic<bool> cancel{false};
  std::uint64_t load = 0;
  bool left = false;  // its page was left: cancelled, its place given up
};

// The context object for queued answers. Destroying it with the requests drops answers not yet
// delivered.
TPageRequests::TPageRequests() : FContext(std::make_unique<QObject>()) {}

// End joins every thread in the destructor's body, before FContext and FRuns are destroyed.
TPageRequests::~TPageRequests() { End(); }

// Left runs still hold threads until they finish.
std::size_t TPageRequests::Leaving() const {
  std::size_t n = 0;
  for (const auto& [id, run] : FRuns) n += run->left ? 1 : 0;
  return n;
}

bool TPageRequests::Start(TWork work, TDone done, std::uint64_t load) {
  const std::size_t leaving = Leaving();
  // Runs not left must stay below kMaxRuns, and left runs may not exceed kMaxRuns. With kMaxRuns
  // K, K left runs and K-1 active ones still admit one more, so at most 2K threads exist.
  if (FRuns.size() - leaving >= kMaxRuns || leaving > kMaxRuns) return false;
  // Ids only grow, so a stale answer can never match a newer run.
  const std::uint64_t id = ++FNext;
  auto run = std::make_unique<TRun>();
  run->load = load;
  TRun* r = run.get();
  QObject* context = FContext.get();
  try {
    r->thread = std::thread([this, r, id, context, work = std::move(work), done = std::move(done)] {
      static constexpr const char* kWhere = "TPaymentBrowserForm.HTTPRequest";
      TCefValue value;
      std::string error;
      // The work gets its run's cancel flag, which Leave and End set.
      const auto ask = [&] { value = work(r->cancel); };
      const auto tell = [&] { PageLog("[" + std::string(kWhere) + "] [" + PageLogText(error) + "]", lmError); };
      // Dropped with the context when the requests end first.
      const auto post = [&] {
        QMetaObject::invokeMethod(
            context, [this, id, value, done] { Finish(id, value, done); }, Qt::QueuedConnection);
      };
      // A failure is the page's request's: a page line.
      if (!RunThreadWork(kWhere, ask, &error)) RunThreadWork(kWhere, tell);
      // The page gets its answer and the place is given back whatever
      // happened: posted again while it cannot be (no memory), until the
      // requests end.
      while (!RunThreadWork(kWhere, post) && !r->cancel) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  } catch (const std::system_error&) {
    return false;
  }
  // The entry is added after the thread starts. The answer reaches Finish through a queued call
  // that the event loop handles, not within this call.
  FRuns.emplace(id, std::move(run));
  return true;
}

// Runs on the context's thread. Joining waits only for the short tail after the post; the entry is
// erased before done, so done sees the place free.
void TPageRequests::Finish(std::uint64_t id, const TCefValue& value, const TDone& done) {
  const auto it = FRuns.find(id);
  if (it == FRuns.end()) return;  // ended: nobody waits for it
  it->second->thread.join();
  FRuns.erase(it);
  done(value);
}

// Left runs stay in FRuns, so their answers still reach done through Finish; they only stop
// counting against the active cap.
void TPageRequests::Leave(std::uint64_t load) {
  for (auto& [id, run] : FRuns)
    if (run->load != 0 && run->load <= load) {
      run->cancel = true;
      run->left = true;
    }
}

// All runs are cancelled before any is joined, so the threads wind down together instead of one
// after another. Answers posted later find no entry in Finish.
void TPageRequests::End() {
  for (auto& [id, run] : FRuns) run->cancel = true;
  for (auto& [id, run] : FRuns) run->thread.join();
  FRuns.clear();
}

std::string AccuringFeeJSON() {
  const auto& vars = CashierVars();
  nlohmann::json fee = nlohmann::json::object();
  fee["enable"] = vars.CashlessEnabled;
  fee["fee"] = vars.AccuringFee.ToDouble();
  fee["min_fee"] = vars.AccuringMinFee.ToDouble();
  return JsonWrite(fee, JsonOrder::Name, false);
}

TPaymentPage::TPaymentPage(TPaymentQueue& queue, IPaymentWindow& window) : FQueue(queue), FWindow(window) {
  // The default printer goes through the fiscal plugin connector's single instance; the member may
  // be replaced.
  PrintReceiptOnRegister = [](const nlohmann::json& receipt) {
    // A register document: not while a payment's receipt waits for the register.
    return PrintPageReceipt(TFiscalPluginConnector::GetInstance(), receipt, GlobalVars().DatabasePath,
                            GlobalVars().CashDB);
  };
}

// ServiceID 5 and PayID "abc" give "id=5&pay_id=abc".
std::string TPaymentPage::PageQuery() const { return "id=" + std::to_string(ServiceID) + "&pay_id=" + PayID; }

std::string TPaymentPage::HTTPRequest(const std::string& AStr) {
  // Blocks until the reply, letting the window process its messages; it has no cancel flag.
  return tp::HTTPRequest(AStr, [this] { FWindow.ProcessMessages(); });
}

void TPaymentPage::HTTPRequestAsync(const std::string& AStr, std::function<void(const TCefValue&)> done) {
  // The text is copied into the work, which outlives this call on its own thread.
  const auto work = [text = AStr](const std::atomic<bool>& cancel) -> TCefValue {
    bool refused = false;
    std::string reply = tp::HTTPRequest(text, {}, &cancel, &refused);
    if (refused) return false;
    return reply;
  };
  // Once requests have ended, every later call is answered false at once.
  if (FRequestsEnded) {
    PageLogRefusal("http_request closed", "[TPaymentBrowserForm.HTTPRequest] Запрос отклонен: окно платежа закрыто",
                   lmWarning);
    done(false);
    return;
  }
  // The run is tagged with the current native call's page load, so leaving that page cancels it.
  if (FRequests.Start(work, done, CurrentLoad())) return;
  PageLogRefusal("http_request running",
                 "[TPaymentBrowserForm.HTTPRequest] Запрос отклонен: уже выполняются " +
                     std::to_string(TPageRequests::kMaxRuns) + " запроса страницы",
                 lmWarning);
  // Refused either because too many runs are in flight or because no thread could be created.
  done(false);
}

std::string TPaymentPage::GetHomePage() { return GlobalVars().HomePage; }

std::string TPaymentPage::SelectFromDBName(const std::string& ARequest, const std::string& ADbName) {
  return SelectToJSON(ARequest, ADbName, false);
}

bool TPaymentPage::CheckInternet(bool ConStateOnly) {
  return CheckConnection(ConStateOnly, true, nullptr, ConnectionKind);
}

void TPaymentPage::CheckInternetAsync(bool ConStateOnly, std::function<void(const TCefValue&)> done) {
  // The state alone reads no network.
  if (ConStateOnly) {
    // A request for the connection state alone is answered at once, without a thread.
    done(CheckInternet(true));
    return;
  }
  // The connection kind is copied at call time, so a later change does not affect a running check.
  const auto work = [kind = ConnectionKind](const std::atomic<bool>& cancel) -> TCefValue {
    return CheckConnection(false, true, &cancel, kind);
  };
  if (FRequestsEnded) {
    PageLogRefusal("CheckInternet closed",
                   "[TPaymentBrowserForm.CheckInternet] Проверка связи отклонена: окно платежа закрыто", lmWarning);
    done(false);
    return;
  }
  if (FRequests.Start(work, done, CurrentLoad())) return;
  PageLogRefusal("CheckInternet running",
                 "[TPaymentBrowserForm.CheckInternet] Проверка связи отклонена: уже выполняются " +
                     std::to_string(TPageRequests::kMaxRuns) + " запроса страницы",
                 lmWarning);
  done(false);
}

std::string TPaymentPage::GetSoftVersion() { return CashierVars().AppVersion; }

bool TPaymentPage::SavePayToQueue(const std::string& Text) {
  // The window closes after its first answer; a later save_pay (a double
  // click of the page) would queue the payment again.
  if (FClosing) {
    PageLogRefusal("save_pay again",
                   "[TPaymentBrowserForm.SavePayToQueue] Повторный вызов save_pay отклонен, окно платежа уже "
                   "закрывается",
                   lmWarning);
    return false;
  }
  // Set before parsing, so even a refused list closes the window and blocks any later save_pay.
  FClosing = true;
  std::vector<TQueuePay> pays;
  std::string error;
  bool added = false, over_caps = false;
  // All or nothing: ParseQueuePays gives rows only when every element passes.
  if (ParseQueuePays(Text, pays, error, &over_caps)) {
    for (TQueuePay& pay : pays) {
      // Service id 10103 gets an extra info line with its account and amount.
      if (pay.service_id == 10103)
        PageLog("Транспортная карта, карта пополнена: [" + PageLogText(pay.account) + "] - [" +
                    PageLogText(JsonGetString(JsonParse(pay.params_json), "amount_pl")) + "]",
                lmInfo, "VizaVidi");
      FQueue.Append(std::move(pay));
    }
    added = true;
    // Called once, after every payment is appended.
    if (OnQueueChanged) OnQueueChanged();
  } else if (over_caps) {
    PageLogRefusal("save_pay caps", "[TPaymentBrowserForm.SavePayToQueue] Платёж не добавлен в очередь: " + error,
                   lmError);
  } else {
    PageLogRefusal("save_pay not queued",
                   "[TPaymentBrowserForm.SavePayToQueue] Платёж не добавлен в очередь: " + PageLogText(error), lmError);
  }
  // The window closes whatever the result.
  FWindow.ClosePaymentWindow();
  return added;
}

std::string TPaymentPage::GetDublcate() {
  std::string text;
  // The swap hands the text over once; later calls get empty text until DublicatPay is set again.
  text.swap(DublicatPay);
  return text;
}

std::string TPaymentPage::GenPayID() { return GeneratePayID(); }

std::string TPaymentPage::GenPayReceipt() { return GeneratePayReceipt(); }

void TPaymentPage::CancelPay() {
  // Blocks a later save_pay from this page, just as a first save_pay does.
  FClosing = true;
  FWindow.EnableBarcodeScanner();
  FWindow.ClosePaymentWindow();
}

std::string TPaymentPage::GetScreenInfo() { return ScreenInfoJSON(FWindow.ScreenFacts()); }

bool TPaymentPage::SetBrowserPosition(const std::string& Text) {
  try {
    const nlohmann::json position = JsonParseOrThrow(Text);
    if (!position.is_object()) throw std::runtime_error("not a JSON object");
    // Starts from the current geometry, so keys the page leaves out keep their present values.
    TFormGeometry g = FWindow.Geometry();
    ApplyFormPosition(position, g);
    // The window stays on the screen whatever the page asks.
    const std::optional<TFormGeometry> fit = FitPaymentForm(g, FWindow.ScreenFacts());
    if (!fit) throw std::runtime_error("no screen to place the window on");
    FWindow.SetGeometry(*fit);
    // The page's text: cut, within the pages' log budget.
    PageLog("Установлена новая позиция браузера платежей [" +
                PageLogText(JsonWrite(position, JsonOrder::Name, false)) + "]",
            lmInfo);
    return true;
  } catch (const std::exception& e) {
    PageLog("[TPaymentBrowserForm.SetBrowserPosition] - [" + PageLogText(e.what()) + "]", lmError);
    return false;
  }
}

// A scanner that is not set up answers at once, without a window.
std::string TPaymentPage::Scan(bool base64) {
  // Scanning off in the settings, or no window to show, gives empty text with no retry wait.
  if (!IsBarcodeEnabled() || !ShowBarcodeWindow) return std::string();
  // After the cashier closes the window with no code, calls are refused until ScanRetryAfter
  // passes; with 3000 ms and a close at t, calls before t+3000 ms are refused.
  if (FScanClosed && std::chrono::steady_clock::now() < *FScanClosed + ScanRetryAfter) {
    PageLogRefusal("scan retried",
                   "[TPaymentBrowserForm.ReadBarCode] Окно сканера не открыто: the cashier closed it with no code less "
                   "than " + std::to_string(ScanRetryAfter.count()) + " ms ago",
                   lmWarning);
    return std::string();
  }
  std::string text = ShowBarcodeWindow(base64);
  // Empty text starts the wait, and any code ends it.
  if (text.empty()) FScanClosed = std::chrono::steady_clock::now();
  else FScanClosed.reset();
  return text;
}

std::string TPaymentPage::ReadBarCode() { return Scan(false); }

std::string TPaymentPage::ReadBarCodeBase64() { return Scan(true); }

bool TPaymentPage::IsBarcodeEnabled() {
  // Read from the settings file on each call; it defaults to false when unset.
  return ReadIniBool(GlobalVars().ConfigPath + "Settings.ini", "BarCodeScanner", "EnableScanner", false);
}

bool TPaymentPage::PrintNonFiscalReceipt(const std::string& ReceiptParamStr) {
  nlohmann::json receipt;
  std::string over_caps;
  const bool read = NonFiscalReceiptParams(ReceiptParamStr, receipt, &over_caps);
  // A non-empty over_caps means a cap or an amount refused the receipt, as opposed to missing
  // print parameters.
  if (!read && !over_caps.empty()) {
    PageLogRefusal("print_non_fiscal_receipt caps",
                   "[TMainForm.PrintNonFiscalReceipt] Печать невозможна, параметры чека отклонены: " + over_caps,
                   lmWarning);
    return false;
  }
  if (!read) {
    PageLogRefusal("non-fiscal receipt refused",
                   "[TMainForm.PrintNonFiscalReceipt] Печать невозможна, нет параметров для печати", lmWarning);
    return false;
  }
  // The wait is checked after the receipt is read, so malformed receipts are refused on their own
  // merits. A valid receipt is still refused until PrintRetryAfter passes.
  if (FPrintFailed && std::chrono::steady_clock::now() < *FPrintFailed + PrintRetryAfter) {
    PageLogRefusal("non-fiscal receipt retried",
                   "[TMainForm.PrintNonFiscalReceipt] Печать невозможна: the page's last print failed less than " +
                       std::to_string(PrintRetryAfter.count()) + " ms ago",
                   lmWarning);
    return false;
  }
  // No printer function counts as a failed print and starts the wait.
  const bool printed = PrintReceiptOnRegister && PrintReceiptOnRegister(receipt);
  if (printed) FPrintFailed.reset();
  else FPrintFailed = std::chrono::steady_clock::now();
  return printed;
}

// False when no report handler is set.
bool TPaymentPage::CreateReport(const std::string& Text) { return OnCreateReport && OnCreateReport(Text); }

std::string TPaymentPage::GetAccuringFee() { return AccuringFeeJSON(); }

}  // namespace tp
