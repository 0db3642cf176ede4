/*
 * Tests TGQuery over a TGConnection on a temporary q.db holding table pay, whose third row is NULL
 * apart from id. Open reads the whole result into a snapshot. Navigation, record numbers, field
 * conversions and filtering all work on that snapshot. Writes made through another query on the
 * same connection stay invisible until Refresh runs the statement again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/sqlite_query.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

class SQLiteQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
    conn.SetDatabase(dir + "q.db");
    conn.Connect();
    conn.ExecSQL(
        "CREATE TABLE pay (id INTEGER, acc VARCHAR(20), amount DECIMAL(18,2), paid BOOLEAN, date_pay TIMESTAMP,"
        " note TEXT);"
        "INSERT INTO pay VALUES (1, 'A-1', 100.5, 1, '2024-03-01 10:00:00', '12');"
        "INSERT INTO pay VALUES (2, 'A-2', 0.125, 0, '2024-03-02 11:30:15', 'yes');"
        "INSERT INTO pay VALUES (3, NULL, NULL, NULL, NULL, NULL);");
    q.SetDatabase(&conn);
  }
  void TearDown() override {
    q.Close();
    conn.Disconnect();
  }

  // Returns the ESQLiteError message, or "(no error)" when nothing is thrown; other exception
  // types propagate to the test.
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const ESQLiteError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Walks from First until Eof, which leaves the cursor past the last accepted row.
  std::vector<std::int64_t> Ids(TGQuery& query) {
    std::vector<std::int64_t> ids;
    for (query.First(); !query.Eof(); query.Next()) ids.push_back(query.FieldByName("id").AsInteger());
    return ids;
  }

  test::TempDir tmp_;
  std::string dir;
  TGConnection conn;
  TGQuery q;
};

TEST_F(SQLiteQuery, OpenFailuresLeaveTheDatasetClosed) {
  TGQuery none;
  none.SetSQL("SELECT 1");
  // Each open failure has its own message: no connection assigned, connection not open, blank SQL,
  // or the SQLite error.
  EXPECT_EQ(ErrorOf([&] { none.Open(); }), "No connect to DB");

  TGConnection closed;
  TGQuery on_closed;
  on_closed.SetDatabase(&closed);
  on_closed.SetSQL("SELECT 1");
  EXPECT_EQ(ErrorOf([&] { on_closed.Open(); }), "Not connected");

  q.SetSQL("  ");
  EXPECT_EQ(ErrorOf([&] { q.Open(); }), "Open: Not assigned select SQL statement");
  q.SetSQL("SELECT * FROM missing");
  EXPECT_EQ(ErrorOf([&] { q.Open(); }), "SQLIte error [SQL logic error (no such table: missing)] [1]");
  // After a failed Open the dataset stays closed with no fields, and navigating it throws.
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(q.FieldCount(), 0);
  EXPECT_EQ(ErrorOf([&] { q.Next(); }), "Cannot perform this operation on a closed dataset");
}

TEST_F(SQLiteQuery, EmptyResultIsOpenWithDeclaredFields) {
  q.SetSQL("SELECT id, acc FROM pay WHERE id > 100");
  q.Open();
  EXPECT_TRUE(q.Active());
  EXPECT_TRUE(q.Eof());
  EXPECT_TRUE(q.Bof());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.RecordCount(), 0);
  // An empty result is still active, with both Eof and Bof set and RecNo 0.
  EXPECT_EQ(q.RecNo(), 0);
  // Field types come from the declared column types: VARCHAR(20) gives ftWideString with size 20,
  // even with no rows to read.
  EXPECT_EQ(q.FieldByName("id").DataType(), ftInteger);
  EXPECT_EQ(q.FieldByName("acc").DataType(), ftWideString);
  EXPECT_EQ(q.FieldByName("acc").Size(), 20);
  EXPECT_TRUE(q.FieldByName("acc").IsNull());
  EXPECT_EQ(q.FieldByName("acc").AsString(), "");
}

TEST_F(SQLiteQuery, NavigatesTheSnapshot) {
  q.SetSQL("SELECT * FROM pay ORDER BY id");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 3);
  // RecNo counts from 1. Moving past the last row sets Eof but leaves RecNo at 3.
  EXPECT_EQ(q.RecNo(), 1);
  EXPECT_TRUE(q.Bof());
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecNo(), 3);  // stays on the last row

  q.Last();
  EXPECT_TRUE(q.Eof());
  q.Prior();
  EXPECT_FALSE(q.Eof());
  // FieldByName ignores case, so "ID" finds id.
  EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
  q.Prior();
  q.Prior();
  EXPECT_TRUE(q.Bof());
  EXPECT_EQ(q.RecNo(), 1);

  q.SetRecNo(3);
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 3);
  // Out-of-range record numbers, 0 and 4, leave the position at row 3.
  q.SetRecNo(0);
  q.SetRecNo(4);
  EXPECT_EQ(q.RecNo(), 3);
  EXPECT_EQ(ErrorOf([&] { q.FieldByName("nope"); }), "Field 'nope' not found");
  // FindField returns null where FieldByName throws.
  EXPECT_EQ(q.FindField("nope"), nullptr);
}

TEST_F(SQLiteQuery, FieldsConvertLikeTheirTypes) {
  q.SetSQL("SELECT * FROM pay ORDER BY id");
  q.Open();
  // The TField references stay bound to their columns and show the current row's values after each
  // Next.
  TField& amount = q.FieldByName("amount");
  TField& paid = q.FieldByName("paid");
  TField& date = q.FieldByName("date_pay");
  TField& note = q.FieldByName("note");
  TField& acc = q.FieldByName("acc");

  EXPECT_EQ(amount.AsString(), "100.5");
  EXPECT_DOUBLE_EQ(amount.AsFloat(), 100.5);
  EXPECT_EQ(amount.AsInteger(), 100);  // ties to even
  EXPECT_TRUE(paid.AsBoolean());
  // A true boolean reads as "True"; the text '12' converts to numbers but reads as false.
  EXPECT_EQ(paid.AsString(), "True");
  EXPECT_EQ(date.AsString(), "2024-03-01 10:00:00");
  EXPECT_DOUBLE_EQ(date.AsDateTime(), EncodeDateTime(2024, 3, 1, 10));
  EXPECT_EQ(note.AsInteger(), 12);
  EXPECT_DOUBLE_EQ(note.AsFloat(), 12.0);
  EXPECT_FALSE(note.AsBoolean());
  EXPECT_EQ(acc.AsString(), "A-1");

  q.Next();
  EXPECT_DOUBLE_EQ(amount.AsCurrency(), 0.125);
  EXPECT_EQ(amount.AsString(), "0.125");
  EXPECT_FALSE(paid.AsBoolean());
  // The text 'yes' reads as true but cannot be converted to a number or a date, and each failure
  // names the value.
  EXPECT_TRUE(note.AsBoolean());
  EXPECT_EQ(ErrorOf([&] { note.AsInteger(); }), "'yes' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { note.AsFloat(); }), "'yes' is not a valid floating point value");
  EXPECT_EQ(ErrorOf([&] { acc.AsDateTime(); }), "'A-2' is not a valid date and time");

  q.Next();
  // On the all-NULL row every field gives "", 0 and false instead of throwing.
  for (TField* f : {&amount, &paid, &date, &note, &acc}) {
    EXPECT_TRUE(f->IsNull()) << f->FieldName();
    EXPECT_EQ(f->AsString(), "") << f->FieldName();
    EXPECT_EQ(f->AsInteger(), 0) << f->FieldName();
    EXPECT_FALSE(f->AsBoolean()) << f->FieldName();
  }
}

TEST_F(SQLiteQuery, NumbersAndDatesAsText) {
  // Numbers print with an uppercase E and no plus sign, and 1/3 keeps 15 digits. An alias ending
  // in " as_type money", " as_type date" or " as_type time" is read as type, and the column keeps
  // only the part before it ("m", "d", "t").
  q.SetSQL(
      "SELECT 1e20 AS big, 1.5e-7 AS small, 1.0/3 AS third, -0.5 AS neg, 2.675 AS \"m as_type money\","
      " '2024-12-31' AS \"d as_type date\", '23:59:59' AS \"t as_type time\"");
  q.Open();
  EXPECT_EQ(q.FieldByName("big").AsString(), "1E20");
  EXPECT_EQ(q.FieldByName("small").AsString(), "1.5E-7");
  EXPECT_EQ(q.FieldByName("third").AsString(), "0.333333333333333");
  EXPECT_EQ(q.FieldByName("neg").AsString(), "-0.5");
  EXPECT_EQ(q.FieldByName("m").AsString(), "2.675");
  EXPECT_EQ(q.FieldByName("d").AsString(), "2024-12-31");
  EXPECT_EQ(q.FieldByName("t").AsString(), "23:59:59");
}

TEST_F(SQLiteQuery, FilterSkipsRejectedRowsAndRestartsAtTheFirst) {
  q.SetSQL("SELECT id FROM pay ORDER BY id");
  q.Open();
  q.Next();
  q.OnFilterRecord = [](TGCustomDataset& ds, bool& accept) { accept = ds.FieldByName("id").AsInteger() != 2; };
  // Enabling the filter moves back to the first accepted row, id 1, even though the cursor stood
  // on row 2.
  q.SetFiltered(true);
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1, 3}));
  // RecordCount still counts the unfiltered snapshot (3). Prior from the last row skips the
  // rejected id 2 and lands on 1.
  EXPECT_EQ(q.RecordCount(), 3);
  q.Last();
  q.Prior();
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 1);

  q.OnFilterRecord = [](TGCustomDataset&, bool& accept) { accept = false; };
  q.First();
  // When every row is rejected, First ends at Eof and the fields read as NULL.
  EXPECT_TRUE(q.Eof());
  EXPECT_TRUE(q.FieldByName("id").IsNull());
  q.SetFiltered(false);
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(SQLiteQuery, TwoQueriesOnOneConnectionHoldTheirOwnSnapshots) {
  TGQuery other;
  other.SetDatabase(&conn);
  other.SetSQL("SELECT id, acc FROM pay WHERE id >= ? ORDER BY id DESC");
  // The parameter 2 selects ids 3 and 2, in descending order. Each query keeps its own cursor on
  // the shared connection.
  other.SetParams({std::int64_t{2}});
  q.SetSQL("SELECT id FROM pay ORDER BY id");
  q.Open();
  other.Open();
  q.Next();
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 2);
  EXPECT_EQ(other.FieldByName("id").AsInteger(), 3);
  EXPECT_EQ(other.RecordCount(), 2);

  TGQuery writer;
  writer.SetDatabase(&conn);
  writer.SetSQL("INSERT INTO pay (id, acc) VALUES (?, ?)");
  writer.SetParams({std::int64_t{4}, std::string("B'4")});
  EXPECT_TRUE(writer.ExecSQL());
  // An ExecSQL statement leaves the query inactive. The other queries keep their old snapshots
  // until Refresh runs their statements again, binding the same parameters.
  EXPECT_FALSE(writer.Active());
  EXPECT_EQ(q.RecordCount(), 3);  // a snapshot
  q.Refresh();
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1, 2, 3, 4}));
  other.Refresh();
  EXPECT_EQ(other.FieldByName("acc").AsString(), "B'4");
}

}  // namespace
}  // namespace tp
