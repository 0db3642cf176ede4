#include "ui_qt/qt_services.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>

#include "../../core/tests/ui_fixture.h"
#include "qt_app.h"
#include "ui_qt/amount_dialog.h"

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

// The open amount question.
TAmountDialog* OpenAmountDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<TAmountDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// The amount question under the program's own Russian locale, typed key by
// key as a cashier types it: "." and "," alike, typed or from the keypad's
// decimal key, blanks between digits dropped, at most two decimals. A text
// that is not an amount is refused in the dialog, which stays open, keeps
// the text and says why; it is never read as another amount nor as the
// amount offered.
TEST(QtUIServices, AskAmountReadsTheAmountTypedOrRefusesItInPlace) {
  test::RussianApp();
  // Qt's own number reading under this locale takes only ",".
  ASSERT_EQ(QLocale().decimalPoint(), QString(","));
  TQtUIServices services;
  const char* kNotAmount = "Неверно указана сумма: допустимы только цифры, одна точка или запятая и пробелы между тысячами";
  struct Case {
    const char* keys;     // "\b" Backspace, "#" the keypad's "," and "@" its "."
    const char* amount;   // answered; nullptr: refused
    const char* refusal;  // the word shown
  } cases[] = {
      {"10.50", "10.50", nullptr},
      {"10,50", "10.50", nullptr},
      {"0.99", "0.99", nullptr},
      {"10.5", "10.50", nullptr},
      {"1536.66", "1536.66", nullptr},
      {"1 536.66", "1536.66", nullptr},
      {"3.00", "3.00", nullptr},
      {"0", "0.00", nullptr},
      {".5", "0.50", nullptr},
      {"10#50", "10.50", nullptr},
      {"10@5", "10.50", nullptr},
      {"999999999.99", "999999999.99", nullptr},
      {"abc", nullptr, kNotAmount},
      {"-", nullptr, kNotAmount},
      {"-5", nullptr, "Неверно указана сумма: сумма не может быть отрицательной"},
      {"10.50.1", nullptr, kNotAmount},
      {"10#5@0", nullptr, kNotAmount},
      {"1e3", nullptr, kNotAmount},
      {"12 .5", nullptr, kNotAmount},
      {".", nullptr, kNotAmount},
      {"1.234", nullptr, "Неверно указана сумма: не более двух знаков после запятой"},
      {"\b", nullptr, "Не указана сумма"},
      {"1000000000", nullptr, "Неверно указана сумма: не более 999999999.99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    QString shown, typed, refusal, kept, label, caption;
    bool stayed = false;
    QTimer::singleShot(0, [&] {
      TAmountDialog* d = OpenAmountDialog();
      if (!d) return;
      shown = d->Edit()->text();
      label = d->TextLabel()->text();
      caption = d->windowTitle();
      test::TypeKeys(d->Edit(), c.keys);
      typed = d->Edit()->text();
      QTest::keyClick(d->Edit(), Qt::Key_Return);
      stayed = d->isVisible();
      refusal = d->RefusalLabel()->isVisible() ? d->RefusalLabel()->text() : QString();
      kept = d->Edit()->text();
      if (stayed) QTest::keyClick(d->Edit(), Qt::Key_Escape);
    });
    const std::optional<Money> answer =
        services.AskAmount("Возврат по карте на сумму 30.00\r\nУкажите сумму", "Отмена платежа", Money::Parse("30.00"));
    EXPECT_EQ(shown, "30.00");
    EXPECT_EQ(label, QString::fromUtf8("Возврат по карте на сумму 30.00\nУкажите сумму"));
    EXPECT_EQ(caption, QString::fromUtf8("Отмена платежа"));
    if (c.amount) {
      EXPECT_FALSE(stayed);
      EXPECT_EQ(answer, std::optional<Money>(Money::Parse(c.amount))) << typed.toStdString();
      continue;
    }
    EXPECT_TRUE(stayed);
    EXPECT_EQ(refusal.toStdString(), c.refusal);
    EXPECT_EQ(kept, typed);
    EXPECT_EQ(answer, std::nullopt) << "Escape after the refusal";
  }
}

// After a refusal the dialog takes the next try; OK with the amount offered
// untouched answers it; Cancel or a closed dialog answers nothing.
TEST(QtUIServices, AskAmountTakesTheNextTryAndAnswersNothingWhenClosed) {
  test::RussianApp();
  TQtUIServices services;
  const auto ask = [&](const std::function<void(TAmountDialog*)>& act) {
    QTimer::singleShot(0, [&] {
      if (TAmountDialog* d = OpenAmountDialog()) act(d);
    });
    return services.AskAmount("Возврат по карте на сумму 500.00", "Незавершённые платежи", Money::Parse("500.00"));
  };
  QString refused;
  EXPECT_EQ(ask([&](TAmountDialog* d) {
              test::TypeKeys(d->Edit(), "3.00.");
              d->OkButton()->click();
              refused = d->RefusalLabel()->text();
              // The refused text is selected: the next keys replace it.
              test::TypeKeys(d->Edit(), "3,00");
              EXPECT_FALSE(d->RefusalLabel()->isVisible());
              QTest::keyClick(d->Edit(), Qt::Key_Enter);
            }),
            std::optional<Money>(Money::Parse("3.00")));
  EXPECT_FALSE(refused.isEmpty());
  EXPECT_EQ(ask([](TAmountDialog* d) { d->OkButton()->click(); }), std::optional<Money>(Money::Parse("500.00")));
  EXPECT_EQ(ask([](TAmountDialog* d) {
              test::TypeKeys(d->Edit(), "3.00");
              d->CancelButton()->click();
            }),
            std::nullopt);
  EXPECT_EQ(ask([](TAmountDialog* d) {
              test::TypeKeys(d->Edit(), "3.00");
              d->close();
            }),
            std::nullopt);
  // A pasted amount with the spaces of a formatted number.
  EXPECT_EQ(ask([](TAmountDialog* d) {
              QApplication::clipboard()->setText(QString::fromUtf8("1\u00a0536,66"));
              QTest::keyClick(d->Edit(), Qt::Key_V, Qt::ControlModifier);
              d->OkButton()->click();
            }),
            std::optional<Money>(Money::Parse("1536.66")));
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
