// The Shtrih-M register object over the driver stand-in: result codes,
// connection, readiness, receipts, reports and register data.
#include <cmath>

#include "foundation/json_writer.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "shtrih_fixture.h"

namespace tp {
namespace {

using test::ShtrihTest;
using C = TShtrihErrorClass;

TEST(ShtrihCodes, ErrorClassesOverTheirBoundaries) {
  // The cases sit on both sides of each class boundary; for example -19 is Developer but -18 is
  // Register. Codes outside every range, such as 255 and -100, fall to Other.
  const std::vector<std::pair<int32_t, C>> cases = {
      {-20, C::Other},   {-19, C::Developer}, {-18, C::Register},  {-16, C::Register},  {-15, C::Developer},
      {-12, C::Developer}, {-11, C::Parameters}, {-10, C::Developer}, {-8, C::Developer}, {-7, C::Parameters},
      {-6, C::Register},  {-1, C::Register},   {0, C::None},         {1, C::ServiceCentre}, {3, C::ServiceCentre},
      {4, C::Parameters}, {5, C::Parameters},  {6, C::ServiceCentre}, {7, C::Parameters}, {10, C::Parameters},
      {11, C::ServiceCentre}, {12, C::Other},  {16, C::Other},       {17, C::ServiceCentre}, {19, C::Register},
      {20, C::ServiceCentre}, {21, C::Developer}, {22, C::Developer}, {23, C::ServiceCentre}, {31, C::ServiceCentre},
      {32, C::Developer}, {34, C::Developer},  {35, C::ServiceCentre}, {38, C::ServiceCentre}, {39, C::Other},
      {50, C::Other},     {51, C::Parameters}, {55, C::Parameters},  {56, C::ServiceCentre}, {58, C::Developer},
      {59, C::Other},     {60, C::ServiceCentre}, {61, C::Other},    {62, C::Developer}, {69, C::Developer},
      {70, C::Register},  {71, C::Developer},  {73, C::Other},       {74, C::Developer}, {75, C::Parameters},
      {76, C::Developer}, {78, C::Developer},  {79, C::Parameters},  {80, C::Register},  {84, C::Developer},
      {85, C::Other},     {86, C::Register},   {87, C::ServiceCentre}, {88, C::Register}, {90, C::Other},
      {92, C::ServiceCentre}, {99, C::Developer}, {107, C::Printer}, {108, C::Printer},  {115, C::Developer},
      {124, C::Register}, {125, C::Parameters}, {143, C::ServiceCentre}, {147, C::Other}, {148, C::Developer},
      {149, C::Other},    {169, C::Register},  {170, C::Developer},  {178, C::ServiceCentre}, {191, C::Other},
      {192, C::Developer}, {196, C::ServiceCentre}, {198, C::Printer}, {199, C::Developer}, {200, C::ServiceCentre},
      {201, C::Other},    {255, C::Other},     {-100, C::Other}};
  // The code is streamed into the failure message, so a broken case names its code.
  for (const auto& [code, cls] : cases) EXPECT_EQ(GetErrorClass(code), cls) << code;
  // Codes 0, 51 and 12 have no advice.
  EXPECT_EQ(GetErrorAdvice(0), "");
  EXPECT_EQ(GetErrorAdvice(51), "");
  EXPECT_EQ(GetErrorAdvice(12), "");
  // rfind from position 0 works as a starts-with test, so only the first sentence of each advice
  // is pinned.
  EXPECT_EQ(GetErrorAdvice(107).rfind("Проверьте состояние принтера.", 0), 0u);
  EXPECT_EQ(GetErrorAdvice(1).rfind("Прекратите работу с ККМ.\r\nСообщите в ЦТО", 0), 0u);
  // ResultToErrorCode keeps 0 as 0 and maps 78 to -1. It maps both 80 and a negative driver code
  // to -9999.
  EXPECT_EQ(ResultToErrorCode(0), 0);
  EXPECT_EQ(ResultToErrorCode(78), -1);
  EXPECT_EQ(ResultToErrorCode(80), -9999);
  EXPECT_EQ(ResultToErrorCode(-1), -9999);
}

TEST_F(ShtrihTest, ResultMessagesCarryTheHostCodeAndAdvice) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // Inject queues results for the named driver method. An 80 from CutCheck makes CutPaper fail and
  // send exactly one message to the host, with code -9999. The text carries the code in decimal
  // and hex, the driver's description (empty here), and the advice after a blank line.
  dev().Inject("CutCheck", {80});
  EXPECT_FALSE(f.CutPaper());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].code, -9999);
  EXPECT_EQ(messages_[0].text, "Произошла ошибка при работе с ККМ\r\n[80] [0x50] - []\r\n\r\n" + GetErrorAdvice(80));

  messages_.clear();
  dev().Inject("CutCheck", {78});
  EXPECT_FALSE(f.CutPaper());
  ASSERT_EQ(messages_.size(), 1u);
  // Result 78 reaches the host as code -1.
  EXPECT_EQ(messages_[0].code, -1);

  // A negative code is described by the driver; "Ошибок нет" counts as success.
  messages_.clear();
  dev().Inject("CutCheck", {-9});
  EXPECT_FALSE(f.CutPaper());
  ASSERT_EQ(messages_.size(), 1u);
  // Negative codes are shown in hex as their 32-bit two's complement, so -9 reads 0xFFFFFFF7.
  // Their description comes from the driver.
  EXPECT_NE(messages_[0].text.find("[-9] [0xFFFFFFF7] - [Нет ответа от устройства]"), std::string::npos);
  messages_.clear();
  // A description equal to "Ошибок нет" once its surrounding spaces are removed counts as success.
  // CutPaper then returns true, sends no message, and leaves nothing about -12 in the log.
  dev().descriptions[-12] = " Ошибок нет ";
  dev().Inject("CutCheck", {-12});
  EXPECT_TRUE(f.CutPaper());
  EXPECT_TRUE(messages_.empty());
  // The log holds the earlier -9 failure as one line, without the line breaks and advice of the
  // host message.
  EXPECT_EQ(LogText().find("[-12]"), std::string::npos);
  EXPECT_NE(LogText().find("Произошла ошибка при работе с ККМ [-9] [0xFFFFFFF7] - [Нет ответа от устройства]"),
            std::string::npos);
}

