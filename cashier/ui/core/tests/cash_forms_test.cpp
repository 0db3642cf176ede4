// Cash in and out over the register emulator plug-in and a real "cash.db".
#include "ui_core/cash_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "register_fixture.h"

namespace tp {
namespace {

using nlohmann::json;

// Expected amounts as decimal text through Money::Parse, e.g. CashM("120.50") for the figure the
// form shows.
Money CashM(const char* text) { return Money::Parse(text); }

// Blanks around the text and between its digits are dropped: typed, such a
// key changes nothing; pasted, the amount is kept without them.
TEST(AmountText, TakesDigitsAndTwoDecimalsWhole) {
  // Each case pairs text offered to the amount field with what Accept returns: a comma becomes a
  // point ("12,3" gives "12.3"), a third decimal or a second separator is refused, and the whole
  // part stops at twelve digits, since "123456789012.99" passes while the thirteen digits of
  // "1234567890123" do not.
  struct Case {
    const char* proposed;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"12", "12"},
      {"12,", "12."},
      {"12,3", "12.3"},
      {"12.34", "12.34"},
      {"12.345", nullptr},
      {"1e3", nullptr},
      {"-5", nullptr},
      {"12.3.", nullptr},
      {"12,3,4", nullptr},
      {" 12", "12"},
      {".5", ".5"},
      {"1234567890123", nullptr},
      {"123456789012.99", "123456789012.99"},
      {".", "."},
      {"1 536,66", "1536.66"},
      {"1 536 ,66", nullptr},
      {"12 ", "12"},
      {"12a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    const auto shown = amount_text::Accept(c.proposed);
    ASSERT_EQ(shown.has_value(), c.shown != nullptr);
    if (shown) {
      EXPECT_EQ(*shown, c.shown);
    }
  }
  // Leaving the field pads what was typed to two decimals (".5" becomes "0.50"), while a zero or
  // text that is no amount clears the field.
  struct Leave {
    const char* text;
    const char* after;
  } leaves[] = {{"12.3", "12.30"}, {"12.", "12.00"}, {".5", "0.50"}, {"0", ""}, {"0.00", ""}, {"", ""}, {"x", ""}};
  for (const auto& l : leaves) EXPECT_EQ(amount_text::Leave(l.text), l.after) << l.text;
  EXPECT_EQ(amount_text::Value("12.34"), CashM("12.34"));
}

// CheckPermission grants from the cashier's own permissions only when only_online is false and the
// value there is the Boolean true; otherwise it calls the login callback once and grants only if
// the fresh permissions hold true.
TEST(CheckPermission, FreshLoginUnlessTheOwnPermissionsMayGrant) {
  test::RecordingUI ui;
  // "disable_fr" holds a string, which the cases show grants nothing and sends the check on to a
  // fresh login.
  const json own = {{"EnchasOnlyDB", true}, {"disable_fr", "yes"}};
  int logins = 0;
  std::optional<json> fresh;
  // Counts its calls and returns whatever the current case put in `fresh`; std::nullopt plays a
  // login dialog closed without signing in.
  auto login = [&]() -> std::optional<json> {
    ++logins;
    return fresh;
  };
  struct Case {
    const char* name;
    const char* permission;
    bool only_online;
    std::optional<json> fresh;
    bool granted;
    int logins;
    bool box;
  } cases[] = {
      {"own", "EnchasOnlyDB", false, std::nullopt, true, 0, false},
      {"online ignores own", "EnchasOnlyDB", true, json{{"EnchasOnlyDB", true}}, true, 1, false},
      {"login closed", "EnchasOnlyDB", true, std::nullopt, false, 1, false},
      {"not a Boolean", "disable_fr", false, json{{"disable_fr", 1}}, false, 1, true},
      {"fresh login lacks it", "EnchasOnlyDB", true, json::object(), false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.boxes.clear();
    logins = 0;
    fresh = c.fresh;
    EXPECT_EQ(CheckPermission(c.permission, c.only_online, own, login), c.granted);
    EXPECT_EQ(logins, c.logins);
    // A box appears only when a login came back without the Boolean grant; a closed login refuses
    // silently.
    ASSERT_EQ(ui.boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(ui.boxes[0].text, "У вас нет разрешения для этого действия");
      EXPECT_EQ(ui.boxes[0].caption, "Доступ запрещен");
    }
  }
  ui.boxes.clear();
  // A login that throws is refused too, and its message follows the fixed text after a CR LF in
  // one box.
  EXPECT_FALSE(CheckPermission("x", true, own, []() -> std::optional<json> { throw std::runtime_error("сеть"); }));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Не удалось получить разрешения\r\nсеть");
}

// Seeds the books with encashment types, send-to reasons and balances of 120.50 on 408 and 30 on
// 406, then scripts the dialog and records each hook's call in `events`, so a test reads both the
// database and the order of steps.
class CashFormsTest : public test::RegisterTest {
 protected:
  void SetUp() override {
    test::RegisterTest::SetUp();
    // Only send-to rows 1 and 2 appear among the payout reasons in the dialog test; row 25 stays
    // in the table but is not offered.
    Exec(desk.files.CashDB,
         "INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);"
         "INSERT INTO encash_send_to VALUES (1, 'Банк', 'Сдано в банк', 'Получено из банка'),"
         " (2, 'Размен', 'Выдано на размен', 'Получено на размен'), (25, 'Далеко', 'за пределами', 'за пределами');");
    // Loads the types and reasons just inserted, so it has to follow the inserts.
    ASSERT_TRUE(cash->ReadReferences());
    // The 120.50 on 408 is the base of later figures: a cash-in of 500 ends the account at 620.5.
    ASSERT_TRUE(cash->RegisterOperation("408", CashM("120.50"), 1, 1));
    ASSERT_TRUE(cash->RegisterOperation("406", CashM("30"), 1, 1));
    StartRegister();

    hooks.CheckPermission = [this](const std::string& p) {
      events.push_back("permission " + p);
      return permitted;
    };
    // Plays the cashier: picks `account` by its place in the list (3 for 408), types and leaves
    // `amount`, picks reason 1 and confirms only when OK is enabled; false stands for a dialog
    // closed without confirming.
    hooks.ShowForm = [this](TEncasForm& f) {
      events.push_back("form " + f.WindowCaption());
      if (!account.empty()) {
        const auto& a = f.Accounts();
        f.SelectAccount(static_cast<int>(std::find(a.begin(), a.end(), account) - a.begin()));
      }
      EXPECT_TRUE(f.SetAmountText(amount));
      f.LeaveAmount();
      f.SelectReason(1);
      if (!f.OkEnabled()) return false;
      f.Confirm();
      return true;
    };
    // Marks each refresh of the cash figures, which the tests expect both before the form and
    // after the action.
    hooks.UpdateCashSumm = [this] { events.push_back("update"); };
  }

  // Clears the previous run's record and passes the fixture's form, books, register connector and
  // `small_x`, which receives the register's drawer figures.
  bool Run(TCashAction action) {
    events.clear();
    return RunCashAction(desk.ctx, action, form, *cash, TFiscalPluginConnector::GetInstance(), &small_x, hooks);
  }
  // Each encash row as its columns joined by '|', in insertion order: account, signed amount,
  // type, send-to and the books' cash after it.
  std::vector<std::string> Encash() {
    return Rows(desk.files.CashDB,
                "SELECT account, amount, encash_type, encash_send_to, cash_summ_end FROM encash ORDER BY rowid");
  }
  TEncasForm form{desk.ctx};
  TCashActionHooks hooks;
  bool permitted = true;
  std::string account = "408", amount = "500";
  std::vector<std::string> events;
  json small_x = json::object();
};

TEST_F(CashFormsTest, TheDialogOffersTheShiftsAccountsAndTheListedReasons) {
  form.Show(true, cash.get(), cash->EncashSendsTo());
  EXPECT_EQ(form.WindowCaption(), "Выплата денег из кассы");
  EXPECT_EQ(form.ButtonCaption(), "Выплатить");
  EXPECT_EQ(form.AmountLabel(), "Сумма выплаты");
  // Index 0 is the placeholder, so the accounts follow from 1 and 408 is index 3.
  EXPECT_EQ(form.Accounts(), (std::vector<std::string>{"Выберите код", "406", "407", "408"}));
  EXPECT_EQ(form.Reasons(), (std::vector<std::string>{"Сдано в банк", "Выдано на размен"}));
  EXPECT_EQ(form.ReasonIndex(), 0);
  EXPECT_FALSE(form.InputEnabled());

  form.SelectAccount(3);
  EXPECT_EQ(form.SummInKKMText(), "Сумма в кассе по коду 408:  120.50 руб.");
  // 408 goes through the register; 406, at index 1, does not.
  EXPECT_TRUE(form.Fiscal());
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"120.50", true}, {"120.51", false}, {"0", false}, {"0.01", true}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(form.SetAmountText(c.text));
    EXPECT_EQ(form.OkEnabled(), c.ok) << c.text;
  }
  EXPECT_FALSE(form.SetAmountText("12.345"));
  EXPECT_EQ(form.AmountText(), "");

