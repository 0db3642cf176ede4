/*
 * Tests the dialog that takes the sum a cashier received and works out the change, the
 * ShowChangeForm call around it, and the window that counts printed receipts. Boxes stands in for
 * the program's UI services, so each warning or question the form raises is recorded with its kind
 * and answered at once with a preset value. ChangeFormTest creates the install databases and a
 * config folder, then fills the cash_means table row by row for each test. Open then sets a
 * payment of 100.00 (101.50 with the card total) on a form and shows it. Each test drives the
 * form's widgets with synthetic keys and clicks, then checks the widgets, the form's result fields
 * and the recorded box texts.
 */
#include "ui_qt/received_sum_form.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "db_fixture.h"
#include "foundation/ini_helpers.h"
#include "operations/ui_services.h"
#include "qt_app.h"

namespace tp {
namespace {

// Registers itself as the UI services for as long as it lives, so a form's message box returns
// straight away instead of waiting in a modal loop.
class Boxes : public IUIServices {
 public:
  Boxes() { SetUIServices(this); }
  ~Boxes() override { SetUIServices(nullptr); }
  // The caption is dropped; tests check only the text and the kind, usually the last text
  // recorded, and the form receives answer, which is kIdOk unless a test changes it.
  int Notify(const std::string& text, const std::string&, int kind) override {
    texts.push_back(text);
    kinds.push_back(kind);
    return answer;
  }
  void Pump() override {}
  std::vector<std::string> texts;
  std::vector<int> kinds;
  int answer = kIdOk;
};

// The fixture's members are built before SetUp runs, so the QApplication and the recording Boxes
// already exist when the databases are made and any form is created.
class ChangeFormTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    // Means writes into GlobalVars().CashDB and tests write Settings.ini under ConfigPath, so both
    // have to exist first.
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    // Amount is the payment the change is reckoned against (400 received gives 300.00);
    // AccuringAmount is what choosing the card fills into the received sum.
    sums.Amount = Money::Parse("100");
    sums.AccuringAmount = Money::Parse("101.50");
  }
  // values is the tail of an INSERT, such as "(1, 'Наличные', 1);", so one call can add several
  // rows.
  void Means(const std::string& values) { Exec(GlobalVars().CashDB, "INSERT INTO cash_means VALUES " + values); }
  // The sums and the digital-receipt flag are set before show(), and each test checks the form's
  // widgets only after it is shown.
  void Open(TChangeForm& f, bool digital = false) {
    f.AmountPl = sums;
    f.NeedDigitalReceipt = digital;
    f.show();
  }
  QApplication& app = test::App();
  Boxes boxes;
  TPaySumm sums;
};

TEST_F(ChangeFormTest, CashSumGivesChangeAndRefusesTooLittle) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "DefaultPayMean", 1);
  TChangeForm f;
  Open(f);
  EXPECT_EQ(f.PayModeCmb()->currentIndex(), 0);
  EXPECT_FALSE(f.DigitalGroup()->isVisible());
  // With the digital group hidden the expected height is 77 + 267 - 100 = 244.
  EXPECT_EQ(f.height(), 77 + 267 - 100);
  // The first keys land in the received sum.
  EXPECT_EQ(f.focusWidget(), f.Payment());
  // An empty sum is refused though the change reads 0.
  f.OkButton()->click();
  // An empty received sum is refused with the "less than the payment" message, not with the
  // unreadable-sum one.
  EXPECT_EQ(boxes.texts.back(), "Внесенная сумма меньше суммы платежа!\r\nПовторите оплату");
  EXPECT_TRUE(f.isVisible());
  // Letters are dropped, "," becomes ".".
  QTest::keyClicks(f.Payment(), "9x9,5");
  // Here 'x' is dropped and ',' turns into '.', leaving "99.5", which is 0.50 short of 100.
  EXPECT_EQ(f.Payment()->text(), "99.5");
  EXPECT_EQ(f.ChangeLabel()->text(), QString::fromUtf8("-0.50 р."));
  f.OkButton()->click();
  // A second press on a sum that is still too small records a second refusal; the form stays open.
  EXPECT_EQ(boxes.texts.size(), 2u);
  QTest::keyClicks(f.Payment(), "0");  // 99.50
  f.Payment()->setText("150.0");
  // Once the text stops reading as a number, the change keeps the last value it had, 150.0 - 100 =
  // 50.00.
  QTest::keyClicks(f.Payment(), ".");  // "150.0." does not read: the last change stays
  EXPECT_EQ(f.AmountChange.ToString(2), "50.00");
  // but the sum is refused rather than taken as 0.00.
  QTest::keyClick(f.Payment(), Qt::Key_Return);
  EXPECT_NE(f.result(), QDialog::Accepted);
  EXPECT_EQ(boxes.texts.back(), "Неверно указана принятая сумма!\r\nПовторите ввод");
  // The refused text is selected; End keeps it for mending.
  QTest::keyClick(f.Payment(), Qt::Key_End);
  QTest::keyClick(f.Payment(), Qt::Key_Backspace);
  QTest::keyClick(f.Payment(), Qt::Key_Return);
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_EQ(f.AmountSumm.ToString(2), "150.00");
}

