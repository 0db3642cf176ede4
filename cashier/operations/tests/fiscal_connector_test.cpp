// The fiscal connector over the scripted plug-in, placed as the table's row 1.
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "operations_fixture.h"

namespace tp {
namespace {

using test::TScriptreg;
using test::U16;

constexpr int kRow = 1;  // "Tallyhost.so", section "Tallyhost"
// Expected box texts, compared verbatim: the first is shown when an operation is called before a
// successful Init, the other two are the captions of boxes shown during work and during a start.
const char kNotInited[] = "Не инициализирован модуль работы с ФР";
const char kWorkCaption[] = "Ошибка работы ФР";
const char kInitCaption[] = "Ошибка инициализации ФР";

// Fixture that places the scripted plug-in under row 1's file name, so that Init(kRow) loads it.
// Its helpers bring the singleton connector to a started state or a connected state.
class FiscalConnectorTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // The returned path is the one the connector loads for row 1, and it appears verbatim in the
    // start-failure box text.
    plugin_ = PlacePlugin(SCRIPTREG_PATH, "Tallyhost.so");
    // Gives the test access to the scripted library's recorded calls, canned answers and queued
    // messages through S().
    script_ = std::make_unique<TScriptreg>(SCRIPTREG_PATH);
  }
  void TearDown() override {
    // The connector is destroyed before the scripted state is released, so the Disconnect and
    // DeInit it issues while stopping are still recorded.
    TFiscalPluginConnector::DestroyInstance();
    script_.reset();
    OperationsTest::TearDown();
  }

  // Two dereferences: the TScriptreg handle yields a pointer-like object whose target is the
  // shared state.
  sim::TScriptregState& S() { return **script_; }

  // Interactive mode makes failures appear as boxes in ui_. Init(kRow) runs the whole start
  // sequence (Init, LoadSettings, Connect, GetTables, Disconnect), so the connector ends inited
  // but not connected.
  TFiscalPluginConnector& Started() {
    TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
    c.SetInteractive(true);
    EXPECT_TRUE(c.Init(kRow));
    return c;
  }
  // The recorded calls are cleared after connecting, so the test's expectations see only the calls
  // made by its own operations.
  TFiscalPluginConnector& Online() {
    TFiscalPluginConnector& c = Started();
    EXPECT_TRUE(c.Connect());
    S().Calls.clear();
    return c;
  }

  std::string plugin_;
  std::unique_ptr<TScriptreg> script_;
};

// Indexes 0..5 name sections, and any index outside that range gives an empty name. Only the first
// six entries of the vector are compared.
TEST_F(FiscalConnectorTest, TableNamesSectionsAndDisplayNames) {
  const std::vector<std::string> sections = {"Mockreg", "Tallyhost", "Comreg8", "Printgate", "AlphaProject", "Comreg", "",
                                             ""};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(TFiscalPluginConnector::GetSectionName(i), sections[i]);
  EXPECT_EQ(TFiscalPluginConnector::GetSectionName(6), "");
  EXPECT_EQ(TFiscalPluginConnector::GetSectionName(-1), "");

  // The list starts with an extra entry to show that GetFRList replaces the contents rather than
  // appending: the size ends at exactly 6.
  std::vector<std::string> list = {"stale"};
  TFiscalPluginConnector::GetFRList(&list);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], "Эмулятор ФР");
  EXPECT_EQ(list[4], "Протокол НТЦ \"Альфа-Проект\" (MStar-TK)");
  // A null list is accepted and ignored.
  TFiscalPluginConnector::GetFRList(nullptr);
}

