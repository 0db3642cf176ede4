// The pop-up menu of both payment grids.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>

#include "../../core/tests/ui_fixture.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/sqlite_db.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "ui_qt/main_form.h"
#include "ui_qt/pay_view_page.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

TEST(MainFormPayActions, BothGridsOpenTheMenuForTheirRow) {
  test::App();
  platform::Dispatcher dispatcher;
  // The dispatcher is installed before the form and cleared only after the inner block has
  // destroyed the form.
  platform::SetMainDispatcher(&dispatcher);
  {
    test::UIInstallation inst;
    test::RecordingUI ui;
    const std::string db = GlobalVars().DatabasePath;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    {
      TSQLiteDB s(db + "services.db");
      ASSERT_TRUE(s.ExecSQL("INSERT INTO services (id, name, enable) VALUES (5, 'Демо Мобайл', 1)"));
      TSQLiteDB p(db + "payments.db");
      // The payment is dated now, which puts it in the recent grid once payments are reloaded.
      ASSERT_TRUE(p.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, person_id, server_status, "
                            "price) VALUES ('a', 'r', 5, '9001', ?, 1, -100, 10)",
                            {FormatSQLDateTime(NowDateTime())}));
      TSQLiteDB pp(db + "payments_param.db");
      // A params row under the same id "a" and receipt "r" as the payment.
      ASSERT_TRUE(pp.ExecSQL("INSERT INTO payments_param VALUES ('a', 'r', '{}', '{}')"));
    }
    TMainForm form(ProgramDeskContext());
    form.resize(1024, 720);
    form.show();
    // Emitted by hand to fill the recent grid from payments.db.
    emit form.PaymentsUpdated();
    TPayViewGrid* recent = form.RecentPaysGrid();
    ASSERT_EQ(recent->Rows().size(), 1u);
    QMenu* menu = form.PayActionsMenu();
    ASSERT_NE(menu, nullptr);
    auto item = [menu](const char* name) { return menu->findChild<QAction*>(name); };
    // Every action must exist under its object name before any row has opened the menu.
    for (const char* name : {"actDublicatPay", "actCopyDataPay", "actDeletePay", "actPrintFiscalAndSend",
                             "actCopyReceipt", "actCopyFiscalReceipt", "actUpdatePayStatus", "actCancelPayServer",
                             "actCopyCBAccount", "actCopyCBReceipt", "actCopyCBReceiptKKM", "actCopyCBTransaction",
                             "actCopyCBAll", "actCopyCBAllJson"})
      ASSERT_NE(item(name), nullptr) << name;
    // With no row chosen yet, the status update and server cancel actions start disabled.
    EXPECT_FALSE(item("actCancelPayServer")->isEnabled());
    EXPECT_FALSE(item("actUpdatePayStatus")->isEnabled());

    ASSERT_TRUE(recent->OnContextMenu);
    // OnContextMenu is the grid's path to the form; calling it chooses row 0 and pops up the
    // shared menu.
    recent->OnContextMenu(recent->Rows()[0], form.mapToGlobal(QPoint(10, 10)));
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(item("actDeletePay")->isVisible());
    EXPECT_TRUE(item("actPrintFiscalAndSend")->isVisible());
    EXPECT_FALSE(item("actCancelPayServer")->isVisible());
    EXPECT_FALSE(item("actCopyReceipt")->isVisible());
    EXPECT_FALSE(item("actDublicatPay")->isVisible());  // "dublicat_pay" is off
    menu->hide();
    // Copy acts on the row the menu was opened for, even after the menu is hidden, giving its
    // account 9001.
    item("actCopyCBAccount")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "9001");

    // The payments view's grid opens the same menu.
    form.ShowPage(TMainForm::Page::PayView);
    TPayViewGrid* view = form.PayViewPage()->Grid();
    ASSERT_EQ(view->Rows().size(), 1u);
    ASSERT_TRUE(view->OnContextMenu);
    // A copy of the row with status 10 and marked final, to check that visibility and enablement
    // are worked out again for each row.
    TPayViewRow row = view->Rows()[0];
    row.ServerStatus = 10;
    row.IsFinal = true;
    view->OnContextMenu(row, form.mapToGlobal(QPoint(10, 10)));
    // For this row, delete is hidden, while server cancel is shown and enabled.
    EXPECT_FALSE(item("actDeletePay")->isVisible());
    EXPECT_TRUE(item("actCancelPayServer")->isVisible());
    EXPECT_TRUE(item("actCancelPayServer")->isEnabled());
    EXPECT_TRUE(item("actCopyReceipt")->isEnabled());
    menu->hide();
  }
  platform::SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace tp
