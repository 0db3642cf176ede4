/*
 * Runs the payment queue against freshly installed databases. A fee row for service 533, plus a
 * non-cash payment means in the cash database, turns the card fee on. Once it is on, each queued
 * payment's fee, the queue totals and the grid columns with their footers all follow from it. Each
 * test calls LoadAccuringParam after rewriting the tables and before it reads fees, because the
 * loaded percent and minimum live in the cashier variables the queue was built on.
 */
#include "ui_core/payment_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "foundation/cashier_global_var.h"
#include "operations/fiscal_constants.h"

namespace tp {
namespace {

class PaymentQueueTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    fee_db = db + "fee.db";
    cash_db = db + "cash.db";
  }
  // INSERT OR REPLACE on id 2 leaves exactly one non-cash means however often a loop calls it.
  void Cashless() { Exec(cash_db, "INSERT OR REPLACE INTO cash_means (id, name, is_cash) VALUES (2, 'Карта', 0);"); }
  void Fee(const std::string& fee, const std::string& min_fee) {
    // The DELETE leaves service 533's row as the only one in the table. Both values are spliced in
    // as SQL text, so any literal a case passes, even 10000000000, reaches the table unchanged.
    Exec(fee_db, "DELETE FROM fee; INSERT INTO fee (id_service, start_fee, end_fee, fee, min_fee) VALUES (533, 0, 0, " +
                     fee + ", " + min_fee + ");");
  }
  // The client amount is the payer amount less the commission. For example, Pay("a", "100.00",
  // "2.00") gives amount_kl 98.00.
  static TQueuePay Pay(const std::string& id, const std::string& pl, const std::string& commiss = "0") {
    TQueuePay p;
    p.id = id;
    p.receipt = "r" + id;
    p.amount_pl = Money::Parse(pl);
    p.amount_kl = Money::Parse(pl) - Money::Parse(commiss);
    p.commiss = Money::Parse(commiss);
    return p;
  }
  std::string fee_db, cash_db;
  TCashierGlobalVar cashier;
  // Members are built in declaration order, so cashier exists before q is constructed from it.
  TPaymentQueue q{cashier};
};

TEST_F(PaymentQueueTest, CardFeeTable) {
  struct Case {
    const char* fee;
    const char* min_fee;
    bool cashless;
    const char* amount;
    const char* expected;
  } cases[] = {
      {"1.5", "0", true, "100.00", "1.50"},   {"1.5", "10", true, "100.00", "10.00"},
      {"1.5", "0", false, "100.00", "0.00"},  {"0", "0", true, "100.00", "0.00"},
      {"1.5", "0", true, "0.30", "0.00"},     {"1.5", "0", true, "0.50", "0.01"},
      {"2", "0", true, "1000.30", "20.01"},   {"0", "3", true, "5.00", "3.00"},
  };
  // Traced cases. 1.5% of 100.00 is 1.50, which the 10.00 minimum raises to 10.00. 0.30 gives
  // 0.0045, shown as 0.00, and 0.50 gives 0.0075, shown as 0.01. 2% of 1000.30 is 20.006, shown as
  // 20.01. A zero percent with a minimum of 3 still charges 3.00, and with no non-cash means the
  // fee is 0.00.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fee) + " " + c.min_fee + " " + c.amount);
    Fee(c.fee, c.min_fee);
    // Removes any non-cash means left by the previous case, so only cases flagged cashless have
    // one when the reload below reads both tables.
    Exec(cash_db, "DELETE FROM cash_means WHERE is_cash = 0;");
    if (c.cashless) Cashless();
    q.LoadAccuringParam(fee_db, cash_db);
    TQueuePay p = Pay("1", c.amount, "2.00");
    EXPECT_EQ(FormatAmount(q.AccuringFee(p)), c.expected);
    // The fee is added both to what the payer pays and to the commission.
    EXPECT_EQ(q.AccuringAmountPl(p), p.amount_pl + Money::Parse(c.expected));
    EXPECT_EQ(q.AccuringCommiss(p), p.commiss + Money::Parse(c.expected));
  }
}

TEST_F(PaymentQueueTest, FeeTableWithoutServiceRowSwitchesOffUnreadableKeeps) {
  Cashless();
  Fee("1.5", "10");
  q.LoadAccuringParam(fee_db, cash_db);
  EXPECT_TRUE(q.CardFeeOn());
  // A table that cannot be read keeps the previous values.
  Exec(fee_db, "DROP TABLE fee;");
  // Reading a dropped table leaves the loaded percent, the minimum and the on flag as they were.
  q.LoadAccuringParam(fee_db, cash_db);
  EXPECT_EQ(cashier.AccuringFee, Money::Parse("1.5"));
  EXPECT_EQ(cashier.AccuringMinFee, Money::Parse("10"));
  EXPECT_TRUE(q.CardFeeOn());
  // No row for the fee service: fee off.
  Exec(fee_db, "CREATE TABLE fee (id_service INTEGER, start_fee, end_fee, fee, min_fee);"
               "INSERT INTO fee VALUES (1, 0, 0, 5, 5);");
  // The table reads fine but has no row for service 533, so the fee drops to zero and the fee
  // switches off.
  q.LoadAccuringParam(fee_db, cash_db);
  EXPECT_EQ(cashier.AccuringFee, Money());
  EXPECT_FALSE(q.CardFeeOn());
  EXPECT_EQ(q.AccuringFee(Pay("1", "100")), Money());
}