// What each row does itself: only the fiscal server keeps no shift totals of
// its own (the emulator keeps them in its database) and only it keeps the
// shift, only the Alfa-Project protocol has its clock set by the host; rows
// outside the table are none.
TEST_F(FiscalConnectorTest, CapabilitiesOfEachRow) {
  // Expected capabilities per index, including -1 and 6, which lie outside the table and report
  // every flag false.
  const struct {
    int index;
    bool present, own_totals, server_shift, host_clock;
  } rows[] = {
      {-1, false, false, false, false}, {0, true, true, false, false}, {1, true, true, false, false},
      {2, true, true, false, false},    {3, true, false, true, false},  {4, true, true, false, true},
      {5, true, true, false, false},    {6, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    const TFRCaps c = TFiscalPluginConnector::GetFRCaps(r.index);
    EXPECT_EQ(c.Present, r.present);
    EXPECT_EQ(c.OwnShiftTotals, r.own_totals);
    EXPECT_EQ(c.ServerKeepsShift, r.server_shift);
    EXPECT_EQ(c.HostSetsClock, r.host_clock);
  }
}

// The register choice: no register without the file or the key, the stored
// row otherwise (also one outside the table, which chooses none).
TEST_F(FiscalConnectorTest, ConfiguredRegisterIsReadAndWrittenInOnePlace) {
  const std::string ini = GlobalVars().FiscalIni;
  // With the file removed, ConfiguredIndex finds no key and reports kNoRegister, and the
  // capabilities say no register is present.
  std::remove(ini.c_str());
  EXPECT_EQ(TFiscalPluginConnector::ConfiguredIndex(), kNoRegister);
  EXPECT_FALSE(TFiscalPluginConnector::ConfiguredFRCaps().Present);
  // A Fiscal section that holds only another key still counts as no register.
  WriteIniInteger(ini, "Fiscal", "Other", 3);
  EXPECT_EQ(TFiscalPluginConnector::ConfiguredIndex(ini), kNoRegister);
  // 3 is the server row, 0 is a plain present row, 9 is stored as is but lies outside the table,
  // and kNoRegister clears the choice. Each value is written once and then read back both as the
  // raw FRIndex key and through the connector.
  for (const int index : {3, 0, 9, kNoRegister}) {
    TFiscalPluginConnector::SetConfiguredIndex(ini, index);
    EXPECT_EQ(ReadIniInteger(ini, "Fiscal", "FRIndex", -100), index);
    EXPECT_EQ(TFiscalPluginConnector::ConfiguredIndex(), index);
    EXPECT_EQ(TFiscalPluginConnector::ConfiguredFRCaps().ServerKeepsShift, index == 3);
    EXPECT_EQ(TFiscalPluginConnector::ConfiguredFRCaps().Present, index == 3 || index == 0);
  }
  // The unrelated key survives every write of the register choice.
  EXPECT_EQ(ReadIniInteger(ini, "Fiscal", "Other", 0), 3);
}

// Row 6 is outside the table, -1 means no register, and row 2's library is absent. Each case fails
// with one error box and leaves the connector not inited and the register disabled.
TEST_F(FiscalConnectorTest, InitBoxesForIndexesWithoutAPlugin) {
  struct Case {
    int index;
    std::string text;
  };
  // The missing library's path is built as AppPath + "Fiscal/" + the row's section name + ".so".
  const std::string atol = GlobalVars().AppPath + "Fiscal/Comreg8.so";
  const std::vector<Case> cases = {
      {6, "ФР с индексом [6] не поддерживается"},
      {-1, "Работа без ФР не разрешена!\r\nУстановите фискальный регистратор и перезапустите программу."},
      {2, "Отсутствует модуль работы с ФР [Атол (Драйвер версии 8)]\r\n[" + atol + "]"},
  };
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  for (const Case& k : cases) {
    // Cleared per case, so the count of one holds for that case alone.
    ui_.Boxes.clear();
    EXPECT_FALSE(c.Init(k.index));
    ASSERT_EQ(ui_.Boxes.size(), 1u) << k.index;
    EXPECT_EQ(ui_.Boxes[0].Text, k.text);
    EXPECT_EQ(ui_.Boxes[0].Caption, kInitCaption);
    EXPECT_EQ(ui_.Boxes[0].Kind, kMbIconError);
    EXPECT_FALSE(c.Inited());
    EXPECT_TRUE(c.FRDisabled());
    // The log writes line breaks of a text escaped, on one line.
    std::string logged;
    // Builds the expected log form: each CR becomes backslash-r, each LF becomes backslash-n, and
    // every other char is copied. For example, "a\r\nb" becomes "a\\r\\nb".
    for (const char ch : k.text)
      logged += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    EXPECT_NE(MainLog().find(logged), std::string::npos);
  }
  // None of these failures reaches the plug-in.
  EXPECT_TRUE(S().Calls.empty());

  // Not interactive: logged only.
  ui_.Boxes.clear();
  // Without interactive mode the same refusal is only logged.
  c.SetInteractive(false);
  EXPECT_FALSE(c.Init(6));
  EXPECT_TRUE(ui_.Boxes.empty());
}

TEST_F(FiscalConnectorTest, InitStartsTheRegisterReadsItsSettingsAndTaxes) {
  const std::string ini = GlobalVars().FiscalIni;
  // These Tallyhost settings are read by Init into the connector's accessors.
  WriteIniBool(ini, "Tallyhost", "AutoOpenCashBox", true);
  WriteIniBool(ini, "Tallyhost", "CashBoxEnable", false);
  WriteIniInteger(ini, "Tallyhost", "ReceiptTimeout", 1500);
  WriteIniBool(ini, "Tallyhost", "SendDigitalReceiptEnable", true);
  WriteIniInteger(ini, "Tallyhost", "TaxIndex", 2);
  // Tax names arrive as a UTF-16 JSON reply. The entry "21" does not appear in the resulting
  // dictionary.
  S().Replies["GetTables"] = U16(R"({"tax_name":{"1":"НДС 20%","2":"НДС 10%","4":"Без НДС","21":"x"}})");
  int raised = 0;
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  // The handler counts raises and checks that the sender is the connector itself.
  c.SetOnFRInited([&](TFiscalPluginConnector& sender) {
    EXPECT_EQ(&sender, &c);
    ++raised;
  });
  ASSERT_TRUE(c.Init(kRow));

  // LoadSettings receives this object written in hash order. The call is recorded as the text in
  // brackets followed by its length in UTF-16 units.
  nlohmann::json settings = {{"ini_file", ini}, {"ini_section", "Tallyhost"}};
  const std::string json = JsonWrite(settings, JsonOrder::Hash, true);
  const std::vector<std::string> expected = {
      "Init 23063",
      "LoadSettings [" + json + "] " + std::to_string(U16(json).size()),
      "Connect 5",
      "GetTables 16 65536",
      "Disconnect"};
  EXPECT_EQ(S().Calls, expected);
  EXPECT_TRUE(c.Inited());
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.FREnabled());
  EXPECT_EQ(c.FRIndex(), kRow);
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(c.AutoOpenCashBox());  // no drawer attached
  EXPECT_FALSE(c.CashBoxEnable());
  EXPECT_EQ(c.ReceiptTimeout(), 1500);
  EXPECT_EQ(c.DefaultTax(), 2);
  // Key "0" holds the register's own setting, and every other key is shown as "key - name". For
  // example, "2" with the name "НДС 10%" becomes "2 - НДС 10%".
  const TTaxDict taxes = {{"0", "Из настроек ККМ"}, {"1", "1 - НДС 20%"}, {"2", "2 - НДС 10%"}, {"4", "4 - Без НДС"}};
  EXPECT_EQ(c.TaxDict(), taxes);
  EXPECT_TRUE(ui_.Boxes.empty());

  // The same index again touches nothing.
  S().Calls.clear();
  // A second Init with the same index returns true without any plug-in call and without raising
  // OnFRInited again.
  EXPECT_TRUE(c.Init(kRow));
  EXPECT_TRUE(S().Calls.empty());
  EXPECT_EQ(raised, 1);
}

