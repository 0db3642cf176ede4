#include "ui_qt/qt_services.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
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

// A question naming a payment's fields ("Провайдер: ", "Счет:\t    ",
// "Сумма:\t    ", more with a short refund) shows its values in one column
// in the real box, whatever the labels' widths; the words are the text's
// own, markup in a value is shown as it is. Any other text stays plain.
TEST(QtUIServices, AQuestionsFieldsLineUp) {
  test::App();
  TQtUIServices services;
  const std::string text =
      "Вы действительно желаете отменить платеж?\r\n\r\nПровайдер: ООО <Связь> & Ко\r\nСчет:\t    9001\r\nСумма:\t    "
      "30.50\r\nВозвращено по карте:\t    10.00\r\nОстаток к возврату по карте:\t    20.50";
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  QFont font;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      shown = label->text();
      format = label->textFormat();
      font = label->font();
    }
    box->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(services.Notify(text, "Отмена платежа", kMbYesNo | kMbIconQuestion), kIdNo);
  ASSERT_EQ(format, Qt::RichText) << shown.toStdString();
  QTextDocument doc;
  doc.setDefaultFont(font);
  doc.setHtml(shown);
  doc.setTextWidth(2000);
  // Where each value starts.
  std::vector<qreal> starts;
  for (const char* value : {"ООО <Связь> & Ко", "9001", "30.50", "10.00", "20.50"}) {
    const QTextCursor at = doc.find(QString::fromUtf8(value));
    ASSERT_FALSE(at.isNull()) << value;
    starts.push_back(doc.documentLayout()->blockBoundingRect(at.block()).left());
  }
  for (qreal x : starts) EXPECT_DOUBLE_EQ(x, starts.front());
  // The labels start the lines, left of the values.
  const QTextCursor head = doc.find(QString::fromUtf8("Вы действительно желаете отменить платеж?"));
  ASSERT_FALSE(head.isNull());
  const QTextCursor label = doc.find(QString::fromUtf8("Остаток к возврату по карте:"));
  ASSERT_FALSE(label.isNull());
  EXPECT_DOUBLE_EQ(doc.documentLayout()->blockBoundingRect(label.block()).left(),
                   doc.documentLayout()->blockBoundingRect(head.block()).left());
  EXPECT_LT(doc.documentLayout()->blockBoundingRect(label.block()).right(), starts.front());

  // Without a tab, or a single field, the text is shown as it is.
  for (const char* plain : {"Провайдер: ООО Связь\r\nСумма: 30.50", "Итого:\t10.00", "Вопрос?"}) {
    SCOPED_TRACE(plain);
    Qt::TextFormat f = Qt::AutoText;
    EXPECT_EQ(MessageBoxText(plain, &f).toStdString(), QString::fromStdString(plain).replace("\r\n", "\n").toStdString());
    EXPECT_EQ(f, Qt::PlainText);
  }
}

}  // namespace
}  // namespace tp
