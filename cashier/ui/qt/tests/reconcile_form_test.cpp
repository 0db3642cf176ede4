// The window of interrupted payments over real databases and the register
// emulator, offscreen.
#include "ui_qt/reconcile_form.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <filesystem>
#include <memory>

#include "../../core/tests/ui_fixture.h"
#include "db_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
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
  // A card refund of `amount` in the card operations, its terminal's `reply`.
  static void CardRefund(const std::string& ref, int amount, int state, const std::string& reply) {
    Exec(GlobalVars().PaymentsDB, "INSERT INTO card_ops (ref, method, amount, state, reply, date_begin) VALUES ('" +
                                      ref + "', 'return', " + std::to_string(amount) + ", " + std::to_string(state) +
                                      ", '" + reply + "', '2026-12-12 11:00:00');");
  }
  // The unfinished payments checked, every permission granted.
  struct TChecked {
    TChecked(TCashProcessor* cash, const std::string& db)
        : reconciler(TFiscalPluginConnector::GetInstance(), cash, db), ctl(reconciler) {
      ctl.SetCheckPermission([](const std::string&) { return true; });
      ctl.Check();
    }
    TPayReconciler reconciler;
    TReconcileController ctl;
  };
  // The cashier presses `button` and answers `answer` to its question, the
  // one box in `ui.boxes`.
  static ::testing::AssertionResult PressAnswering(test::RecordingUI& ui, QPushButton& button, int answer) {
    ui.answers = {answer};
    button.click();
    if (ui.boxes.size() != 1)
      return ::testing::AssertionFailure()
             << ui.boxes.size() << " boxes" << (ui.boxes.empty() ? "" : ", the last: " + ui.boxes.back().text);
    if (ui.boxes[0].kind != (kMbYesNo | kMbIconQuestion))
      return ::testing::AssertionFailure() << "not a question (" << ui.boxes[0].kind << "): " << ui.boxes[0].text;
    return ::testing::AssertionSuccess();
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
            (std::vector<std::string>{"2026-12-12 10:01:00|ООО Связь|9001|120.00|RP1|Ждет проверки в ККМ|",
                                      "2026-12-12 10:02:00|ООО Связь|9001|30.50|RP2|Чек не напечатан|"}));
  EXPECT_TRUE(form.RecheckButton()->isVisible());
  EXPECT_FALSE(form.PrintedButton()->isVisible());
  EXPECT_FALSE(form.NotPrintedButton()->isVisible());
  const std::string heading = form.Heading()->text().toStdString();
  EXPECT_NE(heading.find("Не удалось проверить в ККМ чеки прерванных платежей: 1"), std::string::npos);
  EXPECT_NE(heading.find("Платежи сохранены, но чеки по ним не напечатаны: 2"), std::string::npos);
  EXPECT_EQ(heading.find('\r'), std::string::npos);

  // The register is back: the check finds the receipt and finishes P1.
  fs::rename(plugin + ".away", plugin);
  ASSERT_TRUE(fr.Init(0));
  form.RecheckButton()->click();
  EXPECT_EQ(Table(*form.Table()),
            std::vector<std::string>{"2026-12-12 10:02:00|ООО Связь|9001|30.50|RP2|Чек не напечатан|"});
  EXPECT_FALSE(form.RecheckButton()->isVisible());
  EXPECT_NE(form.Heading()->text().toStdString().find("проведены без повторной печати чеки прерванных платежей: 1"),
            std::string::npos);
  EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT id, server_status, kkm_receipt FROM payments ORDER BY id"),
            (std::vector<std::string>{"P1|-10|1", "P2|-100|0"}));
  EXPECT_EQ(Rows(GlobalVars().CashDB, "SELECT amount FROM cash"), std::vector<std::string>{"120"});
  form.CloseButton()->click();
  EXPECT_FALSE(form.isVisible());
}

