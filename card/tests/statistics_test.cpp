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
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    stat_ = std::make_unique<TDBStatistic>(dir_ / "plastic_cards.db");
    ASSERT_TRUE(stat_->CheckDB());
    stat_->SetPosType(1);
    stat_->SetPosID("00012345");
  }
  // Rows of a query as text values ("NULL" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    TSQLiteDB db(dir_ / "plastic_cards.db");
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    std::vector<std::vector<std::string>> rows;
    TGQuery& q = db.Query();
    while (!q.Eof()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).IsNull() ? "NULL" : q.Fields(i).AsString());
      rows.push_back(row);
      q.Next();
    }
    return rows;
  }
  void Exec(const std::string& sql) {
    TSQLiteDB db(dir_ / "plastic_cards.db");
    ASSERT_TRUE(db.ExecSQL(sql)) << db.LastError();
  }
  static TCardPayRow Sale(const std::string& rrn, const std::string& auth, int64_t amount,
                          const std::string& pan = "4276********5678") {
    TCardPayRow r;
    r.PayID = "[11,12]";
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
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('payments', 'shifts', 'reports')")[0][0],
            "3");
}

TEST_F(StatisticsTest, PosTypeReadsAsInteger) {
  TDBStatistic fresh(dir_ / "other.db");
  EXPECT_EQ(fresh.PosType(), -10);
  EXPECT_EQ(fresh.PosID(), "0");
  fresh.SetPosType(2);
  EXPECT_EQ(fresh.PosType(), 2);
}

TEST_F(StatisticsTest, SaleOpensAShiftRowWithThePosTypeAndId) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  EXPECT_EQ(Rows("SELECT id, pos_type, pos_id, closed + 0 FROM shifts"),
            (std::vector<std::vector<std::string>>{{"1", "1", "00012345", "0"}}));
  EXPECT_EQ(Rows("SELECT shift_id, pos_type, payments_id, date_in_pos, oper_code, amount, status, cancel_id, "
                 "cancel_server_id, pos_id FROM payments"),
            (std::vector<std::vector<std::string>>{
                {"1", "1", "[11,12]", "2026-12-12 10:20:30", "1", "10000", "1", "NULL", "NULL", "00012345"}}));
  // The next sale stays in the same shift.
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000002", "A2", 500)));
  EXPECT_EQ(Rows("SELECT count(*) FROM shifts")[0][0], "1");
}

TEST_F(StatisticsTest, StaleOpenShiftsAreClosedAsEmergency) {
  Exec("INSERT INTO shifts (id, pos_type) VALUES (5, 1); INSERT INTO shifts (id, pos_type) VALUES (7, 1);");
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 100)));
  EXPECT_EQ(Rows("SELECT shift_id FROM payments")[0][0], "7");
  EXPECT_EQ(Rows("SELECT id, closed + 0, emergency_closed + 0, date_in_term IS NOT NULL FROM shifts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"5", "1", "1", "1"}, {"7", "0", "0", "0"}}));
}

TEST_F(StatisticsTest, ShiftCloseClosesTheCurrentRowAndTheNextOperationOpensANewOne) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 100)));
  ASSERT_TRUE(stat_->InsertShift({2026, 12, 12, 23, 0, 0}, "00", "ИТОГО: 1,00 RUB", "cashier", 1, 100, -1));
  EXPECT_EQ(Rows("SELECT id, closed + 0, emergency_closed + 0, amount, transaction_count, date_in_pos, status, "
                 "resp_code_host FROM shifts"),
            (std::vector<std::vector<std::string>>{{"1", "1", "0", "100", "-1", "2026-12-12 23:00:00", "1", "00"}}));
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000002", "A2", 200)));
  EXPECT_EQ(Rows("SELECT shift_id FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  // A close with no open row opens one and closes it at once.
  ASSERT_TRUE(stat_->InsertShift({}, "00", "", "", 1, 0, -1));
  ASSERT_TRUE(stat_->InsertShift({}, "00", "", "", 1, 0, -1));
  EXPECT_EQ(Rows("SELECT count(*), sum(closed) FROM shifts")[0], (std::vector<std::string>{"3", "3"}));
}

TEST_F(StatisticsTest, ReturnFindsTheSaleOnlyWhenAllThreeMatch) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  Exec("UPDATE payments SET server_id = 777 WHERE id = 1");
  struct Case {
    const char* what;
    std::string rrn, auth;
    int64_t amount;
    const char* cancel_id;
    const char* cancel_server_id;
  };
  const std::vector<Case> cases = {{"match", "000000000001", "A1", 10000, "1", "777"},
                                   {"other rrn", "000000000009", "A1", 10000, "NULL", "NULL"},
                                   {"other auth", "000000000001", "B1", 10000, "NULL", "NULL"},
                                   {"other amount", "000000000001", "A1", 9999, "NULL", "NULL"},
                                   {"quote in rrn", "0' OR '1'='1", "A1", 10000, "NULL", "NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCardPayRow r = Sale("000000000050", "R1", 10000);
    r.OperCode = "29";
    ASSERT_TRUE(stat_->ReturnPay(c.rrn, c.auth, c.amount, r));
    const auto row = Rows("SELECT cancel_id, cancel_server_id, amount, payments_id, oper_code FROM payments "
                          "ORDER BY id DESC LIMIT 1")[0];
    EXPECT_EQ(row, (std::vector<std::string>{c.cancel_id, c.cancel_server_id, "-10000", "", "29"}));
  }
}

// A refund the cashier settled as made is written as each connector writes
// its own: Dualbridge's pointing at its sale, Microbridge's as an approved
// "Return" with its refund code and the money going back; made another way,
// it says so.
TEST_F(StatisticsTest, ARefundSettledByTheCashierIsWrittenAsTheConnectorsOwn) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000055", "A55", 32100)));
  ASSERT_TRUE(stat_->RefundSettled("000000000055", "A55", 32100, "2000-01-01 00:00:00"));
  stat_->SetPosType(2);
  stat_->SetPosID("0001234567");
  ASSERT_TRUE(stat_->RefundSettled("RRN000000077", "", 4500, "2000-01-01 00:00:00", 0, true));
  EXPECT_EQ(Rows("SELECT pos_type, payments_id, oper_code, amount, cancel_id, reference_num, auth_code, status, "
                 "resp_text FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "[11,12]", "1", "32100", "NULL", "000000000055", "A55", "1", "ОДОБРЕНО"},
                {"1", "", "29", "-32100", "1", "000000000055", "A55", "1", "Возврат подтвержден кассиром"},
                {"2", "Return", "14", "-4500", "NULL", "RRN000000077", "", "1", "Возврат выполнен другим способом"}}));
}

