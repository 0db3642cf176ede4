#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "foundation/db_split.h"

namespace tp {
namespace {

using test::DBSplit;

const char* const kTempTable = "CREATE TEMP TABLE tmp_pays (id VARCHAR(50))";
const char* const kAllPayments = "SELECT id FROM {0}payments";

// Payments of the last five months, split into archives; a connection of the
// caller on payments.db.
class DBReader : public DBSplit {
 protected:
  void SetUp() override {
    DBSplit::SetUp();
    for (int offset = -4; offset <= 0; ++offset) AddShift(offset, 5);
    Split();
    conn.SetDatabase(db + "payments.db");
    conn.Connect();
    reader_ = std::make_unique<TDBSplittedDataManager>(db + "payments.db", "payments", "[shift_id]", "[id]", db, &conn);
  }

  std::vector<std::string> Query(const std::string& sql) {
    TGQuery q;
    q.SetDatabase(&conn);
    q.SetSQL(sql);
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
      std::string row;
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields(i).AsString();
      rows.push_back(row);
    }
    return rows;
  }

  // "id|fromDb" of every payment read for the period.
  std::vector<std::string> Read(int from, int to, const std::string& query = kAllPayments,
                                const std::vector<std::string>& files = {"payments.db"}) {
    const TDateTime now = NowDateTime();
    EXPECT_EQ(reader_->PrepareDataViaPeriod(files, IncMonth(now, from), IncMonth(now, to), kTempTable, query, "tmp_pays"),
              0);
    return Sorted(Query("SELECT id, fromDb FROM tmp_pays"));
  }

  // What the period should give: the month's payments with the file they come from.
  std::vector<std::string> Expected(std::initializer_list<int> offsets) {
    std::vector<std::string> r;
    for (int o : offsets) {
      const std::string from = o >= -1 ? db + "payments.db" : Archive("payments", o);
      for (const std::string& key : months_[o].payments) r.push_back(key.substr(0, key.find('|')) + "|" + from);
    }
    return Sorted(r);
  }

  std::vector<std::string> Attached() { return Query("SELECT name FROM pragma_database_list WHERE name <> 'temp'"); }