TEST_F(FiscalConnectorTest, TaxIndexTheRegisterLacksFallsBackToZero) {
  // TaxIndex 3 is not among the reply's keys 1, 2 and 4, so DefaultTax becomes 0.
  WriteIniInteger(GlobalVars().FiscalIni, "Tallyhost", "TaxIndex", 3);
  S().Replies["GetTables"] = U16(R"({"tax_name":{"1":"A","2":"B","4":"C"}})");
  TFiscalPluginConnector& c = Started();
  EXPECT_EQ(c.DefaultTax(), 0);
  std::vector<std::string> names;
  // The dictionary iterates its keys in sorted order.
  for (const auto& [name, text] : c.TaxDict()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "4"}));
}

TEST_F(FiscalConnectorTest, TaxDictionaryChangesOnlyWhenTheRegisterAnswersAnObject) {
  S().Replies["GetTables"] = U16(R"({"tax_name":{"1":"A"}})");
  TFiscalPluginConnector& c = Started();
  // One tax name plus the fixed "0" entry gives two entries.
  ASSERT_EQ(c.TaxDict().size(), 2u);

  // Another start whose reply is no object keeps the dictionary.
  c.Deinit();
  // An array reply is not an object, so the dictionary from the previous start is kept.
  S().Replies["GetTables"] = U16("[]");
  ASSERT_TRUE(c.Init(kRow));
  EXPECT_EQ(c.TaxDict().size(), 2u);

  // An object without tax names leaves only the register's own setting.
  c.Deinit();
  S().Replies["GetTables"] = U16(R"({"mean_of_payment":{"1":"Нал"}})");
  ASSERT_TRUE(c.Init(kRow));
  EXPECT_EQ(c.TaxDict(), (TTaxDict{{"0", "Из настроек ККМ"}}));

  // A failed connection during the start keeps it too and does not fail it.
  c.Deinit();
  S().Replies["GetTables"] = U16(R"({"tax_name":{"5":"E"}})");
  // With Connect answering 0, GetTables is never called, yet Init still succeeds and the previous
  // single-entry dictionary stays.
  S().Answers["Connect"] = 0;
  S().Calls.clear();
  ASSERT_TRUE(c.Init(kRow));
  EXPECT_EQ(S().CallCount("GetTables"), 0);
  EXPECT_EQ(c.TaxDict().size(), 1u);
}

