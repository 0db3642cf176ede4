/*
 * Tests the payment record's JSON reading and writing, the queued payment and receipt wrappers,
 * and TPayLifecycle, the object each test here uses to change the status of a payments row. The
 * record tests check that members given as texts or numbers read the same, that refunds come out
 * negated and that malformed members throw std::invalid_argument. The lifecycle tests build the
 * install databases in the fixture's directory and insert rows directly with SQL. Each then runs
 * steps through a TPayLifecycle over a TSQLiteDB connection and reads the stored rows back with
 * plain queries.
 */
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
  // Service, shift_id and payment_mean are given as texts and must come back as integers, amounts
  // may be numbers or texts, and the quoted unit is read back without its quotes.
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
  // With server_status, service, operation_type and quantity absent, the status defaults to the
  // not-processed code, service to -1, operation type to 1 and quantity to 1; the text NULL reads
  // as no unit.
  EXPECT_EQ(d.ServerStatus, StatusCode(TPayStatus::NotProcessed));
  EXPECT_EQ(d.Service, -1);
  EXPECT_EQ(d.OperationType, 1);
  EXPECT_EQ(d.Quantity.ToString(0), "1");
  EXPECT_FALSE(d.Unit.has_value());
}

// Operation type 3 marks a refund: the positive amounts 30 given in the JSON come back as -30.00.
TEST(PayRecord, RefundsAreNegatedAndBadValuesRefused) {
  json refund = {{"id", "P"}, {"receipt", "R"}, {"amount_pl", "30"}, {"amount_kl", "30"}, {"price", "30"},
                 {"operation_type", 3}};
  const TPayRecord r = TPayRecord::FromJson(refund);
  EXPECT_EQ(r.AmountPl.ToString(2), "-30.00");
  EXPECT_EQ(r.AmountKl.ToString(2), "-30.00");

  // Each case puts one bad value into an otherwise valid payment: an empty or null text, a
  // non-numeric text, a negative amount_kl, a fractional shift id or an empty kkm receipt; every
  // one must throw.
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
  // ToJson writes amounts and price as texts with two decimals, service as text, quantity as "1",
  // the unset acc as an empty text and the missing unit as the text NULL.
  EXPECT_EQ(JsonWrite(p, JsonOrder::Name, false),
            R"({"acc":"","amount_kl":"0.00","amount_pl":"12.50","date_pay":"2026-12-12 10:00:00","id":"G1",)"
            R"("kkm_receipt":-1,"operation_type":1,"payment_mean":2,"person_id":4,"price":"12.50",)"
            R"("quantity":"1","receipt":"2615123456141512345","server_status":-100,"service":"533",)"
            R"("settlement_account":"408","shift_id":9,"unit":"NULL"})");
  r.Unit = "кг";
  r.Quantity = Money::Parse("2.5");
  // Reading the written form and writing it again gives the same JSON; the unit goes back out
  // quoted and quantity 2.5 keeps its one decimal.
  const TPayRecord back = TPayRecord::FromJson(r.ToJson());
  EXPECT_EQ(back.ToJson(), r.ToJson());
  EXPECT_EQ(back.ToJson()["unit"], "'кг'");
  EXPECT_EQ(back.ToJson()["quantity"], "2.5");
}

