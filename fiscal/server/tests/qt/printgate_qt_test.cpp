// The system printer's PDF rendering and the settings windows on Qt's
// offscreen platform; the held receipts over a real "Printgate.db".
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "printgate/receipt_db.h"
#include "printgate/receipt_processor.h"
#include "printgate/settings_form.h"
#include "printgate/win_printer.h"
#include "printgate_fixture.h"
#include "printgate_views.h"
#include "temp_dir.h"

namespace tp::printgate {
namespace {

// Builds one QApplication for the whole test binary, on its first call, and hands the same one
// back on later calls. The platform variable is set before that construction so Qt uses the
// offscreen platform. argc and argv are static because QApplication keeps references to them for
// as long as it lives.
QApplication& App() {
  static int argc = 1;
  static char name[] = "printgate_qt_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(RtfToPdf, NonFiscalLinesBecomeAPdfDocument) {
  App();
  test::TempDir dir;
  const std::string pdf = dir.path() + "receipt.pdf";
  const nlohmann::json lines = nlohmann::json::parse(R"([{"line":"ИТОГ 150.00","bold":true},{"line":"Спасибо","bold":false}])");
  std::string error;
  // NonFiscalRtf turns the two JSON lines into RTF, and RenderRtfToPdf writes that RTF as a PDF
  // file; on failure the error text is shown with the assertion.
  ASSERT_TRUE(RenderRtfToPdf(NonFiscalRtf(lines), pdf, &error)) << error;
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads the whole file and checks for the PDF header marker at the start and the trailer marker
  // somewhere in the bytes.
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
}

TEST(SettingsView, ShowsTheControllersFieldsAndFollowsTheType) {
  App();
  TSettingsForm form;
  form.Hosts = {"a.example"};
  form.PrinterType = 0;
  form.Parity = 2;
  // Runs the form's type-change handler for type 0 before the view is built, so the view starts
  // from that state; with type 0 the port group is expected hidden.
  form.cbPrinterTypeChange();
  auto dlg = MakeSettingsView(form);
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Настройки фискального сервера"));
  auto* servers = dlg->findChild<QTableWidget*>("edServers");
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->rowCount(), 1);
  EXPECT_EQ(servers->item(0, 1)->text(), QStringLiteral("a.example"));
  auto* type = dlg->findChild<QComboBox*>("cbPrinterType");
  ASSERT_NE(type, nullptr);
  // Eight printer types, indices 0 to 7.
  EXPECT_EQ(type->count(), 8);
  auto* ports = dlg->findChild<QGroupBox*>("gbPortSettings");
  auto* printers = dlg->findChild<QGroupBox*>("gbChangePrinter");
  ASSERT_TRUE(ports && printers);
  EXPECT_TRUE(ports->isHidden());
  // Choosing index 7 in the combo writes the type back into the form and reruns the visibility
  // rules: the port group shows, the printer choice hides and the find button is disabled.
  type->setCurrentIndex(7);
  EXPECT_EQ(form.PrinterType, 7);
  EXPECT_FALSE(ports->isHidden());
  EXPECT_TRUE(printers->isHidden());
  EXPECT_FALSE(dlg->findChild<QPushButton*>("btFindPrinter")->isEnabled());
  // The parity stays in the port group, hidden and disabled, and keeps its value.
  auto* parity = ports->findChild<QComboBox*>("cbPortParity");
  auto* parityLabel = ports->findChild<QLabel*>("lbPortParity");
  ASSERT_TRUE(parity && parityLabel);
  EXPECT_EQ(parityLabel->text(), QStringLiteral("Паритет"));
  // Five parity choices; index 2 is the Parity set on the form before the view was made.
  EXPECT_EQ(parity->count(), 5);
  EXPECT_TRUE(parity->isHidden());
  EXPECT_TRUE(parityLabel->isHidden());
  EXPECT_FALSE(parity->isEnabled());
  EXPECT_EQ(form.Parity, 2);
  EXPECT_EQ(parity->currentIndex(), 2);
  // The add button appends an empty host row, taking the table from 1 row to 2.
  dlg->findChild<QPushButton*>("btAddServerHost")->click();
  EXPECT_EQ(servers->rowCount(), 2);
}

// Two receipts an earlier form of the queue gave up, the queue over them
// with its thread stopped: only the window moves a row.
class HeldReceiptsView : public test::PrintgateTest {
 protected:
  // The base SetUp runs first, then the application is made. Three tables and two given-up rows
  // are laid down, and the queue is stopped before any test body runs.
  void SetUp() override {
    test::PrintgateTest::SetUp();
    App();
    db_file = GlobalVars().DatabasePath + "Printgate.db";
    {
      TReceiptDB db(db_file);
      ASSERT_TRUE(db.Exec(kReceiptsTableSQL));
      ASSERT_TRUE(db.Exec(kDocCounterTableSQL));
      ASSERT_TRUE(db.Exec(kRefusalsTableSQL));
      // The amounts 10.5 and 20 are shown later as 10.50 and 20.00.
      for (const auto& [id, amount] : std::vector<std::pair<std::string, double>>{{"H1", 10.5}, {"H2", 20}}) {
        // Status -2 is what Stored(TReceiptStatus::GivenUp) compares equal to in the test below.
        ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, '{}', -2)", {id}));
        ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, ?, 1)", {id, amount}));
      }
      // Only H1 has a refusal; its message 'Нет' fills the list's third column.
      ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg]) VALUES ('H1', 3, 'Нет')"));
    }
    // The queue gets no client, a port factory that returns an empty pointer, and a sleep that
    // returns at once.
    processor = std::make_unique<TReceiptProcessor>(
        nullptr, [] { return std::unique_ptr<TBytePort>(); }, [](std::chrono::milliseconds) {});
    // Terminate followed by WaitFor ends the worker thread, so only the window's buttons change a
    // row.
    processor->Terminate();
    processor->WaitFor();
  }
  void TearDown() override {
    processor.reset();
    test::PrintgateTest::TearDown();
  }
  std::int64_t Status(const std::string& id) {
    TReceiptDB db(db_file);
    const auto rows = db.Select("SELECT [status] FROM [receipts] WHERE [id] = ?", {id});
    // Returns -100 when the select fails or does not find exactly one row.
    return rows && rows->size() == 1 ? ValueInt(rows->front(), "status") : -100;
  }

  std::string db_file;
  std::unique_ptr<TReceiptProcessor> processor;
};