TEST_F(FiscalConnectorTest, AnotherIndexStopsTheFirstPlugin) {
  // Row 0's file is the same scripted library, so the same S() records its calls.
  PlacePlugin(SCRIPTREG_PATH, "Mockreg.so");  // the same scripted library as row 0
  TFiscalPluginConnector& c = Started();
  S().Calls.clear();
  // Switching rows first calls DeInit on the running plug-in, then starts it again with row 0's
  // section in LoadSettings.
  ASSERT_TRUE(c.Init(0));
  ASSERT_GE(S().Calls.size(), 2u);
  EXPECT_EQ(S().Calls[0], "DeInit");
  EXPECT_EQ(S().Calls[1].rfind("Init ", 0), 0u);
  EXPECT_EQ(c.FRIndex(), 0);
  EXPECT_NE(S().LastCall("LoadSettings").find("Mockreg"), std::string::npos);
}

TEST_F(FiscalConnectorTest, StartFailuresShowTheirBoxesAndAreUndoneBeforeTheNextStart) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);

  // A refused plug-in Init produces a box naming the row's display name and the library path.
  S().Answers["Init"] = 0;
  EXPECT_FALSE(c.Init(kRow));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text,
            "Не удалось инициализировать модуль работы с ФР [Штрих (Драйвер версии 4.13 и выше)]\r\n[" + plugin_ + "]");
  EXPECT_EQ(ui_.Boxes[0].Caption, kInitCaption);
  EXPECT_FALSE(c.Inited());

  S().Answers["Init"] = 1;
  // A refused LoadSettings stops the start before Connect and leaves the register disabled.
  S().Answers["LoadSettings"] = 0;
  S().Calls.clear();
  EXPECT_FALSE(c.Init(kRow));
  ASSERT_EQ(ui_.Boxes.size(), 2u);
  EXPECT_EQ(ui_.Boxes[1].Text, "Не удалось загрузить настройки ФР");
  EXPECT_EQ(ui_.Boxes[1].Caption, kInitCaption);
  EXPECT_FALSE(c.Inited());
  EXPECT_TRUE(c.FRDisabled());
  EXPECT_EQ(S().CallCount("Connect"), 0);

  // The plug-in started by the failed attempt is stopped before the next one.
  S().Answers["LoadSettings"] = 1;
  S().Calls.clear();
  // The plug-in left started by the failed attempt gets DeInit first. A successful start adds no
  // box.
  EXPECT_TRUE(c.Init(kRow));
  ASSERT_GE(S().Calls.size(), 2u);
  EXPECT_EQ(S().Calls[0], "DeInit");
  EXPECT_EQ(S().Calls[1].rfind("Init ", 0), 0u);
  EXPECT_EQ(ui_.Boxes.size(), 2u);
}

TEST_F(FiscalConnectorTest, BindingFailureGoesIntoTheBoxAndUnloads) {
  // The broken library lacks the SetCashierName export. Its binding error becomes the box text,
  // and the library is unloaded.
  script_.reset();
  const std::string path = PlacePlugin(SCRIPTREG_BROKEN_PATH, "Tallyhost.so");
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  EXPECT_FALSE(c.Init(kRow));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  EXPECT_EQ(ui_.Boxes[0].Text, "Function [SetCashierName] not found in library");
  EXPECT_EQ(ui_.Boxes[0].Caption, kInitCaption);
  EXPECT_FALSE(c.Inited());
  EXPECT_FALSE(test::LibraryIsLoaded(path));
  EXPECT_FALSE(FiscalLibApi().HasLibrary());
}

