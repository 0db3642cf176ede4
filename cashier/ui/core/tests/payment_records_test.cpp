/*
 * Exercises TPaymentRecords against freshly installed databases. InsertPay puts rows into
 * payments.db and their receipt parameters into payments_param.db; UpdatePay later finishes a row
 * by changing its status, storing the register's parameters and calling a cash-registration
 * callback the test supplies. Each test builds rows from the Pay template and checks the files
 * through the fixture's Rows and Count helpers, on connections of their own. Failures are provoked
 * with bad values, refusing or throwing callbacks, or a second connection holding a read
 * transaction, and a failed call is expected to leave every file as it was. KeptRecordsTest
 * repeats the checks with KeepOpen(true), including files replaced between calls.
 */
#include "ui_core/payment_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "db_fixture.h"
#include "page_sql/page_calls.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture's SetUp installs the databases in the folder db and remembers the two files the
// assertions read; the base SetUp must run first, before db is used.
class PaymentRecordsTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test runs against
    // missing tables.
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    pdb = db + "payments.db";
    ppdb = db + "payments_param.db";
  }
  // Template of a complete row for the given id: the receipt is "R" plus the id and the status is
  // -100, which UpdatePay in these tests moves to -10. Amounts, quantity and price are texts, and
  // "unit" holds the word NULL, which the first test reads back as an SQL null.
  static json Pay(const std::string& id) {
    return json{{"id", id},           {"receipt", "R" + id},   {"service", "101"},  {"acc", "9001"},
                {"date_pay", "2026-12-12 10:00:00"}, {"server_status", -100}, {"amount_pl", "100.50"},
                {"amount_kl", "100.00"}, {"shift_id", 7},     {"quantity", "1"},   {"price", "100.50"},
                {"unit", "NULL"},     {"operation_type", 1},   {"person_id", 3},    {"settlement_account", "408"}};
  }
  // Receipt parameters without means_of_payment; the first test shows InsertPay adding it from its
  // third argument.
  static json Receipt() { return json{{"check_param", {{"type", 1}, {"fiscal", true}}}, {"title", "Оплата"}}; }
  std::int64_t Payments() { return Count(pdb, "SELECT count(*) FROM payments"); }
  std::string pdb, ppdb;
};

TEST_F(PaymentRecordsTest, InsertThenUpdateRegistersCash) {
  TPaymentRecords rec(db);
  json pay = Pay("1");
  // An apostrophe in the account must reach both the row and the log unchanged.
  pay["acc"] = "O'Brien";
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 1)) << rec.LastError();
  // Amounts read back as numbers (100.50 as 100.5) and payment_mean comes from InsertPay's third
  // argument. kkm_receipt is 0 until the row is finished, and account comes from
  // settlement_account rather than acc.
  EXPECT_EQ(Rows(pdb, "SELECT id, receipt, service, acc, server_status, amount_pl, amount_kl, shift_id, unit IS NULL, "
                      "payment_mean, kkm_receipt, person_id, account FROM payments"),
            std::vector<std::string>{"1|R1|101|O'Brien|-100|100.5|100|7|1|1|0|3|408"});
  // The receipt JSON is read back with its keys in name order, means_of_payment set to the mean
  // passed to InsertPay.
  EXPECT_EQ(Rows(ppdb, "SELECT receipt_param FROM payments_param"),
            std::vector<std::string>{R"({"check_param":{"fiscal":true,"means_of_payment":1,"type":1},"title":"Оплата"})"});

  std::vector<std::string> calls;
  // Records each registration as account, amount to two places, mean and operation type, and
  // agrees to it.
  auto cash = [&](TSQLiteDB&, const std::string&, const std::string& acc, Money amount, int mean, int oper) {
    calls.push_back(acc + " " + amount.ToString(2) + " " + std::to_string(mean) + " " + std::to_string(oper));
    return true;
  };
  // -10 is the finished status the update must store; kkm_receipt 55 must replace the 0 InsertPay
  // wrote.
  pay["server_status"] = -10;
  pay["kkm_receipt"] = 55;
  ASSERT_TRUE(rec.UpdatePay(pay, Receipt(), 1, json{{"fd", 12}}, cash)) << rec.LastError();
  EXPECT_EQ(Rows(pdb, "SELECT server_status, kkm_receipt FROM payments"), std::vector<std::string>{"-10|55"});
  // The fourth argument of UpdatePay is stored as given in ofd_param of payments_param.db.
  EXPECT_EQ(Rows(ppdb, "SELECT ofd_param FROM ofd_param"), std::vector<std::string>{R"({"fd":12})"});
  // Exactly one registration: the settlement account 408 rather than acc, 100.50, mean 1 and
  // operation type 1.
  EXPECT_EQ(calls, std::vector<std::string>{"408 100.50 1 1"});
  // Mean 1 is logged with the word for cash after the service, account, amount, mean and receipt.
  EXPECT_NE(MainLog().find("Сохранение платежа: [101] - [O'Brien] - [100.50] - [1] - [R1] - [НАЛИЧНЫЕ]"),
            std::string::npos);
  // An ordinary service writes nothing to the VizaVidi log; the next test shows service 10103
  // writing there.
  EXPECT_EQ(LogText("VizaVidi"), "");
}

