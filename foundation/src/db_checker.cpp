/*
 * Checks the working SQLite databases at startup, creating any missing tables and columns from the
 * schema texts, and then starts a split manager that moves old shifts and their dependent rows
 * into archives. CheckAndSplitDB runs TDBChecker::CheckDB, which checks the files in a fixed order
 * and stops at the first file that fails; only when every file passes is the global DBSplitManager
 * replaced and started. Each schema statement runs in its own transaction through RunLogged, which
 * logs the text shown for the statement and the database's error.
 */
#include "foundation/db_checker.h"

#include <exception>

#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "platform/paths.h"

namespace tp {

// Holds the running split manager beyond CheckAndSplitDB; it is reset before a new one is built,
// so this pointer never holds two at once.
std::unique_ptr<TDBSplitManager> DBSplitManager;

namespace {

// shown lets a long statement be logged under a short text; CheckCash passes the ALTER TABLE line
// in place of the full statement.
bool RunLogged(TSQLiteDB& db, const std::string& definition, const std::string& shown, TLog& log) {
  // A failed script leaves no transaction open (the database object rolls it back).
  if (db.ExecSQL("BEGIN TRANSACTION;\n" + definition + ";\nCOMMIT TRANSACTION;")) return true;
  // The error is read right after the failed script and before any further use of the database.
  const std::string error = db.LastError();
  log.Add("Не удалось выполнить запрос [" + shown + "]", lmError);
  log.Add(error, lmError);
  return false;
}

}  // namespace

// The public form, which logs the full definition when it fails.
bool RunDefinition(TSQLiteDB& db, const std::string& definition, TLog& log) {
  return RunLogged(db, definition, definition, log);
}

bool CheckAndSplitDB() {
  TLog& log = TLog::GetInstance();
  log.Add("Начинаем проверку целостности БД", lmInfo);
  bool ok;
  {
    TDBChecker checker(log);
    ok = checker.CheckDB();
  }
  if (!ok) {
    log.Add("Произошли ошибки при проверке БД", lmError);
    return false;
  }
  // The previous manager is destroyed before the new one is built.
  DBSplitManager.reset();
  try {
    const TGlobalVars& g = GlobalVars();
    // The chain (with the integrity check of each file) is built by the
    // thread: the window does not wait for it.
    const std::string folder = g.DatabasePath;
    // The chain is rooted at cash.db's shifts table keyed by shift_id, and is given the program
    // folder and a date one month before now.
    auto manager = std::make_unique<TDBSplitManager>(
        folder + "cash.db", "shifts", "shift_id", "", g.AppPath, IncMonth(NowDateTime(), -1), 0,
        [folder](TDBSplitManager& m) {
          m.SetTable("shifts", "date_open");
          // When the returned name is empty, the keep condition below falls back to open shifts
          // alone.
          const std::string payments = m.AddDependedDB(folder + "payments.db", "payments", "[shift_id]");
          // A shift still open stays with its rows, however old it is; so
          // does a closed one holding a payment not finished (stored at
          // -100: its receipt not printed, waiting for the register's or the
          // cashier's answer, or for a shift to be booked in), which the
          // desk's checks, its finish and its carry-out read and write in the
          // working files, or one not yet sent to the server (-10), which
          // the sender selects from the working files only.
          const std::string held = "[server_status] IN (-100, -10)";
          // With a name N, the condition reads "[closed] = 0 OR [id] IN (SELECT [shift_id] FROM
          // [N].[payments] WHERE [server_status] IN (-100, -10))".
          m.SetKeepCondition(payments.empty() ? std::string("[closed] = 0")
                                              : "[closed] = 0 OR [id] IN (SELECT [shift_id] FROM [" + payments +
                                                    "].[payments] WHERE " + held + ")");
          // A payment carried out of a month archive keeps its archived
          // shift; it stays here all the same while it is unfinished or unsent.
          m.SetDependedKeepCondition(folder + "payments.db", held);
          // payments_param rows follow their payments through the pair [id], [receipt].
          m.AddDependedDBToDB(folder + "payments.db", folder + "payments_param.db", "payments_param",
                              "[id], [receipt]");
        });
    // The manager is stored only after Start returns; if construction or Start throws,
    // DBSplitManager stays empty and the check still counts as passed.
    manager->Start();
    DBSplitManager = std::move(manager);
  } catch (const std::exception& e) {
    // The databases are sound; only the archiving is missed this time.
    log.Add("[CheckAndSplitDB] [" + std::string(e.what()) + "]", lmError);
  }
  return true;
}

// ---- TDBChecker

TDBChecker::TDBChecker(TLog& FLog) : TDBChecker(FLog, GlobalVars().DatabasePath) {}

TDBChecker::TDBChecker(TLog& FLog, const std::string& database_path)
    : FLog(FLog), FPath(platform::IncludeTrailingSlash(database_path)) {}

bool TDBChecker::CheckDB() {
  // Because && short-circuits, users, sender and services are not checked once an earlier file
  // fails.
  return CheckPayments() && CheckCash() && CheckUsers() && CheckSender() && CheckServices();
}

bool TDBChecker::Exec(TSQLiteDB& db, const std::string& sql, const std::string& shown) {
  return RunLogged(db, sql, shown.empty() ? sql : shown, FLog);
}

// An existing table is never altered here, even if its definition differs; only a missing table is
// created, with a warning in the log.
bool TDBChecker::EnsureTable(TSQLiteDB& db, const std::string& table, const std::string& warning,
                             const std::string& definition) {
  if (db.TableExist(table)) return true;
  FLog.Add(warning, lmWarning);
  return Exec(db, definition);
}

bool TDBChecker::CheckPayments() {
  // The steps are combined with &= so that every table is still tried after one fails; an
  // exception from opening a file ends the method as a failure.
  bool result = true;
  try {
    {
      // The inner block closes payments_param.db before payments.db is opened.
      TSQLiteDB db(FPath + "payments_param.db", "", true);
      result &= EnsureTable(db, "payments_param", "Таблица [payments_param] не обнаружена, попытка создать",
                            db_schema::kPaymentsParam);
      result &= EnsureTable(db, "ofd_param", "Таблица [ofd_param] не обнаружена, попытка создать",
                            db_schema::kOfdParam);
    }
    TSQLiteDB db(FPath + "payments.db", "", true);
    result &= EnsureTable(db, "payments", "Таблица платежей не обнаружена, попытка создать", db_schema::kPayments);
    result &= EnsureTable(db, "payments_statuses", "Таблица [payments_statuses] не обнаружена, попытка создать",
                          db_schema::kPaymentsStatuses);
    // Missing columns are added one statement each, and only to a table that exists or was just
    // created.
    if (EnsureTable(db, "pay_intents", "Таблица [pay_intents] не обнаружена, попытка создать",
                    db_schema::kPayIntents)) {
      for (const auto& [column, statement] : db_schema::kPayIntentsColumns)
        if (!db.FieldExist("pay_intents", column)) result &= Exec(db, statement);
    } else {
      result = false;
    }
    if (EnsureTable(db, "card_ops", "Таблица [card_ops] не обнаружена, попытка создать", db_schema::kCardOps)) {
      for (const auto& [column, statement] : db_schema::kCardOpsColumns)
        if (!db.FieldExist("card_ops", column)) result &= Exec(db, statement);
      // The index statement runs on every check, not only when a column was added.
      result &= Exec(db, db_schema::kCardOpsIndex);
    } else {
      result = false;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDBChecker.CheckPayments] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  if (!result) FLog.Add("Произошли ошибки при проверке целостности базы данных платежей", lmError);
  return result;
}

// Stops at the first table that cannot be created, except for encash, whose columns are still
// tried.
bool TDBChecker::CheckCash() {
  try {
    TSQLiteDB db(FPath + "cash.db", "", true);
    if (!EnsureTable(db, "cash", "Отсутствует таблица [cash], попытка создать", db_schema::kCash)) return false;
    // Runs before the check of cash_operation_type, so a table the migration produces is found
    // there instead of being created empty.
    if (db.TableExist("cash_purpose")) {
      FLog.Add("Устаревшая таблица [cash_purpose], попытка переименовать в [cash_operation_type]", lmWarning);
      if (!Exec(db, db_schema::kCashPurposeMigration)) return false;
    }
    if (!EnsureTable(db, "cash_means", "Отсутствует таблица [cash_means], попытка создать", db_schema::kCashMeans))
      return false;
    if (!EnsureTable(db, "cash_operation_type", "Отсутствует таблица [cash_operation_type], попытка создать",
                     db_schema::kCashOperationType))
      return false;
    if (!EnsureTable(db, "encash_send_to", "Отсутствует таблица [encash_send_to], попытка создать",
                     db_schema::kEncashSendTo))
      return false;
    // A failed creation of encash is reported; the columns are still tried.
    bool encash = EnsureTable(db, "encash", "Отсутствует таблица [encash], попытка создать", db_schema::kEncash);
    // The column checks run even if creating encash failed; the combined result decides whether
    // the check goes on.
    if (!db.FieldExist("encash", "cash_summ_end"))
      encash &= Exec(db, db_schema::kEncashCashSummEnd, "ALTER TABLE encash ADD COLUMN [cash_summ_end]");
    if (!db.FieldExist("encash", "cash_summ_end_kkm"))
      encash &= Exec(db, db_schema::kEncashCashSummEndKkm, "ALTER TABLE encash ADD COLUMN [cash_summ_end_kkm]");
    if (!encash) return false;
    if (!EnsureTable(db, "encash_type", "Отсутствует таблица [encash_type], попытка создать",
                     db_schema::kEncashType))
      return false;
    if (!EnsureTable(db, "shifts_amount", "Отсутствует таблица [shifts_amount], попытка создать",
                     db_schema::kShiftsAmount))
      return false;
    if (!EnsureTable(db, "shifts", "Отсутствует таблица [shifts], попытка создать", db_schema::kShifts))
      return false;
    return EnsureTable(db, "amount_changes", "Отсутствует таблица [amount_changes], попытка создать",
                       db_schema::kAmountChanges);
  } catch (const std::exception& e) {
    FLog.Add("[TDBChecker.CheckCash] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TDBChecker::CheckUsers() {
  bool result = true;
  try {
    TSQLiteDB db(FPath + "users.db", "", true);
    result &= EnsureTable(db, "permission_descr", "Таблица [permission_descr] не обнаружена, попытка создать",
                          db_schema::kPermissionDescr);
    result &= EnsureTable(db, "users", "Таблица [users] не обнаружена, попытка создать", db_schema::kUsers);
  } catch (const std::exception& e) {
    FLog.Add("[TDBChecker.CheckUsers] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  if (!result) FLog.Add("Произошли ошибки при проверке целостности базы данных пользователей", lmError);
  return result;
}

bool TDBChecker::CheckSender() {
  try {
    TSQLiteDB db(FPath + "sender.db", "", true);
    bool result = EnsureTable(db, "sender", "Таблица [sender] не обнаружена, попытка создать", db_schema::kSender);
    result &= EnsureTable(db, "send_types", "Таблица [send_types] не обнаружена, попытка создать",
                          db_schema::kSendTypes);
    // The send_types rows statement runs on every check.
    result &= Exec(db, db_schema::kSendTypesRows);
    return result;
  } catch (const std::exception& e) {
    FLog.Add("[TDBChecker.CheckSender] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TDBChecker::CheckServices() {
  bool result = true;
  try {
    TSQLiteDB db(FPath + "services.db", "", true);
    if (!EnsureTable(db, "express_services", "Таблица [express_services] не обнаружена, попытка создать",
                     db_schema::kExpressServices))
      return false;
    // The hash column belongs to the services table, which this method does not create; a failure
    // here replaces the result rather than adding to it.
    if (!db.FieldExist("services", "hash")) result = Exec(db, db_schema::kServicesHash);
  } catch (const std::exception& e) {
    FLog.Add("[TDBChecker.CheckServices] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  if (!result) FLog.Add("Произошли ошибки при проверке целостности базы данных сервисов", lmError);
  return result;
}

}  // namespace tp
