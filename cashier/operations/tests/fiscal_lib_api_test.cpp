// The fiscal plug-in binding against the scripted plug-in libraries.
#include <functional>

#include "foundation/json_writer.h"
#include "operations_fixture.h"

namespace tp {
namespace {

using test::TScriptreg;
using test::U16;

// Fixture whose helper loads the full scripted library, starts it and connects it with 3.
class FiscalLibApiTest : public test::OperationsTest {
 protected:
  // Loads, starts and connects the full scripted plug-in.
  TFiscalLibApi& Connected() {
    TFiscalLibApi& api = FiscalLibApi();
    api.LoadLib(SCRIPTREG_PATH);
    EXPECT_TRUE(api.Init());
    EXPECT_TRUE(api.Connect(3));
    return api;
  }
};

TEST_F(FiscalLibApiTest, BindsAFullLibraryAndStartsIt) {
  // s gives access to the scripted library's recorded state, including the handle and callback it
  // received at Init.
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = FiscalLibApi();
  // The handle is set before loading and reaches the plug-in through Init.
  api.SetAppHandle(77);
  api.LoadLib(SCRIPTREG_PATH);
  EXPECT_TRUE(api.Loaded());
  EXPECT_EQ(api.LibName(), SCRIPTREG_PATH);
  EXPECT_TRUE(api.ErrorMsg().empty());

  EXPECT_TRUE(api.Init());
  EXPECT_TRUE(api.Init());  // already started: no second call
  EXPECT_EQ(s->CallCount("Init"), 1);
  EXPECT_EQ(s->AppHandle, 77u);
  EXPECT_NE(s->Callback, nullptr);

  // Connect and Disconnect each call the plug-in only when the state actually changes.
  EXPECT_TRUE(api.Connect(3));
  EXPECT_TRUE(api.Connect(3));
  EXPECT_EQ(s->Calls.back(), "Connect 3");
  EXPECT_EQ(s->CallCount("Connect"), 1);
  EXPECT_TRUE(api.Connected());

  EXPECT_TRUE(api.Disconnect());
  EXPECT_TRUE(api.Disconnect());
  EXPECT_EQ(s->CallCount("Disconnect"), 1);
  EXPECT_FALSE(api.Connected());
}

TEST_F(FiscalLibApiTest, WithoutOptionalExportsBindsAndAnswersWithoutCalling) {
  // This library lacks the optional exports. Each wrapper below answers false or 0 without calling
  // it.
  TScriptreg s(SCRIPTREG_LITE_PATH);
  TFiscalLibApi& api = FiscalLibApi();
  api.LoadLib(SCRIPTREG_LITE_PATH);
  ASSERT_TRUE(api.Loaded());
  ASSERT_TRUE(api.Init());
  ASSERT_TRUE(api.Connect(1));
  s->Calls.clear();

  const nlohmann::json data = {{"a", 1}};
  EXPECT_EQ(api.GetDateTime(), 0);
  EXPECT_FALSE(api.SetDateTime(45000.5));
  EXPECT_FALSE(api.AddBankAgentData(&data));
  EXPECT_FALSE(api.SetDefaultFont(2));
  EXPECT_FALSE(api.OpenReceipt(true, 1, 1, &data));
  EXPECT_TRUE(s->Calls.empty());

  // The extended buffer opening falls back to the plain one.
  EXPECT_TRUE(api.ReceiptBufferOpenEx(&data));
  EXPECT_EQ(s->Calls, std::vector<std::string>{"ReceiptBufferOpen"});
}

// LoadLib throws EFiscalLibError naming the missing export, keeps the same text in ErrorMsg, and
// unloads the library.
TEST_F(FiscalLibApiTest, MissingRequiredExportNamesTheLastOneAndUnloads) {
  TFiscalLibApi& api = FiscalLibApi();
  try {
    api.LoadLib(SCRIPTREG_BROKEN_PATH);
    FAIL() << "no exception";
  } catch (const EFiscalLibError& e) {
    EXPECT_STREQ(e.what(), "Function [SetCashierName] not found in library");
  }
  EXPECT_EQ(api.ErrorMsg(), "Function [SetCashierName] not found in library");
  EXPECT_FALSE(api.Loaded());
  EXPECT_TRUE(api.LibName().empty());
  EXPECT_FALSE(api.HasLibrary());
  EXPECT_FALSE(test::LibraryIsLoaded(SCRIPTREG_BROKEN_PATH));
  // Nothing is bound, so nothing is called.
  EXPECT_FALSE(api.Connected());
  EXPECT_FALSE(api.Init());
  EXPECT_FALSE(api.ShowProperties());
  EXPECT_FALSE(api.LoadSettings(nullptr));
  EXPECT_FALSE(api.DeInit());
}

TEST_F(FiscalLibApiTest, MissingFileCannotBeLoaded) {
  // The file does not exist, so the error names the path that could not be loaded.
  const std::string path = GlobalVars().AppPath + "Fiscal/Nothing.so";
  try {
    FiscalLibApi().LoadLib(path);
    FAIL() << "no exception";
  } catch (const EFiscalLibError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to load library [" + path + "]");
  }
  EXPECT_FALSE(FiscalLibApi().HasLibrary());
}

TEST_F(FiscalLibApiTest, LoadingAnotherLibraryFreesTheFirst) {
  TFiscalLibApi& api = FiscalLibApi();
  api.LoadLib(SCRIPTREG_LITE_PATH);
  ASSERT_TRUE(api.Init());
  // Loading a second library frees the first and forgets its started state.
  api.LoadLib(SCRIPTREG_PATH);
  EXPECT_FALSE(test::LibraryIsLoaded(SCRIPTREG_LITE_PATH));
  EXPECT_EQ(api.LibName(), SCRIPTREG_PATH);
  EXPECT_FALSE(api.Inited());
}

TEST_F(FiscalLibApiTest, DeInitOnAnInstanceThatNeverLoadedIsFalse) { EXPECT_FALSE(FiscalLibApi().DeInit()); }

TEST_F(FiscalLibApiTest, DeInitDisconnectsStopsAndUnloads) {
  {
    TScriptreg s(SCRIPTREG_PATH);
    TFiscalLibApi& api = Connected();
    // With DeInit refused, the binding stays loaded and started, but the Disconnect made in that
    // attempt already took effect.
    s->Answers["DeInit"] = 0;
    EXPECT_FALSE(api.DeInit());  // the plug-in refused: it stays loaded and started
    EXPECT_TRUE(api.HasLibrary());
    EXPECT_TRUE(api.Inited());
    s->Answers["DeInit"] = 1;
    s->Calls.clear();
    EXPECT_TRUE(api.DeInit());
    EXPECT_EQ(s->Calls, std::vector<std::string>{"DeInit"});  // already disconnected by the first attempt
    EXPECT_FALSE(api.HasLibrary());
    EXPECT_FALSE(api.Loaded());
  }
  EXPECT_FALSE(test::LibraryIsLoaded(SCRIPTREG_PATH));
}

TEST_F(FiscalLibApiTest, WrappersRefuseWithoutConnection) {
  // Started but not connected: each wrapper returns its refusal value without a call. OpenShift,
  // GetLastDocNumber and GetPaperWidth refuse with -1.
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = FiscalLibApi();
  api.LoadLib(SCRIPTREG_PATH);
  ASSERT_TRUE(api.Init());
  s->Calls.clear();
  const nlohmann::json obj = {{"a", 1}};
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t refused;
  };
  const std::vector<Case> cases = {
      {"OpenCheck", [&] { return api.OpenCheck(true, 1, 1, 0, "t"); }, 0},
      {"RegisterOperation", [&] { return api.RegisterOperation("n", 1, 1, 1, &obj); }, 0},
      {"PrintString", [&] { return api.PrintString("s", false); }, 0},
      {"CloseCheck", [&] { return api.CloseCheck(1); }, 0},
      {"CashIncome", [&] { return api.CashIncome(1); }, 0},
      {"CashOutcome", [&] { return api.CashOutcome(1); }, 0},
      {"ZReport", [&] { return api.ZReport(0); }, 0},
      {"OpenCashBox", [&] { return api.OpenCashBox(0); }, 0},
      {"OpenShift", [&] { return api.OpenShift("d"); }, -1},
      {"SendDigitalReceipt", [&] { return api.SendDigitalReceipt("a@b"); }, 0},
      {"SetCashierName", [&] { return api.SetCashierName("c"); }, 0},
      {"CancelCheck", [&] { return api.CancelCheck(); }, 0},
      {"CutPaper", [&] { return api.CutPaper(); }, 0},
      {"CutPaperAfterClose", [&] { return api.CutPaperAfterClose(); }, 0},
      {"IsFiscalReady", [&] { return api.IsFiscalReady(); }, 0},
      {"XReport", [&] { return api.XReport(); }, 0},
      {"ReceiptBufferOpen", [&] { return api.ReceiptBufferOpen(); }, 0},
      {"ReceiptBufferOpenEx", [&] { return api.ReceiptBufferOpenEx(&obj); }, 0},
      {"ReceiptBufferClose", [&] { return api.ReceiptBufferClose(); }, 0},
      {"SetTerminlDefaultSettings", [&] { return api.SetTerminlDefaultSettings(); }, 0},
      {"GetLastDocNumber", [&] { return api.GetLastDocNumber(); }, -1},
      {"GetPaperWidth", [&] { return api.GetPaperWidth(); }, -1},
      {"SetDefaultFont", [&] { return api.SetDefaultFont(1); }, 0},
      {"AddBankAgentData", [&] { return api.AddBankAgentData(&obj); }, 0},
      {"GetFullStatus", [&] { return api.GetFullStatus().has_value(); }, 0},
      {"GetTables", [&] { return api.GetTables(16).has_value(); }, 0},
      {"GetDateTime", [&] { return static_cast<int64_t>(api.GetDateTime()); }, 0},
      {"SetDateTime", [&] { return api.SetDateTime(45000); }, 0},
      {"Is54FZ", [&] { return api.Is54FZ(); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.refused) << c.name;
  EXPECT_TRUE(s->Calls.empty());

  // These two only need the export.
  EXPECT_TRUE(api.LoadSettings(nullptr));
  EXPECT_TRUE(api.ShowProperties());
  EXPECT_EQ(s->Calls, (std::vector<std::string>{"LoadSettings [] 0", "ShowProperties"}));
}

TEST_F(FiscalLibApiTest, PassesTextsAsUnitsAndJsonEscapedExceptForOpenReceipt) {
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = Connected();
  const nlohmann::json param = {{"name", "Чай"}};
  // Text arguments are passed as UTF-16 with their unit count ("Чек №1" is 6 units), and booleans
  // as 1 or 0.
  EXPECT_TRUE(api.OpenCheck(true, 2, 3, 4, "Чек №1"));
  EXPECT_EQ(s->LastCall("OpenCheck"), "OpenCheck 1 2 3 4 [Чек №1] 6");
  EXPECT_TRUE(api.RegisterOperation("Товар", 12.5, 2, 3, &param));
  EXPECT_EQ(s->LastCall("RegisterOperation"),
            "RegisterOperation [Товар] 5 12.5000 2.0000 3 [{\"name\":\"\\u0427\\u0430\\u0439\"}] 29");
  EXPECT_TRUE(api.OpenReceipt(false, 1, 2, &param));
  // OpenReceipt passes its JSON unescaped: the same object is 14 units.
  EXPECT_EQ(s->LastCall("OpenReceipt"), "OpenReceipt 0 1 2 [{\"name\":\"Чай\"}] 14");
  EXPECT_TRUE(api.PrintString("", true));
  EXPECT_EQ(s->LastCall("PrintString"), "PrintString [] 0 1");
  EXPECT_TRUE(api.AddBankAgentData(nullptr));
  EXPECT_EQ(s->LastCall("AddBankAgentData"), "AddBankAgentData [] 0");
  EXPECT_TRUE(api.SetDateTime(EncodeDateTime(2024, 5, 6, 7, 8, 9)));
  // The time is written as "YYYY-MM-DD hh:mm:ss", which is 19 units.
  EXPECT_EQ(s->LastCall("SetDateTime"), "SetDateTime [2024-05-06 07:08:09] 19");
  // With no reply scripted, GetTables gives no value. Its first argument is passed through
  // unchanged.
  EXPECT_FALSE(api.GetTables(50).has_value());
  EXPECT_EQ(s->LastCall("GetTables"), "GetTables 50 65536");
}

TEST_F(FiscalLibApiTest, BooleanAnswersCountByTheirByte) {
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = Connected();
  // Any non-zero answer counts as true. OpenShift returns the plug-in's integer unchanged.
  s->Answers["XReport"] = 2;
  EXPECT_TRUE(api.XReport());
  s->Answers["XReport"] = 0;
  EXPECT_FALSE(api.XReport());
  s->Answers["OpenShift"] = 42;
  EXPECT_EQ(api.OpenShift("Смена"), 42);
  s->Answers["Is54FZ"] = 0;
  EXPECT_FALSE(api.Is54FZ());
}

TEST_F(FiscalLibApiTest, JsonRepliesGiveObjectsOnly) {
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = Connected();
  struct Case {
    std::string reply;
    // -100 is the fixture's marker for "use the reply's own length", and it is erased from
    // ReplyCounts rather than sent.
    int32_t count;  // -100: the reply's own length
    std::string expected;  // "" for none
  };
  const std::vector<Case> cases = {
      {"{\"ModelName\":\"Штрих\",\"n\":1}", -100, "{\"ModelName\":\"Штрих\",\"n\":1}"},
      {"[]", -100, ""},
      {"5", -100, ""},
      {"\"text\"", -100, ""},
      {"{\"a\":", -100, ""},
      {"{\"a\":1}", 0, ""},
      {"{\"a\":1}", -1, ""},
      // No terminating zero: exactly the counted units are read.
      {"{\"a\":1}garbage", 7, "{\"a\":1}"},
      {"{}", -100, "{}"},
  };
  for (const Case& c : cases) {
    s->Replies["GetFullStatus"] = U16(c.reply);
    if (c.count == -100)
      s->ReplyCounts.erase("GetFullStatus");
    else
      s->ReplyCounts["GetFullStatus"] = c.count;
    const TJsonResult r = api.GetFullStatus();
    if (c.expected.empty()) {
      EXPECT_FALSE(r.has_value()) << c.reply;
    } else {
      ASSERT_TRUE(r.has_value()) << c.reply;
      EXPECT_EQ(*r, nlohmann::json::parse(c.expected)) << c.reply;
    }
  }
  // Every call carries 65536, the same number GetTables carries as its second value.
  EXPECT_EQ(s->LastCall("GetFullStatus"), "GetFullStatus 65536");

  // A plug-in that claims more than the buffer holds is read to the buffer's
  // end (the zero units after the text count as blanks).
  s->Replies["GetOFDData"] = U16("{\"ofd\":2}");
  // The claimed count exceeds the buffer. Reading stops at the buffer's end, and the trailing zero
  // units parse as blanks, so the object is still returned.
  s->ReplyCounts["GetOFDData"] = 1 << 20;
  EXPECT_EQ(api.GetOFDData(), TJsonResult(nlohmann::json{{"ofd", 2}}));
}

TEST_F(FiscalLibApiTest, ReadsTheRegisterClock) {
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = Connected();
  s->Replies["GetDateTime"] = U16("2024-05-06 07:08:09");
  EXPECT_DOUBLE_EQ(api.GetDateTime(), EncodeDateTime(2024, 5, 6, 7, 8, 9));
  // GetDateTime passes 50 to the plug-in.
  EXPECT_EQ(s->LastCall("GetDateTime"), "GetDateTime 50");
  // Any other format, an impossible date such as 30 February, or no reply at all gives 0.
  s->Replies["GetDateTime"] = U16("06.05.2024");
  EXPECT_EQ(api.GetDateTime(), 0);
  s->Replies["GetDateTime"] = U16("2024-02-30 07:08:09");
  EXPECT_EQ(api.GetDateTime(), 0);
  s->Replies.erase("GetDateTime");
  EXPECT_EQ(api.GetDateTime(), 0);
}

TEST_F(FiscalLibApiTest, CallbackTextIsCutToItsLength) {
  TScriptreg s(SCRIPTREG_PATH);
  TFiscalLibApi& api = FiscalLibApi();
  std::vector<std::pair<std::string, int32_t>> got;
  api.SetOnFiscalMsg([&](const std::string& Msg, int32_t Error) { got.emplace_back(Msg, Error); });
  api.LoadLib(SCRIPTREG_PATH);
  // A message's text is cut to its count: 6 units give "Бумага". A count past the text stops at
  // its terminating zero, and 0 or a negative count gives an empty text. The code is passed
  // through unchanged.
  s->Messages["Init"] = {{U16("Бумага закончилась"), 6, 5},  // cut to six units
                         {U16("Короткий"), 100, -9999},    // ends at its zero
                         {U16("ничего"), 0, 3},
                         {U16("x"), -4, 4}};
  ASSERT_TRUE(api.Init());
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"Бумага", 5}, {"Короткий", -9999}, {"", 3}, {"", 4}};
  EXPECT_EQ(got, expected);

  // Without a handler, and after the instance is gone, the callback does nothing.
  got.clear();
  // With no handler, the callback drops the message.
  api.SetOnFiscalMsg(nullptr);
  FiscalMsgCallback(u"a", 1, 2);
  // Once the instance is freed, the callback does nothing, even with null text.
  FreeFiscalLibApi();
  FiscalMsgCallback(u"a", 1, 2);
  FiscalMsgCallback(nullptr, 5, 2);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tp
