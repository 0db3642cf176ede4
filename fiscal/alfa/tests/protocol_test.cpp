// The command layer and the documents it composes, against the simulator.
#include <gtest/gtest.h>

#include "alfa_fixture.h"
#include "fiscal/fiscal_dll_interface.h"

namespace tp::alfa {
namespace {

using test::AlfaTest;

// Known codes map to their own texts; codes without an entry, such as 16 or 1001, share the
// generic unknown-error text.
TEST(AlfaCommand, ErrorTable) {
  const std::pair<int, const char*> cases[] = {{0, "Ошибок нет"},
                                               {6, "В протоколе указан неверный пароль"},
                                               {10, "Текущая смена больше 24 часов."},
                                               {33, "Нет свободного места в фискальной памяти"},
                                               {16, "Не известная ошибка"},
                                               {1001, "Не известная ошибка"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(TAlphaFiscalProtocol::ErrorText(code), text) << code;
}

TEST(AlfaCommand, CommandTextsCleanTheirFields) {
  // A separator inside a name would shift the fields that follow it.
  EXPECT_EQ(BuildCommand("42", {"a\x1c" "9.99", "", "1.000"}), "42a 9.99\x1c\x1c" "1.000\x1c");
  // Characters that the OEM code page lacks, such as the euro sign, become '?'.
  EXPECT_EQ(OemField("Чай €"), std::string("\x97\xa0\xa9 ?"));
}

// An error code in the reply sets LastError and its text, but it neither drops the link nor calls
// OnKKMError.
TEST_F(AlfaTest, DeviceErrorsAreRead) {
  sim::TAlfaFault f;
  f.error = 6;
  sim_.InjectFault("04", f);
  EXPECT_FALSE(prn_.GetSmallStatus(false));
  EXPECT_EQ(prn_.LastError(), 6);
  EXPECT_EQ(prn_.LastErrorStr(), "В протоколе указан неверный пароль");
  EXPECT_TRUE(prn_.Connected());  // a device error keeps the connection
  EXPECT_TRUE(messages_.empty());
}

// The simulator checks the admin password itself and answers with the same code 6 used by the
// injected fault above.
TEST_F(AlfaTest, WrongPasswordIsRefusedByTheDevice) {
  prn_.AdminPass = "AAAA";
  EXPECT_FALSE(prn_.GetSmallStatus(false));
  EXPECT_EQ(prn_.LastError(), 6);
}

// Code 10 on an item command reaches OnKKMError exactly once, with -1 as the handler's code, while
// LastError keeps 10.
TEST_F(AlfaTest, ShiftOlderThan24HoursIsNoticedFirst) {
  sim::TAlfaFault f;
  f.error = 10;
  sim_.InjectFault("42", f);
  std::vector<std::string> order;
  prn_.OnKKMError = [&](const std::string& m, int32_t c) { messages_.emplace_back(m, c); };
  EXPECT_FALSE(prn_.SendCommand(BuildCommand("42", {"x", "", "1.000", "1.00", "5", "", "1"})));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], (std::pair<std::string, int32_t>{"Текущая смена больше 24 часов.", -1}));
  EXPECT_EQ(prn_.LastError(), 10);
}

// A reply that never comes reports -9999 and drops the connection. Until Connect is called again,
// commands fail without sending anything.
TEST_F(AlfaTest, AfterATimeOutTheNextCommandFailsWithoutThePort) {
  sim::TAlfaFault f;
  f.silent = true;
  sim_.InjectFault("04", f);
  EXPECT_FALSE(prn_.GetSmallStatus(false));
  EXPECT_EQ(prn_.LastError(), -9999);
  EXPECT_EQ(prn_.LastErrorStr(), "Таймаут ожидания ответа от ККМ");
  EXPECT_FALSE(prn_.Connected());
  const int before = sim_.Requests();
  EXPECT_FALSE(prn_.GetSmallStatus(false));
  EXPECT_FALSE(prn_.XReport());
  // Gives any stray request time to reach the simulator before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim_.Requests(), before);
  EXPECT_TRUE(prn_.Connect());
  EXPECT_TRUE(prn_.GetSmallStatus(false));
}

// Printer digit to flags: 0 is ready with paper, 1 is not ready with paper, 2 is ready without
// paper, and 3 is neither.
TEST_F(AlfaTest, StatusBits) {
  struct Case {
    int printer;
    bool ready, paper;
  };
  // Only the first digit counts: 12 reads as 1.
  for (const Case& c : {Case{0, true, true}, Case{3, false, false}, Case{1, false, true}, Case{2, true, false},
                        Case{12, false, true}}) {
    sim_.SetPrinterStatus(c.printer);
    ASSERT_TRUE(prn_.GetSmallStatus(false));
    EXPECT_EQ(prn_.PrinterReady, c.ready) << c.printer;
    EXPECT_EQ(prn_.PrinterPaperPresent, c.paper) << c.printer;
  }
  sim_.SetPrinterStatus(0);
  ASSERT_TRUE(prn_.GetSmallStatus(false));
  EXPECT_FALSE(prn_.KKMShiftOpened);
  EXPECT_TRUE(prn_.KKMFiscalMode);
  // DocumentMode is 0 with nothing open and 2 once an item is registered in a receipt. A shift
  // aged 25 hours sets KKMShiftOver24.
  EXPECT_EQ(prn_.DocumentMode, 0);
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("x", 1, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.GetSmallStatus(false));
  EXPECT_TRUE(prn_.KKMShiftOpened);
  EXPECT_EQ(prn_.DocumentMode, 2);
  EXPECT_EQ(prn_.KKMModeStr(), "Документ открыт (ввод позиций)");
  sim_.AgeShift(25);
  ASSERT_TRUE(prn_.GetSmallStatus(false));
  EXPECT_TRUE(prn_.KKMShiftOver24);
}

// A 2300 ms delay outlasts the 2000 ms default window. The X report still succeeds with its longer
// window, and the status command right after it times out, so the longer wait does not stick.
TEST_F(AlfaTest, LongOperationsWaitLongerForOneExchange) {
  OpenShift();
  sim::TAlfaFault slow;
  slow.delay_ms = 2300;
  sim_.InjectFault("20", slow);
  EXPECT_TRUE(prn_.XReport());  // 30 seconds for a report
  sim_.InjectFault("04", slow);
  EXPECT_FALSE(prn_.GetSmallStatus(false));  // back to the default window
  EXPECT_EQ(prn_.LastErrorStr(), "Таймаут ожидания ответа от ККМ");
}

// With a receipt open, the ready check sends one cancel command 32 and leaves the simulator with
// nothing open. With printer status 2, which means no paper, the check fails and reports code -3.
TEST_F(AlfaTest, ReadyCheckCancelsAnOpenDocument) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  sim_.ClearJournal();
  EXPECT_TRUE(prn_.IsFiscalReady());
  EXPECT_EQ(Count("32"), 1u);
  EXPECT_EQ(sim_.State().open_mode, 0);
  sim_.SetPrinterStatus(2);
  EXPECT_FALSE(prn_.IsFiscalReady());
  EXPECT_EQ(messages_.back(), (std::pair<std::string, int32_t>{"Нет бумаги", -3}));
}

// Width depends on firmware build and configured line width: build 4419 reports one less than 48,
// build 4420 keeps 48, a width of 40 stays 40, and a non-numeric width gives 40. Each case builds
// its own simulator, log and protocol, because the options are fixed at construction.
TEST(AlfaWidth, LineWidthByFirmwareBuild) {
  struct Case {
    const char* build;
    const char* width;
    int want;
  };
  for (const Case& c : {Case{"4419", "48", 47}, Case{"4420", "48", 48}, Case{"4419", "40", 40},
                        Case{"4420", "wide", 40}}) {
    sim::TAlfaSimulator::Options o;
    o.firmware_build = c.build;
    o.line_width = c.width;
    sim::TAlfaSimulator sim(o);
    auto log = TLog::CreateSeparate("alfa-test");
    ::tp::test::TempDir dir;
    log->SetAppLogPath(dir.path());
    TAlphaFiscalProtocol prn(log.get());
    prn.SetAddress(sim.PortPath());
    ASSERT_TRUE(prn.Connect());
    EXPECT_EQ(prn.PaperWidth(), c.want) << c.build << " " << c.width;
  }
}

// Now is pinned one minute before, and then at, the midnight that switches the tables, so
// GetTables must pick names by this clock. The old set has six tax values, and the new set renames
// payment and tax entries. Only the second mask includes 4, and only that reply is checked for
// department names; neither reply carries cashier_name.
TEST_F(AlfaTest, TablesSwitchNamesAfterTheFirstOf2019) {
  prn_.Now = [] { return EncodeFiscalDateTime(2019, 1, 1, 23, 59, 0); };
  nlohmann::json old = prn_.GetTables(2 | 16 | 32);
  EXPECT_EQ(old["mean_of_payment"]["2"], "ЭЛЕКТРОННЫЕ");
  EXPECT_EQ(old["tax_name"]["1"], "НДС 18%");
  EXPECT_EQ(old["tax_val"].size(), 6u);
  prn_.Now = [] { return EncodeFiscalDateTime(2019, 1, 2, 0, 0, 0); };
  nlohmann::json fresh = prn_.GetTables(2 | 4 | 16 | 32);
  EXPECT_EQ(fresh["mean_of_payment"]["2"], "БЕЗНАЛИЧНЫЕ");
  EXPECT_EQ(fresh["tax_name"]["7"], "НДС 18% (ТОЛЬКО ДЛЯ ВОЗВРАТОВ)");
  EXPECT_EQ(fresh["tax_val"]["1"], "20");
  EXPECT_EQ(fresh["department_name"]["3"], "Отдел 3");
  EXPECT_FALSE(fresh.contains("cashier_name"));
}

// The price field carries 3.33 and the quantity 3.000, yet ReceiptAmount and the payment both show
// 10.00, while the device's own sum is 999 hundredths. Fields 4 and 6 take the defaults 5 and 1.
TEST_F(AlfaTest, PriceIsRoundedAndTheAmountFromTheRoundedLine) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("Гвозди", 3.333, 3, 1, nlohmann::json::object()));
  const auto items = sim_.Served("42");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].fields, (std::vector<std::string>{"Гвозди", "", "3.000", "3.33", "5", "", "1"}));
  EXPECT_EQ(prn_.ReceiptAmount.ToString(2), "10.00");
  ASSERT_TRUE(prn_.CloseCheck(0));
  const auto pays = sim_.Served("47");
  ASSERT_EQ(pays.size(), 1u);
  EXPECT_EQ(pays[0].fields, (std::vector<std::string>{"0", "10.00"}));
  EXPECT_EQ(sim_.State().cash, 999);  // the device's own sum of 3.33 x 3
}

