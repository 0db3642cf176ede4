#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "foundation/db_checker.h"
#include "foundation/db_schema.h"

namespace tp {
namespace {

using test::DBTest;

// Every table of the start-up check as its columns ("name|type|notnull|default|pk")
// and indexes ("name|unique|columns") must read back.
struct TableSpec {
  // Database file name relative to the database folder; the tests prefix it with db.
  std::string file;
  std::string table;
  // One "name|type|notnull|default|pk" text per column, in declaration order. The pk field gives
  // the column's place in the primary key, so "receipt|VARCHAR(40)|1||2" is the second key column,
  // and 0 means the column is not in the key. An empty default marks a column declared without
  // one.
  std::vector<std::string> columns;
  // One "name|unique|columns" text per index, sorted by name to match Indexes. Names starting with
  // sqlite_autoindex_ are the indexes SQLite makes for a primary key that is not an INTEGER row
  // id, such as the key of shifts_amount on shift_id then account.
  std::vector<std::string> indexes;
};

const std::vector<TableSpec>& CheckedTables() {
  // Built once on first call. Tests walk it in order, or scan it to pick out a single table by
  // name.
  static const std::vector<TableSpec> specs = {
      {"cash.db", "cash",
       {"shift_id|INTEGER|1||0", "date_cash|TIMESTAMP|1||0", "amount|DECIMAL(18, 2)|1||0", "account|VARCHAR(20)|0||0",
        "mean|INTEGER|1|1|0", "operation_type|INTEGER|1|1|0", "user_id|INTEGER|1|0|0", "sended|BOOLEAN|1|0|0",
        "server_id|BIGINT|0||0"},
       {"idx_all|0|date_cash,shift_id,amount", "idx_cash_account|0|account", "idx_cash_mean|0|mean",
        "idx_cash_sended|0|sended", "idx_cash_user|0|user_id", "idx_shift|0|shift_id"}},
      {"cash.db", "cash_means", {"id|INTEGER|1||1", "name|VARCHAR|1||0", "is_cash|BOOLEAN|1|1|0"}, {}},
      {"cash.db", "cash_operation_type", {"id|INTEGER|1||1", "name|VARCHAR|1||0", "is_dec|BOOLEAN|1|0|0"}, {}},
      {"cash.db", "encash_send_to",
       {"id|INTEGER|1||1", "name|VARCHAR(100)|1||0", "descr_outcom|VARCHAR(255)|1||0", "descr_incom|VARCHAR(255)|1||0"},
       {}},
      {"cash.db", "encash",
       {"shift_id|INTEGER|1||0", "amount|DECIMAL(18, 2)|1||0", "date_encash|TIMESTAMP|1||0",
        "account|VARCHAR(20)|0||0", "encash_type|INTEGER|1||0", "user_id|INTEGER|1|0|0",
        "encash_send_to|INTEGER|1|1|0", "sended|BOOLEAN|1|0|0", "server_id|BIGINT|0||0",
        "cash_summ_end|DECIMAL(18, 2)|1|0|0", "cash_summ_end_kkm|DECIMAL(18, 2)|1|0|0"},
       {"ids_encash_account|0|account", "idx_encash_date|0|date_encash", "idx_encash_send_to|0|shift_id",
        "idx_encash_sended|0|sended", "idx_encash_shift|0|shift_id", "idx_encash_type|0|encash_type",
        "idx_encash_user|0|user_id"}},
      {"cash.db", "encash_type", {"id|INTEGER|1||1", "name|VARCHAR(100)|1||0", "is_dec|BOOLEAN|1|1|0"}, {}},
      {"cash.db", "shifts_amount",
       {"shift_id|INTEGER|1||1", "account|VARCHAR(20)|1|408|2", "cash_summ_start|DECIMAL(18, 2)|1|0|0",
        "cash_summ_end|DECIMAL(18, 2)|1|0|0", "amount|DECIMAL(18, 2)|1|0|0"},
       {"sqlite_autoindex_shifts_amount_1|1|shift_id,account"}},
      {"cash.db", "shifts",
       {"id|INTEGER|1||1", "guid|VARCHAR(38)|1||0", "date_open|TIMESTAMP|1||0", "date_close|TIMESTAMP|0||0",
        "closed|BOOLEAN|1|0|0", "amount_kkm|DECIMAL(18, 2)|0||0", "fr_id|VARCHAR(10)|0||0",
        "cash_summ_start_kkm|DECIMAL(18, 2)|1|0|0", "cash_summ_end_kkm|DECIMAL(18, 2)|1|0|0",
        "open_user_id|INTEGER|1|0|0", "close_user_id|INTEGER|1|0|0", "kkm_info|TEXT|0||0", "sended|BOOLEAN|1|0|0",
        "server_id|BIGINT|0||0"},
       {"idx_shifts_close_user|0|close_user_id", "idx_shifts_closed|0|closed", "idx_shifts_guid|1|guid",
        "idx_shifts_open_user|0|open_user_id", "idx_shifts_sended|0|sended"}},
      {"cash.db", "amount_changes",
       {"table_name|VARCHAR(50)|1||0", "field_name|VARCHAR(50)|1||0", "old_amount|DECIMAL(18, 2)|1||0",
        "new_amount|DECIMAL(18, 2)|1||0", "description|VARCHAR(255)|1||0"},
       {}},
      {"payments_param.db", "payments_param",
       {"id|VARCHAR(40)|1||1", "receipt|VARCHAR(40)|1||2", "acc_param|TEXT|0||0", "receipt_param|TEXT|0||0"},
       {"sqlite_autoindex_payments_param_1|1|id,receipt"}},
      {"payments_param.db", "ofd_param", {"id|VARCHAR(40)|1||1", "receipt|VARCHAR(40)|1||2", "ofd_param|TEXT|0||0"},
       {"sqlite_autoindex_ofd_param_1|1|id,receipt"}},
      {"payments.db", "payments",
       {"id|VARCHAR(50)|1||1", "receipt|VARCHAR(50)|1||2", "service|INTEGER|1||0", "acc|VARCHAR(250)|0||0",
        "date_pay|TIMESTAMP|1||0", "amount_pl|DECIMAL(18, 2)|1|0|0", "amount_kl|DECIMAL(18, 2)|1|0|0",
        "shift_id|INTEGER|1|0|0", "server_id|BIGINT|0||0", "person_id|INTEGER|1||0", "server_status|INTEGER|1||0",
        "account|VARCHAR(20)|1|408|0", "quantity|DECIMAL(18, 3)|1|1|0", "price|DECIMAL(18, 2)|1||0",
        "unit|VARCHAR(10)|0||0", "operation_type|INTEGER|1|1|0", "payment_mean|INTEGER|1|1|0",
        "kkm_receipt|INTEGER|0||0", "cancel_id|INTEGER|0||0", "initial_id|INTEGER|0||0"},
       {"idx_acc|0|acc", "idx_date_pay|0|date_pay", "idx_kkm_receipt|0|kkm_receipt", "idx_server_id|0|server_id",
        "idx_server_status|0|server_status", "sqlite_autoindex_payments_1|1|id,receipt"}},
      {"payments.db", "payments_statuses",
       {"status|INTEGER|1||1", "description|VARCHAR(255)|1||0", "is_error|BOOLEAN|1|0|0", "is_final|BOOLEAN|1|0|0",
        "may_be_reversed|BOOLEAN|1|0|0", "may_be_suspended|BOOLEAN|1|0|0", "may_be_resumed|BOOLEAN|1|0|0",
        "may_be_repaid|BOOLEAN|1|0|0", "may_be_canceled|BOOLEAN|1|0|0"},
       {}},
      {"payments.db", "pay_intents",
       {"id|VARCHAR(50)|1||1", "receipt|VARCHAR(50)|1||2", "doc_number|INTEGER|1||0", "amount|DECIMAL(18, 2)|1||0",
        "pay_mean|INTEGER|1||0", "pay_json|TEXT|1||0", "receipt_json|TEXT|1||0", "date_intent|TIMESTAMP|1||0",
        "doc_type|VARCHAR(10)|1|''|0", "printed|BOOLEAN|1|0|0", "unconfirmed_doc|INTEGER|0||0",
        "doc_uncertain|BOOLEAN|1|0|0"},
       {"sqlite_autoindex_pay_intents_1|1|id,receipt"}},
      {"payments.db", "card_ops",
       {"op_id|INTEGER|0||1", "ref|VARCHAR(100)|1||0", "method|VARCHAR(20)|1||0", "amount|DECIMAL(18, 2)|1||0",
        "state|INTEGER|1||0", "pay_keys|TEXT|1|'[]'|0", "reply|TEXT|0||0", "resolved|BOOLEAN|1|0|0",
        "date_begin|TIMESTAMP|1||0", "date_end|TIMESTAMP|0||0", "card_row|INTEGER|0||0",
        "card_row_time|TIMESTAMP|0||0", "card_mark|INTEGER|0||0"},
       {"idx_card_ops_card_row|0|card_row"}},
      {"users.db", "permission_descr", {"name|VARCHAR(50)|1||1", "description|TEXT|0||0"},
       {"sqlite_autoindex_permission_descr_1|1|name"}},
      {"users.db", "users",
       {"id|INTEGER|1||1", "login|VARCHAR(50)|1||0", "password|VARCHAR(255)|1||0", "family|VARCHAR(50)|1||0",
        "name|VARCHAR(50)|0||0", "patronymic|VARCHAR(50)|0||0", "permissions|TEXT|1|'{}'|0", "sended|BOOLEAN|1||0"},
       {"idx_user_login|1|login"}},
      {"sender.db", "sender",
       {"type|INTEGER|1||0", "date_add|TIMESTAMP|1||0", "date_send|TIMESTAMP|0||0", "date_sended|TIMESTAMP|0||0",
        "date_process|TIMESTAMP|0||0", "processed|BOOLEAN|1|0|0", "auto_close|BOOLEAN|1|0|0",
        "description|TEXT|0||0", "parametrs|TEXT|0||0"},
       {}},
      {"sender.db", "send_types", {"id|INTEGER|1||1", "description|VARCHAR(255)|1||0", "criticality|INTEGER|1||0"}, {}},
      {"services.db", "express_services",
       {"id|INTEGER|1||1", "order|INTEGER|1|0|0", "alt_name|VARCHAR(100)|0||0", "short_cut|VARCHAR(50)|0||0"}, {}},
  };
  return specs;
}

std::vector<std::string> Columns(const std::string& file, const std::string& table) {
  return DBTest::Rows(file, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

std::vector<std::string> Indexes(const std::string& file, const std::string& table) {
  // Each index becomes its name, its unique flag and its columns joined by commas in key order (by
  // seqno), so idx_all reads "idx_all|0|date_cash,shift_id,amount". Sorting by name makes the list
  // comparable with the spec.
  return DBTest::Rows(file,
                      "SELECT il.name, il.\"unique\", (SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "pragma_index_info(il.name) ORDER BY seqno)) FROM pragma_index_list('" +
                          table + "') AS il ORDER BY il.name");
}

// Schema and rows of every database file of the folder, as text.
std::string Dump(const std::string& folder) {
  // Fixed list of every database file the installation may hold. An absent file is skipped, so a
  // file that a run creates shows up as a difference between two dumps.
  std::string out;
  for (const char* file : {"cash.db", "payments.db", "payments_param.db", "users.db", "sender.db", "services.db",
                           "settings.db", "services_tmpl.db", "services_find.db", "fee.db"}) {
    const std::string path = folder + file;
    if (!platform::FileExists(path)) continue;
    out += std::string("== ") + file + "\n";
    // Each schema row reads "type|name|sql", ordered by name so that two dumps of the same state
    // match. Indexes and triggers contribute only this line.
    for (const std::string& row : DBTest::Rows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
      out += row + "\n";
      // The type is the text before the first '|' and the name is the text up to the second:
      // "table|cash|CREATE TABLE ..." gives type "table" and name "cash".
      const std::string type = row.substr(0, row.find('|'));
      const std::string name = row.substr(type.size() + 1, row.find('|', type.size() + 1) - type.size() - 1);
      // Only user tables get their rows listed; SQLite's own sqlite_ tables and the hash_find_
      // tables are left out. Rows come in the table's own order, since there is no ORDER BY.
      if (type == "table" && name.rfind("sqlite_", 0) != 0 && name.rfind("hash_find_", 0) != 0)
        for (const std::string& r : DBTest::Rows(path, "SELECT * FROM [" + name + "]")) out += "  " + r + "\n";
    }
  }
  return out;
}

// Rows the check seeds into cash_operation_type, as "id|name|is_dec" with ids 1 to 6. The queries
// that read them cast is_dec to 0 or 1.
const std::vector<std::string> kOperationTypes = {"1|Продажа|0",         "2|Покупка|1",
                                                  "3|Возврат продажи|1", "4|Сторно продажи|1",
                                                  "5|Возврат покупки|0", "6|Сторно покупки|0"};

// Runs the check as start-up does: each call builds a new TDBChecker on the log singleton that
// DBTest::SetUp recreated, and returns the verdict of CheckDB.
class DBChecker : public DBTest {
 protected:
  bool Check() {
    TDBChecker checker(TLog::GetInstance());
    return checker.CheckDB();
  }
};

TEST_F(DBChecker, FreshFolderGetsEveryTableOfTheChecks) {
  // No services catalogue yet: the column [hash] cannot be added, so the whole check fails.
  EXPECT_FALSE(Check());
  // The failure in the services step still leaves every specified table built with its exact
  // columns and indexes.
  for (const TableSpec& expected : CheckedTables()) {
    SCOPED_TRACE(expected.file + " " + expected.table);
    EXPECT_EQ(Columns(db + expected.file, expected.table), expected.columns);
    EXPECT_EQ(Indexes(db + expected.file, expected.table), expected.indexes);
  }
  EXPECT_EQ(Rows(db + "cash.db", "SELECT id, name, CAST(is_dec AS INTEGER) FROM cash_operation_type ORDER BY id"), kOperationTypes);
  const std::vector<std::string> send_types = Rows(db + "sender.db", "SELECT * FROM send_types ORDER BY id");
  // Twelve fixed send types with ids 0 to 11. The third field is the criticality: 10 for the
  // first, 0 for the other two sampled.
  ASSERT_EQ(send_types.size(), 12u);
  EXPECT_EQ(send_types[0], "0|Отправка платежей|10");
  EXPECT_EQ(send_types[4], "4|Обновление комиссиий|0");
  EXPECT_EQ(send_types[11], "11|Обновление DEF кодов|0");

  // The log holds a warning for each table created, the failed ALTER on [services], and the
  // closing error of the services check.
  const std::string log = MainLog();
  EXPECT_NE(log.find("[Wrn] Таблица платежей не обнаружена, попытка создать"), std::string::npos);
  EXPECT_NE(log.find("[Wrn] Отсутствует таблица [shifts], попытка создать"), std::string::npos);
  EXPECT_NE(log.find("[Err] Не удалось выполнить запрос [ALTER TABLE [services] ADD COLUMN [hash] VARCHAR(32);]"),
            std::string::npos);
  EXPECT_NE(log.find("[Err] Произошли ошибки при проверке целостности базы данных сервисов"), std::string::npos);
}

TEST_F(DBChecker, InstallationPassesAndASecondRunChangesNothing) {
  // Installation creates the services table with its hash column, which a bare check cannot do.
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  EXPECT_TRUE(DBTest::Rows(db + "services.db", "SELECT name FROM pragma_table_info('services') WHERE name = 'hash'")
                  .size() == 1);
  // Every table the installer lists must exist after it runs.
  for (const db_schema::TInstalledTable& t : db_schema::InstalledTables()) {
    TSQLiteDB d(db + t.file);
    EXPECT_TRUE(d.TableExist(t.table)) << t.file << " " << t.table;
  }
  // User rows and an edited fixed row go in before the rerun, so the dump shows which of them
  // installation rewrites.
  Exec(db + "cash.db", "INSERT INTO shifts (guid, date_open) VALUES ('g1', '2026-01-01 10:00:00')");
  Exec(db + "sender.db", "UPDATE send_types SET description = 'changed' WHERE id = 3");
  Exec(db + "services.db", "INSERT INTO services (id, name, hash) VALUES (5, 'Свет', 'abc')");
  const std::string before = Dump(db);
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  std::string after = Dump(db);
  // Only the fixed rows of send_types are written again.
  EXPECT_NE(after.find("3|Обновление сервисов|0"), std::string::npos);
  // The expected dump is the earlier one with only the edited send_types row put back. Any other
  // change, such as a lost shift or service row, fails the comparison.
  const size_t at = before.find("3|changed|0");
  ASSERT_NE(at, std::string::npos);
  std::string expected = before;
  expected.replace(at, std::string("3|changed|0").size(), "3|Обновление сервисов|0");
  EXPECT_EQ(after, expected);
}

TEST_F(DBChecker, CashPurposeBecomesCashOperationType) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // Replaces the current table with the older cash_purpose, holding one id that clashes with a
  // fixed row (1) and one that does not (7).
  Exec(db + "cash.db",
       "DROP TABLE cash_operation_type;"
       "CREATE TABLE [cash_purpose] ([id] INTEGER NOT NULL PRIMARY KEY, [name] VARCHAR NOT NULL);"
       "INSERT INTO cash_purpose VALUES (1, 'Старая продажа'), (7, 'Прочее');");
  EXPECT_TRUE(Check());
  TSQLiteDB cash(db + "cash.db");
  EXPECT_FALSE(cash.TableExist("cash_purpose"));
  // After the migration the fixed rows win for ids 1 to 6, so the old name of id 1 is gone, while
  // id 7 is carried over with is_dec 0.
  std::vector<std::string> expected = kOperationTypes;
  expected.push_back("7|Прочее|0");
  EXPECT_EQ(Rows(db + "cash.db", "SELECT id, name, CAST(is_dec AS INTEGER) FROM cash_operation_type ORDER BY id"), expected);
  EXPECT_NE(MainLog().find("Устаревшая таблица [cash_purpose], попытка переименовать в [cash_operation_type]"),
            std::string::npos);
}

TEST_F(DBChecker, CashPurposeBesideCashOperationTypeFailsAndKeepsBoth) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // With cash_operation_type already present, renaming cash_purpose to that name must fail.
  Exec(db + "cash.db",
       "CREATE TABLE [cash_purpose] ([id] INTEGER NOT NULL PRIMARY KEY, [name] VARCHAR NOT NULL);"
       "INSERT INTO cash_purpose VALUES (7, 'Прочее');");
  EXPECT_FALSE(Check());
  // The migration ran as one transaction: nothing of it stayed.
  EXPECT_EQ(Rows(db + "cash.db", "SELECT id, name FROM cash_purpose"), std::vector<std::string>{"7|Прочее"});
  // cash_purpose keeps both of its columns, and cash_operation_type still holds only its six fixed
  // rows.
  EXPECT_EQ(Columns(db + "cash.db", "cash_purpose").size(), 2u);
  EXPECT_EQ(Count(db + "cash.db", "SELECT COUNT(*) FROM cash_operation_type"), 6);
  EXPECT_NE(MainLog().find("[Err] Не удалось выполнить запрос [ALTER TABLE [cash_purpose] RENAME"), std::string::npos);
}

TEST_F(DBChecker, OlderEncashGetsBothNewColumns) {
  struct Case {
    const char* name;
    const char* extra;  // columns the older table already had
  };
  // Two older shapes of encash: one with neither added column, and one that already has
  // cash_summ_end, which must not be added a second time.
  for (const Case& c : {Case{"neither", ""}, Case{"only cash_summ_end", ", [cash_summ_end] DECIMAL(18, 2)"}}) {
    SCOPED_TRACE(c.name);
    // Each case reinstalls first, so it starts from a full encash table before replacing it.
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(db + "cash.db",
         std::string("DROP TABLE encash; CREATE TABLE [encash] ([shift_id] INTEGER NOT NULL, [amount] DECIMAL(18, 2) "
                     "NOT NULL") +
             c.extra + "); INSERT INTO encash (shift_id, amount) VALUES (4, 10.5);");
    EXPECT_TRUE(Check());
    const std::vector<std::string> cols = Columns(db + "cash.db", "encash");
    // cash_summ_end_kkm is appended last as NOT NULL with default 0, which lets it be added to a
    // table that already has rows.
    EXPECT_EQ(cols.back(), "cash_summ_end_kkm|DECIMAL(18, 2)|1|0|0");
    // Exactly one cash_summ_end column exists, whether or not the old table had it.
    EXPECT_EQ(Count(db + "cash.db", "SELECT COUNT(*) FROM pragma_table_info('encash') WHERE name = 'cash_summ_end'"), 1);
    // The old row survives with its amount and reads 0 in the new column.
    EXPECT_EQ(Rows(db + "cash.db", "SELECT shift_id, amount, cash_summ_end_kkm FROM encash"),
              std::vector<std::string>{"4|10.5|0"});
  }
}

TEST_F(DBChecker, OlderPayIntentsGainTheirColumnsAndKeepTheirRows) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // The table as the first form of the intents had it, with a waiting receipt.
  Exec(db + "payments.db",
       "DROP TABLE pay_intents; CREATE TABLE [pay_intents] ([id] VARCHAR(50) NOT NULL, [receipt] VARCHAR(50) NOT "
       "NULL, [doc_number] INTEGER NOT NULL, [amount] DECIMAL(18, 2) NOT NULL, [pay_mean] INTEGER NOT NULL, "
       "[pay_json] TEXT NOT NULL, [receipt_json] TEXT NOT NULL, [date_intent] TIMESTAMP NOT NULL, CONSTRAINT [] "
       "PRIMARY KEY ([id], [receipt])); INSERT INTO pay_intents VALUES ('P1', 'R1', 7, 250, 1, '{}', '{}', "
       "'2026-12-12 10:00:00');");
  // The check appends doc_type, printed, unconfirmed_doc and doc_uncertain after the eight
  // original columns. The kept row then reads an empty doc_type, 0 for both flags and NULL for
  // unconfirmed_doc, as the expected "P1|7|250||0|null|0" shows.
  EXPECT_TRUE(Check());
  // Only the column list of the pay_intents spec is compared here, not its indexes.
  for (const TableSpec& expected : CheckedTables()) {
    if (expected.table == "pay_intents") {
      EXPECT_EQ(Columns(db + "payments.db", "pay_intents"), expected.columns);
    }
  }
  // The waiting receipt is kept: not marked printed, nothing seen after it.
  EXPECT_EQ(Rows(db + "payments.db",
                 "SELECT id, doc_number, amount, doc_type, CAST(printed AS INTEGER), ifnull(unconfirmed_doc, 'null'), "
                 "CAST(doc_uncertain AS INTEGER) FROM pay_intents"),
            std::vector<std::string>{"P1|7|250||0|null|0"});
  // A second check changes nothing.
  const std::string before = Dump(db);
  EXPECT_TRUE(Check());
  EXPECT_EQ(Dump(db), before);
}

