/*
 * These tests exercise the query-to-JSON converter, reached through SelectToJSON (the pages'
 * worker) or directly through TSQLiteToJSON, on payments.db and payments_param.db. They cover the
 * reply shape {"records":[...],"info":{"error","msg"}}, values converted by declared column type,
 * columns whose names end in _json, duplicate names and dates in UTC milliseconds. They also check
 * the database list rules, the refusal of anything but reads, and one repetition after a lock. The
 * worker takes the time zone when it starts, so ScopedTimeZone restarts it both on entry and on
 * exit.
 */
#include "foundation/query_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "foundation/json_writer.h"
#include "../page_sql/src/page_sql.h"
#include "key_fixture.h"
#include "sanitized.h"

namespace tp {
namespace {

#ifdef TP_TEST_SANITIZED
// This scales the time limit of the lock test: 2 + 4 * 1 = 6 s normally, or 2 + 4 * 6 = 26 s in a
// sanitized build.
constexpr int kQuerySlow = 6;
#else
constexpr int kQuerySlow = 1;
#endif

// The same fixed text is expected for a missing file and for any path outside the database folder,
// compared byte for byte.
const std::string kNotFound = R"({"records":[],"info":{"msg":"Database not found","error":true}})";

class QueryJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls here run back to back, some waiting for a lock (long on a loaded
    // machine): the page's share of the main thread is off (tested in
    // PageCallShare).
    SetPageCallShare(false);
    db_ = GlobalVars().DatabasePath;
    std::filesystem::create_directories(db_);
    // Row 2 is NULL in every typed column, to show each type's empty value.
    Exec("payments.db",
         "CREATE TABLE payments (id INTEGER, amount DECIMAL(10,2), fee MONEY, created TIMESTAMP,"
         " note TEXT, done BOOLEAN, extra_json TEXT);"
         "INSERT INTO payments VALUES (1, 150.5, 1.23456, '2020-01-01 12:00:00', 'Оплата', 1, '[1,2]');"
         "INSERT INTO payments VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL);");
    Exec("payments_param.db",
         "CREATE TABLE payment_params (payment_id INTEGER, name VARCHAR(50), value TEXT);"
         "INSERT INTO payment_params VALUES (1, 'account', '4081');"
         "INSERT INTO payment_params VALUES (1, 'phone', '9001234567');");
  }
  void TearDown() override {
    SetQueryRetryWait(nullptr);
    SetPageCallShare(true);
  }

  void Exec(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(db_ + file);
    c.Connect();
    c.ExecSQL(sql);
  }
  // The count is the first field of the first row of the result.
  std::int64_t Count(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(db_ + file);
    c.Connect();
    TGQuery q;
    q.SetDatabase(&c);
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsInteger();
  }
  static nlohmann::json Parse(const std::string& text) {
    bool ok = false;
    // Parse failures are reported through ok. An EXPECT keeps the test running with whatever was
    // parsed.
    nlohmann::json j = JsonParse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return j;
  }

