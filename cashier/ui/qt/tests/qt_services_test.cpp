#include "ui_qt/qt_services.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <stdexcept>

#include "../../core/tests/ui_fixture.h"
#include "qt_app.h"

namespace tp {
namespace {

// Questions and boxes carry Qt's own Russian captions, not English ones.
TEST(QtUIServices, BoxesShowRussianCaptions) {
  QApplication& app = test::App();
  ASSERT_TRUE(InstallRussianTranslations(app));
  TQtUIServices services;
  const auto captions = [&](int kind) {
    QStringList texts;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      for (QAbstractButton* b : box->buttons()) texts << b->text().remove('&');
      box->button(QMessageBox::No) ? box->button(QMessageBox::No)->click() : box->buttons().front()->click();
    });
    services.Notify("Вопрос?", "Внимание", kind);
    texts.sort();
    return texts;
  };
  EXPECT_EQ(captions(kMbYesNo | kMbIconQuestion), (QStringList{QString::fromUtf8("Да"), QString::fromUtf8("Нет")}));
  EXPECT_TRUE(captions(kMbOkCancel).contains(QString::fromUtf8("Отмена")));
  EXPECT_EQ(QLocale().language(), QLocale::Russian);
}

// A question with Cancel takes no answer from a key or a closed box: Escape,
// Enter and closing give Cancel; only Yes and No pressed answer.
TEST(QtUIServices, YesNoCancelAnswersOnlyByItsButtons) {
  test::App();
  TQtUIServices services;
  const auto answer = [&](const std::function<void(QMessageBox*)>& act) {
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) act(box);
    });
    return services.Notify("Возврат выполнен?", "Отмена платежа", kMbYesNoCancel | kMbIconQuestion);
  };
  const auto key = [](int k) {
    return [k](QMessageBox* box) {
      QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
      QApplication::sendEvent(box->focusWidget() ? box->focusWidget() : box, &press);
    };
  };
  EXPECT_EQ(answer(key(Qt::Key_Escape)), kIdCancel);
  EXPECT_EQ(answer(key(Qt::Key_Return)), kIdCancel);
  EXPECT_EQ(answer([](QMessageBox* box) { box->close(); }), kIdCancel);
  EXPECT_EQ(answer([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }), kIdYes);
  EXPECT_EQ(answer([](QMessageBox* box) { box->button(QMessageBox::No)->click(); }), kIdNo);
}

// The amount asked: the field offers the starting amount with two
// decimals, never below zero; OK answers what was entered, to the kopeck;
// Cancel or a closed box answers nothing.
TEST(QtUIServices, AskAmountAnswersTheAmountEnteredOrNothing) {
  test::App();
  TQtUIServices services;
  QString label;
  double offered = -1, lowest = -1;
  int decimals = -1;
  const auto ask = [&](const std::function<void(QInputDialog*)>& act) {
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      label = dialog->labelText();
      offered = dialog->doubleValue();
      lowest = dialog->doubleMinimum();
      decimals = dialog->doubleDecimals();
      act(dialog);
    });
    return services.AskAmount("Возврат по карте на сумму 30.00\r\nУкажите сумму", "Отмена платежа",
                              Money::Parse("30.00"));
  };
  EXPECT_EQ(ask([](QInputDialog* d) {
              d->setDoubleValue(10.1);
              d->accept();
            }),
            std::optional<Money>(Money::Parse("10.10")));
  EXPECT_EQ(offered, 30.0);
  EXPECT_EQ(lowest, 0.0);
  EXPECT_EQ(decimals, 2);
  EXPECT_EQ(label, QString::fromUtf8("Возврат по карте на сумму 30.00\nУкажите сумму"));
  EXPECT_EQ(ask([](QInputDialog* d) { d->accept(); }), std::optional<Money>(Money::Parse("30.00")));
  EXPECT_EQ(ask([](QInputDialog* d) { d->reject(); }), std::nullopt);
  EXPECT_EQ(ask([](QInputDialog* d) { d->close(); }), std::nullopt);
}

// The dispatcher runs from Qt's loop: posted tasks and timers; a task's
// exception is shown as a global error and the loop goes on.
TEST(DispatcherDriver, RunsTasksAndTimersAndSurvivesExceptions) {
  test::App();
  test::ExchangeInstallation inst;
  test::RecordingUI ui;
  platform::Dispatcher dispatcher;
  TDispatcherDriver driver(dispatcher);
  std::vector<std::string> ran;
  dispatcher.Post([] { throw std::runtime_error("boom"); });
  dispatcher.Post([&] { ran.push_back("task"); });
  auto timer = dispatcher.AddTimer(platform::Millis(30), [&] { ran.push_back("timer"); });
  QElapsedTimer t;
  t.start();
  while (ran.size() < 3 && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  dispatcher.RemoveTimer(timer);
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(ran[0], "task");
  EXPECT_EQ(ran[1], "timer");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Глобальная ошибка");
  EXPECT_EQ(ui.boxes[0].text, "Произошла глобальная ошибка при работе приложения\r\nboom");
}

}  // namespace
}  // namespace tp