TEST_F(DBChecker, AnOlderCardJournalGainsItsColumnsAndKeepsItsRows) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // The older card journal lacks card_row, card_row_time, card_mark and the card_row index, and it
  // holds one row in state 0.
  Exec(db + "payments.db",
       "DROP TABLE card_ops; CREATE TABLE [card_ops] ([op_id] INTEGER PRIMARY KEY AUTOINCREMENT, [ref] VARCHAR(100) "
       "NOT NULL, [method] VARCHAR(20) NOT NULL, [amount] DECIMAL(18, 2) NOT NULL, [state] INTEGER NOT NULL, "
       "[pay_keys] TEXT NOT NULL DEFAULT '[]', [reply] TEXT, [resolved] BOOLEAN NOT NULL DEFAULT 0, [date_begin] "
       "TIMESTAMP NOT NULL, [date_end] TIMESTAMP); INSERT INTO card_ops (ref, method, amount, state, date_begin) "
       "VALUES ('P1/R1', 'return', 50, 0, '2026-12-12 10:00:00');");
  EXPECT_TRUE(Check());
  for (const TableSpec& expected : CheckedTables())
    if (expected.table == "card_ops") {
      // Only the columns are compared against the spec.
      EXPECT_EQ(Columns(db + "payments.db", "card_ops"), expected.columns);
    }
  EXPECT_EQ(Rows(db + "payments.db", "SELECT ref, state, ifnull(card_row, 'null') FROM card_ops"),
            std::vector<std::string>{"P1/R1|0|null"});
  const std::string before = Dump(db);
  // A rerun must find nothing to add, leaving the dump unchanged.
  EXPECT_TRUE(Check());
  EXPECT_EQ(Dump(db), before);
}

