// The card connector host over the scripted card connector, printing its
// slips on the scripted fiscal plug-in.
#include <dlfcn.h>

#include <functional>

#include "cardfake/cardfake_state.h"
#include "foundation/ini_helpers.h"
#include "foundation/json_writer.h"
#include "operations/pay_card_processor.h"
#include "operations_fixture.h"

namespace tp {
namespace {

using std::chrono::milliseconds;
using test::TScriptreg;

// Records what the wait window was told.
class TWaitRecorder : public IWaitForm {
 public:
  // OnText runs before the text is stored. When a test hook throws, Text and Events still hold the
  // previous text, not the one that was refused.
  void SetText(const std::string& Text, bool WordWrap) override {
    if (OnText) OnText(Text);
    this->Text = Text;
    // The "text+wrap:" prefix marks word-wrapped texts. The tests keep only the events with that
    // prefix when they compare shown messages.
    Events.push_back(std::string(WordWrap ? "text+wrap:" : "text:") + Text);
  }
  void SetShowCancelButton(bool Value) override { Events.push_back(Value ? "cancel:on" : "cancel:off"); }
  void Show() override {
    Visible = true;
    Events.push_back("show");
  }
  // Visible tells whether the window was hidden again. The tests check it after operations that
  // ended in an error.
  void Hide() override {
    Visible = false;
    Events.push_back("hide");
  }
  std::vector<std::string> Events;
  std::string Text;
  bool Visible = false;
  std::function<void(const std::string&)> OnText;
};

// Gives the processor the recording wait window. OnPump lets a test act while an operation runs,
// since the processor pumps the UI during its work.
class TCardUI : public test::TRecordingUI {
 public:
  IWaitForm* WaitForm() override { return &Wait; }
  void Pump() override {
    TRecordingUI::Pump();
    if (OnPump) OnPump();
  }
  TWaitRecorder Wait;
  std::function<void()> OnPump;
};

// The fake connector held open by the test, so its state lives across the
// host's loads and unloads.
class TCardfake {
 public:
  // Resets the fake's state to its defaults, so scripts, requests and counters left by an earlier
  // test are gone.
  TCardfake() {
    handle_ = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto fn = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(handle_, "CardfakeState"));
    if (!fn) throw std::runtime_error("CardfakeState missing");
    // The state is reached through the library's exported function. All access goes through this
    // pointer, which stays valid while the handle is open.
    state_ = fn();
    *state_ = sim::TCardfakeState();
  }
  ~TCardfake() { ::dlclose(handle_); }
  TCardfake(const TCardfake&) = delete;
  TCardfake& operator=(const TCardfake&) = delete;
  sim::TCardfakeState& State() const { return *state_; }

