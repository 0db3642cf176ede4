// The settings dialog's controller on a real "settings.db": defaults, the
// stored values, the printer type's groups and the search's round trip; on
// a real "Printgate.db", the held receipts the cashier settles.
#include <ctime>
#include <regex>

#include "platform/ini.h"
#include "printgate/receipt_db.h"
#include "printgate/receipt_processor.h"
#include "printgate/settings_form.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using nlohmann::json;
using printgate::TSettingsForm;
using printgate::TReceiptStatus;

class SettingsFormTest : public PrintgateTest {
 protected:
  static std::string Stored(const char* key) { return GetSettingValue(key, "", "settings"); }
};

TEST_F(SettingsFormTest, NothingStoredGivesTheDefaults) {
  TSettingsForm form;
  form.Printers = {"Office", "Receipt"};
  form.LoadSettings();
  EXPECT_EQ(form.Hosts, std::vector<std::string>{TSettingsForm::kDefaultHost});
  EXPECT_EQ(form.MainPort, 10560);
  EXPECT_EQ(form.NotifyPort, 10561);
  EXPECT_EQ(form.PrinterType, 0);
  EXPECT_EQ(form.SelectedPrinter, 0);
  EXPECT_EQ(form.PortName, "");
  EXPECT_EQ(form.PortBaud, "");
  EXPECT_EQ(form.DataBits, 3);
  EXPECT_EQ(form.StopBits, 0);
  EXPECT_EQ(form.Handshake, 0);
  EXPECT_EQ(form.Parity, 0);
  EXPECT_EQ(form.LeftMargin, 0);
  EXPECT_TRUE(form.PrinterGroupVisible);
  EXPECT_FALSE(form.PortGroupVisible);
  // Saving writes the defaults; an added empty row is an empty host; a speed
  // that is not a number is 57600.
  form.btAddServerHostClick();
  form.PortBaud = "быстро";
  ASSERT_TRUE(form.SaveSettings());
  EXPECT_EQ(Stored("PrintgateSettings"),
            std::string(R"({"hosts":[")") + TSettingsForm::kDefaultHost + R"(",""],"main_port":10560,"notify_port":10561})");
  EXPECT_EQ(Stored("PrintgatePrinterSettings"),
            R"({"printer_data_bits":3,"printer_handshake":0,"printer_left_margin":0,"printer_model":0,)"
            R"("printer_parity":0,"printer_port_baud":57600,"printer_port_name":"","printer_stop_bits":0,"printer_type":0})");
  // The system printer's width follows [Printer] "PaperWidth" (48 without it).
  EXPECT_EQ(platform::IniFile(GlobalVars().HardwareIni).ReadString("Printgate", "PaperWidth", ""), "48");
}

TEST_F(SettingsFormTest, StoredValuesAndTheirWrongKinds) {
  SetSetting("PrintgateSettings", R"({"hosts":["a.example","b.example"],"main_port":7000})");
  SetSetting("PrintgatePrinterSettings",
             R"({"printer_type":9,"printer_model":1,"printer_port_name":"COM3","printer_port_baud":"fast",)"
             R"("printer_data_bits":2,"printer_stop_bits":"1","printer_handshake":3,"printer_left_margin":12})");
  TSettingsForm form;
  form.Printers = {"Office", "Receipt"};
  form.LoadSettings();
  EXPECT_EQ(form.Hosts, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(form.MainPort, 7000);
  EXPECT_EQ(form.NotifyPort, 7001);
  EXPECT_EQ(form.PrinterType, 0) << "type 9 is out of range: the system printer";
  EXPECT_EQ(form.SelectedPrinter, 1);
  EXPECT_EQ(form.PortName, "COM3");
  EXPECT_EQ(form.PortBaud, "");
  EXPECT_EQ(form.DataBits, 2);
  EXPECT_EQ(form.StopBits, 0);
  EXPECT_EQ(form.Handshake, 3);
  EXPECT_EQ(form.LeftMargin, 12);
  // Removing the current host row.
  form.CurrentHostRow = 0;
  form.btRemoveServerHostClick();
  EXPECT_EQ(form.Hosts, std::vector<std::string>{"b.example"});
  form.CurrentHostRow = 5;
  form.btRemoveServerHostClick();
  EXPECT_EQ(form.Hosts.size(), 1u);
}

TEST_F(SettingsFormTest, PrinterTypeChoosesTheGroup) {
  TSettingsForm form;
  struct Case {
    int type;
    bool port_group, find;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, true, true}, Case{6, true, true}, Case{7, true, false}}) {
    form.PrinterType = c.type;
    form.cbPrinterTypeChange();
    EXPECT_EQ(form.PortGroupVisible, c.port_group) << c.type;
    EXPECT_EQ(form.PortGroupEnabled, c.port_group) << c.type;
    EXPECT_EQ(form.PrinterGroupVisible, !c.port_group) << c.type;
    EXPECT_EQ(form.FindPrinterEnabled, c.find) << c.type;
  }
  EXPECT_EQ(printgate::PrinterTypeNames().size(), 8u);
  EXPECT_EQ(printgate::PrinterTypeNames()[0], "Windows принтер");
}