// A receipt the register can no longer confirm: the cashier answers with the
// two buttons for the selected row; "not printed" needs the permission.
TEST_F(ReconcileFormTest, AnUnconfirmedReceiptIsAnsweredForTheSelectedRow) {
  struct Case {
    const char* name;
    bool printed;
  } cases[] = {{"printed", true}, {"not printed", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(++n);
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    // The payment expects the next document, but two others come first.
    ASSERT_TRUE(fr.Connect());
    const int expected = fr.GetLastDocNumber() + 1;
    fr.Disconnect();
    Stored(id, "120.00", false);
    TPaymentRecords records(db);
    json pay = {{"id", id}, {"receipt", "R" + id}, {"amount_pl", "120.00"}, {"shift_id", cash->ShiftID()},
                {"settlement_account", "408"}, {"service", "101"}, {"acc", "9001"}, {"price", "120.00"},
                {"amount_kl", "120.00"}, {"operation_type", 1}};
    TPayIntent intent;
    intent.DocNumber = expected;
    intent.Amount = Money::Parse("120.00");
    ASSERT_TRUE(records.StoreIntent(pay, json::parse(test::RunQueuePay(id, "120.00").receipt_json), 1, intent));
    ASSERT_TRUE(fr.Connect());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(PrintReceipt(fr, json::parse(test::RunQueuePay("X", "5.00").receipt_json)));
    fr.Disconnect();

    TPayReconciler reconciler(fr, cash.get(), db);
    TReconcileController ctl(reconciler);
    std::vector<std::string> asked;
    ctl.SetCheckPermission([&asked](const std::string& p) {
      asked.push_back(p);
      return true;
    });
    ctl.Check();
    TReconcileForm form(ctl);
    form.show();
    ASSERT_EQ(form.Table()->rowCount(), 1);
    EXPECT_EQ(form.Table()->item(0, 5)->text().toStdString(), "Чек не подтверждён");
    EXPECT_EQ(form.Table()->item(0, 6)->text().toStdString(), std::to_string(expected + 1));
    EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Чек напечатан");
    EXPECT_EQ(form.NotPrintedButton()->text().toStdString(), "Чек не напечатан");
    // The first row is selected: its answers are offered at once.
    EXPECT_TRUE(form.PrintedButton()->isVisible());
    EXPECT_EQ(form.Table()->currentRow(), 0);
    EXPECT_TRUE(form.PrintedButton()->isEnabled());
    EXPECT_TRUE(form.NotPrintedButton()->isEnabled());
    (c.printed ? form.PrintedButton() : form.NotPrintedButton())->click();
    EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT server_status, kkm_receipt FROM payments WHERE id = '" + id + "'"),
              std::vector<std::string>{c.printed ? "-10|" + std::to_string(expected) : "-100|0"});
    EXPECT_EQ(Count(GlobalVars().PaymentsDB, "SELECT count(*) FROM pay_intents"), 0);
    EXPECT_EQ(asked, c.printed ? std::vector<std::string>{} : std::vector<std::string>{"delete_broken_pay"});
    if (c.printed) {
      EXPECT_EQ(form.Table()->rowCount(), 0);
    } else {
      ASSERT_EQ(form.Table()->rowCount(), 1);
      EXPECT_EQ(form.Table()->item(0, 5)->text().toStdString(), "Чек не напечатан");
      Exec(GlobalVars().PaymentsDB, "DELETE FROM payments WHERE id = '" + id + "';");
    }
    EXPECT_FALSE(form.PrintedButton()->isVisible());
  }
}

// A card refund the terminal did not confirm: the buttons take the refund's
// answers for its row and the receipt's for another.
TEST_F(ReconcileFormTest, TheAnswerButtonsFollowTheKindOfTheSelectedRow) {
  // The cashier, who enters the amount the terminal gave back.
  test::RecordingUI ui;
  Stored("P1", "30.50", false);
  CardRefund("P9/RP9", 75, 0, R"({"rc":1,"outcome":"unknown"})");
  TChecked checked(cash.get(), db);
  TReconcileForm form(checked.ctl);
  form.show();
  EXPECT_EQ(Table(*form.Table()),
            (std::vector<std::string>{"2026-12-12 10:01:00|ООО Связь|9001|30.50|RP1|Чек не напечатан|",
                                      "2026-12-12 11:00:00|||75.00|RP9|Возврат по карте не подтверждён терминалом: "
                                      "нет окончательного ответа терминала|"}));
  EXPECT_TRUE(form.PrintedButton()->isVisible());
  form.Table()->selectRow(1);
  EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Возврат выполнен");
  EXPECT_EQ(form.NotPrintedButton()->text().toStdString(), "Возврат не выполнен");
  EXPECT_TRUE(form.PrintedButton()->isEnabled());
  form.Table()->selectRow(0);
  EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Чек напечатан");
  EXPECT_FALSE(form.PrintedButton()->isEnabled());
  form.Table()->selectRow(1);
  form.PrintedButton()->click();
  // The answer carries the amount, the amount asked offered.
  EXPECT_EQ(ui.offered, std::vector<Money>{Money::Parse("75.00")});
  EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT state FROM card_ops"), std::vector<std::string>{"1"});
  EXPECT_EQ(form.Table()->rowCount(), 1);
  EXPECT_FALSE(form.PrintedButton()->isVisible());
}

