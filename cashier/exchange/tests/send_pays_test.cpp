/*
 * Drives TSendPaysProcessor through the worker fixture against a simulated point server, then
 * checks what each run sent and what it wrote back. Each test fills the payments, payments_param
 * and ofd_param tables through Add and runs one or more processors. It then inspects the captured
 * requests, the queued follow-up commands, the server_status column and the sender log. The
 * processor takes rows at -10 whose shift exists, sends them in batches, and queues itself again
 * while rows remain. A second fixture checks how TBalanceProcessor::UpdateBalance turns a balance
 * object into information_terminal rows and terminal ini values.
 */
#include "exchange/send_pays_processor.h"

#include <gtest/gtest.h>

#include "exchange/balance_processor.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "queue_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using PaysRows = std::vector<std::vector<std::string>>;

// The defaults describe one payment the processor will pick up: status -10, on shift 1, which
// SetUp inserts. Tests override single fields with designated initializers.
struct Pay {
  std::string id = "", receipt = "";
  std::string amount_pl = "100";
  std::string amount_kl = "98.5";
  std::string service = "15";
  std::int64_t shift_id = 1;
  std::int64_t status = -10;
  std::string acc = "79001234567";
  std::string date_pay = "2024-05-01 10:00:00";
  std::string acc_param = "{\"fio\":\"Иванов\"}";
  std::string receipt_param = "{\"lines\":[\"a\"]}";
  std::string ofd = "";  // no row when empty
};

class SendPaysTest : public qtest::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // Shift 1 carries guid {G1}, which ItemMembers expects as encash_guid. A payment whose
    // shift_id matches neither row, such as 9, is skipped by the processor.
    qtest::Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open, closed) VALUES (1, '{G1}', '2024-05-01 08:00:00', 0), "
                                     "(2, '{G2}', '2024-04-30 08:00:00', 1)");
  }

  // Writes one payment the way the processor reads it, with person_id 7, account '407' and price 0
  // fixed for every row. The ofd_param row is written only when ofd is set, so tests can check
  // that ofd_info is then left out.
  void Add(const Pay& p) {
    qtest::Exec(GlobalVars().PaymentsDB,
               "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, "
               "person_id, server_status, account, price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 7, ?, '407', 0)",
               {p.id, p.receipt, p.service, p.acc, p.date_pay, p.amount_pl, p.amount_kl, p.shift_id, p.status});
    qtest::Exec(GlobalVars().PaymentsParamDB,
               "INSERT INTO payments_param (id, receipt, acc_param, receipt_param) VALUES (?, ?, ?, ?)",
               {p.id, p.receipt, p.acc_param, p.receipt_param});
    if (!p.ofd.empty())
      qtest::Exec(GlobalVars().PaymentsParamDB, "INSERT INTO ofd_param (id, receipt, ofd_param) VALUES (?, ?, ?)",
                 {p.id, p.receipt, p.ofd});
  }

  // Returns server_status as text, so every comparison is against strings such as "-10".
  std::string Status(const std::string& id) {
    return qtest::Value(GlobalVars().PaymentsDB, "SELECT server_status FROM payments WHERE id = ?", {id});
  }

  // Keeps the ids in request order, which the batch tests compare exactly.
  std::vector<std::string> SentIds(const json& request) {
    std::vector<std::string> ids;
    for (const auto& item : request["pays"]) ids.push_back(item["id"]);
    return ids;
  }

  // The body of the point's certificate, read here as the server reads it.
  static std::string CertificateBody() {
    const std::string pem = test::ReadFileText(GlobalVars().CertFile);
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Adding the marker length to find(begin) points just past the begin marker. The substring
    // runs to the end marker, and trimming whitespace on both sides makes the body match what the
    // simulated server signs with.
    const std::size_t b = pem.find(begin) + begin.size();
    std::string body = pem.substr(b, pem.find(end) - b);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.erase(0, 1);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    return body;
  }
};

