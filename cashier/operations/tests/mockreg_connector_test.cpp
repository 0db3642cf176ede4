// The connector and the receipt templates against the register emulator
// Mockreg (table row 0), end to end.
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "operations/print_processor.h"
#include "operations_fixture.h"

namespace tp {
namespace {

// Runs each test against the Mockreg emulator. SetUp calls the base SetUp first, because that
// creates the temporary installation whose folders and ini files the settings below are written
// into.
class MockregConnectorTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // Links the built emulator into Program/Fiscal/ as Mockreg.so, the file name the first test
    // expects the loaded library to have.
    PlacePlugin(MOCKREG_PATH, "Mockreg.so");
    const std::string ini = GlobalVars().FiscalIni;
    // FRIndex 0 selects table row 0. The first test starts the connector with ConfiguredIndex(),
    // so it depends on this value.
    WriteIniInteger(ini, "Fiscal", "FRIndex", 0);
    // The tests read these four settings back: paper width 42 through GetPaperWidth and the print
    // processor, the cash box flags, and the 200 receipt timeout.
    WriteIniInteger(ini, "Mockreg", "PaperWidth", 42);
    WriteIniBool(ini, "Mockreg", "CashBoxEnable", true);
    WriteIniBool(ini, "Mockreg", "AutoOpenCashBox", true);
    WriteIniInteger(ini, "Mockreg", "ReceiptTimeout", 200);
    // The emulator's own SQLite database. The tests query it directly and change it to force
    // states that the connector cannot reach on its own.
    db_ = GlobalVars().DatabasePath + "FREmul.db";
  }

  std::string DbValue(const std::string& sql) {
    TSQLiteDB db(db_);
    if (!db.Select(sql) || db.Query().IsEmpty()) return "<none>";
    return db.Query().Fields(0).AsString();
  }

  std::string db_;
};

TEST_F(MockregConnectorTest, PrintsAFiscalReceiptFromATemplateAndReports) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  ASSERT_TRUE(c.Init(TFiscalPluginConnector::ConfiguredIndex()));
  EXPECT_EQ(FiscalLibApi().LibName(), GlobalVars().AppPath + "Fiscal/Mockreg.so");
  EXPECT_TRUE(c.CashBoxEnable());
  EXPECT_TRUE(c.AutoOpenCashBox());
  EXPECT_EQ(c.ReceiptTimeout(), 200);
  // The emulator names no taxes.
  EXPECT_EQ(c.TaxDict(), (TTaxDict{{"0", "Из настроек ККМ"}}));

  ASSERT_TRUE(c.Connect());
  EXPECT_TRUE(c.Is54FZ());
  EXPECT_EQ(c.GetPaperWidth(), 42);
  ASSERT_TRUE(c.UpdateKKMInfo());
  EXPECT_EQ(c.KKMInfo()["ModelName"], "Fiscal Emulator (RarOrova)");
  // The receipt printed below must raise this number by exactly one.
  const int32_t before = c.GetLastDocNumber();

  // The template is named "pay", which is how the "receipt_template" parameter finds it.
  // "<#account#>" is filled from the "account" parameter, and the add_pay line takes the "add_pay"
  // items.
  WriteFile(GlobalVars().ReceiptTemplatesPath + "pay.chk", R"({
    "Fiscal": true,
    "lines": [
      {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
      {"line": "Лицевой счёт: <#account#>", "align": "both"},
      {"line": "Принято:", "add_pay": true},
      {"line": "Спасибо!", "align": "center", "const": true}
    ]})");
  TPrintProcessor printer;
  BindPrintProcessor(printer, c);
  // Two items are registered: 120.5 × 2 = 241, plus 3 for the commission. The commission has no
  // quantity, and the expected sum of 244 shows it counts as one.
  nlohmann::json params = {
      {"receipt_template", "pay"},
      {"account", "40817"},
      {"check_param", {{"means_of_payment", 1}}},
      {"add_pay", nlohmann::json::array({{{"name", "Оплата услуг"}, {"price", 120.5}, {"quantity", 2}},
                                         {{"name", "Комиссия"}, {"price", 3}}})}};
  ASSERT_TRUE(printer.PrintCheckFromShablon(&params));
  EXPECT_EQ(printer.PaperWidth(), 42);
  // The template prints one fiscal document, so the number rises by one.
  EXPECT_EQ(c.GetLastDocNumber(), before + 1);
  EXPECT_EQ(DbValue("SELECT COUNT(*) FROM registration"), "2");
  EXPECT_EQ(DbValue("SELECT SUM(amount) FROM registration"), "244");
  const TJsonResult small = c.GetSmallXReport();
  ASSERT_TRUE(small.has_value());
  EXPECT_DOUBLE_EQ(JsonGetDouble(*small, "total_shift_amount", -1), 244);
  // The whole 244 shows up as cash in the register as well as the shift total.
  EXPECT_DOUBLE_EQ(JsonGetDouble(*small, "cash_in_kkm", -1), 244);

  ASSERT_TRUE(c.XReport());
  // Without a window system the emulator leaves each document as a file.
  size_t documents = 0;
  // Counts only ".rtf" files in the emulator's temp folder: one for the receipt and one for the X
  // report, so 2.
  for (const auto& e : std::filesystem::directory_iterator(GlobalVars().UserDataPath + "Temp/Mockreg/"))
    documents += e.path().extension() == ".rtf";
  EXPECT_EQ(documents, 2u);
  // No message box appeared during the whole run.
  EXPECT_TRUE(ui_.Boxes.empty());

  ASSERT_TRUE(c.Disconnect());
  EXPECT_FALSE(c.Connected());
  // After Disconnect the last document number reads as -1.
  EXPECT_EQ(c.GetLastDocNumber(), -1);
}

