/*
 * Fixture that starts a register simulator, logs into a temporary directory and points a protocol
 * object at the simulator's port, collecting every OnKKMError call into messages_. SetUp connects
 * and then clears the journal, so tests see only their own commands. TearDown fails the test on
 * any protocol violation the simulator recorded.
 */
#pragma once
// The protocol object connected to the register simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alfa/alfa_protocol.h"
#include "alfasim/alfa_simulator.h"
#include "foundation/log.h"
#include "temp_dir.h"

namespace tp::alfa::test {

class AlfaTest : public ::testing::Test {
 protected:
  explicit AlfaTest(sim::TAlfaSimulator::Options options = {}) : sim_(std::move(options)) {
    log_->SetAppLogPath(dir_.path());
    prn_.SetAddress(sim_.PortPath());
    prn_.OnKKMError = [this](const std::string& m, int32_t c) { messages_.emplace_back(m, c); };
  }
  void SetUp() override {
    ASSERT_TRUE(prn_.Connect());
    sim_.ClearJournal();
  }
  void TearDown() override { EXPECT_EQ(sim_.Violations(), std::vector<std::string>()); }

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const auto& c : sim_.Journal()) out.push_back(c.code);
    return out;
  }
  size_t Count(const std::string& code) const { return sim_.Served(code).size(); }
  void OpenShift() {
    ASSERT_GT(prn_.OpenShift(), 0);
    sim_.ClearJournal();
  }

  ::tp::test::TempDir dir_;
  sim::TAlfaSimulator sim_;
  // Declared before prn_, which takes its raw pointer, so the log is built first and destroyed
  // last.
  std::unique_ptr<TLog> log_ = TLog::CreateSeparate("alfa-test");
  TAlphaFiscalProtocol prn_{log_.get()};
  std::vector<std::pair<std::string, int32_t>> messages_;
};

}  // namespace tp::alfa::test