TEST_F(AlfaTest, PaymentAmountByMeansOfPayment) {
  struct Case {
    int mean;
    double summ;
    std::vector<std::string> payment;
  };
  OpenShift();
  for (const Case& c : {Case{1, 200, {"0", "200.00"}}, Case{2, 200, {"1", "150.00"}}, Case{1, 100, {"0", "150.00"}},
                        Case{1, 0, {"0", "150.00"}}}) {
    sim_.ClearJournal();
    ASSERT_TRUE(prn_.OpenReceipt(true, 1, static_cast<uint8_t>(c.mean), nlohmann::json::object()));
    ASSERT_TRUE(prn_.RegisterOperation("Услуга", 150, 1, 1, nlohmann::json::object()));
    const bool closed = prn_.CloseCheck(c.summ);
    const auto pays = sim_.Served("47");
    ASSERT_EQ(pays.size(), 1u);
    EXPECT_EQ(pays[0].fields, c.payment) << c.mean << " " << c.summ;
    if (!closed) prn_.CancelCheck();
  }
}

// The register's X and Z reports print the shift's figures, the same the
// short report the host reads tells: each operation with its payment types,
// the cash documents, the receipts, the drawer and the takings. The cash
// receipt paid 200.00 for 150.00 keeps 150.00 in the drawer.
TEST_F(AlfaTest, ReportsPrintTheShiftsFigures) {
  using nlohmann::json;
  OpenShift();
  ASSERT_TRUE(prn_.CashIncome(1000));
  const struct {
    uint8_t type, mean;
    double price, summ;
  } receipts[] = {{1, 1, 150, 200}, {1, 2, 80.5, 0}, {3, 1, 50, 0}};
  for (const auto& r : receipts) {
    ASSERT_TRUE(prn_.OpenReceipt(true, r.type, r.mean, json::object()));
    ASSERT_TRUE(prn_.RegisterOperation("Услуга", r.price, 1, 1, json::object()));
    ASSERT_TRUE(prn_.CloseCheck(r.summ));
  }
  ASSERT_TRUE(prn_.CashOutcome(300));
  const json x = prn_.GetSmallXReport();
  // 180.5 = 150 + 80.5 - 50 returned, and 800 = 1000 paid in + 150 cash sale - 50 cash refund -
  // 300 paid out.
  EXPECT_EQ(x["total_shift_amount"], 180.5);
  EXPECT_EQ(x["cash_in_kkm"], 800.0);
  for (const bool z : {false, true}) {
    SCOPED_TRACE(z ? "Z" : "X");
    // Only lines printed by this report are compared, counted from the size before it. The Z
    // header adds shift number 1.
    const size_t before = sim_.State().printed.size();
    ASSERT_TRUE(z ? prn_.ZReport() : prn_.XReport());
    const std::vector<std::string> printed = sim_.State().printed;
    const std::vector<std::string> report(printed.begin() + static_cast<long>(before), printed.end());
    const std::vector<std::string> want = {z ? "Z-ОТЧЕТ 1" : "X-ОТЧЕТ",
                                           "ПРИХОД 230.50",
                                           "  НАЛИЧНЫМИ 150.00",
                                           "  ЭЛЕКТРОННЫМИ 80.50",
                                           "ВОЗВРАТ ПРИХОДА 50.00",
                                           "  НАЛИЧНЫМИ 50.00",
                                           "РАСХОД 0.00",
                                           "ВОЗВРАТ РАСХОДА 0.00",
                                           "ВНЕСЕНИЙ 1000.00",
                                           "ВЫПЛАТ 300.00",
                                           "ЧЕКОВ 3",
                                           "НАЛ. В КАССЕ 800.00",
                                           "ВЫРУЧКА 180.50"};
    EXPECT_EQ(report, want);
  }
}

