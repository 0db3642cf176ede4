/*
 * Implements the actions on a stored payment row: the popup menu's state, clipboard and JSON
 * texts, and copy or return receipt descriptions built from a TPayViewRow, plus carrying out,
 * deleting and cancelling the payment. TPayActions holds the fiscal connector, the cash and card
 * processors, the UI hooks and the database paths. CarryOut, Delete and Cancel each pass through
 * Guarded, which refuses to start while another payment action or the card terminal is busy, and
 * afterwards opens the unfinished-payments window when a step asked for it. Carrying out reads the
 * row's status and moves an archived row into the working files. It then lets the reconciler check
 * the register, stores the expected receipt before printing, and records the payment and its cash
 * in one transaction. Free functions find a payment's files among the working and monthly backup
 * databases and read its card sale codes from there.
 */
#include "ui_core/pay_actions.h"

#include <algorithm>
#include <chrono>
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
#include "json_text.h"
#include "pay_statements.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_lifecycle.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "ui_core/card_journal.h"
#include "ui_core/pay_cancel.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/register_guard.h"

namespace tp {

namespace {

using nlohmann::json;
using pay_statements::PayRun;
using pay_statements::SameFile;
using pay_statements::TStep;

// With UI services present, their answer is returned. Without them, the text is logged as
// "[Caption] Text", as an error when Kind carries the error-icon bit and as a warning otherwise,
// and kIdNo is returned, so any question asked through PayAsk counts as declined.
int PayBox(const std::string& Text, const std::string& Caption, int Kind) {
  if (IUIServices* ui = UIServices()) return ui->Notify(Text, Caption, Kind);
  TLog::GetInstance().Add("[" + Caption + "] " + Text, Kind & kMbIconError ? lmError : lmWarning);
  return kIdNo;
}

void Log(const std::string& Text, TLogMsgType Kind = lmInfo) { TLog::GetInstance().Add(Text, Kind); }

// True only when the answer is kIdYes; with no UI services the answer is kIdNo, so every question
// is declined.
bool PayAsk(const std::string& Text, const std::string& Caption) {
  return PayBox(Text, Caption, kMbYesNo | kMbIconQuestion) == kIdYes;
}

// Means 1 gets its own fixed text; any other value is shown with its number, e.g. 2 becomes the
// non-cash text followed by "2".
std::string PayMeansText(int Means) {
  return Means == 1 ? std::string("НАЛИЧНЫЕ") : "Безналичный тип оплаты: " + std::to_string(Means);
}

// An absent value gives an empty string rather than "0".
std::string Num(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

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

// Gives JSON null for absent, empty or unparsable text; a parsed value that is not an object is
// returned as is, so callers check is_object themselves.
json ParseObject(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  bool ok = false;
  json v = JsonParse(*text, &ok);
  return ok ? v : json(nullptr);
}

// The receipt description of the row with the members every printed form sets.
json ReceiptBase(const TPayViewRow& Row, int* Means) {
  // With no receipt parameters, unparsable ones, a non-object or an empty object, null is returned
  // and *Means is left untouched, which is why every caller sets its means to 1 beforehand.
  json r = ParseObject(Row.ReceiptParam);
  if (!r.is_object() || r.empty()) return nullptr;
  *Means = PayMeans(Row);
  // JsonPath with the create flag gives check_param, making it when missing; one that exists but
  // is not an object is replaced by an empty object, losing its value.
  json* cp = JsonPath(r, "check_param", true);
  if (!cp || !cp->is_object()) *cp = json::object();
  // def writes a member only when the stored parameters lack it, so stored values win;
  // means_of_payment below is written unconditionally with the integer PayMeans read, or 1 when it
  // gave none.
  auto def = [cp](const char* name, json value) {
    if (!cp->contains(name)) (*cp)[name] = std::move(value);
  };
  def("type", 1);
  (*cp)["means_of_payment"] = *Means;
  def("department", -1);
  for (const char* tax : {"Tax1", "Tax2", "Tax3", "Tax4"}) def(tax, 0);
  return r;
}

}  // namespace

// ---- menu state and texts

std::string PayQuestion(const char* Head, const TPayViewRow& Row) {
  // Gives the head, a blank line, then provider, account and the amount with two decimals; an
  // absent name or account prints as empty.
  return std::string(Head) + "\r\n\r\nПровайдер: " + Row.Name.value_or("") + "\r\nСчет:\t    " + Row.Acc.value_or("") +
         "\r\nСумма:\t    " + Row.AmountPl.ToString(2);
}

// Each pair is an inclusive range scanned in order; a service inside any range returns false. For
// example, 2445 lies in {2440, 2448} and gives false, while 2449 falls in no range and gives true.
bool DublicatPayShow(std::int64_t Service) {
  for (const auto& [lo, hi] : kNoDublicat)
    if (Service >= lo && Service <= hi) return false;
  return true;
}

// A row with no service id is checked as service 0, which lies in no range, so its duplicate item
// shows whenever the setting allows duplicates.
TPayPopupState PayPopupState(const TPayViewRow& Row, bool DublicatPay) {
  TPayPopupState s;
  s.DublicatVisible = DublicatPay && DublicatPayShow(Row.ServiceId.value_or(0));
  // An absent ServerStatus never equals the constant, so such a row takes the processed-row path
  // below.
  if (Row.ServerStatus == kPayStatusNotProcessed) {
    s.DeleteVisible = s.CarryOutVisible = true;
    return s;
  }
  // Delete and carry-out stay at their defaults here, so a processed row offers cancel and copies
  // only.
  s.CancelVisible = s.CopiesVisible = true;
  const bool cancel_row = Row.ServerStatus == kPayStatusCancelRow;
  // A refused payment never reached the server: nothing there to ask or cancel.
  s.CancelEnabled = Row.IsFinal.value_or(false) && !Row.CancelId && !Row.InitialId && Row.ServerStatus &&
                    *Row.ServerStatus > 0 && !cancel_row && Row.ServerStatus != kPayStatusRefused;
  // Status query is enabled under exactly the cancel conditions: IsFinal set and true, no CancelId
  // or InitialId, a present positive status, neither a cancel row nor refused.
  s.StatusEnabled = s.CancelEnabled;
  // Copies depend neither on finality nor on the status value: only a cancel row or a row with an
  // InitialId has them disabled.
  s.CopiesEnabled = !Row.InitialId && !cancel_row;
  return s;
}

std::string FormatPayDateTime(TDateTime Value) {
  // FormatSQLDateTime's fixed layout lets the pieces be taken by position.
  const std::string t = FormatSQLDateTime(Value);  // yyyy-mm-dd hh:nn:ss
  // Anything shorter than the full 19 characters is returned unchanged instead of being cut by
  // substr.
  if (t.size() < 19) return t;
  // Day, month and year are reordered with dots, and the rest from position 10 (the space and the
  // time) is kept, so "yyyy-mm-dd hh:nn:ss" becomes "dd.mm.yyyy hh:nn:ss".
  return t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4) + t.substr(10);
}

namespace {

// The columns in grid order with their JSON values.
std::vector<std::pair<std::string, json>> RowValues(const TPayViewRow& r) {
  // opt turns an empty optional into JSON null and otherwise wraps the value.
  auto opt = [](const auto& v) -> json {
    if (!v) return nullptr;
    return json(*v);
  };
  // This order is the column order of the "All" clipboard text. Amounts go out as doubles,
  // acc_param and receipt_param as parsed JSON (null when unparsable), and fromDB as the row's
  // file path string.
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
  // The two parameter columns give their stored text rather than re-serialised JSON, and amounts
  // give two decimals rather than the double above.
  if (name == "acc_param") return r.AccParam.value_or("");
  if (name == "receipt_param") return r.ReceiptParam.value_or("");
  if (name == "amount_pl") return r.AmountPl.ToString(2);
  if (name == "amount_kl") return r.AmountKl.ToString(2);
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // Booleans print as "True"/"False"; numbers and other values fall through to dump().
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

// Later duplicates of a name would overwrite earlier ones, but RowValues lists each name once.
json PayRowJson(const TPayViewRow& Row) {
  json out = json::object();
  for (auto& [name, value] : RowValues(Row)) out[name] = std::move(value);
  return out;
}

// The whole row JSON is handed to the payment page when a payment is duplicated or copied.
std::string GetDublicatPay(const TPayViewRow& Row) { return JsonWrite(PayRowJson(Row), JsonOrder::Name, false, true); }

// Single items return one field; absent numbers give empty text via Num.
std::string PayClipboardText(const TPayViewRow& Row, TPayClipItem Item) {
  switch (Item) {
    case TPayClipItem::Account: return Row.Acc.value_or("");
    case TPayClipItem::Receipt: return Row.Receipt;
    case TPayClipItem::ReceiptKKM: return Num(Row.KkmReceipt);
    case TPayClipItem::Transaction: return Num(Row.ServerId);
    case TPayClipItem::AllJson: return GetDublicatPay(Row);
    case TPayClipItem::All: break;
  }
  // "All" builds two tab-separated lines, names then values, in RowValues order; each ends with a
  // tab before TrimText.
  std::string names, texts;
  for (const auto& [name, value] : RowValues(Row)) {
    names += name + "\t";
    texts += CellText(name, value, Row) + "\t";
  }
  return TrimText(names) + "\r\n" + TrimText(texts);
}

// Falls back to 1 when there are no parameters, they are not an object,
// check_param.means_of_payment is missing, or json_text::Integer gives no value for it.
int PayMeans(const TPayViewRow& Row) {
  const json r = ParseObject(Row.ReceiptParam);
  if (!r.is_object()) return 1;
  const json* m = JsonPath(r, "check_param.means_of_payment");
  if (!m) return 1;
  const auto v = json_text::Integer(*m);
  return v ? static_cast<int>(*v) : 1;
}

// The register's number of the payment's receipt on a printed form; one
// not known (stored as -1) is printed as none, as a new receipt's.
std::int64_t KnownReceiptNumber(const TPayViewRow& Row) {
  // For example, a stored -1 or an absent number gives 0, and 57 gives 57.
  return Row.KkmReceipt && *Row.KkmReceipt > 0 ? *Row.KkmReceipt : 0;
}

// A fiscal copy keeps the stored number and title, defaulting them to 0 and an empty string, and
// prints no copy line. A non-fiscal copy gets the row's payment date, the known receipt number, a
// copy title and the copy line.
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

// Type 3 and the known receipt number replace whatever the stored parameters held; the means found
// by ReceiptBase is not used here.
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
  // Two flags come from the cashier variables; the terminal flag defaults to false and
  // AutoActCancelClosed to true when the ini lacks them.
  Settings s;
  const TCashierGlobalVar& v = Ctx.Cashier;
  s.DublicatPay = v.DublicatPay;
  s.CheckDeleteBrokenPay = v.CheckDeleteBrokenPay;
  const std::string ini = Ctx.SettingsIni();
  s.POSCardEnabled = ReadIniBool(ini, "POSCardTerminal", "POSCardEnabled", false);
  s.AutoActCancelClosed = ReadIniBool(ini, "Options", "AutoActCancelClosed", true);
  return s;
}

// FDBFolder always ends with a slash, so the file names below are appended directly; an empty
// CashDB setting falls back to cash.db in that folder.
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
  // Without the hook nothing is refreshed.
  if (FHooks.Refresh) FHooks.Refresh();
}

bool TPayActions::ShiftCorrect(const char* Message, const char* Caption) {
  // A missing cash processor counts as a wrong shift, so the error box is shown then too.
  if (FCash && FCash->ShiftIsCorrect()) return true;
  PayBox(Message, Caption, kMbIconError);
  return false;
}

void TPayActions::Dublicat(const TPayViewRow& Row) {
  // The row JSON goes to the hook first, so the payment page opened next for its service (0 when
  // absent) can take it.
  if (!ShiftCorrect("Дублировать платёж невозможно!\r\nСмена закрыта или превысила 24 часа", "Ошибка")) return;
  if (FHooks.SetDublicatPay) FHooks.SetDublicatPay(GetDublicatPay(Row));
  if (FHooks.OpenPaymentPage) FHooks.OpenPaymentPage(Row.ServiceId.value_or(0));
}

void TPayActions::CopyData(const TPayViewRow& Row) {
  // Like Dublicat, but no page is opened.
  if (!ShiftCorrect("Дублировать платёж невозможно!\r\nСмена закрыта или превысила 24 часа", "Ошибка")) return;
  if (FHooks.SetDublicatPay) FHooks.SetDublicatPay(GetDublicatPay(Row));
}

void TPayActions::CopyToClipboard(const TPayViewRow& Row, TPayClipItem Item) {
  if (FHooks.SetClipboard) FHooks.SetClipboard(PayClipboardText(Row, Item));
}

bool TPayActions::PrintCopy(const TPayViewRow& Row, bool Fiscal) {
  const json receipt = CopyReceipt(Row, Fiscal);
  // The receipt is built before this check, but only a fiscal copy needs a permission: a missing
  // CheckPermission hook denies it, and a non-fiscal copy needs none.
  if (Fiscal && !(FHooks.CheckPermission && FHooks.CheckPermission("fiscal_copy"))) return false;
  if (receipt.is_null()) {
    PayBox("Печать копии не возможна, нет данных для печати", "Ошибка", kMbIconWarning);
    return false;
  }
  // The register check runs before connecting; a failed check or connect returns without a message
  // here.
  if (!CheckBeforeRegisterDocument(FFiscal, FCash, FDBFolder, FCashDB)) return false;
  if (!FFiscal.Connect()) return false;
  const bool printed = PrintReceipt(FFiscal, receipt);
  // Disconnect follows every connected print, whether or not it printed.
  FFiscal.Disconnect();
  // A fiscal copy is registered once more: the register's figures changed.
  if (Fiscal) {
    // Run for a fiscal copy even when printing failed.
    if (FHooks.UpdateSmallKKMXReport) FHooks.UpdateSmallKKMXReport();
    if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  }
  return printed;
}

bool TPayActions::ReadStatus(const TPayViewRow& Row, std::int64_t* Status, std::string* Error) {
  // The row's own file when it came from one, the working payments.db otherwise.
  const std::string file = Row.FromDB.empty() ? FDBFolder + "payments.db" : Row.FromDB;
  try {
    TSQLiteDB db(file);
    // Both id and receipt are matched, and a failed select reports the database's own error text.
    if (!db.Select("SELECT [server_status] FROM [payments] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt})) {
      *Error = db.LastError();
      return false;
    }
    // A row gone meanwhile counts as processed.
    *Status = db.Query().IsEmpty() ? 0 : db.Query().Fields(0).AsInteger();
    // Any exception from opening or querying is turned into a false return with its message in
    // *Error.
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
  // The payments file itself is not checked for existence, only its parameters file, which must be
  // there or the open fails with an ESQLiteError.
  const std::string file = Row.FromDB.empty() ? Folder + "payments.db" : Row.FromDB;
  const std::string params = Row.FromDB.empty() ? Folder + "payments_param.db" : Row.ParamsFile();
  if (!platform::FileExists(params)) throw ESQLiteError("File [" + params + "] not exist");
  auto db = std::make_unique<TSQLiteDB>(file);
  // Step keeps a readable form of the statement for the failure log; the path is bound as a
  // parameter in the real statement.
  Step.Set("ATTACH DATABASE '" + params + "' AS [param];");
  if (!db->ExecSQL("ATTACH DATABASE ? AS [param];", {params})) throw ESQLiteError(db->LastError());
  // DoDelete passes an empty cash database, so no [cash] schema is attached then.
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
  // The four files are attached in fixed order; each must exist, and Step is set before the check
  // so the failure log names the file that stopped it. An empty FromDB fails that check.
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
  // The list keeps the working table's column order and only columns the archive also has. For
  // example, working columns a, b, c against archived b, c, d give the quoted list of b and c.
  const std::vector<std::string> archived = columns("arch");
  std::string list;
  for (const std::string& c : columns("main"))
    if (std::find(archived.begin(), archived.end(), c) != archived.end()) list += (list.empty() ? "" : ", ") + QuoteSQLIdent(c);
  // Only the log text of the move; the statements themselves run inside
  // TPayLifecycle::MoveUnprocessed.
  Step.Set("INSERT INTO [main].[payments] (" + list + ") SELECT ... FROM [arch].[payments] WHERE [id] = '" + Row.Id +
           "' AND [receipt] = '" + Row.Receipt + "'; DELETE FROM [arch].[payments] ...");
  // False means the archived row was not moved as unprocessed; the throw makes the caller roll
  // back the whole transaction.
  if (!TPayLifecycle(db).MoveUnprocessed(list, Row.Id, Row.Receipt)) throw ESQLiteError("Платеж уже обработан");
  Step.Set("INSERT INTO [param].[payments_param] ... FROM [archparam].[payments_param] WHERE [id] = '" + Row.Id + "'");
  // OR REPLACE lets the archived parameters overwrite any the working file already held for the
  // row.
  PayRun(db,
         "INSERT OR REPLACE INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
         "SELECT [id], [receipt], [acc_param], [receipt_param] FROM [archparam].[payments_param] "
         "WHERE [id] = ? AND [receipt] = ?;",
         {Row.Id, Row.Receipt});
  // A row whose parameters were missing still gets its receipt written next.
  PayRun(db, "INSERT OR IGNORE INTO [param].[payments_param] ([id], [receipt]) VALUES (?, ?);", {Row.Id, Row.Receipt});
  // The archived parameters are removed only after the copy, inside the same transaction, so a
  // failure leaves both files as they were.
  Step.Set("DELETE FROM [archparam].[payments_param] WHERE [id] = '" + Row.Id + "'");
  PayRun(db, "DELETE FROM [archparam].[payments_param] WHERE [id] = ? AND [receipt] = ?;", {Row.Id, Row.Receipt});
}

}  // namespace

namespace {

// The card journal could not be read: told, and the action stops.
bool JournalNotRead(const TCardJournal& Journal, const std::string& Head, const char* Caption) {
  // Always returns true so callers can return its result directly as "stop".
  const std::string text =
      Head + "\r\nНе удалось прочитать журнал операций по карте [" + Journal.LastError() + "]\r\nПопробуйте еще раз";
  Log(text, lmError);
  PayBox(text, Caption, kMbIconError);
  return true;
}

}  // namespace

bool TPayActions::CardCancelInDoubt(const TPayViewRow& Row, const char* Head, const char* Caption) {
  // The journal is read from the database folder on each call.
  TCardJournal journal(FDBFolder);
  bool read = true;
  const std::optional<TCardOp> charge = journal.CancelInDoubt(Row.Id, Row.Receipt, &read);
  // Not knowing is not "none": the row may belong to a cancel in doubt.
  if (!read) return JournalNotRead(journal, Head, Caption);
  // No cancel in doubt for this row: the caller goes on.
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
  // Guarded opens the unfinished-payments window after the action returns.
  FShowUnfinished = true;
  return true;
}

// Returns true (stop) when the journal cannot be read, or when the row's open charge was approved
// for other than the asked amount and no sent cancel of it exists.
bool TPayActions::CardTakenOtherwise(const TPayViewRow& Row, bool Deleting, const char* Caption) {
  const char* head = Deleting ? "Не удалось удалить платеж" : "Не удалось провести платеж";
  TCardJournal journal(FDBFolder);
  bool read = true;
  const std::optional<TCardOp> charge = journal.OpenChargeOf(Row.Id, Row.Receipt, &read);
  if (!read) return JournalNotRead(journal, head, Caption);
  if (!charge || !ApprovedOtherwise(*charge)) return false;
  // A cancel of it in doubt is answered first (CardCancelInDoubt).
  const std::optional<TCardOp> cancel = journal.CancelOf(*charge, &read);
  // A cancel that could not be read does not stop this check: the warning below is still given.
  if (read && cancel && cancel->State == kCardOpSent) return false;
  const std::optional<Money> taken = ApprovedAmount(*charge);
  const std::string what = "Оплата картой от " + charge->DateBegin + ": " +
                           ChargeTakenOtherwiseText(taken, charge->Amount, false) + ", операция не отменена";
  const std::string way_out = ChargeTakenWayOut(taken, JsonGetString(charge->Reply, "auth_code"),
                                                JsonGetString(charge->Reply, "reference_number"));
  // When deleting, a cashier who confirms the amount was returned to the card lets the delete go
  // on; that answer is logged.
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
// Shared by every TPayActions instance; it is set only while Guarded runs an action.
bool g_pay_action_running = false;
}  // namespace

bool PayActionRunning() { return g_pay_action_running; }

// A new action is refused while another runs or the card processor reports busy, so their steps
// never interleave.
bool TPayActions::Guarded(const char* Caption, const std::function<bool()>& Action) {
  if (g_pay_action_running || (FCard && FCard->Busy())) {
    const std::string text = "Выполняется другая операция с платежом или терминалом\r\nДождитесь её завершения";
    Log(text, lmWarning);
    PayBox(text, Caption, kMbIconWarning);
    return false;
  }
  // Cleared before each action so only a request made during this one opens the window.
  FShowUnfinished = false;
  bool result = false;
  {
    // The destructor clears the flag even when Action throws; such an exception leaves Guarded
    // before the window is shown.
    struct TRunning {
      TRunning() { g_pay_action_running = true; }
      ~TRunning() { g_pay_action_running = false; }
    } running;
    result = Action();
  }
  // The window is opened after the flag is cleared, so actions started from it are not refused as
  // running.
  if (FShowUnfinished && FHooks.ShowUnfinished) {
    FShowUnfinished = false;
    FHooks.ShowUnfinished();
  }
  return result;
}

bool TPayActions::CarryOut(const TPayViewRow& Row) {
  // Each caption is used both for the busy message and inside the action.
  return Guarded("Проведение платежа", [&] { return DoCarryOut(Row); });
}

bool TPayActions::Delete(const TPayViewRow& Row) {
  return Guarded("Удаление платежа", [&] { return DoDelete(Row); });
}

bool TPayActions::Cancel(const TPayViewRow& Row) {
  return Guarded("Ошибка отмены", [&] { return DoCancel(Row); });
}

bool TPayActions::DoCarryOut(const TPayViewRow& Row) {
  // kTag prefixes every log line of this action.
  const char* kCaption = "Проведение платежа";
  const char* kTag = "[TMainForm.actPrintFiscalAndSendExecute] [";
  // The receipt's cash is booked in the open shift: with none, the receipt
  // would print with nowhere to book it.
  if (!ShiftCorrect("Не удалось провести платеж\r\nСмена закрыта или превысила 24 часа", kCaption)) return false;
  // Never carried out as the amount asked: told before the question.
  if (CardTakenOtherwise(Row, false, kCaption)) return false;
  // Asked only after the shift and taken-otherwise checks, so the cashier is not asked about a
  // payment that cannot go on.
  if (!PayAsk(PayQuestion("Вы действительно желаете првести платеж?", Row), kCaption)) return false;
  // Checked after the question; a cancel still in doubt stops before anything is read or printed.
  if (CardCancelInDoubt(Row, "Не удалось провести платеж", kCaption)) return false;
  int means = 1;
  json receipt = ReceiptBase(Row, &means);
  if (receipt.is_null()) {
    PayBox("Печать чека не возможна, нет данных для печати", "Ошибка", kMbIconWarning);
    return false;
  }
  // Without a cash processor the action stops without a message.
  if (!FCash) return false;
  // From here every path through the try reaches the Disconnect below.
  if (!FFiscal.Connect()) return false;

  bool result = false;
  bool printed = false;
  // Working-file rows record the receipt they expect before printing, as a
  // payment does, so one interrupted after the print is finished by the
  // reconciler and never printed twice.
  TPaymentRecords records(FDBFolder, FCashDB);
  // Filled by store_intent and read again when a failed print is settled and when the document
  // number is chosen.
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
  // With the register disabled, last is -1, so DocNumber is -1 and DocUncertain is true. For
  // example, a last document 120 in an open shift gives DocNumber 121 with DocUncertain false; a
  // missing or non-integer type counts as 1.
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
  // Kept outside the try so the handler can end the transaction before the database closes.
  std::unique_ptr<TSQLiteDB> db;
  std::optional<TSQLiteTransaction> tx;  // ended before db closes
  TStep step;
  try {
    std::int64_t status = 0;
    std::string error;
    // Chosen the same way as in ReadStatus, so SameFile compares the file the status came from.
    const std::string file = Row.FromDB.empty() ? FDBFolder + "payments.db" : Row.FromDB;
    TPayViewRow row = Row;
    // Cleared when the status read or the archive move fails; the message is already shown then,
    // and every later branch is skipped.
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
        // Cleared so a later failure does not log the move's statement as if it had failed.
        step.sql.clear();
        Log("Платеж перенесен из архива в рабочие файлы [" + Row.Id + "] - [" + Row.Receipt + "]", lmWarning);
      } catch (const std::exception& e) {
        Log(std::string(kTag) + e.what() + "]", lmError);
        if (!step.sql.empty()) Log(step.sql, lmSQL);
        // The transaction is rolled back before the message.
        tx.reset();
        PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
        moved = false;
      }
      tx.reset();
      db.reset();
      // FromDB is cleared in both outcomes; after a failed move row is not used again, because
      // moved is false.
      row.FromDB.clear();
    }
    // A receipt already on the register finishes the payment without a second one.
    const bool gate_ok = moved && TPayReconciler(FFiscal, FCash, FDBFolder, FCashDB).MayCarryOut(row.Id, row.Receipt);
    // Read again after the reconciler, which may have finished the payment from a receipt already
    // on the register, so it then shows as processed.
    if (moved && !ReadStatus(row, &status, &error)) {
      Log(std::string(kTag) + "GetCurrentPayStatus] [" + error + "]", lmError);
      PayBox("Не удалось провести платеж\r\nПопробуйте еще раз", kCaption, kMbIconWarning);
    } else if (!moved) {
    } else if (status != kPayStatusNotProcessed) {
      // The grid is refreshed to show the row's new status before the message.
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
      // Reached when the print succeeded, or when SettleFailedPrint settled a failed print with
      // the register enabled.
      printed = true;
      int doc = -1;
      if (FFiscal.FRDisabled()) {
        *JsonPath(receipt, "kkm_info.fr_disabled", true) = true;
      } else {
        // A failed read leaves the number the receipt certainly took.
        const int d = FFiscal.GetLastDocNumber();
        // For example, a failed read with intent DocNumber 121 gives 121, but an uncertain intent
        // gives -1; a disabled register keeps -1 and marks the receipt fr_disabled.
        doc = d >= 0 ? d : intent.DocUncertain ? -1 : intent.DocNumber;
      }
      // Marked at once: a failed update never lets it be printed again.
      if (!records.MarkPrinted(row.Id, row.Receipt, doc))
        Log(std::string(kTag) + "Не удалось отметить напечатанный чек] [" + records.LastError() + "]", lmError);
      *JsonPath(receipt, "kkm_info.doc_number", true) = doc;
      // The payment carries the same number as its receipt's kkm_info.
      pay["kkm_receipt"] = doc;
      // The same finish as the run's: status, receipt, intent and cash in one transaction.
      TCashProcessor* cash = FCash;
      // The cash is booked through the callback inside UpdatePay's transaction; a failure throws
      // with the printed flag set, so the handler saves the payment to a file.
      if (!records.UpdatePay(
              pay, receipt, means, json(),
              [cash](TSQLiteDB& DB, const std::string& Schema, const std::string& Account, Money Amount, int Mean,
                     int Oper) { return cash->RegisterOperationIn(DB, Schema, Account, Amount, Mean, Oper); }))
        throw ESQLiteError(records.LastError());
      result = true;
      // Queued only after the payment is stored.
      if (FHooks.QueueSendPays) FHooks.QueueSendPays();
      Log("Произведено проведение не обработанного платежа [" + Num(row.ServiceId) + "] - [" + row.Acc.value_or("") +
          "] - [" + row.AmountPl.ToString(2) + "] - [" + PayMeansText(means) + "]");
      Refresh();
    }
  } catch (const std::exception& e) {
    // Every failure inside the try lands here, including a thrown UpdatePay after the receipt
    // printed.
    Log(std::string(kTag) + e.what() + "]", lmError);
    if (!step.sql.empty()) Log(step.sql, lmSQL);
    tx.reset();
    std::string text = "Не удалось провести платеж\r\n";
    if (printed) {
      // The receipt is on the register: the payment is kept for support.
      json pay = PayRowJson(Row);
      // The row is saved as waiting to be sent, with the receipt as printed, so it can be restored
      // from the pays folder.
      pay["server_status"] = kPayStatusToSend;
      pay["receipt_param"] = receipt;
      const std::string saved = WriteFailedPays(FCtx.Files.PaysPath, "not_saved", FCtx.Cashier.PointNum,
                                                std::chrono::system_clock::now(), json::array({pay}));
      // An empty result from WriteFailedPays counts as not saved and is logged.
      if (saved.empty()) Log(std::string(kTag) + "Не удалось сохранить платеж в " + FCtx.Files.PaysPath + "]", lmError);
      text += "Чек платежа напечатан, платеж не сохранен в БД\r\n";
    }
    PayBox(text + "Обратитесь в службу поддержки", kCaption, kMbIconWarning);
  }
  // The reset is repeated here for the path that never entered the handler.
  tx.reset();
  db.reset();
  FFiscal.Disconnect();
  // A charge whose answer was lost, carried out: its row of the card
  // operations file.
  if (result) TCardJournal(FDBFolder).TieCarriedOutCharges();
  // Register info and the cash sum are reloaded whatever the outcome.
  if (FHooks.LoadKKMInfo) FHooks.LoadKKMInfo();
  if (FHooks.UpdateCashSumm) FHooks.UpdateCashSumm();
  return result;
}