// A cancel whose card refund the terminal gave back short: "Возврат
// выполнен" asks first, naming the rest and the payment, and writes
// nothing on "Нет"; "Да" keeps the rest with its card file row.
TEST_F(ReconcileFormTest, TheRestReturnedAnotherWayIsAskedBeforeAnythingIsWritten) {
  test::RecordingUI ui;
  // The desk keeps the card operations file of its terminal.
  WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", "Type", "0");
  WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", "TerminalID", "00012345");
  Stored("Q1", "30.00", false);
  // Taken by the server, which has cancelled it.
  Exec(GlobalVars().PaymentsDB, "UPDATE payments SET server_status = 10 WHERE id = 'Q1';");
  TPayIntent intent;
  intent.Amount = Money::Parse("30.00");
  ASSERT_TRUE(TPaymentRecords(db).StoreCancelIntent("Q1", "RQ1", intent, 2,
                                                    TCancelRecord::FromJson(
                                                        json{{"id", "Q1"}, {"receipt", "RQ1"}, {"card_refund", true}}),
                                                    json::parse(test::RunQueuePay("Q1", "30.00").receipt_json)));
  CardRefund("Q1/RQ1", 30, 1, R"({"rc":0,"Amount":10.0})");
  TChecked checked(cash.get(), db);
  TReconcileForm form(checked.ctl);
  form.show();
  QApplication::processEvents();
  ASSERT_EQ(form.Table()->rowCount(), 1);
  EXPECT_EQ(form.Table()->item(0, 5)->text().toStdString(), "Отмена: по карте возвращено 10.00 из 30.00");
  EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Возврат выполнен");
  ASSERT_TRUE(form.PrintedButton()->isEnabled());
  auto card_rows = [&] {
    return fs::exists(db + "plastic_cards.db") ? Count(db + "plastic_cards.db", "SELECT COUNT(*) FROM payments") : 0;
  };
  const std::vector<std::string> ops = Rows(GlobalVars().PaymentsDB, "SELECT op_id, state FROM card_ops");

  ASSERT_TRUE(PressAnswering(ui, *form.PrintedButton(), kIdNo));
  EXPECT_EQ(ui.boxes[0].caption, "Незавершённые платежи");
  EXPECT_EQ(ui.boxes[0].text.rfind("Остаток возврата по карте на сумму 20.00 из 30.00 возвращен покупателю другим "
                                   "способом (подтвержден банком)?",
                                   0),
            0u)
      << ui.boxes[0].text;
  EXPECT_NE(ui.boxes[0].text.find("Счет:\t    9001\r\nСумма:\t    30.00\r\nВозвращено по карте:\t    10.00"),
            std::string::npos)
      << ui.boxes[0].text;
  EXPECT_EQ(card_rows(), 0);
  EXPECT_EQ(Rows(GlobalVars().PaymentsDB, "SELECT op_id, state FROM card_ops"), ops);
  ASSERT_EQ(form.Table()->rowCount(), 1);
  EXPECT_EQ(form.Table()->item(0, 5)->text().toStdString(), "Отмена: по карте возвращено 10.00 из 30.00");
  EXPECT_TRUE(form.PrintedButton()->isEnabled());

  ui.boxes.clear();
  ASSERT_TRUE(PressAnswering(ui, *form.PrintedButton(), kIdYes));
  EXPECT_EQ(Rows(db + "plastic_cards.db", "SELECT oper_code, amount FROM payments"),
            std::vector<std::string>{"29|-2000"});
}