TEST_F(SettingsFormTest, FoundPrinterIsShownWithoutSavingTheDialog) {
  TSettingsForm form;
  form.LoadSettings();
  bool on_top_during_search = true;
  form.ShowSearch = [&] {
    on_top_during_search = form.StayOnTop;
    SetSetting("PrintgatePrinterSettings",
               R"({"printer_type":1,"printer_port_name":"/dev/ttyS2","printer_port_baud":38400})");
    return 1;
  };
  form.btFindPrinterClick();
  EXPECT_FALSE(on_top_during_search);
  EXPECT_TRUE(form.StayOnTop);
  EXPECT_EQ(form.PrinterType, 1);
  EXPECT_EQ(form.PortName, "/dev/ttyS2");
  EXPECT_EQ(form.PortBaud, "38400");
  EXPECT_TRUE(form.PortGroupVisible);
  // A search closed without saving changes nothing.
  form.PortName = "COM9";
  form.ShowSearch = [] { return 2; };
  form.btFindPrinterClick();
  EXPECT_EQ(form.PortName, "COM9");
}

// Receipts an earlier form of the queue gave up (-2), a delivered one
// among them, and the queue over them with its thread stopped, so that
// only the dialog moves a row.
class HeldReceiptsFormTest : public SettingsFormTest {
 protected:
  void SetUp() override {
    SettingsFormTest::SetUp();
    db_file = GlobalVars().DatabasePath + "Printgate.db";
    {
      printgate::TReceiptDB db(db_file);
      ASSERT_TRUE(db.Exec(printgate::kReceiptsTableSQL));
      ASSERT_TRUE(db.Exec(printgate::kDocCounterTableSQL));
      ASSERT_TRUE(db.Exec(printgate::kRefusalsTableSQL));
      for (const auto& [id, status, amount] : std::vector<std::tuple<std::string, int, double>>{
               {"H1", -2, 10.5}, {"DONE", 4, 99}, {"H2", -2, 20}, {"H3", -2, 1.25}}) {
        ASSERT_TRUE(db.Exec("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, '{}', ?)",
                            {id, std::int64_t{status}}));
        ASSERT_TRUE(db.Exec("INSERT INTO [doc_counter] ([id], [amount], [operation]) VALUES (?, ?, 1)", {id, amount}));
      }
      ASSERT_TRUE(db.Exec("INSERT INTO [refusals] ([id], [count], [msg]) VALUES ('H1', 3, 'Технические работы')"));
    }
    processor = std::make_unique<printgate::TReceiptProcessor>(
        nullptr, [] { return std::unique_ptr<printgate::TBytePort>(); }, [](std::chrono::milliseconds) {});
    processor->Terminate();
    processor->WaitFor();
  }
  void TearDown() override {
    processor.reset();
    SettingsFormTest::TearDown();
  }
  std::int64_t Status(const std::string& id) {
    printgate::TReceiptDB db(db_file);
    const auto rows = db.Select("SELECT [status] FROM [receipts] WHERE [id] = ?", {id});
    return rows && rows->size() == 1 ? printgate::ValueInt(rows->front(), "status") : -100;
  }
  static std::vector<std::string> Ids(const TSettingsForm& form) {
    std::vector<std::string> ids;
    for (const auto& r : form.Held) ids.push_back(r.Id);
    return ids;
  }

  std::string db_file;
  std::unique_ptr<printgate::TReceiptProcessor> processor;
};