TEST_F(PaymentRecordsTest, TransportCardTopUpIsLoggedApart) {
  TPaymentRecords rec(db);
  json pay = Pay("T");
  // The service as a number, unlike the template's text; with mean 4 the VizaVidi line names
  // cashless type 4.
  pay["service"] = 10103;
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 4));
  EXPECT_NE(LogText("VizaVidi").find("Транспортная карта, сохранение платежа: [10103] - [9001] - [100.50] - [T] - [RT] - "
                                     "[Безналичный тип оплаты: 4]"),
            std::string::npos);
}

// A refusing callback makes UpdatePay fail, and the row keeps status -100 and mean 2: the status
// change does not outlive a refused registration.
TEST_F(PaymentRecordsTest, FailedCashRegistrationKeepsStoredStatus) {
  TPaymentRecords rec(db);
  json pay = Pay("1");
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 2));
  pay["server_status"] = -10;
  EXPECT_FALSE(rec.UpdatePay(pay, Receipt(), 2, json::object(),
                             [](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) { return false; }));
  EXPECT_EQ(Rows(pdb, "SELECT server_status, payment_mean FROM payments"), std::vector<std::string>{"-100|2"});
}

// A COMMIT the database refuses (another program still reads payments.db)
// is never taken for success: nothing of the finish is kept in any of the
// files, and the next attempt finishes the payment once.
TEST_F(PaymentRecordsTest, RefusedCommitOfTheFinishKeepsThePaymentUnfinished) {
  // A short busy timeout makes the expected lock failure come back quickly.
  TGSQLiteConnection::SetDefaultBusyTimeout(50);
  TPaymentRecords rec(db);
  json pay = Pay("1");
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 1)) << rec.LastError();
  // Snapshot of the stored receipt parameters, compared after the refused finish and again after
  // the good one.
  const std::vector<std::string> params = Rows(ppdb, "SELECT receipt_param FROM payments_param");
  pay["server_status"] = -10;
  pay["kkm_receipt"] = 55;
  json receipt = Receipt();
  // A changed title makes a receipt_param written by the finish distinguishable from the one
  // InsertPay wrote.
  receipt["title"] = "Изменен";

  // A second connection to payments.db, idle until the callback uses it.
  TGConnection reader;
  reader.SetDatabase(pdb);
  reader.Connect();
  int cash_calls = 0;
  // Runs inside UpdatePay after its writes and before its commit: the reader's open read
  // transaction then stands in the commit's way.
  auto cash_then_reader = [&](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) {
    ++cash_calls;
    reader.ExecSQL("BEGIN DEFERRED");
    TRecords rows;
    reader.FetchAll("SELECT count(*) FROM payments", rows);
    return true;
  };
  EXPECT_FALSE(rec.UpdatePay(pay, receipt, 1, json{{"fd", 12}}, cash_then_reader));
  // The database's own busy message reaches LastError.
  EXPECT_NE(rec.LastError().find("database is locked"), std::string::npos) << rec.LastError();
  // Ending the reader's transaction frees payments.db for the checks and the retry.
  reader.ExecSQL("ROLLBACK");
  EXPECT_EQ(cash_calls, 1);
  // Status, kkm_receipt, receipt_param and ofd_param are all as before the call: nothing of the
  // refused finish survives in either file.
  EXPECT_EQ(Rows(pdb, "SELECT server_status, kkm_receipt FROM payments"), std::vector<std::string>{"-100|0"});
  EXPECT_EQ(Rows(ppdb, "SELECT receipt_param FROM payments_param"), params);
  EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param"), 0);

  // Counts on from the first attempt and always agrees.
  auto cash = [&](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) { return ++cash_calls > 0; };
  ASSERT_TRUE(rec.UpdatePay(pay, receipt, 1, json{{"fd", 12}}, cash)) << rec.LastError();
  EXPECT_EQ(Rows(pdb, "SELECT server_status, kkm_receipt FROM payments"), std::vector<std::string>{"-10|55"});
  EXPECT_NE(Rows(ppdb, "SELECT receipt_param FROM payments_param"), params);
  EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param"), 1);
  // A finish of a row already finished is refused without calling the callback, so cash_calls
  // stays at 2, one per attempt that reached registration.
  EXPECT_FALSE(rec.UpdatePay(pay, receipt, 1, json{{"fd", 12}}, cash));
  EXPECT_EQ(cash_calls, 2);
}