// Once the receipt is closed, a line with the first flag set starts its own document: status, 05,
// an open command with field 1, then the print command. CutPaper then closes that document.
TEST_F(AlfaTest, LinesAfterAReceiptOpenTheirOwnDocument) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.PrintString("В чеке", false, true));
  ASSERT_TRUE(prn_.RegisterOperation("x", 5, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.CloseCheck(5));
  sim_.ClearJournal();
  ASSERT_TRUE(prn_.PrintString("Слип", true, true));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"04", "05", "30", "40"}));
  EXPECT_EQ(sim_.Served("30").at(0).fields.at(0), "1");
  EXPECT_EQ(sim_.Served("40").at(0).fields, (std::vector<std::string>{"Слип", "0"}));  // bold ignored on 4420
  ASSERT_TRUE(prn_.CutPaper());
  EXPECT_EQ(sim_.State().open_mode, 0);
}

// The OEM code page has no « » or dashes: the device prints their nearest
// forms, never "?"; № is in the code page and stays.
TEST_F(AlfaTest, ReceiptTextsPrintCharactersTheCodePageLacks) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.PrintString("ООО «Демо ЖКХ» — № 5", false, true));
  ASSERT_TRUE(prn_.RegisterOperation("МУП «Демо ЖКХ»", 5, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.CloseCheck(5));
  // Guillemets become straight quotes and the dash becomes a hyphen, in both the print line and
  // the item name.
  EXPECT_EQ(sim_.Served("40").at(0).fields.at(0), "ООО \"Демо ЖКХ\" - № 5");
  EXPECT_EQ(sim_.Served("42").at(0).fields.at(0), "МУП \"Демо ЖКХ\"");
  EXPECT_TRUE(sim_.Violations().empty());
}

