#include "ui_qt/pos_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "operations/ui_services.h"
#include "qt_app.h"

namespace tp {
namespace {

TEST(POSDialog, GivesTheThreeFieldsOrNothing) {
  test::App();
  TPOSDialog dialog;
  QTimer::singleShot(0, &dialog, [&] {
    dialog.AmountEdit()->setText(" 12,50 ");
    dialog.CodeEdit()->setText("A1");
    dialog.ReferenceEdit()->setText("R77");
    dialog.accept();
  });
  const auto data = dialog.Execute();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->Amount, "12,50");
  EXPECT_EQ(data->AuthorizationCode, "A1");
  EXPECT_EQ(data->ReferenceNumber, "R77");
  ASSERT_TRUE(TCardActions::ReadAmount(data->Amount).has_value());

  QTimer::singleShot(0, &dialog, [&] { dialog.reject(); });
  EXPECT_FALSE(dialog.Execute().has_value());
  EXPECT_TRUE(dialog.AmountEdit()->text().isEmpty());  // each showing starts empty
}

class CardBoxes : public IUIServices {
 public:
  CardBoxes() { SetUIServices(this); }
  ~CardBoxes() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int) override {
    texts.push_back(caption + ": " + text);
    return kIdOk;
  }
  void Pump() override {}
  std::vector<std::string> texts;
};

// The card menu's amount under the program's own Russian locale, typed key
// by key: "." and "," alike, typed or from the keypad's decimal key. An
// amount that does not read is refused in place with "Введите сумму
// отменяемого чека" and why; the dialog stays. One that reads is what the
// cancel takes.
TEST(POSDialog, TheAmountIsReadAsTypedOrRefusedInPlace) {
  test::RussianApp();
  ASSERT_EQ(QLocale().decimalPoint(), QString(","));
  CardBoxes boxes;
  const std::string kAsk = "Не верные реквизиты: Введите сумму отменяемого чека";
  struct {
    const char* keys;    // "#" the keypad's "," and "@" its "."
    const char* amount;  // nullptr: refused
    std::string refusal;
  } cases[] = {
      {"10.50", "10.50", ""},
      {"10,50", "10.50", ""},
      {"10#5", "10.50", ""},
      {"10@5", "10.50", ""},
      {"1 536.66", "1536.66", ""},
      {"0", "0.00", ""},
      {"", nullptr, kAsk},
      {"abc", nullptr, kAsk + "\r\nНеверно указана сумма: допустимы только цифры, одна точка или запятая и пробелы между тысячами"},
      {"-5", nullptr, kAsk + "\r\nНеверно указана сумма: сумма не может быть отрицательной"},
      {"1.234", nullptr, kAsk + "\r\nНеверно указана сумма: не более двух знаков после запятой"},
      {"1.2.3", nullptr, kAsk + "\r\nНеверно указана сумма: допустимы только цифры, одна точка или запятая и пробелы между тысячами"},
  };
  TPOSDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    boxes.texts.clear();
    bool stayed = false;
    QString kept;
    QTimer::singleShot(0, &dialog, [&] {
      test::TypeKeys(dialog.AmountEdit(), c.keys);
      QTest::keyClicks(dialog.CodeEdit(), "A1");
      QTest::keyClicks(dialog.ReferenceEdit(), "R77");
      dialog.findChild<QPushButton*>("btn1")->click();
      stayed = dialog.isVisible();
      kept = dialog.AmountEdit()->text();
      if (stayed) dialog.reject();
    });
    const auto data = dialog.Execute();
    if (c.amount) {
      EXPECT_FALSE(stayed);
      EXPECT_TRUE(boxes.texts.empty());
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(TCardActions::ReadAmount(data->Amount), std::optional<Money>(Money::Parse(c.amount)));
      continue;
    }
    EXPECT_TRUE(stayed);
    EXPECT_FALSE(data.has_value());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], c.refusal);
    EXPECT_EQ(kept.toStdString(), c.keys);  // kept for mending
  }
}

TEST(POSDialog, CaptionsAndButtons) {
  test::App();
  TPOSDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Данные платежа \\ чека"));
  auto* group = dialog.findChild<QGroupBox*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), QString::fromUtf8("Параметры платежа \\ чека"));
  // The three edits sit in the group, in tab order.
  EXPECT_EQ(dialog.AmountEdit()->parentWidget(), group);
  EXPECT_EQ(dialog.ReferenceEdit()->parentWidget(), group);
  EXPECT_EQ(dialog.AmountEdit()->nextInFocusChain(), dialog.CodeEdit());
  EXPECT_EQ(dialog.CodeEdit()->nextInFocusChain(), dialog.ReferenceEdit());
  auto* ok = dialog.findChild<QPushButton*>("btn1");
  auto* cancel = dialog.findChild<QPushButton*>("btn2");
  ASSERT_TRUE(ok && cancel);
  EXPECT_EQ(ok->text(), QString::fromUtf8("\u041E\u041A"));  // Cyrillic О and К
  EXPECT_EQ(cancel->text(), QString::fromUtf8("Отмена"));

  QTimer::singleShot(0, &dialog, [&] {
    dialog.AmountEdit()->setText("5");
    ok->click();
  });
  const auto data = dialog.Execute();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->Amount, "5");
  QTimer::singleShot(0, &dialog, [&] { cancel->click(); });
  EXPECT_FALSE(dialog.Execute().has_value());
}

// The refund of a sale shows its amount and codes in three disabled fields:
// nothing there can be typed or changed, OK confirms, Escape does not.
TEST(POSDialog, TheRefundOfASaleShowsItsCodesInDisabledFields) {
  test::App();
  TPOSDialog dialog;
  bool disabled = false;
  QString shown;
  QTimer::singleShot(0, &dialog, [&] {
    disabled = true;
    for (QLineEdit* e : {dialog.AmountEdit(), dialog.CodeEdit(), dialog.ReferenceEdit()}) {
      disabled = disabled && !e->isEnabled();
      shown += e->text() + "|";
    }
    // Typing into a field changes nothing.
    QTest::keyClicks(dialog.CodeEdit(), "9");
    shown += dialog.CodeEdit()->text();
    dialog.findChild<QPushButton*>("btn1")->click();
  });
  EXPECT_TRUE(dialog.ConfirmSale("200.00", "A55", "000000000055"));
  EXPECT_TRUE(disabled);
  EXPECT_EQ(shown.toStdString(), "200.00|A55|000000000055|A55");
  QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
  EXPECT_FALSE(dialog.ConfirmSale("45.00", "XXXXXX", "XXXXXXXXXXXX"));
}

}  // namespace
}  // namespace tp