// operation_type 2 with other_pays: the carrier itself is not stored. Each entry becomes a row
// that takes acc and date_pay from the carrier, with its amounts negated.
TEST_F(PaymentRecordsTest, OtherPaysInheritAndRefundsAreNegative) {
  TPaymentRecords rec(db);
  json pay = Pay("C");
  pay["operation_type"] = 2;
  // A unit given as quoted SQL text is stored without the quotes; entry b has no unit and gets
  // NULL.
  json a = {{"id", "A"}, {"receipt", "RA"}, {"amount_pl", "30"}, {"amount_kl", "30"}, {"price", "30"}, {"unit", "'шт'"}};
  json b = {{"id", "B"}, {"receipt", "RB"}, {"amount_pl", "70"}, {"amount_kl", "70"}, {"price", "70"}};
  // Each entry carries its own pay and receipt, so two payments_param rows follow.
  pay["other_pays"] = json::array({{{"pay", a}, {"receipt", Receipt()}}, {{"pay", b}, {"receipt", Receipt()}}});
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 1)) << rec.LastError();
  EXPECT_EQ(Rows(pdb, "SELECT id, acc, date_pay, amount_pl, amount_kl, ifnull(unit, 'NULL') FROM payments ORDER BY id"),
            (std::vector<std::string>{"A|9001|2026-12-12 10:00:00|-30|-30|шт", "B|9001|2026-12-12 10:00:00|-70|-70|NULL"}));
  EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM payments_param"), 2);

  std::string registered;
  pay["server_status"] = -10;
  ASSERT_TRUE(rec.UpdatePay(pay, Receipt(), 1, json(), [&](TSQLiteDB&, const std::string&, const std::string&,
                                                           Money amount, int, int oper) {
    registered = amount.ToString(2) + "/" + std::to_string(oper);
    return true;
  }));
  // The lambda keeps only the last call: 70.00 with operation type 2, a positive amount although
  // the row stores -70.
  EXPECT_EQ(registered, "70.00/2");
  // Both entries are finished by the one call.
  EXPECT_EQ(Count(pdb, "SELECT count(*) FROM payments WHERE server_status = -10"), 2);
}