TEST_F(HeldReceiptsView, ListsTheHeldReceiptsAndItsButtonsSettleThem) {
  TSettingsForm form(processor.get());
  int asked = 0;
  // Each button press asks Confirm once, and this stub always agrees.
  form.Confirm = [&](const std::string&) {
    ++asked;
    return true;
  };
  bool granted = false;
  int rights = 0;
  // Checks that the right being asked for is the expected one, counts the checks, and grants the
  // right only once granted is set.
  form.CheckPermission = [&](const std::string& p) {
    EXPECT_EQ(p, "delete_broken_pay");
    ++rights;
    return granted;
  };
  form.LoadSettings();
  form.LoadHeld();
  auto dlg = MakeSettingsView(form);
  auto* group = dlg->findChild<QGroupBox*>("gbHeldReceipts");
  auto* list = dlg->findChild<QTableWidget*>("lvHeldReceipts");
  auto* send = dlg->findChild<QPushButton*>("btSendHeld");
  auto* keep = dlg->findChild<QPushButton*>("btKeepHeld");
  auto* state = dlg->findChild<QLabel*>("lbHeldState");
  auto* hint = dlg->findChild<QLabel*>("lbHeldHint");
  ASSERT_TRUE(group && list && send && keep && state && hint);
  EXPECT_FALSE(group->isHidden());
  EXPECT_EQ(hint->text(),
            QString::fromUtf8(TSettingsForm::HeldHint()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  EXPECT_NE(hint->text().indexOf(QStringLiteral("«Проведен»")), -1);
  EXPECT_NE(hint->text().indexOf(QStringLiteral("«Незавершённые платежи»")), -1);
  EXPECT_EQ(send->text(), QStringLiteral("Отправить на сервер"));
  EXPECT_EQ(keep->text(), QStringLiteral("Не отправлять"));
  ASSERT_EQ(list->rowCount(), 2);
  ASSERT_EQ(list->columnCount(), 4);
  // The columns are the document number, the amount with two decimals, the refusal message and the
  // date held in form.Held.
  EXPECT_EQ(list->item(0, 0)->text(), QStringLiteral("1"));
  EXPECT_EQ(list->item(0, 1)->text(), QStringLiteral("10.50"));
  EXPECT_EQ(list->item(0, 2)->text(), QStringLiteral("Нет"));
  EXPECT_EQ(list->item(0, 3)->text().toStdString(), form.Held[0].Date);
  EXPECT_FALSE(form.Held[0].Date.empty());
  EXPECT_EQ(list->item(1, 0)->text(), QStringLiteral("2"));
  EXPECT_EQ(list->item(1, 1)->text(), QStringLiteral("20.00"));
  // The second row chosen; without the right neither answer settles it.
  list->setCurrentCell(1, 0);
  EXPECT_EQ(form.CurrentHeldRow, 1);
  // Each press is confirmed, then checked against the right and refused, so the row and its status
  // stay unchanged; after both presses rights is 2.
  for (QPushButton* b : {keep, send}) {
    b->click();
    EXPECT_EQ(Status("H2"), Stored(TReceiptStatus::GivenUp));
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(state->text(), QStringLiteral("Решение по чеку № 2 не сохранено: нет разрешения"));
  }
  EXPECT_EQ(rights, 2);
  granted = true;
  // Not sent.
  keep->click();
  EXPECT_EQ(Status("H2"), Stored(TReceiptStatus::NotSent));
  EXPECT_EQ(Status("H1"), Stored(TReceiptStatus::GivenUp));
  ASSERT_EQ(list->rowCount(), 1);
  EXPECT_EQ(list->item(0, 0)->text(), QStringLiteral("1"));
  EXPECT_EQ(state->text(), QStringLiteral("Чек № 2 не будет отправлен"));
  // The one left, sent.
  send->click();
  EXPECT_EQ(Status("H1"), 0);
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_EQ(state->text(), QStringLiteral("Чек № 1 передан на отправку"));
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(keep->isEnabled());
  // Four presses in all, each confirmed once and checked once.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(rights, 4);
  // Nothing held: no group.
  TSettingsForm empty(processor.get());
  empty.LoadHeld();
  auto plain = MakeSettingsView(empty);
  EXPECT_TRUE(plain->findChild<QGroupBox*>("gbHeldReceipts")->isHidden());
}

// A queue that cannot be read: the group is shown with the error.
TEST_F(HeldReceiptsView, UnreadableQueueIsShownInTheGroup) {
  {
    TReceiptDB db(db_file);
    // After the rename the queue's reads of [receipts] fail, which gives the error case.
    ASSERT_TRUE(db.Exec("ALTER TABLE [receipts] RENAME TO [receipts_away]"));
  }
  TSettingsForm form(processor.get());
  form.LoadSettings();
  form.LoadHeld();
  auto dlg = MakeSettingsView(form);
  auto* group = dlg->findChild<QGroupBox*>("gbHeldReceipts");
  auto* state = dlg->findChild<QLabel*>("lbHeldState");
  ASSERT_TRUE(group && state);
  EXPECT_FALSE(group->isHidden());
  EXPECT_EQ(state->text(), QStringLiteral("Не удалось прочитать очередь чеков"));
  EXPECT_EQ(dlg->findChild<QTableWidget*>("lvHeldReceipts")->rowCount(), 0);
}

}  // namespace
}  // namespace tp::printgate