  // Going back to "Выберите код" leaves nothing to confirm.
  ASSERT_TRUE(form.SetAmountText("100"));
  ASSERT_TRUE(form.OkEnabled());
  form.SelectAccount(0);
  EXPECT_FALSE(form.InputEnabled());
  EXPECT_FALSE(form.OkEnabled());
  EXPECT_EQ(form.Account(), "");
  EXPECT_EQ(form.SummInKKMText(), "");

  form.SelectAccount(1);
  EXPECT_FALSE(form.Fiscal());
  form.Show(false, cash.get(), json::object());
  EXPECT_EQ(form.ButtonCaption(), "Внести");
  EXPECT_TRUE(form.Reasons().empty());
  form.SelectAccount(3);
  ASSERT_TRUE(form.SetAmountText("1000"));
  EXPECT_TRUE(form.OkEnabled());  // a cash-in has no upper bound
  form.Confirm();
  // With no reasons the confirmed reason is 0, and the typed amount becomes the encashment's sum.
  EXPECT_EQ(form.Reason(), 0);
  EXPECT_EQ(form.AmountEncash(), CashM("1000"));
}

TEST_F(CashFormsTest, TheCodesInUseAreOfferedBeforeTheyTakeAnything) {
  ASSERT_TRUE(cash->CloseShift(Money(), Money()));
  ASSERT_TRUE(cash->OpenShift(2, Money(), Money()));
  // A new shift with its balances deleted leaves every account without cash.
  Exec(desk.files.CashDB, "DELETE FROM shifts_amount");
  form.Show(false, cash.get(), cash->EncashSendsTo());
  // 406 is offered only when the cashier's 406 switch is on; 407 and 408 are offered even with no
  // balance.
  EXPECT_EQ(form.Accounts(), (std::vector<std::string>{"Выберите код", "407", "408"}));
  desk.cashier.Use406Services = true;
  form.Show(false, cash.get(), cash->EncashSendsTo());
  EXPECT_EQ(form.Accounts(), (std::vector<std::string>{"Выберите код", "406", "407", "408"}));
  account = "407";
  amount = "300";
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  EXPECT_EQ(cash->GetAccountCashInfo("407").EndCashSumm, CashM("300"));
  // A payout from an account without cash cannot be confirmed.
  account = "408";
  amount = "1";
  // 408 has no cash in this shift, so OK never enables, the hook reports a closed dialog and Run
  // fails.
  EXPECT_FALSE(Run(TCashAction::OutcomMoney));
}

TEST_F(CashFormsTest, RegisterActionsGoThroughTheRegisterForFiscalAccounts) {
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  // One refresh comes before the form and another after the action.
  EXPECT_EQ(events, (std::vector<std::string>{"update", "form Внесение денег в кассу", "update"}));
  amount = "100";
  ASSERT_TRUE(Run(TCashAction::OutcomMoney));
  // A cash-in is type 1 with a positive amount, a payout type 2 with a negative one; the hook's
  // reason index 1 is stored as send-to 2, and the books go 120.5 + 500 = 620.5, then 620.5 - 100
  // = 520.5.
  EXPECT_EQ(Encash(), (std::vector<std::string>{"408|500|1|2|620.5", "408|-100|2|2|520.5"}));
  EXPECT_EQ(Emul("SELECT group_concat(type || ':' || amount) FROM cash"), "1:500,2:100");
  // The register's drawer holds 500 - 100 = 400, not the books' 520.5 for 408.
  EXPECT_EQ(small_x["cash_in_kkm"], 400.0);
  EXPECT_EQ(small_x["cash_outcom"], 100.0);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());

