/*
 * Each test gets a fresh Installation with its databases created, and the logger is rebuilt in the
 * fiscal-library flavour to write the Printgate log into it. TearDown puts the logger back in the
 * program flavour and restores the database retry delay. The static helpers read back the day's
 * plain or encrypted log and store settings, and WaitUntil polls a condition against a time limit.
 */
#pragma once
// An installation in a temporary folder with "settings.db", the logger
// writing into it, and helpers to read the logs and wait for conditions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "platform/paths.h"

namespace tp::test {

// Reads the file in binary. A file that does not open yields an empty string, so a missing log
// reads as one without the text.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls every 10 ms, then checks once more after the deadline, so a condition met during the last
// sleep still counts. A zero limit checks exactly once.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class PrintgateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = std::make_unique<Installation>();
    ::setenv("XDG_DATA_HOME", (install_->root() + "xdg").c_str(), 1);
    // Destroying the instance first makes the next GetInstance take the new flavour, path and
    // name.
    TLog::DestroyInstance();
    TLog::SetFlavour(TLogFlavour::FiscalLibrary);
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TLog::GetInstance().SetLogName("Printgate");
    // A zero retry delay keeps database retries from slowing the tests; TearDown restores 1000 ms.
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().DatabasePath));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ConfigPath));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().FlagsPath));
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
  }
  void TearDown() override {
    TLog::DestroyInstance();
    TLog::SetFlavour(TLogFlavour::Program);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
  }

  static void SetSetting(const std::string& key, const std::string& value, const std::string& table = "settings") {
    ASSERT_TRUE(SetSettingValue(key, value, table));
  }
  // Points the client at the hosts and ports, with point number 77.
  static void UseFiscalServer(const std::vector<std::string>& hosts, int main_port, int notify_port) {
    nlohmann::json s{{"hosts", hosts}, {"main_port", main_port}, {"notify_port", notify_port}};
    SetSetting("PrintgateSettings", s.dump());
    SetSetting("point_num", "77", "information_terminal");
  }

  // Returns the local date as "%Y.%m.%d/", the day folder under the log path; 16 bytes hold it
  // with its terminator.
  static std::string DayFolder() {
    const std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y.%m.%d/", &lt);
    return buf;
  }
  static std::string LogText(const std::string& name = "Printgate") {
    return ReadWholeFile(GlobalVars().LogPath + DayFolder() + name + ".log");
  }
  static std::vector<std::string> CryLines(const std::string& name = "Printgate") {
    try {
      // Any exception from reading the encrypted log gives an empty vector, so a missing file
      // reads as no lines.
      return ReadCryptLogFile(GlobalVars().LogPath + DayFolder() + name + ".cry2", "");
    } catch (...) {
      return {};
    }
  }
  static bool LogHas(const std::string& text, const std::string& name = "Printgate") {
    return LogText(name).find(text) != std::string::npos;
  }

  std::unique_ptr<Installation> install_;
};

}  // namespace tp::test