// Fixed expected values pin PaySign's output for Cyrillic account text, a fractional amount and an
// empty certificate body. Any change in how the fields are combined shows up here.
TEST(PaySignTest, FixtureSigns) {
  const std::string body = "MIIBfixture/body+==";
  EXPECT_EQ(TSendPaysProcessor::PaySign("p1", "r1", "79001234567", 100, "2024-05-01 10:00:00",
                                        "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", body),
            "CBD4CCC18C0DB98F8DC6C71AED283621");
  EXPECT_EQ(TSendPaysProcessor::PaySign("p2", "r2", "Лицевой счёт 15", 1234.5, "2024-05-01 23:59:59", "{G}", body),
            "1855B5403EA82E887E2BE6404EAA99C8");
  EXPECT_EQ(TSendPaysProcessor::PaySign("p3", "r3", "a", 0.1, "2024-05-01 00:00:00", "{G}", ""),
            "D99E10D86F13852533B89480F214DA48");
}

// Ids count down from pay100 while rows go in one by one. Expecting pay100..pay91 first therefore
// shows that batches follow insertion order rather than id order.
TEST_F(SendPaysTest, TwentyFiveWaitingPaymentsGoInBatchesOfTenOldestFirst) {
  point_.SetCertificateBody(CertificateBody());  // the server checks every sign
  // Inserted in an order where the ids do not follow the rows.
  for (int i = 0; i < 25; ++i) {
    Pay p;
    p.id = "pay" + std::to_string(100 - i);
    p.receipt = "r" + std::to_string(i);
    Add(p);
  }
  // A row already at 10 and a row on a missing shift must both be skipped, so the logged count is
  // 25, not 27.
  Add({.id = "sent", .receipt = "r", .status = 10});
  Add({.id = "noshift", .receipt = "r", .shift_id = 9});

  // The first run sends the default batch of ten. Because 15 rows remain, it queues one more
  // stSendPays command.
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  auto sent = Requests("pays");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("pay" + std::to_string(100 - i));
  EXPECT_EQ(SentIds(sent[0]), expected);
  EXPECT_EQ(queued_, (std::vector<std::pair<TSendType, std::string>>{{stSendPays, ""}}));
  EXPECT_EQ(Status("pay100"), "10");
  // The server_id written back comes from the simulated server's reply for that item.
  EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT server_id FROM payments WHERE id = 'pay100'"), "1001");
  // pay90 is the eleventh row inserted, so it is still waiting after the first batch of ten.
  EXPECT_EQ(Status("pay90"), "-10");

  // Runs two and three send pay90..pay81 and then the last five rows, since 25 = 10 + 10 + 5.
  ASSERT_TRUE(Run(new TSendPaysProcessor(2)));
  ASSERT_TRUE(Run(new TSendPaysProcessor(3)));
  sent = Requests("pays");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(SentIds(sent[1]).front(), "pay90");
  EXPECT_EQ(sent[2]["pays"].size(), 5u);
  EXPECT_EQ(queued_.size(), 2u);  // no follow-up after the last batch
  EXPECT_EQ(point_.Payments().size(), 25u);
  // 26 is the 25 rows sent here plus the one inserted already at status 10.
  EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT COUNT(*) FROM payments WHERE server_status = 10"), "26");
  // A payment whose shift is missing is neither counted nor sent.
  EXPECT_EQ(Status("noshift"), "-10");

  // Nothing left: no request, the command is done.
  events_.clear();
  // With no row left at -10, the run makes no request and emits only the start and end events.
  ASSERT_TRUE(Run(new TSendPaysProcessor(4)));
  EXPECT_EQ(Requests("pays").size(), 3u);
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "end"}));
  const std::string log = SenderLog();
  EXPECT_NE(log.find("Обнаружено [25] платежей для отправки, начинаем отправку"), std::string::npos);
  EXPECT_NE(log.find("Остались неотправленные платежи, устанавливаем комманду отправки платежей"), std::string::npos);
  EXPECT_NE(log.find("Все платежи успешно отправлены в систему"), std::string::npos);
}

TEST_F(SendPaysTest, ASignOverAnotherCertificateIsRefused) {
  // Appending one character to the certificate body makes the server's sign check fail for the
  // item.
  point_.SetCertificateBody(CertificateBody() + "x");
  Add({.id = "p", .receipt = "r"});
  // The refusal is settled: the payment leaves the upload and the command is done.
  EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
  // The refused payment moves to -11 and so leaves the waiting set, while the run still reports
  // success.
  EXPECT_EQ(Status("p"), "-11");
  EXPECT_TRUE(point_.Payments().empty());
}