 private:
  void* handle_ = nullptr;
  sim::TCardfakeState* state_ = nullptr;
};

// The box text expected when a slip fails to print and the payment is cancelled.
const char kSlipFailed[] =
    "Не удалось распечатать чек POS терминала\r\nОперация отменена!\r\n\r\nУстраните проблему и повторите оплату.";

class PayCardTest : public test::OperationsTest {
 protected:
  // The base SetUp registers ui_, and this replaces it with ui_card_, which also provides the wait
  // window. Dualbridge.so and Microbridge.so both link to the fake connector.
  void SetUp() override {
    OperationsTest::SetUp();
    SetUIServices(&ui_card_);
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().AppPath + "PlasticPlg/"));
    Place(CARDFAKE_PATH, "Dualbridge.so");
    Place(CARDFAKE_PATH, "Microbridge.so");
    fake_ = std::make_unique<TCardfake>();
    // The scripted register prints the slips. It reports a paper width of 12, so the slips are
    // padded to 12 characters.
    PlacePlugin(SCRIPTREG_PATH, "Tallyhost.so");
    script_ = std::make_unique<TScriptreg>(SCRIPTREG_PATH);
    (*script_)->Answers["GetPaperWidth"] = 12;
    Settings("Type", "0");
    Settings("TerminalID", "00012345");
  }
  void TearDown() override {
    // Both singletons are destroyed before the test's own handles to the plug-ins close, then the
    // base TearDown runs.
    TPayCardProcessor::DestroyInstance();
    TFiscalPluginConnector::DestroyInstance();
    script_.reset();
    fake_.reset();
    OperationsTest::TearDown();
  }

  // The same as PlacePlugin but into PlasticPlg/, and it stops the test when linking fails.
  void Place(const std::string& built, const std::string& name) {
    const std::string target = GlobalVars().AppPath + "PlasticPlg/" + name;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(built, target, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  static void Settings(const std::string& key, const std::string& value) {
    WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", key, value);
  }

  sim::TCardfakeState& F() { return fake_->State(); }
  sim::TScriptregState& R() { return **script_; }
  // Queues one reply for method, written compactly with non-ASCII characters escaped. Every
  // ordinary reply uses -1 for the second field; GarbageRepliesCountAsFailure varies it.
  void Script(const std::string& method, const nlohmann::json& reply, std::vector<sim::TCardMessage> messages = {}) {
    F().Scripts[method].push_back({reply.dump(-1, ' ', true), -1, std::move(messages)});
  }

  // A started binding that prints on a started register.
  TPayCardProcessor& Ready() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    EXPECT_TRUE(fr.Init(1));
    TPayCardProcessor& p = TPayCardProcessor::GetInstance();
    p.SetFiscalProccesor(&fr);
    p.SetSleep([this](milliseconds d) { sleeps_.push_back(d); });
    EXPECT_TRUE(p.Init());
    R().Calls.clear();
    ui_card_.Wait.Events.clear();
    return p;
  }

  // The non-fiscal documents printed: their lines, without the padding.
  std::vector<std::vector<std::string>> Documents() const {
    std::vector<std::vector<std::string>> docs;
    for (const std::string& c : (**script_).Calls) {
      if (c == "OpenCheck 0 0 -1 0 [] 0") {
        docs.emplace_back();
      } else if (c.rfind("PrintString [", 0) == 0 && !docs.empty()) {
        // Skips the 13 characters of "PrintString [" and keeps the text up to the last "] ". The
        // trailing spaces, which are the padding to paper width, are removed next.
        std::string line = c.substr(13, c.rfind("] ") - 13);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        docs.back().push_back(line);
      }
    }
    return docs;
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> r;
    for (const std::string& text : fake_->State().Requests) r.push_back(JsonParse(text));
    return r;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TCardUI ui_card_;
  std::unique_ptr<TCardfake> fake_;
  std::unique_ptr<TScriptreg> script_;
  std::vector<milliseconds> sleeps_;
};

// The client slip uses CRLF and the cashier slip uses LF with a trailing newline. Both split into
// two printed lines and no empty line.
const nlohmann::json kApproved = {{"rc", 0},
                                  {"Amount", 1234.5},
                                  {"display_msg", "ОДОБРЕНО"},
                                  {"card_type", "VISA"},
                                  {"pan", "4111********1111"},
                                  {"reference_number", "123456789012"},
                                  {"text_response", "APPROVED"},
                                  {"response_code_host", "00"},
                                  {"terminal_id", "00012345"},
                                  {"auth_code", "A1B2C3"},
                                  {"card_owner", "IVANOV/IVAN"},
                                  {"client_receipt", "ОПЛАТА\r\nКЛИЕНТ"},
                                  {"cashier_receipt", "ОПЛАТА\nКАССИР\n"}};

// Each failure is logged as the common prefix plus a reason, and none of them shows a box.
TEST_F(PayCardTest, InitRefusesWrongSettingsAndBrokenLibraries) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string line;
  };
  const std::string prefix = "Не удалось инициализировать модуль работы с POS терминалом для палстиковых карт. ";
  const std::vector<Case> cases = {
      {"type 2", [] { Settings("Type", "2"); }, "Не верные настройки."},
      {"no type", [] { EraseIniSection(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal"); },
       "Не верные настройки."},
      {"no file", [] { std::filesystem::remove(GlobalVars().AppPath + "PlasticPlg/Dualbridge.so"); },
       "Отсутствует плагин."},
      {"no library",
       [] {
         // The link goes first: writing through it would damage the built library.
         const std::string path = GlobalVars().AppPath + "PlasticPlg/Dualbridge.so";
         std::filesystem::remove(path);
         WriteFile(path, "not a library");
       },
       "Не удалось загрузить плагин."},
      {"other exports", [this] { Place(SCRIPTREG_PATH, "Dualbridge.so"); }, "Отсутствуют необходимые функции."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case spoiled the settings or the link, so both are restored first.
    Settings("Type", "0");
    Place(CARDFAKE_PATH, "Dualbridge.so");
    c.prepare();
    TPayCardProcessor& p = TPayCardProcessor::GetInstance();
    EXPECT_FALSE(p.Init());
    EXPECT_NE(MainLog().find(prefix + c.line), std::string::npos);
    EXPECT_TRUE(ui_card_.Boxes.empty());
    // A fresh processor for each case.
    TPayCardProcessor::DestroyInstance();
  }
  // No case got as far as handing the settings to the connector.
  EXPECT_TRUE(F().Settings.empty());
}

// The settings go over as one JSON object. Baud 115200 is added whenever Port is given, and
// DebugLog "0" becomes false.
TEST_F(PayCardTest, InitHandsOverTheSettingsAndReadsTheLowByte) {
  Settings("Port", "COM3");
  Settings("MMPath", "C:\\UCS\\");
  Settings("DebugLog", "0");
  TPayCardProcessor& p = TPayCardProcessor::GetInstance();
  EXPECT_TRUE(p.Init());
  // ConfID is the configured Type.
  EXPECT_EQ(p.ConfID(), 0);
  ASSERT_EQ(F().Settings.size(), 1u);
  EXPECT_EQ(JsonParse(F().Settings[0]),
            (nlohmann::json{{"SettFile", GlobalVars().ConfigPath + "Settings.ini"}, {"Port", "COM3"}, {"Baud", 115200},
                            {"MMPath", "C:\\UCS\\"}, {"TerminalID", "00012345"}, {"DebugLog", false}}));
  // The connector receives the UI's window handle.
  EXPECT_EQ(F().AppHandle, ui_card_.Handle);

  // Without "Port" neither it nor "Baud" is passed; "DebugLog" defaults to true.
  // An answer whose low byte is 0 is a failed start, whatever the upper bytes.
  EraseIniSection(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal");
  Settings("Type", "1");
  // Makes the fake's start answer with 0 in its low byte, which is taken as a failed start.
  F().InitFails = true;
  EXPECT_FALSE(p.Init());
  // ConfID follows the new Type even though the start failed.
  EXPECT_EQ(p.ConfID(), 1);
  EXPECT_EQ(JsonParse(F().Settings.back()),
            (nlohmann::json{{"SettFile", GlobalVars().ConfigPath + "Settings.ini"}, {"TerminalID", ""},
                            {"DebugLog", true}}));
  // The earlier successful start was stopped before the new one. The Deinit call then stops the
  // connector again, making 2, and unloads the library.
  EXPECT_EQ(F().DeinitCalls, 1);  // the first start was stopped first
  p.Deinit();
  EXPECT_EQ(F().DeinitCalls, 2);
  EXPECT_FALSE(p.Loaded());
}

TEST_F(PayCardTest, AnApprovedPaymentPrintsBothSlipsAndFillsTheCardData) {
  TPayCardProcessor& p = Ready();
  Script("pay", kApproved);
  // The stale content is replaced entirely, not merged.
  nlohmann::json card = {{"stale", true}};
  EXPECT_TRUE(p.Pay(Money::Parse("1234.50"), nlohmann::json::array({"p1", "p2"}), card, 0));

  ASSERT_EQ(Requests().size(), 1u);
  // The amount goes as a number and pay_id is passed through unchanged.
  EXPECT_EQ(Requests()[0], (nlohmann::json{{"method", "pay"}, {"Amount", 1234.5}, {"pay_id", {"p1", "p2"}}}));
  // Card data is renamed from the reply: reference_number to ref_num, text_response to resp_text,
  // response_code_host to resp_code, Amount to amount and terminal_id to pos_id. display_msg and
  // the two receipts are not copied.
  EXPECT_EQ(card, (nlohmann::json{{"card_type", "VISA"},
                                  {"pan", "4111********1111"},
                                  {"ref_num", "123456789012"},
                                  {"resp_text", "APPROVED"},
                                  {"resp_code", "00"},
                                  {"amount", 1234.5},
                                  {"pos_id", "00012345"},
                                  {"auth_code", "A1B2C3"},
                                  {"card_owner", "IVANOV/IVAN"}}));
  EXPECT_EQ(p.LastMsg(), "ОДОБРЕНО");
  // The client slip prints first, then the cashier slip. CRLF and LF both split lines.
  EXPECT_EQ(Documents(), (std::vector<std::vector<std::string>>{{"ОПЛАТА", "КЛИЕНТ"}, {"ОПЛАТА", "КАССИР"}}));
  // Lines padded to the paper width, slowly.
  EXPECT_EQ(R().LastCall("PrintString"), "PrintString [КАССИР      ] 12 0");
  // One 30 ms pause after each of the four printed lines.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(4, milliseconds(30)));
  EXPECT_EQ(R().CallCount("CloseCheck"), 2);
  // The slip's lines, escaped on one log line.
  EXPECT_NE(LogText("PlasticCashierReceipt").find("ОПЛАТА\\nКАССИР\\n"), std::string::npos);
  // The cancel button is turned off before the text is set and the window shown, and the window is
  // hidden at the end.
  EXPECT_EQ(ui_card_.Wait.Events,
            (std::vector<std::string>{"cancel:off",
                                      "text+wrap:Вставьте карту в терминал и следуйте инструкциям терминала.", "show",
                                      "hide"}));
  EXPECT_TRUE(ui_card_.Boxes.empty());
  EXPECT_FALSE(p.Busy());

  const std::string pay_log = LogText("PayCard");
  // The PayCard log frames each Exec with BEGIN and END and records the exact request text after
  // "[==>]".
  EXPECT_NE(pay_log.find("[TPayCardProcessor.Exec] [BEGIN]"), std::string::npos);
  EXPECT_NE(pay_log.find("[TPayCardProcessor.Exec] [==>] [" + F().Requests[0] + "]"), std::string::npos);
  EXPECT_NE(pay_log.find("[TPayCardProcessor.Exec] [END]"), std::string::npos);
}

TEST_F(PayCardTest, TheRequestTextIsCompactAndEscaped) {
  TPayCardProcessor& p = Ready();
  nlohmann::json reply;
  p.Exec({{"method", "cancel"}, {"ReferenceNumber", "№1"}, {"Amount", 10.25}}, reply);
  ASSERT_EQ(F().Requests.size(), 1u);
  const std::string& text = F().Requests[0];
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("\\u2116"), std::string::npos);
  EXPECT_EQ(text, JsonWrite(JsonParse(text), JsonOrder::Hash, true));
  // The fake records 100000 as the largest reply size the host offered.
  EXPECT_EQ(F().LastResponseMax, 100000);
  // With no script queued the fake answers {"rc":0,"msg":"Ok"}.
  EXPECT_EQ(reply, (nlohmann::json{{"rc", 0}, {"msg", "Ok"}}));
}

TEST_F(PayCardTest, AnAmountOffByAKopeckIsCancelledInTheTerminal) {
  TPayCardProcessor& p = Ready();
  nlohmann::json reply = kApproved;
  // One kopeck less than asked: the payment is taken back with an emergency cancel, and the card
  // data stays null.
  reply["Amount"] = 1234.49;
  Script("pay", reply);
  nlohmann::json card;
  EXPECT_FALSE(p.Pay(Money::Parse("1234.50"), nlohmann::json::array({"p1"}), card, 0));
  EXPECT_TRUE(card.is_null());
  EXPECT_EQ(F().Methods, (std::vector<std::string>{"pay", "emergencycancel"}));
  // The payment's slips were printed before the answer was looked at.
  EXPECT_EQ(Documents().size(), 2u);
  // The message and the log both name the amount the terminal reported.
  EXPECT_NE(p.LastMsg().find("1234.49"), std::string::npos);
  EXPECT_NE(MainLog().find("[TPayCardProcessor.Pay] Сумма операции в терминале [1234.49]"), std::string::npos);

  // An amount the double rounds to the same kopeck is the same amount.
  F().Scripts.clear();
  // 0.1 + 0.2 is 0.30000000000000004 as a double, which rounds to 30 kopecks and matches 0.30.
  reply["Amount"] = 0.1 + 0.2;
  Script("pay", reply);
  EXPECT_TRUE(p.Pay(Money::Parse("0.30"), nlohmann::json::array(), card, 0));
}

TEST_F(PayCardTest, AClientSlipThatFailsCancelsTheApprovedPayment) {
  TPayCardProcessor& p = Ready();
  Script("pay", kApproved);
  // Every PrintString answers 0, so the first slip line fails.
  R().Answers["PrintString"] = 0;
  nlohmann::json card;
  EXPECT_FALSE(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0));
  // The card data is filled before printing and is kept even though the payment is cancelled.
  EXPECT_EQ(card["resp_code"], "00");  // still filled
  EXPECT_EQ(F().Methods, (std::vector<std::string>{"pay", "emergencycancel"}));
  // No cashier slip: only the client's document was opened, and nothing logged.
  EXPECT_EQ(Documents(), (std::vector<std::vector<std::string>>{{"ОПЛАТА", "КЛИЕНТ"}}));
  EXPECT_EQ(LogText("PlasticCashierReceipt").find("КАССИР"), std::string::npos);
  // The two messages: on the wait window and in a box.
  EXPECT_EQ(ui_card_.Wait.Text,
            "Сообщение от терминала\r\nНе удалось распечатать чек POS терминала\r\nОперация отменена.");
  ASSERT_EQ(ui_card_.Boxes.size(), 1u);
  EXPECT_EQ(ui_card_.Boxes[0].Text, kSlipFailed);
  EXPECT_EQ(ui_card_.Boxes[0].Caption, "Ошибка при оплате картой");
  EXPECT_EQ(ui_card_.Boxes[0].Kind, kMbIconError);
  EXPECT_FALSE(ui_card_.Wait.Visible);
}

// An emergency cancel the terminal approves for another amount than the
// charge took undid something else: its outcome for the charge is not
// known, and both amounts are named.
TEST_F(PayCardTest, AnEmergencyCancelOfAnotherAmountIsNotTheChargesUndo) {
  TPayCardProcessor& p = Ready();
  // Begin hands out record numbers 1, 2, and so on, and End keeps each outcome in order.
  struct TKept : ICardOpJournal {
    std::int64_t Begin(std::int64_t, const std::string&, Money) override { return ++n; }
    void End(std::int64_t, TCardOutcome Outcome, const nlohmann::json&) override { outcomes.push_back(Outcome); }
    std::int64_t n = 0;
    std::vector<TCardOutcome> outcomes;
  } kept;
  p.SetJournal(&kept);
  Script("pay", kApproved);
  // The cancel is approved for 55.00, not the charged 1234.50, so it does not count as undoing the
  // charge.
  Script("emergencycancel", {{"rc", 0}, {"Amount", 55.0}});
  R().Answers["PrintString"] = 0;
  nlohmann::json card;
  EXPECT_FALSE(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0));
  // The charge's record ends Done and the cancel's ends Unknown.
  EXPECT_EQ(kept.outcomes, (std::vector<TCardOutcome>{TCardOutcome::Done, TCardOutcome::Unknown}));
  EXPECT_TRUE(p.CancelRefused());
  EXPECT_EQ(p.LastOutcome(), TCardOutcome::Unknown);
  EXPECT_NE(p.LastMsg().find("Результат отмены операции не известен"), std::string::npos) << p.LastMsg();
  EXPECT_NE(p.LastMsg().find("Терминал отменил операцию на сумму 55.00 вместо 1234.50"), std::string::npos)
      << p.LastMsg();
  ASSERT_EQ(ui_card_.Boxes.size(), 1u);
  // The box does not claim the operation was cancelled. It says this payment's payments wait for
  // an answer.
  EXPECT_EQ(ui_card_.Boxes[0].Text.find("Операция отменена"), std::string::npos) << ui_card_.Boxes[0].Text;
  EXPECT_NE(ui_card_.Boxes[0].Text.find("До ответа платежи этой оплаты не проводятся."), std::string::npos);
  // The journal is detached before kept goes out of scope at the end of the test.
  p.SetJournal(nullptr);
}

