#include "ui_core/pay_actions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "foundation/str_utils.h"
#include "foundation/sys_utils.h"
#include "exchange/connect.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_wait.h"
#include "operations/pay_lifecycle.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "ui_core/card_journal.h"
#include "ui_core/lost_refund.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/register_guard.h"

namespace tp {

namespace {

using nlohmann::json;

int PayBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, Caption, Kind);
  TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind & kMbIconError ? lmError : lmWarning);
  return kIdNo;
}

void Log(const std::string& Text, TLogMsgType Kind = lmInfo) { TLog::GetInstance().Add(Text, Kind); }

bool PayAsk(const std::string& Text, const std::string& Caption) {
  return PayBox(Text, Caption, kMbYesNo | kMbIconQuestion) == kIdYes;
}

// The question of the carry-out, the delete and the cancel.
std::string PayQuestion(const char* Head, const TPayViewRow& Row) {
  return std::string(Head) + "\r\n\r\nПровайдер: " + Row.Name.value_or("") + "\r\nСчет:\t    " + Row.Acc.value_or("") +
         "\r\nСумма:\t    " + Row.AmountPl.ToString(2);
}

std::string PayMeansText(int Means) {
  return Means == 1 ? std::string("НАЛИЧНЫЕ") : "Безналичный тип оплаты: " + std::to_string(Means);
}

std::string Num(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return platform::ExpandPath(a) == platform::ExpandPath(b);
}

// The services whose payments are never duplicated, as ranges.
constexpr std::pair<std::int64_t, std::int64_t> kNoDublicat[] = {
    {379, 379},     {487, 488},     {529, 529},     {533, 533},     {579, 579},     {757, 757},
    {772, 772},     {2440, 2448},   {2450, 2451},   {2453, 2456},   {2458, 2458},   {2461, 2461},
    {2510, 2510},   {2514, 2514},   {2519, 2519},   {2523, 2523},   {2528, 2528},   {3693, 3693},
    {3878, 3878},   {3893, 3894},   {3896, 3896},   {3898, 3900},   {4934, 4936},   {5674, 5674},
    {6191, 6191},   {6559, 6567},   {6569, 6571},   {7076, 7076},   {7162, 7162},   {7164, 7164},
    {7167, 7167},   {7169, 7179},   {7181, 7183},   {7185, 7185},   {9062, 9063},   {9142, 9142},
    {9843, 9843},   {10103, 10103}, {10116, 10119}, {10140, 10142}, {10145, 10148}, {10625, 10628},
    {10821, 10821}, {11297, 11297}, {11527, 11531}, {11533, 11534}, {11566, 11566}, {11797, 11798},
    {11805, 11805}, {12188, 12188}};

json ParseObject(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  bool ok = false;
  json v = JsonParse(*text, &ok);
  return ok ? v : json(nullptr);
}

// The receipt description of the row with the members every printed form sets.
json ReceiptBase(const TPayViewRow& Row, int* Means) {
  json r = ParseObject(Row.ReceiptParam);
  if (!r.is_object() || r.empty()) return nullptr;
  *Means = PayMeans(Row);
  json* cp = JsonPath(r, "check_param", true);
  if (!cp || !cp->is_object()) *cp = json::object();
  auto def = [cp](const char* name, json value) {
    if (!cp->contains(name)) (*cp)[name] = std::move(value);
  };
  def("type", 1);
  (*cp)["means_of_payment"] = *Means;
  def("department", -1);
  for (const char* tax : {"Tax1", "Tax2", "Tax3", "Tax4"}) def(tax, 0);
  return r;
}

// A value of a reply as an integer; nothing when it is not one.
std::optional<std::int64_t> ReplyInt(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string t = TrimText(v.get<std::string>());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
  }
  return std::nullopt;
}

// One statement inside the caller's transaction; throws with the database's
// error text. Answers the rows it changed.
std::int64_t PayRun(TSQLiteDB& db, const std::string& sql, const TSQLParams& params) {
  TGConnection& c = db.Connect();
  if (!c.ExecSQL(sql, params)) throw ESQLiteError(db.LastError().empty() ? sql : db.LastError());
  return c.DBCDriver().SQLite3_API.changes(c.DBConn());
}

// The last statement tried, for the log.
struct TStep {
  std::string sql;
  void Set(const std::string& s) { sql = s; }
};

}  // namespace

// ---- menu state and texts

bool DublicatPayShow(std::int64_t Service) {
  for (const auto& [lo, hi] : kNoDublicat)
    if (Service >= lo && Service <= hi) return false;
  return true;
}

TPayPopupState PayPopupState(const TPayViewRow& Row, bool DublicatPay) {
  TPayPopupState s;
  s.DublicatVisible = DublicatPay && DublicatPayShow(Row.ServiceId.value_or(0));
  if (Row.ServerStatus == kPayStatusNotProcessed) {
    s.DeleteVisible = s.CarryOutVisible = true;
    return s;
  }
  s.CancelVisible = s.CopiesVisible = true;
  const bool cancel_row = Row.ServerStatus == kPayStatusCancelRow;
  // A refused payment never reached the server: nothing there to ask or cancel.
  s.CancelEnabled = Row.IsFinal.value_or(false) && !Row.CancelId && !Row.InitialId && Row.ServerStatus &&
                    *Row.ServerStatus > 0 && !cancel_row && Row.ServerStatus != kPayStatusRefused;
  s.StatusEnabled = s.CancelEnabled;
  s.CopiesEnabled = !Row.InitialId && !cancel_row;
  return s;
}

std::string FormatPayDateTime(TDateTime Value) {
  const std::string t = FormatSQLDateTime(Value);  // yyyy-mm-dd hh:nn:ss
  if (t.size() < 19) return t;
  return t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4) + t.substr(10);
}