TEST_F(SendPaysTest, RefusedPaymentsLeaveTheBatchesAndReturnOnceAtTheNextStart) {
  // SendPaysCoint in the sender ini sets the batch size to 2.
  test::SetSenderIni("main", "SendPaysCoint", "2");
  for (const char* id : {"bad1", "bad2", "ok1", "ok2", "ok3"}) Add({.id = id, .receipt = "r"});
  // The simulator answers status 12 for these ids, which the processor stores as -11.
  point_.SetStatusFor("bad1", 12);
  point_.SetStatusFor("bad2", 12);
  // The refused pair goes once; the rest moves on batch by batch.
  EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
  EXPECT_TRUE(Run(new TSendPaysProcessor(2)));
  EXPECT_TRUE(Run(new TSendPaysProcessor(3)));
  const auto sent = Requests("pays");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(SentIds(sent[0]), (std::vector<std::string>{"bad1", "bad2"}));
  EXPECT_EQ(SentIds(sent[1]), (std::vector<std::string>{"ok1", "ok2"}));
  EXPECT_EQ(SentIds(sent[2]), (std::vector<std::string>{"ok3"}));
  // Ordering by rowid gives insertion order, so the row order is fixed.
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_status FROM payments ORDER BY rowid"),
            (PaysRows{{"bad1", "-11"}, {"bad2", "-11"}, {"ok1", "10"}, {"ok2", "10"}, {"ok3", "10"}}));
  // Nothing is left to send.
  queued_.clear();
  // A fourth run finds nothing at -10, so it neither sends a request nor queues a command.
  EXPECT_TRUE(Run(new TSendPaysProcessor(4)));
  EXPECT_EQ(Requests("pays").size(), 3u);
  EXPECT_TRUE(queued_.empty());
  // The cashier sees them in the program's log.
  const std::string main_log = inst_.LogText(TLog::GetInstance().LogName() + ".log");
  EXPECT_NE(main_log.find("Платеж [79001234567] - [100.00 руб.] - [bad2] - [r] отвергнут сервером системы"),
            std::string::npos);
  // The next program start offers them once more.
  EXPECT_EQ(TSendPaysProcessor::ReturnRefusedPays(GlobalVars().PaymentsDB), 2);
  EXPECT_EQ(Status("bad1"), "-10");
  EXPECT_EQ(TSendPaysProcessor::ReturnRefusedPays(GlobalVars().PaymentsDB), 0);
}

// An empty acc_param text and a JSON array both go as an empty object, so the member is always an
// object.
TEST_F(SendPaysTest, EmptyOrBrokenParameterTextsGoAsEmptyObjects) {
  Add({.id = "a", .receipt = "1", .acc_param = ""});
  Add({.id = "b", .receipt = "2", .acc_param = "[1,2]"});
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  const json request = Requests("pays").at(0);
  ASSERT_EQ(request["pays"].size(), 2u);
  for (const auto& item : request["pays"]) EXPECT_EQ(item["acc_param"], json::object()) << item.dump();
}

// A batch of 3 out of 4 waiting rows leaves one row, so exactly one follow-up command is queued.
TEST_F(SendPaysTest, BatchSizeFromSenderIni) {
  test::SetSenderIni("main", "SendPaysCoint", "3");
  for (int i = 0; i < 4; ++i) Add({.id = "p" + std::to_string(i), .receipt = "r"});
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  EXPECT_EQ(Requests("pays").at(0)["pays"].size(), 3u);
  EXPECT_EQ(queued_.size(), 1u);
}

