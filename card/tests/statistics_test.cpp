// The card statistics on a real SQLite file in a temporary folder.
#include <gtest/gtest.h>

#include "card/statistics.h"
#include "foundation/sqlite_db.h"
#include "temp_dir.h"

namespace tp::card {
namespace {

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The retry delay is set to zero before any database is opened, so any retry inside a test
    // waits no time.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    stat_ = std::make_unique<TDBStatistic>(dir_ / "plastic_cards.db");
    // On a new file CheckDB creates the three tables and their indexes. A fatal failure here stops
    // the test before its body runs.
    ASSERT_TRUE(stat_->CheckDB());
    // Pos type 1 and pos id "00012345" are the values the tests later read back from shifts,
    // payments and reports rows.
    stat_->SetPosType(1);
    stat_->SetPosID("00012345");
  }
  // Rows of a query as text values ("NULL" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    // Reads go through a second connection to the same file rather than through stat_, so they see
    // only what the statistic object has written to the file.
    TSQLiteDB db(dir_ / "plastic_cards.db");
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    std::vector<std::vector<std::string>> rows;
    TGQuery& q = db.Query();
    while (!q.Eof()) {
      std::vector<std::string> row;
      // A null field becomes "NULL", so a stored empty string and a null stay distinct:
      // payments_id "" versus cancel_id "NULL" in the return rows.
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).IsNull() ? "NULL" : q.Fields(i).AsString());
      rows.push_back(row);
      q.Next();
    }
    return rows;
  }
  void Exec(const std::string& sql) {
    TSQLiteDB db(dir_ / "plastic_cards.db");
    // In a void helper, a failed ASSERT_TRUE returns only from Exec; the calling test goes on
    // running.
    ASSERT_TRUE(db.ExecSQL(sql)) << db.LastError();
  }
  // Builds an approved sale row. The default PAN is already masked, and a full PAN passed in shows
  // the masking on write.
  static TCardPayRow Sale(const std::string& rrn, const std::string& auth, int64_t amount,
                          const std::string& pan = "4276********5678") {
    TCardPayRow r;
    r.PayID = "[11,12]";
    // The six date fields are stored as the text "2026-12-12 10:20:30" in date_in_pos.
    r.DateInPos = {2026, 12, 12, 10, 20, 30};
    r.PAN = pan;
    r.CardType = "VISA";
    r.ClientName = "IVANOV/IVAN";
    r.ReferenceNum = rrn;
    r.AuthCode = auth;
    r.AID = "A0000000031010";
    r.RespCodeHost = "00";
    r.RespText = "ОДОБРЕНО";
    r.ClientReceipt = "client";
    r.CashierReceipt = "cashier";
    r.Status = 1;
    // Status 1 with oper code "1" is the form the readers' approved-sale condition accepts (row 1
    // in the settled-rows test).
    r.OperCode = "1";
    r.Amount = amount;
    return r;
  }

  test::TempDir dir_;
  std::unique_ptr<TDBStatistic> stat_;
};

TEST_F(StatisticsTest, FirstStartCreatesTheTablesAndIndexes) {
  for (const char* t : {"payments", "shifts", "reports"}) EXPECT_TRUE(stat_->DB().TableExist(t)) << t;
  for (const auto& [t, i] : std::vector<std::pair<const char*, const char*>>{{"payments", "id_pays_rrn"},
                                                                            {"payments", "idx_pays_payments_id"},
                                                                            {"payments", "idx_pays_shift_id"},
                                                                            {"shifts", "idx_shifts"},
                                                                            {"reports", "idx_reports"},
                                                                            {"reports", "idx_report_shift_id"}})
    EXPECT_TRUE(stat_->DB().IndexExist(t, i)) << i;
  // A second check on the same file creates nothing and succeeds.
  EXPECT_TRUE(stat_->CheckDB());
  // Counting the tables after the second CheckDB shows that no table was created twice.
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('payments', 'shifts', 'reports')")[0][0],
            "3");
}

// A TDBStatistic that was never given a pos type reads -10, and pos id "0", until a value is set.
TEST_F(StatisticsTest, PosTypeReadsAsInteger) {
  TDBStatistic fresh(dir_ / "other.db");
  EXPECT_EQ(fresh.PosType(), -10);
  EXPECT_EQ(fresh.PosID(), "0");
  fresh.SetPosType(2);
  EXPECT_EQ(fresh.PosType(), 2);
}