TEST_F(FiscalConnectorTest, ConnectCachesTheLawFlagAndShowsQueuedMessages) {
  TFiscalPluginConnector& c = Started();
  // Each queued message is text, its length in UTF-16 units (15 here), and a code.
  S().Messages["Connect"] = {{U16("Нет связи с ОФД"), 15, 7}};
  EXPECT_TRUE(c.Connect());
  // Connect() without an argument passes 10, while the start sequence passes 5.
  EXPECT_EQ(S().LastCall("Connect"), "Connect 10");
  EXPECT_TRUE(c.Connected());
  EXPECT_TRUE(c.Is54FZ());
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  // A shown message is followed by CRLF and uses the work caption.
  EXPECT_EQ(ui_.Boxes[0].Text, "Нет связи с ОФД\r\n");
  EXPECT_EQ(ui_.Boxes[0].Caption, kWorkCaption);

  S().Calls.clear();
  // When already connected, Connect returns true without a plug-in call, whatever the argument.
  EXPECT_TRUE(c.Connect(3));  // already connected
  EXPECT_TRUE(S().Calls.empty());

  // The answer changes while disconnected, but Is54FZ keeps the value cached at the last
  // connection until Connect reads it again.
  S().Answers["Is54FZ"] = 0;
  EXPECT_TRUE(c.Disconnect());
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Is54FZ());  // cached until the next connection
  EXPECT_TRUE(c.Connect(2));
  EXPECT_FALSE(c.Is54FZ());
  // With the flag now false, NeedDigitalReceipt is false too.
  EXPECT_FALSE(c.NeedDigitalReceipt());
}

TEST_F(FiscalConnectorTest, MessagesOfOneCloseMakeOneBoxAndCodesZeroAndMinusOneNone) {
  TFiscalPluginConnector& c = Online();
  // Codes 0 and -1 are dropped, while every other code, -9999 included, is queued or shown.
  S().Messages["OpenCheck"] = {{U16("Открыт"), 6, 0}, {U16("Первое"), 6, 12}};
  S().Messages["PrintString"] = {{U16("Смена превысила 24 часа"), 23, -1}};
  S().Messages["CloseCheck"] = {{U16("Второе"), 6, -9999}, {U16("Третье"), 6, 3}};
  ASSERT_TRUE(c.OpenCheck(true, 1, 1, 0, ""));
  ASSERT_TRUE(c.PrintString("строка", false));
  EXPECT_TRUE(ui_.Boxes.empty());
  // Only "Первое" is queued at this point: the OpenCheck and PrintString messages with codes 0 and
  // -1 were dropped.
  EXPECT_EQ(c.Messages().size(), 1u);
  ASSERT_TRUE(c.CloseCheck(100));
  ASSERT_EQ(ui_.Boxes.size(), 1u);
  // CloseCheck shows the queued messages and its own in one box, in order, each followed by CRLF,
  // and then empties the queue.
  EXPECT_EQ(ui_.Boxes[0].Text, "Первое\r\nВторое\r\nТретье\r\n");
  EXPECT_EQ(ui_.Boxes[0].Caption, kWorkCaption);
  EXPECT_EQ(ui_.Boxes[0].Kind, kMbIconError);
  EXPECT_TRUE(c.Messages().empty());

  // Only codes 0 and -1: nothing to show.
  S().Messages["CloseCheck"] = {{U16("Ноль"), 4, 0}, {U16("Смена"), 5, -1}};
  ASSERT_TRUE(c.CloseCheck(100));
  EXPECT_EQ(ui_.Boxes.size(), 1u);
}

