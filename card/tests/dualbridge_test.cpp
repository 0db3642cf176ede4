// Dualbridge through its exports against the DualConnector stand-in.
#include "dualbridge/dualbridge.h"
#include "dualbridge_fixture.h"

namespace tp::test {
namespace {

using nlohmann::json;

// Each case lacks a terminal id or a port, or is not a JSON object; a refused start must leave
// neither a log nor the statistics database behind.
TEST_F(DualbridgeTest, StartRefusesIncompleteSettingsWithoutWritingALog) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty terminal id", R"({"Port":"COM5","TerminalID":""})"},
      {"no port", R"({"TerminalID":"00012345"})"},
      {"not json", "Port=5"},
      {"an array", R"(["COM5","00012345"])"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // A zero low byte is the refusal the connector reports.
    EXPECT_EQ(StartText(text) & 0xFF, 0u);
  }
  // Only the first characters count: the cut text is no JSON.
  EXPECT_EQ(StartText(R"({"Port":"COM5","TerminalID":"00012345"})", 10) & 0xFF, 0u);
  // No log file may exist after refused starts, which the empty concatenation proves.
  EXPECT_EQ(Logs(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "UserData/Database/plastic_cards.db"));
}

// A successful start creates the statistics database and writes the start banner; a restart after
// the registry loses the DualConnector classes must then fail.
TEST_F(DualbridgeTest, StartCreatesTheStatisticsAndFailsWithoutTheDriverClass) {
  Ready();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "UserData/Database/plastic_cards.db"));
  EXPECT_NE(Logs().find("=====Инициализация библиотеки работы с POS-терминалами ИНПАС====="), std::string::npos);
  // The first start is undone here, so started_ is cleared to keep TearDown from calling Deinit
  // twice.
  deinit_();
  started_ = false;
  std::ofstream(dir_ / "automation.ini") << "[Other.Class]\nLibrary=x.so\n";
  EXPECT_EQ(Start({{"Port", "5"}, {"TerminalID", "1"}}) & 0xFF, 0u);
}

// Text that is not a JSON object, including empty text, gives rc -1; an object without a known
// method, even one with no method member, gives rc -2.
TEST_F(DualbridgeTest, RequestsThatAreNoMethodCall) {
  Ready();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"({"msg":"Error parametrs","rc":-1})"},
      {"[1,2]", R"({"msg":"Error parametrs","rc":-1})"},
      {"not json", R"({"msg":"Error parametrs","rc":-1})"},
      {"", R"({"msg":"Error parametrs","rc":-1})"},
      {R"({"method":"refund"})", R"({"msg":"Unknown method","rc":-2})"},
      {R"({"Amount":5})", R"({"msg":"Unknown method","rc":-2})"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(ExecText(request), reply);
  }
  EXPECT_TRUE(S().Requests.empty());
}

// "PAY" in capitals still selects the sale, which the terminal receives as operation code 1.
TEST_F(DualbridgeTest, MethodIsReadWithoutRegardToCaseAndRepliesAreEscapedAndCut) {
  Ready();
  const std::string text = ExecText(R"({"method":"PAY","Amount":100,"pay_id":[7]})");
  ASSERT_EQ(S().Requests.size(), 1u);
  EXPECT_EQ(S().Requests[0]["OperationCode"], 1);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_NE(text.find("\\u041e\\u0414\\u041e\\u0411\\u0420\\u0415\\u041d\\u041e"), std::string::npos);  // ОДОБРЕНО
  int32_t n = 0;
  // With max 10 the reply is cut to its first ten units, {"cashier_, and the count returned is 10
  // rather than the full length.
  const std::string cut = ExecText(R"({"method":"check_connect"})", 10, &n);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(cut, R"({"cashier_)");
}

