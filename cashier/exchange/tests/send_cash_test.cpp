#include "exchange/send_cash_processor.h"

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using CashRows = std::vector<std::vector<std::string>>;

class SendCashTest : public qtest::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // Shift 1 is closed and has two accounts. Shift 2 is open, has an fr_id with leading zeros and
    // an empty kkm_info. The report test expects fr_id 123 for '00123' and -1 for the empty text,
    // and kkm_info null for '' but parsed JSON for shift 1.
    qtest::Exec(GlobalVars().CashDB,
               "INSERT INTO shifts (id, guid, date_open, date_close, closed, amount_kkm, fr_id, cash_summ_start_kkm, "
               "cash_summ_end_kkm, open_user_id, close_user_id, kkm_info, sended) VALUES "
               "(1, '{S1}', '2024-05-01 08:00:00', '2024-05-01 20:00:00', 1, 1500.5, '', 100, 200, 3, 4, "
               "'{\"kkm\":\"A\"}', 0),"
               "(2, '{S2}', '2024-05-02 08:00:00', NULL, 0, 10, '00123', 200, 0, 4, 0, '', 0);"
               "INSERT INTO shifts_amount (shift_id, account, cash_summ_start, cash_summ_end, amount) VALUES "
               "(1, '407', 100, 150, 50), (1, '408', 0, 1000.25, 1000.25), (2, '408', 1000.25, 1000.25, 0);");
  }
  // Inserts count payments of 10.5 into the given shift, in one transaction so that 600 rows cost
  // one commit.
  void AddCash(int count, std::int64_t shift = 1) {
    TSQLiteDB db(GlobalVars().CashDB);
    db.Connect().StartTransaction();
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(db.ExecSQL("INSERT INTO cash (shift_id, date_cash, amount, account, mean, operation_type, user_id) "
                             "VALUES (?, '2024-05-01 09:00:00', 10.5, '408', 1, 1, 3)",
                             {shift}));
    db.Connect().Commit();
  }
  // Every encashment goes to shift 1 with the same amounts, so the rows differ only by rowid.
  void AddEncash(int count) {
    TSQLiteDB db(GlobalVars().CashDB);
    db.Connect().StartTransaction();
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(db.ExecSQL("INSERT INTO encash (shift_id, amount, date_encash, account, encash_type, user_id, "
                             "encash_send_to, cash_summ_end, cash_summ_end_kkm) VALUES (1, 500, '2024-05-01 19:00:00', "
                             "'408', 2, 3, 5, 500.25, 501)"));
    db.Connect().Commit();
  }
  // The table name is pasted into the SQL, so callers pass only fixed table names. The count comes
  // back as text, e.g. "0".
  std::string Unsent(const std::string& table) {
    return qtest::Value(GlobalVars().CashDB, "SELECT COUNT(*) FROM " + table + " WHERE sended = 0");
  }
};

// With shift 1 already sent and no payments, only the open shift remains. The worker still
// succeeds and fires start and end, but posts no cash_info.
TEST_F(SendCashTest, AnOpenShiftAloneIsNotReported) {
  qtest::Exec(GlobalVars().CashDB, "UPDATE shifts SET sended = 1 WHERE id = 1");
  ASSERT_TRUE(Run(new TSendCashProcessor(1)));
  EXPECT_TRUE(Requests("cash_info").empty());
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "end"}));
}