TEST_F(StatisticsTest, SaleOpensAShiftRowWithThePosTypeAndId) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  // Adding "closed + 0" makes SQL return the flag as a number, so it reads as "0" or "1".
  EXPECT_EQ(Rows("SELECT id, pos_type, pos_id, closed + 0 FROM shifts"),
            (std::vector<std::vector<std::string>>{{"1", "1", "00012345", "0"}}));
  EXPECT_EQ(Rows("SELECT shift_id, pos_type, payments_id, date_in_pos, oper_code, amount, status, cancel_id, "
                 "cancel_server_id, pos_id FROM payments"),
            (std::vector<std::vector<std::string>>{
                {"1", "1", "[11,12]", "2026-12-12 10:20:30", "1", "10000", "1", "NULL", "NULL", "00012345"}}));
  // The next sale stays in the same shift.
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000002", "A2", 500)));
  // There is still one shift row, so an open shift is reused rather than a new one opened per
  // sale.
  EXPECT_EQ(Rows("SELECT count(*) FROM shifts")[0][0], "1");
}

TEST_F(StatisticsTest, StaleOpenShiftsAreClosedAsEmergency) {
  // Both rows set only id and pos_type, so both start open. The result shows the newest open row
  // (7) taking the sale, while the older one (5) is closed as emergency and given a terminal time.
  Exec("INSERT INTO shifts (id, pos_type) VALUES (5, 1); INSERT INTO shifts (id, pos_type) VALUES (7, 1);");
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 100)));
  EXPECT_EQ(Rows("SELECT shift_id FROM payments")[0][0], "7");
  EXPECT_EQ(Rows("SELECT id, closed + 0, emergency_closed + 0, date_in_term IS NOT NULL FROM shifts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"5", "1", "1", "1"}, {"7", "0", "0", "0"}}));
}

TEST_F(StatisticsTest, ShiftCloseClosesTheCurrentRowAndTheNextOperationOpensANewOne) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 100)));
  // The arguments after the receipt land as status 1, amount 100 and transaction_count -1 in the
  // closed shift row.
  ASSERT_TRUE(stat_->InsertShift({2026, 12, 12, 23, 0, 0}, "00", "ИТОГО: 1,00 RUB", "cashier", 1, 100, -1));
  EXPECT_EQ(Rows("SELECT id, closed + 0, emergency_closed + 0, amount, transaction_count, date_in_pos, status, "
                 "resp_code_host FROM shifts"),
            (std::vector<std::vector<std::string>>{{"1", "1", "0", "100", "-1", "2026-12-12 23:00:00", "1", "00"}}));
  // Shift 1 is closed, so this sale opens shift 2.
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000002", "A2", 200)));
  EXPECT_EQ(Rows("SELECT shift_id FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  // A close with no open row opens one and closes it at once.
  ASSERT_TRUE(stat_->InsertShift({}, "00", "", "", 1, 0, -1));
  // The call above closed shift 2. This one finds no open row, so it creates shift 3 and closes
  // it, which gives 3 rows, all closed.
  ASSERT_TRUE(stat_->InsertShift({}, "00", "", "", 1, 0, -1));
  EXPECT_EQ(Rows("SELECT count(*), sum(closed) FROM shifts")[0], (std::vector<std::string>{"3", "3"}));
}

TEST_F(StatisticsTest, ReturnFindsTheSaleOnlyWhenAllThreeMatch) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  // server_id is set by hand so the test can check that the return copies it into cancel_server_id
  // (777).
  Exec("UPDATE payments SET server_id = 777 WHERE id = 1");
  struct Case {
    const char* what;
    std::string rrn, auth;
    int64_t amount;
    const char* cancel_id;
    const char* cancel_server_id;
  };
  // Only the first case matches the sale on rrn, auth and amount at once. Each other case changes
  // one of them, or puts quotes and OR into the rrn, and expects no link.
  const std::vector<Case> cases = {{"match", "000000000001", "A1", 10000, "1", "777"},
                                   {"other rrn", "000000000009", "A1", 10000, "NULL", "NULL"},
                                   {"other auth", "000000000001", "B1", 10000, "NULL", "NULL"},
                                   {"other amount", "000000000001", "A1", 9999, "NULL", "NULL"},
                                   {"quote in rrn", "0' OR '1'='1", "A1", 10000, "NULL", "NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes one more return row, so the check reads the newest row through ORDER BY id
    // DESC LIMIT 1.
    TCardPayRow r = Sale("000000000050", "R1", 10000);
    r.OperCode = "29";
    ASSERT_TRUE(stat_->ReturnPay(c.rrn, c.auth, c.amount, r));
    const auto row = Rows("SELECT cancel_id, cancel_server_id, amount, payments_id, oper_code FROM payments "
                          "ORDER BY id DESC LIMIT 1")[0];
    // Whether or not it matches, the return is stored with the amount negated (10000 becomes
    // -10000), payments_id empty although Sale set "[11,12]", and its own oper code.
    EXPECT_EQ(row, (std::vector<std::string>{c.cancel_id, c.cancel_server_id, "-10000", "", "29"}));
  }
}

// A refund or a sale the cashier settled as made is written as each
// connector writes its own: Dualbridge's refund pointing at its sale,
// Microbridge's as an approved "Return" with its refund code and the money
// going back, a sale with the connector's sale code and the charge's pay id.
// Each says it is the cashier's: its text, no time of the terminal, no host
// code, and only the codes the terminal's own answer gave (never the sale's
// reference number for a refund's own).
TEST_F(StatisticsTest, RowsSettledByTheCashierAreWrittenAsTheConnectorsOwnAndSaySo) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000055", "A55", 32100)));
  int64_t written = 0;
  // The out-parameter receives the id of the row just written: 2 here, 3 after the sale below, 6
  // after the last sale.
  ASSERT_TRUE(stat_->RefundSettled("000000000055", "A55", 32100, false, &written));
  EXPECT_EQ(written, 2);
  ASSERT_TRUE(stat_->SaleSettled("[\"P1\",\"P2\"]", 1500, {}, &written));
  EXPECT_EQ(written, 3);
  // With pos type 2 the rows take the other connector's form: payments_id "Return" and code 14 for
  // refunds, code 10 for sales.
  stat_->SetPosType(2);
  stat_->SetPosID("0001234567");
  // With the fourth argument true, the refund gets a different resp_text (row 4) from the one
  // written when it is false (rows 2 and 5).
  ASSERT_TRUE(stat_->RefundSettled("RRN000000077", "", 4500, true));
  // The last argument is the terminal's own PAN, reference number and auth code. Only
  // "000000000078" is written, not the "RRN000000077" or "A77" passed before it.
  ASSERT_TRUE(stat_->RefundSettled("RRN000000077", "A77", 500, false, nullptr, {"", "000000000078", ""}));
  // The full PAN here is stored masked as "4276********5678", along with this sale's own reference
  // and auth code.
  ASSERT_TRUE(stat_->SaleSettled("[\"P3\"]", 2500, {"4276380012345678", "000000000079", "A79"}, &written));
  EXPECT_EQ(written, 6);
  // Every cashier-settled row has a null date_in_pos, a set date_in_term and an empty
  // resp_code_host. Only the pos-type-1 refund (row 2) gets a cancel_id, pointing at sale 1.
  EXPECT_EQ(Rows("SELECT pos_type, payments_id, oper_code, amount, cancel_id, PAN, reference_num, auth_code, status, "
                 "resp_code_host, resp_text, date_in_pos IS NULL, date_in_term IS NOT NULL FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "[11,12]", "1", "32100", "NULL", "4276********5678", "000000000055", "A55", "1", "00", "ОДОБРЕНО",
                 "0", "1"},
                {"1", "", "29", "-32100", "1", "", "", "", "1", "", "Возврат подтвержден кассиром", "1", "1"},
                {"1", "[\"P1\",\"P2\"]", "1", "1500", "NULL", "", "", "", "1", "", "Оплата подтверждена кассиром", "1",
                 "1"},
                {"2", "Return", "14", "-4500", "NULL", "", "", "", "1", "", "Возврат выполнен другим способом", "1", "1"},
                {"2", "Return", "14", "-500", "NULL", "", "000000000078", "", "1", "", "Возврат подтвержден кассиром",
                 "1", "1"},
                {"2", "[\"P3\"]", "10", "2500", "NULL", "4276********5678", "000000000079", "A79", "1", "",
                 "Оплата подтверждена кассиром", "1", "1"}}));
  // The readers' forms take them: both sales are approved sales, the
  // refunds approved refunds.
  EXPECT_EQ(Rows(std::string("SELECT id FROM payments WHERE ") + kApprovedSaleRow + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"6"}}));
  // kApprovedSaleRow and kApprovedRefundRow are SQL condition texts placed after WHERE. Here they
  // split the six rows into sales 1, 3, 6 and refunds 2, 4, 5.
  EXPECT_EQ(Rows(std::string("SELECT id FROM payments WHERE ") + kApprovedRefundRow + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"2"}, {"4"}, {"5"}}));
}

