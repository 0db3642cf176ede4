/*
 * Drives the cash pay-out and pay-in dialog through its Qt view against a real cash database. The
 * fixture seeds one cash means and two destinations, opens a shift and registers 120.50 on account
 * 408. Each case builds a TEncasForm, calls Show with the direction and the processor's
 * destination list, and only then loads it into a TEncasFormView and touches widgets. The tests
 * check that captions follow the direction, that the amount, reasons and OK unlock only once an
 * account is chosen, how typed and pasted amounts are filtered, and that OK hands amount, reason
 * and account back to the form.
 */
#include "ui_qt/encash_form.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "db_fixture.h"
#include "operations/cash_processor.h"
#include "qt_app.h"
#include "ui_qt/program_context.h"

namespace tp {
namespace {

class EncashFormTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    // The third and fourth columns of encash_send_to are the pay-out and pay-in captions, as the
    // first test's expected reasons show: "Сдано в банк" for pay-out, "Получено из банка" for
    // pay-in.
    Exec(GlobalVars().CashDB,
         "INSERT INTO cash_means VALUES (1, 'Наличные', 1);"
         "INSERT INTO encash_send_to VALUES (1, 'Банк', 'Сдано в банк', 'Получено из банка'),"
         " (2, 'Размен', 'Выдано на размен', 'Получено на размен');");
    cash = std::make_unique<TCashProcessor>(1);
    ASSERT_TRUE(cash->Init());
    // The shift opens with zero amounts, so the only money on 408 is the 120.50 registered next,
    // which the summary label later reports.
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
    ASSERT_TRUE(cash->RegisterOperation("408", Money::Parse("120.50"), 1, 1));
  }
  void TearDown() override {
    // The processor is released before the base TearDown, so it is gone before the database
    // fixture is torn down.
    cash.reset();
    test::DBTest::TearDown();
  }
  QApplication& app = test::App();
  std::unique_ptr<TCashProcessor> cash;
};

TEST_F(EncashFormTest, CaptionsAndEnablementFollowTheController) {
  // Both directions run the same script; only the captions and whether an amount above the balance
  // is accepted differ.
  struct Mode {
    bool encash;
    const char *title, *button, *label, *reason;
  } modes[] = {{true, "Выплата денег из кассы", "Выплатить", "Сумма выплаты", "Сдано в банк"},
               {false, "Внесение денег в кассу", "Внести", "Сумма внесения", "Получено из банка"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.title);
    TEncasForm form(ProgramDeskContext());
    form.Show(m.encash, cash.get(), cash->EncashSendsTo());
    TEncasFormView view;
    view.Load(form);
    view.show();
    EXPECT_EQ(view.windowTitle().toStdString(), m.title);
    EXPECT_EQ(view.OkButton()->text().toStdString(), m.button);
    EXPECT_EQ(view.AmountCaption()->text().toStdString(), m.label);
    ASSERT_EQ(view.ReasonButtons()->buttons().size(), 2);
    EXPECT_EQ(view.ReasonButtons()->button(0)->text().toStdString(), m.reason);
    EXPECT_TRUE(view.ReasonButtons()->button(0)->isChecked());
    EXPECT_EQ(view.AccountBox()->count(), 3);  // "Выберите код", "407", "408"
    // Until an account is picked, the account box is the only usable control.
    EXPECT_FALSE(view.AmountEdit()->isEnabled());
    EXPECT_FALSE(view.ReasonsGroup()->isEnabled());
    EXPECT_FALSE(view.OkButton()->isEnabled());

    // Index 2 is 408 (index 0 is the prompt), whose balance is 120.50.
    view.AccountBox()->setCurrentIndex(2);
    EXPECT_EQ(view.SummInKKMLabel()->text().toStdString(), "Сумма в кассе по коду 408:  120.50 руб.");
    ASSERT_TRUE(view.AmountEdit()->isEnabled());
    view.AmountEdit()->setFocus();
    QTest::keyClicks(view.AmountEdit(), "120,505");  // the third decimal is refused
    // The comma becomes a point and the fifth key is dropped, leaving 120.50, exactly the balance,
    // so OK enables in both directions.
    EXPECT_EQ(view.AmountEdit()->text().toStdString(), "120.50");
    EXPECT_TRUE(view.OkButton()->isEnabled());
    QTest::keyClicks(view.AmountEdit(), "\b1");  // 120.51
    // Backspace removes the trailing 0 and "1" makes 120.51, one kopeck over the balance: a
    // pay-out is refused, a pay-in is not.
    EXPECT_EQ(view.OkButton()->isEnabled(), !m.encash);
    // Key clicks alone do not finish a QLineEdit's editing, so the signal is emitted by hand to
    // run the finish handler on an over-balance amount.
    emit view.AmountEdit()->editingFinished();

    // Going back to the prompt row disables the amount and OK again, whatever was typed.
    view.AccountBox()->setCurrentIndex(0);
    EXPECT_FALSE(view.OkButton()->isEnabled());
    EXPECT_FALSE(view.AmountEdit()->isEnabled());
  }
}

