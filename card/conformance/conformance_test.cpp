// The card conformance suite: one table of scenarios run through the host's
// card binding against every connector with its terminal simulator. A
// connector joins with a rig: where its library comes from, the settings it
// needs, how its terminal is made to refuse, and what the terminal recorded.
#include <dlfcn.h>

#include <fstream>
#include <functional>
#include <optional>

#include "cardfake/cardfake_state.h"
#include "dualconnector/dualconnector_state.h"
#include "foundation/ini_helpers.h"
#include "operations/pay_card_processor.h"
#include "operations_fixture.h"
#include "unload_check.h"

namespace tp::test {
namespace {

using nlohmann::json;

class TConnectorRig {
 public:
  virtual ~TConnectorRig() = default;
  // The built library and the file name the host loads it by.
  virtual std::string Library() const = 0;
  virtual std::string File() const = 0;
  // Settings.ini [POSCardTerminal] and whatever the simulator needs.
  virtual void Prepare() = 0;
  // The terminal refuses the next operation of this method.
  virtual void Refuse(const std::string& method) = 0;
  // The terminal carries out the next operation of this method, and its
  // answer is lost on the way (a time-out, a link that drops).
  virtual void Lose(const std::string& method) = 0;
  // The bank approves each refund from now on for at most this amount.
  virtual void RefundAtMost(int64_t Kopecks) = 0;
  // From now on the terminal approves sales, refunds and cancels with an
  // answer that names no amount; false when its simulator cannot.
  virtual bool AmountUntold() { return false; }
  // The amount (kopecks) of the newest refund row the connector wrote to
  // the card operations file, when it keeps one.
  virtual std::optional<int64_t> LastRefundRow() const {
    TSQLiteDB db(GlobalVars().DatabasePath + "plastic_cards.db");
    if (!db.Select("SELECT amount FROM payments WHERE amount < 0 ORDER BY id DESC") || db.Query().RecordCount() == 0)
      return std::nullopt;
    return db.Query().FieldByName("amount").AsInteger();
  }
  // Operations that reached the terminal.
  virtual size_t Operations() const = 0;
  // Breaches of the terminal's rules.
  virtual std::vector<std::string> Violations() const = 0;
  // Sales approved and not cancelled, when the simulator keeps its books.
  virtual std::optional<int> OpenSales() const = 0;
  // The last shift total recorded by the connector (kopecks), when it records one.
  virtual std::optional<int64_t> ShiftTotal() const = 0;
  // Texts the terminal knows that must never reach a log or the statistics
  // (full card number, track, PIN block, keys).
  virtual std::vector<std::string> Secrets() const { return {}; }
  // The terminal id as the connector reports it.
  virtual std::string TerminalID() const { return "00012345"; }
  // Whether the connector answers "check_connect".
  virtual bool ChecksConnection() const { return true; }
  // Whether a refusal carries a text for the cashier ("display_msg").
  virtual bool ExplainsRefusals() const { return true; }
  virtual void Release() {}
};

void Settings(const std::string& key, const std::string& value) {
  WriteIniString(GlobalVars().ConfigPath + "Settings.ini", "POSCardTerminal", key, value);
}

// The scripted connector: its script is its terminal.
class TFakeRig : public TConnectorRig {
 public:
  std::string Library() const override { return CARDFAKE_PATH; }
  std::string File() const override { return "Dualbridge.so"; }
  void Prepare() override {
    handle_ = ::dlopen(CARDFAKE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    state_ = reinterpret_cast<sim::TCardfakeStateFunc>(::dlsym(handle_, "CardfakeState"))();
    *state_ = sim::TCardfakeState();
    const json card = {{"rc", 0},
                       {"msg", "Ok"},
                       {"Amount", 150.0},
                       {"card_type", "VISA"},
                       {"pan", "4276********5678"},
                       {"reference_number", "000000000001"},
                       {"auth_code", "A100001"},
                       {"text_response", "ОДОБРЕНО"},
                       {"response_code_host", "00"},
                       {"terminal_id", "00012345"},
                       {"card_owner", "IVANOV/IVAN"},
                       {"client_receipt", "ЧЕК КЛИЕНТА"},
                       {"cashier_receipt", "ЧЕК КАССИРА"}};
    for (const char* m : kCardMethods) state_->Scripts[m] = {{card.dump(), -1, {}}};
    Settings("Type", "0");
    Settings("TerminalID", "00012345");
  }
  void Refuse(const std::string& method) override {
    auto& s = state_->Scripts[method];
    const json refused = {{"rc", -10}, {"msg", "Error"}, {"display_msg", "Отказано"}};
    s.insert(s.begin() + static_cast<long>(std::min(state_->Used[method], s.size())), {refused.dump(), -1, {}});
  }
  void Lose(const std::string& method) override {
    auto& s = state_->Scripts[method];
    const json lost = {{"rc", 1}, {"msg", "Timeout expiried []"}, {"outcome", "unknown"}};
    s.insert(s.begin() + static_cast<long>(std::min(state_->Used[method], s.size())), {lost.dump(), -1, {}});
  }
  // The script does not see the amount asked: a limit below the sale
  // answers that limit, any other answers no amount (the amount asked stands).
  void RefundAtMost(int64_t Kopecks) override {
    json given = json::parse(state_->Scripts["return"].front().Reply);
    if (Kopecks < 15000)
      given["Amount"] = static_cast<double>(Kopecks) / 100.0;
    else
      given.erase("Amount");
    state_->Scripts["return"] = {{given.dump(), -1, {}}};
  }
  // An amount of 0 in every approval.
  bool AmountUntold() override {
    for (const char* m : {"pay", "return", "cancel"})
      for (auto& step : state_->Scripts[m]) {
        json reply = json::parse(step.Reply);
        if (reply.value("rc", -1) != 0) continue;
        reply["Amount"] = 0;
        step.Reply = reply.dump();
      }
    return true;
  }
  std::optional<int64_t> LastRefundRow() const override { return std::nullopt; }
  size_t Operations() const override {
    size_t n = 0;
    for (const auto& m : state_->Methods)
      for (const char* k : kCardMethods)
        if (m == k) ++n;
    return n;
  }
  std::vector<std::string> Violations() const override { return {}; }
  std::optional<int> OpenSales() const override { return std::nullopt; }
  std::optional<int64_t> ShiftTotal() const override { return std::nullopt; }
  void Release() override {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  sim::TCardfakeState* state_ = nullptr;
};

// Dualbridge over the DualConnector stand-in.
class TDualbridgeRig : public TConnectorRig {
 public:
  std::string Library() const override { return DUALBRIDGE_PATH; }
  std::string File() const override { return "Dualbridge.so"; }
  void Prepare() override {
    const std::string root = GlobalVars().AppPath + "../DC/";
    platform::ForceDirectories(root);
    std::filesystem::create_symlink(DUALCONNECTOR_SIM_PATH, root + "dualconnector-sim.so");
    const std::string reg = root + "automation.ini";
    std::ofstream(reg) << "[DualConnector.DCLink]\nLibrary=dualconnector-sim.so\n"
                       << "[DualConnector.SAPacket]\nLibrary=dualconnector-sim.so\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", reg.c_str(), 1);
    handle_ = ::dlopen((root + "dualconnector-sim.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    state_ = reinterpret_cast<sim::TDualConnectorStateFunc>(::dlsym(handle_, "DualConnectorState"))();
    *state_ = sim::TDualConnectorState();
    Settings("Type", "0");
    Settings("Port", "COM5");
    Settings("TerminalID", "00012345");
    Settings("DebugLog", "1");
  }
  void Refuse(const std::string& method) override {
    static const std::map<std::string, int32_t> codes = {
        {"pay", 1},         {"cancel", 4},       {"return", 29},     {"emergencycancel", 53}, {"closeshift", 59},
        {"smallreport", 63}, {"fullreport", 63}, {"receiptcopy", 63}, {"check_connect", 26}};
    sim::TDCScript s;
    s.Status = 16;
    s.TextResponse = "ОТКАЗ";
    state_->Scripts[codes.at(method)].push_back(s);
  }
  void Lose(const std::string& method) override {
    static const std::map<std::string, int32_t> codes = {
        {"pay", 1}, {"cancel", 4}, {"return", 29}, {"emergencycancel", 53}};
    sim::TDCScript s;
    s.ErrorCode = 1;
    s.ErrorDescription = "Таймаут";
    s.Acted = true;
    state_->Scripts[codes.at(method)].push_back(s);
  }
  void RefundAtMost(int64_t Kopecks) override {
    // The library stays loaded from test to test: its settings are named.
    const std::string ini = GlobalVars().AppPath + "../DC/dualconnector-sim.ini";
    ::setenv("TILLPOST_DUALCONNECTOR_SIM_INI", ini.c_str(), 1);
    std::ofstream(ini) << "[SIM]\nRefundAtMost=" << Kopecks << "\n";
  }
  size_t Operations() const override { return state_->Requests.size(); }
  std::vector<std::string> Violations() const override { return state_->Violations; }
  std::vector<std::string> Secrets() const override {
    return {state_->CardPAN, "=29122011234567890", "9F1C4A7E22B0D3F1", "A1B2C3D4E5F60718",
            "00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100"};
  }
  std::optional<int> OpenSales() const override {
    int n = 0;
    for (const auto& s : state_->Sales) n += s.Cancelled ? 0 : 1;
    return n;
  }
  std::optional<int64_t> ShiftTotal() const override {
    TSQLiteDB db(GlobalVars().DatabasePath + "plastic_cards.db");
    if (!db.Select("SELECT amount FROM shifts WHERE closed = 1 ORDER BY id DESC") || db.Query().RecordCount() == 0)
      return std::nullopt;
    return db.Query().FieldByName("amount").AsInteger();
  }
  void Release() override {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
    ::unsetenv("TILLPOST_AUTOMATION_REGISTRY");
    ::unsetenv("TILLPOST_DUALCONNECTOR_SIM_INI");
  }

 private:
  void* handle_ = nullptr;
  sim::TDualConnectorState* state_ = nullptr;
};

// Microbridge over the card micro module stand-in.
class TMicrobridgeRig : public TConnectorRig {
 public:
  std::string Library() const override { return MICROBRIDGE_PATH; }
  std::string File() const override { return "Microbridge.so"; }
  void Prepare() override {
    root_ = GlobalVars().AppPath + "../UCS/";
    platform::ForceDirectories(root_ + "BIN");
    std::filesystem::create_symlink(UCS_MS_SIM_PATH, root_ + "BIN/libucs_ms.so");
    WriteIniString(Config(), "SIM", "TerminalID", "0000012345");
    ::setenv("TILLPOST_CARD_WAIT_STEP_MS", "0", 1);
    Settings("Type", "1");
    Settings("MMPath", root_);
    Settings("TerminalID", "00012345");
    Settings("DebugLog", "1");
  }
  void Refuse(const std::string& method) override {
    static const std::map<std::string, std::string> steps = {
        {"pay", "10 refuse"},         {"cancel", "1A refuse"},       {"return", "14 refuse"},
        {"emergencycancel", "1A refuse"}, {"closeshift", "21 result 10"}, {"smallreport", "25 result 10"},
        {"fullreport", "25 result 10"},   {"receiptcopy", "20 result 10"}};
    auto it = steps.find(method);
    if (it != steps.end()) WriteIniString(Config(), "SCRIPT", std::to_string(++steps_), it->second);
  }
  void Lose(const std::string& method) override {
    static const std::map<std::string, std::string> steps = {
        {"pay", "10 lost"}, {"cancel", "1A lost"}, {"return", "14 lost"}, {"emergencycancel", "1A lost"}};
    WriteIniString(Config(), "SCRIPT", std::to_string(++steps_), steps.at(method));
  }
  void RefundAtMost(int64_t Kopecks) override {
    WriteIniString(Config(), "SIM", "RefundAtMost", std::to_string(Kopecks));
  }
  // The authorisation answer's amount field all zeros.
  bool AmountUntold() override {
    WriteIniString(Config(), "SIM", "AuthAmount", "zero");
    return true;
  }
  // Commands other than the login.
  size_t Operations() const override {
    size_t n = 0;
    for (const std::string& line : Journal())
      if (line.rfind("VIOLATION", 0) != 0 && line.rfind("30", 0) != 0) ++n;
    return n;
  }
  std::vector<std::string> Violations() const override {
    std::vector<std::string> v;
    for (const std::string& line : Journal())
      if (line.rfind("VIOLATION", 0) == 0) v.push_back(line);
    return v;
  }
  std::vector<std::string> Secrets() const override { return {"4276123456785678"}; }
  std::string TerminalID() const override { return "0000012345"; }
  bool ChecksConnection() const override { return false; }
  bool ExplainsRefusals() const override { return false; }
  std::optional<int> OpenSales() const override {
    std::ifstream f(root_ + "ucs_ms.state");
    const json state = json::parse(f, nullptr, false);
    int n = 0;
    if (state.is_object())
      for (const json& t : state.value("trx", json::array()))
        n += t.value("type", "") == "10" && !t.value("cancelled", false) ? 1 : 0;
    return n;
  }
  std::optional<int64_t> ShiftTotal() const override {
    TSQLiteDB db(GlobalVars().DatabasePath + "plastic_cards.db");
    if (!db.Select("SELECT amount FROM shifts WHERE closed = 1 ORDER BY id DESC") || db.Query().RecordCount() == 0)
      return std::nullopt;
    return db.Query().FieldByName("amount").AsInteger();
  }
  void Release() override { ::unsetenv("TILLPOST_CARD_WAIT_STEP_MS"); }

 private:
  std::string Config() const { return root_ + "micromgl.cfg"; }
  std::vector<std::string> Journal() const {
    std::ifstream f(root_ + "ucs_ms.journal");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  std::string root_;
  int steps_ = 0;
};

struct TRigEntry {
  const char* name;
  std::function<std::unique_ptr<TConnectorRig>()> make;
};
const TRigEntry kRigs[] = {
    {"Fake", [] { return std::make_unique<TFakeRig>(); }},
    {"Dualbridge", [] { return std::make_unique<TDualbridgeRig>(); }},
    {"Microbridge", [] { return std::make_unique<TMicrobridgeRig>(); }},
};

struct TScenario {
  const char* name;
  std::function<void(TPayCardProcessor&, TConnectorRig&)> run;
};

const Money kSum = Money::FromRaw(1500000);  // 150.00

json PayOk(TPayCardProcessor& host) {
  json card;
  EXPECT_TRUE(host.Pay(kSum, json::array({1, 2}), card, 0));
  return card;
}

// The operations' records as the host keeps them with the terminal's answers.
class TKeptReplies : public ICardOpJournal {
 public:
  std::int64_t Begin(std::int64_t, const std::string& Method, Money) override {
    methods.push_back(Method);
    replies.emplace_back();
    return static_cast<std::int64_t>(methods.size());
  }
  void End(std::int64_t Op, TCardOutcome, const json& Reply) override { replies[static_cast<size_t>(Op - 1)] = Reply; }
  std::vector<std::string> methods;
  std::vector<json> replies;
};

const TScenario kScenarios[] = {
    {"PayApproved",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       EXPECT_DOUBLE_EQ(card["amount"].get<double>(), 150.0);
       EXPECT_EQ(card["pos_id"], rig.TerminalID());
       EXPECT_EQ(card["pan"].get<std::string>().find("********"), 4u);
       EXPECT_FALSE(card["ref_num"].get<std::string>().empty());
       EXPECT_EQ(rig.Operations(), 1u);
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 1);
       }
     }},
    {"PayRefused",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       rig.Refuse("pay");
       json card;
       EXPECT_FALSE(host.Pay(kSum, json::array({1}), card, 0));
       EXPECT_TRUE(card.is_null());
       EXPECT_EQ(host.LastMsg().empty(), !rig.ExplainsRefusals());
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 0);
       }
     }},
    {"Cancel",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       EXPECT_FALSE(host.Cancel(kSum, card["auth_code"], card["ref_num"]).empty());
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 0);
       }
       rig.Refuse("cancel");
       EXPECT_EQ(host.Cancel(kSum, card["auth_code"], card["ref_num"]), "");
     }},
    {"Return",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       EXPECT_FALSE(host.Return(Money::FromRaw(500000), card["auth_code"], card["ref_num"]).empty());
       rig.Refuse("return");
       EXPECT_EQ(host.Return(Money::FromRaw(500000), card["auth_code"], card["ref_num"]), "");
     }},
    // An answer lost after the terminal acted is neither done nor refused:
    // the host reports it unknown, and the terminal keeps what it did.
    {"PayOfUnknownOutcome",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       rig.Lose("pay");
       json card;
       EXPECT_FALSE(host.Pay(kSum, json::array({1}), card, 0));
       EXPECT_TRUE(card.is_null());
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Unknown);
       EXPECT_NE(host.LastMsg().find("результат оплаты не известен"), std::string::npos) << host.LastMsg();
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 1);
       }
     }},
    {"RefundsOfUnknownOutcome",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       rig.Lose("return");
       EXPECT_EQ(host.Return(Money::FromRaw(500000), card["auth_code"], card["ref_num"]), "");
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Unknown);
       const json second = PayOk(host);
       rig.Lose("cancel");
       EXPECT_EQ(host.Cancel(kSum, second["auth_code"], second["ref_num"]), "");
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Unknown);
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 1);  // the second sale was cancelled all the same
       }
       // A refusal stays a refusal.
       rig.Refuse("return");
       EXPECT_EQ(host.Return(Money::FromRaw(100), card["auth_code"], card["ref_num"]), "");
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Refused);
     }},
    {"EmergencyCancel",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       PayOk(host);
       EXPECT_TRUE(host.EmergencyCancel());
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 0);
       }
       rig.Refuse("emergencycancel");
       EXPECT_FALSE(host.EmergencyCancel());
     }},
    {"CloseShiftWithTotals",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       PayOk(host);
       PayOk(host);
       EXPECT_TRUE(host.CloseShift());
       if (auto total = rig.ShiftTotal()) {
         EXPECT_EQ(*total, 30000);
       }
       rig.Refuse("closeshift");
       EXPECT_FALSE(host.CloseShift());
     }},
    // The settlement's sum in the card file is the net the terminal
    // settled, whichever connector: sales that stand less what went back.
    {"SettlementSumIsTheNet",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json first = PayOk(host);
       const json second = PayOk(host);
       PayOk(host);
       EXPECT_FALSE(host.Cancel(kSum, second["auth_code"], second["ref_num"]).empty());
       EXPECT_FALSE(host.Return(Money::FromRaw(500000), first["auth_code"], first["ref_num"]).empty());
       EXPECT_TRUE(host.CloseShift());
       if (auto total = rig.ShiftTotal()) {
         EXPECT_EQ(*total, 25000);  // 3 x 150.00 - 150.00 - 50.00
       }
       // The next shift starts from nothing.
       PayOk(host);
       EXPECT_TRUE(host.CloseShift());
       if (auto total = rig.ShiftTotal()) {
         EXPECT_EQ(*total, 15000);
       }
     }},
    {"Reports",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       EXPECT_FALSE(host.GetSmallReport(false).empty());
       EXPECT_FALSE(host.GetFullReport(false).empty());
       EXPECT_EQ(rig.Operations(), 2u);
     }},
    {"ReceiptCopy",
     [](TPayCardProcessor& host, TConnectorRig&) {
       PayOk(host);
       EXPECT_FALSE(host.ReceiptCopy(false, true).empty());
     }},
    {"CheckConnection",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       if (!rig.ChecksConnection()) {
         EXPECT_EQ(host.CheckConnect(), "");
         return;
       }
       EXPECT_FALSE(host.CheckConnect().empty());
       rig.Refuse("check_connect");
       EXPECT_EQ(host.CheckConnect(), "");
     }},
    // A refund approved for less than asked: the host tells what was given
    // back, and the connector's row holds it.
    {"RefundOfAnotherAmount",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       rig.RefundAtMost(10000);
       EXPECT_FALSE(host.Return(kSum, card["auth_code"], card["ref_num"]).empty());
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Done);
       EXPECT_EQ(host.LastRefunded(), Money::FromRaw(1000000));
       if (const auto row = rig.LastRefundRow()) {
         EXPECT_EQ(*row, -10000);
       }
       // The rest goes back in full.
       rig.RefundAtMost(1000000);
       EXPECT_FALSE(host.Return(Money::FromRaw(500000), card["auth_code"], card["ref_num"]).empty());
       EXPECT_EQ(host.LastRefunded(), Money::FromRaw(500000));
       if (const auto row = rig.LastRefundRow()) {
         EXPECT_EQ(*row, -5000);
       }
     }},
    // Approvals that name no amount: a refund or cancel gave back the
    // amount asked, once, and no record says it gave back nothing; a charge
    // is not taken for the amount asked and is cancelled.
    {"ApprovalsThatNameNoAmount",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       const json card = PayOk(host);
       if (!rig.AmountUntold()) return;
       TKeptReplies kept;
       host.SetJournal(&kept);
       const size_t before = rig.Operations();
       EXPECT_FALSE(host.Return(Money::FromRaw(500000), card["auth_code"], card["ref_num"]).empty());
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Done);
       EXPECT_EQ(host.LastRefunded(), Money::FromRaw(500000));
       if (const auto row = rig.LastRefundRow()) {
         EXPECT_EQ(*row, -5000);
       }
       EXPECT_FALSE(host.Cancel(kSum, card["auth_code"], card["ref_num"]).empty());
       EXPECT_EQ(host.LastOutcome(), TCardOutcome::Done);
       EXPECT_EQ(host.LastRefunded(), kSum);
       EXPECT_EQ(rig.Operations(), before + 2);
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 0);
       }
       json second;
       EXPECT_FALSE(host.Pay(kSum, json::array({3}), second, 0));
       EXPECT_TRUE(second.is_null());
       if (auto open = rig.OpenSales()) {
         EXPECT_EQ(*open, 0);
       }
       host.SetJournal(nullptr);
       EXPECT_EQ(kept.methods, (std::vector<std::string>{"return", "cancel", "pay", "emergencycancel"}));
       for (size_t i = 0; i < 2 && i < kept.replies.size(); ++i) {
         EXPECT_EQ(kept.replies[i].value("rc", -1), 0) << kept.replies[i].dump();
         EXPECT_FALSE(kept.replies[i].contains("Amount")) << kept.replies[i].dump();
       }
     }},
    {"GarbageRequest",
     [](TPayCardProcessor& host, TConnectorRig& rig) {
       json reply;
       host.Exec({{"method", "frobnicate"}}, reply);
       EXPECT_EQ(reply["rc"], -2);
       host.Exec(json::object(), reply);
       EXPECT_EQ(reply["rc"], -1);
       EXPECT_EQ(rig.Operations(), 0u);
     }},
};