TEST_F(ShtrihTest, ATerminalGetsTheMessageInOneLine) {
  TFiscalSettings s = DefaultSettings();
  s.IsTerminal = true;
  TSHTRIH_OLE_13_Fiscal& f = Connected(s);
  dev().Inject("CutCheck", {80});
  EXPECT_FALSE(f.CutPaper());
  ASSERT_EQ(messages_.size(), 1u);
  // With IsTerminal the host message stays on one line and carries no advice.
  EXPECT_EQ(messages_[0].text, "Произошла ошибка при работе с ККМ [80] [0x50] - []");
  EXPECT_EQ(messages_[0].code, -9999);
}

TEST_F(ShtrihTest, TheDriverLogMovesToTheNewDayOnTheFirstCheck) {
  TFiscalSettings s = DefaultSettings();
  s.DriverLog = true;
  TSHTRIH_OLE_13_Fiscal& f = Connected(s);
  // With DriverLog on, the driver's log file sits in the day folder under Log.
  EXPECT_EQ(dev().settings["ComLogFile"], dir_ / "Log/2026.12.12/DrvFRShtrih.log");
  // One whole unit of the fixture clock moves into the next day. The next CheckResult then points
  // ComLogFile at the new day's folder and keeps LogOn set.
  now_ += 1.0;  // after midnight
  EXPECT_TRUE(f.CheckResult(0, false));
  EXPECT_EQ(f.Driver().Get("ComLogFile").ToText(), dir_ / "Log/2026.12.13/DrvFRShtrih.log");
  EXPECT_TRUE(f.Driver().Get("LogOn").ToBool());
}

TEST_F(ShtrihTest, VersionGate) {
  struct Case {
    int major, minor, release, build;
    bool accepted;
  };
  const std::vector<Case> cases = {{4, 13, 0, 540, false}, {4, 13, 0, 541, true}, {4, 13, 1, 0, true},
                                   {4, 14, 0, 0, true},    {4, 12, 9, 999, false}, {5, 0, 0, 0, false},
                                   {3, 99, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.release) + "." +
                 std::to_string(c.build));
    // The device is reset for each case so that the connection and port lock from the previous
    // case do not carry over.
    dev().Reset();
    dev().major = c.major, dev().minor = c.minor, dev().release = c.release, dev().build = c.build;
    messages_.clear();
    TSHTRIH_OLE_13_Fiscal& f = Make();
    // An accepted version locks the port exactly once. A refused one never locks it, sends one
    // message with code 9999, and leaves the device disconnected.
    EXPECT_EQ(f.Connect(1), c.accepted);
    EXPECT_EQ(dev().Count("LockPort"), c.accepted ? 1 : 0);
    if (!c.accepted) {
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_EQ(messages_[0].text, "Не верная версия драйвера ККМ");
      EXPECT_EQ(messages_[0].code, 9999);
      EXPECT_FALSE(dev().connected);
    }
  }
}

TEST_F(ShtrihTest, ConnectWithNoAttemptsFails) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  // Zero attempts means no LockPort and no Connect call at all. The failure is only logged.
  EXPECT_FALSE(f.Connect(0));
  EXPECT_EQ(dev().Count("LockPort"), 0);
  EXPECT_EQ(dev().Count("Connect"), 0);
  EXPECT_NE(LogText().find("Подключение к ККМ не удалось"), std::string::npos);
  EXPECT_FALSE(f.IsConnected());
}

TEST_F(ShtrihTest, ConnectWaitsFiveSecondsAfterABusyPort) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  // The first attempt finds the port busy (-3), which costs one 5000 ms wait and one host message.
  // The second attempt connects.
  dev().Inject("LockPort", {-3});
  dev().Inject("Connect", {0, -1});
  EXPECT_TRUE(f.Connect(3));
  EXPECT_EQ(slept_, std::vector<int>({5000}));
  EXPECT_EQ(messages_.size(), 1u);  // the failed attempt reached the host
  EXPECT_TRUE(f.IsConnected());
  // What the driver was given.
  EXPECT_EQ(dev().settings["ComNumber"], "1");
  EXPECT_EQ(dev().settings["BaudRate"], "6");
  EXPECT_EQ(dev().settings["Timeout"], "1000");
  EXPECT_EQ(dev().settings["ConnectionTimeout"], "10000");
  EXPECT_EQ(f.Settings().Timeout, 1000);
  EXPECT_EQ(f.Settings().ConnectTimeout, 10000);
  // The storage data read on connecting marks the register as 54-FZ with FFD 1.05 and fills INN
  // and the storage serial number.
  EXPECT_TRUE(f.Is54FZ());
  EXPECT_EQ(f.FFDVersion(), ffv15);
  EXPECT_EQ(f.Resources().INN, "7700123456");
  EXPECT_EQ(f.Resources().FNSerialNumber, "9999078900012345");

  // Other failures wait half a second, also after the last attempt.
  f.Disconnect();
  slept_.clear();
  dev().Inject("Connect", {-1, -1});
  EXPECT_FALSE(f.Connect(2));
  // Each of the two failed attempts is followed by a 500 ms wait, and the port is left unlocked.
  EXPECT_EQ(slept_, std::vector<int>({500, 500}));
  EXPECT_FALSE(dev().port_locked);
}

TEST_F(ShtrihTest, PortNumbersAndBaudRates) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  const std::vector<std::pair<std::string, int32_t>> ports = {
      {"COM5", 5}, {"com7", 7}, {"192.168.0.10", -1}, {"COMX", -1}, {"COM", -1}};
  for (const auto& [port, number] : ports) {
    TFiscalSettings s = DefaultSettings();
    s.ComPort.Port = port;
    f.SetSettings(s);
    EXPECT_EQ(f.GetComNumber(), number) << port;
  }
  // The seven standard rates map to indices 0 to 6. Any other rate, such as 14400, gives index 0,
  // the same as 2400.
  const std::vector<std::pair<int32_t, int32_t>> bauds = {{2400, 0}, {4800, 1},   {9600, 2},  {19200, 3},
                                                          {38400, 4}, {57600, 5}, {115200, 6}, {14400, 0}};
  for (const auto& [baud, index] : bauds) EXPECT_EQ(TSHTRIH_OLE_13_Fiscal::GetBaudRateIndex(baud), index) << baud;
}