TEST_F(ChangeFormTest, TypingRightAfterOpeningFillsTheReceivedSum) {
  Means("(1, 'Наличные', 1);");
  TChangeForm f;
  Open(f);
  f.activateWindow();
  QApplication::processEvents();
  // QApplication may report no focus widget while the window is not active, so the form's own
  // focus widget is used instead.
  QTest::keyClicks(QApplication::focusWidget() ? QApplication::focusWidget() : f.focusWidget(), "120");
  EXPECT_EQ(f.Payment()->text(), "120");
  EXPECT_EQ(f.AmountChange.ToString(2), "20.00");
}

TEST_F(ChangeFormTest, RefusesASumTheRegisterCannotHold) {
  // The till takes at most 9999999999.99, ten digits before the mark. Longer texts get the plain
  // "unreadable" message; eleven digits that do read get the "over the register" message.
  const std::string too_long = "Неверно указана принятая сумма!\r\nПовторите ввод";
  const std::string over =
      "Принятая сумма больше, чем может принять регистратор (не более 9999999999.99 р.)!\r\nПовторите ввод";
  struct {
    const char* typed;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"2000000000000000000", too_long},  // 19 digits: does not even read
      {"100000000000000", too_long},      // 15 digits: past what any till holds
      {"10000000000", over},              // 11 digits
      {"10000000000.00", over},
      {"9999999999.991", too_long},  // a third decimal: does not read
      {"9999999999.99", ""},
  };
  // The rows stay in the database, so they are written once and each case builds a fresh form.
  Means("(1, 'Наличные', 1);");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    boxes.texts.clear();
    TChangeForm f;
    Open(f);
    QTest::keyClicks(f.Payment(), c.typed);
    f.OkButton()->click();
    if (c.refusal.empty()) {
      EXPECT_EQ(f.result(), QDialog::Accepted);
      // Comparing with the typed text works only because the one accepted case is already written
      // with two decimals.
      EXPECT_EQ(f.AmountSumm.ToString(2), c.typed);
      EXPECT_TRUE(boxes.texts.empty());
      continue;
    }
    EXPECT_NE(f.result(), QDialog::Accepted);
    EXPECT_TRUE(f.isVisible());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts.back(), c.refusal);
  }
}

