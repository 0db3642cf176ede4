// The tab "Избранное" and its editor over a real services.db: buttons,
// shortcuts of the window, the editor's keyboard path, reorder and delete.
#include "ui_qt/express_services_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QListWidget>
#include <QMainWindow>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "../../core/tests/ui_fixture.h"
#include "express_fixture.h"
#include "foundation/db_schema.h"
#include "page_sql/page_calls.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "ui_qt/main_form.h"
#include "ui_qt/program_context.h"
#include "ui_qt/services_tree_view.h"

namespace tp {
namespace {

// Local short names for the shared express fixture helpers that read and write services.db.
void Exec(const std::string& sql) { test::ExecServices(sql); }
// Rows are keyed by service id, and the expected values take the form order|alt_name|short_cut,
// e.g. "1|Gaz-2|F2".
std::map<std::int64_t, std::string> ServiceRows() { return test::ExpressRows(); }

// Runs `step` once the modal editor is up.
void WhenModal(std::function<void(QWidget*)> step) {
  // The caller must arm this before the call that opens the editor, since that call blocks until
  // the dialog closes; the 50 ms delay lets the modal loop start first.
  QTimer::singleShot(50, [step] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    // Activation is asynchronous; keys go to the dialog's own focus widget.
    modal->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
    step(modal);
  });
}

// Seeds five favourites with orders 0 to 4: a disabled service (4), an id of 300000, and three
// logo cases: a valid PNG, a file that is no image, and a real file reached through "../".
class ExpressServicesViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SeedServices(
        "(1, 'Свет', 'Энергосбыт', '408', 1, 'svet.png'), (2, 'Газ', 'Газпром', '408', 1, 'broken.png'),"
        " (3, 'Вода', 'Водоканал', '408', 1, '../svet.png'), (4, 'Старый', 'Закрыт', '408', 0, NULL),"
        " (300000, 'Большой', 'Вне диапазона', '408', 1, NULL)");
    Exec("INSERT INTO express_services (id, [order], alt_name, short_cut) VALUES"
         " (1, 0, 'Свет', 'F2'), (2, 1, '', ''), (3, 2, '', 'Ctrl+3'), (4, 3, '', 'Ctrl+Z'), (300000, 4, '', 'F9');");
    const std::string logos = GlobalVars().SitePath + "images/logo/";
    std::filesystem::create_directories(logos);
    // A 3x2 half-transparent image; the first test expects it scaled to a 40x40 icon.
    QImage logo(3, 2, QImage::Format_ARGB32);
    logo.fill(QColor(10, 200, 30, 128));
    ASSERT_TRUE(logo.save(QString::fromStdString(logos + "svet.png"), "PNG"));
    std::ofstream(logos + "broken.png") << "not a png";
    // This file exists one folder above the logos, so service 3's "../svet.png" names a real file,
    // yet the first test expects no icon for it.
    std::ofstream(GlobalVars().SitePath + "images/svet.png") << "outside the logo folder";

    host_.resize(400, 500);
    // The main window is both parent and the host whose action list receives the favourites'
    // shortcuts; setCentralWidget gives it ownership of the view.
    view_ = new TExpressServicesView(&host_, &host_);
    host_.setCentralWidget(view_);
    // Opened ids are recorded instead of opening payment pages, so the tests assert on opened_.
    view_->OpenPaymentPage = [this](std::int64_t id) { opened_.push_back(id); };
    host_.show();
    host_.activateWindow();
    // Window shortcuts fire only while the window is active, so the keyboard cases wait for it
    // here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host_));
  }
  // Stored reorders run as asynchronous SQL updates; joining them keeps a write from running after
  // the test's databases are gone.
  void TearDown() override { TAsyncUpdateSQL::JoinAll(); }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const test::Box& b : ui_.boxes) out.push_back(b.text);
    return out;
  }
  std::vector<std::string> Captions() {
    std::vector<std::string> out;
    for (int i = 0; i < view_->Buttons()->count(); ++i) out.push_back(view_->Buttons()->item(i)->text().toStdString());
    return out;
  }

  QApplication& app_ = test::App();
  // Declared before host_, so the installation and the recorder are destroyed after the window and
  // its view.
  test::Installation inst_{{}, false};
  test::RecordingUI ui_;
  QMainWindow host_;
  TExpressServicesView* view_;
  std::vector<std::int64_t> opened_;
};