TEST_F(ShtrihTest, ATcpConnectionNamesTheRegistersAddress) {
  TFiscalSettings s = DefaultSettings();
  s.ConnectType = ctTCP;
  s.ComPort = {"127.0.0.1", 7778};
  TSHTRIH_OLE_13_Fiscal& f = Make(s);
  EXPECT_TRUE(f.Connect(1));
  // A TCP connection sets driver ConnectionType 6 and PortNumber -1.
  EXPECT_EQ(dev().settings["ConnectionType"], "6");
  EXPECT_EQ(dev().settings["PortNumber"], "-1");
}

TEST_F(ShtrihTest, ReadinessByMode) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  struct Case {
    int mode;
    bool paper;
    bool ready;
    int32_t code;  // of the one message, 0 for none
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, true, true, 0, ""},
      {2, true, true, 0, ""},
      {4, true, true, 0, ""},
      {3, true, false, -1, "Смена открыта более 24-х часов назад"},
      {5, true, false, -9999, "Блокировка по неправильному паролю налогового инспектора"},
      {16, true, false, -9999, "Не известный статус ФР [16] - [Прочий режим]"},
      {2, false, false, -3, "Нет бумаги"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    dev().mode = c.mode;
    dev().paper = c.paper;
    messages_.clear();
    EXPECT_EQ(f.IsFiscalReady(), c.ready);
    if (c.code == 0) {
      EXPECT_TRUE(messages_.empty());
    } else {
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_EQ(messages_[0].code, c.code);
      EXPECT_EQ(messages_[0].text, c.text);
    }
  }
  // Every refusal is also logged under one common line.
  EXPECT_NE(LogText().find("ФР не готов к работе"), std::string::npos);

  // With the last known mode 1 no request is made.
  dev().mode = 1;
  dev().paper = true;
  EXPECT_FALSE(f.IsFiscalReady());  // reads mode 1 and reports it
  // Counting the status requests shows that the second call answers from the stored mode and never
  // asks the device.
  const int requests = dev().Count("GetECRStatus");
  EXPECT_TRUE(f.IsFiscalReady());
  EXPECT_EQ(dev().Count("GetECRStatus"), requests);
}

TEST_F(ShtrihTest, AnOpenDocumentIsCancelledWhileTheRegisterAnswers80) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // Mode 8 with advanced mode 3 makes IsFiscalReady send one ContinuePrint. It then repeats
  // CancelCheck while the register answers 80, waiting 250 ms each time. Three 80s and then a
  // success make four calls and four waits, and leave mode 2.
  dev().mode = 8;
  dev().advanced_mode = 3;
  dev().Inject("CancelCheck", {80, 80, 80});
  EXPECT_TRUE(f.IsFiscalReady());
  EXPECT_EQ(dev().Count("ContinuePrint"), 1);
  EXPECT_EQ(dev().Count("CancelCheck"), 4);
  EXPECT_EQ(slept_, std::vector<int>({250, 250, 250, 250}));
  EXPECT_EQ(dev().mode, 2);
  EXPECT_NE(LogText().find("Обнаружен открытый документ"), std::string::npos);
}

TEST_F(ShtrihTest, TheCancelLoopGivesUpAfterTenSeconds) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  dev().mode = 8;
  // With 250 ms per try, 40 CancelCheck calls fill the 10 s limit. After that IsFiscalReady gives
  // up and logs the failure, even though more 80s are still queued.
  dev().Inject("CancelCheck", std::vector<int>(100, 80));
  EXPECT_FALSE(f.IsFiscalReady());
  EXPECT_EQ(dev().Count("CancelCheck"), 40);
  EXPECT_NE(LogText().find("Не удалось отменить открытый документ за 10 с"), std::string::npos);
}

TEST_F(ShtrihTest, FontsAndPaperWidth) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // The default tables give seven fonts, and font 1 for both text and totals. The paper width is
  // 48 characters and the bold line half of it, 24.
  ASSERT_EQ(f.FontsMetric().size(), 7u);
  EXPECT_EQ(f.FontsMetric()[0].CharsInLine, 48);
  EXPECT_EQ(f.FontForText(), 1);
  EXPECT_EQ(f.FontForCheckSumm(), 1);
  EXPECT_EQ(f.GetPaperWidth(), 48);
  EXPECT_EQ(f.GetBoldLineWidth(), 24);

  // A text font beyond the fonts read leaves the model table in charge.
  dev().Reset();
  // Text font 9 lies beyond the seven fonts read, so LineCharCount is 0. Model 15's table then
  // gives width 42 and bold width 21, while field 18 still sets the total font to 2.
  dev().SetTable(8, 1, 1, int64_t{9});
  dev().SetTable(8, 1, 18, int64_t{2});
  dev().model_id = 15;
  TSHTRIH_OLE_13_Fiscal& g = Connected();
  EXPECT_EQ(g.LineCharCount(), 0);
  EXPECT_EQ(g.FontForCheckSumm(), 2);
  EXPECT_EQ(g.GetPaperWidth(), 42);
  EXPECT_EQ(g.GetBoldLineWidth(), 21);
}

TEST_F(ShtrihTest, AReceiptOfTheOlderFormatUsesTheSaleCommands) {
  // Table 17 field 17 set to 1 makes the register report FFD 1.0.
  dev().SetTable(17, 1, 17, int64_t{1});
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_EQ(f.FFDVersion(), ffv10);
  ASSERT_TRUE(f.OpenCheck(true, 3, 1, 0, ""));
  // A return in the older format goes through ReturnSale without the storage operation flag. The
  // department argument 0 is replaced with the default 1.
  ASSERT_TRUE(f.RegisterOperation("Возврат", 50, 2, 0, nullptr));
  const sim::DrvfrItem& item = Docs("receipt").back()->items.back();
  EXPECT_FALSE(item.fn_operation);
  EXPECT_EQ(item.operation, 2);
  EXPECT_EQ(item.department, 1);  // the default department
  EXPECT_EQ(dev().Count("ReturnSale"), 1);
}