// The queued payment: the page's values read once, its JSON form completed
// as it is stored, whatever form the page gave each value in.
TEST(PayRecord, QueuedPaymentKeepsThePagesFormsAndCompletesThem) {
  // The completion holds the values the cashier adds to a queued payment: person, settlement
  // account, operation type, payment mean, date and shift.
  TPayment::TCompletion c;
  c.PersonId = 3;
  c.SettlementAccount = "408";
  c.OperationType = 2;
  c.PaymentMean = 1;
  c.DatePay = "2026-12-12 10:00:00";
  c.ShiftId = 7;
  // In the first case the text amount 10.126 is stored as the number 10.13, with price, quantity 1
  // and unit NULL added. In the second, numbers stay numbers, the texts of price and quantity stay
  // texts, the unit is quoted and unknown members such as acc_param are kept.
  struct Case {
    const char* page;
    const char* stored;  // the JSON form after the completion
    const char* service;
    const char* amount;  // "" when the amount is no number
    bool not_fiscal;
  } cases[] = {
      {R"({"id":"1","receipt":"R1","service":"101","amount_pl":"10.126","amount_kl":"10"})",
       R"({"amount_kl":10.0,"amount_pl":10.13,"date_pay":"2026-12-12 10:00:00","id":"1","operation_type":2,)"
       R"("payment_mean":1,"person_id":3,"price":10.13,"quantity":1,"receipt":"R1","server_status":-100,)"
       R"("service":"101","settlement_account":"408","shift_id":7,"unit":"NULL"})",
       "101", "10.13", false},
      {R"({"id":"2","receipt":"R2","service":7,"amount_pl":5,"amount_kl":5,"unit":"кг","quantity":"2","price":"2.5",)"
       R"("not_fiscal":1,"acc_param":{"k":[1]}})",
       R"({"acc_param":{"k":[1]},"amount_kl":5.0,"amount_pl":5.0,"date_pay":"2026-12-12 10:00:00","id":"2",)"
       R"("not_fiscal":1,"operation_type":2,"payment_mean":1,"person_id":3,"price":"2.5","quantity":"2",)"
       R"("receipt":"R2","server_status":-100,"service":7,"settlement_account":"408","shift_id":7,"unit":"'кг'"})",
       "7", "5.00", true},
      // An amount that is no number stays as given: the insert refuses it.
      {R"({"id":"3","receipt":"R3","amount_pl":"x","unit":null,"not_fiscal":"true"})",
       R"({"amount_pl":"x","date_pay":"2026-12-12 10:00:00","id":"3","not_fiscal":"true","operation_type":2,)"
       R"("payment_mean":1,"person_id":3,"price":"x","quantity":1,"receipt":"R3","server_status":-100,)"
       R"("settlement_account":"408","shift_id":7,"unit":"NULL"})",
       "", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.page);
    TPayment p = TPayment::FromQueue(k.page);
    p.Complete(c);
    // Both sides go through the same writer, parser and writer in name order before being
    // compared, so neither side's own key order or number form can differ.
    EXPECT_EQ(JsonWrite(json::parse(JsonWrite(p.Json(), JsonOrder::Name, false)), JsonOrder::Name, false),
              JsonWrite(json::parse(k.stored), JsonOrder::Name, false));
    EXPECT_EQ(p.Service(), k.service);
    bool ok = false;
    // AmountPl reports through ok whether the amount read as a number; the third case's "x" leaves
    // ok false and is compared as an empty text.
    const Money amount = p.AmountPl(&ok);
    EXPECT_EQ(ok ? amount.ToString(2) : std::string(), k.amount);
    EXPECT_EQ(p.NotFiscal(), k.not_fiscal);
    EXPECT_EQ(p.OperationType(), 2);
  }
  // Without Complete, only the set members are added: card info nests under
  // acc_param.pay_card_info, ToSend stores -10 and the kkm receipt is stored as 12.
  TPayment p = TPayment::FromQueue(R"({"id":"4","receipt":"R4"})");
  p.SetCardInfo({{"pan", "4111"}});
  p.SetStatus(TPayStatus::ToSend);
  p.SetKkmReceipt(12);
  EXPECT_EQ(JsonWrite(p.Json(), JsonOrder::Name, false),
            R"({"acc_param":{"pay_card_info":{"pan":"4111"}},"id":"4","kkm_receipt":12,"receipt":"R4",)"
            R"("server_status":-10})");
  // Input that is not a JSON object throws: an array, a string, broken text and empty text.
  for (const char* bad : {"[]", "\"x\"", "{", ""}) EXPECT_THROW(TPayment::FromQueue(bad), std::invalid_argument) << bad;
}