// A receipt with no items closes without any payment command, so the drawer stays at 0.
TEST_F(AlfaTest, ZeroReceiptSendsNoPayment) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  prn_.CloseCheck(50);
  EXPECT_EQ(Count("47"), 0u);
  EXPECT_EQ(sim_.State().cash, 0);
}

// The protocol compares the request with the drawer amount it knows and refuses with code 99
// before opening a document. The drawer is counted in hundredths, so 300 is 30000.
TEST_F(AlfaTest, CashOutAboveTheDrawerIsRefusedBeforeTheDevice) {
  OpenShift();
  ASSERT_TRUE(prn_.CashIncome(300));
  sim_.ClearJournal();
  EXPECT_FALSE(prn_.CashOutcome(500));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], (std::pair<std::string, int32_t>{"Не достаточно наличности в ККМ", 99}));
  EXPECT_EQ(Count("30"), 0u);
  EXPECT_EQ(Count("48"), 0u);
  EXPECT_EQ(sim_.State().cash, 30000);
  EXPECT_TRUE(prn_.CashOutcome(300));
  EXPECT_EQ(sim_.State().cash, 0);
}

// A failure at the open 30, the amount 48 or the close 31 sends exactly one cancel and leaves
// nothing open, and no cash is counted.
TEST_F(AlfaTest, FailedCashDocumentIsCancelledExactlyOnce) {
  OpenShift();
  for (const char* failing : {"30", "48", "31"}) {
    sim_.ClearJournal();
    sim::TAlfaFault f;
    f.error = 1;
    sim_.InjectFault(failing, f);
    EXPECT_FALSE(prn_.CashIncome(10)) << failing;
    EXPECT_EQ(Count("32"), 1u) << failing;
    EXPECT_EQ(sim_.State().open_mode, 0) << failing;
  }
  EXPECT_EQ(sim_.State().cash, 0);
  // The document carries the cashier's name.
  sim_.ClearJournal();
  prn_.CashierName = "Иванова";
  ASSERT_TRUE(prn_.CashIncome(10));
  // Fields of the open command: 4, 1, the cashier name, and an empty one.
  EXPECT_EQ(sim_.Served("30").at(0).fields, (std::vector<std::string>{"4", "1", "Иванова", ""}));
}