// Within a page's call no box is shown: the register's messages go to the
// call's teller, a question is answered as a box closed with Escape, and a
// nested loop's own boxes (TOwnBoxesScope) and those after the call show as
// ever. Another thread's boxes are its own.
TEST_F(FiscalConnectorTest, WithinAPageCallItsBoxesAreToldNotShown) {
  TFiscalPluginConnector& c = Online();
  S().Messages["CloseCheck"] = {{U16("Бумага"), 6, 3}};
  std::vector<std::string> told;
  {
    // While this scope lives, boxes on this thread go to the lambda, which records them as
    // caption|text|kind.
    const TPageCallBoxes page([&](const std::string& text, const std::string& caption, int kind) {
      told.push_back(caption + "|" + text + "|" + std::to_string(kind));
    });
    ASSERT_TRUE(c.CloseCheck(100));
    EXPECT_TRUE(ui_.Boxes.empty());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::string(kWorkCaption) + "|Бумага\r\n|" + std::to_string(kMbIconError));
    // Each question is answered as a box closed with Escape would be: Ok gives IdOk, and every
    // other kind gives Cancel or No.
    const struct {
      int kind, answer;
    } kAnswers[] = {{kMbOk, kIdOk},
                    {kMbOkCancel, kIdCancel},
                    {kMbYesNo | kMbIconQuestion, kIdNo},
                    {kMbYesNoCancel | kMbIconQuestion, kIdCancel}};
    for (const auto& a : kAnswers) EXPECT_EQ(UIServices()->Notify("?", "q", a.kind), a.answer) << a.kind;
    // AskAmount gives no amount and adds nothing to told, so told reaches 5: one message plus four
    // notifications.
    EXPECT_EQ(UIServices()->AskAmount("?", "q", Money::Parse("5")), std::nullopt);
    EXPECT_TRUE(ui_.Boxes.empty());
    EXPECT_EQ(told.size(), 5u);
    {
      // TOwnBoxesScope lets boxes show normally even inside the page call.
      const TOwnBoxesScope own;
      UIServices()->Notify("свой", "q", kMbOk);
      EXPECT_EQ(ui_.Boxes.size(), 1u);
    }
    // The page scope belongs to this thread, so the other thread's box shows.
    std::thread([] { UIServices()->Notify("поток", "q", kMbOk); }).join();
    EXPECT_EQ(ui_.Boxes.size(), 2u);
    // Outside the inner scope the box is told again, not shown.
    UIServices()->Notify("снова", "q", kMbOk);
    EXPECT_EQ(ui_.Boxes.size(), 2u);
    EXPECT_EQ(told.size(), 6u);
  }
  // After the page scope ends, the same message shows as an ordinary box.
  ASSERT_TRUE(c.CloseCheck(100));
  ASSERT_EQ(ui_.Boxes.size(), 3u);
  EXPECT_EQ(ui_.Boxes[2].Text, "Бумага\r\n");
}

// Each operation gets one queued message named after the export it calls, with code 9. Operations
// marked shows display it at once; the others only queue it until ShowFiscalMessages.
TEST_F(FiscalConnectorTest, EveryOperationThatShowsMessagesShowsThem) {
  TFiscalPluginConnector& c = Online();
  const nlohmann::json obj = {{"a", 1}};
  struct Case {
    const char* name;
    std::function<void()> call;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"CancelCheck", [&] { c.CancelCheck(); }, true},
      {"AddBankAgentData", [&] { c.AddBankAgentData(&obj); }, true},
      {"OpenShift", [&] { c.OpenShift(""); }, true},
      {"CashIncome", [&] { c.CashIncome(1); }, true},
      {"CashOutcome", [&] { c.CashOutcome(1); }, true},
      {"XReport", [&] { c.XReport(); }, true},
      {"ZReport", [&] { c.ZReport(0); }, true},
      {"CutPaper", [&] { c.CutPaper(); }, true},
      {"OpenCashBox", [&] { c.OpenCashBox(0); }, true},
      {"GetLastDocNumber", [&] { c.GetLastDocNumber(); }, true},
      {"GetLastDocData", [&] { c.GetLastDocData(); }, true},
      {"GetSmallXReport", [&] { c.GetSmallXReport(); }, true},
      {"GetXReport", [&] { c.GetXReport(); }, true},
      {"GetTables", [&] { c.GetTables(2); }, true},
      {"GetOFDData", [&] { c.GetOFDData(); }, true},
      {"GetSmallOFDData", [&] { c.GetSmallOFDData(); }, true},
      {"RegisterOperation", [&] { c.RegisterOperation("n", 1, 1, 1, &obj); }, false},
      {"IsFiscalReady", [&] { c.IsFiscalReady(); }, false},
      {"GetFullStatus", [&] { c.UpdateKKMInfo(); }, false},
      {"SetCashierName", [&] { c.SetCashierName("c"); }, false},
      {"ReceiptBufferOpen", [&] { c.ReceiptBufferOpen(); }, false},
      {"CutPaperAfterClose", [&] { c.CutPaperAfterClose(); }, false},
      {"GetPaperWidth", [&] { c.GetPaperWidth(); }, false},
  };
  for (const Case& k : cases) {
    S().Messages.clear();
    // The names are ASCII, so the count equals the name's length in UTF-16 units.
    S().Messages[k.name] = {{U16(k.name), static_cast<int32_t>(std::string(k.name).size()), 9}};
    ui_.Boxes.clear();
    k.call();
    // Exactly one call confirms which export the method uses; UpdateKKMInfo, for instance, calls
    // GetFullStatus.
    EXPECT_EQ(S().CallCount(k.name), 1) << k.name;
    EXPECT_EQ(ui_.Boxes.size(), k.shows ? 1u : 0u) << k.name;
    if (!k.shows) {
      c.ShowFiscalMessages();
      ASSERT_EQ(ui_.Boxes.size(), 1u) << k.name;
    }
    EXPECT_EQ(ui_.Boxes[0].Text, std::string(k.name) + "\r\n");
  }
}