  test::Installation inst_{{}, false};
  std::string db_;
};

// Ends the pages' worker: the next call starts another.
void RestartPageWorker() {
  // End stops the running worker. The SELECT that follows starts a new one, and its error:false
  // confirms that it came up.
  tp::SyncPageWorker().End("the time zone changed");
  EXPECT_NE(SelectToJSON("SELECT 1", "payments.db").find("\"error\":false"), std::string::npos);
}

// Sets a time zone for one test and puts the old one back. The pages'
// worker takes the zone of the program as it starts: the one running ends.
class ScopedTimeZone {
 public:
  // A missing TZ leaves old_ empty, so the destructor unsets the variable instead of restoring it.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    RestartPageWorker();
  }
  // The worker is restarted again so that later tests do not run in the test's zone.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    RestartPageWorker();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(QueryJson, JoinAcrossAnAttachedAlias) {
  const std::string sql =
      "SELECT p.id, q.name, q.value FROM payments p JOIN prm.payment_params q ON q.payment_id = p.id"
      " ORDER BY q.name";
  // ORDER BY q.name puts "account" before "phone".
  nlohmann::json r = Parse(SelectToJSON(sql, "payments.db;payments_param.db=prm"));
  EXPECT_EQ(r["info"], (nlohmann::json{{"error", false}, {"msg", "Ok"}}));
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"id":1,"name":"account","value":"4081"},
                                                    {"id":1,"name":"phone","value":"9001234567"}])"));
  // The alias lives only for its call.
  SetQueryRetryWait([](std::chrono::milliseconds) {});
  // The same SQL without the alias in the list must fail, because prm is attached only for the
  // call that names it.
  r = Parse(SelectToJSON(sql, "payments.db"));
  EXPECT_TRUE(r["info"]["error"].get<bool>());
  // rfind(prefix, 0) == 0 is a prefix test. The message starts with the SQL in brackets.
  EXPECT_EQ(r["info"]["msg"].get<std::string>().rfind("Error while database query, [" + sql + "]. [", 0), 0u);
  EXPECT_FALSE(r.contains("records"));
}

TEST_F(QueryJson, ValuesByFieldTypeAndNulls) {
  // Under UTC0, 2020-01-01 12:00:00 becomes exactly 1577880000000 ms.
  ScopedTimeZone tz("UTC0");
  const std::string text = SelectToJSON("SELECT * FROM payments ORDER BY id", "payments.db");
  // Members in hash order, non-ASCII kept as it is.
  EXPECT_EQ(text, JsonWrite(Parse(text), JsonOrder::Hash, false));
  EXPECT_NE(text.find("Оплата"), std::string::npos);
  const nlohmann::json r = Parse(text);
  ASSERT_EQ(r["records"].size(), 2u);
  // MONEY rounds 1.23456 to 1.2346, BOOLEAN 1 becomes true, and the extra_json text becomes an
  // array.
  EXPECT_EQ(r["records"][0], nlohmann::json::parse(R"({"id":1,"amount":150.5,"fee":1.2346,
      "created":1577880000000,"note":"Оплата","done":true,"extra_json":[1,2]})"));
  // NULL is the type's empty value; a date reads as 1899-12-30 00:00 local time.
  EXPECT_EQ(r["records"][1], nlohmann::json::parse(R"({"id":2,"amount":0,"fee":0,
      "created":-2209161600000,"note":"","done":false,"extra_json":{}})"));
}

TEST_F(QueryJson, JsonColumns) {
  struct Case {
    const char* expr;
    nlohmann::json expected;
  } cases[] = {
      {"'[1,\"два\",{\"a\":null}]'", nlohmann::json::parse(R"([1,"два",{"a":null}])")},
      {"'  {\"k\": 5}  '", nlohmann::json{{"k", 5}}},
      {"'plain text'", nullptr},
      {"'{\"broken\":'", nullptr},
      {"''", nlohmann::json::object()},
      {"'   '", nlohmann::json::object()},
      {"NULL", nlohmann::json::object()},
  };
  // Valid JSON, even with spaces around it, becomes a value. Other text gives null, while empty,
  // blank or NULL gives {}. The "plain" column stays a string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const nlohmann::json r =
        Parse(SelectToJSON(std::string("SELECT ") + c.expr + " AS list_JSON, 'x' AS plain", "payments.db"));
    ASSERT_EQ(r["records"].size(), 1u);
    EXPECT_EQ(r["records"][0]["list_JSON"], c.expected);
    EXPECT_EQ(r["records"][0]["plain"], "x");
  }
}

TEST_F(QueryJson, DuplicateColumnNames) {
  // Repeated names get suffixes by occurrence: the second id becomes id_1 and the third becomes
  // id_2.
  const nlohmann::json r = Parse(SelectToJSON("SELECT id, id, note AS id FROM payments WHERE id = 1", "payments.db"));
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"id":1,"id_1":1,"id_2":"Оплата"}])"));
}