// Unlike a cash document, a receipt whose close fails is not cancelled by the protocol. The host's
// CancelCheck sends the single cancel, and nothing is counted as a receipt.
TEST_F(AlfaTest, FailedReceiptCloseLeavesTheCancelToTheHost) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("x", 5, 1, 1, nlohmann::json::object()));
  sim::TAlfaFault f;
  f.error = 1;
  sim_.InjectFault("31", f);
  EXPECT_FALSE(prn_.CloseCheck(5));
  EXPECT_EQ(Count("32"), 0u);
  EXPECT_TRUE(prn_.CancelCheck());
  EXPECT_EQ(Count("32"), 1u);
  EXPECT_EQ(sim_.State().receipts, 0);
}

// Taxation 3 given as a number sends 4 in command BF; given as a string, it sends 1 instead.
// OFDTaxTypeNumber 1 sends tax 0, while KKMTaxTypeNumber 7, no key, or OFD 0 all send 5. Names
// longer than 56 characters are cut, and department 0 is sent as 1.
TEST_F(AlfaTest, ReceiptParameters) {
  OpenShift();
  struct Case {
    nlohmann::json item;
    const char* tax;
  };
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, {{"Taxation", 3}}));
  EXPECT_EQ(sim_.Served("BF").at(0).fields, (std::vector<std::string>{"4"}));
  for (const Case& c : {Case{{{"OFDTaxTypeNumber", 1}}, "0"}, Case{{{"KKMTaxTypeNumber", 7}}, "5"},
                        Case{nlohmann::json::object(), "5"}, Case{{{"OFDTaxTypeNumber", 0}}, "5"}}) {
    sim_.ClearJournal();
    ASSERT_TRUE(prn_.RegisterOperation(std::string(70, 'N'), 1, 1, 0, c.item));
    const auto item = sim_.Served("42").at(0);
    EXPECT_EQ(item.fields[4], c.tax) << c.item.dump();
    EXPECT_EQ(item.fields[0].size(), 56u);
    EXPECT_EQ(item.fields[6], "1");
  }
  // Cancels before reopening, so the string Taxation case starts a fresh receipt.
  ASSERT_TRUE(prn_.CancelCheck());
  sim_.ClearJournal();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, {{"Taxation", "3"}}));
  EXPECT_EQ(sim_.Served("BF").at(0).fields, (std::vector<std::string>{"1"}));  // the registration's first
  // A blank address sends no B8 command yet counts as success. A leading space is trimmed before
  // the address is kept.
  EXPECT_TRUE(prn_.SendDigitalReceipt("   "));
  EXPECT_EQ(Count("B8"), 0u);
  EXPECT_TRUE(prn_.SendDigitalReceipt(" client@example.com"));
  EXPECT_EQ(prn_.CustomerAddress, "client@example.com");
  ASSERT_TRUE(prn_.CancelCheck());
}

