// The payments view, the recent payments and the command-queue panel of the
// main window.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTableWidget>
#include <QToolButton>

#include "../../core/tests/ui_fixture.h"
#include "exchange/dm_sender.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/sqlite_db.h"
#include "platform/dispatcher.h"
#include "qt_app.h"
#include "report/data_module.h"
#include "ui_qt/main_form.h"
#include "ui_qt/pay_view_page.h"
#include "ui_qt/payment_queue_view.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

TEST(MainFormPayView, PagesGridsAndActions) {
  test::App();
  platform::Dispatcher dispatcher;
  // The dispatcher outlives the form, which the inner block destroys before it is cleared.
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
      ASSERT_TRUE(p.ExecSQL("INSERT INTO payments (id, receipt, service, acc, date_pay, person_id, server_status, "
                            "price) VALUES ('a', 'r', 5, '9001', ?, 1, -10, 10)",
                            {FormatSQLDateTime(NowDateTime())}));
      TSQLiteDB pp(db + "payments_param.db");
      ASSERT_TRUE(pp.ExecSQL("INSERT INTO payments_param VALUES ('a', 'r', '{}', '{}')"));
    }
    TMainForm form(ProgramDeskContext());
    form.resize(1024, 720);
    form.show();
    // The recent payments under the queue, on the payments page.
    TPayViewGrid* recent = form.RecentPaysGrid();
    ASSERT_NE(recent, nullptr);
    EXPECT_TRUE(form.PageWidget(TMainForm::Page::Payments)->isAncestorOf(recent));
    // Emitted by hand to load the recent payments and the to-send count.
    emit form.PaymentsUpdated();
    ASSERT_EQ(recent->Table()->rowCount(), 1);
    EXPECT_EQ(recent->Table()->item(0, 0)->text().toStdString(), "9001");
    // The single seeded payment is the only one counted as to send.
    EXPECT_EQ(form.PaysToSendLabel()->text().toStdString(), "1");

    // The payments view opens from its tool button and searches today.
    form.PageButton(TMainForm::Page::PayView)->click();
    EXPECT_EQ(form.CurrentPage(), TMainForm::Page::PayView);
    ASSERT_NE(form.PayViewPage(), nullptr);
    EXPECT_TRUE(form.PayViewPage()->isVisible());
    EXPECT_EQ(form.PayViewPage()->Grid()->Table()->rowCount(), 1);
    form.ShowPage(TMainForm::Page::Shift);
    // After moving to the shift page, the shared reports query is expected to be inactive.
    EXPECT_FALSE(DModule().quReports.Active());

    // The menu is looked up by its caption.
    QMenu* actions = form.Menu(QString::fromUtf8("Действия"));
    ASSERT_NE(actions, nullptr);
    QStringList captions;
    for (QAction* a : actions->actions()) captions << a->text();
    for (const char* c : {"Обновить статус платежей", "Обновить баланс агента", "Обновить список провайдеров"})
      EXPECT_TRUE(captions.contains(QString::fromUtf8(c))) << c;

    // The command-queue panel starts closed under the pages.
    QSplitter* split = form.SendQueueSplitter();
    ASSERT_NE(split, nullptr);
    // Pane 1 is the queue; a size of 0 means closed.
    EXPECT_EQ(split->sizes().value(1), 0);
    EXPECT_TRUE(split->isAncestorOf(form.SendQueueGrid()));
    // Pulled up to 40 pixels or more it shows the exchange's queue; lower, it closes.
    TDMSender sender;
    // The form reads the queue from this sender; it is detached before the sender leaves scope.
    form.SetSender(&sender);
    ASSERT_TRUE(sender.AddCommand(stSendPays, ""));
    split->setSizes({400, 120});
    // setSizes does not emit splitterMoved, so the signal is sent by hand to run the form's open
    // or close check on 120 pixels.
    emit split->splitterMoved(400, 1);
    EXPECT_TRUE(sender.SendQueueActive());
    auto* queue = qobject_cast<QTableWidget*>(form.SendQueueGrid());
    ASSERT_NE(queue, nullptr);
    EXPECT_GE(queue->rowCount(), 1);
    // 0 is below the 40-pixel threshold, so the queue stops and its table empties.
    split->setSizes({500, 0});
    emit split->splitterMoved(500, 1);
    EXPECT_FALSE(sender.SendQueueActive());
    EXPECT_EQ(queue->rowCount(), 0);
    form.SetSender(nullptr);
  }
  platform::SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace tp
