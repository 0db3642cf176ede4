// The secrets audit program on small folders of real files: databases read
// field by field (no card number made of neighbouring fields, one found
// inside a field, a key in a blob split over pages, the rows a journal
// keeps), other files scanned as bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/sqlite_api.h"
#include "key_fixture.h"
#include "platform/process.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

// The card file's table as the card connectors write it.
const char kPayments[] =
    "CREATE TABLE [payments] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [pos_type] INTEGER, "
    "[shift_id] INTEGER, [payments_id] TEXT, [date_in_term] TIMESTAMP NOT NULL, [date_in_pos] TIMESTAMP, "
    "[PAN] VARCHAR(25), [card_type] VARCHAR(50), [client_name] VARCHAR(50), [reference_num] VARCHAR(50), "
    "[auth_code] VARCHAR(50), [AID] VARCHAR(50), [status] INTEGER, [resp_code_host] VARCHAR(10), "
    "[resp_text] VARCHAR(100), [oper_code] VARCHAR(20), [amount] INTEGER, [client_receipt] TEXT, "
    "[cashier_receipt] TEXT, [pos_id] VARCHAR(30), [server_id] BIGINT, [cancel_id] INTEGER, "
    "[cancel_server_id] BIGINT);";

// A refund the cashier settled: its time ends in "54", the card number is
// empty, the reference "000000000005" and the code "00" follow; stored side
// by side they read "5400000000000500", which passes the card checks.
std::string SettledRefund(const std::string& pan = "") {
  return "INSERT INTO payments (shift_id, date_in_term, date_in_pos, PAN, reference_num, auth_code, status, "
         "resp_text, oper_code, amount) VALUES (1, '2026-03-14 14:24:54', '2026-03-14 14:24:54', '" +
         pan + "', '000000000005', '00', 1, 'Возврат подтвержден кассиром', '29', -32100);";
}

std::string AuditReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A folder for the audit to scan, in the system's temporary folder: the
// secrets planted here must not reach the suite's own audit.
class AuditRoot {
 public:
  AuditRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tillpost-audit-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl + "/";
  }
  ~AuditRoot() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  AuditRoot(const AuditRoot&) = delete;
  AuditRoot& operator=(const AuditRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

struct AuditRun {
  int status = -1;
  std::string out;
  std::string last;  // the last line: the figures
};

// Runs the audit on the folder, kept (--keep).
AuditRun Audit(const AuditRoot& root) {
  AuditRun run;
  const std::string out = root.path().substr(0, root.path().size() - 1) + ".out";
  platform::StartOptions options;
  options.stdout_file = out;
  const auto r = platform::SpawnAndWait({SECRETS_AUDIT_PATH, root.path(), "--keep"}, options, 300000);
  if (r.kind == platform::SpawnResult::Kind::Exited) run.status = r.exit_code;
  run.out = AuditReadFile(out);
  std::remove(out.c_str());
  std::string text = run.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  run.last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return run;
}

// A database made by the SQL given.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (!lib_.LoadApi() || lib_.Open(path, 0, &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
  }
  ~Database() {
    if (db_) lib_.Close(db_);
  }
  void Exec(const std::string& sql) {
    std::string error;
    ASSERT_EQ(lib_.Exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << error << "\n" << sql;
  }

 private:
  TGSQLiteDriver lib_;
  sqlite3* db_ = nullptr;
};

void MakeDatabase(const std::string& path, const std::string& sql) { Database(path).Exec(sql); }