TEST(PayRecord, QueuedReceiptTypeCheckAndMarks) {
  // The check type given as the text "2" reads as 2, and Fiscal() is true before any check is
  // filled.
  TPayReceipt r = TPayReceipt::FromQueue(R"({"check_param":{"type":"2","x":1},"service_full_name":"ООО"})");
  EXPECT_EQ(r.Type(), 2);
  EXPECT_TRUE(r.Fiscal());
  EXPECT_EQ(r.ServiceFullName(), "ООО");
  EXPECT_FALSE(r.Empty());
  TPayReceipt::TCheck check;
  check.Fiscal = false;
  check.Type = 2;
  check.MeansOfPayment = 3;
  check.DefaultTax = 4;
  check.ProviderInn = "7701";
  // FillCheck merges into check_param and keeps the existing member x. It puts the tax type and
  // provider INN under register_param and adds department -1, number 0 and an empty title.
  r.FillCheck(check);
  r.SetDate("12.12.2026 10:00:00");
  r.SetFrDisabled();
  r.SetDocNumber(-1);
  // Fiscal() now reflects the filled check's false flag; SetFrDisabled and SetDocNumber write into
  // kkm_info.
  EXPECT_FALSE(r.Fiscal());
  EXPECT_EQ(JsonWrite(r.Json(), JsonOrder::Name, false),
            R"({"check_param":{"department":-1,"fiscal":false,"means_of_payment":3,"number":0,)"
            R"("register_param":{"KKMTaxTypeNumber":4,"ProviderInn":"7701"},"title":"","type":2,"x":1},)"
            R"("date_pay":"12.12.2026 10:00:00","kkm_info":{"doc_number":-1,"fr_disabled":true},)"
            R"("service_full_name":"ООО"})");
  // An empty object is Empty with type 1. A non-numeric type throws only when Type() reads it,
  // while a non-object throws already in FromQueue.
  EXPECT_TRUE(TPayReceipt::FromQueue("{}").Empty());
  EXPECT_EQ(TPayReceipt::FromQueue("{}").Type(), 1);
  EXPECT_THROW(TPayReceipt::FromQueue(R"({"check_param":{"type":"x"}})").Type(), std::invalid_argument);
  EXPECT_THROW(TPayReceipt::FromQueue("[1]"), std::invalid_argument);
}

// ---- the one writer of the status ----

class PayLifecycleTest : public test::DBTest {
 protected:
  // Every test starts from freshly created install databases and works on payments.db in the
  // fixture directory.
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    pdb = db + "payments.db";
  }
  // Inserts a row at any status directly through SQL, bypassing TPayLifecycle; receipt is "R" plus
  // the id, the amounts are 100, the shift is 1 and a server_id of 0 stores NULL.
  void AddRow(const std::string& id, std::int64_t status, std::int64_t server_id = 0) {
    Exec(pdb, "INSERT INTO payments (id, receipt, service, acc, date_pay, server_status, amount_pl, amount_kl, "
              "shift_id, person_id, price, server_id) VALUES ('" + id + "', 'R" + id + "', 101, '9001', "
              "'2026-12-12 10:00:00', " + std::to_string(status) + ", 100, 100, 1, 1, 100, " +
              (server_id ? std::to_string(server_id) : std::string("NULL")) + ")");
  }
  // Returns the stored status as text, or "gone" when the row no longer exists.
  std::string Status(const std::string& id) {
    const auto rows = Rows(pdb, "SELECT server_status FROM payments WHERE id = '" + id + "'");
    return rows.empty() ? "gone" : rows.front();
  }
  std::string pdb;
};

// Each step moves a row only from the status it expects; from any other it
// changes nothing and says so.
TEST_F(PayLifecycleTest, EachStepMovesOnlyFromTheStatusItExpects) {
  // The statuses mix ones set on the cashier's side and ones the server gives; every step is tried
  // from each of them on a fresh row.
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
  // n gives each attempt its own id, so the 5 steps times 9 statuses make 45 separate rows.
  int n = 0;
  for (const Step& s : steps) {
    for (const std::int64_t from : statuses) {
      const std::string id = std::to_string(++n);
      AddRow(id, from);
      TSQLiteDB conn(pdb);
      TPayLifecycle life(conn);
      // The step must return true exactly when the row was at its expected status, and must leave
      // any other row as it was.
      const bool moved = s.run(life, id);
      EXPECT_EQ(moved, from == s.from) << s.name << " from " << from;
      EXPECT_EQ(Status(id), from == s.from ? s.to : std::to_string(from)) << s.name << " from " << from;
    }
  }
  // Row 1 is the finish step from -100, which stores kkm receipt 7 and shift 3.
  EXPECT_EQ(Rows(pdb, "SELECT kkm_receipt, shift_id FROM payments WHERE id = '1'"), std::vector<std::string>{"7|3"});
}

TEST_F(PayLifecycleTest, FinishKeepsTheShiftWhenNoneIsGiven) {
  AddRow("1", -100);
  TSQLiteDB conn(pdb);
  EXPECT_TRUE(TPayLifecycle(conn).Finish("1", "R1", 12, std::nullopt));
  // The second call finds the row no longer at -100; with no shift given, the shift stays 1 from
  // AddRow.
  EXPECT_FALSE(TPayLifecycle(conn).Finish("1", "R1", 13, std::nullopt));  // never twice
  EXPECT_EQ(Rows(pdb, "SELECT server_status, kkm_receipt, shift_id FROM payments"),
            std::vector<std::string>{"-10|12|1"});
}

