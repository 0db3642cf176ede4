// The dataset's record buffer, editing calls, events, calculated and lookup
// fields and blob streams, over real SQLite files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sqlite_query.h"
#include "temp_dir.h"

namespace tp {
namespace {

// Runs f and returns the message of any std::exception it throws, or "(no error)" when it returns
// normally, so a test can compare the outcome of a call as one string.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A dataset that records what posting hands over and can fail its delete.
class TRecordingQuery : public TGQuery {
 public:
  // Each posted value in field order, as "name=value": integers and doubles via std::to_string
  // (7.5 becomes "7.500000"), strings in single quotes with nothing escaped, a null as "null",
  // blob fields as "name=blob:text".
  std::vector<std::string> handed;
  // How many of the next DoDelete calls throw "locked"; each failing call counts it down by one,
  // so 2 makes two calls fail and the third succeed.
  int delete_failures = 0;

 protected:
  void SetFieldValue(const TField& f, const TFieldValue& v) override {
    std::string text = "null";
    if (const auto* i = std::get_if<std::int64_t>(&v)) text = std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) text = std::to_string(*d);
    if (const auto* s = std::get_if<std::string>(&v)) text = "'" + *s + "'";
    handed.push_back(f.FieldName() + "=" + text);
  }
  // Blob and memo columns (note here) come through this call rather than SetFieldValue, which is
  // why note appears as "note=blob:...".
  void SetBlobValue(const TField& f, const std::string& v) override { handed.push_back(f.FieldName() + "=blob:" + v); }
  // Removes nothing from the snapshot in either case, so the row count stays 3 after a successful
  // delete.
  void DoDelete() override {
    if (delete_failures > 0) {
      --delete_failures;
      throw ESQLiteError("locked");
    }
  }
};

class Dataset : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh database file in the per-test temporary directory, so every test starts from the
    // same three rows.
    conn.SetDatabase(tmp_.path() + "d.db");
    conn.Connect();
    // Row 3 is all null except id and service, and its service 99 has no row in services; tests
    // use it for null values and for a lookup that finds nothing.
    conn.ExecSQL(
        "CREATE TABLE pay (id INTEGER, acc VARCHAR(20), amount DECIMAL(18,2), note TEXT, service INTEGER);"
        "INSERT INTO pay VALUES (1, 'A-1', 100.5, 'first', 10);"
        "INSERT INTO pay VALUES (2, 'A-2', 0.25, 'second', 20);"
        "INSERT INTO pay VALUES (3, NULL, NULL, NULL, 99);"
        "CREATE TABLE services (sid INTEGER, name VARCHAR(40));"
        "INSERT INTO services VALUES (10, 'Связь'), (20, 'Вода');");
    q.SetDatabase(&conn);
    q.SetSQL("SELECT id, acc, amount, note, service FROM pay ORDER BY id");
  }
  void TearDown() override {
    // The dataset is closed before the connection it was opened on goes away.
    q.Close();
    conn.Disconnect();
  }
  // The table as SQLite holds it: nothing may ever be written back.
  std::vector<std::string> Stored() {
    // A separate dataset on the same connection reads the table itself, independent of q's record
    // buffer.
    TGQuery s;
    s.SetDatabase(&conn);
    // IFNULL turns nulls into '-', so row 3 reads "3:-:-".
    s.SetSQL("SELECT id || ':' || IFNULL(acc, '-') || ':' || IFNULL(note, '-') AS r FROM pay ORDER BY id");
    s.Open();
    std::vector<std::string> rows;
    for (; !s.Eof(); s.Next()) rows.push_back(s.Fields(0).AsString());
    return rows;
  }
  // What Stored() must return after any test step, because no dataset call writes to the table.
  const std::vector<std::string> kStored{"1:A-1:first", "2:A-2:second", "3:-:-"};

  // Members are destroyed in reverse order: q first, then the connection, then the temporary
  // directory that holds the file.
  test::TempDir tmp_;
  TGConnection conn;
  TRecordingQuery q;
};

