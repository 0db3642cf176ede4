/*
 * Builds the register object over a simulated DrvFR device loaded from a shared library, with the
 * automation registry pointed at an ini file in a per-test temp directory. SetUp writes that
 * registry, resets the device, and sets both the device clock and the virtual clock to the same
 * moment. Environment gives the object a clock that moves forward only through Sleep, which
 * records each requested delay. Make creates the object and records its error messages; Connected
 * also connects and then clears what connecting left behind. TearDown destroys the object before
 * it checks the device's violations, so calls made during shutdown are checked too.
 */
#pragma once
// The register object of Tallyhost over the "Addin.DrvFR" stand-in, created
// through a registry file of the test's own, with a virtual clock and sleeper.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drvfr/drvfr_device.h"
#include "fiscal/fiscal_dll_interface.h"
#include "foundation/log.h"
#include "shtrih/shtrih_fiscal.h"
#include "temp_dir.h"

namespace tp::test {

// The stand-in's one device, loaded the way the automation layer loads it.
inline sim::DrvfrDevice& DrvfrDevice() {
  // The library is opened once per process, and every later call returns the same device; if
  // loading fails, the dlerror text is thrown.
  static void* handle = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(::dlerror());
  auto get = reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(handle, "DrvfrSimDevice"));
  return *get();
}

struct TRecordedMessage {
  std::string text;
  int32_t code;
};

class ShtrihTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "automation.ini") << "[Addin.DrvFR]\nLibrary=" << DRVFR_SIM_PATH << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir_ / "automation.ini").c_str(), 1);
    // The device is process-wide, so it is reset here to drop the documents and state left by
    // earlier tests.
    dev().Reset();
    dev().clock = EncodeFiscalDateTime(2026, 12, 12, 10, 0, 0);
    TLog::GetInstance().SetAppLogPath(dir_ / "Log/");
    now_ = EncodeFiscalDateTime(2026, 12, 12, 10, 0, 0);
  }

  void TearDown() override {
    fiscal_.reset();
    std::string all;
    for (const auto& v : dev().violations) all += v + "\n";
    EXPECT_TRUE(dev().violations.empty()) << all;
  }

  sim::DrvfrDevice& dev() { return DrvfrDevice(); }

  TShtrihEnvironment Environment() {
    TShtrihEnvironment env;
    env.Now = [this] { return now_; };
    env.Sleep = [this](int ms) {
      slept_.push_back(ms);
      // Milliseconds become a fraction of a day, so Sleep(500) adds 500/86400000 of a day to now_.
      now_ += ms / 86400000.0;
    };
    env.SelectModel = [this] { return choice_; };
    env.ShowSettings = [](TSHTRIH_OLE_13_Fiscal&) { return false; };
    env.LogPath = dir_ / "Log/";
    env.HardwareIni = dir_ / "Config/Hardware.ini";
    env.DefaultIni = dir_ / "Config/Fiscal.ini";
    return env;
  }

  static TFiscalSettings DefaultSettings() {
    TFiscalSettings s;
    s.AdminPass = "30";
    s.CashierPass = "1";
    s.Departament = 1;
    s.PaperWidth = 40;
    s.LinesFeed = 3;
    s.CutAfterCloseReceipt = true;
    s.ModelID = -1;
    s.ComPort = {"COM1", 115200};
    return s;
  }

  TSHTRIH_OLE_13_Fiscal& Make(const TFiscalSettings& settings = DefaultSettings()) {
    fiscal_ = std::make_unique<TSHTRIH_OLE_13_Fiscal>(0, Environment());
    fiscal_->SetOnError([this](const std::string& msg, int32_t code) { messages_.push_back({msg, code}); });
    fiscal_->SetSettings(settings);
    return *fiscal_;
  }

  TSHTRIH_OLE_13_Fiscal& Connected(const TFiscalSettings& settings = DefaultSettings()) {
    TSHTRIH_OLE_13_Fiscal& f = Make(settings);
    EXPECT_TRUE(f.Connect(1));
    // Clearing here leaves only the messages and sleeps that come after connecting for the test to
    // check.
    messages_.clear();
    slept_.clear();
    return f;
  }

  // The plug-in's log of today, "" when none.
  std::string LogText() const {
    std::ifstream in(dir_ / "Log/" + TodayFolder() + "/FiscalTallyhost.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The folder name uses the real system clock, not now_, because that is where the plug-in writes
  // its log.
  static std::string TodayFolder() {
    const auto t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y.%m.%d", &local);
    return buf;
  }

  // The receipt journal entries of a kind.
  std::vector<const sim::DrvfrDocument*> Docs(const std::string& kind) { return dev().Documents(kind); }

  TempDir dir_;
  std::unique_ptr<TSHTRIH_OLE_13_Fiscal> fiscal_;
  std::vector<TRecordedMessage> messages_;
  std::vector<int> slept_;
  TDateTime now_ = 0;
  int choice_ = -1;
};

}  // namespace tp::test