TEST_F(PaymentRecordsTest, AnEntryWithAStatusOfItsOwnIsStoredAsItsPayment) {
  TPaymentRecords rec(db);
  json pay = Pay("C");
  // Statuses inside entries, numeric or text, are not kept at insert: both rows start at -100.
  json a = {{"id", "A"}, {"receipt", "RA"}, {"amount_pl", "30"}, {"amount_kl", "30"}, {"server_status", -10}};
  json b = {{"id", "B"}, {"receipt", "RB"}, {"amount_pl", "70"}, {"amount_kl", "70"}, {"server_status", "10"}};
  pay["other_pays"] = json::array({{{"pay", a}, {"receipt", Receipt()}}, {{"pay", b}, {"receipt", Receipt()}}});
  ASSERT_TRUE(rec.InsertPay(pay, Receipt(), 1)) << rec.LastError();
  EXPECT_EQ(Rows(pdb, "SELECT id, server_status FROM payments ORDER BY id"),
            (std::vector<std::string>{"A|-100", "B|-100"}));
}

TEST_F(PaymentRecordsTest, BadRowsAreRefusedAndNothingElseIsLost) {
  TPaymentRecords rec(db);
  ASSERT_TRUE(rec.InsertPay(Pay("1"), Receipt(), 1));
  // Each case overwrites one key of an otherwise good row with a bad value; every one must be
  // refused with a message and leave the stored row and its parameters untouched.
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"service", "1); DROP TABLE payments;--"},
      {"amount_pl", "-5.00"},
      {"amount_kl", "10 руб"},
      {"shift_id", "7; DELETE FROM payments"},
      {"id", "1"},  // duplicate (id, receipt) of the stored row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json pay = Pay("2");
    pay[c.key] = c.value;
    // For the duplicate case the receipt is set too, so the (id, receipt) pair equals the stored
    // row's.
    if (std::string(c.key) == "id") pay["receipt"] = "R1";
    EXPECT_FALSE(rec.InsertPay(pay, Receipt(), 1));
    EXPECT_FALSE(rec.LastError().empty());
    // Amounts read back as numbers, so the stored 100.50 appears as 100.5.
    EXPECT_EQ(Rows(pdb, "SELECT id, amount_pl FROM payments"), std::vector<std::string>{"1|100.5"});
    EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM payments_param"), 1);
  }
  // A failing second entry takes the first one back with it.
  json pay = Pay("3");
  // Entry 4 is good and entry 1 duplicates the stored row; the refusal must take entry 4 back too,
  // so neither file gains a row.
  pay["other_pays"] = json::array({{{"pay", Pay("4")}, {"receipt", Receipt()}}, {{"pay", Pay("1")}, {"receipt", Receipt()}}});
  EXPECT_FALSE(rec.InsertPay(pay, Receipt(), 1));
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM payments_param"), 1);
  // The next good row still goes in.
  EXPECT_TRUE(rec.InsertPay(Pay("5"), Receipt(), 1)) << rec.LastError();
  EXPECT_EQ(Payments(), 2);
}

