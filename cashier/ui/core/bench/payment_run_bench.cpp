// A queue of 100 cash payments through the run with the register emulator,
// beside the same statements done bare on the same files in the same
// transactions: the insert into payments and payments_param, the receipt,
// the update with the fiscal data and the cash registration; once in
// separate commits per database, once as the run commits them (the expected
// receipt with the insert in payments.db alone, the printed mark, the update
// and the cash in one commit over the attached files). The bare side prints
// its receipt on the same emulator through the plug-in's own exports, so the
// register's work weighs the same on both sides. Each reports the durable
// syncs per payment. And the check of interrupted
// receipts: with nothing waiting (before every run) and with one receipt to
// finish.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/cashier_global_var.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "fiscal/fiscal_abi.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_record.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"
#include "ui_core/payment_run.h"

// Durable syncs: SQLite's (and the emulator's) fsync and fdatasync calls
// reach these first (the bench exports them), and are counted.
namespace {
// Each timed iteration handles this many payments, and every per-payment counter divides by it;
// with the fixed 10 iterations registered below, one queue or bare benchmark covers 1000 payments.
constexpr int kQueue = 100;
// Process-wide count of fsync and fdatasync calls from any thread. The increments are relaxed
// because only the totals read before and after a measured stretch matter.
std::atomic<long> g_syncs{0};
template <typename F>
F Next(const char* name) {
  // RTLD_NEXT finds the next definition of the symbol after this executable in the lookup order,
  // which is the C library's real function, so the wrappers below can count a call and still hand
  // it on.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// The executable defines fsync with C linkage, so calls from SQLite and from the loaded emulator
// resolve here before the C library does. The real function is looked up once, on the first call,
// through the static local.
extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

// Same counting wrapper for fdatasync, which SQLite may call instead of fsync depending on its
// build and settings.
extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

namespace fs = std::filesystem;

// Syncs per payment over the measured part of a benchmark.
void SyncsPerPayment(benchmark::State& state, long syncs) {
  // Example: 10 iterations of 100 payments are 1000 payments, so 3000 counted syncs give 3.0 per
  // payment.
  const double payments = static_cast<double>(state.iterations() * kQueue);
  // A benchmark skipped before its first iteration has zero payments, and this reports 0 instead
  // of dividing by zero.
  state.counters["syncs_per_payment"] = payments > 0 ? static_cast<double>(syncs) / payments : 0.0;
}
using nlohmann::json;

void WriteText(const std::string& path, const std::string& text) {
  // Binary mode writes the template's bytes with no newline translation.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One installation for the whole run: databases, the emulator plug-in, an
// open shift, templates.
class Installation {
 public:
  // Built on the first call and shared by every benchmark in the process, so all of them work on
  // the same databases, open shift, loaded emulator and id counter.
  static Installation& Get() {
    static Installation i;
    return i;
  }
  tp::TCashProcessor& Cash() { return *cash_; }
  // The installation's folders and the bench's own cashier values.
  const tp::TDeskContext& Desk() const { return desk_; }
  // The connector's instance goes first, then the cash processor. The remaining members are
  // destroyed after this body in reverse declaration order, so inst_ outlives both.
  ~Installation() {
    tp::TFiscalPluginConnector::DestroyInstance();
    cash_.reset();
  }
  // A fresh id for every payment of the run.
  int NextId() { return ++next_id_; }

 private:
  // inst_ is constructed before this body runs because it is the first member, so its root already
  // exists when XDG_DATA_HOME is pointed under it.
  Installation() {
    const tp::TGlobalVars& g = tp::GlobalVars();
    ::setenv("XDG_DATA_HOME", (inst_.root() + "xdg").c_str(), 1);
    // Creates the database, plug-in, config and template folders before anything writes into them.
    for (const std::string& d : {g.DatabasePath, g.AppPath + "Fiscal/", g.ConfigPath, g.ReceiptTemplatesPath})
      fs::create_directories(d);
    tp::TLog::GetInstance().SetAppLogPath(g.LogPath);
    tp::db_schema::CreateInstallDatabases(g.DatabasePath);
    // Seeds two payment means and service 101 with account '408' and its INN. Fill, the bare
    // statements and the reconcile benchmark all pay this service.
    tp::TSQLiteDB(g.CashDB).ExecSQL("INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0);");
    tp::TSQLiteDB(g.ServicesDB)
        .ExecSQL("INSERT INTO services (id, name, full_name, account, inn) VALUES "
                 "(101, 'Связь', 'ООО Связь', '408', '7701000001');");
    WriteText(g.ReceiptTemplatesPath + "default.chk", R"({"Fiscal": true, "lines": [
      {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
      {"line": "Принято:", "add_pay": true}]})");
    ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
    // Links the emulator into the plug-in folder under the name the connector loads. BareRegister
    // later opens this same path with RTLD_NOLOAD, so both sides use one loaded copy.
    // create_symlink throws if the link already exists.
    fs::create_symlink(MOCKREG_PATH, g.AppPath + "Fiscal/Mockreg.so");
    // The fiscal ini gets its values here, before the connector's Init below.
    tp::WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
    tp::WriteIniInteger(g.FiscalIni, "Mockreg", "PaperWidth", 42);
    cashier_.PersonID = 3;
    // Person 3 matches the user_id and person_id that the bare statements write for their cash and
    // payment rows.
    cash_ = std::make_unique<tp::TCashProcessor>(3);
    cash_->Init();
    // Opens the shift whose id the bare side reads through ShiftID() for its rows.
    cash_->OpenShift(1, tp::Money(), tp::Money());
    tp::TFiscalPluginConnector& fr = tp::TFiscalPluginConnector::GetInstance();
    fr.Init(0);
    fr.SetFRDisabled(false);
  }

  tp::test::Installation inst_;
  // files_ is initialised after inst_, so it holds the globals as they stand once the test
  // installation exists; desk_ is built from it and cashier_.
  const tp::TGlobalVars files_ = tp::GlobalVars();
  tp::TCashierGlobalVar cashier_;
  const tp::TDeskContext desk_{files_, cashier_};
  std::unique_ptr<tp::TCashProcessor> cash_;
  int next_id_ = 0;
};

// Maps an id to an amount from 100.50 to 999.50, for example id 1234 gives 1234 % 900 = 334, so
// "434.50".
std::string Amount(int id) { return std::to_string(100 + id % 900) + ".50"; }

// Each payment takes two ids, one for its name and the next for its amount. Ids 7 and 8 give
// payment "B7" with receipt "RB7" and amount "108.50".
void Fill(tp::TPaymentQueue& queue, Installation& inst) {
  for (int i = 0; i < kQueue; ++i) {
    const std::string id = "B" + std::to_string(inst.NextId());
    const std::string amount = Amount(inst.NextId());
    tp::TQueuePay p;
    p.id = id;
    p.receipt = "R" + id;
    p.service_id = 101;
    p.amount_pl = tp::Money::Parse(amount);
    p.amount_kl = p.amount_pl;
    // The parameter JSON repeats the same id, receipt, service and amounts as the queue entry's
    // fields.
    p.params_json = json{{"id", id},         {"receipt", "R" + id}, {"service", "101"},    {"acc", "9001"},
                         {"amount_pl", amount}, {"amount_kl", amount}, {"amount_fee", "0"}, {"service_name", "Связь"}}
                        .dump();
    // A receipt with a single item priced at the amount parsed as a double.
    p.receipt_json = json{{"check_param", {{"type", 1}}},
                          {"service_full_name", "ООО Связь"},
                          {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", std::stod(amount)}}})}}
                         .dump();
    queue.Append(p);
  }
}

// The queue and run are built once and reused. Each iteration refills the queue outside the timing
// and executes the whole run.
void BM_QueueRun100Cash(benchmark::State& state) {
  Installation& inst = Installation::Get();
  tp::TPaymentQueue queue{inst.Desk().Cashier};
  tp::TPaymentRun::Hooks h;
  // Accepts a default change choice without showing anything, so the run never stops for input.
  h.ShowChangeForm = [](const tp::TPaySumm&, bool, tp::TChangeChoice* c) {
    *c = tp::TChangeChoice();
    return true;
  };
  // A no-op wait, so any pauses the run asks for cost no time.
  h.Wait = [](std::chrono::milliseconds) {};
  tp::TPaymentRun run(queue, tp::TFiscalPluginConnector::GetInstance(), &inst.Cash(), h, inst.Desk());
  long syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(queue, inst);
    state.ResumeTiming();
    // Syncs are counted only around Execute, so writes done while Fill appends to the queue stay
    // out of the per-payment figure.
    const long before = g_syncs.load();
    const auto result = run.Execute();
    syncs += g_syncs.load() - before;
    // A run counts only if it finished Done with nothing left unsaved or unprinted. Otherwise the
    // benchmark is skipped with the three values, and the loop stops.
    if (result != tp::TPaymentRun::TResult::Done || run.NotSaved() || run.NotPrinted()) {
      const std::string why = "the run failed: result " + std::to_string(static_cast<int>(result)) + ", not saved " +
                              std::to_string(run.NotSaved()) + ", not printed " + std::to_string(run.NotPrinted());
      state.SkipWithError(why.c_str());
      break;
    }
  }
  // kIsRate divides by the elapsed real time and kInvert flips the result, giving seconds per
  // payment; 1000 payments in 2 s report 0.002 s.
  state.counters["per_payment"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kQueue),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  SyncsPerPayment(state, syncs);
}

// The register as the bare design drives it: the emulator plug-in already
// loaded in the process, through its exports, with the fewest calls a
// receipt needs.
class BareRegister {
 public:
  BareRegister() {
    const std::string path = tp::GlobalVars().AppPath + "Fiscal/Mockreg.so";
    // RTLD_NOLOAD returns a handle only if the emulator is already loaded, which Installation's
    // connector does. The handle raises the library's reference count, and the destructor's
    // dlclose lowers it again.
    lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib_) throw std::runtime_error("the emulator is not loaded");
    Bind(connect_, "Connect");
    Bind(disconnect_, "Disconnect");
    Bind(last_doc_, "GetLastDocNumber");
    Bind(open_, "OpenCheck");
    Bind(print_, "PrintString");
    Bind(register_, "RegisterOperation");
    Bind(close_, "CloseCheck");
    Bind(cancel_, "CancelCheck");
    Bind(doc_data_, "GetLastDocData");
    // The bare side connects once here and keeps the connection for all its receipts; the
    // destructor disconnects.
    if (!connect_(1)) throw std::runtime_error("the emulator did not connect");
  }
  ~BareRegister() {
    disconnect_();
    ::dlclose(lib_);
  }
  int LastDocNumber() {
    // A negative number is treated as the emulator failing to report.
    const int n = last_doc_();
    if (n < 0) throw std::runtime_error("the emulator gave no document number");
    return n;
  }
  // One receipt of one item expected on document `number`, confirmed by the
  // register; its fiscal data as the register gives it.
  std::string Receipt(const std::string& amount, int number) {
    static const std::u16string title = u"КАССОВЫЙ ЧЕК";
    static const std::u16string item = u"Оплата услуг";
    static const std::u16string param = uR"({"ProviderInn":"7701000001"})";
    // Opens the receipt. Any failure in printing the title, registering the single item (quantity
    // 1.0) or closing cancels the open receipt before throwing, so the next payment does not start
    // inside a half-made one.
    if (!open_(1, 1, 1, 0, u"", 0)) throw std::runtime_error("the receipt did not open");
    if (!print_(title.data(), static_cast<int32_t>(title.size()), 0) ||
        !register_(item.data(), static_cast<int32_t>(item.size()), std::stod(amount), 1.0, -1, param.data(),
                   static_cast<int32_t>(param.size())) ||
        !close_(0)) {
      cancel_();
      throw std::runtime_error("the receipt failed");
    }
    // The caller reads the last number plus one before printing, and a receipt that lands
    // elsewhere fails the payment.
    if (LastDocNumber() != number) throw std::runtime_error("the receipt is not on the expected number");
    const int32_t n = doc_data_(reply_, kReply);
    // A reply of zero or fewer units, or one filling the whole buffer, is rejected; otherwise the
    // first n UTF-16 units are converted to UTF-8.
    if (n <= 0 || n >= kReply) throw std::runtime_error("no fiscal data of the receipt");
    return tp::platform::Utf16ToUtf8(reply_, static_cast<std::size_t>(n));
  }

 private:
  template <typename F>
  void Bind(F& f, const char* name) {
    // Any missing export throws from the constructor, and BareQueue turns that into a skipped
    // benchmark.
    f = reinterpret_cast<F>(::dlsym(lib_, name));
    if (!f) throw std::runtime_error(std::string("no export ") + name);
  }
  static constexpr int32_t kReply = 4096;
  void* lib_ = nullptr;
  TFiscalConnect connect_ = nullptr;
  TFiscalDisconnect disconnect_ = nullptr;
  TFiscalGetLastDocNumber last_doc_ = nullptr;
  TFiscalOpenCheck open_ = nullptr;
  TFiscalPrintString print_ = nullptr;
  TFiscalRegisterOperation register_ = nullptr;
  TFiscalCloseCheck close_ = nullptr;
  TFiscalCancelCheck cancel_ = nullptr;
  TFiscalGetReply doc_data_ = nullptr;
  // One reply buffer, reused for every receipt's fiscal data.
  char16_t reply_[kReply];
};

// The bare statements on connections kept open, statements prepared once.
class Bare {
 public:
  // Two connections: payments.db with the parameters file attached, and later the cash file too,
  // plus a separate connection to cash.db. Each statement is prepared once on one of them and
  // reused for every payment.
  Bare() {
    const tp::TGlobalVars& g = tp::GlobalVars();
    pay_.SetDatabase(g.PaymentsDB);
    pay_.Connect();
    // The SQLite function table is taken from the payments connection's driver and is also used on
    // the cash connection.
    api_ = &pay_.DBCDriver().SQLite3_API;
    // The attach has to come before preparing statements that name [param], or their preparation
    // fails.
    Exec(pay_.DBConn(), ("ATTACH DATABASE '" + g.PaymentsParamDB + "' AS [param];").c_str());
    cash_.SetDatabase(g.CashDB);
    cash_.Connect();
    sqlite3* p = pay_.DBConn();
    ins_pay_ = Prepare(p,
                       "INSERT INTO payments (id, receipt, service, acc, date_pay, server_status, amount_pl, amount_kl, "
                       "shift_id, quantity, price, unit, operation_type, payment_mean, kkm_receipt, person_id, account) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    ins_param_ = Prepare(p, "INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
                            "VALUES (?, ?, ?, ?);");
    upd_pay_ = Prepare(p, "UPDATE [payments] SET [server_status] = ?, [kkm_receipt] = ? WHERE [id] = ? AND [receipt] = ?;");
    upd_param_ = Prepare(p, "UPDATE [param].[payments_param] SET [receipt_param] = ? WHERE [id] = ? AND [receipt] = ?;");
    ins_ofd_ = Prepare(p, "INSERT INTO [param].[ofd_param] ([id], [receipt], [ofd_param]) VALUES (?, ?, ?);");
    // Cash is attached before the a_ statements, which reach its tables as [cash] so they can
    // share a transaction with the payments writes.
    Exec(p, ("ATTACH DATABASE '" + g.CashDB + "' AS [cash];").c_str());
    ins_intent_ = Prepare(p, "INSERT INTO [pay_intents] ([id], [receipt], [doc_number], [amount], [pay_mean], "
                             "[pay_json], [receipt_json], [date_intent]) VALUES (?, ?, ?, ?, 1, ?, ?, "
                             "DateTime('now', 'localtime'));");
    del_intent_ = Prepare(p, "DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;");
    mark_printed_ = Prepare(p, "UPDATE [pay_intents] SET [printed] = 1, [doc_number] = ? WHERE [id] = ? AND "
                               "[receipt] = ?;");
    // An upsert. It inserts the parameter row, or on an existing (id, receipt) replaces only
    // receipt_param. PaymentAtomic skips the parameter insert in its first commit, so this creates
    // the row there.
    put_param_ = Prepare(p, "INSERT INTO [param].[payments_param] ([id], [receipt], [acc_param], [receipt_param]) "
                            "VALUES (?, ?, ?, ?) ON CONFLICT ([id], [receipt]) DO UPDATE SET "
                            "[receipt_param] = excluded.[receipt_param];");
    sel_status_ = Prepare(p, "SELECT [server_status] FROM [payments] WHERE [id] = ? AND [receipt] = ?;");
    a_rowid_ = Prepare(p, "SELECT rowid FROM [cash].[shifts_amount] WHERE [shift_id] = ? AND [account] = ?");
    a_dec_ = Prepare(p, "SELECT is_dec FROM [cash].[cash_operation_type] WHERE [id] = ?");
    a_cash_ = Prepare(p, "SELECT is_cash FROM [cash].[cash_means] WHERE [id] = ?");
    a_ins_cash_ = Prepare(p, "INSERT INTO [cash].[cash] ([shift_id], [date_cash], [amount], [account], [mean], "
                             "[operation_type], [user_id], [sended]) VALUES (?, DateTime('now', 'localtime'), "
                             "CAST(? AS REAL), '408', 1, 1, 3, 0);");
    // The amount is bound as text and cast to REAL, matching the inlined numbers of the
    // separate-commit path.
    a_upd_amount_ = Prepare(p, "UPDATE [cash].[shifts_amount] SET [cash_summ_end] = [cash_summ_end] + CAST(? AS REAL), "
                               "[amount] = [amount] + CAST(? AS REAL) WHERE [rowid] = ?;");
    a_ins_amount_ = Prepare(p, "INSERT INTO [cash].[shifts_amount] ([shift_id], [account], [cash_summ_start], "
                               "[cash_summ_end], [amount]) VALUES (?, '408', 0, CAST(? AS REAL), CAST(? AS REAL));");
    sqlite3* c = cash_.DBConn();
    // The same three lookups prepared on the cash connection for Payment, which writes cash
    // through that connection.
    sel_rowid_ = Prepare(c, "SELECT rowid FROM [shifts_amount] WHERE [shift_id] = ? AND [account] = ?");
    sel_dec_ = Prepare(c, "SELECT is_dec FROM [cash_operation_type] WHERE [id] = ?");
    sel_cash_ = Prepare(c, "SELECT is_cash FROM [cash_means] WHERE [id] = ?");
  }
  ~Bare() {
    // Finalizes every prepared statement in the body, before the members' destructors close the
    // connections they belong to.
    for (sqlite3_stmt* s : {ins_pay_, ins_param_, upd_pay_, upd_param_, ins_ofd_, sel_rowid_, sel_dec_, sel_cash_,
                            ins_intent_, del_intent_, sel_status_, a_rowid_, a_dec_, a_cash_, a_ins_cash_,
                            a_upd_amount_, a_ins_amount_, mark_printed_, put_param_})
      api_->finalize(s);
  }

  // Separate commits per database. First, the payment and its parameters are inserted in one
  // transaction on the payments connection. Then the receipt is printed. Then the update, the
  // parameters and the fiscal data are written in a second payments transaction, and the cash is
  // registered inside it on the cash connection.
  void Payment(const std::string& id, const std::string& amount, int shift) {
    const std::string receipt = "R" + id;
    sqlite3* p = pay_.DBConn();
    // Insert at -100.
    Exec(p, "BEGIN TRANSACTION;");
    InsertPayment(id, receipt, amount, shift, kStored);
    Exec(p, "COMMIT TRANSACTION;");
    // The expected document is the last one plus one, read before printing. Receipt throws if the
    // register puts it on another number.
    const int n = register_.LastDocNumber() + 1;
    const std::string ofd = register_.Receipt(amount, n);
    // Update to -10 with the fiscal data, the cash registered inside.
    Exec(p, "BEGIN TRANSACTION;");
    // Marks the payment ToSend and stores the document number as its register receipt.
    api_->bind_int64(upd_pay_, 1, tp::StatusCode(tp::TPayStatus::ToSend));
    api_->bind_int64(upd_pay_, 2, n);
    Text(upd_pay_, 3, id);
    Text(upd_pay_, 4, receipt);
    Step(upd_pay_);
    Text(upd_param_, 1, kStored);
    Text(upd_param_, 2, id);
    Text(upd_param_, 3, receipt);
    Step(upd_param_);
    Text(ins_ofd_, 1, id);
    Text(ins_ofd_, 2, receipt);
    Text(ins_ofd_, 3, ofd);
    Step(ins_ofd_);
    sqlite3* c = cash_.DBConn();
    api_->bind_int64(sel_rowid_, 1, shift);
    Text(sel_rowid_, 2, "408");
    // Only the first matching row is read; reset readies the statement for the next payment. No
    // row leaves rowid empty and takes the insert branch.
    const bool have = api_->step(sel_rowid_) == SQLITE_ROW;
    const std::string rowid = have ? std::to_string(api_->column_int64(sel_rowid_, 0)) : std::string();
    api_->reset(sel_rowid_);
    // The operation type and cash means rows for id 1 are stepped and reset, with their values
    // left unread.
    api_->bind_int64(sel_dec_, 1, 1);
    Step(sel_dec_);
    api_->bind_int64(sel_cash_, 1, 1);
    Step(sel_cash_);
    // The cash transaction is one text run by exec, with the amount and rowid written into it.
    // Example: shift 1, "434.50" and no row gives INSERT ... VALUES (1, '408', 0, 434.50, 434.50).
    std::string sql = "BEGIN TRANSACTION;\r\nINSERT INTO [cash] ([shift_id], [date_cash], [amount], [account], [mean], "
                      "[operation_type], [user_id], [sended]) VALUES (" +
                      std::to_string(shift) + ", DateTime('now', 'localtime'), " + amount + ", '408', 1, 1, 3, 0);\r\n";
    sql += have ? "UPDATE [shifts_amount] SET [cash_summ_end] = [cash_summ_end] + " + amount + ", [amount] = [amount] + " +
                      amount + " WHERE [rowid] = " + rowid + ";\r\nCOMMIT TRANSACTION;"
                : "INSERT INTO [shifts_amount] ([shift_id], [account], [cash_summ_start], [cash_summ_end], [amount]) "
                  "VALUES (" + std::to_string(shift) + ", '408', 0, " + amount + ", " + amount +
                      ");\r\nCOMMIT TRANSACTION;";
    // The cash file commits here, before the payments transaction still open on the other
    // connection.
    Exec(c, sql.c_str());
    Exec(p, "COMMIT TRANSACTION;");
  }

  // As the run commits it now: the expected receipt (holding the
  // parameters) with the insert in payments.db alone, the receipt, the
  // printed mark, then the update, the parameters, the fiscal data, the cash
  // and the intent's end in one commit over the attached files.
  void PaymentAtomic(const std::string& id, const std::string& amount, int shift) {
    const std::string receipt = "R" + id;
    // The number is read before the first commit so the intent records the document the receipt
    // must land on.
    const int n = register_.LastDocNumber() + 1;
    sqlite3* p = pay_.DBConn();
    Exec(p, "BEGIN TRANSACTION;");
    // with_params is false, so no parameter row is written yet; put_param_ creates it in the final
    // transaction.
    InsertPayment(id, receipt, amount, shift, kStored, false);
    Text(ins_intent_, 1, id);
    Text(ins_intent_, 2, receipt);
    api_->bind_int64(ins_intent_, 3, n);
    Text(ins_intent_, 4, amount);
    Text(ins_intent_, 5, R"({"id":")" + id + R"(","amount_pl":")" + amount + R"(","service":"101"})");
    Text(ins_intent_, 6, kStored);
    Step(ins_intent_);
    Exec(p, "COMMIT TRANSACTION;");
    const std::string ofd = register_.Receipt(amount, n);
    api_->bind_int64(mark_printed_, 1, n);
    Text(mark_printed_, 2, id);
    Text(mark_printed_, 3, receipt);
    Step(mark_printed_);
    Exec(p, "BEGIN TRANSACTION;");
    Text(sel_status_, 1, id);
    Text(sel_status_, 2, receipt);
    // The status row is stepped and reset with its value left unread.
    Step(sel_status_);
    api_->bind_int64(upd_pay_, 1, tp::StatusCode(tp::TPayStatus::ToSend));
    api_->bind_int64(upd_pay_, 2, n);
    Text(upd_pay_, 3, id);
    Text(upd_pay_, 4, receipt);
    Step(upd_pay_);
    Text(put_param_, 1, id);
    Text(put_param_, 2, receipt);
    Text(put_param_, 3, "");
    Text(put_param_, 4, kStored);
    Step(put_param_);
    Text(ins_ofd_, 1, id);
    Text(ins_ofd_, 2, receipt);
    Text(ins_ofd_, 3, ofd);
    Step(ins_ofd_);
    Text(del_intent_, 1, id);
    Text(del_intent_, 2, receipt);
    Step(del_intent_);
    api_->bind_int64(a_rowid_, 1, shift);
    Text(a_rowid_, 2, "408");
    const bool have = api_->step(a_rowid_) == SQLITE_ROW;
    // rowid is used only when have is true; 0 only fills the variable.
    const std::int64_t rowid = have ? api_->column_int64(a_rowid_, 0) : 0;
    api_->reset(a_rowid_);
    api_->bind_int64(a_dec_, 1, 1);
    Step(a_dec_);
    api_->bind_int64(a_cash_, 1, 1);
    Step(a_cash_);
    api_->bind_int64(a_ins_cash_, 1, shift);
    Text(a_ins_cash_, 2, amount);
    Step(a_ins_cash_);
    // An existing shift total for account '408' is increased by the amount, or a new one starts at
    // 0 with the amount as its end sum and total.
    if (have) {
      Text(a_upd_amount_, 1, amount);
      Text(a_upd_amount_, 2, amount);
      api_->bind_int64(a_upd_amount_, 3, rowid);
      Step(a_upd_amount_);
    } else {
      api_->bind_int64(a_ins_amount_, 1, shift);
      Text(a_ins_amount_, 2, amount);
      Text(a_ins_amount_, 3, amount);
      Step(a_ins_amount_);
    }
    Exec(p, "COMMIT TRANSACTION;");
  }

 private:
  // The receipt's parameters as the run stores them.
  static constexpr const char* kStored =
      R"({"check_param":{"department":-1,"fiscal":true,"means_of_payment":1,"number":0,)"
      R"("register_param":{"ProviderInn":"7701000001"},"title":"","type":1},)"
      R"("service_full_name":"ООО Связь"})";

  // Binds all 17 columns: a fixed payment date, status NotProcessed, quantity "1.000", a null
  // unit, operation type and payment mean 1, register receipt 0 until the update sets it, person 3
  // and account '408'.
  void InsertPayment(const std::string& id, const std::string& receipt, const std::string& amount, int shift,
                     const std::string& stored, bool with_params = true) {
    Text(ins_pay_, 1, id);
    Text(ins_pay_, 2, receipt);
    api_->bind_int64(ins_pay_, 3, 101);
    Text(ins_pay_, 4, "9001");
    Text(ins_pay_, 5, "2026-12-12 10:00:00");
    api_->bind_int64(ins_pay_, 6, tp::StatusCode(tp::TPayStatus::NotProcessed));
    Text(ins_pay_, 7, amount);
    Text(ins_pay_, 8, amount);
    api_->bind_int64(ins_pay_, 9, shift);
    Text(ins_pay_, 10, "1.000");
    Text(ins_pay_, 11, amount);
    api_->bind_null(ins_pay_, 12);
    api_->bind_int64(ins_pay_, 13, 1);
    api_->bind_int64(ins_pay_, 14, 1);
    api_->bind_int64(ins_pay_, 15, 0);
    api_->bind_int64(ins_pay_, 16, 3);
    Text(ins_pay_, 17, "408");
    Step(ins_pay_);
    if (!with_params) return;
    Text(ins_param_, 1, id);
    Text(ins_param_, 2, receipt);
    Text(ins_param_, 3, "");
    Text(ins_param_, 4, stored);
    Step(ins_param_);
  }

  sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    // Length -1 makes SQLite read the SQL up to its terminating NUL. On failure the connection's
    // error message is thrown.
    if (api_->prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(api_->errmsg(db));
    return s;
  }
  void Exec(sqlite3* db, const char* sql) {
    if (api_->exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(api_->errmsg(db));
  }
  void Text(sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be a temporary that
    // dies right after the call.
    api_->bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Step(sqlite3_stmt* s) {
    // The statement is reset before the result is checked, so it is ready for its next bind even
    // after throwing. SQLITE_ROW is accepted for lookups, which read only their first row.
    const int rc = api_->step(s);
    api_->reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error("step failed");
  }

  tp::TGConnection pay_, cash_;
  // Declared after the connections, so the emulator is connected after both databases are open and
  // disconnected before they close.
  BareRegister register_;
  const tp::TSQLite3_API* api_ = nullptr;
  sqlite3_stmt *ins_pay_, *ins_param_, *upd_pay_, *upd_param_, *ins_ofd_, *sel_rowid_, *sel_dec_, *sel_cash_,
      *ins_intent_, *del_intent_, *sel_status_, *a_rowid_, *a_dec_, *a_cash_, *a_ins_cash_, *a_upd_amount_,
      *a_ins_amount_, *mark_printed_, *put_param_;
};

// One bare benchmark: the queue's payments, each by `pay`.
template <typename Pay>
void BareQueue(benchmark::State& state, const char* prefix, Pay pay) {
  // Installation comes first so the emulator is loaded before Bare's register opens it with
  // RTLD_NOLOAD.
  Installation& inst = Installation::Get();
  try {
    Bare bare;
    const int shift = inst.Cash().ShiftID();
    // The baseline is taken before the loop, so every sync in the timed payments counts. Any
    // exception skips the benchmark with its message, and then no counters are set.
    const long syncs = g_syncs.load();
    for (auto _ : state) {
      for (int i = 0; i < kQueue; ++i) {
        // Ids come from the shared counter, so a bare "B" payment never repeats a queue payment's
        // id in the same process.
        const std::string id = prefix + std::to_string(inst.NextId());
        pay(bare, id, Amount(inst.NextId()), shift);
      }
    }
    state.counters["per_payment"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kQueue),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SyncsPerPayment(state, g_syncs.load() - syncs);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_Bare100Cash(benchmark::State& state) {
  BareQueue(state, "B", [](Bare& b, const std::string& id, const std::string& amount, int shift) {
    // Separate commits per database for each payment.
    b.Payment(id, amount, shift);
  });
}

void BM_BareAtomic100Cash(benchmark::State& state) {
  BareQueue(state, "A", [](Bare& b, const std::string& id, const std::string& amount, int shift) {
    // The run's commit layout for each payment.
    b.PaymentAtomic(id, amount, shift);
  });
}

// The check before every run when nothing waits.
void BM_CheckNothingWaiting(benchmark::State& state) {
  Installation& inst = Installation::Get();
  // Reconcile runs with nothing queued for it; DoNotOptimize keeps its result from being
  // discarded.
  tp::TPayReconciler r(tp::TFiscalPluginConnector::GetInstance(), &inst.Cash(), tp::GlobalVars().DatabasePath);
  for (auto _ : state) benchmark::DoNotOptimize(r.Reconcile());
}

// The check at start with one printed receipt whose payment it finishes.
void BM_CheckOneReceiptFound(benchmark::State& state) {
  Installation& inst = Installation::Get();
  tp::TFiscalPluginConnector& fr = tp::TFiscalPluginConnector::GetInstance();
  tp::TPayReconciler r(fr, &inst.Cash(), tp::GlobalVars().DatabasePath);
  tp::TPaymentRecords records(tp::GlobalVars().DatabasePath);
  for (auto _ : state) {
    state.PauseTiming();
    // Setup runs untimed: a payment and its intent are stored, then the receipt is printed,
    // leaving one printed receipt for Reconcile to finish.
    const std::string id = "C" + std::to_string(inst.NextId());
    // This is the NotProcessed status code written as server_status, not receipt parameters.
    const auto kStored = tp::StatusCode(tp::TPayStatus::NotProcessed);
    const json pay = {{"id", id},           {"receipt", "R" + id}, {"service", "101"},      {"acc", "9001"},
                      {"amount_pl", "10.00"}, {"amount_kl", "10.00"}, {"price", "10.00"},   {"server_status", kStored},
                      {"date_pay", "2026-12-12 10:00:00"},           {"shift_id", inst.Cash().ShiftID()},
                      {"settlement_account", "408"}, {"operation_type", 1}};
    const json receipt = {{"check_param", {{"type", 1}}},
                          {"add_pay", json::array({{{"name", "Оплата услуг"}, {"price", 10.0}}})}};
    fr.Connect();
    tp::TPayIntent intent;
    // The intent expects the document right after the register's last one, as the bare side does.
    intent.DocNumber = fr.GetLastDocNumber() + 1;
    intent.Amount = tp::Money::Parse("10.00");
    // The receipt is printed only if the insert succeeded.
    const bool ok = records.InsertPay(pay, receipt, 1, &intent) && tp::PrintReceipt(fr, receipt);
    fr.Disconnect();
    state.ResumeTiming();
    // The timed part is a single Reconcile, which must finish exactly one payment; otherwise the
    // benchmark is skipped and stops.
    if (!ok || r.Reconcile().Finished != 1) {
      state.SkipWithError("the receipt was not found");
      break;
    }
  }
}

// Each of the three payment benchmarks runs a fixed 10 iterations (1000 payments) on wall-clock
// time, since most of the work waits on disk and the emulator.
BENCHMARK(BM_QueueRun100Cash)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Bare100Cash)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_BareAtomic100Cash)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
// The nothing-waiting check gets the library's automatic iteration count.
BENCHMARK(BM_CheckNothingWaiting)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 50 iterations, each finishing one receipt.
BENCHMARK(BM_CheckOneReceiptFound)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