// Two payments and one encashment on closed shift 1, plus the open shift 2, all go in the first
// request; at(0) throws if no request came.
TEST_F(SendCashTest, ReportOfShiftsAndMarking) {
  AddCash(2);
  AddEncash(1);
  ASSERT_TRUE(Run(new TSendCashProcessor(1)));
  const json r = Requests("cash_info").at(0);
  EXPECT_EQ(r["current_shift"], json::parse(R"({"id": 2, "guid": "{S2}", "date_open": "2024-05-02 08:00:00",
      "amount_kkm": 10.0, "fr_id": 123, "cash_summ_start_kkm": 200.0, "open_user_id": 4, "kkm_info": null,
      "amounts": {"408": {"rowid": 3, "cash_summ_start": 1000.25, "cash_summ_end": 1000.25, "amount": 0.0}}})"));
  // A closed shift with two accounts: one member with two entries.
  EXPECT_EQ(r["shifts"], json::parse(R"({"1": {"guid": "{S1}", "date_open": "2024-05-01 08:00:00",
      "date_close": "2024-05-01 20:00:00", "closed": true, "amount_kkm": 1500.5, "fr_id": -1,
      "cash_summ_start_kkm": 100.0, "cash_summ_end_kkm": 200.0, "open_user_id": 3, "close_user_id": 4,
      "kkm_info": {"kkm": "A"},
      "amounts": {"407": {"rowid": 1, "cash_summ_start": 100.0, "cash_summ_end": 150.0, "amount": 50.0},
                  "408": {"rowid": 2, "cash_summ_start": 0.0, "cash_summ_end": 1000.25, "amount": 1000.25}}}})"));
  EXPECT_EQ(r["cashes"][0], json::parse(R"({"rowid": 1, "shift_guid": "{S1}", "amount": 10.5,
      "date_cash": "2024-05-01 09:00:00", "user_id": 3, "mean": 1, "operation_type": 1, "account": "408"})"));
  EXPECT_EQ(r["encashes"], json::parse(R"([{"rowid": 1, "shift_guid": "{S1}", "amount": 500.0,
      "date_encash": "2024-05-01 19:00:00", "user_id": 3, "encash_send_to": 5, "encash_type": 2, "account": "408",
      "cash_summ_end": 500.25, "cash_summ_end_kkm": 501.0}])"));
  const std::string log = SenderLog();
  // The counts in the log are 2 payments, 1 encashment and 2 shifts, because the open shift counts
  // as unsent too.
  EXPECT_NE(log.find("Не отправленных оплат [2]"), std::string::npos);
  EXPECT_NE(log.find("Не отправленных внесений/выплат [1]"), std::string::npos);
  EXPECT_NE(log.find("Не отправленных смен [2]"), std::string::npos);
  EXPECT_NE(log.find("Информации о деньгах успешно отправлена"), std::string::npos);

  // Everything got a server id; the open shift stays unsent.
  EXPECT_EQ(qtest::Rows(GlobalVars().CashDB, "SELECT id, sended, server_id IS NOT NULL FROM shifts ORDER BY id"),
            (CashRows{{"1", "True", "1"}, {"2", "False", "1"}}));
  EXPECT_EQ(Unsent("cash"), "0");
  EXPECT_EQ(Unsent("encash"), "0");
  EXPECT_EQ(qtest::Value(GlobalVars().CashDB, "SELECT COUNT(*) FROM cash WHERE server_id IS NULL"), "0");
  // The next run has nothing but the open shift: no request.
  ASSERT_TRUE(Run(new TSendCashProcessor(2)));
  EXPECT_EQ(Requests("cash_info").size(), 1u);
}

// The open shift goes with every report and then once more when closed; the
// server knows it by its guid, so its number (the Z report's) stays put,
// also with a server started again.
TEST_F(SendCashTest, AShiftReportedAgainKeepsItsServerId) {
  // Re-reads the column on each call, so it sees what every run wrote.
  auto server_id = [] { return qtest::Value(GlobalVars().CashDB, "SELECT server_id FROM shifts WHERE id = 2"); };
  AddCash(1, 2);
  ASSERT_TRUE(Run(new TSendCashProcessor(1)));
  const std::string first = server_id();
  ASSERT_FALSE(first.empty());
  AddCash(1, 2);
  ASSERT_TRUE(Run(new TSendCashProcessor(2)));
  EXPECT_EQ(server_id(), first);
  point_.Restore(point_.Payments(), point_.NextServerId(), point_.ShiftIds());
  qtest::Exec(GlobalVars().CashDB, "UPDATE shifts SET closed = 1, date_close = '2024-05-02 20:00:00' WHERE id = 2");
  ASSERT_TRUE(Run(new TSendCashProcessor(3)));
  // The third request carries shift 2 under "shifts" once it is closed, and the reply marks it
  // sent.
  ASSERT_TRUE(Requests("cash_info").at(2)["shifts"].contains("2"));
  EXPECT_EQ(server_id(), first);
  EXPECT_EQ(qtest::Value(GlobalVars().CashDB, "SELECT sended FROM shifts WHERE id = 2"), "True");
  // Shift 1 is another shift: another number.
  EXPECT_NE(qtest::Value(GlobalVars().CashDB, "SELECT server_id FROM shifts WHERE id = 1"), first);
}