TEST_F(MockregConnectorTest, RegisterMessagesAppearInOneBoxAfterTheNextOperation) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  ASSERT_TRUE(c.Init(0));
  ASSERT_TRUE(c.Connect());
  // The Z report closes the shift, so the next receipt needs a new shift.
  ASSERT_TRUE(c.ZReport(0));  // no shift is open afterwards
  // The emulator can no longer open a shift.
  {
    TSQLiteDB db(db_);
    // Any insert into the shift table now aborts, so the emulator fails to open the shift that
    // OpenCheck needs.
    ASSERT_TRUE(db.ExecSQL("CREATE TRIGGER no_shift BEFORE INSERT ON shift BEGIN SELECT RAISE(ABORT, 'full'); END"));
  }
  EXPECT_FALSE(c.OpenCheck(true, 1, 1, 0, ""));
  // OpenCheck returns false but keeps the register's messages rather than showing them.
  EXPECT_TRUE(ui_.Boxes.empty());  // opening a receipt shows nothing yet
  c.CancelCheck();
  // CancelCheck is the next operation. It shows the messages gathered so far in exactly one box.
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  // The database failure (code 0) is not shown; the closed shift is.
  EXPECT_EQ(ui_.Boxes[0].Text, "Смена закрыта. Нужно открыть смену.\r\n");
  EXPECT_EQ(ui_.Boxes[0].Caption, "Ошибка работы ФР");
}

// A shift opened 25 hours ago must be replaced by a new one during the next receipt, with no box
// shown. The shift table then holds two rows.
TEST_F(MockregConnectorTest, AShiftOlderThanADayIsRenewedWithoutABox) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  ASSERT_TRUE(c.Init(0));
  ASSERT_TRUE(c.Connect());
  ASSERT_GT(c.OpenShift(""), 0);
  // The connector is stopped before the database is edited and started again afterwards. The next
  // start therefore sees the backdated shift.
  c.Deinit();
  {
    TSQLiteDB db(db_);
    // SQLite's datetime() moves date_open 25 hours into the past in local time, beyond the one-day
    // limit.
    ASSERT_TRUE(db.ExecSQL("UPDATE shift SET date_open = datetime('now', 'localtime', '-25 hours')"));
  }
  ASSERT_TRUE(c.Init(0));
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(c.RegisterOperation("Товар", 10, 1, 1, nullptr));
  ASSERT_TRUE(c.CloseCheck(10));
  EXPECT_EQ(DbValue("SELECT COUNT(*) FROM shift"), "2");
  EXPECT_TRUE(ui_.Boxes.empty());
}

}  // namespace
}  // namespace tp