// WriteFailedPays writes the list as JSON into a subfolder named from the kind and returns the
// file's path. The name is built from the third argument and the local time to the second, with
// the kind as extension.
TEST_F(PaymentRecordsTest, SupportFileHoldsThePagesParameters) {
  const std::string pays = tmp / "Pays/";
  json list = json::array({json{{"id", "1"}, {"acc", "Иванов"}}, json{{"id", "2"}}});
  // tm_year counts from 1900 and tm_mon from zero; tm_isdst -1 lets mktime decide daylight saving,
  // so the local time in the name matches these fields.
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 12;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const std::string path = WriteFailedPays(pays, "not_saved", 42, when, list);
  EXPECT_EQ(path, pays + "NotSaved/42-20261212090507.not_saved");
  const std::string text = ReadFile(path);
  // The file parses back to the same list, keeps Cyrillic text unescaped and spans more than one
  // line.
  EXPECT_EQ(json::parse(text), list);
  EXPECT_NE(text.find("Иванов"), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(WriteFailedPays(pays, "not_printed", 42, when, list), pays + "NotPrinted/42-20261212090507.not_printed");
}

// The records of a run on one kept connection: every call as durable as on
// a connection of its own, no lock held between calls, and files replaced
// meanwhile written, not their old copies.
class KeptRecordsTest : public PaymentRecordsTest {
 protected:
  // Receipt without a title, for these tests.
  static json Receipt() { return json{{"check_param", {{"type", 1}, {"fiscal", true}}}}; }
  // Intent with the given document number, the template's amount and type sale; the tests read it
  // back from pay_intents.
  static TPayIntent Intent(int doc) {
    TPayIntent i;
    i.DocNumber = doc;
    i.Amount = Money::Parse("100.50");
    i.DocType = "sale";
    return i;
  }
  // Another connection takes the file for writing at once.
  static bool FreeToWrite(const std::string& file) {
    TGConnection c;
    // A busy timeout of 1 makes a lock held elsewhere fail the exclusive begin almost at once
    // instead of waiting.
    c.SetBusyTimeout(1);
    c.SetDatabase(file);
    c.Connect();
    try {
      // An exclusive transaction needs every other connection's locks gone, so success shows no
      // call left a transaction or a read lock open.
      c.ExecSQL("BEGIN EXCLUSIVE; COMMIT;");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The folder's file replaced by a fresh one (a restore): a new inode.
  void Replace(const std::string& name) {
    // A freshly installed set in a sibling folder provides the new file, renamed over the old path
    // so the kept connection's file is no longer the one there.
    const std::string other = db + "fresh/";
    fs::create_directories(other);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(other));
    fs::rename(other + name, db + name);
    fs::remove_all(other);
  }
};

// The cancel's mark, a transaction that reads the kept intent before it
// writes, behind a page's "BEGIN IMMEDIATE" and a statement that would run
// its whole budget: stored within about a second, the page's call ended.
// The budget is long, so a mark that waited for it stands far apart.
TEST_F(KeptRecordsTest, TheCancelsMarkIsStoredBehindAPagesWriteLock) {
  // Long busy timeout and page budget: a mark that waited for the page's lock would take tens of
  // seconds, far past the 10 s limit below.
  TGSQLiteConnection::SetDefaultBusyTimeout(60000);
  SetPageTimeBudget(30000);
  // Puts the default page budget back when the test leaves, also through a failed ASSERT.
  struct TBudgetBack {
    ~TBudgetBack() { SetPageTimeBudget(kPageTimeBudgetMs); }
  } budget_back;
  TPaymentRecords rec(db);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = std::to_string(round + 1);
    ASSERT_TRUE(rec.InsertPay(Pay(id), Receipt(), 1)) << rec.LastError();
    // A page statement that begins an immediate transaction and then counts a recursive sequence
    // with no end, holding the write lock until it is stopped.
    ASSERT_TRUE(AsyncUpdateDB("BEGIN IMMEDIATE; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "SELECT count(*) FROM c",
                              "payments.db"));
    // The page has begun its transaction (a read lock of its worker's open
    // alone is not one).
    const auto page_writes = [&] {
      // A connection of its own tries an immediate transaction; failing means another holds the
      // write lock.
      TGConnection c;
      c.SetBusyTimeout(1);
      c.SetDatabase(pdb);
      c.Connect();
      try {
        c.ExecSQL("BEGIN IMMEDIATE; ROLLBACK;");
        return false;
      } catch (const std::exception&) {
        return true;
      }
    };
    bool held = false;
    // Polls up to 3000 times every 10 ms, about 30 s, for the page's lock to appear.
    for (int i = 0; i < 3000 && !held; ++i) {
      held = page_writes();
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    // The mark must succeed although the page holds the write lock, storing the cancel JSON with
    // the intent of this id and receipt.
    EXPECT_TRUE(rec.MarkCancelAsked(id, "R" + id, Intent(50 + round), 1,
                                    TCancelRecord::FromJson(json{{"round", round}}), Receipt()))
        << rec.LastError();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("the cancel's mark behind a page's BEGIN IMMEDIATE: %.2f s\n", took);
    // About a second (the program's hold); the page's budget is 30 s.
    EXPECT_LT(took, 10.0);
    // Waits for the page's statement to end before the next round inserts.
    TAsyncUpdateSQL::JoinAll();
  }
  // Every round's mark is kept: document numbers 50 to 52 and each round number under $.cancel of
  // pay_json.
  EXPECT_EQ(Rows(pdb, "SELECT id, doc_number, json_extract(pay_json, '$.cancel.round') FROM pay_intents ORDER BY id"),
            (std::vector<std::string>{"1|50|0", "2|51|1", "3|52|2"}));
}

// A scripted sequence on one kept connection: after each step a connection of its own must read
// the step's result, and all three files must take an exclusive lock.
TEST_F(KeptRecordsTest, EveryCallIsCommittedAndLeavesTheFilesFree) {
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  // Registers cash on the connection UpdatePay hands over, in the schema it names, so the row can
  // be checked in cash.db at the end.
  auto cash = [](TSQLiteDB& DB, const std::string& schema, const std::string& acc, Money amount, int mean, int oper) {
    return DB.ExecSQL("INSERT INTO [" + schema + "].[cash] ([shift_id], [date_cash], [amount], [account], [mean], "
                      "[operation_type], [user_id], [sended]) VALUES (7, '2026-12-12 10:00:00', ?, ?, ?, ?, 3, 0);",
                      {amount.ToString(2), acc, std::int64_t{mean}, std::int64_t{oper}});
  };
  auto files_free = [&] { return FreeToWrite(pdb) && FreeToWrite(ppdb) && FreeToWrite(db + "cash.db"); };
  const TPayIntent intent = Intent(41);
  // The seen text lists id, status, kkm_receipt and the intent's doc_number and printed; after the
  // finish the intent is gone, so the LEFT JOIN gives empty fields.
  const struct Step {
    const char* what;
    std::function<bool()> call;
    bool succeeds;
    const char* seen;  // what a connection of its own then reads
  } steps[] = {
      {"insert with the receipt expected", [&] { return rec.InsertPay(Pay("1"), Receipt(), 1, &intent); }, true,
       "1|-100|0|41|False"},
      {"a repeat is refused", [&] { return rec.InsertPay(Pay("1"), Receipt(), 1, &intent); }, false,
       "1|-100|0|41|False"},
      {"printed", [&] { return rec.MarkPrinted("1", "R1", 42); }, true, "1|-100|0|42|True"},
      {"finished",
       [&] {
         json p = Pay("1");
         p["server_status"] = -10;
         p["kkm_receipt"] = 42;
         return rec.UpdatePay(p, Receipt(), 1, json{{"fd", 1}}, cash);
       },
       true, "1|-10|42||"},
      {"finished twice is refused",
       [&] {
         json p = Pay("1");
         p["server_status"] = -10;
         p["kkm_receipt"] = 42;
         return rec.UpdatePay(p, Receipt(), 1, json{{"fd", 1}}, cash);
       },
       false, "1|-10|42||"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.call(), s.succeeds) << s.what << ": " << rec.LastError();
    EXPECT_EQ(Rows(pdb, "SELECT p.id, p.server_status, p.kkm_receipt, i.doc_number, i.printed FROM payments p "
                        "LEFT JOIN pay_intents i USING (id, receipt)"),
              std::vector<std::string>{s.seen})
        << s.what;
    EXPECT_TRUE(files_free()) << s.what;
  }
  // Only the one good finish wrote ofd_param and cash rows; the refused repeat added none.
  EXPECT_EQ(Rows(ppdb, "SELECT id, ofd_param FROM ofd_param"), std::vector<std::string>{"1|{\"fd\":1}"});
  EXPECT_EQ(Rows(db + "cash.db", "SELECT amount, account FROM cash"), std::vector<std::string>{"100.5|408"});
  // Turning keeping off must leave the files free as well.
  rec.KeepOpen(false);
  EXPECT_TRUE(files_free());
}

// Every way a write fails on the kept connection ends its transaction right
// there: the files are free at once, nothing of it is kept, and the next
// write on the same connection begins its own and finishes the payment once.
TEST_F(KeptRecordsTest, AFailedWriteLeavesNoTransactionForTheNext) {
  // A short busy timeout makes the refused commit come back quickly.
  TGSQLiteConnection::SetDefaultBusyTimeout(50);
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  TGConnection reader;
  reader.SetDatabase(pdb);
  reader.Connect();
  using TCash = std::function<bool(TSQLiteDB&, const std::string&, const std::string&, Money, int, int)>;
  // Three ways the finish fails after its writes began: a refusing callback, a throwing one and a
  // refused commit; each case's text must reach LastError.
  const struct Case {
    const char* what;
    TCash cash;
    const char* error;
  } cases[] = {
      {"cash registration refused", [](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) {
         return false;
       },
       "Не удалось зарегистрировать операцию в кассе"},
      {"cash registration raises",
       [](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) -> bool {
         throw std::runtime_error("register gone");
       },
       "register gone"},
      {"commit refused while another program reads",
       [&](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) {
         reader.ExecSQL("BEGIN DEFERRED");
         TRecords rows;
         reader.FetchAll("SELECT count(*) FROM payments", rows);
         return true;
       },
       "database is locked"},
  };
  auto finished = [](const std::string& id) {
    json p = Pay(id);
    p["server_status"] = -10;
    p["kkm_receipt"] = 42;
    return p;
  };
  int cash_calls = 0;
  const TCash cash = [&](TSQLiteDB&, const std::string&, const std::string&, Money, int, int) {
    return ++cash_calls > 0;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++n);
    ASSERT_TRUE(rec.InsertPay(Pay(id), Receipt(), 1)) << rec.LastError();
    EXPECT_FALSE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, c.cash));
    EXPECT_NE(rec.LastError().find(c.error), std::string::npos) << rec.LastError();
    // Only the commit case leaves the reader inside a transaction; AutoCommit tells which.
    if (!reader.AutoCommit()) reader.ExecSQL("ROLLBACK");
    // The kept connection must have ended its transaction at the failure itself, before any later
    // call.
    EXPECT_TRUE(FreeToWrite(pdb) && FreeToWrite(ppdb) && FreeToWrite(db + "cash.db"));
    EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'"),
              std::vector<std::string>{"-100"});
    EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param WHERE id = '" + id + "'"), 0);

    // The same connection then finishes the row once and refuses a repeat; cash_calls equals n,
    // one good registration per case.
    ASSERT_TRUE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, cash)) << rec.LastError();
    EXPECT_FALSE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, cash));
    EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'"),
              std::vector<std::string>{"-10"});
    EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(cash_calls, n);
  }
  rec.KeepOpen(false);
}

