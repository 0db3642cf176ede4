// The settings dialog's controller on a real "settings.db": defaults, the
// stored values, the printer type's groups and the search's round trip.
#include "platform/ini.h"
#include "printgate/settings_form.h"
#include "printgate_fixture.h"

namespace tp::test {
namespace {

using nlohmann::json;
using printgate::TSettingsForm;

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

}  // namespace
}  // namespace tp::test
