// The records of a run on one kept connection: every call as durable as on
// a connection of its own, no lock held between calls, and files replaced
// meanwhile written, not their old copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "db_fixture.h"
#include "ui_core/payment_records.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Builds a fresh install folder. pdb and ppdb are the payments and payments_param files the
// records write, each read back through a connection of its own.
class KeptRecordsTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    pdb = db + "payments.db";
    ppdb = db + "payments_param.db";
  }
  // A payment as JSON, with server_status -100, the status inserted rows keep until they are
  // finished with -10 below.
  static json Pay(const std::string& id) {
    return json{{"id", id},           {"receipt", "R" + id},   {"service", "101"},  {"acc", "9001"},
                {"date_pay", "2026-12-12 10:00:00"}, {"server_status", -100}, {"amount_pl", "100.50"},
                {"amount_kl", "100.00"}, {"shift_id", 7},     {"quantity", "1"},   {"price", "100.50"},
                {"unit", "NULL"},     {"operation_type", 1},   {"person_id", 3},    {"settlement_account", "408"}};
  }
  static json Receipt() { return json{{"check_param", {{"type", 1}, {"fiscal", true}}}}; }
  // The intent's amount matches the payment's amount_pl of 100.50.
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
    // A one-millisecond busy timeout makes a lock held elsewhere fail the check at once instead of
    // waiting.
    c.SetBusyTimeout(1);
    c.SetDatabase(file);
    c.Connect();
    try {
      // BEGIN EXCLUSIVE succeeds only while no other connection holds any lock on the file. The
      // empty commit writes nothing.
      c.ExecSQL("BEGIN EXCLUSIVE; COMMIT;");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The folder's file replaced by a fresh one (a restore): a new inode.
  void Replace(const std::string& name) {
    const std::string other = db + "fresh/";
    fs::create_directories(other);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(other));
    // Renaming over the old path puts a different file there. Any handle still on the old file
    // would write where nothing reads.
    fs::rename(other + name, db + name);
    fs::remove_all(other);
  }
  std::string pdb, ppdb;
};

TEST_F(KeptRecordsTest, EveryCallIsCommittedAndLeavesTheFilesFree) {
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  auto cash = [](TSQLiteDB& DB, const std::string& schema, const std::string& acc, Money amount, int mean, int oper) {
    return DB.ExecSQL("INSERT INTO [" + schema + "].[cash] ([shift_id], [date_cash], [amount], [account], [mean], "
                      "[operation_type], [user_id], [sended]) VALUES (7, '2026-12-12 10:00:00', ?, ?, ?, ?, 3, 0);",
                      {amount.ToString(2), acc, std::int64_t{mean}, std::int64_t{oper}});
  };
  // Checks all three files the records write.
  auto files_free = [&] { return FreeToWrite(pdb) && FreeToWrite(ppdb) && FreeToWrite(db + "cash.db"); };
  const TPayIntent intent = Intent(41);
  // After each step a separate connection reads id, server_status, kkm_receipt, doc_number and
  // printed. The last two come from the LEFT JOIN and are empty once no intent row is left.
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
  // Trace of the steps. The insert stores the intent with doc 41, unprinted. The repeat is refused
  // and changes nothing. MarkPrinted sets doc 42 and printed. Finishing sets status -10 and
  // kkm_receipt 42 and removes the intent. A second finish is refused.
  for (const Step& s : steps) {
    EXPECT_EQ(s.call(), s.succeeds) << s.what << ": " << rec.LastError();
    EXPECT_EQ(Rows(pdb, "SELECT p.id, p.server_status, p.kkm_receipt, i.doc_number, i.printed FROM payments p "
                        "LEFT JOIN pay_intents i USING (id, receipt)"),
              std::vector<std::string>{s.seen})
        << s.what;
    // Checked after every step, refusals included: no lock outlives a call.
    EXPECT_TRUE(files_free()) << s.what;
  }
  // One ofd_param row, although finishing was tried twice.
  EXPECT_EQ(Rows(ppdb, "SELECT id, ofd_param FROM ofd_param"), std::vector<std::string>{"1|{\"fd\":1}"});
  // One cash row, so the refused second finish registered no cash.
  EXPECT_EQ(Rows(db + "cash.db", "SELECT amount, account FROM cash"), std::vector<std::string>{"100.5|408"});
  rec.KeepOpen(false);
  // Closing the kept connection also leaves every file free.
  EXPECT_TRUE(files_free());
}