TEST_F(PayLifecycleTest, AStepInsideTheCallersTransactionGoesWithIt) {
  AddRow("1", -100);
  TSQLiteDB conn(pdb);
  // Finish joins the transaction already open on the connection, so the rollback also undoes its
  // status change.
  conn.Connect().StartTransaction();
  EXPECT_TRUE(TPayLifecycle(conn).Finish("1", "R1", 7, std::nullopt));
  conn.Connect().Rollback();
  EXPECT_EQ(Status("1"), "-100");
}

TEST_F(PayLifecycleTest, InsertStoresOnlyAtMinus100) {
  // Insert stores the record at -100, writes settlement_account into the account column and stores
  // the unit without quotes.
  TPayRecord r = TPayRecord::FromJson({{"id", "N"}, {"receipt", "RN"}, {"amount_pl", "5"}, {"amount_kl", "5"},
                                       {"price", "5"}, {"unit", "'шт'"}, {"settlement_account", "407"}});
  TSQLiteDB conn(pdb);
  TPayLifecycle(conn).Insert(r);
  EXPECT_EQ(Rows(pdb, "SELECT server_status, amount_pl, unit, account, quantity FROM payments"),
            std::vector<std::string>{"-100|5|шт|407|1"});
  // A record at any other status throws and stores nothing, leaving one row.
  r.Id = "M";
  r.ServerStatus = -10;
  EXPECT_THROW(TPayLifecycle(conn).Insert(r), std::invalid_argument);
  EXPECT_EQ(Count(pdb, "SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(PayLifecycleTest, CancelOnceAndOnlyAPaymentTheServerHolds) {
  // Only row 1, at status 10 with server id 500, can be cancelled; row 2 at -10 has no server id
  // and row 3 at -105 is a cancellation itself.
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
  // Cancel returns the rowid of the new cancellation row, or 0 when it cancelled nothing.
  const std::int64_t rowid = cancel("1");
  ASSERT_GT(rowid, 0);
  EXPECT_EQ(cancel("1"), 0);  // already cancelled
  EXPECT_EQ(cancel("2"), 0);  // not yet the server's
  EXPECT_EQ(cancel("3"), 0);  // a cancellation row
  // The original moves to 105 and keeps server id 500, and its cancel_id points to the new row's
  // rowid. The new row C1 gets -105, the negated amount -100, the given server id 900 and kkm
  // receipt 44.
  EXPECT_EQ(Rows(pdb, "SELECT id, server_status, amount_pl, server_id, kkm_receipt, cancel_id = " +
                          std::to_string(rowid) + " FROM payments WHERE id IN ('1', 'C1') ORDER BY id"),
            (std::vector<std::string>{"1|105|100|500||1", "C1|-105|-100|900|44|"}));
  // Three rows from AddRow plus the one cancellation row.
  EXPECT_EQ(Count(pdb, "SELECT COUNT(*) FROM payments"), 4);
}

TEST_F(PayLifecycleTest, PollAndRequestTouchOnlyStatusesOfTheServer) {
  AddRow("1", 10, 500);
  AddRow("2", -105, 500);  // a cancellation row may carry the same server id
  AddRow("3", 1001, 501);
  TSQLiteDB conn(pdb);
  TPayLifecycle life(conn);
  // RequestStatus moves the row with that server id to 1001 and returns the count, 1, skipping the
  // -105 row that shares the id.
  EXPECT_EQ(life.RequestStatus(500), 1);
  EXPECT_EQ(Status("1"), "1001");
  EXPECT_EQ(Status("2"), "-105");
  // Each pair maps a server id to the status polled for it; the -105 row sharing id 500 is again
  // left alone.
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
  // ReturnRefused moves each -11 row back to -10 and returns their count, 2, while the -109 row
  // stays.
  EXPECT_EQ(TPayLifecycle(conn).ReturnRefused(), 2);
  EXPECT_EQ(Rows(pdb, "SELECT server_status FROM payments ORDER BY id"), (std::vector<std::string>{"-10", "-10", "-109"}));
  // Row 1 is at -10 again, yet StoreAccepted with status 12 throws.
  EXPECT_THROW(TPayLifecycle(conn).StoreAccepted("1", "R1", 1, 12), std::invalid_argument);
}

}  // namespace
}  // namespace tp