TEST_F(ShtrihTest, AnMStarRegisterPrintsPlainLinesAndCountsByMeansOfPayment) {
  // The model name together with table 3 field 1 set to 36 gives FFD 1.0, a 36-column paper, text
  // font 5 and total font 2.
  dev().model_name = "MSTAR-TK.2";
  dev().SetTable(3, 1, 1, int64_t{36});
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  EXPECT_EQ(f.FFDVersion(), ffv10);
  EXPECT_EQ(f.GetPaperWidth(), 36);
  EXPECT_EQ(f.FontForText(), 5);
  EXPECT_EQ(f.FontForCheckSumm(), 2);
  ASSERT_TRUE(f.OpenCheck(true, 1, 1, 0, ""));
  // A 40-character line is cut to the 36-column paper. This model is never sent WaitForPrinting or
  // PrintStringWithFont.
  ASSERT_TRUE(f.PrintString(std::string(40, 'a'), false, true));
  ASSERT_TRUE(f.RegisterOperation("Услуга", 70, 1, 1, nullptr));
  ASSERT_TRUE(f.CloseCheck(0));
  EXPECT_EQ(dev().Count("WaitForPrinting"), 0);
  EXPECT_EQ(dev().Count("PrintStringWithFont"), 0);
  EXPECT_EQ(Docs("receipt").back()->lines.front(), std::string(36, 'a'));
  EXPECT_EQ(Docs("receipt").back()->items.back().operation, 1);
  // The shift total comes from the means-of-payment registers.
  dev().cash_registers[121] = 0;
  TJsonReply x = f.GetSmallXReport();
  ASSERT_TRUE(x);
  EXPECT_EQ(JsonGetDouble(*x, "total_shift_amount"), 70);
}

TEST_F(ShtrihTest, APaymentShortOfTheTotalOrANonCashOverpaymentNeverClosesTheReceipt) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  struct Case {
    int mean;
    double summ;
    bool closes;
    bool refused;  // by the plug-in, with a message; else by the register
    double change;
  };
  // 149.99 is within the tolerance but less than the total: the register refuses it.
  const std::vector<Case> cases = {{1, 150.00, true, false, 0},  {1, 150.01, true, false, 0.01},
                                   {1, 200, true, false, 50},     {1, 149.99, false, false, 0},
                                   {1, 100, false, true, 0},      {2, 150, true, false, 0},
                                   {2, 150.02, false, true, 0},   {2, 100, false, true, 0}};
  // Each case opens a new receipt. One that does not close is cancelled, as checked, so the next
  // OpenCheck finds no open document.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mean) + " " + std::to_string(c.summ));
    ASSERT_TRUE(f.OpenCheck(true, 1, c.mean, 0, ""));
    ASSERT_TRUE(f.RegisterOperation("Услуга", 50, 3, 1, nullptr));
    messages_.clear();
    EXPECT_EQ(f.CloseCheck(c.summ), c.closes);
    const sim::DrvfrDocument& doc = *Docs("receipt").back();
    EXPECT_EQ(doc.closed && !doc.cancelled, c.closes);
    if (c.closes) {
      // Document sums are kept in 1/10000 units. For 150.01, llround(15001.0) * 100 gives 1500100.
      EXPECT_EQ(doc.paid, std::llround(c.summ * 100) * 100);
      // The whole payment lands in the slot of the chosen means, indexed from 0.
      EXPECT_EQ(doc.payments[c.mean - 1], doc.paid);
      EXPECT_EQ(doc.change, std::llround(c.change * 100) * 100);
    } else {
      EXPECT_TRUE(doc.cancelled);
    }
    ASSERT_EQ(messages_.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(messages_[0].code, -9999);
    }
  }
}

TEST_F(ShtrihTest, ANonFiscalDocumentPrintsItsLinesAndTotals) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_TRUE(f.OpenCheck(false, 1, 1, 7, "Слип"));
  ASSERT_TRUE(f.RegisterOperation("Одна", 12.5, 1, 1, nullptr));
  ASSERT_TRUE(f.RegisterOperation("Две", 2, 3, 1, nullptr));
  ASSERT_TRUE(f.CloseCheck(0));
  const auto docs = Docs("nonfiscal");
  ASSERT_EQ(docs.size(), 1u);
  const sim::DrvfrDocument& d = *docs[0];
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.document_name, "Слип");
  EXPECT_EQ(d.document_number, 7);
  // Each item prints its name and then its amount, right-aligned to 48 columns. 12.5 at quantity 1
  // is "=12.50" after 42 spaces. Price 2 at quantity 3 is "=3.000x2.00" after 37 spaces. The total
  // is 12.50 + 6.00 = 18.50.
  const std::vector<std::string> expected = {
      "Одна", std::string(42, ' ') + "=12.50", "Две", std::string(37, ' ') + "=3.000x2.00",
      "ИТОГ" + std::string(48 - 4 - 6, ' ') + "=18.50",
      " НАЛИЧНЫМИ" + std::string(48 - 10 - 6, ' ') + "=18.50"};
  EXPECT_EQ(d.lines, expected);
}

TEST_F(ShtrihTest, PrintStringWithoutPaperFailsQuietly) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  dev().paper = false;
  // Without paper PrintString fails without writing the failure to the log.
  EXPECT_FALSE(f.PrintString("строка", false, true));
  EXPECT_EQ(LogText().find("Не удалось напечатать строку"), std::string::npos);
  dev().paper = true;
  // A model without the font command prints the plain way.
  dev().Inject("PrintStringWithFont", {55});
  EXPECT_TRUE(f.PrintString("строка", false, true));
  EXPECT_EQ(Docs("text").back()->lines.back(), "строка");
  // The wide line is cut to 24 characters, half of the 48-column paper.
  EXPECT_TRUE(f.PrintString(std::string(60, 'x'), true, false));
  EXPECT_EQ(Docs("text").back()->lines.back(), "wide:" + std::string(24, 'x'));
}