// 600 payments and 150 encashments need two runs: 500 and 100 in the first, the remaining 100 and
// 50 in the second.
TEST_F(SendCashTest, AtMostFiveHundredCashRowsAndOneHundredEncashmentsARun) {
  AddCash(600);
  AddEncash(150);
  ASSERT_TRUE(Run(new TSendCashProcessor(1)));
  EXPECT_EQ(Requests("cash_info").at(0)["cashes"].size(), 500u);
  EXPECT_EQ(Requests("cash_info").at(0)["encashes"].size(), 100u);
  EXPECT_EQ(Unsent("cash"), "100");
  EXPECT_EQ(Unsent("encash"), "50");
  ASSERT_TRUE(Run(new TSendCashProcessor(2)));
  const json second = Requests("cash_info").at(1);
  EXPECT_EQ(second["cashes"].size(), 100u);
  // The second run starts at rowid 501, so unsent rows go oldest first.
  EXPECT_EQ(second["cashes"][0]["rowid"], 501);
  EXPECT_EQ(second["encashes"].size(), 50u);
  // Shift 1 was sent by the first run and shift 2 is still open, so the second request has no
  // closed shifts.
  EXPECT_FALSE(second.contains("shifts"));
  EXPECT_EQ(Unsent("cash"), "0");
  EXPECT_EQ(Unsent("encash"), "0");
  // 753 stored rows: the first run's two shifts, 500 payments and 100 encashments, then the open
  // shift, 100 payments and 50 encashments of the second.
  EXPECT_EQ(point_.CashRows().size(), 1u + 1u + 500u + 100u + 1u + 100u + 50u);
}

// Only rowid 1 was reported, since row 2 was marked sent beforehand. Reply entries for row 2, for
// the unknown rowid 999, and those whose server_id or rowid is not a plain number leave the table
// unchanged.
TEST_F(SendCashTest, ReplyRowsNotReportedAreIgnored) {
  AddCash(2);
  qtest::Exec(GlobalVars().CashDB, "UPDATE cash SET sended = 1 WHERE rowid = 2");
  server_->Queue("cash_info", sim::GateReply::Json(json::parse(R"({"rc": 1,
      "cashes": [{"server_id": 71, "rowid": 1}, {"server_id": 72, "rowid": 2}, {"server_id": 73, "rowid": 999},
                 {"server_id": "1; DROP TABLE cash", "rowid": 1}, {"server_id": 74, "rowid": "1 OR 1=1"}],
      "shifts": [{"server_id": 81, "rowid": 2}],
      "current_shift": [{"server_id": 91, "rowid": 2}]})")));
  ASSERT_TRUE(Run(new TSendCashProcessor(1)));
  // Row 2 keeps an empty server_id although the reply names it.
  EXPECT_EQ(qtest::Rows(GlobalVars().CashDB, "SELECT rowid, sended, server_id FROM cash ORDER BY rowid"),
            (CashRows{{"1", "True", "71"}, {"2", "True", ""}}));
  // Shift 2 is open: "shifts" does not mark it; "current_shift" gives its id.
  EXPECT_EQ(qtest::Rows(GlobalVars().CashDB, "SELECT id, sended, server_id FROM shifts ORDER BY id"),
            (CashRows{{"1", "False", ""}, {"2", "False", "91"}}));
}

// A dropped connection makes Run return false, and no cash row or shift gets marked or numbered.
TEST_F(SendCashTest, AFailedPostMarksNothing) {
  AddCash(3);
  server_->Queue("cash_info", sim::GateReply::WithFault(sim::GateReply::Fault::Drop));
  EXPECT_FALSE(Run(new TSendCashProcessor(1)));
  EXPECT_EQ(Unsent("cash"), "3");
  EXPECT_EQ(qtest::Value(GlobalVars().CashDB, "SELECT COUNT(*) FROM shifts WHERE server_id IS NOT NULL"), "0");
}

}  // namespace
}  // namespace tp