TEST_F(PayCardTest, AnErrorDuringPaymentEndsInABoxByTheCardData) {
  TPayCardProcessor& p = Ready();
  struct Case {
    std::string what, fails_on;
    bool result;
    std::string box;
  };
  // The first throw comes from the first wait text, before the terminal is asked, so Pay is false.
  // The second comes from the terminal message after an approval, so Pay stays true. The box ends
  // with the exception's own text after CRLF.
  const std::vector<Case> cases = {
      {"before the terminal was asked", "Вставьте карту", false,
       "При оплате картой произошла ошибка\r\nВероятно денеги с карты не списались\r\nПлатежи будут проведены не "
       "будут\r\nокно"},
      {"after an approval", "Сообщение от терминала\r\nНе удалось", true,
       "При оплате картой произошла ошибка\r\nВероятно произошло списание денег с карты\r\nПлатежи будут "
       "проведены\r\nокно"},
  };
  Script("pay", kApproved);
  // A failed client slip produces the "Сообщение от терминала\r\nНе удалось" text that the second
  // case throws on.
  R().Answers["PrintString"] = 0;  // so that an approval ends in the terminal message
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_card_.Boxes.clear();
    ui_card_.Wait.OnText = [&](const std::string& text) {
      // rfind at position 0 tests whether the text starts with fails_on.
      if (text.rfind(c.fails_on, 0) == 0) throw std::runtime_error("окно");
    };
    nlohmann::json card;
    EXPECT_EQ(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0), c.result);
    ASSERT_EQ(ui_card_.Boxes.size(), 1u);
    EXPECT_EQ(ui_card_.Boxes[0].Text, c.box);
    EXPECT_EQ(ui_card_.Boxes[0].Caption, "Ошибка при оплате картой");
    EXPECT_FALSE(ui_card_.Wait.Visible);
    EXPECT_FALSE(p.Busy());
  }
  const std::string log = MainLog();
  // The exception's text and both results are logged.
  EXPECT_NE(log.find("[TPayCardProcessor.Pay] [окно]"), std::string::npos);
  EXPECT_NE(log.find("[TPayCardProcessor.Pay] Result: [False]"), std::string::npos);
  EXPECT_NE(log.find("[TPayCardProcessor.Pay] Result: [True]"), std::string::npos);
}

