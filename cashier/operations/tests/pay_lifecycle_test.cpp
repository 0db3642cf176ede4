#include "operations/pay_lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "db_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/json_writer.h"

namespace tp {
namespace {

using nlohmann::json;

// ---- the record and its JSON form ----

TEST(PayRecord, ReadsNumbersAsNumbersOrTexts) {
  const json pay = {{"id", "P1"},          {"receipt", "R1"},       {"service", "101"},     {"acc", "9001"},
                    {"date_pay", "2026-12-12 10:00:00"},            {"server_status", -100}, {"amount_pl", 100.5},
                    {"amount_kl", "100.00"}, {"shift_id", "7"},     {"quantity", 2},        {"price", "50.25"},
                    {"unit", "'шт'"},      {"operation_type", 1},   {"payment_mean", "2"},  {"kkm_receipt", -1},
                    {"person_id", 3},      {"settlement_account", "408"}};
  const TPayRecord r = TPayRecord::FromJson(pay);
  EXPECT_EQ(r.Service, 101);
  EXPECT_EQ(r.ShiftId, 7);
  EXPECT_EQ(r.PaymentMean, 2);
  EXPECT_EQ(r.AmountPl.ToString(2), "100.50");
  EXPECT_EQ(r.Quantity.ToString(3), "2.000");
  EXPECT_EQ(r.Unit, std::optional<std::string>("шт"));
  EXPECT_EQ(r.Account, "408");
  // Absent members take their defaults.
  const TPayRecord d = TPayRecord::FromJson({{"id", "P"}, {"receipt", "R"}, {"amount_pl", "1"}, {"amount_kl", "1"},
                                             {"price", "1"}, {"unit", "NULL"}});
  EXPECT_EQ(d.ServerStatus, StatusCode(TPayStatus::NotProcessed));
  EXPECT_EQ(d.Service, -1);
  EXPECT_EQ(d.OperationType, 1);
  EXPECT_EQ(d.Quantity.ToString(0), "1");
  EXPECT_FALSE(d.Unit.has_value());
}

TEST(PayRecord, RefundsAreNegatedAndBadValuesRefused) {
  json refund = {{"id", "P"}, {"receipt", "R"}, {"amount_pl", "30"}, {"amount_kl", "30"}, {"price", "30"},
                 {"operation_type", 3}};
  const TPayRecord r = TPayRecord::FromJson(refund);
  EXPECT_EQ(r.AmountPl.ToString(2), "-30.00");
  EXPECT_EQ(r.AmountKl.ToString(2), "-30.00");

  struct Case {
    const char* key;
    json value;
  } cases[] = {{"id", ""},           {"receipt", nullptr},   {"service", "10x"},    {"amount_pl", "10 руб"},
               {"amount_kl", "-1"},  {"price", nullptr},     {"shift_id", 1.5},     {"kkm_receipt", ""}};
  for (const Case& c : cases) {
    json pay = {{"id", "P"}, {"receipt", "R"}, {"amount_pl", "1"}, {"amount_kl", "1"}, {"price", "1"}};
    pay[c.key] = c.value;
    EXPECT_THROW(TPayRecord::FromJson(pay), std::invalid_argument) << c.key;
  }
}

TEST(PayRecord, JsonFormIsTheStoredOneAndReadsBack) {
  TPayRecord r;
  r.Id = "G1";
  r.Receipt = "2615123456141512345";
  r.Service = 533;
  r.DatePay = "2026-12-12 10:00:00";
  r.AmountPl = Money::Parse("12.5");
  r.Price = r.AmountPl;
  r.PersonId = 4;
  r.Account = "408";
  r.PaymentMean = 2;
  r.ShiftId = 9;
  r.KkmReceipt = -1;
  const json p = r.ToJson();
  EXPECT_EQ(JsonWrite(p, JsonOrder::Name, false),
            R"({"acc":"","amount_kl":"0.00","amount_pl":"12.50","date_pay":"2026-12-12 10:00:00","id":"G1",)"
            R"("kkm_receipt":-1,"operation_type":1,"payment_mean":2,"person_id":4,"price":"12.50",)"
            R"("quantity":"1","receipt":"2615123456141512345","server_status":-100,"service":"533",)"
            R"("settlement_account":"408","shift_id":9,"unit":"NULL"})");
  r.Unit = "кг";
  r.Quantity = Money::Parse("2.5");
  const TPayRecord back = TPayRecord::FromJson(r.ToJson());
  EXPECT_EQ(back.ToJson(), r.ToJson());
  EXPECT_EQ(back.ToJson()["unit"], "'кг'");
  EXPECT_EQ(back.ToJson()["quantity"], "2.5");
}

// ---- the one writer of the status ----

class PayLifecycleTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    pdb = db + "payments.db";
  }
  void AddRow(const std::string& id, std::int64_t status, std::int64_t server_id = 0) {
    Exec(pdb, "INSERT INTO payments (id, receipt, service, acc, date_pay, server_status, amount_pl, amount_kl, "
              "shift_id, person_id, price, server_id) VALUES ('" + id + "', 'R" + id + "', 101, '9001', "
              "'2026-12-12 10:00:00', " + std::to_string(status) + ", 100, 100, 1, 1, 100, " +
              (server_id ? std::to_string(server_id) : std::string("NULL")) + ")");
  }
  std::string Status(const std::string& id) {
    const auto rows = Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'");
    return rows.empty() ? "gone" : rows.front();
  }
  std::string pdb;
};

