// The window of interrupted payments over real databases and the register
// emulator, offscreen.
#include "ui_qt/reconcile_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <memory>

#include "db_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/json_writer.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "qt_app.h"
#include "run_fixture.h"
#include "ui_core/payment_receipt.h"
#include "ui_core/payment_records.h"

namespace tp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ReconcileFormTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ResetCashierVars();
    ASSERT_TRUE(test::LayOutRunInstallation(MOCKREG_PATH));
    // The emulator prints without its preview window.
    Exec(db + "FREmul.db",
         "CREATE TABLE [settings] ([name] VARCHAR(50) NOT NULL, [value] VARCHAR(255), PRIMARY KEY ([name]));"
         "INSERT INTO [settings] VALUES ('print_type', '2');");
    cash = std::make_unique<TCashProcessor>(3);
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    ASSERT_TRUE(TFiscalPluginConnector::GetInstance().Init(0));
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    ResetCashierVars();
    test::DBTest::TearDown();
  }
  // A payment stored at -100; with `printed` its receipt went to the register
  // and the process stopped before the payment was finished.
  void Stored(const std::string& id, const std::string& amount, bool printed) {
    const TQueuePay q = test::RunQueuePay(id, amount);
    json pay = json::parse(q.params_json);
    pay.merge_patch({{"server_status", -100}, {"person_id", 3}, {"settlement_account", "408"},
                     {"date_pay", "2026-12-12 10:0" + id.substr(1) + ":00"}, {"shift_id", cash->ShiftID()},
                     {"price", amount}, {"unit", "NULL"}});
    const json receipt = json::parse(q.receipt_json);
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Connect());
    TPayIntent intent;
    intent.DocNumber = fr.GetLastDocNumber() + 1;
    intent.Amount = Money::Parse(amount);
    TPaymentRecords records(db);
    ASSERT_TRUE(records.InsertPay(pay, receipt, 1, printed ? &intent : nullptr));
    if (printed) {
      ASSERT_TRUE(PrintReceipt(fr, receipt));
    }
    fr.Disconnect();
  }
  std::vector<std::string> Table(const QTableWidget& t) {
    std::vector<std::string> rows;
    for (int r = 0; r < t.rowCount(); ++r) {
      std::string row;
      for (int c = 0; c < t.columnCount(); ++c) row += (c ? "|" : "") + t.item(r, c)->text().toStdString();
      rows.push_back(row);
    }
    return rows;
  }
  QApplication& app = test::App();
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(ReconcileFormTest, ListsWaitingAndUnprintedPaymentsAndRechecksWhenTheRegisterIsBack) {
  Stored("P1", "120.00", true);
  Stored("P2", "30.50", false);
  // The register's plug-in is away when the program starts.
  const std::string plugin = GlobalVars().AppPath + "Fiscal/Mockreg.so";
  fs::rename(plugin, plugin + ".away");
  TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
  fr.Deinit();
  EXPECT_FALSE(fr.Init(0));

  TPayReconciler reconciler(fr, cash.get(), db);
  TReconcileController ctl(reconciler);
  ctl.Check();
  TReconcileForm form(ctl);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "Незавершённые платежи");
  EXPECT_EQ(Table(*form.Table()),
            (std::vector<std::string>{"2026-12-12 10:01:00|ООО Связь|9001|120.00|RP1|Ждет проверки в ККМ",
                                      "2026-12-12 10:02:00|ООО Связь|9001|30.50|RP2|Чек не напечатан"}));
  EXPECT_TRUE(form.RecheckButton()->isVisible());
  const std::string heading = form.Heading()->text().toStdString();
  EXPECT_NE(heading.find("Не удалось проверить в ККМ чеки прерванных платежей: 1"), std::string::npos);
  EXPECT_NE(heading.find("Платежи сохранены, но чеки по ним не напечатаны: 2"), std::string::npos);
  EXPECT_EQ(heading.find('\r'), std::string::npos);

  // The register is back: the check finds the receipt and finishes P1.
  fs::rename(plugin + ".away", plugin);
  ASSERT_TRUE(fr.Init(0));
  form.RecheckButton()->click();
  EXPECT_EQ(Table(*form.Table()),
            std::vector<std::string>{"2026-12-12 10:02:00|ООО Связь|9001|30.50|RP2|Чек не напечатан"});
  EXPECT_FALSE(form.RecheckButton()->isVisible());
  EXPECT_NE(form.Heading()->text().toStdString().find("проведены без повторной печати чеки прерванных платежей: 1"),
            std::string::npos);
  EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT id, server_status, kkm_receipt FROM payments ORDER BY id"),
            (std::vector<std::string>{"P1|-10|1", "P2|-100|0"}));
  EXPECT_EQ(Rows(GlobalVars().CashDB, "SELECT amount FROM cash"), std::vector<std::string>{"120"});
  form.CloseButton()->click();
  EXPECT_FALSE(form.isVisible());
}

}  // namespace
}  // namespace tp