TEST_F(ShtrihTest, XReportWithAnUnsupportedCashRegister) {
  // Register 241 answers 73 as unsupported, so cash_in_kkm is -1. Its entry shows exist false, the
  // name "not supported [73]" and amount 0. Supported registers such as 125 and the department and
  // payment totals are still filled in.
  dev().unsupported_registers = {241};
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_TRUE(f.CashIncome(500));
  ASSERT_TRUE(f.OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(f.RegisterOperation("Услуга", 120, 1, 2, nullptr));
  ASSERT_TRUE(f.CloseCheck(0));

  TJsonReply x = f.GetXReport();
  ASSERT_TRUE(x);
  EXPECT_EQ(JsonGetDouble(*x, "cash_in_kkm"), -1);
  EXPECT_EQ(JsonGetDouble(*x, "cash_incom"), 500);
  EXPECT_FALSE(JsonGetBool(*x, "registers.241.exist", true));
  EXPECT_EQ(JsonGetString(*x, "registers.241.name"), "not supported [73]");
  EXPECT_EQ(JsonGetDouble(*x, "registers.241.amount", 1), 0);
  EXPECT_TRUE(JsonGetBool(*x, "registers.125.exist"));
  EXPECT_EQ(JsonGetDouble(*x, "department.2.sale_amount"), 120);
  EXPECT_EQ(JsonGetDouble(*x, "department.2.amount"), 120);
  EXPECT_EQ(JsonGetDouble(*x, "means_of_payment.1.sale_amount"), 120);
  EXPECT_EQ(JsonGetDouble(*x, "total_shift_amount"), 120);
  EXPECT_TRUE(JsonPath(*x, "discount.sale_amount"));

  TJsonReply small = f.GetSmallXReport();
  ASSERT_TRUE(small);
  EXPECT_EQ(JsonGetDouble(*small, "cash_in_kkm"), -1);
  EXPECT_EQ(JsonGetDouble(*small, "total_shift_amount"), 120);
  // The small X report also carries the current storage document number.
  EXPECT_EQ(JsonGetInt(*small, "fd_receipt_number"), dev().fd_number);
}

TEST_F(ShtrihTest, ShiftsReportsAndCash) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // OpenShift answers 1 both times, but only the first call prints an opening document.
  EXPECT_EQ(f.OpenShift(""), 1);
  EXPECT_EQ(Docs("open_shift").size(), 1u);
  EXPECT_EQ(f.OpenShift(""), 1);  // open already: nothing printed
  EXPECT_EQ(Docs("open_shift").size(), 1u);
  EXPECT_TRUE(f.CashIncome(1000));
  // Taking 5000 after a deposit of 1000 fails. After taking 300, register 241 holds 700 in 1/10000
  // units.
  EXPECT_FALSE(f.CashOutcome(5000));  // more than the register holds
  EXPECT_TRUE(f.CashOutcome(300));
  EXPECT_EQ(dev().cash_registers[241], 700 * 10000);
  EXPECT_TRUE(f.XReport());
  EXPECT_EQ(Docs("x_report").size(), 1u);
  EXPECT_TRUE(f.ZReport(0));
  EXPECT_EQ(Docs("z_report").size(), 1u);
  EXPECT_EQ(dev().session_number, 1);
  // The whole sequence records exactly two waits of 2500 ms.
  EXPECT_EQ(slept_, std::vector<int>({2500, 2500}));
  // A Z report on a closed shift answers True with a message.
  messages_.clear();
  EXPECT_TRUE(f.ZReport(0));
  EXPECT_EQ(Docs("z_report").size(), 1u);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "Смена закрыта, снятие Z-отчета невозможно");
  // OpenCashBox(1) opens the drawer once.
  EXPECT_TRUE(f.OpenCashBox(1));
  EXPECT_EQ(dev().drawer_opened, 1);
}

TEST_F(ShtrihTest, LastDocumentAndFiscalStorageData) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  const nlohmann::json open = {{"Taxation", 2}};
  // The Taxation value from the opening JSON reaches the receipt as tax_type 2. SendDigitalReceipt
  // stores the customer's address on the document.
  ASSERT_TRUE(f.OpenReceipt(true, 1, 1, &open));
  ASSERT_TRUE(f.SendDigitalReceipt("client@example.ru"));
  ASSERT_TRUE(f.RegisterOperation("Услуга", 75.5, 2, 1, nullptr));
  ASSERT_TRUE(f.CloseCheck(0));
  const sim::DrvfrDocument& doc = *Docs("receipt").back();
  EXPECT_EQ(doc.tax_type, 2);
  EXPECT_EQ(doc.customer_email, "client@example.ru");

  TJsonReply last = f.GetLastDocData();
  ASSERT_TRUE(last);
  EXPECT_EQ(JsonGetInt(*last, "fd_receipt_number"), doc.fd_number);
  EXPECT_EQ(JsonGetString(*last, "fd_receipt_sign"), std::to_string(doc.fiscal_sign));
  // A fiscal sign above 0x80000000 would turn negative if read as signed, so the string form
  // proves it is read unsigned.
  EXPECT_GT(doc.fiscal_sign, 0x80000000u);  // read back as unsigned
  // The amount is 75.5 × 2 = 151. Type 3 and operation 1 describe this sale receipt.
  EXPECT_EQ(JsonGetDouble(*last, "fd_receipt_amount"), 151);
  EXPECT_EQ(JsonGetInt(*last, "fd_receipt_type"), 3);
  EXPECT_EQ(JsonGetInt(*last, "fd_receipt_operation"), 1);
  EXPECT_EQ(JsonGetInt(*last, "doc_number", -1), dev().receipt_number);
  EXPECT_EQ(JsonGetInt(*last, "doc_number", -1), f.GetLastDocNumber());
  EXPECT_EQ(JsonGetString(*last, "fd_receipt_date"), "12.12.2026 10:00:00");
  EXPECT_EQ(JsonGetInt(*last, "receipt_number_in_shift"), 1);
  EXPECT_EQ(JsonGetInt(*last, "shift_number"), 1);
  EXPECT_EQ(JsonGetInt(*last, "taxation"), 2);
  EXPECT_EQ(JsonGetString(*last, "fd_receipt_send_addr"), "client@example.ru");
  ASSERT_EQ((*last)["registrations"].size(), 1u);
  EXPECT_EQ((*last)["registrations"][0]["quontity"], 2.0);
  EXPECT_TRUE(JsonGetBool(*last, "is54FZ"));

  TJsonReply ofd = f.GetOFDData();
  ASSERT_TRUE(ofd);
  EXPECT_EQ(JsonGetString(*ofd, "inn"), "7700123456");
  EXPECT_EQ(JsonGetString(*ofd, "ofd_server_port"), "21101");
  // The shift's opening and the receipt wait for the data operator.
  EXPECT_EQ(JsonGetInt(*ofd, "ofd_doc_not_sended_count", -1), 2);
  // The last unsent number is one below the receipt's, that is, the shift opening.
  EXPECT_EQ(JsonGetInt(*ofd, "ofd_last_doc_not_sended", -1), doc.fd_number - 1);
  EXPECT_EQ(JsonGetInt(*ofd, "fiscalization_doc_num"), 1);

  // A register without a fiscal storage has no such data.
  dev().Reset();
  TSHTRIH_OLE_13_Fiscal& g = Make();
  // The storage is switched off before connecting. The register is then not 54-FZ and has no last
  // document or data-operator data, but OpenShift still answers 1.
  dev().fn = false;
  ASSERT_TRUE(g.Connect(1));
  EXPECT_FALSE(g.Is54FZ());
  EXPECT_FALSE(g.GetLastDocData());
  EXPECT_FALSE(g.GetSmallOFDData());
  EXPECT_EQ(g.OpenShift(""), 1);
}