  // "406" never reaches the register.
  account = "406";
  amount = "50";
  // The register's last document number before the 406 cash-in, compared after it.
  const std::string docs = Emul("SELECT value FROM settings WHERE name = 'last_doc'");
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  EXPECT_EQ(Emul("SELECT value FROM settings WHERE name = 'last_doc'"), docs);
  EXPECT_EQ(Encash().back(), "406|50|1|2|80");
}

// Each encashment row keeps the register's drawer after it, beside the
// books' cash after it; a "406" document, which the register never sees,
// keeps the drawer as it stands.
TEST_F(CashFormsTest, EachEncashmentKeepsTheDrawerAfterIt) {
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  amount = "100";
  ASSERT_TRUE(Run(TCashAction::OutcomMoney));
  account = "406";
  amount = "50";
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  EXPECT_EQ(
      Rows(desk.files.CashDB,
           "SELECT account || '|' || amount || '|' || printf('%.2f', cash_summ_end_kkm) FROM encash ORDER BY rowid"),
      (std::vector<std::string>{"408|500|500.00", "408|-100|400.00", "406|50|400.00"}));
  // The register's own report says the same drawer.
  EXPECT_EQ(Emul("SELECT printf('%.2f', SUM(CASE type WHEN 1 THEN amount ELSE -amount END)) FROM cash"), "400.00");
  EXPECT_EQ(Rows(desk.files.CashDB,
                 "SELECT printf('%.2f', cash_summ_end_kkm) FROM shifts WHERE id = (SELECT MAX(id) FROM shifts)"),
            std::vector<std::string>{"400.00"});
}