// Only the fiscal sign's width is checked, since its digits come from the simulator. ItemType 4 is
// passed on as the second field of command BD.
TEST_F(AlfaTest, LastDocumentData) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 2, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("Услуга", 100, 1, 1, {{"ItemType", 4}}));
  ASSERT_TRUE(prn_.CloseCheck(100));
  const auto reply = prn_.GetLastDocData();
  ASSERT_TRUE(reply.has_value());
  const nlohmann::json& r = *reply;
  EXPECT_EQ(r["fd_receipt_number"], 2);
  EXPECT_EQ(r["doc_number"], 2);
  EXPECT_EQ(r["fd_receipt_type"], 3);
  EXPECT_EQ(r["fd_receipt_amount"], 100.0);
  EXPECT_EQ(r["fd_receipt_operation"], 1);
  EXPECT_EQ(r["fd_receipt_sign"].get<std::string>().size(), 10u);
  EXPECT_EQ(r["mean_of_pay"], 2);
  EXPECT_EQ(r["registrations"][0]["quontity"], 1.0);
  EXPECT_EQ(r["kkt_rnm"], "0000000001012345");
  EXPECT_EQ(sim_.Served("BD").at(0).fields, (std::vector<std::string>{"1212", "4"}));
}

// A register that does not answer the last-document requests gives no
// number and no data, never the values of an earlier answer; once it answers
// again it tells the truth.
TEST_F(AlfaTest, LastDocumentUnansweredIsNoAnswer) {
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("Услуга", 70, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.CloseCheck(70));
  ASSERT_EQ(prn_.AskFNLastDocNum(), 2);
  ASSERT_TRUE(prn_.GetLastDocData().has_value());
  struct Case {
    const char* code;
    sim::TAlfaFault fault;
    bool number_fails, data_fails;
  };
  sim::TAlfaFault silent;
  silent.silent = true;
  // times = -1 keeps each fault in force until ClearFaults, so both requests of a case meet it.
  silent.times = -1;
  sim::TAlfaFault refused;
  refused.error = 1;
  refused.times = -1;
  // A silent register is taken for gone: what follows fails until it is connected again.
  const Case cases[] = {{"C1", silent, true, true}, {"C1", refused, true, false}, {"B0", silent, false, true},
                        {"B0", refused, false, true}, {"BB", refused, false, true}};
  // A silent C1 fails both calls because the link drops; a refused C1 fails only the number;
  // faults on B0 or BB fail only the data. After each case the register must answer again with
  // document 2, amount 70 and operation 1, never with stale values.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.fault.silent ? " silent" : " refused"));
    sim_.InjectFault(c.code, c.fault);
    EXPECT_EQ(prn_.AskFNLastDocNum(), c.number_fails ? -1 : 2);
    EXPECT_EQ(prn_.GetLastDocData().has_value(), !c.data_fails);
    sim_.ClearFaults();
    // Only the silent case has dropped the link.
    if (!prn_.Connected()) {
      ASSERT_TRUE(prn_.Connect());
    }
    EXPECT_EQ(prn_.AskFNLastDocNum(), 2);
    const auto back = prn_.GetLastDocData();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)["doc_number"], 2);
    EXPECT_EQ((*back)["fd_receipt_amount"], 70.0);
    EXPECT_EQ((*back)["fd_receipt_operation"], 1);
  }
  messages_.clear();
}