// Each step moves a row only from the status it expects; from any other it
// changes nothing and says so.
TEST_F(PayLifecycleTest, EachStepMovesOnlyFromTheStatusItExpects) {
  const std::int64_t statuses[] = {-100, -10, -11, -109, -105, 10, 11, 105, 1001};
  struct Step {
    const char* name;
    std::int64_t from;
    std::string to;
    std::function<bool(TPayLifecycle&, const std::string&)> run;
  } steps[] = {
      {"finish", -100, "-10", [](TPayLifecycle& l, const std::string& id) { return l.Finish(id, "R" + id, 7, 3); }},
      {"delete", -100, "gone", [](TPayLifecycle& l, const std::string& id) { return l.DeleteUnprocessed(id, "R" + id); }},
      {"incorrect", -10, "-109", [](TPayLifecycle& l, const std::string& id) { return l.MarkIncorrect(id, "R" + id); }},
      {"refused", -10, "-11", [](TPayLifecycle& l, const std::string& id) { return l.MarkRefused(id, "R" + id); }},
      {"accepted", -10, "11",
       [](TPayLifecycle& l, const std::string& id) { return l.StoreAccepted(id, "R" + id, 5000, 11); }},
  };
  int n = 0;
  for (const Step& s : steps) {
    for (const std::int64_t from : statuses) {
      const std::string id = std::to_string(++n);
      AddRow(id, from);
      TSQLiteDB conn(pdb);
      TPayLifecycle life(conn);
      const bool moved = s.run(life, id);
      EXPECT_EQ(moved, from == s.from) << s.name << " from " << from;
      EXPECT_EQ(Status(id), from == s.from ? s.to : std::to_string(from)) << s.name << " from " << from;
    }
  }
  EXPECT_EQ(Rows(pdb, "SELECT kkm_receipt, shift_id FROM payments WHERE id = '1'"), std::vector<std::string>{"7|3"});
}

TEST_F(PayLifecycleTest, FinishKeepsTheShiftWhenNoneIsGiven) {
  AddRow("1", -100);
  TSQLiteDB conn(pdb);
  EXPECT_TRUE(TPayLifecycle(conn).Finish("1", "R1", 12, std::nullopt));
  EXPECT_FALSE(TPayLifecycle(conn).Finish("1", "R1", 13, std::nullopt));  // never twice
  EXPECT_EQ(Rows(pdb, "SELECT server_status, kkm_receipt, shift_id FROM payments"),
            std::vector<std::string>{"-10|12|1"});
}