// Before the server's list of encashment types has come, a type counts as
// decreasing: a cash-in is refused before the register, in the books and in
// the database alike, and goes once the list is in the database.
TEST_F(CashFormsTest, ACashInBeforeTheServersTypesIsRefusedBeforeTheRegister) {
  // With the type list gone from the database and reread, no type is known.
  Exec(desk.files.CashDB, "DELETE FROM encash_type");
  ASSERT_TRUE(cash->ReadReferences());
  const std::string docs = Emul("SELECT value FROM settings WHERE name = 'last_doc'");
  // The register cash-in and the database-only one are refused with the same box.
  for (const TCashAction action : {TCashAction::IncomMoney, TCashAction::IncomMoneyOnlyDB}) {
    ui.boxes.clear();
    EXPECT_FALSE(Run(action));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Вид операции [1] не получен с сервера.\r\nДождитесь обмена с сервером и повторите операцию");
    EXPECT_EQ(ui.boxes[0].caption, "Внесение");
    EXPECT_EQ(events.back(), "update");
  }
  EXPECT_TRUE(Encash().empty());
  EXPECT_EQ(Emul("SELECT value FROM settings WHERE name = 'last_doc'"), docs);
  EXPECT_EQ(Emul("SELECT count(*) FROM cash"), "0");
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, CashM("120.50"));
  // A payout's direction is the unknown type's: it goes as before.
  amount = "20";
  ASSERT_TRUE(Run(TCashAction::OutcomMoneyOnlyDB));
  // The list arrives in the database: the next cash-in reads it.
  Exec(desk.files.CashDB, "INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Инкассация', 1);");
  amount = "500";
  // No ReadReferences call comes between the insert and this Run, so the cash-in reads the types
  // itself; 100.5 + 500 = 600.5.
  ASSERT_TRUE(Run(TCashAction::IncomMoney));
  EXPECT_EQ(Encash(), (std::vector<std::string>{"408|-20|2|2|100.5", "408|500|1|2|600.5"}));
  EXPECT_EQ(Emul("SELECT group_concat(type || ':' || amount) FROM cash"), "1:500");
}