namespace {

// The columns in grid order with their JSON values.
std::vector<std::pair<std::string, json>> RowValues(const TPayViewRow& r) {
  auto opt = [](const auto& v) -> json {
    if (!v) return nullptr;
    return json(*v);
  };
  return {{"rowid", opt(r.RowId)},
          {"acc", opt(r.Acc)},
          {"name", opt(r.Name)},
          {"date_pay", r.DatePay ? json(FormatPayDateTime(*r.DatePay)) : json(nullptr)},
          {"status_comment", opt(r.StatusComment)},
          {"amount_pl", r.AmountPl.ToDouble()},
          {"amount_kl", r.AmountKl.ToDouble()},
          {"acc_param", ParseObject(r.AccParam)},
          {"server_id", opt(r.ServerId)},
          {"person_id", opt(r.PersonId)},
          {"server_status", opt(r.ServerStatus)},
          {"full_name", opt(r.FullName)},
          {"service_id", opt(r.ServiceId)},
          {"receipt", r.Receipt},
          {"id", r.Id},
          {"receipt_param", ParseObject(r.ReceiptParam)},
          {"account", opt(r.Account)},
          {"kkm_receipt", opt(r.KkmReceipt)},
          {"cancel_id", opt(r.CancelId)},
          {"initial_id", opt(r.InitialId)},
          {"is_error", opt(r.IsError)},
          {"is_final", opt(r.IsFinal)},
          {"may_be_reversed", opt(r.MayBeReversed)},
          {"may_be_suspended", opt(r.MayBeSuspended)},
          {"may_be_resumed", opt(r.MayBeResumed)},
          {"may_be_repaid", opt(r.MayBeRepaid)},
          {"may_be_canceled", opt(r.MayBeCanceled)},
          {"payment_mean_name", opt(r.PaymentMeanName)},
          {"fromDB", r.FromDB}};
}

// A column's text as the grid gives it.
std::string CellText(const std::string& name, const json& v, const TPayViewRow& r) {
  if (name == "acc_param") return r.AccParam.value_or("");
  if (name == "receipt_param") return r.ReceiptParam.value_or("");
  if (name == "amount_pl") return r.AmountPl.ToString(2);
  if (name == "amount_kl") return r.AmountKl.ToString(2);
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

json PayRowJson(const TPayViewRow& Row) {
  json out = json::object();
  for (auto& [name, value] : RowValues(Row)) out[name] = std::move(value);
  return out;
}

std::string GetDublicatPay(const TPayViewRow& Row) { return JsonWrite(PayRowJson(Row), JsonOrder::Name, false, true); }

std::string PayClipboardText(const TPayViewRow& Row, TPayClipItem Item) {
  switch (Item) {
    case TPayClipItem::Account: return Row.Acc.value_or("");
    case TPayClipItem::Receipt: return Row.Receipt;
    case TPayClipItem::ReceiptKKM: return Num(Row.KkmReceipt);
    case TPayClipItem::Transaction: return Num(Row.ServerId);
    case TPayClipItem::AllJson: return GetDublicatPay(Row);
    case TPayClipItem::All: break;
  }
  std::string names, texts;
  for (const auto& [name, value] : RowValues(Row)) {
    names += name + "\t";
    texts += CellText(name, value, Row) + "\t";
  }
  return TrimText(names) + "\r\n" + TrimText(texts);
}

int PayMeans(const TPayViewRow& Row) {
  const json r = ParseObject(Row.ReceiptParam);
  if (!r.is_object()) return 1;
  const json* m = JsonPath(r, "check_param.means_of_payment");
  if (!m) return 1;
  const auto v = ReplyInt(*m);
  return v ? static_cast<int>(*v) : 1;
}

// The register's number of the payment's receipt on a printed form; one
// not known (stored as -1) is printed as none, as a new receipt's.
std::int64_t KnownReceiptNumber(const TPayViewRow& Row) {
  return Row.KkmReceipt && *Row.KkmReceipt > 0 ? *Row.KkmReceipt : 0;
}

json CopyReceipt(const TPayViewRow& Row, bool Fiscal) {
  int means = 1;
  json r = ReceiptBase(Row, &means);
  if (r.is_null()) return r;
  json& cp = r["check_param"];
  cp["fiscal"] = Fiscal;
  if (Fiscal) {
    if (!cp.contains("number")) cp["number"] = 0;
    if (!cp.contains("title")) cp["title"] = "";
    cp["PrintCopyString"] = false;
  } else {
    if (Row.DatePay) r["date_pay"] = FormatPayDateTime(*Row.DatePay);
    cp["number"] = KnownReceiptNumber(Row);
    cp["title"] = "Копия чека";
    cp["PrintCopyString"] = true;
  }
  return r;
}

json ReturnReceipt(const TPayViewRow& Row) {
  int means = 1;
  json r = ReceiptBase(Row, &means);
  if (r.is_null()) return r;
  json& cp = r["check_param"];
  cp["fiscal"] = true;
  cp["type"] = 3;
  cp["number"] = KnownReceiptNumber(Row);
  cp["title"] = "Возврат продажи";
  return r;
}

// ---- actions

TPayActions::Settings TPayActions::ReadSettings(const TDeskContext& Ctx) {
  Settings s;
  const TCashierGlobalVar& v = Ctx.Cashier;
  s.DublicatPay = v.DublicatPay;
  s.CheckDeleteBrokenPay = v.CheckDeleteBrokenPay;
  const std::string ini = Ctx.SettingsIni();
  s.POSCardEnabled = ReadIniBool(ini, "POSCardTerminal", "POSCardEnabled", false);
  s.AutoActCancelClosed = ReadIniBool(ini, "Options", "AutoActCancelClosed", true);
  return s;
}

TPayActions::TPayActions(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, TPayCardProcessor* Card, Settings S,
                         Hooks H, const TDeskContext& Ctx)
    : FFiscal(Fiscal),
      FCash(Cash),
      FCard(Card),
      FSettings(S),
      FHooks(std::move(H)),
      FCtx(Ctx),
      FDBFolder(platform::IncludeTrailingSlash(Ctx.Files.DatabasePath)),
      FCashDB(Ctx.Files.CashDB.empty() ? FDBFolder + "cash.db" : Ctx.Files.CashDB) {}

void TPayActions::Refresh() {
  if (FHooks.Refresh) FHooks.Refresh();
}

bool TPayActions::ShiftCorrect(const char* Message, const char* Caption) {
  if (FCash && FCash->ShiftIsCorrect()) return true;
  PayBox(Message, Caption, kMbIconError);
  return false;
}

void TPayActions::Dublicat(const TPayViewRow& Row) {
  if (!ShiftCorrect("Дублировать платёж невозможно!\r\nСмена закрыта или превысила 24 часа", "Ошибка")) return;
  if (FHooks.SetDublicatPay) FHooks.SetDublicatPay(GetDublicatPay(Row));
  if (FHooks.OpenPaymentPage) FHooks.OpenPaymentPage(Row.ServiceId.value_or(0));
}

void TPayActions::CopyData(const TPayViewRow& Row) {
  if (!ShiftCorrect("Дублировать платёж невозможно!\r\nСмена закрыта или превысила 24 часа", "Ошибка")) return;
  if (FHooks.SetDublicatPay) FHooks.SetDublicatPay(GetDublicatPay(Row));
}

void TPayActions::CopyToClipboard(const TPayViewRow& Row, TPayClipItem Item) {
  if (FHooks.SetClipboard) FHooks.SetClipboard(PayClipboardText(Row, Item));
}

bool TPayActions::PrintCopy(const TPayViewRow& Row, bool Fiscal) {
  const json receipt = CopyReceipt(Row, Fiscal);
  if (Fiscal && !(FHooks.CheckPermission && FHooks.CheckPermission("fiscal_copy"))) return false;
  if (receipt.is_null()) {
    PayBox("Печать копии не возможна, нет данных для печати", "Ошибка", kMbIconWarning);
    return false;
  }
  if (!CheckBeforeRegisterDocument(FFiscal, FCash, FDBFolder, FCashDB)) return false;
  if (!FFiscal.Connect()) return false;
  const bool printed = PrintReceipt(FFiscal, receipt);
  FFiscal.Disconnect();
  // A fiscal copy is registered once more: the register's figures changed.
  if (Fiscal) {
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  }
  return printed;
}

bool TPayActions::ReadStatus(const TPayViewRow& Row, std::int64_t* Status, std::string* Error) {
  const std::string file = Row.FromDB.empty() ? FDBFolder + "payments.db" : Row.FromDB;
  try {
    TSQLiteDB db(file);
    if (!db.Select("SELECT [server_status] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt})) {
      *Error = db.LastError();
      return false;
    }
    // A row gone meanwhile counts as processed.
    *Status = db.Query().IsEmpty() ? 0 : db.Query().Fields(0).AsInteger();
    return true;
  } catch (const std::exception& e) {
    *Error = e.what();
    return false;
  }
}

namespace {

// The row's own payments file and parameters file, attached as [param] (and
// the cash database as [cash]).
std::unique_ptr<TSQLiteDB> OpenRowFiles(const TPayViewRow& Row, const std::string& Folder, const std::string& CashDB,
                                        TStep& Step) {
  const std::string file = Row.FromDB.empty() ? Folder + "payments.db" : Row.FromDB;
  const std::string params = Row.FromDB.empty() ? Folder + "payments_param.db" : Row.ParamsFile();
  if (!platform::FileExists(params)) throw ESQLiteError("File [" + params + "] not exist");
  auto db = std::make_unique<TSQLiteDB>(file);
  Step.Set("ATTACH DATABASE '" + params + "' AS [param];");
  if (!db->ExecSQL("ATTACH DATABASE ? AS [param];", {params})) throw ESQLiteError(db->LastError());
  if (!CashDB.empty()) {
    Step.Set("ATTACH DATABASE '" + CashDB + "' AS [cash];");
    if (!db->ExecSQL("ATTACH DATABASE ? AS [cash];", {CashDB})) throw ESQLiteError(db->LastError());
  }
  return db;
}

// The working payments file with its parameters file as [param], the cash
// database as [cash], and the row's archive files as [arch] and [archparam],
std::unique_ptr<TSQLiteDB> OpenWorkingFilesWith(const TPayViewRow& Row, const std::string& Folder,
                                                const std::string& CashDB, TStep& Step) {
  auto db = std::make_unique<TSQLiteDB>(Folder + "payments.db");
  const std::pair<std::string, const char*> files[] = {{Folder + "payments_param.db", "[param]"},
                                                        {CashDB, "[cash]"},
                                                        {Row.FromDB, "[arch]"},
                                                        {Row.ParamsFile(), "[archparam]"}};
  for (const auto& [path, alias] : files) {
    Step.Set("ATTACH DATABASE '" + path + "' AS " + alias + ";");
    if (!platform::FileExists(path)) throw ESQLiteError("File [" + path + "] not exist");
    if (!db->ExecSQL(std::string("ATTACH DATABASE ? AS ") + alias + ";", {path})) throw ESQLiteError(db->LastError());
  }
  return db;
}

// Moves the archived row (still at -100) and its parameters into the working
// files: the columns both payments tables have are copied.
void MoveIntoWorkingFiles(TSQLiteDB& db, const TPayViewRow& Row, TStep& Step) {
  auto columns = [&db](const char* schema) {
    std::vector<std::string> names;
    if (!db.Select(std::string("PRAGMA ") + schema + ".table_info(payments);")) throw ESQLiteError(db.LastError());
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) names.push_back(q.FieldByName("name").AsString());
    return names;
  };
  const std::vector<std::string> archived = columns("arch");
  std::string list;
  for (const std::string& c : columns("main"))
    if (std::find(archived.begin(), archived.end(), c) != archived.end()) list += (list.empty() ? "" : ", ") + QuoteSQLIdent(c);
  Step.Set("INSERT INTO [main].[payments] (" + list + ") SELECT ... FROM [arch].[payments] WHERE [id] = '" + Row.Id +
           "' AND [receipt] = '" + Row.Receipt + "'; DELETE FROM [arch].[payments] ...");
  if (!TPayLifecycle(db).MoveUnprocessed(list, Row.Id, Row.Receipt)) throw ESQLiteError("Платеж уже обработан");
  Step.Set("INSERT INTO [param].[payments_param] ... FROM [archparam].[payments_param] WHERE [id] = '" + Row.Id + "'");
  PayRun(db,
         "INSERT OR REPLACE INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
         "SELECT [id], [receipt], [acc_param], [receipt_param] FROM [archparam].[payments_param] "
         "WHERE [id] = ? AND [receipt] = ?;",
         {Row.Id, Row.Receipt});
  // A row whose parameters were missing still gets its receipt written next.
  PayRun(db, "INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES (?, ?);", {Row.Id, Row.Receipt});
  Step.Set("DELETE FROM [archparam].[payments_param] WHERE [id] = '" + Row.Id + "'");
  PayRun(db, "DELETE FROM [archparam].[payments_param] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt});
}

}  // namespace

namespace {

// The card journal could not be read: told, and the action stops.
bool JournalNotRead(const TCardJournal& Journal, const std::string& Head, const char* Caption) {
  const std::string text =
      Head + "\r\nНе удалось прочитать журнал операций по карте [" + Journal.LastError() + "]\r\nПопробуйте еще раз";
  Log(text, lmError);
  PayBox(text, Caption, kMbIconError);
  return true;
}

}  // namespace

bool TPayActions::CardCancelInDoubt(const TPayViewRow& Row, const char* Head, const char* Caption) {
  TCardJournal journal(FDBFolder);
  bool read = true;
  const std::optional<TCardOp> charge = journal.CancelInDoubt(Row.Id, Row.Receipt, &read);
  // Not knowing is not "none": the row may belong to a cancel in doubt.
  if (!read) return JournalNotRead(journal, Head, Caption);
  if (!charge) return false;
  // The cancel is of what the charge took.
  const std::string text = std::string(Head) + "\r\nОтмена оплаты картой на сумму " +
                           ChargeTaken(*charge).ToString(2) + " от " + charge->DateBegin +
                           " не подтверждена терминалом" +
                           (ApprovedOtherwise(*charge)
                                ? " (" + ChargeTakenOtherwiseText(ApprovedAmount(*charge), charge->Amount, false) + ")"
                                : std::string()) +
                           "\r\nПроверьте журнал терминала и ответьте в окне "
                           "\"Незавершённые платежи\", выполнена ли отмена";
  Log(text, lmWarning);
  PayBox(text, Caption, kMbIconWarning);
  FShowUnfinished = true;
  return true;
}

bool TPayActions::CardTakenOtherwise(const TPayViewRow& Row, bool Deleting, const char* Caption) {
  const char* head = Deleting ? "Не удалось удалить платеж" : "Не удалось провести платеж";
  TCardJournal journal(FDBFolder);
  bool read = true;
  const std::optional<TCardOp> charge = journal.OpenChargeOf(Row.Id, Row.Receipt, &read);
  if (!read) return JournalNotRead(journal, head, Caption);
  if (!charge || !ApprovedOtherwise(*charge)) return false;
  // A cancel of it in doubt is answered first (CardCancelInDoubt).
  const std::optional<TCardOp> cancel = journal.CancelOf(*charge, &read);
  if (read && cancel && cancel->State == kCardOpSent) return false;
  const std::optional<Money> taken = ApprovedAmount(*charge);
  const std::string what = "Оплата картой от " + charge->DateBegin + ": " +
                           ChargeTakenOtherwiseText(taken, charge->Amount, false) + ", операция не отменена";
  const std::string way_out = ChargeTakenWayOut(taken, JsonGetString(charge->Reply, "auth_code"),
                                                JsonGetString(charge->Reply, "reference_number"));
  if (Deleting) {
    const std::string given = taken ? "Сумма " + taken->ToString(2) : std::string("Сумма, списанная терминалом,");
    if (PayAsk(what + "\r\n\r\n" + given + " возвращена на карту через меню \"Терминал карт оплаты\"?",
               Caption)) {
      Log(what + "; кассир подтвердил возврат суммы на карту", lmWarning);
      return false;
    }
  }
  const std::string text = std::string(head) + "\r\n" + what + "\r\n" + way_out;
  Log(text, lmWarning);
  PayBox(text, Caption, kMbIconWarning);
  return true;
}

namespace {
bool g_pay_action_running = false;
}  // namespace

bool PayActionRunning() { return g_pay_action_running; }

bool TPayActions::Guarded(const char* Caption, const std::function<bool()>& Action) {
  if (g_pay_action_running || (FCard && FCard->Busy())) {
    const std::string text = "Выполняется другая операция с платежом или терминалом\r\nДождитесь её завершения";
    Log(text, lmWarning);
    PayBox(text, Caption, kMbIconWarning);
    return false;
  }
  FShowUnfinished = false;
  bool result = false;
  {
    struct TRunning {
      TRunning() { g_pay_action_running = true; }
      ~TRunning() { g_pay_action_running = false; }
    } running;
    result = Action();
  }
  if (FShowUnfinished && FHooks.ShowUnfinished) {
    FShowUnfinished = false;
    FHooks.ShowUnfinished();
  }
  return result;
}

bool TPayActions::CarryOut(const TPayViewRow& Row) {
  return Guarded("Проведение платежа", [&] { return DoCarryOut(Row); });
}

bool TPayActions::Delete(const TPayViewRow& Row) {
  return Guarded("Удаление платежа", [&] { return DoDelete(Row); });
}

bool TPayActions::Cancel(const TPayViewRow& Row) {
  return Guarded("Ошибка отмены", [&] { return DoCancel(Row); });
}

bool TPayActions::DoCarryOut(const TPayViewRow& Row) {
  const char* kCaption = "Проведение платежа";
  const char* kTag = "[TMainForm.actPrintFiscalAndSendExecute] [";
  // The receipt's cash is booked in the open shift: with none, the receipt
  // would print with nowhere to book it.
  if (!ShiftCorrect("Не удалось провести платеж\r\nСмена закрыта или превысила 24 часа", kCaption)) return false;
  // Never carried out as the amount asked: told before the question.
  if (CardTakenOtherwise(Row, false, kCaption)) return false;
  if (!PayAsk(PayQuestion("Вы действительно желаете првести платеж?", Row), kCaption)) return false;
  if (CardCancelInDoubt(Row, "Не удалось провести платеж", kCaption)) return false;
  int means = 1;
  json receipt = ReceiptBase(Row, &means);
  if (receipt.is_null()) {
    PayBox("Печать чека не возможна, нет данных для печати", "Ошибка", kMbIconWarning);
    return false;
  }
  if (!FCash) return false;
  if (!FFiscal.Connect()) return false;

  bool result = false;
  bool printed = false;
  // Working-file rows record the receipt they expect before printing, as a
  // payment does, so one interrupted after the print is finished by the
  // reconciler and never printed twice.
  TPaymentRecords records(FDBFolder, FCashDB);
  TPayIntent intent;
  // The payment as its receipt's intent keeps it and as it is finished.
  json pay = {{"id", Row.Id},
              {"receipt", Row.Receipt},
              {"service", Row.ServiceId.value_or(-1)},
              {"acc", Row.Acc.value_or("")},
              {"date_pay", Row.DatePay ? FormatSQLDateTime(*Row.DatePay) : std::string()},
              {"amount_pl", Row.AmountPl.ToString(2)},
              {"amount_kl", Row.AmountKl.ToString(2)},
              {"price", Row.AmountPl.ToString(2)},
              {"shift_id", FCash->ShiftID()},
              {"operation_type", 1},
              {"settlement_account", Row.Account.value_or("")},
              {"kkm_receipt", Row.KkmReceipt.value_or(0)}};
  auto store_intent = [&]() {
    intent.Amount = Row.AmountPl;
    const json* type = JsonPath(receipt, "check_param.type");
    intent.DocType = ReceiptDocType(type && type->is_number_integer() ? type->get<int>() : 1);
    bool shift_open = false;
    const int last = FFiscal.FRDisabled() ? -1 : LastDocBeforeReceipt(FFiscal, true, &shift_open);
    intent.DocNumber = last >= 0 ? last + 1 : -1;
    intent.DocUncertain = !shift_open;
    return records.StoreIntent(pay, receipt, means, intent);
  };
  std::unique_ptr<TSQLiteDB> db;
  std::optional<TSQLiteTransaction> tx;  // ended before db closes
  TStep step;
  try {
    std::int64_t status = 0;
    std::string error;
    const std::string file = Row.FromDB.empty() ? FDBFolder + "payments.db" : Row.FromDB;
    TPayViewRow row = Row;
    bool moved = true;
    if (!ReadStatus(Row, &status, &error)) {
      Log(std::string(kTag) + "GetCurrentPayStatus] [" + error + "]", lmError);
      PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
      moved = false;
    } else if (status == kPayStatusNotProcessed && !SameFile(file, FDBFolder + "payments.db")) {
      // A row of a month archive moves into the working files first, in a
      // transaction of its own; it is then carried out as a working row.
      try {
        db = OpenWorkingFilesWith(Row, FDBFolder, FCashDB, step);
        tx.emplace(*db);
        MoveIntoWorkingFiles(*db, Row, step);
        step.Set("COMMIT");
        tx->Commit();
        step.sql.clear();
        Log("Платеж перенесен из архива в рабочие файлы [" + Row.Id + "] - [" + Row.Receipt + "]", lmWarning);
      } catch (const std::exception& e) {
        Log(std::string(kTag) + e.what() + "]", lmError);
        if (!step.sql.empty()) Log(step.sql, lmSQL);
        tx.reset();
        PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
        moved = false;
      }
      tx.reset();
      db.reset();
      row.FromDB.clear();
    }
    // A receipt already on the register finishes the payment without a second one.
    const bool gate_ok = moved && TPayReconciler(FFiscal, FCash, FDBFolder, FCashDB).MayCarryOut(row.Id, row.Receipt);
    if (moved && !ReadStatus(row, &status, &error)) {
      Log(std::string(kTag) + "GetCurrentPayStatus] [" + error + "]", lmError);
      PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
    } else if (!moved) {
    } else if (status != kPayStatusNotProcessed) {
      Log("[Платеж уже обработан]", lmWarning);
      Refresh();
      PayBox("Платеж уже обработан", kCaption, kMbIconWarning);
    } else if (!gate_ok) {
      // Its receipt waits for the register's answer.
      Log(std::string(kTag) + "Чек платежа ожидает проверки в ККМ]", lmWarning);
      PayBox("Не удалось проверить в ККМ чек этого платежа\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
    } else if (!store_intent()) {
      Log(std::string(kTag) + "Не удалось сохранить ожидаемый чек] [" + records.LastError() + "]", lmError);
      PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
    } else if (bool in_doubt = false;
               !PrintReceipt(FFiscal, receipt) &&
               !(!FFiscal.FRDisabled() && SettleFailedPrint(FFiscal, records, row.Id, row.Receipt, intent, &in_doubt))) {
      // Not printed: a receipt the register could not tell about waits for the check.
      if (in_doubt)
        PayBox("Не удалось проверить в ККМ, напечатан ли чек платежа\r\nПлатеж ожидает проверки чека в ККМ", kCaption,
               kMbIconWarning);
    } else {
      printed = true;
      int doc = -1;
      if (FFiscal.FRDisabled()) {
        *JsonPath(receipt, "kkm_info.fr_disabled", true) = true;
      } else {
        // A failed read leaves the number the receipt certainly took.
        const int d = FFiscal.GetLastDocNumber();
        doc = d >= 0 ? d : intent.DocUncertain ? -1 : intent.DocNumber;
      }
      // Marked at once: a failed update never lets it be printed again.
      if (!records.MarkPrinted(row.Id, row.Receipt, doc))
        Log(std::string(kTag) + "Не удалось отметить напечатанный чек] [" + records.LastError() + "]", lmError);
      *JsonPath(receipt, "kkm_info.doc_number", true) = doc;
      pay["kkm_receipt"] = doc;
      // The same finish as the run's: status, receipt, intent and cash in one transaction.
      TCashProcessor* cash = FCash;
      if (!records.UpdatePay(
              pay, receipt, means, json(),
              [cash](TSQLiteDB& DB, const std::string& Schema, const std::string& Account, Money Amount, int Mean,
                     int Oper) { return cash->RegisterOperationIn(DB, Schema, Account, Amount, Mean, Oper); }))
        throw ESQLiteError(records.LastError());
      result = true;
      if (FHooks.QueueSendPays) FHooks.QueueSendPays();
      Log("Произведено проведение не обработанного платежа [" + Num(row.ServiceId) + "] - [" + row.Acc.value_or("") +
          "] - [" + row.AmountPl.ToString(2) + "] - [" + PayMeansText(means) + "]");
      Refresh();
    }
  } catch (const std::exception& e) {
    Log(std::string(kTag) + e.what() + "]", lmError);
    if (!step.sql.empty()) Log(step.sql, lmSQL);
    tx.reset();
    std::string text = "Не удалось провести платеж\r\n";
    if (printed) {
      // The receipt is on the register: the payment is kept for support.
      json pay = PayRowJson(Row);
      pay["server_status"] = kPayStatusToSend;
      pay["receipt_param"] = receipt;
      const std::string saved = WriteFailedPays(FCtx.Files.PaysPath, "not_saved", FCtx.Cashier.PointNum,
                                                std::chrono::system_clock::now(), json::array({pay}));
      if (saved.empty()) Log(std::string(kTag) + "Не удалось сохранить платеж в " + FCtx.Files.PaysPath + "]", lmError);
      text += "Чек платежа напечатан, платеж не сохранен в БД\r\n";
    }
    PayBox(text + "Обратитесь в службу поддержки", kCaption, kMbIconWarning);
  }
  tx.reset();
  db.reset();
  FFiscal.Disconnect();
  // A charge whose answer was lost, carried out: its row of the card
  // operations file.
  if (result) TCardJournal(FDBFolder).TieCarriedOutCharges();
  if (FHooks.LoadKKMInfo) FHooks.LoadKKMInfo();
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  return result;
}

bool TPayActions::DoDelete(const TPayViewRow& Row) {
  const char* kCaption = "Удаление платежа";
  const char* kTag = "[TMainForm.actDeletePayExecute] [";
  const int means = PayMeans(Row);
  auto permitted = [this](const char* p) { return FHooks.CheckPermission && FHooks.CheckPermission(p); };
  if (means != 1 && FSettings.POSCardEnabled && FCard && !permitted("cancel_pay")) return false;
  if (!permitted("delete_broken_pay")) return false;
  if (!PayAsk(PayQuestion("Вы действительно желаете удалить платеж?", Row), kCaption)) return false;
  if (CardCancelInDoubt(Row, "Не удалось удалить платеж", kCaption)) return false;
  if (CardTakenOtherwise(Row, true, kCaption)) return false;
  // The check first: a receipt found on the register finishes the payment,
  // one that still waits for the register's answer keeps it.
  const bool waits = PayReceiptWaits(FFiscal, FCash, FDBFolder, FCashDB, Row.Id, Row.Receipt);

  std::int64_t status = 0;
  std::string error;
  if (!ReadStatus(Row, &status, &error)) {
    Log(std::string(kTag) + "GetCurrentPayStatus] [" + error + "]", lmError);
    PayBox("Не удалось удалить платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
    return false;
  }
  if (status != kPayStatusNotProcessed) {
    Log("[Платеж уже обработан]", lmWarning);
    Refresh();
    PayBox("Платеж уже обработан", kCaption, kMbIconWarning);
    return false;
  }
  if (waits) {
    Log(std::string(kTag) + "Чек платежа ожидает проверки в ККМ]", lmWarning);
    PayBox(
        "Не удалось удалить платеж\r\nЧек этого платежа ожидает ответа ККМ\r\nУдаление невозможно до проверки чека в "
        "ККМ",
        kCaption, kMbIconWarning);
    return false;
  }
  std::unique_ptr<TSQLiteDB> db;
  std::optional<TSQLiteTransaction> tx;  // ended before db closes
  TStep step;
  bool result = false;
  try {
    db = OpenRowFiles(Row, FDBFolder, std::string(), step);
    tx.emplace(*db);
    step.Set("DELETE FROM [payments] WHERE [id] = '" + Row.Id + "' AND [receipt] = '" + Row.Receipt + "'");
    if (!TPayLifecycle(*db).DeleteUnprocessed(Row.Id, Row.Receipt)) throw ESQLiteError("Платеж уже обработан");
    step.Set("DELETE FROM [param].[payments_param] WHERE [id] = '" + Row.Id + "'");
    PayRun(*db, "DELETE FROM [param].[payments_param] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt});
    step.Set("COMMIT");
    tx->Commit();
    result = true;
    Log("Произведено удаление не обработанного платежа [" + Num(Row.ServiceId) + "] - [" + Row.Acc.value_or("") +
        "] - [" + Row.AmountPl.ToString(2) + "] [" + PayMeansText(means) + "]");
    Refresh();
  } catch (const std::exception& e) {
    Log(std::string(kTag) + e.what() + "]", lmError);
    if (!step.sql.empty()) Log(step.sql, lmSQL);
    tx.reset();
    PayBox("Не удалось удалить платеж\r\nОбратитесь в службу поддержки", kCaption, kMbIconWarning);
  }
  return result;
}

namespace {

// The sale's codes the card payment stored ("acc_param.pay_card_info");
// the placeholders where it keeps none.
std::pair<std::string, std::string> SaleCodes(const TPayViewRow& Row) {
  std::pair<std::string, std::string> codes{"XXXXXX", "XXXXXXXXXXXX"};
  const json acc = ParseObject(Row.AccParam);
  const json* info = acc.is_object() ? JsonPath(acc, "pay_card_info") : nullptr;
  if (!info || !info->is_object()) return codes;
  const std::string auth = JsonGetString(*info, "auth_code"), rrn = JsonGetString(*info, "ref_num");
  // A payment taken on a stand-alone terminal keeps "n/a".
  if (!auth.empty() && auth != "n/a" && !rrn.empty() && rrn != "n/a") codes = {auth, rrn};
  return codes;
}

}  // namespace

TServerPayState ServerPayStatus(const std::function<json(const json&)>& Online, std::int64_t ServerId) {
  TServerPayState state;
  if (!Online || ServerId <= 0) return state;
  const json reply = Online(json{{"type", "check_pays"}, {"pays", json::array({{{"server_id", ServerId}}})}});
  const json* pays = reply.is_object() ? JsonPath(reply, "pays") : nullptr;
  if (!pays || !pays->is_array()) return state;
  state.Answered = true;
  for (const json& p : *pays) {
    if (!p.is_object() || !p.contains("server_id") || !p.contains("server_status")) continue;
    if (ReplyInt(p["server_id"]) == ServerId) state.Status = ReplyInt(p["server_status"]);
  }
  return state;
}

namespace {

// How long ago (ms) the payment's intent was written; nothing when unknown.
std::optional<double> IntentAgeMs(const std::string& PaymentsDB, const std::string& Id, const std::string& Receipt) {
  try {
    TSQLiteDB db(PaymentsDB);
    if (db.Select("SELECT (julianday('now', 'localtime') - julianday([date_intent])) * 86400000.0 FROM "
                  "[pay_intents] WHERE [id] = ? AND [receipt] = ?;",
                  {Id, Receipt}) &&
        !db.Query().IsEmpty() && !db.Query().Fields(0).IsNull())
      return db.Query().Fields(0).AsFloat();
  } catch (const std::exception& e) {
    Log("[TMainForm.actCancelPayServerExecute] [" + std::string(e.what()) + "]", lmError);
  }
  return std::nullopt;
}

// Whether the status list of the server marks the status final.
bool FinalStatus(const std::string& PaymentsDB, std::int64_t Status) {
  try {
    TSQLiteDB db(PaymentsDB);
    return db.Select("SELECT [is_final] FROM [payments_statuses] WHERE [status] = ?;", {Status}) &&
           !db.Query().IsEmpty() && db.Query().Fields(0).AsInteger() != 0;
  } catch (const std::exception& e) {
    Log("[TMainForm.actCancelPayServerExecute] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

}  // namespace

TAskedCancelState AskedCancelState(const TServerPayState& State, std::optional<std::int64_t> StatusAsked,
                                   const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                                   bool CancelWaiting) {
  if (!State.Answered || !State.Status) return TAskedCancelState::Unknown;
  const std::int64_t status = *State.Status;
  if (status == kPayStatusCancelled) return TAskedCancelState::Cancelled;
  if (status == kPayStatusCancelWaiting) return TAskedCancelState::ProviderWaits;
  const std::string payments = DBFolder + "payments.db";
  if (status <= 0 || (status != StatusAsked.value_or(0) && !FinalStatus(payments, status)))
    return TAskedCancelState::Undecided;
  if (CancelWaiting) return TAskedCancelState::NotCancelled;
  return CancelRequestMayRun(DBFolder, Id, Receipt) ? TAskedCancelState::MayRun : TAskedCancelState::NotCancelled;
}

bool CancelRequestMayRun(const std::string& DBFolder, const std::string& Id, const std::string& Receipt) {
  const std::optional<double> age = IntentAgeMs(DBFolder + "payments.db", Id, Receipt);
  // Dated ahead of the clock, which was set back since: the wait counts
  // from now, not from when the clock catches up.
  if (age && *age < 0) TPaymentRecords(DBFolder).RenewCancelAsked(Id, Receipt);
  return !(age && *age >= TConnect().TimeoutMs());
}

TCardOutcome TPayActions::RefundOnTerminal(Money Amount, const std::string& AuthorizationCode,
                                           const std::string& ReferenceNumber) {
  if (!FCard) {
    const std::string text = "[POS терминал] Модуль работы с картами не инициализирован, возврат не выполнен";
    Log(text, lmError);
    PayBox(text, "ОШИБКА", kMbOk);
    return TCardOutcome::Refused;
  }
  FCard->Return(Amount, AuthorizationCode, ReferenceNumber);
  const TCardOutcome outcome = FCard->LastOutcome();
  if (outcome == TCardOutcome::Done) return outcome;
  if (FCard->LastNotSent()) {
    // Not sent: the binding was busy, or its record could not be written
    // (the journal says why).
    const auto* journal = dynamic_cast<const TCardJournal*>(FCard->Journal());
    const std::string why = !FCard->LastMsg().empty() ? FCard->LastMsg()
                            : journal && !journal->LastError().empty()
                                ? journal->LastError()
                                : std::string("журнал операций по карте недоступен");
    const std::string text =
        "[POS терминал] Возврат по карте не отправлен в терминал: " + why +
        (why.find("plastic_cards.db") != std::string::npos
             ? "\r\nПроверьте, что файл доступен программе (права на чтение и запись, свободное место на диске, файл "
               "не занят другой программой), и повторите отмену платежа"
             : "\r\nУстраните причину и повторите отмену платежа") +
        ": сервер повторно не запрашивается";
    Log(text, lmError);
    PayBox(text, "ОШИБКА", kMbOk);
    return outcome;
  }
  const std::string text = outcome == TCardOutcome::Unknown
                               ? "[POS терминал] Нет окончательного ответа терминала, результат возврата не известен"
                               : "[POS терминал] Операция отмены платежа отклонена!" +
                                     (FCard->LastMsg().empty() ? std::string() : "\r\n" + FCard->LastMsg());
  Log(text, lmError);
  PayBox(text, "ОШИБКА", kMbOk);
  return outcome;
}

namespace {

// A month archive's folder name: "yyyyMM".
bool MonthFolder(const std::string& Name) {
  return Name.size() == 6 && std::all_of(Name.begin(), Name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parameters file beside a payments file: "payments_param<yyyyMM>.db"
// in a month archive, "payments_param.db" elsewhere.
std::string ParamsFileBeside(const std::string& PaymentsFile) {
  const std::string folder = platform::ExtractFilePath(PaymentsFile);
  const std::string month = platform::ExtractFileName(platform::ExcludeTrailingSlash(folder));
  return folder + (MonthFolder(month) ? "payments_param" + month + ".db" : std::string("payments_param.db"));
}

// Whether the file's table holds the row: false for a file or a table that
// is not there, nullopt for a file that cannot be read.
std::optional<bool> HoldsRow(const std::string& File, const char* Table, const std::string& Id,
                             const std::string& Receipt) {
  if (File.empty() || !platform::FileExists(File)) return false;
  try {
    TSQLiteDB db(File);
    if (!db.Select("SELECT 1 FROM [sqlite_master] WHERE [type] = 'table' AND [name] = ?;", {std::string(Table)}))
      throw ESQLiteError(db.LastError());
    if (db.Query().IsEmpty()) return false;
    if (!db.Select("SELECT 1 FROM " + QuoteSQLIdent(Table) + " WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
      throw ESQLiteError(db.LastError());
    return !db.Query().IsEmpty();
  } catch (const std::exception& e) {
    Log("[FindPaymentFiles] [" + File + "] [" + e.what() + "]", lmError);
    return std::nullopt;
  }
}

}  // namespace

TPaymentFiles FindPaymentFiles(const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                               const std::string& Hint) {
  const std::string folder = platform::IncludeTrailingSlash(DBFolder);
  std::vector<std::string> files;
  if (!Hint.empty()) files.push_back(Hint);
  files.push_back(folder + "payments.db");
  std::vector<std::string> months;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder + "Backup", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && MonthFolder(it->path().filename().string()))
      months.push_back(it->path().filename().string());
  std::sort(months.rbegin(), months.rend());
  for (const std::string& m : months) files.push_back(folder + "Backup/" + m + "/payments" + m + ".db");
  for (const std::string& f : files) {
    if (HoldsRow(f, "payments", Id, Receipt) != true) continue;
    // The split moves the parameters after the payments, in a transaction
    // of its own: stopped between the two, they stay in the working file.
    // A file that cannot be read is named all the same: its reader fails
    // rather than take the row for missing.
    TPaymentFiles found{f, std::string()};
    for (const std::string& p : {ParamsFileBeside(f), folder + "payments_param.db"})
      if (HoldsRow(p, "payments_param", Id, Receipt) != false) {
        found.Params = p;
        break;
      }
    return found;
  }
  return {};
}

std::pair<std::string, std::string> StoredSaleCodes(const std::string& DBFolder, const std::string& Id,
                                                    const std::string& Receipt, const std::string& Hint) {
  TPayViewRow row;
  try {
    const TPaymentFiles files = FindPaymentFiles(DBFolder, Id, Receipt, Hint);
    if (!files.Params.empty()) {
      TSQLiteDB db(files.Params);
      if (db.Select("SELECT [acc_param] FROM [payments_param] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}) &&
          !db.Query().IsEmpty() && !db.Query().Fields(0).IsNull())
        row.AccParam = db.Query().Fields(0).AsString();
    }
  } catch (const std::exception& e) {
    Log("[StoredSaleCodes] [" + std::string(e.what()) + "]", lmError);
  }
  return SaleCodes(row);
}

bool RecordCancel(const TCancelRecord& Cancel, int Doc, TCashProcessor& Cash, const std::string& DBFolder,
                  const std::string& CashDB, std::string* Error, std::string* Sql) {
  const std::string folder = platform::IncludeTrailingSlash(DBFolder);
  const std::string cash_db = CashDB.empty() ? folder + "cash.db" : CashDB;
  std::unique_ptr<TSQLiteDB> db;
  std::optional<TSQLiteTransaction> tx;  // ended before db closes
  TStep step;
  try {
    const std::string& id = Cancel.Id;
    const std::string& receipt = Cancel.Receipt;
    // The cancellation row and its parameters go into the working files;
    // the payment's own row is updated where it lives now, which may be a
    // month archive the split moved it into since the cancel began.
    step.Set("SELECT 1 FROM [payments] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt + "'");
    const TPaymentFiles where = FindPaymentFiles(folder, id, receipt, Cancel.FromDb);
    if (where.Payments.empty())
      throw ESQLiteError("Платеж [" + id + "] - [" + receipt + "] не найден ни в рабочих файлах, ни в архиве");
    const std::string& file = where.Payments;
    const bool own = SameFile(file, folder + "payments.db");
    // The parameters are found on their own: beside the payment, or still
    // in the working file; none anywhere leaves the copy empty.
    const bool params_working = !where.Params.empty() && SameFile(where.Params, folder + "payments_param.db");
    db = std::make_unique<TSQLiteDB>(folder + "payments.db");
    std::vector<std::pair<std::string, std::string>> attach = {{folder + "payments_param.db", "param"},
                                                               {cash_db, "cash"}};
    if (!own) attach.emplace_back(file, "src");
    if (!where.Params.empty() && !params_working) attach.emplace_back(where.Params, "srcparam");
    for (const auto& [path, alias] : attach) {
      step.Set("ATTACH DATABASE '" + path + "' AS [" + alias + "];");
      if (!platform::FileExists(path)) throw ESQLiteError("File [" + path + "] not exist");
      if (!db->ExecSQL("ATTACH DATABASE ? AS " + QuoteSQLIdent(alias) + ";", {path})) throw ESQLiteError(db->LastError());
    }
    const std::string src_param = params_working ? "[param]" : "[srcparam]";
    std::string new_id = platform::GuidToString(NewGUID());
    new_id.erase(std::remove_if(new_id.begin(), new_id.end(), [](char c) { return c == '-' || c == '{' || c == '}'; }),
                 new_id.end());
    tx.emplace(*db);
    step.Set("INSERT INTO [payments] ... SELECT ... FROM " + std::string(own ? "[main]" : "[src]") +
             ".[payments] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt + "'; UPDATE ... -> 105, [cancel_id] = "
             "last_insert_rowid() ...");
    TPayLifecycle::TCancel c;
    c.Id = id;
    c.Receipt = receipt;
    c.NewId = new_id;
    c.ServerId = Cancel.ServerId ? TSQLParam(*Cancel.ServerId) : TSQLParam(nullptr);
    // Booked in the shift open now, the one its return receipt printed in (a
    // cancel whose return receipt may be on the register holds the shift's
    // close): a closed shift's books never change.
    if (!Cash.ShiftOpened()) throw ESQLiteError("Смена закрыта, отмена будет записана после открытия смены");
    const std::int64_t shift = Cash.ShiftID();
    c.ShiftId = shift;
    c.OperationType = Cancel.Type;
    c.PaymentMean = Cancel.Means.value_or(1);
    c.KkmReceipt = Doc;
    c.PersonId = Cancel.PersonId;
    c.InitialId = Cancel.RowId ? TSQLParam(*Cancel.RowId) : TSQLParam(nullptr);
    // The payment's rowid where it lives now: a move into an archive, or the
    // compaction after it, numbers the rows anew.
    if (db->Select("SELECT [rowid] FROM " + std::string(own ? "[main]" : "[src]") +
                       ".[payments] WHERE [id] = ? AND [receipt] = ?;",
                   {id, receipt}) &&
        !db->Query().IsEmpty())
      c.InitialId = db->Query().Fields(0).AsInteger();
    if (TPayLifecycle(*db).Cancel(own ? "main" : "src", c) == 0)
      throw ESQLiteError("Платеж не найден или уже отменен");
    if (where.Params.empty()) {
      Log("Параметры платежа [" + id + "] - [" + receipt +
              "] не найдены ни рядом с платежом, ни в рабочем файле; параметры отмены записаны пустыми",
          lmWarning);
    } else {
      step.Set("INSERT INTO [param].[payments_param] ... FROM " + src_param + ".[payments_param] WHERE [id] = '" + id +
               "'");
      PayRun(*db,
             "INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
             "SELECT ?, [p].[receipt], [p].[acc_param], [p].[receipt_param] FROM " +
                 src_param + ".[payments_param] AS [p] WHERE [p].[id] = ? AND [p].[receipt] = ?;",
             {new_id, id, receipt});
    }
    step.Set("INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES ('" + new_id + "', '" + receipt +
             "')");
    PayRun(*db, "INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES (?, ?);", {new_id, receipt});
    step.Set("DELETE FROM [pay_intents] WHERE [id] = '" + id + "' AND [receipt] = '" + receipt + "'");
    PayRun(*db, "DELETE FROM [main].[pay_intents] WHERE [id] = ? AND [receipt] = ?;", {id, receipt});
    // The money leaving the till, with the cancellation or not at all.
    step.Set("cash registration");
    bool parsed = false;
    const Money amount = Money::Parse(Cancel.AmountPl, &parsed);
    if (!parsed || !Cash.RegisterOperationIn(*db, "cash", Cancel.Account, amount,
                                             static_cast<int32_t>(c.PaymentMean),
                                             static_cast<int32_t>(c.OperationType), static_cast<int32_t>(shift)))
      throw ESQLiteError("Не удалось зарегистрировать отмену платежа в кассе");
    step.Set("COMMIT");
    tx->Commit();
    return true;
  } catch (const std::exception& e) {
    tx.reset();
    if (Error) *Error = e.what();
    if (Sql) *Sql = step.sql;
    return false;
  }
}

std::optional<Money> TPayActions::GivenBackShort(const TPayViewRow& Row) const {
  std::vector<TStoredIntent> intents;
  if (!TPaymentRecords(FDBFolder, FCashDB).ReadIntents(&intents)) return std::nullopt;
  for (const TStoredIntent& i : intents) {
    if (!i.IsCancel() || i.CancelAsked() || i.Id != Row.Id || i.Receipt != Row.Receipt ||
        !i.CancelRecord().CardRefund)
      continue;
    TCardJournal journal(FDBFolder);
    const std::string ref = Row.Id + "/" + Row.Receipt;
    bool read = true;
    const std::optional<TCardOp> last = journal.Last(ref, "return", &read);
    // A refund still in doubt is asked about first: the rest is not known yet.
    const Money given = read && last && last->State != kCardOpSent ? journal.Refunded(ref, &read) : Money();
    if (read && given > Money() && given < Row.AmountPl) return given;
  }
  return std::nullopt;
}

bool TPayActions::DoCancel(const TPayViewRow& Row) {
  const char* kCaption = "Ошибка отмены";
  const char* kTag = "[TMainForm.actCancelPayServerExecute] ";
  if (!ShiftCorrect("Отмена платежа не возможна\r\nСмена закрыта или превысила 24 часа", kCaption)) return false;
  const int means = PayMeans(Row);
  // The repeat of a cancel whose card refund was given back short sends
  // the rest: the question names it.
  std::string question = PayQuestion("Вы действительно желаете отменить платеж?", Row);
  if (const std::optional<Money> given = GivenBackShort(Row))
    question += "\r\nВозвращено по карте:\t    " + given->ToString(2) + "\r\nОстаток к возврату по карте:\t    " +
                (Row.AmountPl - *given).ToString(2);
  if (!PayAsk(question, "Отмена платежа")) return false;
  json receipt = ReturnReceipt(Row);
  if (receipt.is_null()) {
    PayBox("Отмена платежа не возможна\r\nНет данных для отмены платежа", kCaption, kMbIconError);
    return false;
  }
  if (Row.CancelId) {
    PayBox("Отмена платежа не возможна\r\nПлатеж уже отменен", kCaption, kMbIconError);
    return false;
  }
  const std::string account = Row.Account.value_or("");
  const std::string amount = Row.AmountPl.ToString(2);
  TPaymentRecords records(FDBFolder, FCashDB);
  // A cancel the server accepted earlier that is not finished (its refund,
  // its return receipt or its record): it is finished from what was kept,
  // without asking the server again.
  std::optional<TStoredIntent> pending;
  {
    std::vector<TStoredIntent> intents;
    if (!records.ReadIntents(&intents)) {
      PayBox("Не удалось произвести отмену платежа\r\nНе удалось прочитать незавершенные чеки [" + records.LastError() +
                 "]\r\nПопробуйте еще раз",
             kCaption, kMbIconError);
      return false;
    }
    for (TStoredIntent& i : intents)
      if (i.IsCancel() && i.Id == Row.Id && i.Receipt == Row.Receipt) pending = std::move(i);
  }
  // A cancel asked of the server earlier whose answer was never kept: the
  // server is asked for the payment's state before anything else.
  std::optional<TStoredIntent> asked;
  if (pending && pending->CancelAsked()) {
    asked = std::move(pending);
    pending.reset();
  }
  // A card payment is refunded on the terminal after the server cancelled
  // it, once: the journal tells a repeat what the terminal did. A kept
  // cancel refunds as it was begun, whatever the settings say now.
  const bool card_refund = pending  ? pending->CancelRecord().CardRefund
                           : asked ? asked->CancelRecord().CardRefund
                                   : means != 1 && FSettings.POSCardEnabled && FSettings.AutoActCancelClosed;
  TCardJournal journal(FDBFolder);
  const std::string refund_ref = Row.Id + "/" + Row.Receipt;
  auto permitted = [this]() {
    return !FSettings.CheckDeleteBrokenPay || (FHooks.CheckPermission && FHooks.CheckPermission("delete_broken_pay"));
  };
  if (means == 1) {
    if (Row.AmountPl > FCash->GetAccountCashInfo(account).EndCashSumm) {
      Log("Не достаточно наличности в кассе по коду " + account + " при отмене платежа", lmWarning);
      PayBox("Не достаточно наличности в кассе по коду " + account + "\r\nОтмена не возможна!", "Отмена платежа",
             kMbIconWarning);
      return false;
    }
  } else if (card_refund) {
    if (!permitted()) return false;
  } else if (!FSettings.POSCardEnabled) {
    if (!permitted()) return false;
    PayBox("Оплата была произведена по безналичному расчёту!", "ВНИМАНИЕ!", kMbIconError);
    Log("Возврат безналичного платежа без использования платёжного терминала", lmWarning);
  }
  // A refund begun with no cancel kept for it (a desk that kept the cancel
  // only after the refund): never sent again.
  bool refunded_before = false;
  // A journal that cannot be read is not an empty one: nothing is refunded
  // or cancelled on a guess.
  auto unread = [&]() {
    const std::string text = "Отмена платежа не возможна\r\nНе удалось прочитать журнал операций по карте [" +
                             journal.LastError() + "]\r\nПопробуйте еще раз";
    Log(text, lmError);
    PayBox(text, kCaption, kMbIconError);
    return false;
  };
  if (!pending && card_refund) {
    bool read = true;
    const std::optional<TCardOp> last = journal.Last(refund_ref, "return", &read);
    if (!read) return unread();
    if (last && last->State == kCardOpSent) {
      const std::string text =
          "Отмена платежа не возможна\r\nВозврат по карте на сумму " + amount +
          " был начат, ответ терминала не получен\r\nПроверьте операции терминала и обратитесь в службу поддержки";
      Log(text, lmError);
      PayBox(text, kCaption, kMbIconError);
      return false;
    }
    refunded_before = last && last->State == kCardOpDone;
  }
  // The return receipt takes the register's next document: the check of
  // interrupted receipts comes first.
  if (!CheckBeforeRegisterDocument(FFiscal, FCash, FDBFolder, FCashDB)) return false;

  bool refunded = refunded_before;
  // After the terminal refunded the card, every failure says so.
  auto fail = [&](std::string text, const char* caption, int kind) {
    if (refunded) {
      text += "\r\nСредства по карте уже возвращены через терминал!";
      Log(text, lmError);
    } else {
      Log(text, lmWarning);
    }
    PayBox(text, caption, kind);
  };

  // The check may just have recorded a cancel kept from before.
  try {
    TSQLiteDB src(Row.FromDB.empty() ? FDBFolder + "payments.db" : Row.FromDB);
    if (src.Select("SELECT [cancel_id] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt}) &&
        !src.Query().IsEmpty() && !src.Query().Fields(0).IsNull()) {
      Refresh();
      if (pending) {
        // The cancel kept from before, finished by the check without a print.
        if (const std::optional<TCardOp> refund = journal.Last(refund_ref, "return");
            refund && refund->State == kCardOpDone)
          Log("Возврат по карте для платежа [" + Num(Row.ServerId) + "] уже выполнен, повторно не выполняется",
              lmWarning);
        Log("Произведена отмена платежа [" + Num(Row.ServerId) + "]");
        return true;
      }
      // A mark of a request whose cancel is recorded waits for nothing.
      if (asked) records.DropCancelAsked(Row.Id, Row.Receipt);
      PayBox("Отмена платежа не возможна\r\nПлатеж уже отменен", kCaption, kMbIconError);
      return false;
    }
  } catch (const std::exception& e) {
    Log(std::string(kTag) + "[" + e.what() + "]", lmError);
  }
  const std::string server_id = Num(Row.ServerId);
  const auto codes = SaleCodes(Row);
  TCancelRecord cancel;
  bool confirmed = false;  // the cashier confirmed the refund in this attempt
  if (pending) {
    cancel = pending->CancelRecord();
    receipt = pending->StoredReceipt;
    Log("Отмена платежа [" + server_id + "] уже принята сервером и не завершена; повторный запрос не отправляется",
        lmWarning);
  } else {
    if (card_refund && !refunded_before && !FCard) {
      // No refund can follow the server's cancel: it is not asked.
      const std::string text = "Отмена платежа не возможна\r\n[POS терминал] Модуль работы с картами не "
                               "инициализирован, возврат не выполнен";
      Log(text, lmError);
      PayBox(text, kCaption, kMbIconError);
      return false;
    }
    if (card_refund && !refunded_before) {
      // The cashier confirms the refund before the server is asked.
      Log("Возврат безналичного платежа", lmWarning);
      if (FHooks.ConfirmRefund && !FHooks.ConfirmRefund(Row.AmountPl, codes.first, codes.second)) {
        Log("Возврат по карте не подтвержден кассиром, отмена платежа [" + server_id + "] не выполнена", lmWarning);
        return false;
      }
      confirmed = true;
    }
    Log("Производится отмена платежа [" + server_id + "] [" + Row.Acc.value_or("") + "] [" + amount + "]");
    // What recording the cancel needs, kept with the mark before the
    // request and with the server's answer after it.
    cancel.Id = Row.Id;
    cancel.Receipt = Row.Receipt;
    cancel.FromDb = Row.FromDB;
    cancel.ParamsFile = Row.ParamsFile();
    cancel.RowId = Row.RowId;
    cancel.Account = account;
    cancel.AmountPl = amount;
    cancel.Means = means;
    cancel.Type = JsonGetInt(receipt, "check_param.type", 3);
    cancel.PaymentServerId = server_id;
    cancel.ShiftId = FCash->ShiftID();
    cancel.PersonId = FCtx.Cashier.PersonID;
    cancel.CardRefund = card_refund && !refunded_before;
    cancel.StatusAsked = Row.ServerStatus;
    TPayIntent none;
    none.Amount = Row.AmountPl;
    none.DocType = "return";
    json reply;
    bool ask = true;  // "cancel_pay" is sent
    const char* kWaitText =
        "Платеж ожидает отмены у поставщика\r\nПроизведите отмену платежа после принятия окончательного статуса";
    // The server said 115: the mark is kept as waiting for the provider.
    auto wait_provider = [&]() {
      if (!records.SetCancelWaiting(Row.Id, Row.Receipt))
        Log(std::string(kTag) + "Не удалось отметить ожидание отмены у поставщика [" + records.LastError() + "]",
            lmError);
      fail(kWaitText, "Ожидание отмены", kMbIconInformation);
      return false;
    };
    if (asked) {
      // Asked before without a final answer: the payment's state on the
      // server tells whether it cancelled; a cancel is never asked twice blind.
      const TServerPayState state = ServerPayStatus(FHooks.OnlineRequest, Row.ServerId.value_or(0));
      if (!state.Answered || !state.Status) {
        fail(std::string("Не удалось произвести отмену платежа\r\nОтмена платежа уже запрошена, ответ сервера не "
                         "получен: ") +
                 (state.Answered ? "сервер не сообщил состояние платежа" : "не удалось узнать у сервера состояние платежа") +
                 "\r\nПроверьте соединение с интернет и повторите попытку позже",
             kCaption, kMbIconError);
        return false;
      }
      const std::int64_t status = *state.Status;
      const TAskedCancelState verdict =
          AskedCancelState(state, asked->CancelStatusAsked(), FDBFolder, Row.Id, Row.Receipt, asked->CancelWaiting());
      switch (verdict) {
        case TAskedCancelState::ProviderWaits: return wait_provider();
        case TAskedCancelState::Cancelled:
          Log("Отмена платежа [" + server_id +
                  "] уже принята сервером (статус платежа на сервере [105]); повторный запрос не отправляется",
              lmWarning);
          reply = {{"error", 0}, {"server_status", kPayStatusCancelled}};
          ask = false;
          break;
        case TAskedCancelState::NotCancelled:
          Log("Сервер не отменил платеж [" + server_id + "] (статус платежа на сервере [" + std::to_string(status) +
                  "]), отмена запрашивается снова",
              lmWarning);
          // The new request is the one that may still run from now on.
          if (!records.RenewCancelAsked(Row.Id, Row.Receipt)) {
            fail("Отмена платежа не возможна\r\nНе удалось записать запрос отмены [" + records.LastError() +
                     "]\r\nСервер не запрашивался, повторите попытку",
                 kCaption, kMbIconError);
            return false;
          }
          break;
        case TAskedCancelState::MayRun:
          fail("Отмена платежа уже запрошена, ответ сервера не получен\r\nСервер еще может выполнять отмену. "
               "Повторите попытку позже",
               kCaption, kMbIconWarning);
          return false;
        default: {
          const std::string text =
              "Не удалось произвести отмену платежа\r\nОтвет сервера на отмену не получен, "
              "статус платежа на сервере [" +
              std::to_string(status) + "]\r\nПовторите попытку позже";
          fail(text, kCaption, kMbIconError);
          return false;
        }
      }
    } else if (!records.MarkCancelAsked(Row.Id, Row.Receipt, none, means, cancel, receipt)) {
      // Not marked: the server is not asked, so no answer of it can be lost.
      fail("Отмена платежа не возможна\r\nНе удалось записать запрос отмены [" + records.LastError() +
               "]\r\nСервер не запрашивался, повторите попытку",
           kCaption, kMbIconError);
      return false;
    } else {
      Reached("cancel marked");
    }
    if (ask) {
      const json request = {{"type", "cancel_pay"},
                            {"service", Row.ServiceId.value_or(0)},
                            {"server_id", server_id},
                            {"point_time", FormatLocalDateTime(std::chrono::system_clock::now())},
                            {"person_id", static_cast<std::int64_t>(FCtx.Cashier.PersonID)},
                            {"shift_id", FCash->ShiftGUIDStr()}};
      reply = FHooks.OnlineRequest ? FHooks.OnlineRequest(request) : json::object();
    }
    if (!reply.is_object() || reply.empty() || !reply.contains("error")) {
      // The server may have cancelled: the mark stays for the next attempt.
      fail("Не удалось получить ответ сервера на отмену платежа\r\nОтмена могла быть выполнена: при повторе отмены "
           "состояние платежа будет запрошено у сервера",
           kCaption, kMbIconError);
      return false;
    }
    const auto error = ReplyInt(reply["error"]);
    if (!error || *error != 0) {
      const std::string refused = "Не удалось произвести отмену платежа\r\n" + JsonGetString(reply, "display_msg");
      // Refused. A server that cancelled on an earlier request (or on another
      // host) refuses the repeat: its state decides before the mark goes.
      const TServerPayState state = ServerPayStatus(FHooks.OnlineRequest, Row.ServerId.value_or(0));
      if (!state.Answered) {
        fail(refused + "\r\nСостояние платежа на сервере не получено: при повторе отмены оно будет запрошено у сервера",
             kCaption, kMbIconError);
        return false;
      }
      if (state.Status == kPayStatusCancelWaiting) return wait_provider();
      if (state.Status == kPayStatusCancelled) {
        Log("Сервер отказал в отмене платежа [" + server_id + "] [" + JsonGetString(reply, "display_msg") +
                "], но платеж на сервере отменен (статус [105]); отмена завершается",
            lmWarning);
        reply = {{"error", 0}, {"server_status", kPayStatusCancelled}};
        ask = false;
      } else {
        // Nothing was cancelled.
        if (!records.DropCancelAsked(Row.Id, Row.Receipt))
          Log(std::string(kTag) + "Не удалось снять отметку запроса отмены [" + records.LastError() + "]", lmError);
        fail(refused, kCaption, kMbIconError);
        return false;
      }
    }
    const auto status = reply.contains("server_status") ? ReplyInt(reply["server_status"]) : std::nullopt;
    if (status == kPayStatusCancelWaiting) return wait_provider();
    if (status != kPayStatusCancelled) {
      fail("Не удалось произвести отмену платежа\r\nСервер вернул статус отмены [" +
               (reply.contains("server_status") ? JsonWrite(reply["server_status"], JsonOrder::Name, false) : "") +
               "]",
           kCaption, kMbIconError);
      return false;
    }
    if (refunded_before)
      Log("Возврат по карте для платежа [" + server_id + "] уже выполнен, повторно не выполняется", lmWarning);
    std::optional<std::int64_t> new_server_id;
    if (!ask) {
      // Learnt from the payment's state: the cancellation's own number is not known.
      Log(std::string(kTag) + "Номер транзакции отмены платежа [" + server_id +
              "] не известен (ответ на отмену не получен), не записывается",
          lmWarning);
    } else if (const auto sid = reply.contains("server_id") ? ReplyInt(reply["server_id"]) : std::nullopt) {
      new_server_id = *sid;
    } else {
      Log(std::string(kTag) + "Номер транзакции отмены не число [" +
              (reply.contains("server_id") ? JsonWrite(reply["server_id"], JsonOrder::Name, false) : "") + "]",
          lmWarning);
    }
    cancel.ServerId = new_server_id;
    cancel.Reply = reply;
    // Kept as soon as the server cancelled, before the terminal or the
    // register is asked: a repeat or the check at start-up finishes it
    // without asking the server again. It takes the place of the mark.
    if (!records.StoreCancelIntent(Row.Id, Row.Receipt, none, means, cancel, receipt)) {
      fail(std::string("Платеж отменен на сервере, ") +
               (card_refund && !refunded_before ? "возврат по карте не выполнен, " : "") +
               "чек возврата не напечатан\r\nНе удалось записать отмену [" + records.LastError() +
               "]\r\nОбратитесь в службу поддержки",
           "Ошибка сохранения платежа", kMbIconError);
      return false;
    }
    Reached("cancel stored");
  }

  // The card refund, once the server cancelled and before the return receipt.
  if (cancel.CardRefund) {
    bool read = true;
    std::optional<TCardOp> last = journal.Last(refund_ref, "return", &read);
    if (!read) {
      fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось прочитать журнал операций по карте [" +
               journal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
           kCaption, kMbIconError);
      Refresh();
      return false;
    }
    // The refund the cashier said was not made: settled so only once the
    // refund dialog is accepted, just before the refund is sent again.
    std::int64_t not_made = 0;
    Money not_made_amount;
    // A refund settled here for other than asked: what it gave back, what
    // was asked, and by what it is known.
    Money given_other, asked_other;
    std::string given_by;
    // A row that decided against the cashier's "not made"; and whether the
    // cashier answered "made" (then perhaps for 0.00).
    bool overruled = false, said_made = false;
    if (last && last->State == kCardOpSent) {
      // The connector's row in the refund's window is the terminal's answer,
      // whatever it gave back: nothing is asked then. Without one the
      // cashier answers from the terminal's journal.
      std::string question;
      auto ask = [&]() -> std::optional<Money> {
        std::string said = last->Reply.is_object() ? JsonGetString(last->Reply, "display_msg") : std::string();
        if (said.empty() && last->Reply.is_object()) said = JsonGetString(last->Reply, "msg");
        // The refund's own amount: the rest, after one given back short.
        question = "Возврат по карте на сумму " + last->Amount.ToString(2) + " от " + last->DateBegin +
                   " не подтвержден терминалом (" + (said.empty() ? std::string("ответ терминала не получен") : said) +
                   ")\r\nПроверьте журнал терминала.\r\nВозврат выполнен?";
        // Only a cashier answers it; Escape or a closed box is no answer.
        IUIServices* ui = UIServices();
        const int answer = ui ? ui->Notify(question, "Отмена платежа", kMbYesNoCancel | kMbIconQuestion) : kIdCancel;
        said_made = answer == kIdYes;
        if (answer != kIdYes && answer != kIdNo) return std::nullopt;
        return AskRefundAmount(*last, said_made, "Отмена платежа");
      };
      Money got;
      const TLostRefundSettle settled = SettleLostRefund(journal, *last, Row.Id, Row.Receipt, Row.FromDB, ask, &got);
      switch (settled) {
        case TLostRefundSettle::ReadFailed:
          fail(
              "Платеж отменен на сервере, возврат по карте не подтвержден терминалом\r\nНе удалось прочитать файл "
              "операций по картам [" +
                  journal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
              kCaption, kMbIconError);
          Refresh();
          return false;
        case TLostRefundSettle::Unanswered:
          // Until the amount is known nothing is sent, printed or booked.
          Log(question + "\r\nОтвет не получен, отмена платежа [" + server_id + "] ожидает ответа", lmWarning);
          return false;
        case TLostRefundSettle::WriteFailed:
          fail("Не удалось записать ответ о возврате по карте [" + journal.LastError() +
                   "]\r\nПовторите отмену платежа",
               kCaption, kMbIconError);
          return false;
        case TLostRefundSettle::ByRow:
        case TLostRefundSettle::ByCashier: {
          const bool by_row = settled == TLostRefundSettle::ByRow;
          if (by_row)
            Log("Возврат по карте на сумму " + last->Amount.ToString(2) + " [" + refund_ref +
                    "] выполнен терминалом на сумму " + got.ToString(2) + " (по файлу операций по картам)",
                lmWarning);
          else
            Log("Кассир подтвердил по журналу терминала, что возврат по карте на сумму " + last->Amount.ToString(2) +
                    " [" + refund_ref + "] выполнен на сумму " + got.ToString(2),
                lmWarning);
          if (got != last->Amount) {
            given_other = got;
            asked_other = last->Amount;
            given_by = by_row ? "по файлу операций по картам" : "по журналу терминала";
          }
          last = journal.Get(last->Id);
          break;
        }
        case TLostRefundSettle::Overruled:
          // Nothing given back by the cashier's reading; the connector's row
          // found by then overruled it.
          overruled = true;
          given_other = got;
          asked_other = last->Amount;
          given_by = "по файлу операций по картам";
          last = journal.Get(last->Id);
          break;
        case TLostRefundSettle::NotMade:
          not_made = last->Id;
          not_made_amount = last->Amount;
          break;
      }
    }
    // What the terminal gave back so far: a refund done for less leaves the
    // rest to refund.
    bool given_read = true;
    const Money given = journal.Refunded(refund_ref, &given_read);
    if (!given_read) {
      fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось прочитать журнал операций по карте [" +
               journal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
           kCaption, kMbIconError);
      Refresh();
      return false;
    }
    const Money rest = Row.AmountPl - given;
    if (given_other != asked_other || overruled) {
      const std::string text = RefundGivenText(given_other, asked_other, given_by,
                                               GivenToCustomerText(given, Row.AmountPl) +
                                                   (rest > Money()   ? ". Возвращается остаток " + rest.ToString(2)
                                                    : rest < Money() ? ". Проверьте операцию в журнале терминала"
                                                                     : ""));
      Log(text, lmWarning);
      PayBox(text, "Отмена платежа", kMbIconWarning);
    }
    if (last && last->State == kCardOpDone && rest <= Money()) {
      refunded = true;
      if (pending)
        Log("Возврат по карте для платежа [" + server_id + "] уже выполнен, повторно не выполняется", lmWarning);
    } else {
      if (given > Money())
        Log("По карте возвращено " + given.ToString(2) + " из " + amount + " [" + refund_ref +
                "], возвращается остаток " + rest.ToString(2),
            lmWarning);
      // What was given back before, named wherever the rest is not.
      const std::string given_before =
          given > Money() ? " (по карте возвращено " + given.ToString(2) + " из " + amount + ")" : std::string();
      // Refused, never sent, or not made by the cashier's answer: the refund now.
      if (!FCard) {
        // Made on the terminal only: the cancel waits for it.
        fail("Платеж отменен на сервере, возврат по карте на сумму " + rest.ToString(2) + given_before +
                 " ожидает платёжного терминала\r\nМодуль работы с картами не инициализирован: включите платёжный "
                 "терминал и повторите отмену платежа: сервер повторно не запрашивается",
             kCaption, kMbIconWarning);
        Refresh();
        return false;
      }
      if (!confirmed && FHooks.ConfirmRefund && !FHooks.ConfirmRefund(rest, codes.first, codes.second)) {
        Log("Возврат по карте не подтвержден кассиром, отмена платежа [" + server_id + "] ожидает возврата", lmWarning);
        Refresh();
        return false;
      }
      if (not_made > 0) {
        if (!journal.Settle(not_made, false)) {
          fail("Не удалось записать ответ о возврате по карте [" + journal.LastError() +
                   "]\r\nПовторите отмену платежа",
               kCaption, kMbIconError);
          Refresh();
          return false;
        }
        Log("Кассир подтвердил по журналу терминала, что возврат по карте на сумму " + not_made_amount.ToString(2) +
                " [" + refund_ref + "]" +
                (said_made ? " выполнен на сумму 0.00 (возврат не выполнен)" : " не выполнен"),
            lmWarning);
      }
      Log("Возврат по карте отмененного платежа [" + server_id + "]", lmWarning);
      const std::int64_t op = journal.Prepare(refund_ref, "return", rest);
      if (op <= 0) {
        fail("Платеж отменен на сервере, возврат по карте не выполнен\r\nНе удалось записать операцию по карте [" +
                 journal.LastError() + "]\r\nПовторите отмену платежа: сервер повторно не запрашивается",
             kCaption, kMbIconError);
        Refresh();
        return false;
      }
      const TCardOutcome outcome = RefundOnTerminal(rest, codes.first, codes.second);
      if (outcome == TCardOutcome::Done) {
        // What the terminal gave back, kept with the refund where its answer
        // was not.
        const Money got = FCard->LastRefunded();
        if (!journal.Confirm(op, json{{"Amount", got.ToDouble()}})) {
          // Not marked done: kept as unknown, so a repeat asks the cashier
          // instead of refunding again.
          Log(std::string(kTag) + "Возврат по карте выполнен, не удалось отметить его в журнале [" +
                  journal.LastError() + "]",
              lmError);
          if (const std::optional<TCardOp> kept = journal.Get(op); !kept || kept->State != kCardOpDone)
            journal.End(op, TCardOutcome::Unknown,
                        json{{"display_msg", "Возврат выполнен терминалом, отметка в журнале не записана"}});
        }
        if (got < rest) {
          // Given back short: nothing is printed or booked for money the
          // customer did not get; the cancel waits for the rest.
          const std::string text = RefundGivenText(
              got, rest, "",
              GivenToCustomerText(given + got, Row.AmountPl) +
                  ". Чек возврата не напечатан, отмена платежа не завершена.\r\nВерните остаток " +
                  (rest - got).ToString(2) +
                  ": повторите отмену платежа (остаток будет возвращен через терминал, сервер повторно не "
                  "запрашивается) или, если остаток возвращен другим способом и подтвержден банком, ответьте "
                  "\"Возврат выполнен\" в окне \"Незавершённые платежи\"");
          Log(text, lmError);
          PayBox(text, "Отмена платежа", kMbIconWarning);
          FShowUnfinished = true;
          Reached("refund short");
          Refresh();
          return false;
        }
        if (got > rest) {
          const std::string text = RefundGivenText(got, rest, "", "Проверьте операцию в журнале терминала");
          Log(text, lmError);
          PayBox(text, "Отмена платежа", kMbIconWarning);
        }
        refunded = true;
        Reached("refund made");
      } else if (FCard->LastNotSent()) {
        // Never sent: the cashier was told why; the repeat sends it.
        journal.Abandon(op);
        Refresh();
        return false;
      } else {
        if (outcome == TCardOutcome::Unknown) {
          // Kept open (a binding without a journal left it prepared): no
          // repeat refunds it before the cashier answers.
          if (const std::optional<TCardOp> kept = journal.Get(op); kept && kept->State == kCardOpPrepared)
            journal.End(op, TCardOutcome::Unknown, json::object());
          fail("Платеж отменен на сервере, результат возврата по карте не известен" + given_before +
                   "\r\nПроверьте журнал терминала и "
                   "повторите отмену платежа или ответьте в окне \"Незавершённые платежи\": сервер повторно не "
                   "запрашивается",
               kCaption, kMbIconError);
          FShowUnfinished = true;
        } else {
          journal.Abandon(op);
          fail("Платеж отменен на сервере, возврат по карте не выполнен" + given_before +
                   "\r\nПовторите отмену платежа: возврат будет выполнен без повторного запроса к серверу",
               kCaption, kMbIconError);
          // Refused: the window tells what the cashier may answer.
          FShowUnfinished = true;
        }
        Refresh();
        return false;
      }
    }
  }

  bool result = false;
  const bool connected = FFiscal.Connect();
  TPayIntent intent;
  intent.Amount = Row.AmountPl;
  intent.DocType = "return";
  bool printed = false;  // the return receipt is on the register
  int doc = -1;          // its document number, when known
  bool print = true;     // no return receipt is on the register: print it
  bool wait = false;     // the register cannot tell: nothing is printed or recorded
  bool refused = false;  // the cashier's answer was refused: nothing is printed or recorded
  // A fiscal server takes the return receipt in a packet, as a run's
  // receipts: the packet's close tells whether the server answered in time.
  struct TPacket {
    TFiscalPluginConnector& Fiscal;
    bool Open = false;
    bool Close() {
      if (!Open) return true;
      Open = false;
      TFiscalServerWait wait(Fiscal, kWaitServerReturnReceipt);
      return Fiscal.ReceiptBufferClose();
    }
    ~TPacket() {
      try {
        Close();
      } catch (...) {
      }
    }
  } packet{FFiscal};
  auto print_return = [&] {
    packet.Open = FFiscal.Caps().ServerKeepsShift && FFiscal.ReceiptBufferOpen();
    return PrintReceipt(FFiscal, receipt);
  };
  if (pending && (pending->Printed || pending->DocNumber >= 0)) {
    intent.DocNumber = pending->DocNumber;
    intent.DocUncertain = pending->DocUncertain;
    print = false;
    if (pending->Printed) {
      printed = true;
      doc = pending->DocNumber;
    } else {
      int last = -1;
      const TReceiptProof proof = pending->Unconfirmed() || !connected ? TReceiptProof::Passed
                                                                       : AskRegisterForReceipt(FFiscal, intent, &last);
      if (proof == TReceiptProof::Printed) {
        printed = true;
        doc = pending->DocNumber;
      } else if (proof == TReceiptProof::NotPrinted) {
        print = true;
      } else if (proof == TReceiptProof::Passed && UIServices()) {
        // The register moved on since: the cashier answers from its journal.
        // An uncertain number may be the register's own shift opening, the
        // return receipt then the next document.
        const std::string docs = std::to_string(pending->DocNumber) +
                                 (pending->DocUncertain ? " или " + std::to_string(pending->DocNumber + 1) : "");
        const int answer = UIServices()->Notify(
            "Не удалось подтвердить в ККМ чек возврата на сумму " + amount + " (документ № " + docs +
                ")\r\nПроверьте журнал ККМ.\r\nЧек возврата напечатан?",
            "Отмена платежа", kMbYesNoCancel | kMbIconQuestion);
        if (answer == kIdYes) {
          Log("Кассир подтвердил по журналу ККМ, что чек возврата напечатан [" + server_id + "]", lmWarning);
          printed = true;
          doc = AnsweredReceiptDoc(FFiscal, *pending, pending->Unconfirmed() ? pending->UnconfirmedDoc : last, nullptr);
        } else if (answer == kIdNo) {
          // It prints the return receipt again: the window's "not printed" right.
          if (FHooks.CheckPermission && FHooks.CheckPermission("delete_broken_pay")) {
            Log("Кассир подтвердил по журналу ККМ, что чек возврата не напечатан [" + server_id + "]", lmWarning);
            print = true;
          } else {
            Log("Ответ \"чек возврата не напечатан\" не принят: нет разрешения, отмена платежа [" + server_id +
                    "] ожидает ответа",
                lmWarning);
            refused = true;
          }
        } else {
          wait = true;
        }
      } else {
        wait = true;
      }
    }
  }
  if (refused) {
    // Told by the permission check.
  } else if (wait) {
    fail("Не удалось проверить в ККМ чек возврата\r\nПовторите отмену платежа после проверки ККМ", kCaption,
         kMbIconError);
  } else if (print) {
    bool shift_open = false;
    const int last = connected ? LastDocBeforeReceipt(FFiscal, true, &shift_open) : -1;
    intent.DocNumber = last >= 0 ? last + 1 : -1;
    intent.DocUncertain = !shift_open;
    if (!connected || last < 0 || !records.SetIntentDoc(Row.Id, Row.Receipt, intent.DocNumber, intent.DocUncertain)) {
      records.SetIntentDoc(Row.Id, Row.Receipt, -1);
      Log(std::string(kTag) + "Не удалось отпечатать чек возврата", lmError);
      fail("Не удалось отпечатать чек возврата\r\nОбратитесь в службу поддержки", "Ошибка сохранения платежа",
           kMbIconError);
    } else if (print_return()) {
      Reached("return printed");
      printed = true;
      const int d = FFiscal.GetLastDocNumber();
      doc = d >= 0 ? d : intent.DocUncertain ? -1 : intent.DocNumber;
      if (!records.MarkPrinted(Row.Id, Row.Receipt, doc))
        Log(std::string(kTag) + "Не удалось отметить напечатанный чек возврата [" + records.LastError() + "]", lmError);
    } else {
      switch (AskRegisterForReceipt(FFiscal, intent)) {
        case TReceiptProof::Printed:
          Log("Чек возврата [" + std::to_string(intent.DocNumber) + "] есть в ККМ, несмотря на ошибку печати",
              lmWarning);
          printed = true;
          doc = intent.DocNumber;
          records.MarkPrinted(Row.Id, Row.Receipt, doc);
          break;
        case TReceiptProof::NotPrinted:
          records.SetIntentDoc(Row.Id, Row.Receipt, -1);
          Log(std::string(kTag) + "Не удалось отпечатать чек возврата", lmError);
          fail("Не удалось отпечатать чек возврата\r\nОбратитесь в службу поддержки", "Ошибка сохранения платежа",
               kMbIconError);
          break;
        default:
          Log(std::string(kTag) + "Не удалось проверить в ККМ чек возврата", lmError);
          fail("Не удалось проверить в ККМ, напечатан ли чек возврата\r\nОтмена ожидает проверки чека в ККМ",
               "Ошибка сохранения платежа", kMbIconError);
      }
    }
  }
  if (printed) {
    std::string error, sql;
    if (RecordCancel(cancel, doc, *FCash, FDBFolder, FCashDB, &error, &sql)) {
      result = true;
      Log("Произведена отмена платежа [" + server_id + "]");
      Reached("cancel recorded");
    } else {
      Log(std::string(kTag) + "Не удалось сохранить информацию об отмене платежа в БД [" + error + "]", lmError);
      Log(sql, lmSQL);
      fail("Не удалось сохранить информацию об отмене платежа в БД\r\nВероятно расхождение между БД и "
           "ККМ!\r\nОбратитесь в службу поддержки\r\n" + error,
           "Ошибка сохранения платежа", kMbIconError);
    }
  }
  // A return receipt the fiscal server did not answer for in time waits in
  // its queue: the cashier is told, as of a run's receipts.
  if (packet.Open && !packet.Close() && printed) {
    Log("Фискальный сервер не ответил вовремя, чек возврата ожидает фискализации [" + std::to_string(doc) + "]",
        lmWarning);
    PayBox("Фискальный сервер не ответил вовремя.\r\nЧек возврата" + (doc > 0 ? " № " + std::to_string(doc) : "") +
               " ожидает фискализации и будет напечатан после ответа сервера",
           "Внимание", kMbOk | kMbIconWarning);
  }
  if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  if (connected) FFiscal.Disconnect();
  Refresh();
  return result;
}

}  // namespace tp