// A receipt in the storage whose data do not read (short, not hexadecimal,
// an operation type that is none of the four) is no answer: reading it as a
// document that is no receipt would let the host print the receipt again.
// Any other document stays no receipt whatever its data.
TEST_F(AlfaTest, LastReceiptThatDoesNotReadIsNoAnswer) {
  // Each case appends one document to the simulator's storage and checks that both the number and
  // the data refer to it.
  OpenShift();
  ASSERT_TRUE(prn_.OpenReceipt(true, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.RegisterOperation("Услуга", 100, 1, 1, nlohmann::json::object()));
  ASSERT_TRUE(prn_.CloseCheck(100));
  // Date 24-01-01 12:00, number, fiscal sign, then the operation type and
  // the amount (100.00) of a receipt.
  const std::string head = "180101" "0C00" "05000000" "01020304";
  // The amount bytes 10 27 00 00 00 read as 10000 hundredths, which is 100.00. TFNData accepts any
  // operation byte, so the refusal of 0 and 7 happens above it. A report whose data fail to read
  // is still answered, with amount and operation 0.
  const struct {
    const char* name;
    uint8_t type;
    std::string data;
    bool answered;
    double amount;
    int operation;
  } cases[] = {
      {"short receipt", 3, "180101", false, 0, 0},
      {"receipt not in hexadecimal", 3, std::string(38, 'Z'), false, 0, 0},
      {"receipt of operation 0", 3, head + "00" "1027000000", false, 0, 0},
      {"receipt of operation 7", 4, head + "07" "1027000000", false, 0, 0},
      {"receipt that reads", 3, head + "01" "1027000000", true, 100, 1},
      {"shift report not in hexadecimal", 5, "ZZZZ", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.AddFNDocument(c.type, c.data);
    // The last document number equals the count of stored documents, and AskFNLastDocNum must
    // report it.
    const int32_t last = static_cast<int32_t>(sim_.State().fn_documents.size());
    EXPECT_EQ(prn_.AskFNLastDocNum(), last);
    const auto reply = prn_.GetLastDocData();
    ASSERT_EQ(reply.has_value(), c.answered);
    if (!reply) continue;
    EXPECT_EQ((*reply)["doc_number"], last);
    EXPECT_EQ((*reply)["fd_receipt_type"], c.type);
    EXPECT_EQ((*reply)["fd_receipt_amount"], c.amount);
    EXPECT_EQ((*reply)["fd_receipt_operation"], c.operation);
  }
  EXPECT_TRUE(sim_.Violations().empty());
}

// A time of -1 marks cases where nothing is parsed, so DocNum and DocFP must stay empty.
struct DocCase {
  const char* name;
  int type;
  std::string hex;
  bool result;
  double time;  // 0: impossible
  int32_t num;
  const char* fp;
  int64_t summ;
};

// Traced through TFNData: bytes 39 30 00 00 read as 12345, padded to 0000012345. Month byte 0D
// makes the date 0, yet the receipt still parses. The first two records are 14 and 13 bytes, short
// of the 15 a shift report needs. Type 7 and the non-hex G stop before parsing, and type 99 fills
// the head, then returns false. The 39-character receipt drops its odd last digit.
TEST(AlfaArchive, Documents) {
  const double t2019 = EncodeFiscalDateTime(2019, 1, 1, 10, 30, 0);
  const DocCase cases[] = {
      {"13 bytes of a shift report", 2, "1301010A1E010000003930000000", false, t2019, 1, "0000012345", 0},
      {"13 bytes exactly", 2, "1301010A1E0100000039300000", false, t2019, 1, "0000012345", 0},
      {"receipt amount", 3, "1301010A1E01000000393000000110270000000", true, t2019, 1, "0000012345", 10000},
      {"month 13", 3, "130D010A1E0100000039300000011027000000", true, 0, 1, "0000012345", 10000},
      {"fiscal sign all ones", 2, "1301010A1E02000000FFFFFFFF0700", true, t2019, 2, "4294967295", 0},
      {"operator confirmation", 7, "1301010A1E0100000039300000", false, -1, 0, "", 0},
      {"letter G at the 5th digit", 2, "1301G10A1E0100000039300000", false, -1, 0, "", 0},
      {"unknown type", 99, "1301010A1E0100000039300000", false, t2019, 1, "0000012345", 0},
  };
  for (const DocCase& c : cases) {
    TFNData d;
    EXPECT_EQ(d.GetDocumentData(static_cast<uint8_t>(c.type), c.hex), c.result) << c.name;
    if (c.time < 0) {  // nothing parsed
      EXPECT_EQ(d.DocNum, 0) << c.name;
      EXPECT_EQ(d.DocFP, "") << c.name;
      continue;
    }
    EXPECT_DOUBLE_EQ(d.DocTime, c.time) << c.name;
    EXPECT_EQ(d.DocNum, c.num) << c.name;
    EXPECT_EQ(d.DocFP, c.fp) << c.name;
    EXPECT_EQ(d.DocSumm, c.summ) << c.name;
  }
  TFNData shift;
  // Fifteen bytes: the head plus 07 00, read little-endian as shift 7. TLVDocType stays 5, which
  // gives the name checked below.
  ASSERT_TRUE(shift.GetDocumentData(5, "1301010A1E01000000393000000700"));
  EXPECT_EQ(shift.ShiftNum, 7);
  EXPECT_EQ(shift.TLVDocTypeStr(), "Отчет о закрытии смены");
}

}  // namespace
}  // namespace tp::alfa