class CardConformance : public OperationsTest, public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    rig_ = kRigs[std::get<0>(GetParam())].make();
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().AppPath + "PlasticPlg/"));
    std::filesystem::create_symlink(rig_->Library(), GlobalVars().AppPath + "PlasticPlg/" + rig_->File());
    ASSERT_NO_FATAL_FAILURE(rig_->Prepare());
    TPayCardProcessor& host = TPayCardProcessor::GetInstance();
    host.SetSleep([](std::chrono::milliseconds) {});
    ASSERT_TRUE(host.Init());
  }
  void TearDown() override {
    TPayCardProcessor::DestroyInstance();
    EXPECT_EQ(rig_->Violations(), std::vector<std::string>{});
    // Every log of the installation (host and connector) and the statistics.
    std::string files;
    for (const std::string& dir : {GlobalVars().LogPath, GlobalVars().DatabasePath}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        files += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    for (const std::string& secret : rig_->Secrets()) EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    rig_->Release();
    OperationsTest::TearDown();
  }
  std::unique_ptr<TConnectorRig> rig_;
};

TEST_P(CardConformance, Scenario) {
  kScenarios[std::get<1>(GetParam())].run(TPayCardProcessor::GetInstance(), *rig_);
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardConformance,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRigs)),
                                            ::testing::Range<size_t>(0, std::size(kScenarios))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(kRigs[std::get<0>(info.param)].name) + "_" +
                                  kScenarios[std::get<1>(info.param)].name;
                         });