TEST_F(HeldReceiptsFormTest, ListsTheHeldReceiptsWithTheirNumberAmountReasonAndDate) {
  TSettingsForm form(processor.get());
  form.LoadHeld();
  EXPECT_TRUE(form.HeldGroupVisible);
  ASSERT_EQ(Ids(form), (std::vector<std::string>{"H1", "H2", "H3"}));
  EXPECT_EQ(form.Held[0].Number, 1);
  EXPECT_DOUBLE_EQ(form.Held[0].Amount, 10.5);
  EXPECT_EQ(form.Held[0].Msg, "Технические работы");
  EXPECT_EQ(form.Held[2].Number, 4);
  EXPECT_EQ(form.Held[1].Msg, "");
  // Stored just now: the date in local time (of now, or of a moment ago
  // when midnight has just passed).
  auto day = [](std::time_t at) {
    char buf[16];
    std::tm lt{};
    localtime_r(&at, &lt);
    std::strftime(buf, sizeof buf, "%d.%m.%Y", &lt);
    return std::string(buf);
  };
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(form.Held[0].Date,
                               std::regex("(" + day(now) + "|" + day(now - 600) + ") [0-2][0-9]:[0-5][0-9]")))
      << form.Held[0].Date;
  EXPECT_EQ(form.CurrentHeldRow, 0);
  // Nothing held: the group stays hidden.
  TSettingsForm none(nullptr);
  none.LoadHeld();
  EXPECT_FALSE(none.HeldGroupVisible);
  EXPECT_TRUE(none.Held.empty());
}

// Each action asks first and settles only on "yes"; the list follows.
TEST_F(HeldReceiptsFormTest, ActionsAskThenSettleTheCurrentRow) {
  TSettingsForm form(processor.get());
  form.LoadHeld();
  form.CurrentHeldRow = 0;
  EXPECT_FALSE(form.btSendHeldClick()) << "no question, no answer";
  std::vector<std::string> asked;
  bool yes = false;
  form.Confirm = [&](const std::string& q) {
    asked.push_back(q);
    return yes;
  };
  std::vector<std::string> rights;
  form.CheckPermission = [&](const std::string& p) {
    rights.push_back(p);
    return true;
  };
  EXPECT_FALSE(form.btSendHeldClick());
  EXPECT_FALSE(form.btKeepHeldClick());
  EXPECT_EQ(Status("H1"), -2);
  ASSERT_EQ(asked.size(), 2u);
  // Each answer is tied to the payment's state at the desk under the
  // receipt's number: sent only when it was carried out under it and not
  // taken again; not sent when taken again, deleted or still waiting among
  // the interrupted payments (carried out from the payments list, it prints its own receipt).
  EXPECT_EQ(asked[0],
            "Отправить чек № 1 на сумму 10.50 руб. на фискальный сервер?\r\n"
            "Отправляйте, только если платеж с номером чека ККМ 1 «Проведен» и оплата не принималась повторно по "
            "другому чеку.");
  EXPECT_EQ(asked[1],
            "Не отправлять чек № 1 на сумму 10.50 руб. на фискальный сервер?\r\n"
            "Выбирайте, если оплата принята повторно по другому чеку, платеж удален или ожидает в окне "
            "«Незавершённые платежи» (проведите его в списке платежей: «Провести платеж», будет напечатан новый чек). "
            "Чек № 1 больше не будет отправлен.");
  yes = true;
  EXPECT_TRUE(form.btSendHeldClick());
  EXPECT_EQ(Status("H1"), 0);
  EXPECT_EQ(form.HeldState, "Чек № 1 передан на отправку");
  EXPECT_EQ(Ids(form), (std::vector<std::string>{"H2", "H3"}));
  form.CurrentHeldRow = 1;
  EXPECT_TRUE(form.btKeepHeldClick());
  EXPECT_EQ(Status("H3"), printgate::Stored(TReceiptStatus::NotSent));
  EXPECT_EQ(form.HeldState, "Чек № 4 не будет отправлен");
  EXPECT_EQ(Ids(form), std::vector<std::string>{"H2"});
  EXPECT_EQ(form.CurrentHeldRow, 0);
  EXPECT_EQ(Status("DONE"), 4);
  // A row settled meanwhile (another window) is left as it is and the list
  // is read again.
  TSettingsForm other(processor.get());
  other.LoadHeld();
  other.Confirm = [](const std::string&) { return true; };
  other.CheckPermission = [](const std::string&) { return true; };
  EXPECT_TRUE(other.btKeepHeldClick());
  EXPECT_FALSE(form.btSendHeldClick());
  EXPECT_EQ(Status("H2"), printgate::Stored(TReceiptStatus::NotSent));
  EXPECT_EQ(form.HeldState, "Чек № 3 уже не ожидает решения");
  EXPECT_TRUE(form.Held.empty());
  EXPECT_EQ(form.CurrentHeldRow, -1);
  EXPECT_TRUE(form.HeldGroupVisible);
  EXPECT_FALSE(form.btKeepHeldClick()) << "no row left";
  EXPECT_EQ(asked.size(), 5u);
  // The right is asked after each "yes" only.
  EXPECT_EQ(rights, std::vector<std::string>(3, "delete_broken_pay"));
}