// Each write after a Replace must land in the file now at the path, not in the copy the kept
// connection had open.
TEST_F(KeptRecordsTest, AFileReplacedMeanwhileIsTheOneWritten) {
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  ASSERT_TRUE(rec.InsertPay(Pay("1"), Receipt(), 1)) << rec.LastError();
  Replace("payments.db");
  ASSERT_TRUE(rec.InsertPay(Pay("2"), Receipt(), 1)) << rec.LastError();
  // Only row 2: row 1 went with the replaced file.
  EXPECT_EQ(Rows(pdb, "SELECT id FROM payments"), std::vector<std::string>{"2"});
  Replace("payments_param.db");
  ASSERT_TRUE(rec.InsertPay(Pay("3"), Receipt(), 1)) << rec.LastError();
  EXPECT_EQ(Rows(ppdb, "SELECT id FROM payments_param"), std::vector<std::string>{"3"});
  // Replacing payments_param.db leaves payments.db alone, so it still holds 2 and gains 3.
  EXPECT_EQ(Rows(pdb, "SELECT id FROM payments ORDER BY id"), (std::vector<std::string>{"2", "3"}));
  // An intent on the replaced file, marked there.
  const TPayIntent intent = Intent(7);
  ASSERT_TRUE(rec.InsertPay(Pay("4"), Receipt(), 1, &intent));
  Replace("payments.db");
  // StoreIntent fails because the row it refers to went with the old file, and the new file gets
  // no intent.
  EXPECT_FALSE(rec.StoreIntent(Pay("4"), Receipt(), 1, intent));  // the row is gone with the old file
  EXPECT_EQ(Count(pdb, "SELECT count(*) FROM pay_intents"), 0);
}

}  // namespace
}  // namespace tp