// The window opens on its first row, with that row's answers: a refund of
// unknown outcome first offers "Возврат выполнен" and "Возврат не
// выполнен" at once. Every column is shown whole: the state column ends
// inside the table's view, its long texts wrapped rather than cut.
TEST_F(ReconcileFormTest, TheFirstRowIsSelectedWithItsAnswersAndEveryColumnIsWhole) {
  CardRefund("P9/RP9", 75, 0,
             R"({"rc":1,"outcome":"unknown","display_msg":"Истекло время ожидания ответа от хоста банка, )"
             R"(проверьте журнал операций терминала"})");
  Stored("P1", "30.50", false);
  TChecked checked(cash.get(), db);
  TReconcileController& ctl = checked.ctl;
  ASSERT_EQ(ctl.Rows().size(), 2u);
  ASSERT_EQ(ctl.Rows()[1].Kind, TUnfinishedKind::Refund);
  TReconcileForm form(ctl);
  form.show();
  QApplication::processEvents();
  // The payment's row comes first: the receipt's answers, not enabled.
  EXPECT_EQ(form.Table()->currentRow(), 0);
  EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Чек напечатан");
  EXPECT_FALSE(form.PrintedButton()->isEnabled());
  Exec(GlobalVars().PaymentsDB, "DELETE FROM payments WHERE id = 'P1';");
  ctl.Reload();
  form.Refresh();
  QApplication::processEvents();
  ASSERT_EQ(form.Table()->rowCount(), 1);
  EXPECT_EQ(form.Table()->currentRow(), 0);
  EXPECT_EQ(form.PrintedButton()->text().toStdString(), "Возврат выполнен");
  EXPECT_EQ(form.NotPrintedButton()->text().toStdString(), "Возврат не выполнен");
  EXPECT_TRUE(form.PrintedButton()->isEnabled());
  EXPECT_TRUE(form.NotPrintedButton()->isEnabled());

  QTableWidget& t = *form.Table();
  QHeaderView& h = *t.horizontalHeader();
  EXPECT_LE(h.sectionViewportPosition(t.columnCount() - 1) + h.sectionSize(t.columnCount() - 1),
            t.viewport()->width());
  EXPECT_LE(h.sectionViewportPosition(5) + h.sectionSize(5), t.viewport()->width());
  const QString state = t.item(0, 5)->text();
  const QFontMetrics metrics(t.font());
  const int lines = t.rowHeight(0) / metrics.lineSpacing();
  EXPECT_GE(lines * h.sectionSize(5), metrics.horizontalAdvance(state)) << state.toStdString();

  // Narrowed until the other columns leave the state a sliver, the window
  // keeps the state column readable (its heading and every word whole) and
  // the table scrolls instead.
  int others = 0;
  for (int c = 0; c < t.columnCount(); ++c)
    if (c != 5) others += h.sectionSize(c);
  form.resize(form.width() - t.viewport()->width() + others + 30, form.height());
  QApplication::processEvents();
  ASSERT_LT(t.viewport()->width(), others + h.fontMetrics().horizontalAdvance(t.horizontalHeaderItem(5)->text()));
  EXPECT_GE(h.sectionSize(5), h.fontMetrics().horizontalAdvance(t.horizontalHeaderItem(5)->text()));
  for (const QString& word : state.split(' ', Qt::SkipEmptyParts))
    EXPECT_GE(h.sectionSize(5), metrics.horizontalAdvance(word)) << word.toStdString();
  EXPECT_GT(t.horizontalScrollBar()->maximum(), 0);
}

// The window opens over the main window and never wider than it (nor the
// screen), however wide its texts: the table scrolls instead.
TEST_F(ReconcileFormTest, TheWindowIsNoWiderThanTheMainWindow) {
  CardRefund("P9/RP9", 75, 0,
             R"({"rc":1,"outcome":"unknown","display_msg":"Истекло время ожидания ответа от хоста банка, )"
             R"(проверьте журнал операций терминала"})");
  Stored("P1", "30.50", false);
  TChecked checked(cash.get(), db);
  QWidget main;
  main.resize(560, 420);
  main.show();
  {
    TReconcileForm alone(checked.ctl);
    alone.show();
    QApplication::processEvents();
    ASSERT_GT(alone.width(), main.width()) << "the texts leave the window narrow enough anyway";
  }
  TReconcileForm form(checked.ctl, &main);
  form.show();
  QApplication::processEvents();
  EXPECT_LE(form.width(), main.width());
  form.Refresh();
  QApplication::processEvents();
  EXPECT_LE(form.width(), main.width());
  EXPECT_GT(form.Table()->horizontalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace tp