TEST_F(EncashFormTest, OkTakesTheAmountAndTheReason) {
  TEncasForm form(ProgramDeskContext());
  form.Show(false, cash.get(), cash->EncashSendsTo());
  TEncasFormView view;
  view.Load(form);
  view.show();
  view.AccountBox()->setCurrentIndex(2);
  QTest::keyClicks(view.AmountEdit(), "12,3");
  emit view.AmountEdit()->editingFinished();
  // Finishing the edit pads "12.3" to two decimals.
  EXPECT_EQ(view.AmountEdit()->text().toStdString(), "12.30");
  // Group id 1 is the second destination, whose row id is 2, so Reason reports the destination id,
  // not the button id.
  view.ReasonButtons()->button(1)->click();
  view.OkButton()->click();
  EXPECT_EQ(view.result(), QDialog::Accepted);
  // The amount taken from the shown "12.30" must equal Money::Parse("12.3").
  EXPECT_EQ(form.AmountEncash(), Money::Parse("12.3"));
  EXPECT_EQ(form.Reason(), 2);
  EXPECT_EQ(form.Account(), "408");
}

// The amount under the program's own Russian locale, typed key by key: ","
// and "." (typed or from the keypad's decimal key) enter "." once, a third
// decimal and other keys are dropped, and OK takes what the edit shows. A
// pasted amount is taken without the blanks between its digits; one that
// is not an amount is refused whole.
TEST_F(EncashFormTest, TheAmountIsWhatWasTyped) {
  // Switching the application's locale is what makes "," the decimal point; the assert stops the
  // cases if the switch did not take.
  test::RussianApp();
  ASSERT_EQ(QLocale().decimalPoint(), QString(","));
  struct {
    const char* keys;  // "#" the keypad's "," and "@" its "."
    const char* shown;
  } typed[] = {{"12,3", "12.3"}, {"12#3", "12.3"},    {"12@34", "12.34"},   {"10.50", "10.50"},
               {"0.99", "0.99"}, {"12.345", "12.34"}, {"1.2.3", "1.23"},    {"1#2@3", "1.23"},
               {"-5", "5"},      {"a1b2", "12"},      {"1 536.6", "1536.6"}};
  // A fresh form and view per case, so no text or state carries over between cases.
  for (const auto& c : typed) {
    SCOPED_TRACE(c.keys);
    TEncasForm form(ProgramDeskContext());
    form.Show(false, cash.get(), cash->EncashSendsTo());
    TEncasFormView view;
    view.Load(form);
    view.show();
    view.AccountBox()->setCurrentIndex(2);
    // test::TypeKeys, not QTest::keyClicks, so that "#" and "@" arrive as the keypad's decimal
    // keys.
    test::TypeKeys(view.AmountEdit(), c.keys);
    EXPECT_EQ(view.AmountEdit()->text().toStdString(), c.shown);
    view.OkButton()->click();
    EXPECT_EQ(view.result(), QDialog::Accepted);
    // The stored amount equals the shown text parsed; "1 536.6" typed gives 1536.6 because the
    // blank key is dropped.
    EXPECT_EQ(form.AmountEncash(), Money::Parse(c.shown));
  }
  struct {
    const char* pasted;
    const char* shown;  // "": refused, the edit stays empty
  } pasted[] = {{"1 536,66", "1536.66"},
                {"1\u00a0536.66", "1536.66"},
                {" 200 ", "200"},
                {"-5", ""},
                {"abc", ""},
                {"12.345", ""},
                {"1.2.3", ""}};
  for (const auto& p : pasted) {
    SCOPED_TRACE(p.pasted);
    TEncasForm form(ProgramDeskContext());
    form.Show(false, cash.get(), cash->EncashSendsTo());
    TEncasFormView view;
    view.Load(form);
    view.show();
    view.AccountBox()->setCurrentIndex(2);
    // Pasting hands the whole string over at once, so it is judged as one value: "12.345" is
    // refused whole, while typed it keeps 12.34.
    QApplication::clipboard()->setText(QString::fromUtf8(p.pasted));
    QTest::keyClick(view.AmountEdit(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(view.AmountEdit()->text().toStdString(), p.shown);
    // OK is enabled only when the paste was accepted.
    EXPECT_EQ(view.OkButton()->isEnabled(), *p.shown != '\0');
  }
}

}  // namespace
}  // namespace tp