// Text columns arrive as JSON numbers. amount_fee is amount_pl minus amount_kl (1234.5 - 1200 =
// 34.5), and encash_guid is the guid of the payment's shift.
TEST_F(SendPaysTest, ItemMembers) {
  Add({.id = "a",
       .receipt = "1",
       .amount_pl = "1234.5",
       .amount_kl = "1200",
       .acc = "Лицевой \"счёт\" 'x'",
       .acc_param = R"({"fio":"Иванов","pay_card_info":{"amount":1234.5,"pan":"4111****1111"}})",
       .ofd = R"({"fn":"123"})"});
  // Row b has unparsable acc_param and ofd texts. The broken ofd text is logged and its ofd_info
  // is left out.
  Add({.id = "b", .receipt = "2", .amount_pl = "0.125", .amount_kl = "0", .acc_param = "not json", .ofd = "{broken"});
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  const json request = Requests("pays").at(0);
  ASSERT_EQ(request["pays"].size(), 2u);
  const json& a = request["pays"][0];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["receipt"], "1");
  EXPECT_EQ(a["service"], 15);
  EXPECT_EQ(a["acc"], "Лицевой \"счёт\" 'x'");
  EXPECT_EQ(a["date_pay"], "2024-05-01 10:00:00");
  EXPECT_EQ(a["amount_pl"], 1234.5);
  EXPECT_EQ(a["amount_kl"], 1200.0);
  EXPECT_EQ(a["amount_fee"], 34.5);
  EXPECT_EQ(a["encash_guid"], "{G1}");
  EXPECT_EQ(a["person_id"], "7");
  EXPECT_EQ(a["settlement_account"], "407");
  EXPECT_EQ(a["receipt_param"], json::parse(R"({"lines":["a"]})"));
  EXPECT_EQ(a["ofd_info"], json::parse(R"({"fn":"123"})"));
  EXPECT_EQ(a["acc_param"], json::parse(R"({"fio":"Иванов"})"));
  // pay_card_info is taken out of acc_param and placed under money_info.cash_info.on_pay, with its
  // amount repeated as total_cards. This is why a's acc_param keeps only fio.
  EXPECT_EQ(a["money_info"], json::parse(R"({"cash_info":{"on_pay":{"total_cards":1234.5,
                                             "card_info":{"amount":1234.5,"pan":"4111****1111"}}}})"));
  // The sign must match both PaySign over the item's own values and the simulated server's
  // separate computation from the certificate file.
  EXPECT_EQ(a["sign"], TSendPaysProcessor::PaySign("a", "1", a["acc"], 1234.5, "2024-05-01 10:00:00", "{G1}",
                                                   GlobalVars().CertBody));
  EXPECT_EQ(a["sign"], sim::PointServer::ExpectedSign(a, CertificateBody()));
  const json& b = request["pays"][1];
  // Amounts go with two decimals, so 0.125 arrives as 0.12.
  EXPECT_EQ(b["amount_pl"], 0.12);
  EXPECT_FALSE(b.contains("ofd_info"));
  // Without pay_card_info in acc_param, no money_info member is added.
  EXPECT_FALSE(b.contains("money_info"));
  EXPECT_EQ(b["acc_param"], json::object());
  EXPECT_NE(SenderLog().find("[TSendPaysProcessor.GetAcceptedPays] [parse ofd param]"), std::string::npos);
}

// A blank id, a blank receipt, a service that is not a number, and an amount that is text or empty
// each make the row invalid.
TEST_F(SendPaysTest, InvalidItemsAreMarkedAndNeverSent) {
  Add({.id = "ok1", .receipt = "1"});
  Add({.id = "   ", .receipt = "2"});
  Add({.id = "noreceipt", .receipt = " "});
  Add({.id = "badservice", .receipt = "3", .service = "fifteen"});
  Add({.id = "badamount", .receipt = "4", .amount_pl = "сто"});
  Add({.id = "nullamount", .receipt = "5", .amount_pl = ""});
  Add({.id = "ok2", .receipt = "6"});
  ASSERT_TRUE(Run(new TSendPaysProcessor(1)));
  EXPECT_EQ(SentIds(Requests("pays").at(0)), (std::vector<std::string>{"ok1", "ok2"}));
  // Invalid rows get -109 in the same run and never enter the request, while the valid rows around
  // them are sent.
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_status FROM payments ORDER BY rowid"),
            (PaysRows{{"ok1", "10"},
                      {"   ", "-109"},
                      {"noreceipt", "-109"},
                      {"badservice", "-109"},
                      {"badamount", "-109"},
                      {"nullamount", "-109"},
                      {"ok2", "10"}}));
  const std::string log = SenderLog();
  for (const char* warning : {"Платеж не содержит id", "Платеж не содержит номера чека",
                              "Не верное значение номера сервиса", "Не верное значение суммы платежа",
                              "Файл платежа содержит не корректные данные [badservice] - [3], файл будет перемещен "
                              "в ошибочные"})
    EXPECT_NE(log.find(warning), std::string::npos) << warning;
  // Nothing of them is waiting any more.
  queued_.clear();
  // Because the invalid rows are no longer at -10, the second run has nothing to send and queues
  // nothing.
  ASSERT_TRUE(Run(new TSendPaysProcessor(2)));
  EXPECT_EQ(Requests("pays").size(), 1u);
  EXPECT_TRUE(queued_.empty());
}

