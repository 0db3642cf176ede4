/*
 * RecordingUI installs itself as the global UI services for as long as it lives. It records every
 * message box and every amount prompt, and answers both from queues the test fills in advance.
 * UIInstallation builds an exchange installation, starts a gate server with certificates under its
 * root and points the program at it. That server answers "auth" with two demo users. Its
 * destructor removes the fiscal connector singleton and resets the cashier values, so the next
 * test starts clean.
 */
#pragma once
// An installation with the stand-in server and a recording of the boxes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/log.h"
#include "gate/auth_daytime.h"
#include "gate/gate_server.h"
#include "operations/fiscal_connector.h"
#include "operations/ui_services.h"

namespace tp::test {

struct Box {
  std::string text, caption;
  int kind;
};

class RecordingUI : public IUIServices {
 public:
  RecordingUI() { SetUIServices(this); }
  // Only one recorder should live at a time: destroying any recorder clears the global pointer,
  // even one installed by another.
  ~RecordingUI() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    boxes.push_back({text, caption, kind});
    // Answers are taken from the front, and kIdOk is returned once the queue is empty. Example:
    // with answers {kIdNo}, the first box gets kIdNo and every later one gets kIdOk.
    int answer = answers.empty() ? kIdOk : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  // The amounts asked, apart from the boxes; each takes the next of
  // amounts (nothing for no answer), the amount offered when none is left.
  std::optional<Money> AskAmount(const std::string& text, const std::string& caption, Money initial) override {
    // Prompts go to asked with kind 0, so boxes holds message boxes only.
    asked.push_back({text, caption, 0});
    offered.push_back(initial);
    if (amounts.empty()) return initial;
    const std::optional<Money> amount = amounts.front();
    amounts.erase(amounts.begin());
    return amount;
  }
  void Pump() override {}
  std::vector<Box> boxes;
  std::vector<int> answers;
  std::vector<Box> asked;
  std::vector<std::optional<Money>> amounts;
  std::vector<Money> offered;
};

inline std::vector<sim::GateUser> DemoUsers() {
  sim::GateUser ivan{"ivanov", "пароль", 42, "Иванов Иван", " Иванов ", "иван", "Петрович",
                     nlohmann::json{{"cancel_pay", true}}};
  // The second user has empty fields and a null JSON where the first has a JSON object with
  // cancel_pay true.
  sim::GateUser bare{"petrov", "secret", 7, "Петров", "Петров", "", "", nullptr};
  return {ivan, bare};
}

class UIInstallation {
 public:
  explicit UIInstallation(const std::vector<std::string>& args = {}) : inst_(args) {
    sim::GateServer::Options o;
    o.cert_dir = inst_.root() + "certs";
    // The stall limit is scaled by kTimeScale like the other test timings.
    o.stall_limit = std::chrono::seconds(10 * test::kTimeScale);
    server_ = std::make_unique<sim::GateServer>(o);
    server_->Start();
    UseGateServer(*server_);
    server_->On("auth", sim::MakeAuthHandler(DemoUsers()));
  }
  ~UIInstallation() {
    TFiscalPluginConnector::DestroyInstance();  // before the logger it holds goes
    ResetCashierVars();
  }
  sim::GateServer& server() { return *server_; }
  const std::string& root() const { return inst_.root(); }
  // Today's main log.
  std::string MainLog() const { return inst_.LogText(TLog::GetInstance().LogName() + ".log"); }

 private:
  // inst_ is declared before server_, so it is built first and its root is ready for the
  // certificate folder; it is also destroyed after the server.
  ExchangeInstallation inst_;
  std::unique_ptr<sim::GateServer> server_;
};

}  // namespace tp::test