// Every editing call is accepted and nothing is stored; edited values live
// in the record buffer until the next scroll or refresh.
TEST_F(Dataset, EditingCallsAreAcceptedAndDiscarded) {
  const struct {
    const char* name;
    std::function<void(TGQuery&)> steps;
    const char* acc;  // of the current record afterwards ("<null>": null)
    int recno;
    TDataSetState state;
  } cases[] = {
      {"edit and post keep the value in the buffer",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Post();
       },
       "X-1", 1, dsBrowse},
      {"edit, post, refresh: the old value",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Post();
         d.Refresh();
       },
       "A-1", 1, dsBrowse},
      {"edit, post, scroll away and back: the old value",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Post();
         d.Next();
         d.Prior();
       },
       "A-1", 1, dsBrowse},
      {"an edit left pending is posted by the scroll and gone",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Next();
       },
       "A-2", 2, dsBrowse},
      {"cancel brings the row's values back",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Cancel();
       },
       "A-1", 1, dsBrowse},
      {"an edit shows its value before posting",
       [](TGQuery& d) {
         d.Next();
         d.Edit();
         d.FieldByName("acc").SetAsString("X-2");
       },
       "X-2", 2, dsEdit},
      {"a null written over a value",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").Clear();
         d.Post();
       },
       "<null>", 1, dsBrowse},
      {"insert: a zero-filled record",
       [](TGQuery& d) {
         d.Next();
         d.Insert();
       },
       "", 2, dsInsert},
      {"a posted insert is gone: back on the row",
       [](TGQuery& d) {
         d.Next();
         d.Insert();
         d.FieldByName("acc").SetAsString("NEW");
         d.Post();
       },
       "A-2", 2, dsBrowse},
      {"a posted append is gone: on the last row",
       [](TGQuery& d) {
         d.Append();
         d.FieldByName("acc").SetAsString("NEW");
         d.Post();
       },
       "<null>", 3, dsBrowse},
      {"a cancelled insert: back on the row",
       [](TGQuery& d) {
         d.Last();
         d.Insert();
         d.Cancel();
       },
       "<null>", 3, dsBrowse},
      {"delete: the row stays",
       [](TGQuery& d) {
         d.Next();
         d.Delete();
       },
       "A-2", 2, dsBrowse},
      {"delete of an edited row drops the edit",
       [](TGQuery& d) {
         d.Edit();
         d.FieldByName("acc").SetAsString("X-1");
         d.Delete();
       },
       "A-1", 1, dsBrowse},
      {"delete while inserting cancels the insert",
       [](TGQuery& d) {
         d.Insert();
         d.Delete();
       },
       "A-1", 1, dsBrowse},
  };
  // Each case starts from a freshly opened dataset on row 1, so cases do not depend on one
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q.Close();
    q.Open();
    c.steps(q);
    TField& acc = q.FieldByName("acc");
    // A null field is mapped to "<null>" so it can be told apart from the empty string a
    // zero-filled inserted record shows.
    EXPECT_EQ(acc.IsNull() ? "<null>" : acc.AsString(), c.acc);
    // RecNo is 1-based: the insert cases stay on 2 because Insert puts the new record at the
    // current row's position.
    EXPECT_EQ(q.RecNo(), c.recno);
    EXPECT_EQ(q.State(), c.state);
    // No editing call adds or removes a row: a posted insert or a delete leaves the snapshot at 3
    // rows.
    EXPECT_EQ(q.RecordCount(), 3);
    // Leaves any edit or insert state still open (the pending edit and the unposted insert cases)
    // before the table is checked.
    q.Cancel();
    EXPECT_EQ(Stored(), kStored);
  }
}

TEST_F(Dataset, EditingOutsideItsStatesIsRefused) {
  q.Open();
  const struct {
    const char* name;
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {"post in browse", [&] { q.Post(); }, "Dataset not in edit or insert mode"},
      {"write in browse", [&] { q.FieldByName("acc").SetAsString("x"); }, "Dataset not in edit or insert mode"},
      {"a text into an integer", [&] {
         q.Edit();
         q.FieldByName("id").SetAsString("x1");
       }, "'x1' is not a valid integer value"},
  };
  // The third case leaves the dataset in edit state; the checks after it show the refused integer
  // write left id and acc as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.call), c.error);
    EXPECT_EQ(q.FieldByName("acc").AsString(), "A-1");
    EXPECT_EQ(q.FieldByName("id").AsInteger(), 1) << "a refused write changes nothing";
  }
  q.Cancel();

  // An empty dataset: edit inserts, delete is refused.
  q.Close();
  q.SetSQL("SELECT id, acc FROM pay WHERE id > 100");
  q.Open();
  // An empty dataset has no row to delete.
  EXPECT_EQ(ErrorOf([&] { q.Delete(); }), "Cannot perform this operation on an empty dataset");
  // With no current record, Edit starts an insert rather than editing.
  q.Edit();
  EXPECT_EQ(q.State(), dsInsert);
  q.FieldByName("acc").SetAsString("new");
  q.Post();
  // The posted record is discarded, so the dataset stays empty and the field reads null.
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.FieldByName("acc").IsNull());
  EXPECT_EQ(q.RecordCount(), 0);
}

TEST_F(Dataset, PostingHandsEveryValueOverAndStoresNothing) {
  q.Open();
  q.Edit();
  // The quote and statement text are handed over as plain value text; the table check at the end
  // shows nothing of it was executed.
  q.FieldByName("acc").SetAsString("X'1; DROP TABLE pay");
  q.FieldByName("amount").SetAsFloat(7.5);
  q.FieldByName("note").SetAsString("memo");
  q.Post();
  // Every field of the row is handed over, not only the edited ones: id and service keep their
  // read values, and the memo goes as a blob.
  EXPECT_EQ(q.handed, (std::vector<std::string>{"id=1", "acc='X'1; DROP TABLE pay'", "amount=7.500000",
                                                  "note=blob:memo", "service=10"}));
  q.handed.clear();
  q.Last();
  q.Append();
  q.FieldByName("id").SetAsInteger(4);
  q.Post();
  // An appended record starts zero-filled: the fields not written hand over an empty string, 0.0,
  // an empty blob and 0.
  EXPECT_EQ(q.handed, (std::vector<std::string>{"id=4", "acc=''", "amount=0.000000", "note=blob:", "service=0"}));
  EXPECT_EQ(Stored(), kStored);
  // No insert text is set, yet posting the append above still worked.
  EXPECT_EQ(q.InsertSQL(), "");
  q.SetModifySQL("UPDATE pay SET acc = 'never'");
  q.Edit();
  q.FieldByName("acc").SetAsString("Y");
  q.Post();
  EXPECT_EQ(Stored(), kStored) << "the modify text is kept, never run";
}