TEST_F(SendPaysTest, StatusesOfTheReply) {
  for (const char* id : {"s10", "s11", "s12", "none", "text", "quote'"}) Add({.id = id, .receipt = "r"});
  server_->Queue("pays", sim::GateReply::Json(json::parse(R"({"rc": 0, "pays": [
      {"id": "s10", "receipt": "r", "status": 10, "server_id": 501},
      {"id": "s11", "receipt": "r", "status": 11, "server_id": "502"},
      {"id": "s12", "receipt": "r", "status": 12, "server_id": 503},
      {"id": "none", "receipt": "r", "server_id": 504},
      {"id": "text", "receipt": "r", "status": "10", "server_id": "5'05; DROP TABLE payments"},
      {"id": "quote'", "receipt": "r", "status": 10, "server_id": 506},
      {"id": "other", "receipt": "r", "status": 10, "server_id": 507},
      {"id": "s10", "receipt": "x", "status": 10, "server_id": 508}
  ]})")));
  // Refusals alone do not make the command run again.
  EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
  // Statuses 10 and 11 are stored with their server_id, whether that id is a number or numeric
  // text. Status 12 and a missing status both give -11 with no server_id. The text status "10" is
  // accepted, and a server_id that is not a number is stored as -1. Items for an unknown id, or
  // for a known id with another receipt, change no row.
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, server_status, server_id FROM payments ORDER BY rowid"),
            (PaysRows{{"s10", "10", "501"},
                      {"s11", "11", "502"},
                      {"s12", "-11", ""},
                      {"none", "-11", ""},
                      {"text", "10", "-1"},
                      {"quote'", "10", "506"}}));
  const std::string log = SenderLog();
  EXPECT_NE(log.find("Платеж [79001234567] - [100.00 руб.] - [s12] - [r] отвергнут сервером системы"),
            std::string::npos);
  EXPECT_NE(log.find("Платеж [79001234567] - [100.00 руб.] - [s10] - [r] успешно отправлен в систему"),
            std::string::npos);
  EXPECT_NE(log.find("Отправка [6] платежей завершилась неудачей"), std::string::npos);
  // A reply item that matches no sent payment is logged as id and receipt joined by a dash.
  EXPECT_NE(log.find("[TSendPaysProcessor.ParsResponse] Платеж [other-r] не отправлялся"), std::string::npos);
}

// Both payments would read "a-b-c" if id and receipt were only joined. Only a/b-c changes, so the
// reply is matched on id and receipt as separate fields.
TEST_F(SendPaysTest, ReplyItemsFindTheirPaymentByIdAndReceipt) {
  Add({.id = "a-b", .receipt = "c"});
  Add({.id = "a", .receipt = "b-c"});
  server_->Queue("pays", sim::GateReply::Json(json::parse(
                             R"({"rc": 0, "pays": [{"id": "a", "receipt": "b-c", "status": 10, "server_id": 9}]})")));
  EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
  EXPECT_EQ(qtest::Rows(GlobalVars().PaymentsDB, "SELECT id, receipt, server_status FROM payments ORDER BY rowid"),
            (PaysRows{{"a-b", "c", "-10"}, {"a", "b-c", "10"}}));
}

TEST_F(SendPaysTest, AFailedUploadLeavesEveryPaymentWaiting) {
  for (int i = 0; i < 12; ++i) Add({.id = "p" + std::to_string(i), .receipt = "r"});
  // A 500 reply fails the run and no row changes status. The follow-up command for the two rows
  // beyond the first batch is still queued.
  server_->Queue("pays", sim::GateReply::Text(500, "down"));
  EXPECT_FALSE(Run(new TSendPaysProcessor(1)));
  EXPECT_EQ(qtest::Value(GlobalVars().PaymentsDB, "SELECT COUNT(*) FROM payments WHERE server_status = -10"), "12");
  EXPECT_EQ(queued_.size(), 1u);  // the rest is queued all the same
}