bool TPayActions::DoDelete(const TPayViewRow& Row) {
  const char* kCaption = "Удаление платежа";
  const char* kTag = "[TMainForm.actDeletePayExecute] [";
  // Means 1 is the fallback when the receipt parameters do not say otherwise.
  const int means = PayMeans(Row);
  auto permitted = [this](const char* p) { return FHooks.CheckPermission && FHooks.CheckPermission(p); };
  // A non-cash row with the card terminal enabled also needs cancel_pay; every delete needs
  // delete_broken_pay, and without the permission hook nothing can be deleted.
  if (means != 1 && FSettings.POSCardEnabled && FCard && !permitted("cancel_pay")) return false;
  if (!permitted("delete_broken_pay")) return false;
  if (!PayAsk(PayQuestion("Вы действительно желаете удалить платеж?", Row), kCaption)) return false;
  if (CardCancelInDoubt(Row, "Не удалось удалить платеж", kCaption)) return false;
  // Checked after the cancel in doubt, the reverse of DoCarryOut's order.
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
    // No cash database is attached: only the payments row and its parameters are removed, from the
    // row's own files.
    db = OpenRowFiles(Row, FDBFolder, std::string(), step);
    tx.emplace(*db);
    step.Set("DELETE FROM [payments] WHERE [id] = '" + Row.Id + "' AND [receipt] = '" + Row.Receipt + "'");
    // False means the row was no longer unprocessed; the throw rolls back the transaction.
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

std::pair<std::string, std::string> SaleCodes(const TPayViewRow& Row) {
  // Both codes stay as placeholders unless both are found and neither is "n/a".
  std::pair<std::string, std::string> codes{"XXXXXX", "XXXXXXXXXXXX"};
  // An unparsable or absent acc_param, or a pay_card_info that is not an object, keeps the
  // placeholders.
  const json acc = ParseObject(Row.AccParam);
  const json* info = acc.is_object() ? JsonPath(acc, "pay_card_info") : nullptr;
  if (!info || !info->is_object()) return codes;
  const std::string auth = JsonGetString(*info, "auth_code"), rrn = JsonGetString(*info, "ref_num");
  // A payment taken on a stand-alone terminal keeps "n/a".
  if (!auth.empty() && auth != "n/a" && !rrn.empty() && rrn != "n/a") codes = {auth, rrn};
  return codes;
}

TCardOutcome TPayActions::RefundOnTerminal(std::int64_t Prepared, Money Amount, const std::string& AuthorizationCode,
                                           const std::string& ReferenceNumber) {
  // Without a card processor the refund counts as refused after an error box.
  if (!FCard) {
    const std::string text = "[POS терминал] Модуль работы с картами не инициализирован, возврат не выполнен";
    Log(text, lmError);
    PayBox(text, "ОШИБКА", kMbOk);
    return TCardOutcome::Refused;
  }
  // The card processor's outcome and messages are read just after Return.
  FCard->Return(Amount, AuthorizationCode, ReferenceNumber, Prepared);
  const TCardOutcome outcome = FCard->LastOutcome();
  // A completed refund is returned without any message.
  if (outcome == TCardOutcome::Done) return outcome;
  if (FCard->LastNotSent()) {
    // Not sent: the binding was busy, or its record could not be written
    // (the journal says why).
    const auto* journal = dynamic_cast<const TCardJournal*>(FCard->Journal());
    // The card processor's message is preferred, then the journal's last error, then a fixed text;
    // a journal that is not a TCardJournal gives none.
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
  // Unknown gets its own text; any other outcome is reported as refused, with the processor's
  // message when it gave one.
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
  // Any six digits pass, for example "123456"; the value is not checked as a month.
  return Name.size() == 6 && std::all_of(Name.begin(), Name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parameters file beside a payments file: "payments_param<yyyyMM>.db"
// in a month archive, "payments_param.db" elsewhere.
std::string ParamsFileBeside(const std::string& PaymentsFile) {
  // For example, a file in ".../Backup/123456/" gives ".../Backup/123456/payments_param123456.db",
  // and one in the working folder gives "payments_param.db" there.
  const std::string folder = platform::ExtractFilePath(PaymentsFile);
  const std::string month = platform::ExtractFileName(platform::ExcludeTrailingSlash(folder));
  return folder + (MonthFolder(month) ? "payments_param" + month + ".db" : std::string("payments_param.db"));
}

// Whether the file's table holds the row: false for a file or a table that
// is not there, nullopt for a file that cannot be read.
std::optional<bool> HoldsRow(const std::string& File, const char* Table, const std::string& Id,
                             const std::string& Receipt) {
  // A missing or unnamed file gives false without opening anything.
  if (File.empty() || !platform::FileExists(File)) return false;
  try {
    TSQLiteDB db(File);
    // A file without the table gives false rather than a query error.
    if (!db.Select("SELECT 1 FROM [sqlite_master] WHERE [type] = 'table' AND [name] = ?;", {std::string(Table)}))
      throw ESQLiteError(db.LastError());
    if (db.Query().IsEmpty()) return false;
    if (!db.Select("SELECT 1 FROM " + QuoteSQLIdent(Table) + " WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}))
      throw ESQLiteError(db.LastError());
    return !db.Query().IsEmpty();
  } catch (const std::exception& e) {
    Log("[FindPaymentFiles] [" + File + "] [" + e.what() + "]", lmError);
    // Read errors give nullopt after logging, so callers can tell "not there" from "unknown".
    return std::nullopt;
  }
}

}  // namespace

TPaymentFiles FindPaymentFiles(const std::string& DBFolder, const std::string& Id, const std::string& Receipt,
                               const std::string& Hint) {
  // The search order is the hint, then the working payments.db, then each month archive, newest
  // first.
  const std::string folder = platform::IncludeTrailingSlash(DBFolder);
  std::vector<std::string> files;
  if (!Hint.empty()) files.push_back(Hint);
  files.push_back(folder + "payments.db");
  std::vector<std::string> months;
  std::error_code ec;
  // With an error_code, a missing Backup folder ends the loop at once with no months rather than
  // throwing.
  for (std::filesystem::directory_iterator it(folder + "Backup", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && MonthFolder(it->path().filename().string()))
      months.push_back(it->path().filename().string());
  // A reverse sort gives descending names, so "123457" is searched before "123456".
  std::sort(months.rbegin(), months.rend());
  for (const std::string& m : months) files.push_back(folder + "Backup/" + m + "/payments" + m + ".db");
  for (const std::string& f : files) {
    // Files that cannot be read are skipped here, like files without the row; the first file
    // holding the row wins.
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
  // No file holds the row: both names are empty.
  return {};
}

std::pair<std::string, std::string> StoredSaleCodes(const std::string& DBFolder, const std::string& Id,
                                                    const std::string& Receipt, const std::string& Hint) {
  // Any failure leaves AccParam empty, so the placeholders from SaleCodes are returned.
  TPayViewRow row;
  try {
    const TPaymentFiles files = FindPaymentFiles(DBFolder, Id, Receipt, Hint);
    // Without a parameters file nothing is read and the placeholders are returned.
    if (!files.Params.empty()) {
      TSQLiteDB db(files.Params);
      // A failed select, a missing row or a NULL acc_param leaves the placeholders in place.
      if (db.Select("SELECT [acc_param] FROM [payments_param] WHERE [id] = ? AND [receipt] = ?;", {Id, Receipt}) &&
          !db.Query().IsEmpty() && !db.Query().Fields(0).IsNull())
        row.AccParam = db.Query().Fields(0).AsString();
    }
  } catch (const std::exception& e) {
    Log("[StoredSaleCodes] [" + std::string(e.what()) + "]", lmError);
  }
  return SaleCodes(row);
}

bool TPayActions::DoCancel(const TPayViewRow& Row) {
  // The stages below run in order and stop at the first that fails.
  TPayCancel cancel(*this, Row);
  // Refused before anything is sent: nothing changed anywhere.
  if (!cancel.Allowed()) return false;
  // The check of interrupted receipts recorded a cancel kept from before,
  // or the payment is cancelled already.
  if (const std::optional<bool> done = cancel.RecordedMeanwhile()) return *done;
  if (cancel.Kept()) {
    // The server accepted it earlier: finished from what was kept.
    cancel.TakeKept();
  } else {
    // The card refund confirmed, the request marked, the server's answer
    // read and kept. Each stop is told and keeps what the repeat needs.
    if (!cancel.RefundConfirmed() || !cancel.Marked() || !cancel.ServerCancelled() || !cancel.Stored()) return false;
  }
  // The card refund; one in doubt, refused or given back short waits for
  // the repeat or the cashier's answer.
  if (!cancel.CardRefunded()) return false;
  // From here on the register is let go and the grids refreshed whatever
  // happens: nothing is recorded without the return receipt.
  cancel.ConnectRegister();
  // Recorded runs only when the return receipt printed.
  const bool recorded = cancel.ReturnPrinted() && cancel.Recorded();
  // Released whatever the outcome of the print and the record.
  cancel.ReleaseRegister();
  return recorded;
}

}  // namespace tp