  TGConnection conn;
  std::unique_ptr<TDBSplittedDataManager> reader_;
};

TEST_F(DBReader, TwelveMonthsReadTheArchivesAndTheWorkingFiles) {
  EXPECT_EQ(Read(-12, 0), Expected({-4, -3, -2, -1, 0}));
  EXPECT_EQ(Attached(), std::vector<std::string>{"main"});
}

TEST_F(DBReader, RefusedPeriodsChangeNothing) {
  struct Case {
    const char* name;
    int from, to;
  };
  const TDateTime now = NowDateTime();
  for (const Case& c : {Case{"13 months", -13, 0}, Case{"start after end", -1, -3}}) {
    SCOPED_TRACE(c.name);
    conn.ExecSQL("DROP TABLE IF EXISTS tmp_pays; CREATE TEMP TABLE tmp_pays (id); INSERT INTO tmp_pays VALUES ('kept');");
    EXPECT_EQ(reader_->PrepareDataViaPeriod({"payments.db"}, IncMonth(now, c.from), IncMonth(now, c.to), kTempTable,
                                          kAllPayments, "tmp_pays"),
              -1);
    EXPECT_EQ(Query("SELECT * FROM tmp_pays"), std::vector<std::string>{"kept"});
  }
}

// A payment dated in a month lies in that month's archive or, when its
// shift was opened the month before, in that one's: a period reads the
// archives of its months and of the month before its first, and the working
// files. The query given here selects every row, so each case shows the
// files read.
TEST_F(DBReader, APeriodReadsTheArchivesOfItsMonthsAndOfTheMonthBefore) {
  struct Case {
    int from, to;
    std::initializer_list<int> months;
  };
  const Case cases[] = {
      {0, 0, {-1, 0}},               // the working files alone
      {-1, 0, {-2, -1, 0}},          // last month: the archive of the month before it too
      {-1, -1, {-2, -1, 0}},         // "Прошлый месяц"
      {-2, -2, {-3, -2, -1, 0}},
      {-3, -3, {-4, -3, -1, 0}},
      {-4, -4, {-4, -1, 0}},         // the month before it has no archive
      {-3, -2, {-4, -3, -2, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(Read(c.from, c.to), Expected(c.months));
    EXPECT_EQ(Attached(), std::vector<std::string>{"main"});
  }
}

// The working files take part in an older period too: a shift the split
// kept there (open, or holding a payment not finished or not sent) is read
// with its month; the query selects the period's rows.
TEST_F(DBReader, APeriodEndedTwoMonthsAgoReadsTheShiftsKeptInTheWorkingFiles) {
  const std::string kept = AddShift(-3, 20, 2, false);
  Split();
  ASSERT_EQ(ShiftIds(db + "cash.db"), Sorted({kept, months_[-1].shifts.front(), months_[0].shifts.front()}));
  const std::string period = "SELECT id FROM {0}payments WHERE date_pay BETWEEN '" + MonthDate(-4, 1, 0) +
                             "' AND '" + MonthDate(-2, 28, 23) + "'";
  std::vector<std::string> expected = Expected({-4, -2});
  for (const std::string& key : months_[-3].payments) {
    const bool working = key.substr(key.find('|') + 1) == "r" + kept;
    expected.push_back(key.substr(0, key.find('|')) + "|" + (working ? db + "payments.db" : Archive("payments", -3)));
  }
  EXPECT_EQ(Read(-4, -2, period), Sorted(expected));
  // What is read: the archives of the period's months and the working files whole.
  std::vector<std::string> all = Expected({-4, -3, -2, -1, 0});
  for (const std::string& key : months_[-3].payments)
    if (key.substr(key.find('|') + 1) == "r" + kept)
      std::replace(all.begin(), all.end(), key.substr(0, key.find('|')) + "|" + Archive("payments", -3),
                   key.substr(0, key.find('|')) + "|" + db + "payments.db");
  EXPECT_EQ(Read(-4, -2), Sorted(all));
  EXPECT_EQ(Attached(), std::vector<std::string>{"main"});
}

TEST_F(DBReader, PlaceholdersNameTheFilesOfTheList) {
  // {0} is cash.db of each month, {1} payments.db (the connection's own file in the working folder).
  const std::vector<std::string> rows =
      Read(-12, 0, "SELECT p.id FROM {1}payments AS p JOIN {0}shifts AS s ON s.id = p.shift_id",
           {"cash.db", "payments.db"});
  std::vector<std::string> ids;
  for (const std::string& r : rows) ids.push_back(r.substr(0, r.find('|')));
  std::vector<std::string> expected;
  for (const std::string& r : Expected({-4, -3, -2, -1, 0})) expected.push_back(r.substr(0, r.find('|')));
  EXPECT_EQ(Sorted(ids), Sorted(expected));
  // The first file of the list names where the rows come from.
  for (const std::string& r : rows) EXPECT_NE(r.find("cash"), std::string::npos) << r;
}

TEST_F(DBReader, MorePercentSignsThanFilesInsertNothing) {
  const std::string like = "SELECT id FROM {0}payments WHERE id LIKE '%p%'";
  EXPECT_TRUE(Read(-12, 0, like).empty());
  EXPECT_EQ(Read(-12, 0, like, {"payments.db", "cash.db"}).size(), 10u);
}

TEST_F(DBReader, ParametersAreBoundInEveryMonth) {
  const TDateTime now = NowDateTime();
  const std::string query = "SELECT id FROM {0}payments WHERE id LIKE ? OR id = ?";
  ASSERT_EQ(reader_->PrepareDataViaPeriod({"payments.db"}, IncMonth(now, -12), now, kTempTable, query, "tmp_pays",
                                          {std::string("%_0"), std::string("x'); DROP TABLE payments;--")}),
            0);
  // Every month's two payments end in "_0" and "_1": one of each month is read.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tmp_pays").front(), "5");
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments"), 4);
}

TEST_F(DBReader, AMissingArchiveFileLeavesItsMonthOut) {
  ASSERT_TRUE(std::filesystem::remove(Archive("payments", -3)));
  // Its placeholder would otherwise read the working payments under that month.
  EXPECT_EQ(Read(-12, 0), Expected({-4, -2, -1, 0}));
}

TEST_F(DBReader, ExecSQLRunsOnTheFileThatHoldsThePayment) {
  std::string err;
  EXPECT_FALSE(reader_->ExecSQL("UPDATE {0}payments SET server_status = 7", db + "Backup/nothing.db", err));
  EXPECT_EQ(err, "File not found!");

  EXPECT_TRUE(reader_->ExecSQL("UPDATE {0}payments SET server_status = 7", Archive("payments", -3), err));
  EXPECT_EQ(Count(Archive("payments", -3), "SELECT COUNT(*) FROM payments WHERE server_status = 7"), 2);
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = 7"), 0);
  EXPECT_EQ(Attached(), std::vector<std::string>{"main"});

  // The connection's own file, also when its path has a doubled separator.
  EXPECT_TRUE(reader_->ExecSQL("UPDATE {0}payments SET server_status = 8", db + "/payments.db", err));
  EXPECT_EQ(Count(db + "payments.db", "SELECT COUNT(*) FROM payments WHERE server_status = 8"), 4);

  EXPECT_TRUE(reader_->ExecSQL("INSERT INTO tmp_x SELECT id FROM {0}payments", Archive("payments", -2), err,
                             "CREATE TEMP TABLE tmp_x (id)"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM tmp_x"), std::vector<std::string>{"2"});
}

TEST_F(DBReader, AFailedStatementIsReported) {
  std::string err;
  EXPECT_FALSE(reader_->ExecSQL("UPDATE {0}payments SET nosuch = 1", Archive("payments", -3), err));
  EXPECT_EQ(err, "Insert SQL error!");
  EXPECT_EQ(Attached(), std::vector<std::string>{"main"});
  EXPECT_FALSE(reader_->ExecSQL("UPDATE {0}payments SET nosuch = 1", db + "payments.db", err));
}

TEST(DBReaderText, AliasesAndTheSourceColumn) {
  struct Case {
    std::string text;
    std::vector<std::string> aliases;
    std::string result;
  };
  const Case cases[] = {
      {"SELECT * FROM {0}payments", {"payments202610db"}, "SELECT * FROM payments202610db.payments"},
      {"SELECT * FROM {0}payments", {""}, "SELECT * FROM payments"},
      {"{0}a JOIN {1}b JOIN {2}c", {"x", "y"}, "x.a JOIN y.b JOIN c"},
      {"{12}t {x} {} {1", {}, "t {x} {} {1"},
  };
  for (const Case& c : cases) EXPECT_EQ(TDBSplittedDataManager::ApplyDBAliases(c.text, ".", c.aliases), c.result);
  EXPECT_EQ(TDBSplittedDataManager::AddFromDbValue("SELECT id, date FROM payments WHERE x = 1", "/d/it's.db"),
            "SELECT id, date, '/d/it''s.db'  FROM payments WHERE x = 1");
  EXPECT_EQ(TDBSplittedDataManager::CharCount("a%b%%", '%'), 3);
}

TEST(DBReaderText, WholeMonthsAreCalendarMonths) {
  struct Case {
    TDateTime a, b;
    int months;
  };
  const Case cases[] = {
      {EncodeDateTime(2026, 1, 31, 23, 59), EncodeDateTime(2026, 2, 1), 1},
      {EncodeDateTime(2026, 2, 1), EncodeDateTime(2026, 2, 28, 23), 0},
      {EncodeDateTime(2025, 1, 15), EncodeDateTime(2026, 1, 15), 12},
      {EncodeDateTime(2025, 1, 1), EncodeDateTime(2026, 2, 28), 13},
      {EncodeDateTime(2026, 3, 1), EncodeDateTime(2025, 12, 31), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalendarMonthsBetween(c.a, c.b), c.months) << FormatSQLDateTime(c.a) << " " << FormatSQLDateTime(c.b);
    EXPECT_EQ(CalendarMonthsBetween(c.b, c.a), c.months);
  }
  EXPECT_EQ(FormatSQLDateTime(IncMonth(EncodeDateTime(2026, 3, 31, 10, 30), -1)), "2026-02-28 10:30:00");
  EXPECT_EQ(FormatSQLDateTime(IncMonth(EncodeDateTime(2024, 3, 31), -1)), "2024-02-29 00:00:00");
  EXPECT_EQ(FormatSQLDateTime(IncMonth(EncodeDateTime(2026, 1, 15), -13)), "2024-12-15 00:00:00");
  EXPECT_EQ(MonthSuffix(EncodeDateTime(2026, 10, 3)), "202610");
}

}  // namespace
}  // namespace tp
