// The export layer as a host sees it: the scripted register plug-in loaded with dlopen.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fakereg/fake_register.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "temp_dir.h"

namespace tp {
namespace {

using test::PluginMessages;
using test::TText;

// Collects, in arrival order, the texts of callback messages carrying test::kTraceCode. The
// scripted register reports each call it receives this way, so tests compare call sequences
// through it.
std::vector<std::string> Traces() {
  std::vector<std::string> out;
  for (const auto& m : PluginMessages())
    if (m.code == test::kTraceCode) out.push_back(m.text);
  return out;
}

// rfind at position 0 tests for a prefix without searching the rest of the text.
bool Traced(const std::string& prefix) {
  for (const auto& t : Traces())
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

// Each test gets a fresh temporary folder and a freshly loaded plug-in; TearDown unloads it with
// dlclose.
class FiscalExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    lib_ = std::make_unique<test::TPluginHost>(FAKEREG_PATH);
  }
  void TearDown() override { lib_.reset(); }

  // Init and settings from JSON with the given port name (the fake's behaviour).
  void Start(const std::string& port = "COM1") {
    // The port name scripts the fake: "none", "no54" and "throw" are used below. Messages are
    // cleared so that Traces sees only the test's own calls.
    ASSERT_TRUE(lib_->Init(0));
    ASSERT_TRUE(lib_->LoadSettings(R"({"PortName": ")" + port + R"("})"));
    PluginMessages().clear();
  }

  test::TempDir dir_;
  std::unique_ptr<test::TPluginHost> lib_;
};

// A failing constructor is reported exactly once through the callback. The length is 9 UTF-16
// units and the code is -9999.
TEST_F(FiscalExports, ConstructorFailureIsReportedOnceWithItsText) {
  EXPECT_FALSE(lib_->Init(test::kFailingHandle));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].text, "ctor fail");
  EXPECT_EQ(PluginMessages()[0].length, 9);
  EXPECT_EQ(PluginMessages()[0].code, -9999);

  PluginMessages().clear();
  EXPECT_FALSE(lib_->Init(test::kOddFailureHandle));
  ASSERT_EQ(PluginMessages().size(), 1u);
  EXPECT_EQ(PluginMessages()[0].code, -9999);

  PluginMessages().clear();
  // Passing false gives Init a null callback.
  EXPECT_FALSE(lib_->Init(test::kFailingHandle, false));  // without a callback: only the answer
  EXPECT_TRUE(PluginMessages().empty());
}

// Before Init there is no register object, and each export answers its failure value: 0, -1 for
// the paper width, or 0 units written. LoadSettings and DeInit fail too.
TEST_F(FiscalExports, CallsWithoutRegisterObjectAnswerTheirFailureValues) {
  std::u16string buf(16, u'#');
  EXPECT_EQ(lib_->Fn<TFiscalConnect>("Connect")(1), 0);
  EXPECT_EQ(lib_->Fn<TFiscalIsFiscalReady>("IsFiscalReady")(), 0);
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), -1);
  EXPECT_EQ(lib_->Fn<TFiscalGetReply>("GetFullStatus")(buf.data(), 16), 0);
  EXPECT_FALSE(lib_->LoadSettings("{}"));
  EXPECT_FALSE(lib_->DeInit());
  EXPECT_EQ(buf, std::u16string(16, u'#'));
}

// Each export converts its (pointer, length) texts to UTF-8 before calling the register.
// RegisterOperation with length 2 passes only "То", and the JSON text "{oops" arrives as none. The
// cashier name arrives without its surrounding spaces and tab. SendDigitalReceipt asks Is54FZ
// before sending, and OpenShift passes the register's number 3 back unchanged.
TEST_F(FiscalExports, OperationsReachTheRegisterWithTheirArguments) {
  Start();
  const TText title("Слип"), name("Товар"), param(R"({"tag": 1})"), bad("{oops"), cashier("  Иванов И.\t"),
      mail("a@b.c"), descr("shift");
  EXPECT_EQ(lib_->Fn<TFiscalOpenCheck>("OpenCheck")(1, 3, 2, 17, title.p(), title.len()), 1);
  EXPECT_EQ(lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(name.p(), name.len(), 1.5, 2, 4, param.p(),
                                                                     param.len()),
            1);
  EXPECT_EQ(lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(name.p(), 2, 1, 1, 0, bad.p(), bad.len()), 1);
  EXPECT_EQ(lib_->Fn<TFiscalPrintString>("PrintString")(name.p(), name.len(), 0), 1);
  EXPECT_EQ(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(cashier.p(), cashier.len()), 1);
  EXPECT_EQ(lib_->Fn<TFiscalSendDigitalReceipt>("SendDigitalReceipt")(mail.p(), mail.len()), 1);
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(descr.p(), descr.len()), 3);
  EXPECT_EQ(lib_->Fn<TFiscalOpenReceipt>("OpenReceipt")(1, 1, 1, nullptr, 0), 1);
  const std::vector<std::string> want = {
      "OpenCheck 1 3 2 17 [Слип]",
      "RegisterOperation [Товар] 1.500000 2.000000 4 {\"tag\":1}",
      "RegisterOperation [То] 1.000000 1.000000 0 none",
      "PrintString [Товар] 0 1",
      "SetCashierName [Иванов И.]",
      "Is54FZ",
      "SendDigitalReceipt a@b.c",
      "OpenShift [shift]",
      "OpenReceipt 1 1 1 none",
  };
  EXPECT_EQ(Traces(), want);
}