TEST_F(StatisticsTest, EmergencyCancelOnlyAfterTheSameCardsSaleWasTheLastRow) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  // A report row written between the sale and the cancel does not stop the cancel, since only
  // payments count as the last row.
  ASSERT_TRUE(stat_->InsertReport(63, 20, "report", "report"));  // reports do not count
  TCardPayRow c = Sale("000000000001", "A1", 10000);
  // These fields are emptied in the cancel, but row 2 shows them filled from the sale (VISA,
  // IVANOV/IVAN, the AID).
  c.CardType = c.ClientName = c.AID = "";
  c.RespText = "АВТООТМЕНА";
  c.OperCode = "53";
  ASSERT_TRUE(stat_->EmergencyCancel(c));
  // The cancel row has null pos_type, shift_id and payments_id, the amount negated and cancel_id
  // pointing at sale 1.
  EXPECT_EQ(Rows("SELECT pos_type, shift_id, payments_id, card_type, client_name, AID, oper_code, amount, cancel_id, "
                 "resp_text FROM payments WHERE id = 2"),
            (std::vector<std::vector<std::string>>{{"NULL", "NULL", "NULL", "VISA", "IVANOV/IVAN", "A0000000031010",
                                                    "53", "-10000", "1", "АВТООТМЕНА"}}));
  // The last row is now the cancel: nothing more is added.
  ASSERT_TRUE(stat_->EmergencyCancel(c));
  EXPECT_EQ(Rows("SELECT count(*) FROM payments")[0][0], "2");
  // After another card's sale: nothing is added either.
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000003", "A3", 300, "5555********4444")));
  ASSERT_TRUE(stat_->EmergencyCancel(c));
  EXPECT_EQ(Rows("SELECT count(*) FROM payments")[0][0], "3");
}

