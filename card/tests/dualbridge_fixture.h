#pragma once
// An installation in a temporary folder with Dualbridge loaded through its
// exports and the DualConnector stand-in registered for the driver layer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "card/card_abi.h"
#include "dualconnector/dualconnector_state.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"
#include "platform/codepage.h"
#include "temp_dir.h"

namespace tp::test {

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string,
// because the stream copy then takes no characters.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DualbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // Creates the installation layout under the temporary folder, which is what the connector
    // looks for relative to the program path set below.
    for (const char* d : {"Program/PlasticPlg", "UserData/Config", "UserData/Database", "UserData/Log", "DC"})
      fs::create_directories(dir_ / d);
    fs::create_symlink(DUALCONNECTOR_SIM_PATH, dir_ / "DC/dualconnector-sim.so");
    std::ofstream(dir_ / "automation.ini") << "[DualConnector.DCLink]\nLibrary=" << (dir_ / "DC/dualconnector-sim.so")
                                            << "\n[DualConnector.SAPacket]\nLibrary="
                                            << (dir_ / "DC/dualconnector-sim.so") << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir_ / "automation.ini").c_str(), 1);
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    sim_ = ::dlopen((dir_ / "DC/dualconnector-sim.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sim_, nullptr) << ::dlerror();
    // The state is reset before Dualbridge is loaded, so nothing from an earlier test leaks into
    // the recorded requests, scripts or violations.
    state_ = reinterpret_cast<sim::TDualConnectorStateFunc>(::dlsym(sim_, "DualConnectorState"))();
    *state_ = sim::TDualConnectorState();
    lib_ = ::dlopen(DUALBRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    init_ = reinterpret_cast<TCardInitEx>(::dlsym(lib_, "InitEx"));
    exec_ = reinterpret_cast<TCardExec>(::dlsym(lib_, "Exec"));
    deinit_ = reinterpret_cast<TCardDeinit>(::dlsym(lib_, "Deinit"));
    ASSERT_TRUE(init_ && exec_ && deinit_);
  }
  void TearDown() override {
    // Deinit is called only after a start that reported success, because calling it on a connector
    // that never started would test a different path.
    if (started_) deinit_();
    ::dlclose(lib_);
    // Checked after Deinit and after Dualbridge is unloaded, so a resource still open or a
    // protocol violation found at shutdown fails the test; state_ stays readable because sim_ is
    // closed only afterwards.
    if (state_) {
      EXPECT_EQ(state_->Violations, std::vector<std::string>{});
      EXPECT_EQ(state_->OpenResources, 0);
    }
    ::dlclose(sim_);
    ::unsetenv("TILLPOST_AUTOMATION_REGISTRY");
    ::unsetenv("TILLPOST_HOST_PROGRAM");
  }

  uint32_t Start(const nlohmann::json& settings) { return StartText(settings.dump()); }
  // len -1 passes the whole converted text; a smaller len hands the connector only its first
  // units, which one test uses to cut valid JSON short.
  uint32_t StartText(const std::string& text, int32_t len = -1) {
    const std::u16string s = platform::Utf8ToUtf16(text);
    const uint32_t r = init_(0, s.c_str(), len < 0 ? static_cast<int32_t>(s.size()) : len, nullptr);
    // Success is read from the low byte of the result, and started_ stays set once any start has
    // succeeded.
    started_ = started_ || (r & 0xFF) != 0;
    return r;
  }
  // A started connector with a transaction counter file.
  void Ready(nlohmann::json extra = nlohmann::json::object()) {
    // The counter file holds only the section header, so the transaction count starts from scratch
    // in every test.
    std::ofstream(dir_ / "UserData/Config/Dualbridge.ini") << "[POSCardTerminal]\n";
    nlohmann::json s = {{"Port", "COM5"}, {"TerminalID", "00012345"}, {"DebugLog", true}};
    // Members of extra override or add to the default settings, e.g. Ready({{"Baud", 0}}) keeps
    // Port and TerminalID and adds Baud.
    s.update(extra);
    ASSERT_NE(Start(s) & 0xFF, 0u);
  }
  // Exec with a buffer of max + 1 units; the text before the zero.
  std::string ExecText(const std::string& request, int32_t max = 100000, int32_t* count = nullptr) {
    const std::u16string r = platform::Utf8ToUtf16(request);
    // Two extra units: one for the terminating zero the connector writes after at most max units,
    // and a guard that must remain '#' to show nothing was written past it.
    std::u16string buf(static_cast<size_t>(max) + 2, u'#');
    char16_t* p = buf.data();
    const int32_t n = exec_(r.c_str(), static_cast<int32_t>(r.size()), &p, max);
    if (count) *count = n;
    // The unit at the returned count must be the terminator, e.g. with max 10 and a longer reply
    // the count is 10 and buf[10] is zero while buf[11] is still '#'.
    EXPECT_EQ(buf[static_cast<size_t>(n)], u'\0');
    EXPECT_EQ(buf[static_cast<size_t>(max) + 1], u'#');
    return platform::Utf16ToUtf8(buf.substr(0, static_cast<size_t>(n)));
  }
  nlohmann::json Exec(const nlohmann::json& request) { return JsonParse(ExecText(request.dump())); }

  // Opens the statistics database anew for each call, so rows written by the connector since the
  // last call are seen; NULL fields read as the text "NULL".
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    TSQLiteDB db(dir_ / "UserData/Database/plastic_cards.db");
    EXPECT_TRUE(db.Select(sql)) << db.LastError();
    std::vector<std::vector<std::string>> rows;
    TGQuery& q = db.Query();
    while (!q.Eof()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).IsNull() ? "NULL" : q.Fields(i).AsString());
      rows.push_back(row);
      q.Next();
    }
    return rows;
  }

  // Concatenates every regular file under the log folder, including dated subfolders, so a search
  // finds a line whichever file it went to.
  std::string Logs() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "UserData/Log"))
      if (e.is_regular_file()) all += ReadAll(e.path().string());
    return all;
  }
  sim::TDualConnectorState& S() { return *state_; }

  TempDir dir_;
  void* sim_ = nullptr;
  void* lib_ = nullptr;
  sim::TDualConnectorState* state_ = nullptr;
  TCardInitEx init_ = nullptr;
  TCardExec exec_ = nullptr;
  TCardDeinit deinit_ = nullptr;
  // Tells TearDown whether Deinit is owed; tests that call deinit_ themselves clear it to avoid a
  // second Deinit.
  bool started_ = false;
};

}  // namespace tp::test
