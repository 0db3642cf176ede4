#pragma once
// An installation in a temporary folder for the cashier operations' tests:
// global folders, logs read back from their files, a recording user
// interface, fiscal plug-ins placed in Program/Fiscal/ and the scripted
// plug-in's state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fiscalscript/scriptreg_state.h"
#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp::test {

// Records every box and answers as told.
class TRecordingUI : public IUIServices {
 public:
  struct Box {
    std::string Text, Caption;
    int Kind;
  };
  int Notify(const std::string& Text, const std::string& Caption, int Kind) override {
    Boxes.push_back({Text, Caption, Kind});
    return Answer;
  }
  void Pump() override { ++Pumps; }
  uint32_t AppWindowHandle() const override { return Handle; }

  std::vector<Box> Boxes;
  int Pumps = 0;
  int Answer = kIdOk;
  uint32_t Handle = 0x5A17;
};

// The scripted plug-in held open by the test, so its state lives across the
// host's loads and unloads.
class TScriptreg {
 public:
  explicit TScriptreg(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto fn = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(handle_, "ScriptregState"));
    if (!fn) throw std::runtime_error("ScriptregState missing");
    state_ = fn();
    *state_ = sim::TScriptregState();
  }
  ~TScriptreg() {
    if (handle_) ::dlclose(handle_);
  }
  TScriptreg(const TScriptreg&) = delete;
  TScriptreg& operator=(const TScriptreg&) = delete;
  sim::TScriptregState& operator*() const { return *state_; }
  sim::TScriptregState* operator->() const { return state_; }

 private:
  void* handle_ = nullptr;
  sim::TScriptregState* state_ = nullptr;
};

// True while the library is in this process's memory.
inline bool LibraryIsLoaded(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

inline std::u16string U16(const std::string& utf8) { return platform::Utf8ToUtf16(utf8); }

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_unique<Installation>();
    ::setenv("XDG_DATA_HOME", (inst_->root() + "xdg").c_str(), 1);
    // The plug-ins take the installation's folders from the host program.
    ::setenv("TILLPOST_HOST_PROGRAM", (inst_->program() + "Tillpost").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    const TGlobalVars& g = GlobalVars();
    for (const std::string& dir : {g.AppPath + "Fiscal/", g.DatabasePath, g.ConfigPath, g.ReceiptTemplatesPath})
      ASSERT_TRUE(platform::ForceDirectories(dir)) << dir;
    ResetCashierVars();
    SetUIServices(&ui_);
  }

  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    SetUIServices(nullptr);
    ResetCashierVars();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    TLog::DestroyInstance();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
  }

  // Puts a built plug-in into Program/Fiscal/ under the table's file name.
  std::string PlacePlugin(const std::string& built, const std::string& file_name) {
    const std::string target = GlobalVars().AppPath + "Fiscal/" + file_name;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(built, target, ec);
    EXPECT_FALSE(ec) << ec.message();
    return target;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    platform::ForceDirectories(platform::ExtractFilePath(path));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Everything written so far to the log files "<name>.log".
  static std::string LogText(const std::string& name) {
    std::string all;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(GlobalVars().LogPath, ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file() && it->path().filename() == name + ".log") {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    return all;
  }
  static std::string MainLog() { return LogText(TLog::GetInstance().LogName()); }

  std::unique_ptr<Installation> inst_;
  TRecordingUI ui_;
};

}  // namespace tp::test