// The row the connector wrote before its answer was lost is not written
// again; another payment's refund of the same amount, or a row of a refund
// not approved, does not stand for this one.
TEST_F(StatisticsTest, ARefundSettledIsWrittenUnlessTheConnectorWroteThisOne) {
  struct Case {
    const char* name;
    int32_t pos_type;
    const char* other;  // the row there before: "" none, "own", "own refused", "other payment's"
    int64_t others_since;
    const char* rows;  // refund rows of 100.00 after the settlement
  } cases[] = {
      {"Dualbridge, none", 1, "", 0, "1"},
      {"Dualbridge, its own", 1, "own", 0, "1"},
      {"Dualbridge, its own refused", 1, "own refused", 0, "2"},
      {"Dualbridge, another payment's", 1, "other payment's", 1, "2"},
      {"Microbridge, none", 2, "", 0, "1"},
      {"Microbridge, its own", 2, "own", 0, "1"},
      {"Microbridge, its own refused", 2, "own refused", 0, "2"},
      {"Microbridge, another payment's", 2, "other payment's", 1, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM payments");
    stat_->SetPosType(c.pos_type);
    const bool dual = c.pos_type == 1;
    ASSERT_TRUE(stat_->InsertPay(Sale("000000000011", "A11", 10000)));
    ASSERT_TRUE(stat_->InsertPay(Sale("000000000022", "A22", 10000)));
    const std::string other = c.other;
    if (!other.empty()) {
      const bool own = other != "other payment's";
      TCardPayRow r = Sale("000000000099", "R99", 10000);
      r.Status = other == "own refused" ? 0 : 1;
      if (dual) {
        r.OperCode = "29";
        ASSERT_TRUE(stat_->ReturnPay(own ? "000000000011" : "000000000022", own ? "A11" : "A22", 10000, r));
      } else {
        r.PayID = "Return";
        r.OperCode = "14";
        r.Amount = -10000;
        ASSERT_TRUE(stat_->InsertPay(r));
      }
    }
    ASSERT_TRUE(stat_->RefundSettled("000000000011", "A11", 10000, "2000-01-01 00:00:00", c.others_since));
    EXPECT_EQ(Rows("SELECT count(*) FROM payments WHERE amount = -10000")[0][0], c.rows);
  }
}

// A row written for another refund the cashier settled is never taken for
// this one, however late it was written; the row written is told.
TEST_F(StatisticsTest, ARowClaimedByAnotherSettledRefundIsNotTakenForThisOne) {
  for (const int32_t pos_type : {1, 2}) {
    SCOPED_TRACE(pos_type);
    Exec("DELETE FROM payments");
    stat_->SetPosType(pos_type);
    int64_t first = -1, second = -1;
    ASSERT_TRUE(stat_->RefundSettled("000000000011", "", 10000, "2000-01-01 00:00:00", 0, false, {}, {}, &first));
    ASSERT_GT(first, 0);
    // Unclaimed, it would stand for a second refund of that amount (and be
    // told as the row taken).
    ASSERT_TRUE(stat_->RefundSettled("000000000022", "", 10000, "2000-01-01 00:00:00", 0, false, {}, {}, &second));
    EXPECT_EQ(second, first);
    ASSERT_TRUE(
        stat_->RefundSettled("000000000022", "", 10000, "2000-01-01 00:00:00", 0, false, "SELECT ?", {first}, &second));
    EXPECT_GT(second, first);
    EXPECT_EQ(Rows("SELECT id FROM payments WHERE amount = -10000 ORDER BY id"),
              (std::vector<std::vector<std::string>>{{std::to_string(first)}, {std::to_string(second)}}));
  }
}

// The connector's row of a newer refund whose answer was not kept is taken
// by an older refund of that amount settled first, and told, so the newer
// one settled after gets a row of its own: one row each in that order too.
TEST_F(StatisticsTest, ARowTakenForARefundIsToldSoTheNextGetsItsOwn) {
  for (const int32_t pos_type : {1, 2}) {
    SCOPED_TRACE(pos_type);
    Exec("DELETE FROM payments");
    stat_->SetPosType(pos_type);
    TCardPayRow r = Sale("000000000099", "R99", 10000);
    r.PayID = pos_type == 1 ? "" : "Return";
    r.OperCode = pos_type == 1 ? "29" : "14";
    r.Amount = -10000;
    ASSERT_TRUE(stat_->InsertPay(r));
    const std::string connectors = Rows("SELECT id FROM payments WHERE amount = -10000")[0][0];
    int64_t older = -1, newer = -1;
    ASSERT_TRUE(stat_->RefundSettled("000000000011", "", 10000, "2000-01-01 00:00:00", 0, false, {}, {}, &older));
    EXPECT_EQ(std::to_string(older), connectors);
    ASSERT_TRUE(
        stat_->RefundSettled("000000000022", "", 10000, "2000-01-01 00:00:00", 0, false, "SELECT ?", {older}, &newer));
    EXPECT_GT(newer, older);
    EXPECT_EQ(Rows("SELECT count(*) FROM payments WHERE amount = -10000")[0][0], "2");
  }
}

TEST_F(StatisticsTest, EmergencyCancelOnlyAfterTheSameCardsSaleWasTheLastRow) {
  ASSERT_TRUE(stat_->InsertPay(Sale("000000000001", "A1", 10000)));
  ASSERT_TRUE(stat_->InsertReport(63, 20, "report", "report"));  // reports do not count
  TCardPayRow c = Sale("000000000001", "A1", 10000);
  c.CardType = c.ClientName = c.AID = "";
  c.RespText = "АВТООТМЕНА";
  c.OperCode = "53";
  ASSERT_TRUE(stat_->EmergencyCancel(c));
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
  r.ClientReceipt = "O'Brien'; DROP TABLE payments; --\r\nИТОГО";
  r.PayID = "{\"a\":\"'\"}";
  ASSERT_TRUE(stat_->InsertPay(r));
  ASSERT_TRUE(stat_->InsertReport(63, 21, "it's", "x"));
  EXPECT_EQ(Rows("SELECT client_receipt, payments_id, PAN FROM payments")[0],
            (std::vector<std::string>{r.ClientReceipt, r.PayID, "4276********5678"}));
  EXPECT_EQ(Rows("SELECT type, subtype, client_receipt, pos_id, pos_type, shift_id FROM reports")[0],
            (std::vector<std::string>{"63", "21", "it's", "00012345", "NULL", "NULL"}));
}

TEST_F(StatisticsTest, AFailedWriteAnswersFalse) {
  Exec("DROP TABLE payments; DROP TABLE reports;");
  EXPECT_FALSE(stat_->InsertPay(Sale("1", "A", 1)));
  EXPECT_FALSE(stat_->InsertReport(63, 20, "", ""));
  EXPECT_FALSE(stat_->EmergencyCancel(Sale("1", "A", 1)));
}

}  // namespace
}  // namespace tp::card