// Every way a write fails on the kept connection ends its transaction right
// there: the files are free at once, nothing of it is kept, and the next
// write on the same connection begins its own and finishes the payment once.
TEST_F(KeptRecordsTest, AFailedWriteLeavesNoTransactionForTheNext) {
  // A 50 ms busy timeout makes the commit that the reader blocks fail quickly with "database is
  // locked".
  TGSQLiteConnection::SetDefaultBusyTimeout(50);
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  TGConnection reader;
  reader.SetDatabase(pdb);
  reader.Connect();
  using TCash = std::function<bool(TSQLiteDB&, const std::string&, const std::string&, Money, int, int)>;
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
         reader.ExecSQL("BEGIN");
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
    // Counts each call and always reports success.
    return ++cash_calls > 0;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++n);
    // Each case uses its own payment id, inserted without an intent.
    ASSERT_TRUE(rec.InsertPay(Pay(id), Receipt(), 1)) << rec.LastError();
    EXPECT_FALSE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, c.cash));
    EXPECT_NE(rec.LastError().find(c.error), std::string::npos) << rec.LastError();
    // Ends the reader's transaction only when one was opened, before the files are checked.
    if (!reader.AutoCommit()) reader.ExecSQL("ROLLBACK");
    EXPECT_TRUE(FreeToWrite(pdb) && FreeToWrite(ppdb) && FreeToWrite(db + "cash.db"));
    // The failed finish kept nothing: the status is still -100 and there is no ofd_param row.
    EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'"),
              std::vector<std::string>{"-100"});
    EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param WHERE id = '" + id + "'"), 0);

    // The same kept connection starts its own transaction and finishes the payment.
    ASSERT_TRUE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, cash)) << rec.LastError();
    EXPECT_FALSE(rec.UpdatePay(finished(id), Receipt(), 1, json{{"fd", n}}, cash));
    EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'"),
              std::vector<std::string>{"-10"});
    EXPECT_EQ(Count(ppdb, "SELECT count(*) FROM ofd_param WHERE id = '" + id + "'"), 1);
    // One cash call per payment so far. The refused repeat never reached cash registration, or the
    // count would be ahead of n.
    EXPECT_EQ(cash_calls, n);
  }
  rec.KeepOpen(false);
}

TEST_F(KeptRecordsTest, AFileReplacedMeanwhileIsTheOneWritten) {
  TPaymentRecords rec(db);
  rec.KeepOpen(true);
  ASSERT_TRUE(rec.InsertPay(Pay("1"), Receipt(), 1)) << rec.LastError();
  Replace("payments.db");
  ASSERT_TRUE(rec.InsertPay(Pay("2"), Receipt(), 1)) << rec.LastError();
  // Only "2": row 1 went away with the replaced file, and the second insert landed in the fresh
  // one.
  EXPECT_EQ(Rows(pdb, "SELECT id FROM payments"), std::vector<std::string>{"2"});
  Replace("payments_param.db");
  ASSERT_TRUE(rec.InsertPay(Pay("3"), Receipt(), 1)) << rec.LastError();
  EXPECT_EQ(Rows(ppdb, "SELECT id FROM payments_param"), std::vector<std::string>{"3"});
  // The payments file was not replaced this time, so it holds both 2 and 3.
  EXPECT_EQ(Rows(pdb, "SELECT id FROM payments ORDER BY id"), (std::vector<std::string>{"2", "3"}));
  // An intent on the replaced file, marked there.
  const TPayIntent intent = Intent(7);
  ASSERT_TRUE(rec.InsertPay(Pay("4"), Receipt(), 1, &intent));
  Replace("payments.db");
  EXPECT_FALSE(rec.StoreIntent(Pay("4"), Receipt(), 1, intent));  // the row is gone with the old file
  // Nothing was written to the fresh file either.
  EXPECT_EQ(Count(pdb, "SELECT count(*) FROM pay_intents"), 0);
}

}  // namespace
}  // namespace tp