// The last document is asked of the register each time: a status or a
// storage request it does not answer gives no number and no data (never the
// number of an earlier answer), and a cash document after the receipt is not
// taken for it even though the storage's last receipt has the same amount.
TEST_F(ShtrihTest, LastDocumentIsTheRegistersAnswerNow) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_TRUE(f.OpenReceipt(true, 1, 1, nullptr));
  ASSERT_TRUE(f.RegisterOperation("Услуга", 250, 1, 1, nullptr));
  ASSERT_TRUE(f.CloseCheck(250));
  const int sale = dev().receipt_number;
  ASSERT_EQ(f.GetLastDocNumber(), sale);
  struct Case {
    const char* method;
    bool number_fails;
  };
  // Each request fails three times in a row. Only a failing GetECRStatus loses the document
  // number, which then reads -1 rather than the old one. Any of the three leaves no document data.
  // Clearing the injections brings the same sale back.
  for (const Case& c : {Case{"GetECRStatus", true}, Case{"FNGetStatus", false}, Case{"FNFindDocument", false}}) {
    SCOPED_TRACE(c.method);
    dev().Inject(c.method, {-1, -1, -1});
    EXPECT_EQ(f.GetLastDocNumber(), c.number_fails ? -1 : sale);
    EXPECT_FALSE(f.GetLastDocData());
    dev().inject.clear();
    EXPECT_EQ(f.GetLastDocNumber(), sale);
    const TJsonReply back = f.GetLastDocData();
    ASSERT_TRUE(back);
    EXPECT_EQ(JsonGetInt(*back, "doc_number", -1), sale);
    EXPECT_EQ(JsonGetDouble(*back, "fd_receipt_amount"), 250);
    EXPECT_EQ(JsonGetInt(*back, "fd_receipt_operation", -1), 1);
  }
  messages_.clear();
  // The cash deposit becomes the last document, with the next number, amount 0 and operation 0,
  // although the storage's last receipt also holds 250.
  ASSERT_TRUE(f.CashIncome(250));
  EXPECT_EQ(f.GetLastDocNumber(), sale + 1);
  const TJsonReply cash = f.GetLastDocData();
  ASSERT_TRUE(cash);
  EXPECT_EQ(JsonGetInt(*cash, "doc_number", -1), sale + 1);
  EXPECT_EQ(JsonGetDouble(*cash, "fd_receipt_amount", -1), 0) << cash->dump();
  EXPECT_EQ(JsonGetInt(*cash, "fd_receipt_operation", -1), 0) << cash->dump();
}

// A receipt in the storage of an operation type that is none of the four
// is no answer: read as a document that is no receipt it would let the host
// print the receipt again.
TEST_F(ShtrihTest, LastReceiptOfAnUnknownOperationIsNoAnswer) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_TRUE(f.OpenReceipt(true, 1, 1, nullptr));
  ASSERT_TRUE(f.RegisterOperation("Услуга", 250, 1, 1, nullptr));
  ASSERT_TRUE(f.CloseCheck(250));
  const int sale = dev().receipt_number;
  sim::DrvfrDocument* doc = nullptr;
  for (auto& d : dev().journal)
    if (d.kind == "receipt" && d.number == sale) doc = &d;
  ASSERT_NE(doc, nullptr);
  // Check type 6 yields no document data even though the number is still reported. Type 2 reads
  // back as operation 3.
  doc->check_type = 6;
  EXPECT_EQ(f.GetLastDocNumber(), sale);
  EXPECT_FALSE(f.GetLastDocData());
  doc->check_type = 2;
  const TJsonReply back = f.GetLastDocData();
  ASSERT_TRUE(back);
  EXPECT_EQ(JsonGetInt(*back, "fd_receipt_operation", -1), 3);
  EXPECT_EQ(JsonGetDouble(*back, "fd_receipt_amount"), 250);
}