// A zero unit ends the text before its length, giving "AB" from 5 units. Length 0 gives the empty
// text rather than reading up to the zero.
TEST_F(FiscalExports, TextLongerThanItsZeroAndEmptyLength) {
  Start();
  const char16_t text[] = {u'A', u'B', 0, u'C', u'D'};
  EXPECT_EQ(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(text, 5), 1);
  EXPECT_EQ(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(text, 0), 1);
  EXPECT_EQ(Traces(), (std::vector<std::string>{"SetCashierName [AB]", "SetCashierName []"}));
}

// The reply is exactly 120 units. With a buffer of 100, 100 units are written and the rest stays
// '#', because no terminating zero is added. With 130 the export answers 120: units 118 and 119
// hold the closing quote and brace, and the ten units after them stay untouched.
TEST_F(FiscalExports, ReplyIsCutToTheBufferWithoutZero) {
  Start();
  std::u16string buf(130, u'#');
  // The fake answers a reply of exactly Types characters.
  EXPECT_EQ(lib_->Fn<TFiscalGetTables>("GetTables")(120, buf.data(), 100), 100);
  EXPECT_EQ(buf.substr(0, 6), u"{\"t\":\"");
  EXPECT_EQ(buf.substr(6, 94), std::u16string(94, u'ж'));
  EXPECT_EQ(buf.substr(100), std::u16string(30, u'#'));

  std::u16string whole(130, u'#');
  EXPECT_EQ(lib_->Fn<TFiscalGetTables>("GetTables")(120, whole.data(), 130), 120);
  EXPECT_EQ(whole.substr(118), u"\"}##########");
  EXPECT_EQ(lib_->Reply("GetFullStatus"), R"({"ModelName":"Фейк"})");
}

// With no reply object the export answers 0 and writes nothing into the buffer.
TEST_F(FiscalExports, NoObjectLeavesTheBufferUntouched) {
  Start("none");
  for (const char* name : {"GetSmallXReport", "GetXReport", "GetLastDocData", "GetFullStatus", "GetSmallOFDData",
                           "GetOFDData"}) {
    std::u16string buf(8, u'#');
    EXPECT_EQ(lib_->Fn<TFiscalGetReply>(name)(buf.data(), 8), 0) << name;
    EXPECT_EQ(buf, std::u16string(8, u'#')) << name;
  }
}

// When Is54FZ answers false, the export still answers 1 but never calls the register's
// SendDigitalReceipt, so only the Is54FZ trace appears.
TEST_F(FiscalExports, DigitalReceiptSkipsARegisterOutsideTheLaw) {
  Start("no54");
  const TText mail("+79990000000");
  EXPECT_EQ(lib_->Fn<TFiscalSendDigitalReceipt>("SendDigitalReceipt")(mail.p(), mail.len()), 1);
  EXPECT_EQ(Traces(), (std::vector<std::string>{"Is54FZ"}));
}