TEST_F(FiscalConnectorTest, DisconnectedOperationsAnswerTheirRefusalAndLogIt) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  // Runs before Init and again after Init without Connect. Each operation returns its refusal
  // value (-1, an empty object, no value, 0 or false) without a plug-in call or a box.
  auto check = [&](const char* when) {
    S().Calls.clear();
    EXPECT_EQ(c.GetLastDocNumber(), -1) << when;
    const TJsonResult small = c.GetSmallXReport();
    ASSERT_TRUE(small.has_value()) << when;
    EXPECT_EQ(*small, nlohmann::json::object());
    EXPECT_EQ(*c.GetXReport(), nlohmann::json::object());
    EXPECT_FALSE(c.GetLastDocData().has_value());
    EXPECT_EQ(c.OpenShift("d"), 0);
    EXPECT_FALSE(c.OpenCheck(true, 1, 1, 0, ""));
    EXPECT_FALSE(c.CloseCheck(1));
    EXPECT_FALSE(c.UpdateKKMInfo());
    EXPECT_TRUE(S().Calls.empty()) << when;
    EXPECT_TRUE(ui_.Boxes.empty()) << when;
  };
  check("before Init");
  ASSERT_TRUE(c.Init(kRow));
  check("after Init");
  const std::string log = MainLog();
  // The log is checked once after both rounds. The last-document query logs as FRGetLastDocData.
  for (const char* command : {"GetLastDocNumber", "GetSmallXReport", "GetXReport", "FRGetLastDocData", "OpenShift",
                              "OpenCheck", "CloseCheck", "UpdateKKMInfo"})
    EXPECT_NE(log.find(std::string("Попытка выполнить комманду [") + command + "] при отключенном ФР"),
              std::string::npos)
        << command;
}

TEST_F(FiscalConnectorTest, OperationsThatNeedInitShowTheBoxBeforeIt) {
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  c.SetInteractive(true);
  // The address is set before Init. By the end it is empty, so it is not kept.
  c.SetDigitalReceiptAddress("client@example.org");
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t refused;
  };
  const std::vector<Case> cases = {
      {"Connect", [&] { return c.Connect(); }, 0},
      {"Disconnect", [&] { return c.Disconnect(); }, 0},
      {"LoadSettings", [&] { return c.LoadSettings(nullptr); }, 0},
      {"GetTables", [&] { return c.GetTables(16).has_value(); }, 0},
      {"GetOFDData", [&] { return c.GetOFDData().has_value(); }, 0},
      {"GetSmallOFDData", [&] { return c.GetSmallOFDData().has_value(); }, 0},
      {"SendDigitalReceipt", [&] { return c.SendDigitalReceipt("x"); }, 0},
      {"SetCashierName", [&] { return c.SetCashierName("x"); }, 0},
      {"ReceiptBufferOpen", [&] { return c.ReceiptBufferOpen(); }, 0},
      {"ReceiptBufferClose", [&] { return c.ReceiptBufferClose(); }, 0},
      {"CutPaperAfterClose", [&] { return c.CutPaperAfterClose(); }, 0},
      {"GetPaperWidth", [&] { return c.GetPaperWidth(); }, 40},
      {"ShowProperties", [&] { return c.ShowProperties(); }, 0},
      {"IsConnected", [&] { return c.IsConnected(); }, 0},
      {"GetDateTime", [&] { return static_cast<int64_t>(c.GetDateTime()); }, 0},
      {"SetDateTime", [&] { return c.SetDateTime(45000); }, 0},
  };
  for (const Case& k : cases) {
    ui_.Boxes.clear();
    EXPECT_EQ(k.call(), k.refused) << k.name;
    ASSERT_EQ(ui_.Boxes.size(), 1u) << k.name;
    EXPECT_EQ(ui_.Boxes[0].Text, kNotInited);
    EXPECT_EQ(ui_.Boxes[0].Caption, kWorkCaption);
  }
  EXPECT_TRUE(c.DigitalReceiptAddress().empty());
  EXPECT_TRUE(S().Calls.empty());
  EXPECT_FALSE(c.Is54FZ());
}