TEST_F(ShtrihTest, FullStatusAndTheTablesOfTwoModels) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  TJsonReply s = f.GetFullStatus();
  ASSERT_TRUE(s);
  // The default model gives mode 4, FFD "1.05" and no tables in the full status.
  EXPECT_EQ(JsonGetInt(*s, "Mode"), 4);
  EXPECT_EQ(JsonGetString(*s, "ModelName"), "ШТРИХ-М-01Ф");
  EXPECT_EQ(JsonGetInt(*s, "PaperWidth"), 48);
  EXPECT_EQ(JsonGetString(*s, "FFDVersion"), "1.05");
  EXPECT_EQ(JsonGetString(*s, "RNM"), "0000000001012345");
  EXPECT_EQ(JsonGetString(*s, "ECRSoftDate"), "15.03.2023");
  EXPECT_FALSE(s->contains("tables"));

  // The tables are added only for this exact name. The same name in other case gets none, so the
  // match is case-sensitive.
  dev().model_name = "PAY VKP-80K-ФА";
  s = f.GetFullStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(JsonGetString(*s, "tables.19.name"), "Параметры ОФД");
  EXPECT_EQ(JsonGetInt(*s, "tables.19.field_2.val"), 21101);
  EXPECT_EQ(JsonGetString(*s, "tables.18.field_2.val"), "7700123456");

  dev().model_name = "Pay VKP-80K-ФА";
  s = f.GetFullStatus();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->contains("tables"));

  // A failed status request makes GetFullStatus fail with one message that holds the code and the
  // driver's description.
  dev().Inject("GetECRStatus", {-1});
  messages_.clear();
  EXPECT_FALSE(f.GetFullStatus());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, "[-1] - Нет связи");
}

TEST_F(ShtrihTest, Tables) {
  // Table 6 row 3 holds 1800, which reads back as tax_val 3 = 18. Tax values are therefore stored
  // in hundredths.
  dev().SetTable(6, 3, 1, int64_t{1800});
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // Argument 0 gives an empty object and 16 a single group. 62 gives all the groups checked here:
  // 16 means of payment, 16 departments, 30 cashiers and 6 taxes.
  TJsonReply none = f.GetTables(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nlohmann::json::object());
  TJsonReply all = f.GetTables(62);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["mean_of_payment"].size(), 16u);
  EXPECT_EQ((*all)["department_name"].size(), 16u);
  EXPECT_EQ((*all)["cashier_name"].size(), 30u);
  EXPECT_EQ(JsonGetString(*all, "cashier_name.sysadmin"), "СИС.АДМИНИСТРАТОР");
  EXPECT_EQ((*all)["tax_name"].size(), 6u);
  EXPECT_EQ(JsonGetDouble(*all, "tax_val.3"), 18);
  EXPECT_EQ(JsonGetDouble(*all, "tax_val.1"), 20);
  TJsonReply taxes = f.GetTables(16);
  ASSERT_TRUE(taxes);
  EXPECT_EQ(taxes->size(), 1u);
}

TEST_F(ShtrihTest, CashierName) {
  TFiscalSettings s = DefaultSettings();
  s.AdminPass = s.CashierPass = "30";
  TSHTRIH_OLE_13_Fiscal& f = Connected(s);
  const int accesses = dev().accesses;
  // Equal admin and cashier passwords make SetCashierName fail before any driver access.
  EXPECT_FALSE(f.SetCashierName("Иванова"));  // equal passwords: no driver call at all
  EXPECT_EQ(dev().accesses, accesses);

  s.AdminPass = "30";
  s.CashierPass = "3";
  f.SetSettings(s);
  // Cashier password 3 writes the name into table 2 row 3 field 2. Password 77 matches no row and
  // fails.
  EXPECT_TRUE(f.SetCashierName("Иванова"));
  EXPECT_EQ(dev().TableText(2, 3, 2), "Иванова");
  s.CashierPass = "77";
  f.SetSettings(s);
  EXPECT_FALSE(f.SetCashierName("Петрова"));
  s.CashierPass = "кассир";  // not a number: the fixed fallback, found in no row
  f.SetSettings(s);
  EXPECT_FALSE(f.SetCashierName("Петрова"));
}

TEST_F(ShtrihTest, DefaultFont) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  const int writes = dev().Count("WriteTable");
  // Negative fonts answer true without writing any table.
  EXPECT_TRUE(f.SetDefaultFont(-2));
  EXPECT_TRUE(f.SetDefaultFont(-6));
  EXPECT_EQ(dev().Count("WriteTable"), writes);
  // Font 3 is written to table 8 row 1 fields 1 and 23, and becomes the text font.
  EXPECT_TRUE(f.SetDefaultFont(3));
  EXPECT_EQ(dev().TableNumber(8, 1, 1), 3);
  EXPECT_EQ(dev().TableNumber(8, 1, 23), 3);
  EXPECT_EQ(dev().TableNumber(8, 1, 18), 1);  // the total line's font is left
  EXPECT_EQ(f.FontForText(), 3);
}