// With rc 0 but no pays member, the payment stays waiting and the gap is logged. The balance
// object in the same reply is still stored.
TEST_F(SendPaysTest, ReplyWithoutPaysAndBalanceOfTheReply) {
  Add({.id = "p", .receipt = "r"});
  server_->Queue("pays", sim::GateReply::Json(json::parse(
                             R"({"rc": 0, "balance": {"balance": 500, "credit": 10, "group_balance": 500,
                                 "group_over": 10, "klient_balance": 600, "klient_over": 100}})")));
  EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
  EXPECT_EQ(Status("p"), "-10");
  EXPECT_NE(SenderLog().find("Ответ сервера не содержит информации о принятых платежах"), std::string::npos);
  // main_balance is klient_balance plus klient_over, 600 + 100 = 700, written with two decimals.
  EXPECT_EQ(qtest::Rows(GlobalVars().SettingsDB, "SELECT key, value FROM information_terminal ORDER BY key"),
            (PaysRows{{"balance", "500"}, {"credit", "10"}, {"main_balance", "700.00"}}));
}

class BalanceTest : public qtest::WorkerTest {
 protected:
  // Reads back every information_terminal row that UpdateBalance writes, ordered by key.
  PaysRows Stored() {
    return qtest::Rows(GlobalVars().SettingsDB, "SELECT key, value FROM information_terminal ORDER BY key");
  }
};

TEST_F(BalanceTest, Rules) {
  // New rows: 'balance' and 'credit' from "balance" and "credit".
  ASSERT_TRUE(TBalanceProcessor::UpdateBalance(json::parse(
      R"({"balance": 1000, "credit": 50, "group_balance": 1000, "group_over": 0, "klient_balance": 300,
          "klient_over": 100})")));
  // With no rows yet, balance and credit come from "balance" and "credit". main_balance is 300 +
  // 100 = 400, which is 500 or less and differs from group_balance plus group_over (1000). The
  // fixed value shown is therefore stored instead of the sum.
  EXPECT_EQ(Stored(), (PaysRows{{"balance", "1000"}, {"credit", "50"}, {"main_balance", "-999999999.00"}}));
  EXPECT_EQ(ReadIniString(GlobalVars().TerminalIni, "balance", "balance", ""), "1000");
  // The terminal ini receives the balance, while credit is written there as 0.
  EXPECT_EQ(ReadIniString(GlobalVars().TerminalIni, "balance", "credit", ""), "0");
  // Existing rows: updated from "group_balance" and "group_over" when they differ.
  ASSERT_TRUE(TBalanceProcessor::UpdateBalance(json::parse(
      R"({"balance": 1, "credit": 2, "group_balance": 1500.25, "group_over": 50, "klient_balance": 600,
          "klient_over": 100})")));
  // Now that the rows exist, their values come from group_balance and group_over, and "balance"
  // and "credit" are ignored. 600 + 100 = 700 is above 500, so it is stored as 700.00.
  EXPECT_EQ(Stored(), (PaysRows{{"balance", "1500.25"}, {"credit", "50"}, {"main_balance", "700.00"}}));
  EXPECT_EQ(ReadIniString(GlobalVars().TerminalIni, "balance", "balance", ""), "1500.25");
  // A sum of 500 or less that equals the group's sum is kept.
  ASSERT_TRUE(TBalanceProcessor::UpdateBalance(json::parse(
      R"({"group_balance": 400, "group_over": 50, "klient_balance": 400, "klient_over": 50})")));
  // 400 + 50 = 450 equals group_balance plus group_over (400 + 50), so the sum is kept although it
  // is under 500.
  EXPECT_EQ(Stored(), (PaysRows{{"balance", "400"}, {"credit", "50"}, {"main_balance", "450.00"}}));
}

TEST_F(BalanceTest, ValuesThatAreNotNumbersChangeNothing) {
  ASSERT_TRUE(TBalanceProcessor::UpdateBalance(json::parse(
      R"({"balance": 1000, "credit": 50, "group_balance": 1000, "group_over": 50, "klient_balance": 900,
          "klient_over": 100})")));
  const PaysRows before = Stored();
  // The return value is not asserted here, only the stored state. Every value that is text or an
  // object leaves its row unchanged. main_balance stays put too, because klient_balance is not a
  // number.
  TBalanceProcessor::UpdateBalance(json::parse(
      R"({"balance": "1'); DELETE FROM information_terminal; --", "group_balance": "x'y",
          "group_over": {"a": 1}, "klient_balance": "z", "klient_over": 1})"));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(ReadIniString(GlobalVars().TerminalIni, "balance", "balance", ""), "1000");
}

}  // namespace
}  // namespace tp