// Every register call throws here. The exports answer -1 for numeric results and 0 for flags and
// replies, and never write into the buffer.
TEST_F(FiscalExports, RegisterFailuresGiveTheFailureValues) {
  Start("throw");
  std::u16string buf(8, u'#');
  const TText t("x");
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), -1);
  EXPECT_EQ(lib_->Fn<TFiscalGetLastDocNumber>("GetLastDocNumber")(), -1);
  EXPECT_EQ(lib_->Fn<TFiscalOpenShift>("OpenShift")(t.p(), t.len()), -1);
  for (const char* name : {"GetSmallXReport", "GetXReport", "GetLastDocData", "GetFullStatus", "GetSmallOFDData",
                           "GetOFDData", "GetDateTime"})
    EXPECT_EQ(lib_->Fn<TFiscalGetReply>(name)(buf.data(), 8), 0) << name;
  EXPECT_EQ(lib_->Fn<TFiscalGetTables>("GetTables")(2, buf.data(), 8), 0);
  EXPECT_EQ(buf, std::u16string(8, u'#'));
  // All these exports take no arguments and return a byte flag.
  for (const char* name : {"Disconnect", "CancelCheck", "CutPaper", "IsFiscalReady", "XReport", "ShowProperties",
                           "Is54FZ", "IsConnected", "SetTerminlDefaultSettings", "ReceiptBufferOpen",
                           "ReceiptBufferClose"})
    EXPECT_EQ(lib_->Fn<uint8_t (*)()>(name)(), 0) << name;
  EXPECT_EQ(lib_->Fn<TFiscalConnect>("Connect")(1), 0);
  EXPECT_EQ(lib_->Fn<TFiscalCloseCheck>("CloseCheck")(1), 0);
  EXPECT_EQ(lib_->Fn<TFiscalSetCashierName>("SetCashierName")(t.p(), t.len()), 0);
  EXPECT_EQ(lib_->Fn<TFiscalAddBankAgentData>("AddBankAgentData")(t.p(), t.len()), 0);
  EXPECT_EQ(lib_->Fn<TFiscalSetDateTime>("SetDateTime")(u"2024-01-01", 10), 0);
  // The settings stay readable; a failing Disconnect still frees the object.
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), 1);
  EXPECT_FALSE(lib_->DeInit());
  // After DeInit there is no object left, so the answer comes from the no-object path.
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), 0);
}

// SetDateTime answers 0 and never reaches the register for an impossible date, text that is not a
// date, or the zero moment. A date without a time is set to midnight. GetDateTime answers empty
// until a time is set.
TEST_F(FiscalExports, DateTimeTextsBothWays) {
  Start();
  auto set = [&](const std::u16string& text) {
    return lib_->Fn<TFiscalSetDateTime>("SetDateTime")(text.c_str(), static_cast<int32_t>(text.size()));
  };
  EXPECT_EQ(lib_->Reply("GetDateTime"), "");  // the register gives no clock
  EXPECT_EQ(set(u"2024-02-30 10:00:00"), 0);
  EXPECT_EQ(set(u"not a date"), 0);
  EXPECT_EQ(set(u"1899-12-30 00:00:00"), 0);  // the zero moment means none
  EXPECT_FALSE(Traced("SetDateTime"));

  EXPECT_EQ(set(u"2024-02-29 13:45:07"), 1);
  EXPECT_EQ(lib_->Reply("GetDateTime"), "2024-02-29 13:45:07");
  // A 10-unit buffer cuts the reply to the date part.
  EXPECT_EQ(lib_->Reply("GetDateTime", 10), "2024-02-29");
  EXPECT_EQ(set(u"2024-03-01"), 1);
  EXPECT_EQ(lib_->Reply("GetDateTime"), "2024-03-01 00:00:00");
}

// Empty settings text reads the [Fakereg] section of the host's Fiscal.ini. A later JSON with a
// member of the wrong kind makes LoadSettings fail and keeps the paper width of 57.
TEST_F(FiscalExports, SettingsFromTheHostsFiscalIni) {
  {
    platform::ForceDirectories(dir_ / "UserData/Config/");
    std::ofstream(dir_ / "UserData/Config/Fiscal.ini") << "[Fakereg]\nCutAfterCloseReceipt=0\nPaperWidth=57\n";
  }
  ASSERT_TRUE(lib_->Init(0));
  EXPECT_TRUE(lib_->LoadSettings(""));
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), 0);
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 57);
  EXPECT_FALSE(lib_->LoadSettings(R"({"PortName": "COM1", "PaperWidth": "wide"})"));
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 57);
  EXPECT_TRUE(lib_->DeInit());
}

// This build calls SetSettingsReady(false) when it loads. LoadSettings then answers true for any
// text, even broken JSON or a "throw" port, and changes nothing.
TEST_F(FiscalExports, LibraryWithoutSettingsReadsNone) {
  lib_ = std::make_unique<test::TPluginHost>(FAKEREG_NO_SETTINGS_PATH);
  ASSERT_TRUE(lib_->Init(0));
  EXPECT_TRUE(lib_->LoadSettings(R"({"PortName": "throw", "PaperWidth": 80})"));
  EXPECT_TRUE(lib_->LoadSettings("{broken"));
  EXPECT_EQ(lib_->Fn<TFiscalGetPaperWidth>("GetPaperWidth")(), 0);  // the record keeps its initial values
  EXPECT_EQ(lib_->Fn<TFiscalCutPaperAfterClose>("CutPaperAfterClose")(), 0);
  EXPECT_TRUE(lib_->DeInit());
}

// dlopen with RTLD_NOLOAD returns null only when no reference keeps the library loaded.
TEST_F(FiscalExports, LibraryUnloadsCompletely) {
  ASSERT_TRUE(lib_->Init(0));
  EXPECT_TRUE(lib_->DeInit());
  lib_->Unload();
  EXPECT_EQ(::dlopen(FAKEREG_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tp