// An amount given as a string, or no amount at all, yields the reply {} and sends nothing to the
// terminal.
TEST_F(DualbridgeTest, PayAmountIsANumberInRubles) {
  Ready();
  EXPECT_EQ(ExecText(R"({"method":"pay","Amount":"100"})"), "{}");
  EXPECT_EQ(ExecText(R"({"method":"pay"})"), "{}");
  EXPECT_TRUE(S().Requests.empty());
  // 123.45 rubles reaches the terminal as the kopeck string "12345" and is logged with its ruble
  // value; pay_id [11,12] is stored as the text "[11,12]".
  const json reply = Exec({{"method", "pay"}, {"Amount", 123.45}, {"pay_id", {11, 12}}});
  ASSERT_EQ(S().Requests.size(), 1u);
  EXPECT_EQ(S().Requests[0]["Amount"], "12345");
  EXPECT_EQ(S().Requests[0]["CurrencyCode"], "643");
  EXPECT_EQ(S().Requests[0]["TerminalID"], "00012345");
  EXPECT_NE(Logs().find("Сумма [123.45] руб."), std::string::npos);
  EXPECT_EQ(reply["rc"], 0);
  EXPECT_EQ(reply["msg"], "Ok");
  // The reply gives the amount back in rubles and, as Amount_str, in kopecks.
  EXPECT_DOUBLE_EQ(reply["Amount"].get<double>(), 123.45);
  EXPECT_EQ(reply["Amount_str"], "12345");
  EXPECT_EQ(reply["pan"], "4276********5678");
  EXPECT_EQ(reply["card_expiry_date"], "****");
  EXPECT_EQ(reply["card_type"], "VISA");
  EXPECT_EQ(reply["card_owner"], "IVANOV/IVAN");
  EXPECT_EQ(reply["terminal_id"], "00012345");
  EXPECT_NE(reply["client_receipt"].get<std::string>().find("ОПЛАТА"), std::string::npos);
  EXPECT_EQ(Rows("SELECT payments_id, amount, status, oper_code, PAN, AID, pos_type FROM payments"),
            (std::vector<std::vector<std::string>>{
                {"[11,12]", "12345", "1", "1", "4276********5678", "A0000000031010", "1"}}));
}