// The received sum under the program's own Russian locale, typed key by
// key: "," becomes "." and "." passes, typed or from the keypad's decimal
// key, other keys are dropped; the sum is read by the reader of typed
// money, so a second mark or a third decimal is refused, never rounded or
// read as another sum. A pasted sum may carry blanks between its digits.
TEST_F(ChangeFormTest, TheReceivedSumIsWhatWasTyped) {
  // The locale's own decimal mark is ",", so the "." cases show that the form reads the text
  // itself and does not go through the locale's number parsing.
  test::RussianApp();
  ASSERT_EQ(QLocale().decimalPoint(), QString(","));
  const std::string bad = "Неверно указана принятая сумма!\r\nПовторите ввод";
  Means("(1, 'Наличные', 1);");
  struct {
    const char* keys;  // "#" the keypad's "," and "@" its "."
    const char* shown;
    const char* sum;  // nullptr: refused
  } cases[] = {
      {"150.50", "150.50", "150.50"},  {"150,5", "150.5", "150.50"},      {"150#5", "150.5", "150.50"},
      {"150@55", "150.55", "150.55"},  {"1536.66", "1536.66", "1536.66"}, {"1 536.66", "1536.66", "1536.66"},
      {"-150", "150", "150.00"},       {"1x5y0", "150", "150.00"},        {"100", "100", "100.00"},
      {"150.555", "150.555", nullptr}, {"150.5.5", "150.5.5", nullptr},   {"150#5@", "150.5.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    boxes.texts.clear();
    TChangeForm f;
    Open(f);
    // "-150" shows "150" because the minus is dropped as it is typed. "150.555" and "150.5.5" pass
    // through the keys unchanged but are then refused on Return.
    test::TypeKeys(f.Payment(), c.keys);
    EXPECT_EQ(f.Payment()->text().toStdString(), c.shown);
    QTest::keyClick(f.Payment(), Qt::Key_Return);
    if (c.sum) {
      EXPECT_EQ(f.result(), QDialog::Accepted);
      EXPECT_EQ(f.AmountSumm, Money::Parse(c.sum));
      // The change is always the received sum minus the 100.00 payment, for example 150.55 - 100 =
      // 50.55.
      EXPECT_EQ(f.AmountChange, Money::Parse(c.sum) - sums.Amount);
      EXPECT_TRUE(boxes.texts.empty());
      continue;
    }
    EXPECT_NE(f.result(), QDialog::Accepted);
    EXPECT_TRUE(f.isVisible());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts.back(), bad);
  }
  struct {
    const char* pasted;
    const char* sum;  // nullptr: refused
  } pastes[] = {{"1 536,66", "1536.66"},
                {"1\u00a0536.66", "1536.66"},
                {" 200 ", "200.00"},
                {"-500", nullptr},
                {"150 .5", nullptr}};
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.pasted);
    boxes.texts.clear();
    TChangeForm f;
    Open(f);
    QApplication::clipboard()->setText(QString::fromUtf8(p.pasted));
    // A paste goes in without key presses, so blanks, a no-break space and "," can reach the edit.
    // The "-" and a blank before the mark are still refused when the sum is read.
    f.Payment()->paste();  // the edit's own "Вставить"
    QTest::keyClick(f.Payment(), Qt::Key_Return);
    EXPECT_EQ(f.result() == QDialog::Accepted, p.sum != nullptr);
    if (p.sum) {
      EXPECT_EQ(f.AmountSumm, Money::Parse(p.sum));
    } else {
      ASSERT_EQ(boxes.texts.size(), 1u);
      EXPECT_EQ(boxes.texts.back(), bad);
    }
  }
}