// The events of each call, in order.
TEST_F(Dataset, EventsOfEachCall) {
  std::vector<std::string> log;
  // Builds one handler per event name; each captures the log by reference and the name by value,
  // so all handlers write into the same log.
  auto rec = [&log](const char* name) { return [&log, name](TGCustomDataset&) { log.push_back(name); }; };
  q.BeforeOpen = rec("BeforeOpen");
  q.AfterOpen = rec("AfterOpen");
  q.BeforeClose = rec("BeforeClose");
  q.AfterClose = rec("AfterClose");
  q.BeforeInsert = rec("BeforeInsert");
  q.AfterInsert = rec("AfterInsert");
  q.BeforeEdit = rec("BeforeEdit");
  q.AfterEdit = rec("AfterEdit");
  q.BeforePost = rec("BeforePost");
  q.AfterPost = rec("AfterPost");
  q.BeforeCancel = rec("BeforeCancel");
  q.AfterCancel = rec("AfterCancel");
  q.BeforeDelete = rec("BeforeDelete");
  q.AfterDelete = rec("AfterDelete");
  q.BeforeScroll = rec("BeforeScroll");
  q.AfterScroll = rec("AfterScroll");
  // Runs inside Insert and Append after the dataset is in insert state (the "1" in the log) and
  // may fill defaults into the new record.
  q.OnNewRecord = [&log](TGCustomDataset& d) {
    log.push_back("OnNewRecord:" + std::to_string(d.State() == dsInsert));
    d.FieldByName("acc").SetAsString("default");
  };
  using L = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<void()> call;
    L events;
  } cases[] = {
      {"open", [&] { q.Open(); }, L{"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"next", [&] { q.Next(); }, L{"BeforeScroll", "AfterScroll"}},
      {"edit", [&] { q.Edit(); }, L{"BeforeEdit", "AfterEdit"}},
      {"edit again", [&] { q.Edit(); }, L{}},
      {"post", [&] { q.Post(); }, L{"BeforePost", "AfterPost"}},
      {"edit, write, scroll: posted first",
       [&] {
         q.Edit();
         q.FieldByName("acc").SetAsString("x");
         q.Prior();
       },
       L{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
      {"edit, scroll: cancelled first",
       [&] {
         q.Edit();
         q.Next();
       },
       L{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}},
      {"insert", [&] { q.Insert(); },
       L{"BeforeInsert", "BeforeScroll", "OnNewRecord:1", "AfterInsert", "AfterScroll"}},
      {"cancel", [&] { q.Cancel(); }, L{"BeforeCancel", "AfterCancel"}},
      {"delete", [&] { q.Delete(); }, L{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"record number", [&] { q.SetRecNo(3); }, L{"BeforeScroll", "AfterScroll"}},
      {"refresh", [&] { q.Refresh(); }, L{"BeforeClose", "AfterClose", "BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"close", [&] { q.Close(); }, L{"BeforeClose", "AfterClose"}},
      {"close again", [&] { q.Close(); }, L{}},
  };
  // The cases run in order on one dataset and each starts where the previous left off: for example
  // "edit again" gives no events because the dataset is already in edit state, and "post" then
  // posts that edit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    c.call();
    EXPECT_EQ(log, c.events);
  }
  // The new record's default is in the buffer.
  q.Open();
  // Append fires OnNewRecord too, so the default written by the handler is in the new record's
  // buffer.
  q.Append();
  EXPECT_EQ(q.FieldByName("acc").AsString(), "default");
  q.Cancel();

  // An empty snapshot has no record to scroll to.
  q.Close();
  q.SetSQL("SELECT id FROM pay WHERE id < 0");
  log.clear();
  q.Open();
  // No AfterScroll, unlike the open case at the top, because there is no first record to land on.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeOpen", "AfterOpen"}));
  q.Close();
  q.SetSQL("SELECT id, acc, amount, note, service FROM pay ORDER BY id");
  q.Open();

  // A Before event that raises stops its call.
  q.BeforeEdit = [](TGCustomDataset&) { throw std::runtime_error("no edits"); };
  // The handler's exception reaches the caller of Edit unchanged and the state change never
  // happens.
  EXPECT_EQ(ErrorOf([&] { q.Edit(); }), "no edits");
  EXPECT_EQ(q.State(), dsBrowse);
  q.Close();
}

TEST_F(Dataset, ErrorEventsDecideFailAbortOrRetry) {
  q.Open();
  const struct {
    TDataAction action;
    int failures;
    const char* error;
    int handler_calls;
  } cases[] = {{daFail, 1, "locked", 1}, {daAbort, 1, "Operation aborted", 1}, {daRetry, 2, "(no error)", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    int calls = 0;
    bool after_delete = false;
    // Called once per failed DoDelete with the dataset and the error; the action it sets decides
    // what Delete does next.
    q.OnDeleteError = [&](TGCustomDataset& d, const std::exception& e, TDataAction& action) {
      ++calls;
      EXPECT_EQ(&d, &q);
      EXPECT_STREQ(e.what(), "locked");
      action = c.action;
    };
    q.AfterDelete = [&](TGCustomDataset&) { after_delete = true; };
    q.delete_failures = c.failures;
    EXPECT_EQ(ErrorOf([&] { q.Delete(); }), c.error);
    EXPECT_EQ(calls, c.handler_calls);
    // AfterDelete fires only when a delete finally succeeds, which here is only the retry case.
    EXPECT_EQ(after_delete, c.action == daRetry);
    EXPECT_EQ(q.State(), dsBrowse);
    EXPECT_EQ(q.RecordCount(), 3);
  }
  q.OnPostError = [](TGCustomDataset&, const std::exception&, TDataAction& action) { action = daAbort; };
  q.Edit();
  // SetFieldValue in TRecordingQuery never throws, so the post error handler is never asked.
  q.Post();  // nothing fails: the handler is not asked
  EXPECT_EQ(q.State(), dsBrowse);
}

TEST_F(Dataset, CalculatedAndLookupFieldsPerRow) {
  TGQuery services;
  services.SetDatabase(&conn);
  services.SetSQL("SELECT sid, name FROM services");
  services.Open();
  // Calculated fields must be declared before Open; the test near the end shows a declaration on
  // an open dataset is refused.
  q.AddCalcField({"twice", ftInteger});
  q.AddCalcField({"label", ftWideString, 30});
  q.AddCalcField({"unset", ftFloat});
  // A lookup takes this row's service value, finds the services row whose sid equals it, and shows
  // that row's name.
  TCalcFieldDef lookup{"service_name", ftWideString, 40, fkLookup};
  lookup.LookupDataSet = &services;
  lookup.KeyFields = "service";
  lookup.LookupKeyFields = "sid";
  lookup.LookupResultField = "name";
  q.AddCalcField(lookup);
  int calls = 0;
  // Runs with the dataset in calc-fields state, where writing the calculated fields is allowed
  // without Edit.
  q.OnCalcFields = [&](TGCustomDataset& d) {
    ++calls;
    EXPECT_EQ(d.State(), dsCalcFields);
    // The lookup is already there for the handler.
    const std::string service = d.FieldByName("service_name").AsString();
    // Row 3's id is never null, so twice is set on each row; label is set only where acc is not
    // null, leaving it null on row 3.
    if (!d.FieldByName("id").IsNull()) d.FieldByName("twice").SetAsInteger(d.FieldByName("id").AsInteger() * 2);
    if (!d.FieldByName("acc").IsNull())
      d.FieldByName("label").SetAsString(d.FieldByName("acc").AsString() + " / " + service);
  };
  q.Open();
  // Calculated and lookup fields follow the query's columns in the order they were declared.
  EXPECT_EQ(q.FieldNames(),
            (std::vector<std::string>{"id", "acc", "amount", "note", "service", "twice", "label", "unset",
                                      "service_name"}));
  EXPECT_TRUE(q.FieldByName("label").Calculated());
  EXPECT_EQ(q.FieldByName("service_name").FieldKind(), fkLookup);
  const struct {
    std::int64_t twice;
    const char* label;     // "<null>": not set by the handler
    const char* service;   // "<null>": no matching row
  } rows[] = {{2, "A-1 / Связь", "Связь"}, {4, "A-2 / Вода", "Вода"}, {6, "<null>", "<null>"}};
  auto text = [](TField& f) { return f.IsNull() ? std::string("<null>") : f.AsString(); };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.twice);
    EXPECT_EQ(q.FieldByName("twice").AsInteger(), r.twice);
    EXPECT_EQ(text(q.FieldByName("label")), r.label);
    EXPECT_EQ(text(q.FieldByName("service_name")), r.service);
    // No value given: the presence flag stays off.
    EXPECT_TRUE(q.FieldByName("unset").IsNull());
    // The presence byte of a calculated field no one wrote stays off, so GetFieldData reports no
    // data even when given no buffer.
    EXPECT_FALSE(q.GetFieldData(q.FieldByName("unset"), nullptr, 0));
    q.Next();
  }
  // At least three, one per row visited; the handler may run more than once per row.
  EXPECT_GE(calls, 3);
  // The record layout: the row, 12 bytes of record information, then per
  // calculated field a presence byte and its value.
  EXPECT_EQ(q.CalcFieldsStart(), q.Records().FieldsInfo.BufferSize() + 12);
  // Integer and float values take 8 bytes each, and each text field takes 16 bytes whatever its
  // declared size (30 and 40 here); each value is preceded by its 1-byte presence flag.
  EXPECT_EQ(q.RecordSize(), static_cast<size_t>(q.CalcFieldsStart() + (1 + 8) + (1 + 16) + (1 + 8) + (1 + 16)));
  // Declared while open: refused.
  EXPECT_EQ(ErrorOf([&] { q.AddCalcField({"late", ftInteger}); }), "Cannot perform this operation on an open dataset");
  // The lookup follows a closed lookup dataset: nothing found.
  services.Close();
  q.First();
  EXPECT_TRUE(q.FieldByName("service_name").IsNull());
  // With the services dataset closed, the lookup is null and reads as an empty string in the
  // label.
  EXPECT_EQ(q.FieldByName("label").AsString(), "A-1 / ");
}

// A NULL integer reads as null although its slot holds 0; the native forms
// of each type.
TEST_F(Dataset, FieldDataInNativeForms) {
  q.Close();
  // A column alias of the form "name as_type type" gives a field called name with that declared
  // type, so "i as_type integer" becomes field i, typed integer.
  q.SetSQL(
      "SELECT CAST(7 AS SMALLINT) AS s, 70000 AS \"i as_type integer\", 5000000000 AS \"l as_type bigint\","
      " 2.5 AS \"f as_type float\", 1 AS \"b as_type boolean\", '2024-03-01' AS \"d as_type date\","
      " '10:30:15' AS \"t as_type time\", '2024-03-01 10:30:15' AS \"dt as_type datetime\","
      " 'Привет, мир' AS \"w as_type varchar(20)\", NULL AS \"n as_type integer\"");
  q.Open();
  unsigned char buf[64];
  auto get = [&](const char* name) {
    // The buffer is filled with 0xAA before each read, so a value written with too few bytes would
    // show in the checks.
    std::memset(buf, 0xAA, sizeof buf);
    return q.GetFieldData(q.FieldByName(name), buf, sizeof buf);
  };
  auto i16 = [&] { std::int16_t v; std::memcpy(&v, buf, 2); return static_cast<std::int64_t>(v); };
  // Integer, date and time values are read as 4 bytes; bigint, float and datetime as 8; boolean as
  // 2.
  auto i32 = [&] { std::int32_t v; std::memcpy(&v, buf, 4); return static_cast<std::int64_t>(v); };
  auto i64 = [&] { std::int64_t v; std::memcpy(&v, buf, 8); return v; };
  auto f64 = [&] { double v; std::memcpy(&v, buf, 8); return v; };
  ASSERT_TRUE(get("i"));
  EXPECT_EQ(i32(), 70000);
  ASSERT_TRUE(get("l"));
  EXPECT_EQ(i64(), 5000000000);
  ASSERT_TRUE(get("f"));
  EXPECT_EQ(f64(), 2.5);
  ASSERT_TRUE(get("b"));
  EXPECT_EQ(i16(), 1);
  ASSERT_TRUE(get("d"));
  // Both date and time stamp count whole days the same way: the next day, 738947, reads back below
  // as 2024-03-02.
  EXPECT_EQ(i32(), 738946) << "days of the time stamp";
  ASSERT_TRUE(get("t"));
  // Time of day in milliseconds: 10:30:15 is 37815 seconds, so 37815000.
  EXPECT_EQ(i32(), (10 * 3600 + 30 * 60 + 15) * 1000);
  ASSERT_TRUE(get("dt"));
  // A datetime is days times 86400000 plus the milliseconds of the day, so it combines the two
  // values above.
  EXPECT_EQ(f64(), 738946.0 * 86400000 + (10 * 3600 + 30 * 60 + 15) * 1000.0);
  ASSERT_TRUE(get("w"));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "Привет, мир");
  // Cut to the buffer, never inside a character, always terminated.
  char small[6];
  // Six bytes fit four of the UTF-8 text plus the terminator: each Cyrillic letter is two bytes,
  // so "Пр" fits and the next letter, needing bytes 5 and 6, would leave no room for the zero.
  ASSERT_TRUE(q.GetFieldData(q.FieldByName("w"), small, sizeof small));
  EXPECT_STREQ(small, "Пр");
  // Null: false, although the row's slot holds 0.
  TField& n = q.FieldByName("n");
  EXPECT_TRUE(n.IsNull());
  EXPECT_FALSE(get("n"));
  // The row data keeps 0 in the null integer's slot; nullness is tracked apart from the value.
  EXPECT_EQ(TRecords::SlotInt(q.Records().RowData(0) + q.Records().FieldsInfo[n.Index()].Offset), 0);
  // A datetime needs 8 bytes; a 4-byte buffer is refused rather than cut.
  EXPECT_EQ(ErrorOf([&] { q.GetFieldData(q.FieldByName("dt"), buf, 4); }), "Buffer too small for field 'dt'");

  // Written back in the same forms, they read the same.
  q.Edit();
  const std::int32_t date = 738947, time = 3600000;
  q.SetFieldData(q.FieldByName("d"), &date, 4);
  q.SetFieldData(q.FieldByName("t"), &time, 4);
  // One day after the date read above, plus 7200000 ms, which is 2:00:00.
  const double dt = 738947.0 * 86400000 + 7200000;
  q.SetFieldData(q.FieldByName("dt"), &dt, 8);
  const std::int32_t i = -5;
  q.SetFieldData(q.FieldByName("n"), &i, 4);
  // Seven bytes are given, but the text ends at the first zero byte, so the field reads "abc".
  q.SetFieldData(q.FieldByName("w"), "abc\0zzz", 7);
  // A null pointer with size 0 clears the field to null.
  q.SetFieldData(q.FieldByName("i"), nullptr, 0);
  EXPECT_EQ(q.FieldByName("d").AsString(), "2024-03-02");
  EXPECT_EQ(q.FieldByName("t").AsString(), "01:00:00");
  EXPECT_EQ(q.FieldByName("dt").AsString(), "2024-03-02 02:00:00");
  EXPECT_EQ(q.FieldByName("n").AsInteger(), -5);
  EXPECT_EQ(q.FieldByName("w").AsString(), "abc");
  EXPECT_TRUE(q.FieldByName("i").IsNull());
  EXPECT_TRUE(q.Modified());
  // Dates before the base day keep their time forward from midnight.
  q.FieldByName("dt").SetAsDateTime(-1.25);
  ASSERT_TRUE(get("dt"));
  // -1.25 splits into the whole-day part and 0.25 of a day counted forward from midnight: 0.25
  // times 86400000 is 21600000 ms, that is 6 hours.
  EXPECT_EQ(f64(), 693593.0 * 86400000 + 6 * 3600000.0);
  // Writing back the 8 bytes just read must give the same date-time value.
  q.SetFieldData(q.FieldByName("dt"), buf, 8);
  EXPECT_DOUBLE_EQ(q.FieldByName("dt").AsDateTime(), -1.25);
  q.Cancel();
  // Cancel drops the edit, so the -5 written over the null is gone.
  EXPECT_EQ(q.FieldByName("n").IsNull(), true);
}

// An edited memo keeps its new text until the dataset is refreshed.
TEST_F(Dataset, BlobStreamsWriteIntoTheRow) {
  q.Open();
  TField& note = q.FieldByName("note");
  {
    // Read-write mode starts with the field's current text, and the stream keeps its own
    // read/write position.
    auto s = q.CreateBlobStream(note, bmReadWrite);
    EXPECT_EQ(s->DataString(), "first");
    char head[3] = {};
    EXPECT_EQ(s->Read(head, 2), 2u);
    EXPECT_TRUE(s->Opened());
    EXPECT_FALSE(s->Modified());
    // Moves to the end so the write adds to "first" instead of overwriting its start.
    s->Seek(s->Size());
    s->Write(" edited", 7);
  }
  // The stream puts its text into the row when it is destroyed at the end of the block.
  EXPECT_EQ(note.AsString(), "first edited");
  q.Next();
  q.Prior();
  EXPECT_EQ(note.AsString(), "first edited") << "outlasts a scroll";
  {
    auto s = q.CreateBlobStream(note, bmWrite);
    // Write mode starts with an empty stream rather than the current text.
    EXPECT_EQ(s->Size(), 0u) << "write mode starts empty";
  }
  EXPECT_EQ(note.AsString(), "first edited") << "not written: unchanged";
  {
    auto s = q.CreateBlobStream(note, bmWrite);
    s->Write("new", 3);
  }
  EXPECT_EQ(note.AsString(), "new");
  q.Last();
  {
    // A null memo reads as an empty stream; a stream opened in read mode still takes the write
    // below.
    auto s = q.CreateBlobStream(note, bmRead);
    EXPECT_EQ(s->Size(), 0u) << "a null memo";
    s->Write("was null", 8);
  }
  EXPECT_FALSE(note.IsNull());
  // A stream that outlives a refresh writes nothing into the new snapshot.
  auto late = q.CreateBlobStream(note, bmWrite);
  late->Write("late", 4);
  // The refresh reads a new snapshot from the table, so the memo edits above are gone.
  q.Refresh();
  // The stream is destroyed after the refresh, and its text does not reach the new snapshot.
  late.reset();
  EXPECT_EQ(q.FieldByName("note").AsString(), "first");
  q.Last();
  EXPECT_TRUE(q.FieldByName("note").IsNull());
  EXPECT_EQ(Stored(), kStored);
  // acc is a VARCHAR, not a memo, so it cannot be opened as a stream.
  EXPECT_EQ(ErrorOf([&] { q.CreateBlobStream(q.FieldByName("acc"), bmRead); }), "Field 'acc' is not a blob field");
  // Only note counts as a blob field; the varchar, decimal and integer columns do not.
  EXPECT_EQ(q.BlobFieldCount(), 1);
}

// A memo or blob written through its field goes through the blob stream: the
// new text outlasts a scroll (the other fields' edits do not) until the
// refresh, whichever way the value is written.
TEST_F(Dataset, AMemoWrittenThroughItsFieldOutlastsAScroll) {
  q.Close();
  // Both note and raw are blob-type fields: note as a TEXT column, and raw declared as a blob
  // through its alias.
  q.SetSQL("SELECT id, acc, note, CAST(note AS BLOB) AS \"raw as_type blob\" FROM pay ORDER BY id");
  const struct {
    const char* name;
    const char* field;
    std::function<void(TField&)> write;
    std::string shown;  // "<null>": null
    bool post;          // else the scroll posts the pending edit
  } cases[] = {
      {"memo as text", "note", [](TField& f) { f.SetAsString("новый текст"); }, "новый текст", true},
      {"memo left pending", "note", [](TField& f) { f.SetAsString("pending"); }, "pending", false},
      {"memo as a number", "note", [](TField& f) { f.SetAsInteger(42); }, "42", true},
      {"memo cleared", "note", [](TField& f) { f.Clear(); }, "<null>", true},
      {"memo in its native form", "note",
       [](TField& f) { f.DataSet().SetFieldData(f, "native", 6); }, "native", true},
      {"blob with a zero byte", "raw", [](TField& f) { f.SetAsString(std::string("b\0y", 3)); },
       std::string("b\0y", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q.Close();
    q.Open();
    // Every case edits row 2, together with acc, so the memo's fate can be compared with an
    // ordinary field's edit.
    q.Next();
    q.Edit();
    q.FieldByName("acc").SetAsString("X-2");
    c.write(q.FieldByName(c.field));
    // When the edit is not posted, the scroll below posts it, and the memo text still outlasts the
    // scroll.
    if (c.post) q.Post();
    auto shown = [&] {
      TField& f = q.FieldByName(c.field);
      return f.IsNull() ? std::string("<null>") : f.AsString();
    };
    EXPECT_EQ(shown(), c.shown);
    // Leaves row 2 and comes back to it, so the value is read again from the record buffer.
    q.Next();
    q.First();
    q.Next();
    EXPECT_EQ(shown(), c.shown) << "outlasts the scroll";
    EXPECT_EQ(q.FieldByName("acc").AsString(), "A-2") << "a text field's edit is gone";
    q.First();
    // The memo edit belongs to row 2 only; row 1 still shows its own text.
    EXPECT_EQ(q.FieldByName("note").AsString(), "first") << "the other rows keep theirs";
    q.Refresh();
    q.Next();
    EXPECT_EQ(q.FieldByName("note").AsString(), "second") << "the refresh reads it anew";
    EXPECT_EQ(Stored(), kStored);
  }

  // A memo of an inserted record goes with the record.
  q.SetRecNo(2);
  q.Insert();
  q.FieldByName("note").SetAsString("inserted");
  EXPECT_EQ(q.FieldByName("note").AsString(), "inserted");
  q.Post();
  // The posted insert is discarded with its memo, and the cursor is back on row 2 with its own
  // text.
  EXPECT_EQ(q.FieldByName("note").AsString(), "second");
  q.Last();
  // Row 3's memo is still null, so the inserted memo did not land on another row.
  EXPECT_TRUE(q.FieldByName("note").IsNull());
  EXPECT_EQ(Stored(), kStored);
}

// A stream that outlives its dataset is cut loose: it neither reaches into
// the gone dataset nor keeps it from going.
TEST_F(Dataset, BlobStreamOutlivesItsDataset) {
  std::unique_ptr<TSMBlobStream> reading, writing;
  {
    auto d = std::make_unique<TGQuery>();
    d->SetDatabase(&conn);
    d->SetSQL("SELECT note FROM pay ORDER BY id");
    d->Open();
    // Both streams are created on row 1, whose memo is "first".
    reading = d->CreateBlobStream(d->FieldByName("note"), bmRead);
    writing = d->CreateBlobStream(d->FieldByName("note"), bmWrite);
    writing->Write("after", 5);
    auto dropped = d->CreateBlobStream(d->FieldByName("note"), bmReadWrite);
    // The dataset must handle a stream that is destroyed before the dataset itself.
    dropped.reset();  // a stream gone before the dataset unregisters itself
  }
  // The reading stream keeps its text after the dataset is gone.
  EXPECT_EQ(reading->DataString(), "first");
  char buf[8] = {};
  // Only five bytes are left to read, though the buffer holds eight.
  EXPECT_EQ(reading->Read(buf, sizeof buf), 5u);
  // The writing stream is destroyed after its dataset, and the table check below shows its text
  // was never stored.
  writing.reset();
  reading.reset();
  EXPECT_EQ(Stored(), kStored);
}

TEST_F(Dataset, NoRecordsWhenTheCurrentRecordLiesOutsideTheRows) {
  q.Open();
  const struct {
    int index_after;  // where the cursor is put (by First or Last and a step)
    std::function<void()> place;
    bool check;
    TGetResult result;
    const char* error;
  } cases[] = {
      {0, [&] { q.First(); }, true, grOK, "(no error)"},
      {-1, [&] { q.First(); q.GetRecord(gmPrior, false); }, false, grError, "(no error)"},
      {-1, [&] { q.First(); q.GetRecord(gmPrior, false); }, true, grError, "No Records"},
      {2, [&] { q.Last(); }, true, grOK, "(no error)"},
  };
  // The cases share the cursor: each place step sets it again before GetRecord reads the current
  // record.
  for (const auto& c : cases) {
    c.place();
    // A gmPrior step from the first row leaves the row index at -1, before the rows.
    EXPECT_EQ(q.CurrentRowIndex(), c.index_after);
    TGetResult r = grOK;
    // With check off, a current record outside the rows returns grError; with check on, the same
    // position throws "No Records".
    EXPECT_EQ(ErrorOf([&] { r = q.GetRecord(gmCurrent, c.check); }), c.error);
    if (std::string(c.error) == "(no error)") {
      EXPECT_EQ(r, c.result);
    }
  }
  // Moves at the ends.
  q.First();
  // Moving before the first row or past the last gives grBOF or grEOF instead of an error.
  EXPECT_EQ(q.GetRecord(gmPrior, false), grBOF);
  q.Last();
  EXPECT_EQ(q.GetRecord(gmNext, true), grEOF);
  // No rows: at end, never an error.
  q.Close();
  // In SQLite, WHERE 0 is false, so the query returns no rows.
  q.SetSQL("SELECT id FROM pay WHERE 0");
  q.Open();
  // With no rows, reading the current record reports the end even when check is on.
  EXPECT_EQ(q.GetRecord(gmCurrent, true), grEOF);
  EXPECT_EQ(q.ActiveBuffer(), nullptr);
}

// The active record buffer by state.
TEST_F(Dataset, ActiveBufferByState) {
  EXPECT_EQ(q.ActiveBuffer(), nullptr) << "closed";
  q.Open();
  const unsigned char* browse = q.ActiveBuffer();
  ASSERT_NE(browse, nullptr);
  std::int32_t index;
  // The record information starts right after the field data; its first 4 bytes are the row index,
  // 0 for the first row.
  std::memcpy(&index, browse + q.Records().FieldsInfo.BufferSize(), 4);
  EXPECT_EQ(index, 0);
  q.AddDataLink(nullptr);  // ignored
  std::vector<std::pair<TDataSetState, int>> seen;
  // Reads the row index from the active buffer during filtering, so the test sees which row the
  // filter is looking at and in which state.
  q.OnFilterRecord = [&](TGCustomDataset& d, bool& accept) {
    std::int32_t row;
    std::memcpy(&row, d.ActiveBuffer() + d.Records().FieldsInfo.BufferSize(), 4);
    seen.emplace_back(d.State(), row);
    accept = d.FieldByName("id").AsInteger() != 2;
  };
  // The filter is asked about rows 0, 1 and 2, all in filter state; row 1 (id 2) is rejected, so
  // Next skips from id 1 to id 3.
  q.SetFiltered(true);
  q.Next();
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 3);
  EXPECT_EQ(seen, (std::vector<std::pair<TDataSetState, int>>{{dsFilter, 0}, {dsFilter, 1}, {dsFilter, 2}}));
  // The record number counts rows of the snapshot, so id 3 is still record 3 with row 1 filtered
  // out.
  EXPECT_EQ(q.RecNo(), 3);
  // A record number on a rejected row gives way to the next accepted one.
  q.SetRecNo(2);
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 3);
  q.SetFiltered(false);
  q.Edit();
  // Edit keeps the same buffer pointer that browsing used, rather than switching to a copy.
  EXPECT_EQ(q.ActiveBuffer(), browse) << "edit works on the active buffer";
  q.Cancel();
}

// An exception in the filter handler goes to the application's handler.
TEST_F(Dataset, FilterExceptionsGoToTheApplicationHandler) {
  q.Open();
  q.OnFilterRecord = [](TGCustomDataset& d, bool& accept) {
    if (d.FieldByName("id").AsInteger() == 2) throw std::runtime_error("bad row");
    accept = true;
  };
  // With no handler installed, the filter's exception reaches the caller of Next.
  EXPECT_EQ(ErrorOf([&] {
              q.SetFiltered(true);
              q.Next();
            }),
            "bad row")
      << "without a handler: to the caller";
  std::vector<std::string> handled;
  // The handler is process-wide; it is removed again below so it does not affect other tests.
  SetDatasetExceptionHandler([&](const std::exception& e) { handled.push_back(e.what()); });
  q.First();
  std::vector<std::int64_t> ids;
  for (; !q.Eof(); q.Next()) ids.push_back(q.FieldByName("id").AsInteger());
  SetDatasetExceptionHandler(nullptr);
  // The row whose filter call threw is not dropped: id 2 is still visited.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  // The exception is reported once, for the one filter call on id 2 in this pass.
  EXPECT_EQ(handled, (std::vector<std::string>{"bad row"}));
}

// Data-aware controls hear what changes.
TEST_F(Dataset, DataLinksHearTheChanges) {
  struct Link : TDataLink {
    std::vector<std::string> events;
    bool gone = false;
    void DataEvent(TDataEvent e, const TField* f) override {
      // Indexed by the event value, so the order of these names must match the TDataEvent order;
      // update-state events are left out of the log.
      static const char* names[] = {"field", "record", "dataset", "scroll", "state"};
      if (e != deUpdateState) events.push_back(std::string(names[e]) + (f ? ":" + f->FieldName() : ""));
    }
    void DataSetDestroyed() override { gone = true; }
  } link;
  {
    TGQuery d;
    d.SetDatabase(&conn);
    d.SetSQL("SELECT id, acc FROM pay ORDER BY id");
    // The link is registered before Open, so it also hears the open.
    d.AddDataLink(&link);
    d.Open();
    d.Next();
    d.Edit();
    d.FieldByName("acc").SetAsString("x");
    d.Post();
    d.Close();
    EXPECT_EQ(link.events,
              (std::vector<std::string>{"dataset", "scroll", "record", "field:acc", "record", "dataset"}));
    // The dataset is reopened and then destroyed at the end of the block while still open.
    d.Open();
  }
  // The link outlives the dataset and is told when the dataset is destroyed.
  EXPECT_TRUE(link.gone);
}

// Rows seen as a grid sees them, without moving the cursor.
TEST_F(Dataset, RowViewsReadRowsWithoutScrolling) {
  q.AddCalcField({"twice", ftInteger});
  int scrolls = 0;
  q.AfterScroll = [&](TGCustomDataset&) { ++scrolls; };
  // The calculated value is worked out again for each viewed row, not only for the current one.
  q.OnCalcFields = [](TGCustomDataset& d) { d.FieldByName("twice").SetAsInteger(d.FieldByName("id").AsInteger() * 2); };
  q.Open();
  // Opening scrolls to the first row; the count is reset so only scrolls caused by the views are
  // counted.
  scrolls = 0;  // opening scrolls to the first row; the views must not
  q.Edit();
  q.FieldByName("acc").SetAsString("edited");
  for (int row = 0; row < 3; ++row) {
    // While the view object exists, field reads return row's values; the cursor itself does not
    // move.
    auto view = q.ViewRow(row);
    ASSERT_TRUE(view.Valid());
    EXPECT_EQ(q.FieldByName("id").AsInteger(), row + 1);
    EXPECT_EQ(q.FieldByName("twice").AsInteger(), 2 * (row + 1));
    if (row == 0) {
      // Viewing the current row shows its record buffer, including the edit not yet posted.
      EXPECT_EQ(q.FieldByName("acc").AsString(), "edited") << "the current row with its edit";
    }
    {
      // Views can nest; when the inner one is destroyed the fields show the outer view's row
      // again, as the check below shows.
      auto nested = q.ViewRow(2 - row);
      EXPECT_EQ(q.FieldByName("id").AsInteger(), 3 - row);
    }
    EXPECT_EQ(q.FieldByName("id").AsInteger(), row + 1);
  }
  // Row 3 is past the last of the three rows, so the view is not valid.
  EXPECT_FALSE(q.ViewRow(3).Valid());
  EXPECT_EQ(q.FieldByName("acc").AsString(), "edited");
  EXPECT_EQ(q.State(), dsEdit);
  // The edit, the state and the cursor all survive the views, and no scroll events fire.
  EXPECT_EQ(scrolls, 0);
}

}  // namespace
}  // namespace tp