// Each script is queued under operation code 1 and consumed by the next pay, so the cases run one
// exchange each, in order.
TEST_F(DualbridgeTest, ExchangeOutcomes) {
  Ready();
  struct Case {
    const char* what;
    sim::TDCScript script;
    int rc;
    std::string msg;
    std::string display;
  };
  sim::TDCScript refused;
  refused.Status = 16;
  refused.TextResponse = "ОТКАЗ 05";
  sim::TDCScript timeout;
  timeout.ErrorCode = 1;
  timeout.ErrorDescription = "нет ответа";
  sim::TDCScript error5;
  error5.ErrorCode = 5;
  error5.ErrorDescription = "занят";
  sim::TDCScript thrown;
  thrown.Throw = true;
  // Status 16 gives rc -10; error code 1 gives rc 1; error code 5 gives rc -105; a thrown exchange
  // gives -9999 with the method name and the failure in brackets.
  const std::vector<Case> cases = {
      {"refused", refused, -10, "Pay error", "Во время оплаты произошла ошибка [ОТКАЗ 05]\r\nОтказано."},
      {"time-out", timeout, 1, "Timeout expiried [нет ответа]", "Истекло время ожидания. Попробуйте еще раз."},
      {"error 5", error5, -105, "Error exchange with POS terminal [занят]",
       "Произошла ошибка при обработке платежа.\r\nПопробуйте еще раз.\r\nПри повторении ошибки обратитесь в службу "
       "поддержки."},
      {"thrown", thrown, -9999, "[Dualbridge.dll] [CreatePay] [Связь с сервером DualConnector потеряна]",
       "Произошла непредвиденная ошибка при обработке платежа.\r\nОбратитесь в службу поддержки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S().Scripts[1].push_back(c.script);
    const json reply = Exec({{"method", "pay"}, {"Amount", 10}});
    EXPECT_EQ(reply["rc"], c.rc);
    EXPECT_EQ(reply["msg"], c.msg);
    EXPECT_EQ(reply["display_msg"], c.display);
  }
  // Only the refused sale completed its exchange: one row with its status,
  // and its reply carried the slips.
  EXPECT_EQ(Rows("SELECT status, amount FROM payments"), (std::vector<std::vector<std::string>>{{"16", "1000"}}));
  // Any other method names the command rather than the payment.
  S().Scripts[59].push_back(error5);
  EXPECT_EQ(Exec({{"method", "closeshift"}})["display_msg"],
            "Произошла ошибка при обработке команды.\r\nПопробуйте еще раз.\r\nПри повторении ошибки обратитесь в "
            "службу поддержки.");
}

// A reply that does not tell whether the terminal acted says so apart from
// a refusal, for every method that moves money and for the settlement; the
// others never do.
TEST_F(DualbridgeTest, OutcomeUnknownIsToldApartFromARefusal) {
  // A sale made first supplies the authorization code and reference number that cancel and return
  // need.
  Ready();
  const json sale = Exec({{"method", "pay"}, {"Amount", 500}});
  ASSERT_EQ(sale["rc"], 0);
  // Builds a reply script from an error code, a status and whether the exchange throws; an error
  // code other than 0 also gets a description.
  auto script = [](int error, int status, bool thrown) {
    sim::TDCScript s;
    s.ErrorCode = error;
    s.ErrorDescription = error ? "сбой" : "";
    s.Status = status;
    s.Throw = thrown;
    return s;
  };
  struct Case {
    const char* what;
    sim::TDCScript script;
    bool unknown;
  };
  // Error codes 1 and 3, a thrown exchange, status 0 and status 17 must be marked unknown; status
  // 16, status 34 and an approval must not.
  const std::vector<Case> cases = {
      {"time-out", script(1, -1, false), true},  {"link error", script(3, -1, false), true},
      {"broken service", script(0, -1, true), true}, {"status 0", script(0, 0, false), true},
      {"done offline", script(0, 17, false), true},  {"refused", script(0, 16, false), false},
      {"no bank", script(0, 34, false), false},      {"approved", script(0, -1, false), false},
  };
  // Each method is paired with the operation code its request packet carries, so the script is
  // queued where that request will take it.
  const std::vector<std::pair<int32_t, json>> methods = {
      {1, {{"method", "pay"}, {"Amount", 1}}},
      {4, {{"method", "cancel"}, {"Amount", 1}, {"AuthorizationCode", sale["auth_code"]},
           {"ReferenceNumber", sale["reference_number"]}}},
      {29, {{"method", "return"}, {"Amount", 1}, {"AuthorizationCode", sale["auth_code"]},
            {"ReferenceNumber", sale["reference_number"]}}},
      {53, {{"method", "emergencycancel"}}},
      {59, {{"method", "closeshift"}}}};
  for (const auto& [code, request] : methods)
    for (const Case& c : cases) {
      if (code == 4 && std::string(c.what) == "approved") continue;  // the sale stays for the others
      SCOPED_TRACE(request["method"].get<std::string>() + ", " + c.what);
      S().Scripts[code].push_back(c.script);
      const json reply = Exec(request);
      // An absent outcome reads as the empty string, so a refusal or approval must carry no
      // outcome member at all.
      EXPECT_EQ(reply.value("outcome", ""), c.unknown ? "unknown" : "") << reply.dump();
      if (c.unknown) {
        EXPECT_NE(reply["rc"], 0);
      }
    }
  // A time-out of a report moves no money.
  S().Scripts[63].push_back(script(1, -1, false));
  EXPECT_FALSE(Exec({{"method", "smallreport"}}).contains("outcome"));
  // Refused before anything went out, right after an exchange that did
  // go out: a refusal, for every method that moves money.
  for (const json& request :
       {json{{"method", "pay"}, {"Amount", 1e300}},
        json{{"method", "cancel"}, {"Amount", 1e300}, {"AuthorizationCode", sale["auth_code"]},
             {"ReferenceNumber", sale["reference_number"]}},
        json{{"method", "return"}, {"Amount", 1}, {"AdditionalAmount", 1e300},
             {"AuthorizationCode", sale["auth_code"]}, {"ReferenceNumber", sale["reference_number"]}}}) {
    SCOPED_TRACE(request.dump());
    // The preceding pay times out, leaving an unknown outcome in the connector's last exchange; an
    // amount of 1e300 is then refused before sending and must not inherit that mark.
    S().Scripts[1].push_back(script(1, -1, false));
    ASSERT_EQ(Exec({{"method", "pay"}, {"Amount", 2}}).value("outcome", ""), "unknown");
    const json refused = Exec(request);
    EXPECT_EQ(refused["rc"], -9999);
    EXPECT_FALSE(refused.contains("outcome")) << refused.dump();
  }
  // Nothing reached the terminal: a refusal.
  std::ofstream(dir_ / "automation.ini") << "[Other.Class]\nLibrary=x.so\n";
  // With the registry lacking the DualConnector classes nothing is sent, so rc -9999 comes with no
  // outcome.
  const json unregistered = Exec({{"method", "pay"}, {"Amount", 1}});
  EXPECT_EQ(unregistered["rc"], -9999);
  EXPECT_FALSE(unregistered.contains("outcome"));
}

// A refusal with status 16 gives rc -10 and omits the amount, but still returns the terminal id,
// the client slip and the masked card number.
TEST_F(DualbridgeTest, RefusedPayKeepsSlipsAndCardMembers) {
  Ready();
  sim::TDCScript refused;
  refused.Status = 16;
  S().Scripts[1].push_back(refused);
  const json reply = Exec({{"method", "pay"}, {"Amount", 10}});
  EXPECT_EQ(reply["rc"], -10);
  EXPECT_FALSE(reply.contains("Amount"));
  EXPECT_EQ(reply["terminal_id"], "00012345");
  EXPECT_FALSE(reply["client_receipt"].get<std::string>().empty());
  EXPECT_EQ(reply["pan"], "4276********5678");
}

TEST_F(DualbridgeTest, ApprovedPayWithAnUnreadableAmountIsUnexpectedButRecorded) {
  Ready();
  sim::TDCScript s;
  s.Override = {{"Amount", "abc"}};
  S().Scripts[1].push_back(s);
  const json reply = Exec({{"method", "pay"}, {"Amount", 10}});
  EXPECT_EQ(reply["rc"], -9999);
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("[Dualbridge.dll] [CreatePay] [", 0), 0u);
  EXPECT_EQ(Rows("SELECT count(*) FROM payments")[0][0], "1");
}