TEST_F(ChangeFormTest, TheNextSumReplacesTheOneRefused) {
  Means("(1, 'Наличные', 1);");
  TChangeForm f;
  Open(f);
  QTest::keyClicks(f.Payment(), "50");
  QTest::keyClick(f.Payment(), Qt::Key_Return);
  EXPECT_EQ(boxes.texts.back(), "Внесенная сумма меньше суммы платежа!\r\nПовторите оплату");
  // After any refusal the whole text is selected, so the next keys ("300" here) replace it and are
  // not added to it.
  EXPECT_EQ(f.Payment()->selectedText(), "50");
  QTest::keyClicks(f.Payment(), "300");
  EXPECT_EQ(f.Payment()->text(), "300");
  f.Payment()->setText("1.2.");
  f.OkButton()->click();
  EXPECT_EQ(boxes.texts.back(), "Неверно указана принятая сумма!\r\nПовторите ввод");
  EXPECT_EQ(f.Payment()->selectedText(), "1.2.");
  // Ctrl+A selects the whole sum too.
  f.Payment()->setText("120");
  // The selection is cleared first, so the selection checked next can only come from Ctrl+A.
  f.Payment()->deselect();
  QTest::keyClick(f.Payment(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(f.Payment()->selectedText(), "120");
  QTest::keyClicks(f.Payment(), "150");
  EXPECT_EQ(f.Payment()->text(), "150");
  // Coming back to the edit selects what it holds.
  f.CancelButton()->setFocus();
  f.Payment()->setFocus(Qt::TabFocusReason);
  // Focus changes may finish through queued events, so the queue is run before the selection is
  // checked.
  QApplication::processEvents();
  EXPECT_EQ(f.Payment()->selectedText(), "150");
}

TEST_F(ChangeFormTest, CashAgainClearsTheOldChange) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "DefaultPayMean", 1);
  TChangeForm f;
  Open(f);
  QTest::keyClicks(f.Payment(), "400");
  EXPECT_EQ(f.ChangeLabel()->text(), QString::fromUtf8("300.00 р."));
  f.PayModeCmb()->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
  // signal is emitted by hand. Choosing cash again, even the item already chosen, clears the sum
  // and the change.
  emit f.PayModeCmb()->activated(0);
  EXPECT_EQ(f.Payment()->text(), "");
  EXPECT_EQ(f.ChangeLabel()->text(), QString::fromUtf8("0.00 р."));
  EXPECT_EQ(f.AmountChange.ToString(2), "0.00");
  // From the card back to cash likewise.
  f.PayModeCmb()->setCurrentIndex(1);
  emit f.PayModeCmb()->activated(1);
  f.PayModeCmb()->setCurrentIndex(0);
  emit f.PayModeCmb()->activated(0);
  EXPECT_EQ(f.ChangeLabel()->text(), QString::fromUtf8("0.00 р."));
}

TEST_F(ChangeFormTest, ChangeBeyondTheDrawerIsPaidOnlyWhenConfirmed) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "DefaultPayMean", 1);
  const std::string question =
      "Сдача 100000.00 р. больше наличных в кассе (3000.00 р.).\r\nПроверьте принятую сумму.\r\nВыдать сдачу?";
  struct {
    const char* typed;
    int answer;
    bool asked, paid;
  } cases[] = {
      {"3100", kIdNo, false, true},     // change 3000.00: the drawer holds it
      {"100100", kIdNo, true, false},   // the typo of 100 then 100
      {"100100", kIdYes, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    boxes.texts.clear();
    boxes.kinds.clear();
    boxes.answer = c.answer;
    TChangeForm f;
    f.DrawerCash = Money::Parse("3000");
    Open(f);
    QTest::keyClicks(f.Payment(), c.typed);
    QTest::keyClick(f.Payment(), Qt::Key_Return);
    EXPECT_EQ(f.result() == QDialog::Accepted, c.paid);
    if (!c.asked) {
      EXPECT_TRUE(boxes.texts.empty());
      continue;
    }
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], question);
    // Only the low four bits of the kind are compared, so other flags the form may add do not
    // change the result.
    EXPECT_EQ(boxes.kinds[0] & 0x0F, kMbYesNo);
    if (!c.paid) {
      // After a No the typed sum stays selected, ready to be typed over.
      EXPECT_EQ(f.Payment()->selectedText(), c.typed);
    }
  }
  // A card pays no change from the drawer.
  boxes.texts.clear();
  TChangeForm f;
  // An empty drawer does not stop a card payment, since the card path asks nothing.
  f.DrawerCash = Money();
  Open(f);
  f.PayModeCmb()->setCurrentIndex(1);
  emit f.PayModeCmb()->activated(1);
  f.OkButton()->click();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ChangeFormTest, CardMeansFillsTheCardTotal) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  TChangeForm f;
  Open(f, true);
  EXPECT_TRUE(f.DigitalGroup()->isVisible());
  EXPECT_TRUE(f.DigitalAddress()->isReadOnly());
  // Neither this test nor its fixture writes DefaultPayMean, so no means is chosen at first and OK
  // is refused until one is picked.
  EXPECT_EQ(f.PayModeCmb()->currentIndex(), -1);
  f.OkButton()->click();
  EXPECT_EQ(boxes.texts.back(), "Не выбран способ оплаты!");
  f.PayModeCmb()->setCurrentIndex(1);
  emit f.PayModeCmb()->activated(1);
  // Choosing the card fills the read-only received sum with AccuringAmount, 101.50, so the change
  // comes out 0.00.
  EXPECT_EQ(f.Payment()->text(), "101.50");
  EXPECT_TRUE(f.Payment()->isReadOnly());
  EXPECT_EQ(f.AmountLabel()->text(), QString::fromUtf8("101.50 р."));
  f.DigitalGroup()->setChecked(true);
  f.DigitalAddress()->setText("a@b.ru");
  f.OkButton()->click();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_EQ(f.ChosenMeanID(), 2);
  EXPECT_EQ(f.DigitalReceiptAddress, "a@b.ru");
  EXPECT_EQ(f.AmountChange.ToString(2), "0.00");
}