// Both answers send or drop a booked payment's fiscal receipt: each needs
// the right "delete_broken_pay", asked of the host after "yes"; refused, or
// with no host check, nothing is settled, sent or dropped.
TEST_F(HeldReceiptsFormTest, AnswersWithoutTheRightSettleNothing) {
  using Click = bool (TSettingsForm::*)();
  const struct {
    const char* name;
    Click click;
  } answers[] = {{"Отправить на сервер", &TSettingsForm::btSendHeldClick},
                 {"Не отправлять", &TSettingsForm::btKeepHeldClick}};
  for (const auto& a : answers) {
    for (const bool with_check : {true, false}) {
      SCOPED_TRACE(std::string(a.name) + (with_check ? ", refused" : ", no host check"));
      TSettingsForm form(processor.get());
      form.LoadHeld();
      form.CurrentHeldRow = 0;
      form.Confirm = [](const std::string&) { return true; };
      std::vector<std::string> rights;
      if (with_check)
        form.CheckPermission = [&](const std::string& p) {
          rights.push_back(p);
          return false;
        };
      EXPECT_FALSE((form.*a.click)());
      EXPECT_EQ(rights, with_check ? std::vector<std::string>{"delete_broken_pay"} : std::vector<std::string>{});
      EXPECT_EQ(form.HeldState, "Решение по чеку № 1 не сохранено: нет разрешения");
      EXPECT_EQ(Ids(form), (std::vector<std::string>{"H1", "H2", "H3"}));
      for (const char* id : {"H1", "H2", "H3"}) EXPECT_EQ(Status(id), -2) << id;
    }
  }
  // The host's check given to the library is the one its window asks.
  std::vector<std::string> rights;
  printgate::SetHostPermissionCheck([&](const std::string& p) {
    rights.push_back(p);
    return p == "delete_broken_pay";
  });
  EXPECT_TRUE(printgate::HostPermits("delete_broken_pay"));
  EXPECT_FALSE(printgate::HostPermits("cancel_pay"));
  EXPECT_EQ(rights, (std::vector<std::string>{"delete_broken_pay", "cancel_pay"}));
  printgate::SetHostPermissionCheck(nullptr);
  EXPECT_FALSE(printgate::HostPermits("delete_broken_pay"));
}

// The window's own words for the same choice.
TEST_F(HeldReceiptsFormTest, HintTiesEachAnswerToThePaymentAtTheDesk) {
  EXPECT_EQ(std::string(TSettingsForm::HeldHint()),
            "Найдите в платежах кассы платеж по номеру чека ККМ.\r\n"
            "«Отправить на сервер» — только если платеж с этим номером чека «Проведен» и оплата не принималась "
            "повторно по другому чеку.\r\n"
            "«Не отправлять» — если оплата принята повторно, платеж удален или ожидает в окне «Незавершённые "
            "платежи» (проведите его в списке платежей: «Провести платеж», будет напечатан новый чек).");
}

// A queue that cannot be read when the dialog opens is told in the group
// where held receipts would be, shown although no row was read.
TEST_F(HeldReceiptsFormTest, UnreadableQueueIsShown) {
  {
    printgate::TReceiptDB db(db_file);
    ASSERT_TRUE(db.Exec("ALTER TABLE [receipts] RENAME TO [receipts_away]"));
  }
  TSettingsForm form(processor.get());
  form.LoadHeld();
  EXPECT_EQ(form.HeldState, "Не удалось прочитать очередь чеков");
  EXPECT_TRUE(form.HeldGroupVisible) << "the message is in a hidden group";
  EXPECT_TRUE(form.Held.empty());
}

}  // namespace
}  // namespace tp::test