// The settlement's row keeps the total of the slip and the operations the
// terminal counted (sales, refunds, cancels); a terminal that counts none
// leaves the count unknown (-1).
TEST_F(DualbridgeTest, CloseShiftReadsTheTotalAndTheTerminalsCountAndResetsTheCounter) {
  // Two sales and one return make the three operations the terminal counts; the first sale of
  // 1234.5 rubles supplies the return's references.
  Ready();
  const json sale = Exec({{"method", "pay"}, {"Amount", 1234.5}});
  Exec({{"method", "pay"}, {"Amount", 100}});
  EXPECT_EQ(Exec({{"method", "return"},
                  {"Amount", 100},
                  {"AuthorizationCode", sale["auth_code"]},
                  {"ReferenceNumber", sale["reference_number"]}})["rc"],
            0);
  const json reply = Exec({{"method", "closeshift"}});
  EXPECT_EQ(reply["rc"], 0);
  // The settlement total comes from the slip line "ИТОГО: 1234,50 RUB", read as 123450 kopecks.
  EXPECT_EQ(reply["Amount"], 123450);
  EXPECT_EQ(reply["terminal_id"], "00012345");
  EXPECT_NE(reply["client_receipt"].get<std::string>().find("ОПЕРАЦИЙ: 3"), std::string::npos);
  EXPECT_NE(reply["client_receipt"].get<std::string>().find("ИТОГО: 1234,50 RUB"), std::string::npos);
  // closed + 0 makes the flag read as a number, so the row compares as closed 1, total 123450, 3
  // operations, status 1.
  EXPECT_EQ(Rows("SELECT closed + 0, amount, transaction_count, status FROM shifts"),
            (std::vector<std::vector<std::string>>{{"1", "123450", "3", "1"}}));
  // The report right after the settlement carries transaction number 1, showing the settlement
  // reset the counter that the four earlier exchanges had advanced.
  Exec({{"method", "smallreport"}});
  EXPECT_EQ(S().Requests.back()["TerminalTrxID"], 1);
  // The small report is recorded as type 63, subtype 20.
  EXPECT_EQ(Rows("SELECT type, subtype FROM reports"), (std::vector<std::vector<std::string>>{{"63", "20"}}));

  // The next day: two operations counted; then a terminal that gives no counts.
  Exec({{"method", "pay"}, {"Amount", 10}});
  Exec({{"method", "pay"}, {"Amount", 20}});
  Exec({{"method", "closeshift"}});
  Exec({{"method", "pay"}, {"Amount", 30}});
  sim::TDCScript silent;
  // Empty count members stand for a terminal that reports no counts, which the settlement stores
  // as -1.
  silent.Override = {{"DebitCount", ""}, {"CreditCount", ""}, {"VoidDebitCount", ""}, {"VoidCreditCount", ""}};
  S().Scripts[59].push_back(silent);
  Exec({{"method", "closeshift"}});
  // The second shift holds 10 + 20 rubles, 3000 kopecks, with 2 operations; the third holds only
  // the 30-ruble sale, 3000 kopecks, with an unknown count.
  EXPECT_EQ(Rows("SELECT amount, transaction_count FROM shifts ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"123450", "3"}, {"3000", "2"}, {"3000", "-1"}}));
}

// An apostrophe between thousands is read; a space there is not, and gives -999900 like a slip
// without a total; a leading minus gives a negative total.
TEST(DualbridgeSlips, ShiftTotal) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"СВЕРКА\r\nИТОГО: 1'234,50 RUB\r\n", 123450},
      {"ИТОГО:0,00 RUB", 0},
      {"ИТОГО: 1 234,50 RUB", -999900},
      {"нет итога", -999900},
      {"ИТОГО: -12,34 RUB", -1234},
  };
  for (const auto& [slip, kopecks] : cases) EXPECT_EQ(dualbridge::ShiftTotal(slip), kopecks) << slip;
}