TEST_F(StatisticsTest, TextsAreStoredIntactAndCardNumbersMasked) {
  TCardPayRow r = Sale("000000000001", "A1", 100, "4276380012345678");
  // The receipt mixes quotes, SQL text, CRLF and Cyrillic, and it is expected back byte for byte.
  r.ClientReceipt = "O'Brien'; DROP TABLE payments; --\r\nИТОГО";
  r.PayID = "{\"a\":\"'\"}";
  ASSERT_TRUE(stat_->InsertPay(r));
  // A report row gets the pos id but a null pos_type and shift_id.
  ASSERT_TRUE(stat_->InsertReport(63, 21, "it's", "x"));
  EXPECT_EQ(Rows("SELECT client_receipt, payments_id, PAN FROM payments")[0],
            (std::vector<std::string>{r.ClientReceipt, r.PayID, "4276********5678"}));
  EXPECT_EQ(Rows("SELECT type, subtype, client_receipt, pos_id, pos_type, shift_id FROM reports")[0],
            (std::vector<std::string>{"63", "21", "it's", "00012345", "NULL", "NULL"}));
}

TEST_F(StatisticsTest, AFailedWriteAnswersFalse) {
  // With the tables gone, every write fails inside the library. Each call below reports this as
  // false, with no exception escaping.
  Exec("DROP TABLE payments; DROP TABLE reports;");
  EXPECT_FALSE(stat_->InsertPay(Sale("1", "A", 1)));
  EXPECT_FALSE(stat_->InsertReport(63, 20, "", ""));
  EXPECT_FALSE(stat_->EmergencyCancel(Sale("1", "A", 1)));
}

}  // namespace
}  // namespace tp::card