TEST_F(FiscalConnectorTest, DigitalReceiptAddressGoesWithEveryReceiptUntilTheBufferCloses) {
  TFiscalPluginConnector& c = Online();
  c.SetDigitalReceiptAddress("+79990001122");
  // The address is sent on each OpenCheck attempt, the refused one included, so there are two
  // sends after two attempts.
  S().Answers["OpenCheck"] = 0;
  EXPECT_FALSE(c.OpenCheck(true, 1, 1, 0, ""));
  S().Answers["OpenCheck"] = 1;
  EXPECT_TRUE(c.OpenCheck(true, 1, 1, 0, ""));
  EXPECT_EQ(S().CallCount("SendDigitalReceipt"), 2);
  // Recorded as the address in brackets followed by its length, here 12 units.
  EXPECT_EQ(S().LastCall("SendDigitalReceipt"), "SendDigitalReceipt [+79990001122] 12");
  // Closing the buffer clears the address, so the next receipt sends nothing.
  EXPECT_TRUE(c.ReceiptBufferClose());
  EXPECT_TRUE(c.DigitalReceiptAddress().empty());
  EXPECT_TRUE(c.OpenCheck(true, 1, 1, 0, ""));
  EXPECT_EQ(S().CallCount("SendDigitalReceipt"), 2);
}

TEST_F(FiscalConnectorTest, RegisterInformationAndReports) {
  TFiscalPluginConnector& c = Online();
  S().Replies["GetFullStatus"] = U16(R"({"ModelName":"Штрих-М","INN":"7700000000"})");
  EXPECT_TRUE(c.UpdateKKMInfo());
  EXPECT_EQ(c.KKMInfo()["ModelName"], "Штрих-М");
  // An array reply makes UpdateKKMInfo false and resets the info to an empty object.
  S().Replies["GetFullStatus"] = U16("[1]");
  EXPECT_FALSE(c.UpdateKKMInfo());
  EXPECT_EQ(c.KKMInfo(), nlohmann::json::object());

  S().Replies["GetSmallXReport"] = U16(R"({"cash_in_kkm":150.5,"total_shift_amount":300})");
  const TJsonResult small = c.GetSmallXReport();
  ASSERT_TRUE(small.has_value());
  EXPECT_DOUBLE_EQ((*small)["cash_in_kkm"].get<double>(), 150.5);
  S().Replies["GetXReport"] = U16("5");
  // While connected, a non-object reply gives no value. While disconnected, the same call gives an
  // empty object.
  EXPECT_FALSE(c.GetXReport().has_value());  // connected: no object is none

  S().Answers["GetLastDocNumber"] = 17;
  EXPECT_EQ(c.GetLastDocNumber(), 17);
  S().Answers["GetPaperWidth"] = 57;
  EXPECT_EQ(c.GetPaperWidth(), 57);
  S().Replies["GetDateTime"] = U16("2023-12-31 23:59:58");
  // The reply "YYYY-MM-DD hh:mm:ss" is parsed into the same value EncodeDateTime gives.
  EXPECT_DOUBLE_EQ(c.GetDateTime(), EncodeDateTime(2023, 12, 31, 23, 59, 58));
  EXPECT_TRUE(c.IsConnected());
}

TEST_F(FiscalConnectorTest, DeinitStopsThePluginAndDisablesTheRegister) {
  TFiscalPluginConnector& c = Online();
  EXPECT_TRUE(c.Deinit());
  // Deinit from a connected state disconnects first, then stops, and unloads the library.
  EXPECT_EQ(S().Calls, (std::vector<std::string>{"Disconnect", "DeInit"}));
  EXPECT_FALSE(c.Inited());
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.FRDisabled());
  EXPECT_FALSE(FiscalLibApi().HasLibrary());
  // A second Deinit with nothing started still returns true.
  EXPECT_TRUE(c.Deinit());
}

TEST_F(FiscalConnectorTest, DestroyingTheConnectorStopsTheRegister) {
  Online();
  TFiscalPluginConnector::DestroyInstance();
  // Destroying the singleton issues the same stop sequence as Deinit.
  EXPECT_EQ(S().Calls, (std::vector<std::string>{"Disconnect", "DeInit"}));
  // A fresh connector starts from scratch.
  TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
  EXPECT_FALSE(c.Inited());
  // The new instance reports FRIndex -1, meaning no row chosen.
  EXPECT_EQ(c.FRIndex(), -1);
  EXPECT_TRUE(c.FRDisabled());
}

}  // namespace
}  // namespace tp