TEST(SecretsAudit, CardNumbersCountWithinOneFieldOfADatabase) {
  struct Case {
    const char* name;
    const char* file;
    std::string sql;
    const char* found;  // what the audit finds; null: nothing
  };
  const std::vector<Case> cases = {
      {"neighbouring fields of a settled refund", "plastic_cards.db", kPayments + SettledRefund(), nullptr},
      {"the same, in a database of another name", "cards.bin", kPayments + SettledRefund(), nullptr},
      {"a number inside a field, text on both sides", "plastic_cards.db",
       kPayments + SettledRefund("n/a5400000000000500ABC"), "a full card number 540000..."},
      {"a number alone in a field", "plastic_cards.db", kPayments + SettledRefund("5400000000000500"),
       "a full card number 540000..."},
      {"a number kept as an integer", "cards.db",
       "CREATE TABLE c (pan INTEGER); INSERT INTO c VALUES (4000000000000002);", "a full card number 400000..."},
      {"a track 2 inside a field", "cards.db",
       "CREATE TABLE c (t TEXT); INSERT INTO c VALUES ('x;5400000000000500=2912101?');", "a track 2"},
      {"a masked number", "plastic_cards.db", kPayments + SettledRefund("540000******0500"), nullptr},
      // Each 16-digit window of a long reference may pass the checks by chance;
      // this one holds "5400000000000500".
      {"a reference of 20 digits", "plastic_cards.db",
       kPayments + SettledRefund("") + "UPDATE payments SET reference_num = '12345400000000000500';", nullptr},
      // A megabyte of random hexadecimal holds some hundreds of such runs.
      {"digits inside hexadecimal data", "pages.db",
       "CREATE TABLE r (v TEXT); INSERT INTO r VALUES "
       "('9E14521D5FEC949CD83CE5400000000000500ADA11E996279BEC6859EC21FCF5A2A3701');",
       nullptr},
      {"the fraction of a decimal number", "pages.db",
       "CREATE TABLE r (v TEXT); INSERT INTO r VALUES ('0.5400000000000500');", nullptr},
      {"a card number of the tests in a blob", "pages.db",
       "CREATE TABLE r (v BLOB); INSERT INTO r VALUES (CAST('4276123456785678' AS BLOB));",
       "a full card number of the tests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditRoot root;
    ASSERT_FALSE(root.path().empty());
    MakeDatabase(root / c.file, c.sql);
    const AuditRun run = Audit(root);
    EXPECT_EQ(run.status, c.found ? 1 : 0) << run.out;
    if (c.found) {
      EXPECT_NE(run.out.find(std::string(c.found) + " in "), std::string::npos) << run.out;
    }
    EXPECT_NE(run.last.find("1 files ("), std::string::npos) << run.out;
    EXPECT_NE(run.last.find("1 databases and 0 journals read field by field"), std::string::npos) << run.out;
    EXPECT_NE(run.last.find(c.found ? ", 1 found" : ", 0 found"), std::string::npos) << run.out;
  }
}

// Deleted rows stay in the file's free space: its bytes add the secrets that
// no neighbouring fields make; a secret in a live field is told once.
TEST(SecretsAudit, TheBytesOfADatabaseAddDeletedRows) {
  AuditRoot root;
  MakeDatabase(root / "settings.db",
               "PRAGMA secure_delete = OFF; CREATE TABLE s (k TEXT, v TEXT); "
               "INSERT INTO s VALUES ('piece', 'Io2^Pa4*Sd6('), ('proxy', 'pw-Секрет'), ('pan', '5400000000000500'); "
               "DELETE FROM s WHERE k <> 'piece';");
  ASSERT_NE(AuditReadFile(root / "settings.db").find("pw-Секрет"), std::string::npos);
  const AuditRun run = Audit(root);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("settings.db: a piece of the key file in s.v of row 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("settings.db: the proxy password of the tests at byte "), std::string::npos) << run.out;
  // The deleted card number is digits, which neighbouring fields make too.
  EXPECT_NE(run.last.find(", 2 found"), std::string::npos) << run.out;
}

// A value longer than a page lies in overflow pages, each starting with the
// number of the next: a key split there is in no run of the file's bytes.
TEST(SecretsAudit, AKeyInABlobSplitOverPagesIsFound) {
  test::Installation installation;
  const std::string key = GetMoneyStorageKey();
  ASSERT_GE(key.size(), 32u);
  AuditRoot root;
  // The key holds a piece of the key file: "Uv5%We8&" from its 26th byte.
  const std::string piece = "Uv5%We8&";
  ASSERT_EQ(key.find(piece), 26u);
  std::string blob(9000, 'x');
  // The row's first 832 bytes stay in its page (4096-byte pages), the blob's
  // from its 16th: the page ends within the piece.
  blob.replace(786, key.size(), key);
  std::string hex;
  for (unsigned char c : blob) {
    static const char kHex[] = "0123456789ABCDEF";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  MakeDatabase(root / "attachments.db",
               "PRAGMA page_size = 4096; CREATE TABLE files (name TEXT, body BLOB); "
               "INSERT INTO files VALUES ('receipt.bin', x'" +
                   hex + "');");
  const std::string file = AuditReadFile(root / "attachments.db");
  ASSERT_EQ(file.find(key), std::string::npos) << "the key is whole in the file's bytes";
  ASSERT_EQ(file.find(piece), std::string::npos) << "the piece is whole in the file's bytes";
  ASSERT_NE(file.find(key.substr(0, 16)), std::string::npos);

  const AuditRun run = Audit(root);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("attachments.db: the money storage key in files.body of row 1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("attachments.db: a piece of the key file in files.body of row 1"), std::string::npos)
      << run.out;
  EXPECT_NE(run.last.find(", 2 found"), std::string::npos) << run.out;
}

// A killed process leaves the database with pages its transaction changed and
// the journal with those pages as they were: the rows there count as rows.
TEST(SecretsAudit, TheRowsAJournalKeepsAreReadAsRowsAndNothingIsChanged) {
  AuditRoot root, work;
  const std::string db = work / "plastic_cards.db";
  Database d(db);
  d.Exec(std::string(kPayments) + SettledRefund() + SettledRefund("n/a5400000000000500ABC") +
         "CREATE TABLE filler (b BLOB);");
  // Secure delete writes zeros over the deleted rows; a small cache has the
  // changed pages written to the file before the commit.
  d.Exec(
      "PRAGMA secure_delete = ON; PRAGMA cache_size = 10; BEGIN; DELETE FROM payments; "
      "INSERT INTO filler SELECT zeroblob(4000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);");
  // What the process leaves when killed here.
  fs::copy_file(db, root / "plastic_cards.db");
  fs::copy_file(db + "-journal", root / "plastic_cards.db-journal");
  d.Exec("ROLLBACK;");
  const std::string file = AuditReadFile(root / "plastic_cards.db"),
                    journal = AuditReadFile(root / "plastic_cards.db-journal");
  ASSERT_EQ(file.find("000000000005"), std::string::npos) << "the rows are still in the database";
  ASSERT_NE(journal.find("5400000000000500"), std::string::npos);

  const AuditRun run = Audit(root);
  EXPECT_EQ(run.status, 1) << run.out;
  // The number inside a field, in the database as the journal keeps it.
  EXPECT_NE(run.out.find("plastic_cards.db-journal (its pages over the database): a full card number 540000... in "
                         "payments.PAN of row 2"),
            std::string::npos)
      << run.out;
  // Nothing else: the settled refund's neighbouring fields make no number.
  EXPECT_NE(run.last.find("2 files ("), std::string::npos) << run.out;
  EXPECT_NE(run.last.find("1 databases and 1 journals read field by field"), std::string::npos) << run.out;
  EXPECT_NE(run.last.find(", 1 found"), std::string::npos) << run.out;
  // Read where they lie, never rolled back there.
  EXPECT_EQ(AuditReadFile(root / "plastic_cards.db"), file);
  EXPECT_EQ(AuditReadFile(root / "plastic_cards.db-journal"), journal);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
}

TEST(SecretsAudit, OtherFilesKeepTheByteScan) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    const char* found;
  };
  const std::vector<Case> cases = {
      {"a number standing alone in a log", "support.log", "pan 5400000000000500;\n", "a full card number 540000..."},
      {"digits beside it in a log", "support.log", "pan n/a5400000000000500ABC\n", nullptr},
      {"a file named as a database that is none", "plastic_cards.db", "PAN=5400000000000500\n",
       "a full card number 540000..."},
      {"a damaged database", "plastic_cards.db",
       std::string("SQLite format 3\0", 16) + std::string(200, '\xff') + " 5400000000000500 ",
       "a full card number 540000..."},
      {"a key piece in settings", "point.json", "{\"k\": \"Io2^Pa4*Sd6(\"}", "a piece of the key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditRoot root;
    WriteFile(root / c.file, c.text);
    const AuditRun run = Audit(root);
    EXPECT_EQ(run.status, c.found ? 1 : 0) << run.out;
    if (c.found) {
      EXPECT_NE(run.out.find(std::string(c.found) + " at byte "), std::string::npos) << run.out;
    }
    EXPECT_NE(run.last.find("1 files ("), std::string::npos) << run.out;
    EXPECT_NE(run.last.find("0 databases and 0 journals read field by field"), std::string::npos) << run.out;
    if (c.text.rfind("SQLite format 3", 0) == 0) {
      EXPECT_NE(run.out.find(std::string(c.file) + ": not readable as a database ("), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace tp