TEST_F(DBChecker, DamagedFileFailsTheCheckAndStaysAsItWas) {
  // 4096 bytes of 'x' carry no SQLite header, so the file cannot be read as a database.
  const std::string garbage(4096, 'x');
  WriteFile(db + "payments_param.db", garbage);
  EXPECT_FALSE(Check());
  // The later statements of the same check succeeded; the result still says failed.
  TSQLiteDB payments(db + "payments.db");
  EXPECT_TRUE(payments.TableExist("payments"));
  EXPECT_TRUE(payments.TableExist("payments_statuses"));
  // The damaged file is neither repaired nor replaced.
  EXPECT_EQ(ReadFile(db + "payments_param.db"), garbage);
  EXPECT_FALSE(platform::FileExists(db + "cash.db"));  // the checks after a failed one do not run
  EXPECT_NE(MainLog().find("[Err] Произошли ошибки при проверке целостности базы данных платежей"), std::string::npos);
}

TEST_F(DBChecker, ReadOnlyFolderFailsAndLosesNothing) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // A payment row is added so that the dump would show it if it were lost.
  Exec(db + "payments.db",
       "INSERT INTO payments (id, receipt, service, date_pay, person_id, server_status, price) "
       "VALUES ('p1', 'r1', 5, '2026-01-01 10:00:00', 1, 0, 10)");
  // Dropping amount_changes gives the check a table it must create, which needs a write.
  Exec(db + "cash.db", "DROP TABLE amount_changes");
  const std::string before = Dump(db);
  // The folder becomes read-only; the expected log line shows the CREATE TABLE for amount_changes
  // failing under it.
  ASSERT_EQ(::chmod(db.c_str(), 0555), 0);
  bool ok;
  {
    // Run as root, mode bits would not stop the write. The bind drops the override capabilities
    // for the duration of the check only.
    test::PermissionsBind bind;
    ok = Check();
  }
  ::chmod(db.c_str(), 0755);
  EXPECT_FALSE(ok);
  // The failed run kept the payment row, and the dropped table stays dropped.
  EXPECT_EQ(Dump(db), before);
  EXPECT_NE(MainLog().find("[Err] Не удалось выполнить запрос [CREATE TABLE [amount_changes]"), std::string::npos);
}