TEST_F(QueryJson, LocalNoonBecomesUtcMilliseconds) {
  // In POSIX form, "-3" means three hours east. So 12:00 local is 09:00 UTC: 1577880000000 −
  // 10800000 = 1577869200000.
  ScopedTimeZone tz("<+03>-3");  // three hours ahead of UTC
  const nlohmann::json r = Parse(SelectToJSON("SELECT created FROM payments WHERE id = 1", "payments.db"));
  EXPECT_EQ(r["records"][0]["created"].get<std::int64_t>(), 1577869200000);  // 2020-01-01 09:00 UTC
}

TEST_F(QueryJson, EmptyResult) {
  // An empty result is not an error: records is [] and msg is "Returned an empty dataset".
  const nlohmann::json r = Parse(SelectToJSON("SELECT * FROM payments WHERE id > 100", "payments.db"));
  EXPECT_EQ(r, nlohmann::json::parse(
                   R"({"info":{"error":false,"msg":"Returned an empty dataset"},"records":[]})"));
}

TEST_F(QueryJson, MissingOrOutsideDatabaseGivesTheFixedReply) {
  // Existing files outside the database folder must not be reachable either.
  Exec("../outside.db", "CREATE TABLE t (x INTEGER);");
  const std::string outside = inst_.root() + "UserData/outside.db";
  ASSERT_TRUE(std::filesystem::exists(outside));
  std::filesystem::create_directories(db_ + "sub");
  // The lists cover an empty list, a lone separator, missing main or attached files, a relative
  // escape, an absolute path outside the folder (main or attached), a directory, "..", and "." as
  // an attached file.
  for (const std::string& list : std::vector<std::string>{"", ";", "missing.db", "payments.db;missing.db=m", "../outside.db", outside,
        "payments.db;../outside.db=o", "payments.db;" + outside + "=o", "sub", "..", "payments.db;.=x"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(SelectToJSON("SELECT 1", list), kNotFound);
  }
}

TEST_F(QueryJson, BadInputAnswersAnErrorAndChangesNothing) {
  int waits = 0;
  // Every pause must be the 1000 ms one. The counter shows whether any pause happened at all.
  SetQueryRetryWait([&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 1000);
    ++waits;
  });
  const std::string created = inst_.root() + "created.db";
  struct Case {
    std::string sql, list, msg_prefix;
  } cases[] = {
      {"UPDATE payments SET note = 'x'", "payments.db", "Error while database query, [UPDATE"},
      {"DELETE FROM prm.payment_params", "payments.db;payments_param.db=prm", "Error while database query, ["},
      {"DROP TABLE payments", "payments.db", "Error while database query, ["},
      {"SELEC * FRM payments", "payments.db", "Error while database query, [SELEC"},
      {"ATTACH '" + created + "' AS x", "payments.db;payments_param.db=prm", "Error while database query, [ATTACH"},
      {"VACUUM INTO '" + created + "'", "payments.db", "Error while database query, [VACUUM"},
      {"SELECT 1", "payments.db;payments_param.db=p x", "Invalid database alias [p x]"},
      {"SELECT 1", "payments.db;payments_param.db=x'--", "Invalid database alias [x'--]"},
      {"SELECT 1", "payments.db;payments_param.db", "Invalid database alias []"},
      {"SELECT 1", "payments.db;payments_param.db=main", "Error while attaching database [payments_param.db] as [main]. ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " / " + c.list);
    waits = 0;
    const nlohmann::json r = Parse(SelectToJSON(c.sql, c.list));
    EXPECT_TRUE(r["info"]["error"].get<bool>());
    EXPECT_EQ(r["info"]["msg"].get<std::string>().rfind(c.msg_prefix, 0), 0u) << r["info"]["msg"];
    EXPECT_FALSE(r.contains("records"));
    // Refused at once: only a lock is worth the second's pause.
    EXPECT_EQ(waits, 0);
  }
  // Neither ATTACH nor VACUUM INTO created the file, and both databases keep their rows.
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(Count("payments.db", "SELECT COUNT(*) FROM payments WHERE note = 'Оплата'"), 1);
  EXPECT_EQ(Count("payments_param.db", "SELECT COUNT(*) FROM payment_params"), 2);
}

// The converter repeats a query once after a lock, after a pause. (A
// page's read runs it in the pages' worker, whose wait for the lock ends
// with the page's budget: an error, and the next read answers.)
TEST_F(QueryJson, QueryIsRepeatedOnceAfterALock) {
  // A 50 ms busy timeout makes the locked query fail quickly. The default of 60000 is restored at
  // the end.
  TGSQLiteConnection::SetDefaultBusyTimeout(50);
  TGConnection writer;
  writer.SetDatabase(db_ + "payments.db");
  writer.Connect();
  // The writer holds an exclusive lock with an uncommitted change, so readers get a lock error.
  writer.ExecSQL("BEGIN EXCLUSIVE; UPDATE payments SET note = 'new' WHERE id = 1;");
  int waits = 0;
  SetQueryRetryWait([&](std::chrono::milliseconds) {
    // The commit during the first pause lets the single repetition read 'new'.
    if (++waits == 1) writer.ExecSQL("COMMIT;");  // the lock goes away during the pause
  });
  // The converter is used directly, without the pages' worker.
  TSQLiteToJSON conv(db_ + "payments.db");
  nlohmann::json r = Parse(conv.QueryToJSON("SELECT note FROM payments WHERE id = 1"));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"note":"new"}])"));

  // A lock that outlasts the pause: one repetition, then the error.
  writer.ExecSQL("BEGIN EXCLUSIVE; UPDATE payments SET note = 'newer' WHERE id = 1;");
  waits = 0;
  SetQueryRetryWait([&](std::chrono::milliseconds) { ++waits; });
  TSQLiteToJSON again(db_ + "payments.db");
  r = Parse(again.QueryToJSON("SELECT note FROM payments WHERE id = 1"));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(r["info"]["msg"].get<std::string>().rfind("Error while database query, [", 0), 0u);

  // A page's read behind the lock: the error within twice its budget and
  // what a loaded machine adds (a fresh worker's start among it).
  SetPageTimeBudget(1000);
  const auto start = std::chrono::steady_clock::now();
  r = Parse(SelectToJSON("SELECT note FROM payments WHERE id = 1", "payments.db"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 4 * kQuerySlow));
  EXPECT_EQ(r["info"]["msg"].get<std::string>().rfind("Error while database query, [", 0), 0u);
  // Rolling back discards 'newer', and the next read must answer normally with 'new'.
  writer.ExecSQL("ROLLBACK;");
  r = Parse(SelectToJSON("SELECT note FROM payments WHERE id = 1", "payments.db"));
  EXPECT_EQ(r["records"], nlohmann::json::parse(R"([{"note":"new"}])"));
  SetPageTimeBudget(tp::kPageTimeBudgetMs);
  TGSQLiteConnection::SetDefaultBusyTimeout(60000);
}

TEST_F(QueryJson, ConverterOnAMissingFileAndIndentedReply) {
  // A missing file gives info alone, without records, and the converter must not create the file.
  TSQLiteToJSON missing(db_ + "nothing.db");
  EXPECT_EQ(Parse(missing.QueryToJSON("SELECT 1")),
            (nlohmann::json{{"info", {{"error", true}, {"msg", "File [" + db_ + "nothing.db] not exist"}}}}));
  EXPECT_FALSE(std::filesystem::exists(db_ + "nothing.db"));

  // The third argument asks for an indented reply. By default the reply has no newline.
  const std::string indented = SelectToJSON("SELECT id FROM payments WHERE id = 1", "payments.db", true);
  EXPECT_NE(indented.find('\n'), std::string::npos);
  EXPECT_EQ(Parse(indented)["records"], nlohmann::json::parse(R"([{"id":1}])"));
  EXPECT_EQ(SelectToJSON("SELECT id FROM payments WHERE id = 1", "payments.db").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tp
