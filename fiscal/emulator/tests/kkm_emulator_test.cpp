/*
 * Tests the register's storage in FREmul.db: shifts that open, roll over after 24 hours, close and
 * are pruned; receipts and cash movements with their rounding and range checks; document numbers;
 * the grand total; and the reports. The fixture makes emulators over one file, with a clock read
 * from now_ and an error event collected into messages_. Receipt runs the needed order:
 * OpenReceipt, one RegisterOperation per line, then CloseReceipt. Results are read straight from
 * the file. SQLite triggers that abort writes force failures, to show that a failed step rolls
 * back and gives its number back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "emulator/kkm_emulator.h"
#include "emulator_fixture.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "platform/paths.h"

namespace tp {
namespace {

using test::DbExec;
using test::DbValue;

// One error event: its text and code.
struct Message {
  std::string text;
  int32_t code;
};

class KKMEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    platform::ForceDirectories(GlobalVars().DatabasePath);
    file_ = GlobalVars().DatabasePath + "FREmul.db";
  }

  std::unique_ptr<TKKMEmulator> Make() {
    // The clock reads now_, so a test moves time by assigning to it.
    auto kkm = std::make_unique<TKKMEmulator>(file_, [this] { return now_; });
    kkm->SetOnError([this](const std::string& m, int32_t c) { messages_.push_back({m, c}); });
    return kkm;
  }

  // A receipt of (type, mean, price, quantity) lines.
  struct Line {
    int type, mean;
    double price, quantity;
  };
  // Stops at the first refused step. OpenReceipt takes the means first; every line uses the
  // receipt's type and means, and closing pays Money(), zero.
  bool Receipt(TKKMEmulator& kkm, int type, int mean, const std::vector<std::pair<double, double>>& lines) {
    if (!kkm.OpenReceipt(mean, type)) return false;
    for (const auto& [p, q] : lines)
      if (!kkm.RegisterOperation(type, mean, 1, p, q)) return false;
    return kkm.CloseReceipt(Money());
  }

  std::string Value(const std::string& sql) { return DbValue(file_, sql); }
  std::string Setting(const std::string& name) {
    return Value("SELECT value FROM settings WHERE name = '" + name + "'");
  }

  test::Installation inst_;
  std::string file_;
  TDateTime now_ = LocalNow();
  std::vector<Message> messages_;
};

// A new file creates the four tables and starts at shift 0, reported as open. The first receipt
// then closes that shift as over 24 hours (code -1), opens shift 1 and takes document number 1.
TEST_F(KKMEmulator, EmptyFileStartsWithShiftZeroAndTheFirstReceiptRollsOver) {
  auto kkm = Make();
  EXPECT_EQ(kkm->LastShift(), 0);
  EXPECT_TRUE(kkm->ShiftIsOpen());
  EXPECT_EQ(kkm->LastDoc(), 0);
  for (const char* t : {"registration", "shift", "cash", "settings"}) EXPECT_TRUE(kkm->DB().TableExist(t)) << t;

  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "Смена превысила 24 часа");
  EXPECT_EQ(messages_[0].code, -1);
  EXPECT_EQ(kkm->LastShift(), 1);
  EXPECT_EQ(kkm->LastDoc(), 1);
  EXPECT_EQ(Setting("last_doc"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM shift"), "1");
}

// The last document is read from the file each time it is asked: a file that
// does not answer gives no number and no data (never the number kept in
// memory), a number the file moved on is told as the file holds it, and a
// cash document on the last number is not a receipt.
TEST_F(KKMEmulator, LastDocumentIsAskedOfTheFile) {
  auto kkm = Make();
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{250, 1}}));
  ASSERT_EQ(kkm->AskLastDoc(), 1);
  // Renaming the settings table leaves the file unable to answer: -1 and no data.
  ASSERT_TRUE(DbExec(file_, "ALTER TABLE settings RENAME TO settings_away"));
  EXPECT_EQ(kkm->AskLastDoc(), -1);
  EXPECT_FALSE(kkm->LastDocData().has_value());
  ASSERT_TRUE(DbExec(file_, "ALTER TABLE settings_away RENAME TO settings"));
  EXPECT_EQ(kkm->AskLastDoc(), 1);
  const auto sale = kkm->LastDocData();
  ASSERT_TRUE(sale.has_value());
  // The data of a receipt: its number, total and operation type.
  EXPECT_EQ(*sale, (nlohmann::json{{"doc_number", 1}, {"fd_receipt_amount", 250.0}, {"fd_receipt_operation", 1}}));

  ASSERT_TRUE(kkm->CashIn(250));
  EXPECT_EQ(kkm->AskLastDoc(), 2);
  const auto cash = kkm->LastDocData();
  ASSERT_TRUE(cash.has_value());
  // A cash income has the last number but is not a receipt: amount 0, operation 0.
  EXPECT_EQ(*cash, (nlohmann::json{{"doc_number", 2}, {"fd_receipt_amount", 0.0}, {"fd_receipt_operation", 0}}));

  // Another writer moved the number on: the file's number is the answer.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('last_doc', 7)"));
  // The 7 comes from the file and also becomes LastDoc.
  EXPECT_EQ(kkm->AskLastDoc(), 7);
  EXPECT_EQ(kkm->LastDoc(), 7);
}

// One parametrised receipt. shift_amount and total are the expected shift amount and grand total;
// cash_end is the expected change to a drawer that starts at 50.
struct ArithmeticCase {
  const char* name;
  int type, mean;
  std::vector<std::pair<double, double>> lines;  // price, quantity
  double shift_amount, cash_end, total;
  std::vector<std::string> rows;  // "amount|quantity|price"
};

// Names the case in gtest's output.
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.name; }

class KKMArithmetic : public KKMEmulator, public ::testing::WithParamInterface<ArithmeticCase> {};

TEST_P(KKMArithmetic, Receipt) {
  const ArithmeticCase& c = GetParam();
  auto kkm = Make();
  // Opens a shift and puts 50 in its drawer directly, then makes a new emulator so that it reads
  // the altered row.
  ASSERT_TRUE(kkm->OpenShiftDB() > 0);
  ASSERT_TRUE(DbExec(file_, "UPDATE shift SET cash_end = 50, cash_start = 50"));
  kkm = Make();
  ASSERT_TRUE(Receipt(*kkm, c.type, c.mean, c.lines));
  EXPECT_DOUBLE_EQ(std::stod(Value("SELECT amount FROM shift")), c.shift_amount);
  EXPECT_DOUBLE_EQ(std::stod(Value("SELECT cash_end FROM shift")), 50 + c.cash_end);
  EXPECT_DOUBLE_EQ(std::stod(Setting("total_amount")), c.total);
  TSQLiteDB db(file_);
  // Each stored line formatted as amount|quantity|price with 2, 3 and 2 decimals.
  ASSERT_TRUE(db.Select("SELECT printf('%.2f|%.3f|%.2f', amount, quantity, price), type, mean FROM registration "
                        "ORDER BY rowid"));
  std::vector<std::string> rows;
  for (auto& q = db.Query(); !q.Eof(); q.Next()) {
    rows.push_back(q.Fields(0).AsString());
    EXPECT_EQ(q.Fields(1).AsInteger(), c.type);
    EXPECT_EQ(q.Fields(2).AsInteger(), c.mean);
  }
  EXPECT_EQ(rows, c.rows);
}

// Types 1 and 4 add to the shift, 2 and 3 subtract, and type 5 moves nothing; only means 1 changes
// the drawer. Quantities round to 3 decimals and prices to 2 before the product is rounded: 3 ×
// 0.333 = 0.999 gives 1.00, 0.99 × 0.335 = 0.33165 gives 0.33, and the exact tie 0.125 gives 0.12.
INSTANTIATE_TEST_SUITE_P(
    Cases, KKMArithmetic,
    ::testing::Values(
        ArithmeticCase{"SaleInCash", 1, 1, {{10, 1}, {5.5, 2}}, 21, 21, 21, {"10.00|1.000|10.00", "11.00|2.000|5.50"}},
        ArithmeticCase{"ReturnOfSaleByCard", 3, 2, {{100, 1}}, -100, 0, -100, {"100.00|1.000|100.00"}},
        ArithmeticCase{"QuantityToThreeDecimals", 1, 2, {{3, 0.3333}}, 1, 0, 1, {"1.00|0.333|3.00"}},
        ArithmeticCase{"PurchaseInCash", 2, 1, {{7.5, 1}}, -7.5, -7.5, -7.5, {"7.50|1.000|7.50"}},
        ArithmeticCase{"ReturnOfPurchaseInCash", 4, 1, {{2.675, 1}}, 2.67, 2.67, 2.67, {"2.67|1.000|2.67"}},
        ArithmeticCase{"PriceRoundsHalfToEven", 1, 1, {{0.125, 1}, {1.005, 3}}, 3.12, 3.12, 3.12,
                       {"0.12|1.000|0.12", "3.00|3.000|1.00"}},
        ArithmeticCase{"LineAmountRounded", 1, 1, {{0.99, 0.335}}, 0.33, 0.33, 0.33, {"0.33|0.335|0.99"}},
        ArithmeticCase{"OtherTypeMovesNothing", 5, 1, {{9, 1}}, 0, 0, 0, {"9.00|1.000|9.00"}},
        ArithmeticCase{"ElectronicSaleKeepsTheCash", 1, 2, {{12.34, 1}}, 12.34, 0, 12.34, {"12.34|1.000|12.34"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KKMEmulator, ShiftRollsOverAtTwentyFourWholeHours) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(kkm->CashIn(40));
  const TDateTime opened = kkm->ShiftOpenTime();
  ASSERT_GT(opened, 0);

  // (23 × 60 + 59) / 1440 of a day is 23:59, still within the shift.
  now_ = opened + (23 * 60 + 59) / 1440.0;  // 23:59 later
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(kkm->LastShift(), 1);

  // Exactly one day later the shift rolls over. Shift 1 closes with 40 + 10 = 50 in the drawer,
  // and shift 2 starts with 50, which this receipt raises to 55.
  now_ = opened + 1.0;  // 24:00 later
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{5, 1}}));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].code, -1);
  EXPECT_EQ(kkm->LastShift(), 2);
  EXPECT_NE(Value("SELECT date_close FROM shift WHERE id = 1"), "<null>");
  EXPECT_EQ(Value("SELECT cash_end FROM shift WHERE id = 1"), "50");
  EXPECT_EQ(Value("SELECT cash_start FROM shift WHERE id = 2"), "50");
  EXPECT_EQ(Value("SELECT cash_end FROM shift WHERE id = 2"), "55");
  EXPECT_EQ(Value("SELECT count(*) FROM registration WHERE shift_id = 2"), "1");
}

// A closed shift is reopened without a message, unlike a stale one, and the new shift starts with
// the 12.5 left in the drawer.
TEST_F(KKMEmulator, ClosedShiftIsReopenedByTheNextReceipt) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(kkm->CashIn(12.5));
  ASSERT_TRUE(kkm->CloseShift());
  EXPECT_FALSE(kkm->ShiftIsOpen());
  ASSERT_TRUE(Receipt(*kkm, 1, 2, {{1, 1}}));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(kkm->LastShift(), 2);
  EXPECT_EQ(Value("SELECT cash_start FROM shift WHERE id = 2"), "12.5");
  EXPECT_EQ(kkm->OpenShiftDB(), 2);  // the open shift is answered as it is
}

// 199 closed shifts and one open make 200. Closing the last keeps the newest 199: shift 1 is
// deleted with its cash and registration rows, while shift 2 keeps its own.
TEST_F(KKMEmulator, PrunesToTheNewest199Shifts) {
  {
    auto kkm = Make();
    TSQLiteDB db(file_);
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 199; ++i)
      sql += "INSERT INTO shift (date_open, date_close, amount) VALUES ('2024-01-01 09:00:00', '2024-01-01 "
             "20:00:00', 0);";
    sql += "INSERT INTO shift (date_open, amount) VALUES (DateTime('now', 'localtime'), 0);";
    sql += "INSERT INTO cash (shift_id, type, amount) VALUES (1, 1, 5), (2, 1, 6);";
    sql += "INSERT INTO registration (shift_id, type, mean, amount, quantity, price, time) VALUES "
           "(1, 1, 1, 1, 1, 1, '2024-01-01 10:00:00'), (2, 1, 1, 2, 1, 2, '2024-01-01 10:00:00');";
    sql += "COMMIT;";
    ASSERT_TRUE(db.ExecSQL(sql));
  }
  auto kkm = Make();
  ASSERT_EQ(kkm->LastShift(), 200);
  ASSERT_TRUE(kkm->CloseShift());
  EXPECT_EQ(Value("SELECT count(*) FROM shift"), "199");
  EXPECT_EQ(Value("SELECT min(id) FROM shift"), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM cash WHERE shift_id = 1"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM registration WHERE shift_id = 1"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM cash WHERE shift_id = 2"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM registration WHERE shift_id = 2"), "1");
}

// The trigger makes every update of shift abort, so closing the receipt fails. Its number, line,
// shift amount and grand total all stay as they were after receipt 1, and the open receipt is
// dropped.
TEST_F(KKMEmulator, FailedCloseRollsBackAndGivesTheNumberBack) {
  auto kkm = Make();
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  ASSERT_EQ(kkm->LastDoc(), 1);
  ASSERT_TRUE(DbExec(file_, "CREATE TRIGGER no_update BEFORE UPDATE ON shift BEGIN SELECT RAISE(ABORT, 'locked'); END;"));

  ASSERT_TRUE(kkm->OpenReceipt(1, 1));
  ASSERT_TRUE(kkm->RegisterOperation(1, 1, 1, 7, 1));
  EXPECT_FALSE(kkm->CloseReceipt(Money()));
  EXPECT_EQ(kkm->LastDoc(), 1);
  EXPECT_EQ(Setting("last_doc"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM registration"), "1");
  EXPECT_EQ(Value("SELECT amount FROM shift"), "10");
  EXPECT_EQ(Setting("total_amount"), "10");
  EXPECT_EQ(kkm->ReceiptSumm(), Money());  // the receipt is gone

  ASSERT_TRUE(DbExec(file_, "DROP TRIGGER no_update"));
  // With the trigger gone, the next receipt gets number 2 and the total becomes 10 + 7 = 17.
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{7, 1}}));
  EXPECT_EQ(kkm->LastDoc(), 2);
  EXPECT_EQ(Setting("total_amount"), "17");
}

TEST_F(KKMEmulator, GrandTotalIsWrittenWithTheReceiptOrNotAtAll) {
  auto kkm = Make();
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  ASSERT_EQ(Setting("total_amount"), "10");
  // The total's row refuses the write: the receipt must not stay without it.
  ASSERT_TRUE(DbExec(file_,
                     "CREATE TRIGGER no_total BEFORE UPDATE ON settings WHEN new.name = 'total_amount' "
                     "BEGIN SELECT RAISE(ABORT, 'locked'); END;"
                     "CREATE TRIGGER no_total_insert BEFORE INSERT ON settings WHEN new.name = 'total_amount' "
                     "BEGIN SELECT RAISE(ABORT, 'locked'); END;"));
  EXPECT_FALSE(Receipt(*kkm, 1, 1, {{7, 1}}));
  EXPECT_EQ(kkm->LastDoc(), 1);
  EXPECT_EQ(Setting("last_doc"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM registration"), "1");
  EXPECT_EQ(Value("SELECT amount FROM shift"), "10");
  EXPECT_EQ(Setting("total_amount"), "10");

  ASSERT_TRUE(DbExec(file_, "DROP TRIGGER no_total; DROP TRIGGER no_total_insert;"));
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{7, 1}}));
  EXPECT_EQ(Setting("total_amount"), "17");
  EXPECT_EQ(Value("SELECT sum(amount) FROM registration"), "17");
}

// Two days after opening, a receipt needs the shift closed first. With updates of shift aborted,
// OpenReceipt fails, shift 1 stays open and no second shift is made.
TEST_F(KKMEmulator, FailedShiftCloseKeepsTheShiftOpen) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(DbExec(file_, "CREATE TRIGGER no_update BEFORE UPDATE ON shift BEGIN SELECT RAISE(ABORT, 'locked'); END;"));
  now_ = kkm->ShiftOpenTime() + 2;
  EXPECT_FALSE(kkm->OpenReceipt(1, 1));
  EXPECT_TRUE(kkm->ShiftIsOpen());
  EXPECT_EQ(kkm->LastShift(), 1);
  EXPECT_EQ(Value("SELECT count(*) FROM shift"), "1");
}

TEST_F(KKMEmulator, UnreadableGrandTotalIsNeverOverwritten) {
  auto kkm = Make();
  // A total that cannot be read is kept as it is while receipts still close, and the X report
  // shows -999999.9999 for it. A comma decimal ('1,5') is kept the same way.
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('total_amount', 'много')"));
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  EXPECT_EQ(Setting("total_amount"), "много");
  EXPECT_EQ(kkm->GetXReport()["total_amount"], -999999.9999);
  ASSERT_TRUE(DbExec(file_, "REPLACE INTO settings (name, value) VALUES ('total_amount', '1,5')"));
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  EXPECT_EQ(Setting("total_amount"), "1,5");
}

// Closing a receipt with no lines succeeds, but it takes no number and never writes last_doc.
TEST_F(KKMEmulator, ReceiptWithoutLinesTakesNoNumber) {
  auto kkm = Make();
  ASSERT_TRUE(kkm->OpenReceipt(1, 1));
  EXPECT_TRUE(kkm->CloseReceipt(Money()));
  EXPECT_EQ(kkm->LastDoc(), 0);
  EXPECT_EQ(Setting("last_doc"), "<none>");
}

TEST_F(KKMEmulator, CashMovesAndTakesNumbers) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  // 100.125 rounds to 100.12, which leaves 70.12 after the 30 is paid out; each movement takes a
  // number.
  EXPECT_TRUE(kkm->CashIn(100.125));  // an exact tie: half to even
  EXPECT_TRUE(kkm->CashOut(30));
  EXPECT_EQ(kkm->LastDoc(), 2);
  EXPECT_EQ(Setting("last_doc"), "2");
  EXPECT_EQ(Value("SELECT printf('%.2f', cash_end) FROM shift"), "70.12");
  EXPECT_EQ(Value("SELECT count(*) FROM cash WHERE type = 2"), "1");
  EXPECT_EQ(Value("SELECT printf('%.2f', amount) FROM cash WHERE type = 1"), "100.12");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(KKMEmulator, PayOutBeyondTheDrawerIsRefusedWithoutANumber) {
  auto kkm = Make();
  // Nothing in an empty register: refused before any shift is opened.
  EXPECT_FALSE(kkm->CashOut(0.01));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "Не достаточно наличности в ККМ");
  EXPECT_EQ(messages_[0].code, 99);
  EXPECT_EQ(Value("SELECT count(*) FROM shift"), "0");
  EXPECT_EQ(kkm->LastDoc(), 0);

  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(kkm->CashIn(100));
  // The drawer now holds 100 + 20.5 = 120.50.
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{20.5, 1}}));
  messages_.clear();
  // 120.51 is a cent over the drawer. 120.505 rounds to 120.50 and empties it, and then 0.01 is
  // over. The two refusals give the two messages, and only the accepted pay-out takes a number, 3.
  struct Case {
    double summ;
    bool ok;
    const char* drawer;
  } cases[] = {
      {120.51, false, "120.50"}, {120.505, true, "0.00"},  // a tie rounds to even: 120.50 is all there is
      {0.01, false, "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summ);
    const int32_t doc = kkm->LastDoc();
    EXPECT_EQ(kkm->CashOut(c.summ), c.ok);
    EXPECT_EQ(kkm->LastDoc(), doc + (c.ok ? 1 : 0));
    EXPECT_EQ(Value("SELECT printf('%.2f', cash_end) FROM shift"), c.drawer);
  }
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1].code, 99);
  EXPECT_EQ(Value("SELECT count(*) FROM cash WHERE type = 2"), "1");
  EXPECT_EQ(Setting("last_doc"), "3");

  // After the Z report the drawer carries over: refused, and no shift is opened for it.
  ASSERT_TRUE(kkm->CashIn(10));
  // The 10 paid in after the pay-outs takes number 4 and is carried past the close.
  ASSERT_TRUE(kkm->CloseShift());
  // 10.01 is over the carried 10, so it is refused before any shift is opened.
  EXPECT_FALSE(kkm->CashOut(10.01));
  EXPECT_EQ(Value("SELECT count(*) FROM shift"), "1");
  // Paying out exactly what was carried opens shift 2 and leaves it at 0.00.
  EXPECT_TRUE(kkm->CashOut(10));
  EXPECT_EQ(Value("SELECT printf('%.2f', cash_end) FROM shift WHERE id = 2"), "0.00");
}

// A movement outside an open shift opens one first, as a receipt does, and
// never changes a closed shift.
struct OutsideCase {
  const char* name;
  int before;                 // 0 an empty file, 1 a closed shift, 2 a shift opened 25 hours ago
  int32_t shift;              // the shift the movement lands in
  std::vector<int32_t> codes; // messages
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class KKMCashOutsideAShift : public KKMEmulator, public ::testing::WithParamInterface<OutsideCase> {};

// Cases 1 and 2 start from shift 1 with 50 paid in and a receipt of 10, so 60 in the drawer. Case
// 2 then backdates the opening by 25 hours and remakes the emulator so it reads the change.
TEST_P(KKMCashOutsideAShift, OpensAShift) {
  const OutsideCase& c = GetParam();
  auto kkm = Make();
  if (c.before > 0) {
    ASSERT_EQ(kkm->OpenShiftDB(), 1);
    ASSERT_TRUE(kkm->CashIn(50));
    ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
    if (c.before == 1) {
      ASSERT_TRUE(kkm->CloseShift());
    }
    if (c.before == 2) {
      ASSERT_TRUE(DbExec(file_, "UPDATE shift SET date_open = DateTime('now', 'localtime', '-25 hours')"));
      kkm = Make();
    }
  }
  // Shift 1's figures and cash rows are taken before the movement, to show that the movement
  // leaves them alone.
  const std::string closed_before =
      Value("SELECT group_concat(id || '|' || amount || '|' || cash_end) FROM shift WHERE id = 1");
  const std::string cash_rows = Value("SELECT count(*) FROM cash WHERE shift_id = 1");
  messages_.clear();

  // The movement opens the shift it lands in. Code -1 comes only where a shift is rolled over,
  // from shift 0 or from a stale shift, and not after a Z report.
  ASSERT_TRUE(kkm->CashIn(30));
  EXPECT_EQ(kkm->LastShift(), c.shift);
  EXPECT_TRUE(kkm->ShiftIsOpen());
  std::vector<int32_t> codes;
  for (const auto& m : messages_) codes.push_back(m.code);
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(Value("SELECT group_concat(shift_id) FROM cash WHERE amount = 30"), std::to_string(c.shift));
  EXPECT_EQ(Value("SELECT shift_id FROM cash WHERE rowid = (SELECT max(rowid) FROM cash)"), std::to_string(c.shift));
  if (c.before > 0) {
    // The earlier shift keeps its figures; the new one starts with its cash.
    EXPECT_EQ(Value("SELECT group_concat(id || '|' || amount || '|' || cash_end) FROM shift WHERE id = 1"),
              closed_before);
    EXPECT_EQ(Value("SELECT count(*) FROM cash WHERE shift_id = 1"), cash_rows);
    EXPECT_NE(Value("SELECT date_close FROM shift WHERE id = 1"), "<null>");
    // The new shift starts with shift 1's 60 and ends at 60 + 30 = 90.
    EXPECT_EQ(Value("SELECT cash_start || '|' || cash_end FROM shift WHERE id = 2"), "60|90");
  } else {
    EXPECT_EQ(Value("SELECT cash_start || '|' || cash_end FROM shift WHERE id = 1"), "0|30");
  }
  const nlohmann::json small = kkm->GetSmallXReport();
  EXPECT_EQ(small["cash_incom"], 30.0);
  // The small report counts only this shift's cash income, but its drawer includes what was
  // carried.
  EXPECT_EQ(small["cash_in_kkm"], c.before > 0 ? 90.0 : 30.0);

  // A pay-out right after lands in the same shift.
  messages_.clear();
  ASSERT_TRUE(kkm->CashOut(5));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(Value("SELECT shift_id FROM cash WHERE type = 2"), std::to_string(c.shift));
}

INSTANTIATE_TEST_SUITE_P(Cases, KKMCashOutsideAShift,
                         ::testing::Values(OutsideCase{"BeforeTheFirstShift", 0, 1, {-1}},
                                           OutsideCase{"AfterTheZReport", 1, 2, {}},
                                           OutsideCase{"AfterTwentyFourHours", 2, 2, {-1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the shift closed and inserts into shift aborted, neither movement gets a shift. Both fail
// with four messages in all, the second being the closed-shift text with code -9999, and the file
// keeps its one cash row and 5 in the drawer.
TEST_F(KKMEmulator, CashWithoutAShiftToBeHadIsRefused) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(kkm->CashIn(5));
  ASSERT_TRUE(kkm->CloseShift());
  ASSERT_TRUE(DbExec(file_, "CREATE TRIGGER no_insert BEFORE INSERT ON shift BEGIN SELECT RAISE(ABORT, 'locked'); END;"));
  EXPECT_FALSE(kkm->CashIn(7));
  EXPECT_FALSE(kkm->CashOut(1));
  ASSERT_EQ(messages_.size(), 4u);
  EXPECT_EQ(messages_[1].text, "Смена закрыта. Нужно открыть смену.");
  EXPECT_EQ(messages_[1].code, -9999);
  EXPECT_EQ(Value("SELECT count(*) FROM cash"), "1");
  EXPECT_EQ(Value("SELECT cash_end FROM shift"), "5");
  EXPECT_EQ(kkm->LastDoc(), 1);
}

TEST_F(KKMEmulator, BadAmountsAreRefusedWithoutANumber) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  // Negative, NaN, infinite and too-large values are refused for cash and for price and quantity,
  // and no number is taken.
  const double bad[] = {-0.01, -100, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e15};
  for (double v : bad) {
    EXPECT_FALSE(kkm->CashIn(v)) << v;
    EXPECT_FALSE(kkm->CashOut(v)) << v;
  }
  EXPECT_EQ(kkm->LastDoc(), 0);
  EXPECT_EQ(Value("SELECT count(*) FROM cash"), "0");

  ASSERT_TRUE(kkm->OpenReceipt(1, 1));
  ASSERT_TRUE(kkm->RegisterOperation(1, 1, 1, 10, 1));
  for (double v : bad) {
    EXPECT_FALSE(kkm->RegisterOperation(1, 1, 1, v, 1)) << v;
    EXPECT_FALSE(kkm->RegisterOperation(1, 1, 1, 1, v)) << v;
  }
  // 1e14 and 100 each pass on their own, but their product, 1e16, is refused.
  EXPECT_FALSE(kkm->RegisterOperation(1, 1, 1, 1e14, 100));  // the product leaves the range
  // Only the first good line, 10, is in the receipt.
  EXPECT_EQ(kkm->ReceiptSumm(), Money::FromUnits(10));
  ASSERT_TRUE(kkm->CloseReceipt(Money()));
  EXPECT_EQ(Value("SELECT count(*) FROM registration"), "1");
  EXPECT_EQ(Value("SELECT cash_end FROM shift"), "10");
}

TEST_F(KKMEmulator, SmallReportOfTheLatestShift) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  // 30,000,000 is 3,000,000,000 kopecks, above 2,147,483,647, the largest 32-bit signed value.
  ASSERT_TRUE(kkm->CashIn(30000000));  // beyond a 32-bit number of kopecks
  ASSERT_TRUE(kkm->CashOut(0.5));
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{21.5, 1}}));
  // The drawer is 30,000,000 - 0.5 + 21.5 = 30,000,021.
  EXPECT_EQ(kkm->GetSmallXReport(), (nlohmann::json{{"cash_in_kkm", 30000021.0},
                                                     {"total_shift_amount", 21.5},
                                                     {"cash_incom", 30000000.0},
                                                     {"cash_outcom", 0.5}}));
  ASSERT_TRUE(kkm->CloseShift());
  // After the close the shift amount reads 0, while the drawer and the pay-out stay.
  const nlohmann::json closed = kkm->GetSmallXReport();
  EXPECT_EQ(closed["total_shift_amount"], 0);
  EXPECT_EQ(closed["cash_in_kkm"], 30000021.0);
  EXPECT_EQ(closed["cash_outcom"], 0.5);
}

TEST_F(KKMEmulator, FullReportByKindAndMeans) {
  auto kkm = Make();
  ASSERT_EQ(kkm->OpenShiftDB(), 1);
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}, {5.5, 2}}));
  ASSERT_TRUE(Receipt(*kkm, 1, 2, {{100, 1}}));
  ASSERT_TRUE(Receipt(*kkm, 2, 1, {{3, 1}}));
  ASSERT_TRUE(Receipt(*kkm, 3, 2, {{40, 1}}));
  ASSERT_TRUE(Receipt(*kkm, 4, 1, {{2, 1}}));
  ASSERT_TRUE(kkm->CashIn(50));
  ASSERT_TRUE(kkm->CashOut(20));
  const int32_t doc = kkm->LastDoc();

  const nlohmann::json r = kkm->GetXReport();
  EXPECT_EQ(kkm->LastDoc(), doc + 1);  // the report uses a number
  // Counts are of lines, not receipts: the cash sale's two lines and the card sale's one give 3,
  // amount 21 + 100 = 121.
  EXPECT_EQ(r["sale"]["total"], (nlohmann::json{{"count", 3}, {"amount", 121.0}}));
  EXPECT_EQ(r["sale"]["mean"]["1"], (nlohmann::json{{"count", 2}, {"amount", 21.0}}));
  EXPECT_EQ(r["sale"]["mean"]["2"], (nlohmann::json{{"count", 1}, {"amount", 100.0}}));
  EXPECT_EQ(r["sale"]["mean"]["3"]["count"], 0);
  EXPECT_EQ(r["buy"]["total"], (nlohmann::json{{"count", 1}, {"amount", 3.0}}));
  EXPECT_EQ(r["return_sale"]["total"], (nlohmann::json{{"count", 1}, {"amount", 40.0}}));
  EXPECT_EQ(r["return_sale"]["mean"]["2"]["amount"], 40.0);
  EXPECT_EQ(r["return_buy"]["total"], (nlohmann::json{{"count", 1}, {"amount", 2.0}}));
  EXPECT_EQ(r["cash_in"], (nlohmann::json{{"count", 1}, {"amount", 50.0}}));
  EXPECT_EQ(r["cash_out"], (nlohmann::json{{"count", 1}, {"amount", 20.0}}));
  // Card receipts leave the drawer alone, so the 100 card sale and the 40 return by card are
  // absent here.
  EXPECT_EQ(r["cash_in_kkm"], 21.0 - 3 + 2 + 50 - 20);
  EXPECT_EQ(r["shift_amount"], 121.0 - 3 - 40 + 2);
  // On a fresh file the grand total equals the shift amount, 80.
  EXPECT_EQ(r["total_amount"], 80.0);
  EXPECT_EQ(r["date_open"].get<std::string>().size(), 19u);
  // date_open is 19 characters with the day first.
  EXPECT_EQ(r["date_open"].get<std::string>()[2], '.');
}

TEST_F(KKMEmulator, StateIsReadBackFromTheFile) {
  {
    auto kkm = Make();
    ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
    ASSERT_TRUE(kkm->CashIn(5));
  }
  auto kkm = Make();
  // A new emulator reads number 2 (the receipt and the cash income) and the open shift 1 from the
  // file.
  EXPECT_EQ(kkm->LastDoc(), 2);
  EXPECT_EQ(kkm->LastShift(), 1);
  EXPECT_TRUE(kkm->ShiftIsOpen());
  EXPECT_GT(kkm->ShiftOpenTime(), 40000);
}

TEST_F(KKMEmulator, MissingFolderFailsTheConstruction) {
  // The constructor throws when the file's folder does not exist.
  EXPECT_ANY_THROW(TKKMEmulator(GlobalVars().DatabasePath + "missing/FREmul.db"));
}

TEST(KKMNumbers, TextsOfAmounts) {
  EXPECT_EQ(FixedText(2.5, 2), "2.50");
  EXPECT_EQ(FixedText(0.333, 3), "0.333");
  // CurrencyText drops trailing zeros, keeps up to four decimals and shows zero as "0".
  EXPECT_EQ(CurrencyText(Money::FromUnits(21)), "21");
  EXPECT_EQ(CurrencyText(Money::Parse("-1.5")), "-1.5");
  EXPECT_EQ(CurrencyText(Money::Parse("0.0001")), "0.0001");
  EXPECT_EQ(CurrencyText(Money()), "0");
}

// The file keeps every numbered document, so the last one is told from the
// file: a receipt with its total and operation type, anything else as no receipt.
TEST_F(KKMEmulator, LastDocumentDataComesFromTheFile) {
  struct Step {
    const char* name;
    std::function<bool(TKKMEmulator&)> make;
    double amount;
    int operation;
  };
  // The sale is 150 + 2 × 25.5 = 201. Cash movements and the X report take numbers but report
  // amount 0 and operation 0.
  const Step steps[] = {
      {"sale", [this](TKKMEmulator& k) { return Receipt(k, 1, 1, {{150, 1}, {25.5, 2}}); }, 201, 1},
      {"return of sale", [this](TKKMEmulator& k) { return Receipt(k, 3, 1, {{40, 1}}); }, 40, 3},
      {"purchase", [this](TKKMEmulator& k) { return Receipt(k, 2, 2, {{12.34, 1}}); }, 12.34, 2},
      {"cash in", [](TKKMEmulator& k) { return k.CashIn(300); }, 0, 0},
      {"card sale", [this](TKKMEmulator& k) { return Receipt(k, 1, 2, {{99.99, 1}}); }, 99.99, 1},
      {"cash out", [](TKKMEmulator& k) { return k.CashOut(10); }, 0, 0},
      {"report", [](TKKMEmulator& k) { return k.GetXReport().is_object(); }, 0, 0},
  };
  auto kkm = Make();
  // Before any document, only number 0 is told.
  EXPECT_EQ(kkm->LastDocData(), (nlohmann::json{{"doc_number", 0}}));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.make(*kkm));
    // Another object over the same file: nothing comes from memory.
    const nlohmann::json d = Make()->LastDocData().value();
    EXPECT_EQ(d.value("doc_number", -1), kkm->LastDoc());
    EXPECT_DOUBLE_EQ(d.value("fd_receipt_amount", -1.0), s.amount);
    EXPECT_EQ(d.value("fd_receipt_operation", -1), s.operation);
  }
  // A receipt that failed to close takes no number and leaves the last document as it was.
  const nlohmann::json before = kkm->LastDocData().value();
  // Inserts into registration now abort, so the receipt fails, takes no number and leaves the data
  // as before.
  DbExec(file_, "CREATE TRIGGER [no_more] BEFORE INSERT ON [registration] BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_FALSE(Receipt(*kkm, 1, 1, {{5, 1}}));
  EXPECT_EQ(kkm->LastDocData(), before);
}

TEST_F(KKMEmulator, FileFromBeforeTheDocumentsTellsTheNumberAlone) {
  {
    auto kkm = Make();
    ASSERT_TRUE(Receipt(*kkm, 1, 1, {{10, 1}}));
  }
  // Dropping documents leaves a file that knows only the number. The emulator recreates the table,
  // tells the number alone, and records the next receipt there.
  DbExec(file_, "DROP TABLE [documents];");
  auto kkm = Make();
  EXPECT_TRUE(kkm->DB().TableExist("documents"));
  EXPECT_EQ(kkm->LastDocData(), (nlohmann::json{{"doc_number", 1}}));
  ASSERT_TRUE(Receipt(*kkm, 1, 1, {{20, 1}}));
  EXPECT_DOUBLE_EQ(kkm->LastDocData().value().value("fd_receipt_amount", -1.0), 20);
}

}  // namespace
}  // namespace tp