TEST_F(ExpressServicesViewTest, ButtonsShortcutsAndClicks) {
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Свет (F2)", "Газ", "Вода (Ctrl+3)", "Старый (Ctrl+Z)",
                                                  "Большой (F9)"}));
  QListWidget* b = view_->Buttons();
  EXPECT_EQ(b->item(0)->toolTip().toStdString(), "Свет\nЭнергосбыт\nГорячая клавиша: F2");
  // Only the plain, readable logo is shown.
  EXPECT_FALSE(b->item(0)->icon().isNull());
  // The 3x2 logo is returned scaled to the requested 40x40.
  EXPECT_EQ(b->item(0)->icon().pixmap(40, 40).size(), QSize(40, 40));
  EXPECT_TRUE(b->item(1)->icon().isNull());
  EXPECT_TRUE(b->item(2)->icon().isNull());
  EXPECT_EQ(b->visualItemRect(b->item(0)).height(), 50);

  // F2 opens 1 and Ctrl+3 opens 3; Газ has no shortcut.
  QTest::keyClick(&host_, Qt::Key_F2);
  QTest::keyClick(&host_, Qt::Key_3, Qt::ControlModifier);
  EXPECT_EQ(opened_, (std::vector<std::int64_t>{1, 3}));
  // A disabled service keeps its button and its shortcut, and says so.
  QTest::keyClick(&host_, Qt::Key_Z, Qt::ControlModifier);
  ASSERT_EQ(Texts(), (std::vector<std::string>{"Данный сервис не доступен для оплаты"}));
  EXPECT_EQ(ui_.boxes[0].caption, "Выбор сервиса");
  EXPECT_EQ(ui_.boxes[0].kind, kMbOk | kMbIconError);
  // An id from 300000 up does nothing.
  QTest::keyClick(&host_, Qt::Key_F9);
  // The click on the 300000 button opens nothing, while the click on Газ opens 2.
  QTest::mouseClick(b->viewport(), Qt::LeftButton, {}, b->visualItemRect(b->item(4)).center());
  QTest::mouseClick(b->viewport(), Qt::LeftButton, {}, b->visualItemRect(b->item(1)).center());
  EXPECT_EQ(opened_, (std::vector<std::int64_t>{1, 3, 2}));
  // Neither F9 nor the 300000 button raises a message.
  EXPECT_EQ(Texts().size(), 1u);

  // A rebuild leaves one action per favourite on the window.
  view_->LoadExpressServices();
  // Five favourites give five actions, so a rebuild replaces the earlier actions instead of adding
  // more.
  EXPECT_EQ(host_.actions().size(), 5);
}

TEST_F(ExpressServicesViewTest, EditorByKeyboardMovesAShortcutAfterYes) {
  // Газ: caption typed, Tab to the shortcut, "F2" (Свет's) typed, Yes, Enter.
  ui_.answers = {kIdYes};
  WhenModal([](QWidget* dlg) {
    // The caption field holds the focus when the editor opens, so typing goes there.
    QTest::keyClicks(dlg->focusWidget(), QStringLiteral("Gaz-2"));
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dlg->focusWidget()->objectName(), "cbShortCut");
    QTest::keyClicks(dlg->focusWidget(), "F2");
    // The zero timer sends Return on a later turn of the event loop, after the typed keys.
    QTimer::singleShot(0, [dlg] { QTest::keyClick(dlg->focusWidget(), Qt::Key_Return); });
  });
  view_->EditService(2);
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_NE(Texts()[0].find("Сочетание клавиш [F2] уже используется для сервиса:\r\nСвет (Энергосбыт)"),
            std::string::npos);
  // Yes took F2 away from Свет, whose row keeps its caption but now has no shortcut.
  EXPECT_EQ(ServiceRows()[1], "0|Свет|");
  EXPECT_EQ(ServiceRows()[2], "1|Gaz-2|F2");
  EXPECT_EQ(Captions()[1], "Gaz-2 (F2)");
  // One action of the window answers F2 now: Газ's.
  QAction* f2 = nullptr;
  for (QAction* a : host_.actions())
    if (a->shortcut() == QKeySequence(Qt::Key_F2)) {
      EXPECT_EQ(f2, nullptr);
      f2 = a;
    }
  ASSERT_NE(f2, nullptr);
  f2->trigger();
  EXPECT_EQ(opened_, (std::vector<std::int64_t>{2}));

  // No returns the list to the choice before; Escape saves nothing.
  ui_.answers = {kIdNo};
  WhenModal([](QWidget* dlg) {
    auto* cb = dlg->findChild<QComboBox*>("cbShortCut");
    EXPECT_EQ(cb->currentText(), "Ctrl+3");
    cb->setCurrentIndex(ExpressShortCutIndex("F2"));
    EXPECT_EQ(cb->currentText(), "Ctrl+3");
    QTest::keyClick(dlg, Qt::Key_Escape);
  });
  view_->EditService(3);
  // Escape cancels, so Вода keeps order 2, no alt name and Ctrl+3.
  EXPECT_EQ(ServiceRows()[3], "2||Ctrl+3");
}