// Each marker's text runs from "^^" to the next "~"; a marker with no "~" after it yields an empty
// string.
TEST(DualbridgeSlips, MarkersAndLabels) {
  const std::string data = "0xDF^^client~0xDA^^cashier~0xDE^^MIR~";
  EXPECT_EQ(dualbridge::GetClientReceipt(data), "client");
  EXPECT_EQ(dualbridge::GetCashierReceipt(data), "cashier");
  EXPECT_EQ(dualbridge::GetCardType(data), "MIR");
  // The owner is the text after the client label with its surrounding spaces trimmed.
  EXPECT_EQ(dualbridge::GetCardOwner("ЧЕК\r\nКЛИЕНТ:  PETROV \r\n"), "PETROV");
  // Everything after "AID" up to the line end is returned, colon and space included.
  EXPECT_EQ(dualbridge::GetAID("AID: A000\r\n"), ": A000");
  EXPECT_EQ(dualbridge::GetClientReceipt("0xDF^^no end"), "");
}

// The COM prefix is read in any case, a bare number is taken as it is, and text with no number
// gives -1.
TEST(DualbridgeProtocol, PortText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"com5", 5}, {"5", 5}, {"COM12", 12}, {"COMx", -1}, {"", -1}, {"cOm7", 7}};
  for (const auto& [text, port] : cases) {
    dualbridge::TSmartSaleProtocol p;
    p.SetComPort(text);
    EXPECT_EQ(p.ComPortNumber(), port) << text;
  }
}