TEST_F(ChangeFormTest, RadioLayoutAndSingleMeans) {
  WriteIniBool(GlobalVars().ConfigPath + "Settings.ini", "Options", "UseRadioPayMeans", true);
  Means("(1, 'Наличные', 1), (2, 'Карта', 0), (3, 'СБП', 0), (4, 'Бонусы', 0), (5, 'Чек', 0), (6, 'Аванс', 0), "
        "(7, 'Кредит', 0), (8, 'Обмен', 0);");
  {
    TChangeForm f;
    Open(f);
    EXPECT_EQ(f.RadioColumns(), 2);
    EXPECT_EQ(f.Panel()->y(), 214);
    EXPECT_FALSE(f.PayModeCmb()->isVisible());
    // The radio ids count from 0 in the order of the rows here, so button 2 is the third means, id
    // 3.
    f.RadioButtons()->button(2)->click();
    EXPECT_EQ(f.ChosenMeanID(), 3);
  }
  Exec(GlobalVars().CashDB, "UPDATE cash_means SET name = 'Оплата подарочной картой' WHERE id = 8");
  {
    TChangeForm f;
    Open(f);
    EXPECT_EQ(f.RadioColumns(), 1);
    // With one long name the buttons fall into a single column and the panel moves down to 7 * 40
    // + 94 = 374.
    EXPECT_EQ(f.Panel()->y(), 7 * 40 + 94);
  }
  Exec(GlobalVars().CashDB, "DELETE FROM cash_means WHERE id > 1");
  TChangeForm f;
  Open(f);
  // When only one means is left, it is chosen without any click.
  EXPECT_EQ(f.ChosenMeanID(), 1);
}

TEST_F(ChangeFormTest, CancelAnswersCash) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  TChangeChoice c;
  // The preset values show that a cancel overwrites every field with cash, no change and no
  // address.
  c.PayMean = 5;
  c.DigitalReceiptAddress = "x";
  // The zero-delay timer fires from inside the event loop that ShowChangeForm runs, and finds the
  // visible form among the top-level widgets.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TChangeForm*>(w); f && f->isVisible()) f->CancelButton()->click();
  });
  EXPECT_FALSE(ShowChangeForm(nullptr, sums, false, &c));
  EXPECT_EQ(c.PayMean, 1);
  EXPECT_EQ(c.Change.ToString(2), "0.00");
  EXPECT_EQ(c.DigitalReceiptAddress, "");
}

