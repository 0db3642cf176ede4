/*
 * Holds the SQL text that creates or upgrades the program's SQLite tables, grouped by the database
 * file each belongs to, and builds the databases that come with an installation. Most definitions
 * are exported string constants, some carrying their CREATE INDEX statements after the table in
 * the same string. Column lists of ALTER TABLE statements, keyed by column name, bring older
 * tables up to date. InstalledTables pairs each shipped file with a table and its definition;
 * CreateInstallDatabases walks that list, creates only the missing tables, then hands the folder
 * to TDBChecker. The cash-operation rows live in one private string, so fresh creation and
 * migration from cash_purpose insert the same data.
 */
#include "foundation/db_schema.h"

#include <exception>

#include "foundation/db_checker.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "platform/paths.h"

namespace tp::db_schema {

// ---- payments_param.db

const std::string kPaymentsParam =
    "CREATE TABLE [payments_param] (\n"
    "  [id] VARCHAR(40) NOT NULL,\n"
    "  [receipt] VARCHAR(40) NOT NULL,\n"
    "  [acc_param] TEXT,\n"
    "  [receipt_param] TEXT,\n"
    "  CONSTRAINT [] PRIMARY KEY ([id], [receipt])\n"
    ");";

// Keyed like payments_param by the pair ([id], [receipt]), so each stored payment row has at most
// one row here.
const std::string kOfdParam =
    "CREATE TABLE [ofd_param] (\n"
    "  [id] VARCHAR(40) NOT NULL,\n"
    "  [receipt] VARCHAR(40) NOT NULL,\n"
    "  [ofd_param] TEXT,\n"
    "  CONSTRAINT [] PRIMARY KEY ([id], [receipt])\n"
    ");";

// ---- payments.db

const std::string kPayments =
    "CREATE TABLE [payments] (\n"
    "  [id] VARCHAR(50) NOT NULL,\n"
    "  [receipt] VARCHAR(50) NOT NULL,\n"
    "  [service] INTEGER NOT NULL,\n"
    "  [acc] VARCHAR(250),\n"
    "  [date_pay] TIMESTAMP NOT NULL,\n"
    "  [amount_pl] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [amount_kl] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [shift_id] INTEGER NOT NULL DEFAULT 0,\n"
    "  [server_id] BIGINT,\n"
    "  [person_id] INTEGER NOT NULL,\n"
    "  [server_status] INTEGER NOT NULL,\n"
    "  [account] VARCHAR(20) NOT NULL DEFAULT 408,\n"
    "  [quantity] DECIMAL(18, 3) NOT NULL DEFAULT 1,\n"
    "  [price] DECIMAL(18, 2) NOT NULL,\n"
    "  [unit] VARCHAR(10),\n"
    "  [operation_type] INTEGER NOT NULL DEFAULT 1,\n"
    "  [payment_mean] INTEGER NOT NULL DEFAULT 1,\n"
    "  [kkm_receipt] INTEGER,\n"
    "  [cancel_id] INTEGER,\n"
    "  [initial_id] INTEGER,\n"
    "  CONSTRAINT [sqlite_autoindex_payments_1] PRIMARY KEY ([id], [receipt])\n"
    ");\n"
    "CREATE INDEX [idx_acc] ON [payments] ([acc]);\n"
    "CREATE INDEX [idx_date_pay] ON [payments] ([date_pay]);\n"
    "CREATE INDEX [idx_kkm_receipt] ON [payments] ([kkm_receipt]);\n"
    "CREATE INDEX [idx_server_id] ON [payments] ([server_id]);\n"
    "CREATE INDEX [idx_server_status] ON [payments] ([server_status]);";

// Each status is one row keyed by its number. Every flag defaults to 0, so a status inserted
// without flags counts as neither error nor final and permits none of the listed actions.
const std::string kPaymentsStatuses =
    "CREATE TABLE [payments_statuses] (\n"
    "  [status] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [description] VARCHAR(255) NOT NULL,\n"
    "  [is_error] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [is_final] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [may_be_reversed] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [may_be_suspended] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [may_be_resumed] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [may_be_repaid] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [may_be_canceled] BOOLEAN NOT NULL DEFAULT 0\n"
    ");";

// What the register is expected to show for a receipt about to be printed,
// committed with the payment's rows at -100 before the document is opened,
// and removed with their move to -10. A row here means the outcome of that
// receipt is not known yet.
const std::string kPayIntents =
    "CREATE TABLE [pay_intents] (\n"
    "  [id] VARCHAR(50) NOT NULL,\n"
    "  [receipt] VARCHAR(50) NOT NULL,\n"
    "  [doc_number] INTEGER NOT NULL,\n"
    "  [amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [pay_mean] INTEGER NOT NULL,\n"
    "  [pay_json] TEXT NOT NULL,\n"
    "  [receipt_json] TEXT NOT NULL,\n"
    "  [date_intent] TIMESTAMP NOT NULL,\n"
    "  [doc_type] VARCHAR(10) NOT NULL DEFAULT '',\n"
    "  [printed] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [unconfirmed_doc] INTEGER,\n"
    "  [doc_uncertain] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  CONSTRAINT [] PRIMARY KEY ([id], [receipt])\n"
    ");";

// Columns an older pay_intents gains, in the table's order: the receipt's
// kind ("sale", "return"; empty when not known), the mark that the print
// returned success, the register's last document when the receipt could
// no longer be confirmed by it, and the mark that the register's own shift
// was not known open when doc_number was taken (a shift opening of its own
// may stand on that number, the receipt one past it).
const std::vector<std::pair<std::string, std::string>> kPayIntentsColumns = {
    {"doc_type", "ALTER TABLE [pay_intents] ADD COLUMN [doc_type] VARCHAR(10) NOT NULL DEFAULT ''"},
    {"printed", "ALTER TABLE [pay_intents] ADD COLUMN [printed] BOOLEAN NOT NULL DEFAULT 0"},
    {"unconfirmed_doc", "ALTER TABLE [pay_intents] ADD COLUMN [unconfirmed_doc] INTEGER"},
    {"doc_uncertain", "ALTER TABLE [pay_intents] ADD COLUMN [doc_uncertain] BOOLEAN NOT NULL DEFAULT 0"},
};

// Card operations that move money, recorded before the request goes to the
// terminal and completed with its answer. [state]: -1 prepared (not sent
// yet), 0 sent (answer not known), 1 done, 2 refused. [pay_keys] lists the
// stored rows ([id, receipt]) a charge pays for. [card_mark] the largest row
// id of "plastic_cards.db" when a refund or a charge was sent, so the
// connector's row of it lies between its mark and the next operation's.
// [card_row] and [card_row_time] (that row's [date_in_term]) the row of a
// refund settled as made (by the cashier, or tied at start-up for an older
// program's) or of a charge of unknown outcome the cashier carried out, 0
// when none of the file stands for it; a tie whose time differs from the
// row's is not one.
const std::string kCardOps =
    "CREATE TABLE [card_ops] (\n"
    "  [op_id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [ref] VARCHAR(100) NOT NULL,\n"
    "  [method] VARCHAR(20) NOT NULL,\n"
    "  [amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [state] INTEGER NOT NULL,\n"
    "  [pay_keys] TEXT NOT NULL DEFAULT '[]',\n"
    "  [reply] TEXT,\n"
    "  [resolved] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [date_begin] TIMESTAMP NOT NULL,\n"
    "  [date_end] TIMESTAMP,\n"
    "  [card_row] INTEGER,\n"
    "  [card_row_time] TIMESTAMP,\n"
    "  [card_mark] INTEGER\n"
    ");\n"
    "CREATE INDEX [idx_card_ops_card_row] ON [card_ops] ([card_row]);";

// Columns an older card_ops gains.
const std::vector<std::pair<std::string, std::string>> kCardOpsColumns = {
    {"card_row", "ALTER TABLE [card_ops] ADD COLUMN [card_row] INTEGER"},
    {"card_row_time", "ALTER TABLE [card_ops] ADD COLUMN [card_row_time] TIMESTAMP"},
    {"card_mark", "ALTER TABLE [card_ops] ADD COLUMN [card_mark] INTEGER"},
};

// The ties are looked up by row.
const std::string kCardOpsIndex = "CREATE INDEX IF NOT EXISTS [idx_card_ops_card_row] ON [card_ops] ([card_row]);";

// ---- cash.db

const std::string kCash =
    "CREATE TABLE [cash] (\n"
    "  [shift_id] INTEGER NOT NULL,\n"
    "  [date_cash] TIMESTAMP NOT NULL,\n"
    "  [amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [account] VARCHAR(20),\n"
    "  [mean] INTEGER NOT NULL DEFAULT 1,\n"
    "  [operation_type] INTEGER NOT NULL DEFAULT 1,\n"
    "  [user_id] INTEGER NOT NULL DEFAULT 0,\n"
    "  [sended] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [server_id] BIGINT\n"
    ");\n"
    "CREATE INDEX [idx_all] ON [cash] ([date_cash], [shift_id], [amount]);\n"
    "CREATE INDEX [idx_cash_account] ON [cash] ([account]);\n"
    "CREATE INDEX [idx_cash_mean] ON [cash] ([mean]);\n"
    "CREATE INDEX [idx_cash_user] ON [cash] ([user_id]);\n"
    "CREATE INDEX [idx_shift] ON [cash] ([shift_id]);\n"
    "CREATE INDEX [idx_cash_sended] ON [cash] ([sended]);";

namespace {
// Internal linkage keeps this text private to the file. Being a const pointer to a literal, it is
// constant-initialized, so it is ready before the two std::string globals below are built from it.
// REPLACE INTO overwrites rows with the same [id] instead of failing on duplicates, so running it
// on a table that already holds ids 1 to 6 leaves exactly these six rows with these names and
// [is_dec] values.
const char* const kCashOperationRows =
    "REPLACE INTO [cash_operation_type] ([id], [name], [is_dec]) VALUES\n"
    "  (1, 'Продажа', 0),\n"
    "  (2, 'Покупка', 1),\n"
    "  (3, 'Возврат продажи', 1),\n"
    "  (4, 'Сторно продажи', 1),\n"
    "  (5, 'Возврат покупки', 0),\n"
    "  (6, 'Сторно покупки', 0);";
}  // namespace

// Upgrades an older file: the table is renamed and then given [is_dec]. The ADD COLUMN must come
// after the rename because it names the new table. The std::string wrapper is needed because a
// literal cannot be added to a const char*. The closing REPLACE then sets [is_dec] on the six
// known ids, which the ADD COLUMN defaulted to 0.
const std::string kCashPurposeMigration =
    std::string("ALTER TABLE [cash_purpose] RENAME TO [cash_operation_type];\n"
                "ALTER TABLE [cash_operation_type] ADD COLUMN [is_dec] BOOLEAN NOT NULL DEFAULT 0;\n") +
    kCashOperationRows;

// [is_cash] defaults to 1, so a means inserted without the flag is counted as cash.
const std::string kCashMeans =
    "CREATE TABLE [cash_means] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [name] VARCHAR NOT NULL,\n"
    "  [is_cash] BOOLEAN NOT NULL DEFAULT 1\n"
    ");";

// Fresh creation of the same table the migration above produces, followed by the same six rows, so
// both paths end with identical contents.
const std::string kCashOperationType =
    std::string("CREATE TABLE [cash_operation_type] (\n"
                "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
                "  [name] VARCHAR NOT NULL,\n"
                "  [is_dec] BOOLEAN NOT NULL DEFAULT 0\n"
                ");\n") +
    kCashOperationRows;

// Lookup table keyed by [id]; [encash].[encash_send_to] defaults to 1, so an encashment saved
// without a target points at row 1 here.
const std::string kEncashSendTo =
    "CREATE TABLE [encash_send_to] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [name] VARCHAR(100) NOT NULL,\n"
    "  [descr_outcom] VARCHAR(255) NOT NULL,\n"
    "  [descr_incom] VARCHAR(255) NOT NULL\n"
    ");";

// One row per encashment, tied to a shift by [shift_id]. The two [cash_summ_end*] columns also
// exist as separate ALTER statements below, for files created before they were part of this
// definition.
const std::string kEncash =
    "CREATE TABLE [encash] (\n"
    "  [shift_id] INTEGER NOT NULL,\n"
    "  [amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [date_encash] TIMESTAMP NOT NULL,\n"
    "  [account] VARCHAR(20),\n"
    "  [encash_type] INTEGER NOT NULL,\n"
    "  [user_id] INTEGER NOT NULL DEFAULT 0,\n"
    "  [encash_send_to] INTEGER NOT NULL DEFAULT 1,\n"
    "  [sended] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [server_id] BIGINT,\n"
    "  [cash_summ_end] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [cash_summ_end_kkm] DECIMAL(18, 2) NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX [ids_encash_account] ON [encash] ([account]);\n"
    "CREATE INDEX [idx_encash_date] ON [encash] ([date_encash]);\n"
    "CREATE INDEX [idx_encash_send_to] ON [encash] ([shift_id]);\n"
    "CREATE INDEX [idx_encash_shift] ON [encash] ([shift_id]);\n"
    "CREATE INDEX [idx_encash_type] ON [encash] ([encash_type]);\n"
    "CREATE INDEX [idx_encash_user] ON [encash] ([user_id]);\n"
    "CREATE INDEX [idx_encash_sended] ON [encash] ([sended]);";

// SQLite only accepts ADD COLUMN with NOT NULL when a non-null default is given, which is why
// DEFAULT 0 is required here. Existing rows read as 0. Running it on a table that already has the
// column makes SQLite report a duplicate column.
const std::string kEncashCashSummEnd =
    "ALTER TABLE encash ADD COLUMN [cash_summ_end] DECIMAL(18, 2) NOT NULL DEFAULT 0";
// Same rule as the statement above: existing encashment rows get 0 for the register's closing
// cash.
const std::string kEncashCashSummEndKkm =
    "ALTER TABLE encash ADD COLUMN [cash_summ_end_kkm] DECIMAL(18, 2) NOT NULL DEFAULT 0";

// Unlike [cash_operation_type], [is_dec] defaults to 1 here, so a type inserted without the flag
// gets 1.
const std::string kEncashType =
    "CREATE TABLE [encash_type] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [name] VARCHAR(100) NOT NULL,\n"
    "  [is_dec] BOOLEAN NOT NULL DEFAULT 1\n"
    ");";

// The composite key allows one row per account per shift. [account] defaults to 408, the same
// default used by [payments] and [services].
const std::string kShiftsAmount =
    "CREATE TABLE [shifts_amount] (\n"
    "  [shift_id] INTEGER NOT NULL,\n"
    "  [account] VARCHAR(20) NOT NULL DEFAULT 408,\n"
    "  [cash_summ_start] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [cash_summ_end] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [amount] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  CONSTRAINT [] PRIMARY KEY ([shift_id], [account])\n"
    ");";

// AUTOINCREMENT makes SQLite never reuse the id of a deleted shift. The unique index on [guid]
// makes inserting a second shift with an existing guid fail.
const std::string kShifts =
    "CREATE TABLE [shifts] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "  [guid] VARCHAR(38) NOT NULL,\n"
    "  [date_open] TIMESTAMP NOT NULL,\n"
    "  [date_close] TIMESTAMP,\n"
    "  [closed] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [amount_kkm] DECIMAL(18, 2),\n"
    "  [fr_id] VARCHAR(10),\n"
    "  [cash_summ_start_kkm] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [cash_summ_end_kkm] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
    "  [open_user_id] INTEGER NOT NULL DEFAULT 0,\n"
    "  [close_user_id] INTEGER NOT NULL DEFAULT 0,\n"
    "  [kkm_info] TEXT,\n"
    "  [sended] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [server_id] BIGINT\n"
    ");\n"
    "CREATE INDEX [idx_shifts_close_user] ON [shifts] ([close_user_id]);\n"
    "CREATE INDEX [idx_shifts_closed] ON [shifts] ([closed]);\n"
    "CREATE INDEX [idx_shifts_open_user] ON [shifts] ([open_user_id]);\n"
    "CREATE INDEX [idx_shifts_sended] ON [shifts] ([sended]);\n"
    "CREATE UNIQUE INDEX [idx_shifts_guid] ON [shifts] ([guid]);";

// Has no key or index, so identical rows may repeat and lookups scan the whole table.
const std::string kAmountChanges =
    "CREATE TABLE [amount_changes] (\n"
    "  [table_name] VARCHAR(50) NOT NULL,\n"
    "  [field_name] VARCHAR(50) NOT NULL,\n"
    "  [old_amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [new_amount] DECIMAL(18, 2) NOT NULL,\n"
    "  [description] VARCHAR(255) NOT NULL\n"
    ");";

// ---- users.db

const std::string kPermissionDescr =
    "CREATE TABLE [permission_descr] (\n"
    "  [name] VARCHAR(50) NOT NULL,\n"
    "  [description] TEXT,\n"
    "  CONSTRAINT [] PRIMARY KEY ([name])\n"
    ");";

// The unique index makes a second user with the same login fail on insert. [permissions] defaults
// to an empty JSON object, but [sended] has no default, so every insert must supply it.
const std::string kUsers =
    "CREATE TABLE [users] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [login] VARCHAR(50) NOT NULL,\n"
    "  [password] VARCHAR(255) NOT NULL,\n"
    "  [family] VARCHAR(50) NOT NULL,\n"
    "  [name] VARCHAR(50),\n"
    "  [patronymic] VARCHAR(50),\n"
    "  [permissions] TEXT NOT NULL DEFAULT '{}',\n"
    "  [sended] BOOLEAN NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX [idx_user_login] ON [users] ([login]);";

// ---- sender.db

const std::string kSender =
    "CREATE TABLE [sender] (\n"
    "  [type] INTEGER NOT NULL,\n"
    "  [date_add] TIMESTAMP NOT NULL,\n"
    "  [date_send] TIMESTAMP,\n"
    "  [date_sended] TIMESTAMP,\n"
    "  [date_process] TIMESTAMP,\n"
    "  [processed] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [auto_close] BOOLEAN NOT NULL DEFAULT 0,\n"
    "  [description] TEXT,\n"
    "  [parametrs] TEXT\n"
    ");";

// Keyed by the numeric type that [sender].[type] stores.
const std::string kSendTypes =
    "CREATE TABLE [send_types] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [description] VARCHAR(255) NOT NULL,\n"
    "  [criticality] INTEGER NOT NULL\n"
    ");";

// REPLACE INTO lets this run on every start without duplicate-key errors; ids 0 to 11 end up with
// exactly these texts. Only ids 0 and 2 have criticality 10; all the others have 0.
const std::string kSendTypesRows =
    "REPLACE INTO [send_types] ([id], [description], [criticality]) VALUES\n"
    "  (0, 'Отправка платежей', 10),\n"
    "  (1, 'Обновление статуса платежей', 0),\n"
    "  (2, 'Отправка информации о смене', 10),\n"
    "  (3, 'Обновление сервисов', 0),\n"
    "  (4, 'Обновление комиссиий', 0),\n"
    "  (5, 'Обновление пользователей', 0),\n"
    "  (6, 'Обновление параметров точки', 0),\n"
    "  (7, 'Запрос рабочих серверов', 0),\n"
    "  (8, 'Синхронизация времени', 0),\n"
    "  (9, 'Запуск обновления', 0),\n"
    "  (10, 'Обновление VIP номеров', 0),\n"
    "  (11, 'Обновление DEF кодов', 0);";

// ---- services.db

const std::string kExpressServices =
    "CREATE TABLE [express_services] (\n"
    "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
    "  [order] INTEGER NOT NULL DEFAULT 0,\n"
    "  [alt_name] VARCHAR(100),\n"
    "  [short_cut] VARCHAR(50)\n"
    ");";

// Same ADD COLUMN rule as the encash columns, though this column may be null and so needs no
// default. The trailing semicolon is accepted by SQLite.
const std::string kServicesHash = "ALTER TABLE [services] ADD COLUMN [hash] VARCHAR(32);";

// ---- tables that come with the installation

const std::vector<TInstalledTable>& InstalledTables() {
  // A function-local static is built once, on the first call, with thread-safe initialization
  // since C++11. The returned reference stays valid until the program ends. Each entry is {file
  // name relative to the install folder, table name checked for existence, SQL run when it is
  // missing}.
  static const std::vector<TInstalledTable> tables = {
      {"settings.db", "information_terminal",
       "CREATE TABLE [information_terminal] (\n"
       "  [key] VARCHAR(100) NOT NULL PRIMARY KEY,\n"
       "  [value] TEXT\n"
       ");"},
      {"settings.db", "settings",
       "CREATE TABLE [settings] (\n"
       "  [key] VARCHAR(100) NOT NULL PRIMARY KEY,\n"
       "  [value] TEXT\n"
       ");"},
      // The catalogue; the start-up check adds [hash].
      {"services.db", "services",
       "CREATE TABLE [services] (\n"
       "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
       "  [type] INTEGER NOT NULL DEFAULT 1,\n"
       "  [name] VARCHAR(255),\n"
       "  [full_name] VARCHAR(255),\n"
       "  [account] VARCHAR(20) NOT NULL DEFAULT 408,\n"
       "  [inn] VARCHAR(12),\n"
       "  [enable] BOOLEAN NOT NULL DEFAULT 0,\n"
       "  [prefix] VARCHAR(50),\n"
       "  [priority] INTEGER NOT NULL DEFAULT 0,\n"
       "  [max_amount] DECIMAL(18, 2),\n"
       "  [img] VARCHAR(255),\n"
       "  [template_path] VARCHAR(255),\n"
       "  [receipt_template] VARCHAR(50),\n"
       "  [devices_json] TEXT,\n"
       "  [requisites_json] TEXT,\n"
       "  [parametrs_json] TEXT\n"
       ");"},
      {"services.db", "parent",
       "CREATE TABLE [parent] (\n"
       "  [id_services] INTEGER NOT NULL,\n"
       "  [id_parent] INTEGER NOT NULL,\n"
       "  CONSTRAINT [] PRIMARY KEY ([id_services], [id_parent])\n"
       ");\n"
       "CREATE INDEX [idx_parent_parent] ON [parent] ([id_parent]);"},
      {"services.db", "url",
       "CREATE TABLE [url] (\n"
       "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
       "  [path_url] VARCHAR(255)\n"
       ");"},
      {"services.db", "type_fee",
       "CREATE TABLE [type_fee] (\n"
       "  [id_fee] INTEGER NOT NULL PRIMARY KEY,\n"
       "  [name_fee] VARCHAR(100)\n"
       ");"},
      {"services.db", "top_services",
       "CREATE TABLE [top_services] (\n"
       "  [id_services] INTEGER NOT NULL,\n"
       "  [position] INTEGER NOT NULL,\n"
       "  [order] INTEGER NOT NULL DEFAULT 0\n"
       ");"},
      {"services_tmpl.db", "srv_tmpl",
       "CREATE TABLE [srv_tmpl] (\n"
       "  [id] INTEGER NOT NULL PRIMARY KEY,\n"
       "  [service_template_json] TEXT,\n"
       "  [requisites_json] TEXT\n"
       ");"},
      // Full-text search words of the services, lower case.
      {"services_find.db", "hash_find", "CREATE VIRTUAL TABLE [hash_find] USING fts4([id], [name]);"},
      {"fee.db", "fee",
       "CREATE TABLE [fee] (\n"
       "  [id_service] INTEGER NOT NULL,\n"
       "  [start_fee] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
       "  [end_fee] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
       "  [fee] DECIMAL(18, 2) NOT NULL DEFAULT 0,\n"
       "  [min_fee] DECIMAL(18, 2) NOT NULL DEFAULT 0\n"
       ");\n"
       "CREATE INDEX [idx_fee_service] ON [fee] ([id_service]);"},
  };
  // Entries are visited in list order, so several tables of one file are created one after another
  // in separate openings of that file.
  return tables;
}

// Returns true only when the folder exists or could be made, every missing table was created
// without error, and TDBChecker reports success. A failure in one table is logged and does not
// stop the others.
bool CreateInstallDatabases(const std::string& folder) {
  TLog& log = TLog::GetInstance();
  // The trailing slash lets each entry's file name be appended directly, e.g. "data" gives
  // "data/settings.db".
  const std::string dir = platform::IncludeTrailingSlash(folder);
  // Failing to make the folder ends the call at once, so neither the tables nor the checker are
  // touched.
  if (!platform::ForceDirectories(dir)) {
    log.Add("[CreateInstallDatabases] [Не удалось создать папку " + dir + "]", lmError);
    return false;
  }
  bool ok = true;
  // Each entry gets its own try block so that an exception from one file only marks the result
  // false and the loop goes on to the next entry.
  for (const TInstalledTable& t : InstalledTables()) {
    try {
      // The handle is scoped to one iteration, so it is destroyed before the next entry is opened,
      // also on the continue below.
      TSQLiteDB db(dir + t.file, "", true);
      // Only the table's presence decides. The CREATE INDEX statements in a definition run only
      // together with their table, so an existing table missing its index is left as it is here.
      if (db.TableExist(t.table)) continue;
      log.Add("Таблица [" + t.table + "] не обнаружена, попытка создать", lmWarning);
      // The definition may hold several statements, such as a table followed by its index.
      if (!RunDefinition(db, t.definition, log)) ok = false;
    } catch (const std::exception& e) {
      log.Add("[CreateInstallDatabases] [" + t.file + ": " + e.what() + "]", lmError);
      ok = false;
    }
  }
  // The checker runs even when table creation failed above.
  TDBChecker checker(log, dir);
  // CheckDB comes first in the expression, so it is always evaluated; with ok first, a false ok
  // would skip it.
  return checker.CheckDB() && ok;
}

}  // namespace tp::db_schema