TEST_F(PayLifecycleTest, AStepInsideTheCallersTransactionGoesWithIt) {
  AddRow("1", -100);
  TSQLiteDB conn(pdb);
  conn.Connect().StartTransaction();
  EXPECT_TRUE(TPayLifecycle(conn).Finish("1", "R1", 7, std::nullopt));
  conn.Connect().Rollback();
  EXPECT_EQ(Status("1"), "-100");
}

TEST_F(PayLifecycleTest, InsertStoresOnlyAtMinus100) {
  TPayRecord r = TPayRecord::FromJson({{"id", "N"}, {"receipt", "RN"}, {"amount_pl", "5"}, {"amount_kl", "5"},
                                       {"price", "5"}, {"unit", "'шт'"}, {"settlement_account", "407"}});
  TSQLiteDB conn(pdb);
  TPayLifecycle(conn).Insert(r);
  EXPECT_EQ(Rows(pdb, "SELECT server_status, amount_pl, unit, account, quantity FROM payments"),
            std::vector<std::string>{"-100|5|шт|407|1"});
  r.Id = "M";
  r.ServerStatus = -10;
  EXPECT_THROW(TPayLifecycle(conn).Insert(r), std::invalid_argument);
  EXPECT_EQ(Count(pdb, "SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(PayLifecycleTest, CancelOnceAndOnlyAPaymentTheServerHolds) {
  AddRow("1", 10, 500);
  AddRow("2", -10);
  AddRow("3", -105, 501);
  TSQLiteDB conn(pdb);
  TPayLifecycle life(conn);
  auto cancel = [&](const std::string& id) {
    TPayLifecycle::TCancel c;
    c.Id = id;
    c.Receipt = "R" + id;
    c.NewId = "C" + id;
    c.ServerId = std::int64_t{900};
    c.ShiftId = 2;
    c.KkmReceipt = 44;
    return life.Cancel("main", c);
  };
  const std::int64_t rowid = cancel("1");
  ASSERT_GT(rowid, 0);
  EXPECT_EQ(cancel("1"), 0);  // already cancelled
  EXPECT_EQ(cancel("2"), 0);  // not yet the server's
  EXPECT_EQ(cancel("3"), 0);  // a cancellation row
  EXPECT_EQ(Rows(pdb, "SELECT id, server_status, amount_pl, server_id, kkm_receipt, cancel_id = " +
                          std::to_string(rowid) + " FROM payments WHERE id IN ('1', 'C1') ORDER BY id"),
            (std::vector<std::string>{"1|105|100|500||1", "C1|-105|-100|900|44|"}));
  EXPECT_EQ(Count(pdb, "SELECT COUNT(*) FROM payments"), 4);
}

TEST_F(PayLifecycleTest, PollAndRequestTouchOnlyStatusesOfTheServer) {
  AddRow("1", 10, 500);
  AddRow("2", -105, 500);  // a cancellation row may carry the same server id
  AddRow("3", 1001, 501);
  TSQLiteDB conn(pdb);
  TPayLifecycle life(conn);
  EXPECT_EQ(life.RequestStatus(500), 1);
  EXPECT_EQ(Status("1"), "1001");
  EXPECT_EQ(Status("2"), "-105");
  life.StorePolled({{500, 2}, {501, 105}});
  EXPECT_EQ(Status("1"), "2");
  EXPECT_EQ(Status("2"), "-105");
  EXPECT_EQ(Status("3"), "105");
  // A status that is not the server's stores nothing of the batch.
  EXPECT_THROW(life.StorePolled({{500, 3}, {501, -10}}), std::invalid_argument);
  EXPECT_EQ(Status("1"), "2");
  EXPECT_EQ(Status("3"), "105");
}

TEST_F(PayLifecycleTest, RefusedPaymentsReturnToTheUpload) {
  AddRow("1", -11);
  AddRow("2", -11);
  AddRow("3", -109);
  TSQLiteDB conn(pdb);
  EXPECT_EQ(TPayLifecycle(conn).ReturnRefused(), 2);
  EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments ORDER BY id"), (std::vector<std::string>{"-10", "-10", "-109"}));
  EXPECT_THROW(TPayLifecycle(conn).StoreAccepted("1", "R1", 1, 12), std::invalid_argument);
}

}  // namespace
}  // namespace tp