TEST_F(DBChecker, ServicesCatalogueGetsItsHashColumn) {
  // Only services.db holds a table, and its services table lacks hash.
  Exec(db + "services.db", "CREATE TABLE services (id INTEGER PRIMARY KEY, name VARCHAR(100))");
  // With the catalogue present, the check adds hash and passes, unlike on an empty folder.
  EXPECT_TRUE(Check());
  // hash is appended last, nullable and without a default.
  EXPECT_EQ(Columns(db + "services.db", "services").back(), "hash|VARCHAR(32)|0||0");
}

TEST_F(DBChecker, CheckAndSplitDBStartsTheArchiveThreadOnlyAfterAGoodCheck) {
  // On an empty folder the check fails, so no archive thread is created.
  EXPECT_FALSE(CheckAndSplitDB());
  EXPECT_EQ(DBSplitManager, nullptr);
  EXPECT_NE(MainLog().find("[Err] Произошли ошибки при проверке БД"), std::string::npos);

  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // After installation the check passes and DBSplitManager is set. WaitFor blocks until the thread
  // ends, and reset releases the manager before the next test.
  EXPECT_TRUE(CheckAndSplitDB());
  ASSERT_NE(DBSplitManager, nullptr);
  DBSplitManager->WaitFor();
  EXPECT_TRUE(DBSplitManager->Finished());
  DBSplitManager.reset();
  EXPECT_NE(MainLog().find("[Inf] Начинаем проверку целостности БД"), std::string::npos);
  // The archive thread writes to its own dbSplit log, separate from the main log.
  EXPECT_NE(LogText("dbSplit").find("Create background thread for DB split"), std::string::npos);
}

// A process that ends without stopping the archive (a lost display) still
// logs the archive's last lines into the log folder.
TEST_F(DBChecker, ArchiveLeftToProcessExitLogsIntoTheLogFolder) {
  ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
  // An empty working folder for the child process; if it stays empty, nothing was written relative
  // to the working directory.
  test::TempDir cwd;
  // EXPECT_EXIT runs the block in a child process. std::_Exit with codes 3 and 4 marks a setup
  // failure without running exit handlers. std::exit(0) ends the child with DBSplitManager still
  // alive, leaving the archive for exit to destroy. The empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        if (::chdir(cwd.path().c_str()) != 0) std::_Exit(3);
        if (!CheckAndSplitDB()) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  // The parent finds the archive's closing line in the log folder, written by the child before it
  // exited.
  EXPECT_NE(LogText("dbSplit").find("Remove related database"), std::string::npos);
}

}  // namespace
}  // namespace tp