TEST_F(ExpressServicesViewTest, NewFavouriteFromTheTreeGoesLast) {
  // With 4 removed, the largest order left is 4 (the 300000 row), so the new favourite should get
  // 5.
  Exec("DELETE FROM express_services WHERE id = 4");
  Exec("INSERT INTO services (id, name, full_name, account, enable) VALUES (5, 'Интернет', 'Провайдер', '408', 1)");
  WhenModal([](QWidget* dlg) {
    auto* cb = dlg->findChild<QComboBox*>("cbShortCut");
    EXPECT_EQ(cb->currentIndex(), 0);  // "Не назначено"
    EXPECT_EQ(dlg->findChild<QLabel*>("lbServiceName")->text().toStdString(), "Интернет (Провайдер)");
    // Space on the OK button accepts the editor with no shortcut chosen.
    QTest::keyClick(dlg->findChild<QPushButton*>("btOk"), Qt::Key_Space);
  });
  TServicesTreeView tree;
  tree.AddToFavourites = [this](std::int64_t id) { view_->EditService(id); };
  tree.Tree()->addTopLevelItem(new QTreeWidgetItem(QStringList{"x"}));
  // The tree carries the service id in Qt::UserRole of column 0.
  tree.Tree()->topLevelItem(0)->setData(0, Qt::UserRole, 5);
  tree.Tree()->setCurrentItem(tree.Tree()->topLevelItem(0));
  tree.AddSelectedToFavourites();
  // Order 5 is one past the largest remaining order, with an empty alt name and no shortcut; the
  // caption falls back to the service name.
  EXPECT_EQ(ServiceRows()[5], "5||");
  EXPECT_EQ(Captions().back(), "Интернет");
  // The message node of an empty tree is no service.
  tree.Tree()->topLevelItem(0)->setData(0, Qt::UserRole, 999999);
  // No WhenModal is armed here: id 999999 has no service, so no editor opens and no row is stored.
  tree.AddSelectedToFavourites();
  EXPECT_EQ(ServiceRows().count(999999), 0u);
}

TEST_F(ExpressServicesViewTest, DraggedOrderIsStoredAndDeleteAsks) {
  QListWidget* b = view_->Buttons();
  // The third button moved to the top, as a drop does it.
  ASSERT_TRUE(b->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
  // The new order is written asynchronously, so the writes are joined before the rows are read.
  TAsyncUpdateSQL::JoinAll();
  auto rows = ServiceRows();
  // After the move, Вода is first with 0, Свет has 1 and Газ has 2.
  EXPECT_EQ(rows[3].substr(0, 2), "0|");
  EXPECT_EQ(rows[1].substr(0, 2), "1|");
  EXPECT_EQ(rows[2].substr(0, 2), "2|");
  // The shortcut stays with its service rather than its row: Ctrl+3 still opens Вода.
  QTest::keyClick(&host_, Qt::Key_3, Qt::ControlModifier);
  EXPECT_EQ(opened_, (std::vector<std::int64_t>{3}));

  ui_.answers = {kIdNo};
  // No keeps the row.
  view_->DeleteAt(0);
  EXPECT_EQ(ServiceRows().count(3), 1u);
  ui_.answers = {kIdYes};
  view_->DeleteAt(0);
  // The question names the button's caption, shortcut included.
  EXPECT_EQ(Texts().back(), "Вы действительно желаете удалить сервис\r\nВода (Ctrl+3)\r\nиз списка быстрого доступа?");
  EXPECT_EQ(ServiceRows().count(3), 0u);
  EXPECT_EQ(Captions().front(), "Свет (F2)");
  // A negative index asks nothing: the count stays at the two earlier questions.
  view_->DeleteAt(-1);
  EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(ExpressServicesViewTest, EditorThatCannotReadClosesItself) {
  Exec("DROP TABLE express_services");
  // With the table dropped, loading builds no buttons.
  view_->LoadExpressServices();
  EXPECT_TRUE(Captions().empty());
  EXPECT_FALSE(view_->Editor()->Execute(1));  // closes by its timer
  // The editor's failed read is reported with this message before it closes.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Не удалось загрузить настройки.\r\nОбратитесь в службу поддержки"}));
}

TEST(MainFormFavourites, TabsOnThePaymentsPage) {
  QApplication& app = test::App();
  (void)app;
  // The dispatcher is installed before the form and removed only after the inner block has
  // destroyed it.
  platform::Dispatcher dispatcher;
  platform::SetMainDispatcher(&dispatcher);
  {
    test::UIInstallation inst;
    test::RecordingUI ui;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    Exec("INSERT INTO services (id, name, full_name, account, enable) VALUES (1, 'Свет', 'Энергосбыт', '408', 1);"
         "INSERT INTO express_services (id, [order], alt_name, short_cut) VALUES (1, 0, 'Свет', 'F2')");
    TMainForm form(ProgramDeskContext());
    QTabWidget* tabs = form.ServicesTabs();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(form.PaymentsSplitter()->indexOf(tabs), 0);
    EXPECT_EQ(tabs->tabText(0).toStdString(), "Избранное");
    EXPECT_EQ(tabs->tabText(1).toStdString(), "Все сервисы");
    // The "Все сервисы" tree is the current tab at start, although "Избранное" is first.
    EXPECT_EQ(tabs->currentWidget(), form.ServicesTree());
    // The catalogue's update builds the buttons and the window's shortcuts.
    emit form.ServicesUpdated();
    ASSERT_EQ(form.ExpressServices()->Actions().size(), 1u);
    QAction* a = form.ExpressServices()->Actions()[0];
    EXPECT_EQ(a->text().toStdString(), "Свет (F2)");
    EXPECT_EQ(a->shortcut(), QKeySequence(Qt::Key_F2));
    // The action is added to the main window itself, so F2 works anywhere in the window.
    EXPECT_TRUE(form.actions().contains(a));
  }
  platform::SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace tp
