#pragma once
// An installation with real databases, the register emulator plug-in as
// register 0 and a cash processor with an open shift; boxes recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db_fixture.h"
#include "desk_fixture.h"
#include "foundation/ini_helpers.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "ui_fixture.h"

namespace tp::test {

class RegisterTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    const TGlobalVars& g = desk.files;
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(g.CashDB, "INSERT INTO cash_means VALUES (1, 'Наличные', 1);");
    ASSERT_TRUE(platform::ForceDirectories(g.AppPath + "Fiscal/"));
    ASSERT_TRUE(platform::ForceDirectories(g.ConfigPath));
    ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
    std::filesystem::create_symlink(MOCKREG_PATH, g.AppPath + "Fiscal/Mockreg.so");
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
    emul = db + "FREmul.db";

    cash = std::make_unique<TCashProcessor>(3);
    cash->SetWait([](std::chrono::milliseconds) {});
    ASSERT_TRUE(cash->Init());
    ASSERT_TRUE(cash->OpenShift(1, Money(), Money()));
  }
  // The register plug-in started, enabled and showing its messages.
  void StartRegister() {
    TFiscalPluginConnector& fr = TFiscalPluginConnector::GetInstance();
    ASSERT_TRUE(fr.Init(0));
    fr.SetFRDisabled(false);
    fr.SetInteractive(true);
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    cash.reset();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
    DBTest::TearDown();
  }
  // The first column of the first row of the emulator's file; "<none>" without a row.
  std::string Emul(const std::string& sql) {
    const auto rows = Rows(emul, sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  Desk desk{tmp / "Program/"};
  RecordingUI ui;
  std::string emul;
  std::unique_ptr<TCashProcessor> cash;
};

}  // namespace tp::test