// A counter file that does not exist turns the transaction number off for every request and is not
// created by the connector.
TEST_F(DualbridgeTest, WithoutACounterFileNoTransactionNumberIsSent) {
  ASSERT_NE(Start({{"Port", "5"}, {"TerminalID", "00012345"}, {"SettFile", dir_ / "missing.ini"}}) & 0xFF, 0u);
  Exec({{"method", "pay"}, {"Amount", 1}});
  Exec({{"method", "check_connect"}});
  for (const json& r : S().Requests) EXPECT_FALSE(r.contains("TerminalTrxID"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.ini"));
}

// An emergency cancel resends the last exchange's transaction number and time, which here belong
// to the report rather than the sale, while taking the sale's amount.
TEST_F(DualbridgeTest, EmergencyCancelReusesTheLastTransaction) {
  Ready();
  Exec({{"method", "pay"}, {"Amount", 100.0}});
  const json sale = S().Requests.back();
  Exec({{"method", "fullreport"}});
  const json report = S().Requests.back();
  const json reply = Exec({{"method", "emergencycancel"}});
  const json cancel = S().Requests.back();
  EXPECT_EQ(cancel["OperationCode"], 53);
  EXPECT_EQ(cancel["Amount"], "10000");
  EXPECT_EQ(cancel["TerminalTrxID"], report["TerminalTrxID"]);
  EXPECT_EQ(cancel["TerminalDateTime"], report["TerminalDateTime"]);
  // The report's transaction number is the sale's plus one, so each exchange advances the counter.
  EXPECT_EQ(sale["TerminalTrxID"].get<int>() + 1, report["TerminalTrxID"].get<int>());
  EXPECT_EQ(reply["rc"], 0);
  EXPECT_DOUBLE_EQ(reply["Amount"].get<double>(), 100.0);
  // The cancel row stores the amount negated and points through cancel_id 1 at the sale's row.
  EXPECT_EQ(Rows("SELECT oper_code, amount, cancel_id, card_type FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "10000", "NULL", "VISA"}, {"53", "-10000", "1", "VISA"}}));
  // The counter survives in the settings file.
  // (a file without "LastTrx" starts the count at 0).
  EXPECT_EQ(sale["TerminalTrxID"], 0);
  // After the sale and the report the stored counter reads 1.
  EXPECT_NE(ReadAll(dir_ / "UserData/Config/Dualbridge.ini").find("LastTrx=1"), std::string::npos);
}

TEST_F(DualbridgeTest, CancelAndReturnPointAtTheSale) {
  Ready();
  const json sale = Exec({{"method", "pay"}, {"Amount", 50}});
  const json cancel = Exec({{"method", "cancel"},
                            {"Amount", 50},
                            {"AuthorizationCode", sale["auth_code"]},
                            {"ReferenceNumber", sale["reference_number"]}});
  EXPECT_EQ(cancel["rc"], 0);
  EXPECT_EQ(S().Requests.back()["OrigOperation"], 1);
  const json other = Exec({{"method", "return"},
                           {"Amount", 5},
                           {"AdditionalAmount", 1.5},
                           {"AuthorizationCode", "nope"},
                           {"ReferenceNumber", "000000000099"}});
  EXPECT_EQ(other["rc"], -10);
  // An additional amount of 1.5 rubles is sent as "150" kopecks.
  EXPECT_EQ(S().Requests.back()["AdditionalAmount"], "150");
  EXPECT_EQ(Rows("SELECT oper_code, amount, cancel_id FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "5000", "NULL"}, {"4", "-5000", "1"}}));
}

// Status 34 on a return gives rc -10 with the terminal's text in the display message, returns only
// the client slip, and stores no row beyond the sale.
TEST_F(DualbridgeTest, ReturnWithoutConnectionToTheBankIsNotDone) {
  Ready();
  const json sale = Exec({{"method", "pay"}, {"Amount", 50}});
  sim::TDCScript s;
  s.Status = 34;
  s.TextResponse = "НЕТ СВЯЗИ";
  S().Scripts[29].push_back(s);
  const json reply = Exec({{"method", "return"},
                           {"Amount", 50},
                           {"AuthorizationCode", sale["auth_code"]},
                           {"ReferenceNumber", sale["reference_number"]}});
  EXPECT_EQ(reply["rc"], -10);
  EXPECT_EQ(reply["display_msg"], "Во время операции произошла ошибка [НЕТ СВЯЗИ]");
  EXPECT_TRUE(reply.contains("client_receipt"));
  EXPECT_FALSE(reply.contains("cashier_receipt"));
  EXPECT_EQ(Rows("SELECT count(*) FROM payments")[0][0], "1");
}

// The registry is replaced after a successful start, so the failure surfaces at request time as
// -9999 naming CheckConnect.
TEST_F(DualbridgeTest, UnregisteredDriverAtRequestTimeIsUnexpected) {
  Ready();
  std::ofstream(dir_ / "automation.ini") << "[Other.Class]\nLibrary=x.so\n";
  const json reply = Exec({{"method", "check_connect"}});
  EXPECT_EQ(reply["rc"], -9999);
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("[Dualbridge.dll] [CheckConnect] [", 0), 0u);
}

// Baud 0 in the settings reaches the terminal as 115200; each case lists members the packet must
// hold and must omit, and the time-out used for the exchange.
TEST_F(DualbridgeTest, MethodsAsTheTerminalSeesThem) {
  Ready({{"Baud", 0}});
  struct Case {
    json request;
    json packet;  // members the request packet must hold
    json absent;  // members it must not hold
    int32_t timeout;
  };
  // check_connect waits 600000 and every other method 180000; a cancel passes OrigOperation 7
  // through and omits a zero additional amount and absent references.
  const std::vector<Case> cases = {
      {{{"method", "smallreport"}}, {{"OperationCode", 63}, {"CommandMode2", 20}}, {"Amount", "CommandMode"}, 180000},
      {{{"method", "fullreport"}}, {{"OperationCode", 63}, {"CommandMode2", 21}}, {"Amount"}, 180000},
      {{{"method", "receiptcopy"}, {"last_receipt", true}},
       {{"OperationCode", 63}, {"CommandMode2", 22}, {"CommandMode", 1}}, {"Amount"}, 180000},
      {{{"method", "receiptcopy"}, {"last_receipt", false}}, {{"CommandMode2", 22}}, {"CommandMode"}, 180000},
      {{{"method", "check_connect"}}, {{"OperationCode", 26}, {"CardEntryMode", 3}}, {"Amount"}, 600000},
      {{{"method", "closeshift"}}, {{"OperationCode", 59}}, {"Amount"}, 180000},
      {{{"method", "cancel"}, {"Amount", 1}, {"OrigOperation", 7}, {"AdditionalAmount", 0}},
       {{"OperationCode", 4}, {"OrigOperation", 7}, {"Amount", "100"}},
       {"AdditionalAmount", "AuthorizationCode", "ReferenceNumber"}, 180000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const json reply = Exec(c.request);
    const json& sent = S().Requests.back();
    for (const auto& [k, v] : c.packet.items()) EXPECT_EQ(sent[k], v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(sent.contains(k.get<std::string>())) << k;
    EXPECT_EQ(S().Timeouts.back(), c.timeout);
    EXPECT_EQ(sent["TerminalID"], "00012345");
  }
  EXPECT_EQ(S().Port, 5);
  EXPECT_EQ(S().Baud, 115200);
}

TEST_F(DualbridgeTest, OlderStartReadsDevicesIni) {
  std::ofstream(dir_ / "UserData/Config/Devices.ini")
      << "[POSCardTerminal]\nPort=com3\nBaud=9600\nTerminalID=00077777\n";
  // Set before Init so TearDown calls Deinit even when an assertion below stops the test.
  started_ = true;
  auto init = reinterpret_cast<uint32_t (*)(uint32_t, TOnPosMessage)>(::dlsym(lib_, "Init"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init(0, nullptr) & 0xFF, 0u);
  EXPECT_EQ(Exec({{"method", "check_connect"}})["terminal_id"], "00077777");
  // The port text "com3" reaches the terminal as port 3.
  EXPECT_EQ(S().Port, 3);
  EXPECT_EQ(S().Baud, 9600);
  // The counter lives in Devices.ini; the DualConnector folder is written there.
  const std::string ini = ReadAll(dir_ / "UserData/Config/Devices.ini");
  // With no Dualbridge.ini the counter starts at 0 and is written to Devices.ini, together with
  // the DualConnector folder path.
  EXPECT_NE(ini.find("LastTrx=0"), std::string::npos);
  EXPECT_NE(ini.find("DCPath=" + (dir_ / "DC/")), std::string::npos);
}

TEST_F(DualbridgeTest, DualConnectorDayLogIsCopied) {
  const std::string stamp = [] {
    char buf[16];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return std::string(buf);
  }();
  std::ofstream(dir_ / ("DC/DualConnector" + stamp + ".log")) << "dc log line\n";
  Ready();
  const std::string day = stamp.substr(0, 4) + "." + stamp.substr(4, 2) + "." + stamp.substr(6, 2);
  EXPECT_EQ(ReadAll(dir_ / ("UserData/Log/" + day + "/DualConnector" + stamp + ".log")), "dc log line\n");
}

// The terminal's full card number, track, PIN block and keys never reach a
// log or the statistics, whatever the operation.
TEST_F(DualbridgeTest, NoSecretInLogsOrStatistics) {
  // Runs each money-moving method, a settlement and a report, then Deinit, before the logs and the
  // raw database file are searched.
  Ready();
  const json sale = Exec({{"method", "pay"}, {"Amount", 10}, {"pay_id", {1}}});
  Exec({{"method", "cancel"},
        {"Amount", 10},
        {"AuthorizationCode", sale["auth_code"]},
        {"ReferenceNumber", sale["reference_number"]}});
  Exec({{"method", "pay"}, {"Amount", 20}});
  Exec({{"method", "emergencycancel"}});
  Exec({{"method", "return"}, {"Amount", 1}, {"ReferenceNumber", "1"}});
  Exec({{"method", "closeshift"}});
  Exec({{"method", "fullreport"}});
  deinit_();
  started_ = false;
  const std::string db = ReadAll(dir_ / "UserData/Database/plastic_cards.db");
  const std::string logs = Logs();
  ASSERT_NE(logs.find("CreatePay"), std::string::npos);  // debug lines were written
  for (const std::string& secret : {S().CardPAN, std::string("=29122011234567890"), std::string("9FEE42DD9E942F5D"),
                                   std::string("A1B2C3D4E5F60718"), std::string("00112233445566778899AABBCCDDEEFF"),
                                   std::string("FFEEDDCCBBAA99887766554433221100")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(db.find(secret), std::string::npos) << secret;
  }
}


// The terminal stand-in keeps a durable journal of what moved money; with
// unique amounts a second charge or refund of one amount is a repeat.
TEST_F(DualbridgeTest, StandInJournalsChargesAndTellsARepeat) {
  const std::string ini = (dir_ / "DC/dualconnector-sim.ini");
  std::ofstream(ini) << "[SIM]\nUniqueAmounts=1\n";
  ::setenv("TILLPOST_DUALCONNECTOR_SIM_INI", ini.c_str(), 1);
  Ready();
  EXPECT_EQ(Exec({{"method", "pay"}, {"Amount", 10.0}, {"pay_id", {1}}})["rc"], 0);
  EXPECT_EQ(Exec({{"method", "pay"}, {"Amount", 11.0}, {"pay_id", {2}}})["rc"], 0);
  EXPECT_TRUE(S().Violations.empty());
  EXPECT_EQ(Exec({{"method", "pay"}, {"Amount", 10.0}, {"pay_id", {3}}})["rc"], 0);
  EXPECT_EQ(S().Violations, std::vector<std::string>{"repeated sale of 1000"});
  const std::string journal = ReadAll(dir_ / "DC/dualconnector.journal");
  std::vector<nlohmann::json> lines;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // The journal holds one JSON line per entry: two sales, the violation, then the repeated sale of
  // 1000 kopecks.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["op"], "sale");
  EXPECT_EQ(lines[0]["amount"], 1000);
  EXPECT_EQ(lines[1]["amount"], 1100);
  EXPECT_EQ(lines[2]["violation"], "repeated sale of 1000");
  EXPECT_EQ(lines[3]["amount"], 1000);
  // The violation is cleared because TearDown fails any test that leaves one recorded; the
  // variable is unset so later tests run without unique amounts.
  S().Violations.clear();
  ::unsetenv("TILLPOST_DUALCONNECTOR_SIM_INI");
}

}  // namespace
}  // namespace tp::test