TEST_F(CashFormsTest, ARegisterRefusalLeavesTheCashDatabaseAndRefreshesTheFigures) {
  // The account holds more than the register's drawer.
  amount = "100";
  // The form lets 100 through against the books' 120.50; it is the register that refuses, its
  // drawer holding less.
  ASSERT_FALSE(Run(TCashAction::OutcomMoney));
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_NE(ui.boxes[0].text.find("Не достаточно наличности в ККМ"), std::string::npos);
  EXPECT_EQ(ui.boxes[1].text, "Не удалось записать выплату денег в ФР");
  EXPECT_EQ(ui.boxes[1].caption, "Ошибка");
  EXPECT_TRUE(Encash().empty());
  EXPECT_EQ(cash->GetAccountCashInfo("408").EndCashSumm, CashM("120.50"));
  EXPECT_EQ(events.back(), "update");
  EXPECT_TRUE(small_x.contains("cash_in_kkm"));
  EXPECT_FALSE(TFiscalPluginConnector::GetInstance().Connected());
}

TEST_F(CashFormsTest, ARegisterDocumentThatTheDatabaseMissesIsReported) {
  // Every insert into encash aborts, so the database write fails after the register has made its
  // document.
  Exec(desk.files.CashDB, "CREATE TRIGGER no_encash BEFORE INSERT ON encash BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  EXPECT_FALSE(Run(TCashAction::IncomMoney));
  EXPECT_EQ(Emul("SELECT group_concat(type || ':' || amount) FROM cash"), "1:500");
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes.back().text,
            "Внесение по счету [408] на сумму [500.00 руб] проведено в ФР, но не записано в БД\r\nОбратитесь в службу "
            "поддержки");
  EXPECT_NE(MainLog().find("[TMainForm.CashInOut] Внесение по счету [408]"), std::string::npos);
  EXPECT_EQ(events.back(), "update");
}

TEST_F(CashFormsTest, DatabaseOnlyActionsNeedTheFreshPermission) {
  permitted = false;
  EXPECT_FALSE(Run(TCashAction::IncomMoneyOnlyDB));
  // Without the permission nothing else runs: no refresh and no form.
  EXPECT_EQ(events, std::vector<std::string>{"permission EnchasOnlyDB"});
  EXPECT_TRUE(Encash().empty());

  permitted = true;
  amount = "20";
  ASSERT_TRUE(Run(TCashAction::OutcomMoneyOnlyDB));
  EXPECT_EQ(events, (std::vector<std::string>{"permission EnchasOnlyDB", "update", "form Выплата денег из кассы",
                                              "update"}));
  EXPECT_EQ(Encash(), std::vector<std::string>{"408|-20|2|2|100.5"});
  EXPECT_EQ(Emul("SELECT count(*) FROM cash"), "0");
}

TEST_F(CashFormsTest, APayoutIsCheckedAgainstTheCashReadJustBefore) {
  amount = "100";
  // Confirms 100 on 408 and then lowers the account's cash before the action goes on.
  hooks.ShowForm = [this](TEncasForm& f) {
    f.SelectAccount(3);
    EXPECT_TRUE(f.SetAmountText(amount));
    f.Confirm();
    // Meanwhile the account's cash goes down.
    EXPECT_TRUE(cash->RegisterOperation("408", CashM("50"), 1, 3));
    return true;
  };
  // The check after the form uses the cash read then, 70.50, so 100 is refused though the form's
  // 120.50 allowed it.
  EXPECT_FALSE(Run(TCashAction::OutcomMoney));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text,
            "Сумма инкассации по счету [408] больше наличности в кассе\r\nТекущая наличность по счету [408] - "
            "[70.50 руб]");
  EXPECT_EQ(Emul("SELECT count(*) FROM cash"), "0");
  EXPECT_TRUE(Encash().empty());
}

}  // namespace
}  // namespace tp