TEST_F(ShtrihTest, DefaultSettingsOfATerminalPerModelChoice) {
  struct Case {
    int choice;
    int64_t field39;  // -1: not written
    int64_t font;     // table 8 fields other than 18; -1: not written
  };
  // Choice 0 writes field 39 as 0 and font 5. Choice 1 writes 1 and font 1. Choice 2 writes
  // neither, so the preset 7 and font 1 stay. In every case the total font field 18 becomes 2
  // whenever a font is written.
  const std::vector<Case> cases = {{0, 0, 5}, {1, 1, 1}, {2, -1, -1}};
  // Hardware.ini is written into Config, so the directory has to exist first.
  platform::ForceDirectories(dir_ / "Config/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    dev().Reset();
    dev().SetTable(1, 1, 39, int64_t{7});
    dev().SetTable(4, 5, 1, std::string("РЕКЛАМА"));
    TSHTRIH_OLE_13_Fiscal& f = Connected();
    choice_ = c.choice;
    EXPECT_TRUE(f.SetTerminlDefaultSettings());
    // Every choice writes the same common fields, clears table 4 row 5 and names the means in
    // table 5 row 4.
    EXPECT_EQ(dev().TableNumber(1, 1, 2), 1);
    EXPECT_EQ(dev().TableNumber(1, 1, 7), 2);
    EXPECT_EQ(dev().TableNumber(1, 1, 40), 2);
    EXPECT_EQ(dev().TableNumber(1, 1, 39), c.field39 < 0 ? 7 : c.field39);
    EXPECT_EQ(dev().TableText(4, 5, 1), "");
    EXPECT_EQ(dev().TableText(5, 4, 1), "ЭЛЕКТРОННЫМИ");
    EXPECT_EQ(dev().TableNumber(8, 1, 1), c.font < 0 ? 1 : c.font);
    EXPECT_EQ(dev().TableNumber(8, 1, 18), c.font < 0 ? 1 : 2);
    EXPECT_EQ(dev().TableNumber(17, 1, 16), 3);
    EXPECT_EQ(dev().TableNumber(24, 1, 5), 5);
    EXPECT_EQ(f.FontForText(), c.font < 0 ? 1 : c.font);
    // The paper width is also stored in Hardware.ini under Printer.
    EXPECT_EQ(platform::IniFile(dir_ / "Config/Hardware.ini").ReadString("Printer", "PaperWidth", ""),
              std::to_string(f.GetPaperWidth()));
  }
  // Cancelling the model choice writes nothing.
  dev().Reset();
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  // A choice of -1 means the model dialog was cancelled. The call still answers true but writes no
  // table.
  choice_ = -1;
  const int writes = dev().Count("WriteTable");
  EXPECT_TRUE(f.SetTerminlDefaultSettings());
  EXPECT_EQ(dev().Count("WriteTable"), writes);
}

TEST_F(ShtrihTest, MeansOfPaymentAccumulators) {
  TSHTRIH_OLE_13_Fiscal& f = Make();
  // Only means 1 to 16 are accepted. Means 0 and 17 fail without changing the total.
  EXPECT_FALSE(f.AddMeanAmount(0, 5));
  EXPECT_FALSE(f.AddMeanAmount(17, 5));
  EXPECT_EQ(f.GetMeansTotal(), 0);
  // 0.125 rounds half to even to 0.12, so the total is 0.12 + 2 = 2.12. GetMeanAmount(0) answers
  // -9999.
  EXPECT_TRUE(f.AddMeanAmount(1, 0.125));  // to two decimals, half to even
  EXPECT_TRUE(f.AddMeanAmount(16, 2));
  EXPECT_DOUBLE_EQ(f.GetMeanAmount(1), 0.12);
  EXPECT_EQ(f.GetMeanAmount(0), -9999);
  EXPECT_DOUBLE_EQ(f.GetMeansTotal(), 2.12);
}

TEST_F(ShtrihTest, AgentTagsAndAnINNFilledToTwelve) {
  TSHTRIH_OLE_13_Fiscal& f = Connected();
  ASSERT_TRUE(f.OpenCheck(true, 1, 1, 0, ""));
  // " 7701 " is trimmed and padded with spaces to 12 characters for tag 1016. The phone goes to
  // tag 1073, and the tags keep the input order.
  const nlohmann::json data = {{"operator_inn", " 7701 "}, {"agent_phone", "+79990000000"}};
  EXPECT_TRUE(f.AddBankAgentData(&data));
  const auto& tags = Docs("receipt").back()->tags;
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].number, 1016);
  EXPECT_EQ(tags[0].value, "7701        ");
  EXPECT_EQ(tags[1].number, 1073);
  // Cancelling at the end leaves no open receipt for later tests.
  EXPECT_TRUE(f.CancelCheck());
}

// With the automation registry pointed at a file that does not exist, Make throws
// automation::Error with ClassNotRegistered.
TEST_F(ShtrihTest, ADriverThatCannotBeCreatedFailsConstruction) {
  ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir_ / "none.ini").c_str(), 1);
  try {
    Make();
    FAIL() << "no error";
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.code(), automation::ErrorCode::ClassNotRegistered);
  }
}

// The desk keeps the stand-in's shift between runs in a state file, with the
// documents still to send to the data operator.
TEST(DrvfrStandIn, KeepsItsShiftInTheStateFile) {
  test::TempDir dir;
  // The state file holds the device's counters. The .docs file holds one JSON document per line,
  // which become the journal.
  std::ofstream(dir / "state.json")
      << R"({"mode":2,"session_number":5,"fd_number":40,"unsent_documents":2,"documents":2,"cash_registers":[0,1]})";
  std::ofstream(dir / "state.json.docs") << R"({"kind":"receipt","closed":true,"fd_number":39,"when":46368.25})"
                                         << "\n"
                                         << R"({"kind":"receipt","closed":true,"fd_number":40,"when":46368.5})"
                                         << "\n";
  // The registry names the simulated driver's library for Addin.DrvFR. Both environment variables
  // have to be set before the device is loaded for the first time.
  std::ofstream(dir / "automation.ini") << "[Addin.DrvFR]\nLibrary=" << DRVFR_SIM_PATH << "\n";
  ::setenv("TILLPOST_DRVFR_STATE", (dir / "state.json").c_str(), 1);
  ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir / "automation.ini").c_str(), 1);
  sim::DrvfrDevice& d = test::DrvfrDevice();  // loaded here for the first time
  EXPECT_EQ(d.mode, 2);
  EXPECT_EQ(d.session_number, 5);
  EXPECT_EQ(d.fd_number, 40);
  EXPECT_EQ(d.cash_registers[1], 1);
  EXPECT_EQ(d.unsent_documents, 2);
  ASSERT_EQ(d.journal.size(), 2u);
  EXPECT_EQ(d.journal[0].when, 46368.25);
  d.cash_registers[241] = 70000;
  // Disconnect through the automation object writes the state back, including the register changed
  // here.
  automation::CreateObject("Addin.DrvFR").Invoke("Disconnect");
  std::ifstream in(dir / "state.json");
  const nlohmann::json saved = nlohmann::json::parse(in);
  EXPECT_EQ(saved["session_number"], 5);
  EXPECT_EQ(saved["unsent_documents"], 2);
  EXPECT_EQ(saved["cash_registers"][241], 70000);
  ::unsetenv("TILLPOST_DRVFR_STATE");
}

}  // namespace
}  // namespace tp