// The desk's way to have the DualConnector terminal decline refunds
// ("RefuseRefunds" in the stand-in's settings): the bank's refusal in the
// terminal's answer, which the connector and the host take for a refusal,
// not an unknown outcome. The sale stays whole: once the key is lifted its
// whole amount is refunded (a refund beyond the sale would be a violation).
using CardDeskOptions = CardConformance;

TEST_P(CardDeskOptions, DualConnectorRefusesRefunds) {
  ASSERT_STREQ(kRigs[std::get<0>(GetParam())].name, "Dualbridge");
  TPayCardProcessor& host = TPayCardProcessor::GetInstance();
  const std::string root = GlobalVars().AppPath + "../DC/";
  // The library stays loaded from test to test: its settings are named.
  ::setenv("TILLPOST_DUALCONNECTOR_SIM_INI", (root + "dualconnector-sim.ini").c_str(), 1);
  struct TUnset {
    ~TUnset() { ::unsetenv("TILLPOST_DUALCONNECTOR_SIM_INI"); }
  } unset;
  const json card = PayOk(host);
  std::ofstream(root + "dualconnector-sim.ini") << "[SIM]\nRefuseRefunds=1\n";
  EXPECT_EQ(host.Return(kSum, card["auth_code"], card["ref_num"]), "");
  EXPECT_EQ(host.LastOutcome(), TCardOutcome::Refused);
  json reply;
  host.Exec({{"method", "return"},
             {"Amount", 150.0},
             {"AuthorizationCode", card["auth_code"]},
             {"ReferenceNumber", card["ref_num"]}},
            reply);
  EXPECT_EQ(reply["rc"], kCardRcRefused);
  EXPECT_EQ(reply["display_msg"], "Во время операции произошла ошибка [ОТКАЗ]");
  EXPECT_FALSE(reply.contains(kCardOutcomeMember)) << reply.dump();
  EXPECT_FALSE(reply.contains("client_receipt"));

  std::ofstream(root + "dualconnector-sim.ini") << "[SIM]\n";
  EXPECT_FALSE(host.Return(kSum, card["auth_code"], card["ref_num"]).empty());
  EXPECT_EQ(host.LastOutcome(), TCardOutcome::Done);
  // The terminal's journal: the sale, both refusals, the refund.
  std::vector<std::string> kinds;
  std::ifstream in(root + "dualconnector.journal");
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line);
    kinds.push_back(e.contains("refused") ? "refused " + e.value("refused", "") : e.value("op", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"sale", "refused return", "refused return", "return"}));
}

INSTANTIATE_TEST_SUITE_P(Dualbridge, CardDeskOptions, ::testing::Values(std::make_tuple(size_t{1}, size_t{0})),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>&) {
                           return std::string("Dualbridge");
                         });

// The host loads a connector, starts it and unloads it, again and again:
// what the library and its Init allocated goes with it.
using CardUnload = CardConformance;

TEST_P(CardUnload, LeavesNothingBehind) {
  TPayCardProcessor& host = TPayCardProcessor::GetInstance();
  host.Deinit();
  int rounds = 0, started = 0;
  const std::string left = LeftBehindByRounds([&] {
    ++rounds;
    if (host.Init()) ++started;
    host.Deinit();
  });
  EXPECT_EQ(started, rounds);
  EXPECT_EQ(left, "");
}

INSTANTIATE_TEST_SUITE_P(Connectors, CardUnload,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRigs)), ::testing::Values(size_t{0})),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(kRigs[std::get<0>(info.param)].name);
                         });

}  // namespace
}  // namespace tp::test