TEST_F(PayCardTest, ADeclinedPaymentPrintsItsSlipsAndKeepsTheReason) {
  TPayCardProcessor& p = Ready();
  // rc -10 is a decline. Its slips are still printed, and no cancel is sent.
  Script("pay", {{"rc", -10}, {"display_msg", "ОТКАЗ"}, {"client_receipt", "ОТКАЗ"}, {"cashier_receipt", "ОТКАЗ"}});
  nlohmann::json card = {{"resp_code", "00"}};  // a stale approval
  EXPECT_FALSE(p.Pay(Money::Parse("10"), nlohmann::json::array(), card, 0));
  // The stale approval in card is cleared to null.
  EXPECT_TRUE(card.is_null());
  EXPECT_EQ(p.LastMsg(), "ОТКАЗ");
  EXPECT_EQ(Documents().size(), 2u);
  EXPECT_EQ(F().Methods, std::vector<std::string>{"pay"});
  EXPECT_TRUE(ui_card_.Boxes.empty());
}

TEST_F(PayCardTest, GarbageRepliesCountAsFailure) {
  TPayCardProcessor& p = Ready();
  struct Case {
    std::string what;
    sim::TCardScript script;
  };
  // Each reply fails both Pay and CheckConnect: one that is not an object, one whose rc is a
  // string "0" or a real 0.0, and the two cases with 0 and 8 in the second field.
  const std::vector<Case> cases = {
      {"not JSON", {"<html>no</html>", -1, {}}},
      {"an array", {"[0]", -1, {}}},
      {"rc as text", {R"({"rc":"0","Amount":10})", -1, {}}},
      {"rc as a fraction", {R"({"rc":0.0,"Amount":10})", -1, {}}},
      {"no count", {R"({"rc":0,"Amount":10})", 0, {}}},
      {"cut reply", {R"({"rc":0,"Amount":10})", 8, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    F().Scripts["pay"] = {c.script};
    F().Used.clear();
    F().Scripts["check_connect"] = {c.script};
    nlohmann::json card;
    EXPECT_FALSE(p.Pay(Money::Parse("10"), nlohmann::json::array(), card, 0));
    EXPECT_TRUE(card.is_null());
    EXPECT_EQ(p.CheckConnect(), "");
  }
  // A garbage reply never leads to an emergency cancel and prints nothing.
  EXPECT_EQ(F().Count("emergencycancel"), 0);
  EXPECT_TRUE(Documents().empty());
  EXPECT_TRUE(ui_card_.Boxes.empty());
}

TEST_F(PayCardTest, SlipsWithASignatureLineAndWithTheRegisterOff) {
  TPayCardProcessor& p = Ready();
  EXPECT_TRUE(p.PrintSlip("ЧЕК\r\nПОДПИСЬ КЛИЕНТА\r\n", false));
  // The slip opens and closes one document, and none of its lines is recorded through PrintString.
  EXPECT_EQ(Documents(), std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(R().CallCount("CloseCheck"), 1);
  // The register connected for the slip and disconnected after it.
  EXPECT_EQ(R().CallCount("Connect"), 1);
  EXPECT_EQ(R().CallCount("Disconnect"), 1);

  // A disabled register prints nothing and counts the slips as printed.
  R().Calls.clear();
  // With the register disabled, slips count as printed. A payment then succeeds without a single
  // register call and without a cancel.
  TFiscalPluginConnector::GetInstance().SetFRDisabled(true);
  EXPECT_TRUE(p.PrintSlip("ЧЕК", true));
  Script("pay", kApproved);
  nlohmann::json card;
  EXPECT_TRUE(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0));
  EXPECT_TRUE(R().Calls.empty());
  EXPECT_EQ(F().Count("emergencycancel"), 0);
  // So does a binding without a register.
  p.SetFiscalProccesor(nullptr);
  EXPECT_TRUE(p.PrintSlip("ЧЕК", false));
  // With no register bound, the slip width is 36.
  EXPECT_EQ(p.GetSlipWidth(), 36);

  // A register that does not connect fails the slip.
  TFiscalPluginConnector::GetInstance().SetFRDisabled(false);
  p.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
  // Connect answers 0, so the slip fails before any document is opened.
  R().Answers["Connect"] = 0;
  EXPECT_FALSE(p.PrintSlip("ЧЕК", false));
  EXPECT_EQ(R().CallCount("OpenCheck"), 0);
}

TEST_F(PayCardTest, ReportsPrintOnlyWhenAsked) {
  TPayCardProcessor& p = Ready();
  const nlohmann::json report = {{"rc", 0}, {"client_receipt", "ОТЧЕТ"}, {"cashier_receipt", "КОПИЯ ОТЧЕТА"}};
  Script("fullreport", report);
  Script("smallreport", report);
  // GetFullReport(false) returns the client text and prints nothing, but the cashier copy still
  // goes to the slip log.
  EXPECT_EQ(p.GetFullReport(false), "ОТЧЕТ");
  EXPECT_TRUE(Documents().empty());
  EXPECT_NE(LogText("PlasticCashierReceipt").find("КОПИЯ ОТЧЕТА"), std::string::npos);
  // With true, both texts print as two documents.
  EXPECT_EQ(p.GetSmallReport(true), "ОТЧЕТ");
  EXPECT_EQ(Documents(), (std::vector<std::vector<std::string>>{{"ОТЧЕТ"}, {"КОПИЯ ОТЧЕТА"}}));
  // Events[0] is "cancel:off", so Events[1] is the report's wait text.
  EXPECT_EQ(ui_card_.Wait.Events[1], "text+wrap:Подождите, идет печать отчета.");
}

TEST_F(PayCardTest, SlipOperationsTheirRequestsAndAnswers) {
  TPayCardProcessor& p = Ready();
  const nlohmann::json done = {{"rc", 0}, {"client_receipt", "КЛИЕНТ"}, {"cashier_receipt", "КАССИР"}};
  // Each of the five operations gets a reply with both slips.
  for (const char* m : {"cancel", "return", "closeshift", "emergencycancel", "check_connect"}) Script(m, done);
  EXPECT_EQ(p.Cancel(Money::Parse("99.9"), "A1", "R1"), "КЛИЕНТ");
  EXPECT_EQ(p.Return(Money::Parse("5"), "A2", "R2"), "КЛИЕНТ");
  EXPECT_TRUE(p.CloseShift());
  EXPECT_TRUE(p.EmergencyCancel());
  EXPECT_EQ(p.CheckConnect(), "КЛИЕНТ");
  const std::vector<nlohmann::json> r = Requests();
  ASSERT_EQ(r.size(), 5u);
  // A cancel sends the amount, authorization code and reference number. closeshift sends only its
  // method.
  EXPECT_EQ(r[0], (nlohmann::json{{"method", "cancel"}, {"Amount", 99.9}, {"AuthorizationCode", "A1"},
                                  {"ReferenceNumber", "R1"}}));
  EXPECT_EQ(r[1]["method"], "return");
  EXPECT_EQ(r[2], (nlohmann::json{{"method", "closeshift"}}));
  // Five operations with two slips each make ten documents.
  EXPECT_EQ(Documents().size(), 10u);
  // The emergency cancel's cashier slip is not logged.
  EXPECT_EQ(Count(LogText("PlasticCashierReceipt"), "КАССИР"), 4u);
  const std::vector<std::string> texts = {"Cледуйте инструкциям терминала оплаты.",
                                          "Cледуйте инструкциям терминала оплаты.", "Подождите, идет сверка итогов.",
                                          "Подождите, идет автоотмена платежа в терминале оплаты",
                                          "Подождите, идет проверка соединения."};
  std::vector<std::string> shown;
  for (const std::string& e : ui_card_.Wait.Events)
    if (e.rfind("text+wrap:", 0) == 0) shown.push_back(e.substr(10));
  EXPECT_EQ(shown, texts);

  // Refusals: empty or false, nothing printed; a failed connection check
  // keeps the bank's answer in the slip log.
  F().Scripts.clear();
  R().Calls.clear();
  const nlohmann::json refused = {{"rc", -10}, {"client_receipt", "X"}, {"response", {{"TextResponse", "НЕТ СВЯЗИ"}}}};
  for (const char* m : {"cancel", "return", "closeshift", "emergencycancel", "check_connect"}) Script(m, refused);
  EXPECT_EQ(p.Cancel(Money::Parse("1"), "", ""), "");
  EXPECT_EQ(p.Return(Money::Parse("1"), "", ""), "");
  EXPECT_FALSE(p.CloseShift());
  EXPECT_FALSE(p.EmergencyCancel());
  EXPECT_EQ(p.CheckConnect(), "");
  EXPECT_TRUE(Documents().empty());
  EXPECT_NE(LogText("PlasticCashierReceipt").find("НЕТ СВЯЗИ"), std::string::npos);
}

// What a refund or cancel the terminal carried out gave back: the amount its
// reply names; a reply that names none (no "Amount", 0, less, no number) is
// the amount asked, never a refund of nothing, and its record keeps no such
// amount. A charge whose approval names no amount is not taken.
TEST_F(PayCardTest, ARefundWhoseReplyNamesNoAmountGaveBackTheAmountAsked) {
  TPayCardProcessor& p = Ready();
  struct TKept : ICardOpJournal {
    std::int64_t Begin(std::int64_t, const std::string&, Money) override { return ++n; }
    // Keeps only the last record's reply, to check whether it holds an Amount.
    void End(std::int64_t, TCardOutcome, const nlohmann::json& Reply) override { last = Reply; }
    std::int64_t n = 0;
    nlohmann::json last;
  } kept;
  p.SetJournal(&kept);
  struct Case {
    const char* name;
    // A reply amount counts only when it is a positive number. Missing, 0, 0.0, negative and text
    // amounts all mean the 30.00 asked. Any positive number is taken as it stands, whether less,
    // more or equal.
    nlohmann::json amount;  // null: no "Amount"
    const char* given;
    bool kept;  // the record keeps the reply's amount
  } cases[] = {{"none", nullptr, "30.00", false},       {"zero", 0, "30.00", false},
               {"zero as a real", 0.0, "30.00", false}, {"negative", -5, "30.00", false},
               {"a text", "30", "30.00", false},        {"less", 4.0, "4.00", true},
               {"more", 35.5, "35.50", true},           {"equal", 30, "30.00", true}};
  for (const char* method : {"return", "cancel"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.name);
      nlohmann::json reply = {{"rc", 0}, {"client_receipt", "ЧЕК"}};
      if (!c.amount.is_null()) reply["Amount"] = c.amount;
      F().Scripts.clear();
      Script(method, reply);
      // Each return or cancel sends exactly one request and no follow-up cancel.
      const size_t sent = F().Methods.size();
      const std::string slip = std::string(method) == "return" ? p.Return(Money::Parse("30"), "A1", "R1")
                                                               : p.Cancel(Money::Parse("30"), "A1", "R1");
      EXPECT_EQ(slip, "ЧЕК");
      EXPECT_EQ(F().Methods.size(), sent + 1);
      EXPECT_EQ(p.LastOutcome(), TCardOutcome::Done);
      EXPECT_EQ(p.LastRefunded(), Money::Parse(c.given));
      // The record keeps Amount only when the reply's amount was used.
      EXPECT_EQ(kept.last.contains("Amount"), c.kept) << kept.last.dump();
    }
  // An answer lost with an amount of 0 in it: not known, and its record
  // names no amount either.
  F().Scripts.clear();
  // rc 1 with outcome "unknown" gives "" and an Unknown outcome. The record keeps the reference
  // number but drops the Amount of 0.
  Script("return", {{"rc", 1}, {"outcome", "unknown"}, {"Amount", 0}, {"reference_number", "123456789012"}});
  EXPECT_EQ(p.Return(Money::Parse("30"), "A1", "R1"), "");
  EXPECT_EQ(p.LastOutcome(), TCardOutcome::Unknown);
  EXPECT_EQ(kept.last.value("reference_number", ""), "123456789012");
  EXPECT_FALSE(kept.last.contains("Amount")) << kept.last.dump();
  p.SetJournal(nullptr);

  // An approval without an amount is not taken. It is cancelled, and the message marks the amount
  // as not stated.
  nlohmann::json untold = kApproved;
  untold.erase("Amount");
  F().Scripts.clear();
  Script("pay", untold);
  nlohmann::json card;
  EXPECT_FALSE(p.Pay(Money::Parse("1234.50"), nlohmann::json::array({"p1"}), card, 0));
  EXPECT_TRUE(card.is_null());
  EXPECT_EQ(F().Methods.back(), "emergencycancel");
  EXPECT_NE(p.LastMsg().find("[не указана]"), std::string::npos) << p.LastMsg();
}

// A charge approved for another amount than asked is cancelled for the
// amount its approval names; one that names none, for the charge's own amount
// (never 0.00): that is what the cancel's record and a lost cancel's message
// name. The charge goes as the record its caller prepared, the cancel as one
// of its own.
TEST_F(PayCardTest, AChargeApprovedWithoutAnAmountIsCancelledForItsOwnAmount) {
  TPayCardProcessor& p = Ready();
  struct TKept : ICardOpJournal {
    // Records the method and amount, plus "#N" when Prepared is positive. Pay's last argument, 7,
    // becomes the charge's prepared record, while the cancel begins as its own record with no
    // number.
    std::int64_t Begin(std::int64_t Prepared, const std::string& Method, Money Amount) override {
      begun.push_back(Method + " " + Amount.ToString(2) + (Prepared > 0 ? " #" + std::to_string(Prepared) : ""));
      return static_cast<std::int64_t>(begun.size());
    }
    void End(std::int64_t, TCardOutcome, const nlohmann::json&) override {}
    std::vector<std::string> begun;
  } kept;
  p.SetJournal(&kept);
  struct Case {
    const char* name;
    nlohmann::json amount;  // null: no "Amount"
    const char* cancelled;
  } cases[] = {{"none", nullptr, "1234.50"},
               {"zero", 0, "1234.50"},
               {"negative", -3, "1234.50"},
               {"a text", "1234.5", "1234.50"},
               {"less", 1000.0, "1000.00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json approved = kApproved;
    approved.erase("Amount");
    if (!c.amount.is_null()) approved["Amount"] = c.amount;
    F().Scripts.clear();
    Script("pay", approved);
    // The emergency cancel times out with an unknown outcome, so the lost-cancel message is what
    // names the amount.
    Script("emergencycancel", {{"rc", 1}, {"msg", "Timeout expiried []"}, {"outcome", "unknown"}});
    kept.begun.clear();
    ui_card_.Boxes.clear();
    nlohmann::json card;
    EXPECT_FALSE(p.Pay(Money::Parse("1234.50"), nlohmann::json::array({"p1"}), card, 7));
    EXPECT_EQ(kept.begun, (std::vector<std::string>{"pay 1234.50 #7", "emergencycancel " + std::string(c.cancelled)}));
    EXPECT_EQ(p.LastOutcome(), TCardOutcome::Unknown);
    const std::string told = "отмену операции на сумму " + std::string(c.cancelled);
    EXPECT_NE(p.LastMsg().find(told), std::string::npos) << p.LastMsg();
    ASSERT_EQ(ui_card_.Boxes.size(), 1u);
    EXPECT_NE(ui_card_.Boxes[0].Text.find(told), std::string::npos) << ui_card_.Boxes[0].Text;
    // The box never names a cancel of 0.00.
    EXPECT_EQ(ui_card_.Boxes[0].Text.find("на сумму 0.00"), std::string::npos) << ui_card_.Boxes[0].Text;
  }
  p.SetJournal(nullptr);
}

TEST_F(PayCardTest, ReceiptCopyAnswers) {
  TPayCardProcessor& p = Ready();
  // The four replies are used in order, one per call.
  F().Scripts["receiptcopy"] = {{R"({"rc":-1,"display_msg":"Нет чека"})", -1, {}},
                                {R"({"rc":-1,"display_msg":"Нет чека"})", -1, {}},
                                {R"({"rc":3,"display_msg":"Занят"})", -1, {}},
                                {R"({"rc":0,"client_receipt":"КОПИЯ"})", -1, {}}};
  // The first argument decides printing and the second becomes last_receipt. With rc -1 the
  // display message is returned, and with printing on it prints as one document.
  EXPECT_EQ(p.ReceiptCopy(false, true), "Нет чека");
  EXPECT_TRUE(Documents().empty());
  EXPECT_EQ(p.ReceiptCopy(true, false), "Нет чека");
  EXPECT_EQ(Documents(), std::vector<std::vector<std::string>>{{"Нет чека"}});
  // rc 3 gives "", and only rc 0 returns the client receipt.
  EXPECT_EQ(p.ReceiptCopy(true, true), "");
  EXPECT_EQ(p.ReceiptCopy(true, true), "КОПИЯ");
  EXPECT_EQ(Requests()[0], (nlohmann::json{{"method", "receiptcopy"}, {"last_receipt", true}}));
  EXPECT_EQ(Requests()[1]["last_receipt"], false);
}

TEST_F(PayCardTest, TerminalMessagesGoToTheWaitWindow) {
  TPayCardProcessor& p = Ready();
  // A length of -1 shows the whole text. 15 cuts the third message to "Введите ПИН-код" (7 + 1 + 7
  // characters). The empty message and the one of length 0 show nothing.
  Script("pay", kApproved,
         {{u"Вставьте карту", -1}, {u"", -1}, {u"Введите ПИН-код и лишнее", 15}, {u"Без длины", 0}});
  nlohmann::json card;
  const int pumps = ui_card_.Pumps;
  ASSERT_TRUE(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0));
  std::vector<std::string> shown;
  for (const std::string& e : ui_card_.Wait.Events)
    if (e.rfind("text+wrap:", 0) == 0) shown.push_back(e.substr(10));
  EXPECT_EQ(shown, (std::vector<std::string>{"Вставьте карту в терминал и следуйте инструкциям терминала.",
                                             "Сообщение от терминала\r\nВставьте карту",
                                             "Сообщение от терминала\r\nВведите ПИН-код"}));
  // One pass when the window opens, three per message, one per slip line.
  EXPECT_EQ(ui_card_.Pumps - pumps, 1 + 3 * 2 + 4);
}

TEST_F(PayCardTest, ASecondOperationWhileOneRunsIsRefused) {
  TPayCardProcessor& p = Ready();
  Script("pay", kApproved, {{u"Ждите", -1}});
  bool inner_pay = true;
  std::string inner_check = "not run";
  int runs = 0;
  // Runs once, at the first pump while busy. It tries a second Pay, a CheckConnect and a Deinit
  // during the running payment.
  ui_card_.OnPump = [&] {
    if (!p.Busy() || runs++ > 0) return;
    nlohmann::json other;
    inner_pay = p.Pay(Money::Parse("1"), nlohmann::json::array(), other, 0);
    inner_check = p.CheckConnect();
    p.Deinit();
    TPayCardProcessor::DestroyInstance();
  };
  nlohmann::json card;
  EXPECT_TRUE(p.Pay(Money::Parse("1234.5"), nlohmann::json::array(), card, 0));
  EXPECT_FALSE(inner_pay);
  EXPECT_EQ(inner_check, "");
  // Only the outer payment reached the fake, and the connector is still loaded after the refused
  // Deinit.
  EXPECT_EQ(F().Methods, std::vector<std::string>{"pay"});
  EXPECT_TRUE(p.Loaded());
  const std::string log = MainLog();
  EXPECT_NE(log.find("[TPayCardProcessor.Pay] Идет другая операция с картой, операция отклонена"),
            std::string::npos);
  EXPECT_NE(log.find("[TPayCardProcessor.CheckConnect] Идет другая операция с картой"), std::string::npos);
  EXPECT_NE(log.find("[TPayCardProcessor.Deinit] Идет операция с картой"), std::string::npos);
  // Once it ended, the next one runs.
  ui_card_.OnPump = nullptr;
  // check_connect has no script, so the fake's default reply holds no client receipt and gives "".
  // The request still reaches the fake once.
  EXPECT_EQ(p.CheckConnect(), "");
  EXPECT_EQ(F().Count("check_connect"), 1);
}

TEST_F(PayCardTest, UnknownMethodsAndAMissingConnector) {
  TPayCardProcessor& p = Ready();
  nlohmann::json reply;
  p.Exec({{"method", "refund_all"}}, reply);
  // An unknown method gives rc -2, and a request without a method gives rc -1.
  EXPECT_EQ(reply, (nlohmann::json{{"rc", -2}, {"msg", "Unknown method"}}));
  p.Exec(nlohmann::json::object(), reply);
  EXPECT_EQ(reply, (nlohmann::json{{"rc", -1}, {"msg", "Error parametrs"}}));

  // After Deinit no request reaches the connector. The refusal goes to both the main and the
  // PayCard logs, and the reply stays an empty object.
  p.Deinit();
  EXPECT_EQ(p.CheckConnect(), "");
  p.Exec({{"method", "pay"}}, reply);
  EXPECT_EQ(reply, nlohmann::json::object());
  const std::string line = R"([TPayCardProcessor.Exec] FPlgExec not assigned [==>] [{"method":"pay"}])";
  EXPECT_NE(MainLog().find(line), std::string::npos);
  EXPECT_NE(LogText("PayCard").find(line), std::string::npos);
  EXPECT_EQ(F().Requests.size(), 2u);
  // Nothing reached a terminal: refused, never of unknown outcome.
  nlohmann::json card;
  EXPECT_FALSE(p.Pay(Money::FromRaw(1000000), nlohmann::json::array({1}), card, 0));
  // Nothing was sent, so the outcome is Refused rather than Unknown.
  EXPECT_EQ(p.LastOutcome(), TCardOutcome::Refused);
  EXPECT_EQ(p.Return(Money::FromRaw(1000000), "A1", "000000000001"), "");
  EXPECT_EQ(p.LastOutcome(), TCardOutcome::Refused);
  EXPECT_FALSE(p.EmergencyCancel());
  EXPECT_EQ(p.LastOutcome(), TCardOutcome::Refused);
  // Still only the two requests sent before Deinit.
  EXPECT_EQ(F().Requests.size(), 2u);
}

TEST(POSDialogKeysTest, FilterTable) {
  struct Case {
    char16_t key;
    bool button;
    char16_t out;
    TPOSKeyAction action;
  };
  // The key is passed by reference and may be rewritten: ',' becomes '.'. Enter is cleared to 0
  // and moves focus from an edit or clicks when the sender is a button. Every other key passes
  // unchanged.
  const std::vector<Case> cases = {
      {u'5', false, u'5', TPOSKeyAction::None},   {u'.', false, u'.', TPOSKeyAction::None},
      {u',', false, u'.', TPOSKeyAction::None},   {u'\b', false, u'\b', TPOSKeyAction::None},
      {u'x', false, u'x', TPOSKeyAction::None},   {u'\r', false, 0, TPOSKeyAction::FocusNext},
      {u'\r', true, 0, TPOSKeyAction::ClickSender},
  };
  for (const Case& c : cases) {
    char16_t key = c.key;
    EXPECT_EQ(POSDialogKeyPress(key, c.button), c.action) << static_cast<int>(c.key);
    EXPECT_EQ(key, c.out);
  }
}

}  // namespace
}  // namespace tp