TEST_F(PaymentQueueTest, TotalsIdsActionsAndColumns) {
  EXPECT_FALSE(q.ActionsEnabled());
  TPaySumm empty = q.GetQueueTotals();
  EXPECT_EQ(empty.Amount, Money());
  EXPECT_EQ(empty.AccuringAmount, Money());
  // Five columns while the fee is off; seven once it is on, as checked below.
  EXPECT_EQ(q.Columns().size(), 5u);

  Cashless();
  Fee("1.5", "1");
  q.LoadAccuringParam(fee_db, cash_db);
  q.Append(Pay("a", "100.00", "2.00"));
  q.Append(Pay("b", "10.00", "0.50"));
  q.Append(Pay("c", "200.00"));
  EXPECT_TRUE(q.ActionsEnabled());
  TPaySumm s = q.GetQueueTotals();
  EXPECT_EQ(FormatAmount(s.Amount), "310.00");
  EXPECT_EQ(FormatAmount(s.AccuringAmount), "315.50");  // 1.50 + 1.00 (minimum) + 3.00
  EXPECT_EQ(q.GetQueuePayIDs().dump(), R"(["a","b","c"])");

  std::vector<TQueueColumn> cols = q.Columns();
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[1].footer_text, "Итого:");
  EXPECT_EQ(cols[2].title, "Сумма|к зач-нию");
  EXPECT_EQ(cols[4].field, "accuring_amount_pl");
  // The 2.50 footer is the commission total, 2.00 + 0.50 + 0. The 8.00 footer adds the three fees
  // (1.50 + 1.00 + 3.00 = 5.50) to that total.
  EXPECT_EQ(cols[4].footer_text, "315.50 р.");
  EXPECT_EQ(cols[5].footer_text, "2.50 р.");
  EXPECT_EQ(cols[6].footer_text, "8.00 р.");

  // Delete takes a zero-based row index, so 1 removes "b". An index past the end returns false and
  // leaves the queue alone.
  EXPECT_TRUE(q.Delete(1));
  EXPECT_FALSE(q.Delete(5));
  EXPECT_EQ(q.GetQueuePayIDs().dump(), R"(["a","c"])");
  q.Clear();
  EXPECT_FALSE(q.ActionsEnabled());
  EXPECT_EQ(q.GetQueueTotals().AccuringAmount, Money());
}

// The queue's totals and footers never throw: a page's rows are held to a
// register's limit, and each row of the largest is summed exactly however
// many there are; rows past it (as an older queue or a direct append may
// hold) and a fee table's percent far past any give totals held at the
// largest amount, which no register takes, rather than an exception on
// every refresh of the queue's view.
TEST_F(PaymentQueueTest, TotalsNeverThrowWhateverTheRows) {
  Cashless();
  Fee("1.5", "1");
  q.LoadAccuringParam(fee_db, cash_db);
  const std::string limit = kRegisterAmountLimit.ToString(2);
  for (int i = 0; i < 1000; ++i) q.Append(Pay(std::to_string(i), limit));
  TPaySumm s;
  ASSERT_NO_THROW(s = q.GetQueueTotals());
  // 1000 rows at the limit sum to 9999999999990.00, so each row is 9999999999.99. Its 1.5% fee is
  // 149999999.99985, which is held as 150000000.00 per row, giving 10149999999990.00.
  EXPECT_EQ(FormatAmount(s.Amount), "9999999999990.00");
  EXPECT_EQ(FormatAmount(s.AccuringAmount), "10149999999990.00");
  q.Clear();

  const Money largest = Money::FromRaw(std::numeric_limits<std::int64_t>::max());
  const struct {
    const char* what;
    std::vector<std::string> rows;
    const char* fee;
    const char* amount;
  } kCases[] = {
      {"two rows of 9*10^14", {"900000000000000.00", "900000000000000.00"}, "1.5", "922337203685477.58"},
      {"one row past a register", {"900000000000000.00"}, "1.5", "900000000000000.00"},
      {"a fee of 10^10 percent", {"100000.00"}, "10000000000", "100000.00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Fee(c.fee, "1");
    q.LoadAccuringParam(fee_db, cash_db);
    q.Clear();
    // Every row gets the id "x"; Append takes repeated ids.
    for (const std::string& row : c.rows) q.Append(Pay("x", row, "1.00"));
    ASSERT_NO_THROW(s = q.GetQueueTotals());
    EXPECT_EQ(FormatAmount(s.Amount), c.amount);
    // Even when totals are held at the largest value, the accruing total stays at or above the
    // plain total, because fees are never negative.
    EXPECT_GE(s.AccuringAmount, s.Amount);
    std::vector<TQueueColumn> cols;
    ASSERT_NO_THROW(cols = q.Columns());
    ASSERT_EQ(cols.size(), 7u);
    // Column 3's footer is the amount total followed by " р.".
    EXPECT_EQ(cols[3].footer_text, std::string(c.amount) + " р.");
    for (std::size_t i = 0; i < q.Size(); ++i) {
      EXPECT_NO_THROW((void)q.AccuringAmountPl(q.Row(i)));
      EXPECT_NO_THROW((void)q.AccuringCommiss(q.Row(i)));
    }
  }
  EXPECT_EQ(largest.ToString(2), "922337203685477.58");
}

}  // namespace
}  // namespace tp
