// The payment queue on the main window's payments page.
#include <gtest/gtest.h>

#include <QAction>
#include <QSplitter>

#include "../../core/tests/ui_fixture.h"
#include "foundation/db_schema.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "ui_core/payment_queue.h"
#include "ui_qt/main_form.h"
#include "ui_qt/payment_queue_view.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

TEST(MainFormQueue, TheQueueSitsOnThePaymentsPageAndAnEmptyRunStoresNothing) {
  QApplication& app = test::App();
  (void)app;
  platform::Dispatcher dispatcher;
  platform::SetMainDispatcher(&dispatcher);
  {
    test::UIInstallation inst;
    test::RecordingUI ui;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    TMainForm form(ProgramDeskContext());
    TPaymentsQueueView* view = form.PaymentsQueueView();
    ASSERT_NE(view, nullptr);
    // The queue view lives inside the payments splitter.
    EXPECT_TRUE(form.PaymentsSplitter()->isAncestorOf(view));
    EXPECT_TRUE(form.PaymentQueue().Empty());
    // An empty queue leaves sending disabled.
    EXPECT_FALSE(view->SendPaysAction()->isEnabled());
    // Without a cash session the run stops at the shift check.
    TQueuePay p;
    p.id = "1";
    p.params_json = "{}";
    p.receipt_json = "{}";
    form.PaymentQueue().Append(p);
    // Refresh takes in the appended payment before the send action is triggered.
    view->Refresh();
    view->SendPaysAction()->trigger();
    EXPECT_EQ(form.PaymentQueue().Size(), 1u);
    // The stopped run leaves the window's central widget usable.
    EXPECT_TRUE(form.centralWidget()->isEnabled());
  }
  platform::SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace tp