// Escape leaves the window from every field, the received sum first (where
// the focus starts and whose key filter drops other characters), as
// "Отменить" does.
TEST_F(ChangeFormTest, EscapeCancelsFromEveryField) {
  Means("(1, 'Наличные', 1), (2, 'Карта', 0);");
  WriteIniInteger(GlobalVars().ConfigPath + "Settings.ini", "Options", "DefaultPayMean", 1);
  const struct {
    const char* name;
    std::function<QWidget*(TChangeForm&)> field;
    const char* typed;
  } cases[] = {
      {"the received sum as it opens", [](TChangeForm& f) { return f.Payment(); }, ""},
      {"the received sum with a sum typed", [](TChangeForm& f) { return f.Payment(); }, "150"},
      {"the receipt address", [](TChangeForm& f) {
         // The digital group is checked before its address field is focused and typed into.
         f.DigitalGroup()->setChecked(true);
         return f.DigitalAddress();
       }, "a@b.ru"},
      {"the means list", [](TChangeForm& f) { return f.PayModeCmb(); }, ""},
      {"the pay button", [](TChangeForm& f) { return f.OkButton(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.texts.clear();
    bool left_by_escape = false;
    bool starts_in_sum = false;
    QTimer::singleShot(0, [&] {
      TChangeForm* form = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<TChangeForm*>(w); f && f->isVisible()) form = f;
      if (!form) return;
      // This is read before the case moves focus, so it checks where the form itself put the focus
      // when it opened.
      starts_in_sum = form->focusWidget() == form->Payment();
      QWidget* field = c.field(*form);
      field->setFocus();
      if (*c.typed) QTest::keyClicks(field, c.typed);
      QTest::keyClick(field, Qt::Key_Escape);
      left_by_escape = !form->isVisible();
      // If Escape failed, Cancel still closes the dialog so that ShowChangeForm returns and the
      // loop goes on.
      if (!left_by_escape) form->CancelButton()->click();  // end the test's dialog all the same
    });
    TChangeChoice choice;
    EXPECT_FALSE(ShowChangeForm(nullptr, sums, true, &choice));
    EXPECT_TRUE(left_by_escape);
    EXPECT_EQ(choice.PayMean, 1);
    EXPECT_EQ(choice.Change.ToString(2), "0.00");
    EXPECT_EQ(choice.DigitalReceiptAddress, "");
    EXPECT_TRUE(boxes.texts.empty()) << "cancelled, not refused";
    EXPECT_TRUE(starts_in_sum);
  }
}

TEST_F(ChangeFormTest, ProgressWindowCountsTheReceipts) {
  TChangeHelpForm h;
  h.Amount = Money::Parse("110");
  h.Change = Money::Parse("9.5");
  h.PayMode = 1;
  h.ReceiptCount = 0;
  h.ShowFigures();
  // With zero receipts the title reads "1 из 0" and Close stays disabled until the count is
  // passed.
  EXPECT_EQ(h.ProgressGroup()->title(), QString::fromUtf8("Печать чека 1 из 0"));
  EXPECT_FALSE(h.CloseButton()->isEnabled());
  h.ReceiptCount = 2;
  h.ShowFigures();
  EXPECT_EQ(h.AmountCaption()->text(), QString::fromUtf8("Принято НАЛИЧНЫМИ"));
  EXPECT_EQ(h.AmountEdit()->text(), "110.00");
  EXPECT_EQ(h.ChangeEdit()->text(), "9.50");
  h.IncReceipt();
  EXPECT_EQ(h.ProgressGroup()->title(), QString::fromUtf8("Печать чека 2 из 2"));
  EXPECT_FALSE(h.CloseButton()->isEnabled());
  // Going past the last receipt hides the progress group and enables Close, which then hides the
  // window.
  h.IncReceipt();
  EXPECT_FALSE(h.ProgressGroup()->isVisible());
  EXPECT_TRUE(h.CloseButton()->isEnabled());
  h.CloseButton()->click();
  EXPECT_FALSE(h.isVisible());
}

}  // namespace
}  // namespace tp
