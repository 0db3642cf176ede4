/*
 * Drives PrintReceipt through the singleton fiscal plugin connector, using register libraries
 * linked into the application's Fiscal folder. SetUp links a mock register there as Mockreg.so,
 * selects register index 0 in the fiscal ini and writes receipt templates. Register then
 * initialises and enables the connector, which each test connects. The tests watch document
 * numbers, the emulator's registration table, the print and main logs, and a scripted register's
 * call counts to see what each receipt did. TearDown destroys the connector and then frees the
 * fiscal library API, so no connector or loaded register outlives a test.
 */
#include "ui_core/payment_receipt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <dlfcn.h>

#include <stdexcept>

#include "db_fixture.h"
#include "fiscalscript/scriptreg_state.h"
#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/print_processor.h"
#include "page_sql/page_budget.h"
#include "ui_fixture.h"

namespace tp {
namespace {

class PaymentReceiptTest : public test::DBTest {
 protected:
  void SetUp() override {
    test::DBTest::SetUp();
    ResetCashierVars();
    const TGlobalVars& g = GlobalVars();
    ASSERT_TRUE(platform::ForceDirectories(g.AppPath + "Fiscal/"));
    ASSERT_TRUE(platform::ForceDirectories(g.ConfigPath));
    ASSERT_TRUE(platform::ForceDirectories(g.ReceiptTemplatesPath));
    ::setenv("TILLPOST_HOST_PROGRAM", (g.AppPath + "Tillpost").c_str(), 1);
    // The connector looks for its register in the Fiscal folder. The last test replaces this link
    // with the scripted register.
    std::filesystem::create_symlink(MOCKREG_PATH, g.AppPath + "Fiscal/Mockreg.so");
    WriteIniInteger(g.FiscalIni, "Fiscal", "FRIndex", 0);
    WriteIniInteger(g.FiscalIni, "Mockreg", "PaperWidth", 42);
    // A fiscal template with a constant centred header, an account line filled from the request's
    // "account", and a line marked add_pay that the request's add_pay items feed.
    WriteFile(g.ReceiptTemplatesPath + "pay.chk", R"({"Fiscal": true, "lines": [
      {"line": "КАССОВЫЙ ЧЕК", "align": "center", "const": true},
      {"line": "Счёт: <#account#>", "align": "both"},
      {"line": "Принято:", "add_pay": true}]})");
    // Non-fiscal and marked not_print; it stands for a receipt that succeeds without a document.
    WriteFile(g.ReceiptTemplatesPath + "silent.chk", R"({"Fiscal": false, "not_print": true, "lines": [
      {"line": "X", "const": true}]})");
    // Fiscal but with no lines; it stands for a receipt that fails.
    WriteFile(g.ReceiptTemplatesPath + "empty.chk", R"({"Fiscal": true, "lines": []})");
    // The emulator's database, where each fiscal document adds one registration row.
    emul = db + "FREmul.db";
  }
  void TearDown() override {
    TFiscalPluginConnector::DestroyInstance();
    FreeFiscalLibApi();
    ResetCashierVars();
    ::unsetenv("TILLPOST_HOST_PROGRAM");
    test::DBTest::TearDown();
  }
  TFiscalPluginConnector& Register() {
    TFiscalPluginConnector& c = TFiscalPluginConnector::GetInstance();
    // Index 0 matches the FRIndex written to the fiscal ini in SetUp.
    EXPECT_TRUE(c.Init(0));
    // Left enabled so PrintReceipt goes to the register; one test later switches it off.
    c.SetFRDisabled(false);
    return c;
  }
  // The request fills <#account#> with 40817 and gives the add_pay line one item priced at 120.5.
  static nlohmann::json Receipt(const std::string& tmpl) {
    return {{"receipt_template", tmpl},
            {"account", "40817"},
            {"check_param", {{"fiscal", true}, {"type", 1}, {"means_of_payment", 1}}},
            {"add_pay", nlohmann::json::array({{{"name", "Оплата услуг"}, {"price", 120.5}}})}};
  }
  test::RecordingUI ui;
  std::string emul;
};

TEST_F(PaymentReceiptTest, PrintsAFiscalReceiptOnTheEmulator) {
  TFiscalPluginConnector& c = Register();
  ASSERT_TRUE(c.Connect());
  // Read after connecting, so the increments below count only this test's receipts.
  const int32_t before = c.GetLastDocNumber();
  EXPECT_TRUE(PrintReceipt(c, Receipt("pay")));
  EXPECT_EQ(c.GetLastDocNumber(), before + 1);
  EXPECT_EQ(Count(emul, "SELECT count(*) FROM registration"), 1);
  // A template that does not print counts as printed without a document.
  EXPECT_TRUE(PrintReceipt(c, Receipt("silent")));
  EXPECT_EQ(c.GetLastDocNumber(), before + 1);
  // A template without lines fails; the next receipt still prints.
  EXPECT_FALSE(PrintReceipt(c, Receipt("empty")));
  EXPECT_TRUE(PrintReceipt(c, Receipt("pay")));
  // Only the two "pay" receipts took numbers; the silent and the empty receipts took none.
  EXPECT_EQ(c.GetLastDocNumber(), before + 2);
  c.Disconnect();
}

TEST_F(PaymentReceiptTest, SwitchedOffPrintsNothingNotConnectedFails) {
  TFiscalPluginConnector& c = Register();
  EXPECT_FALSE(PrintReceipt(c, Receipt("pay")));  // not connected
  c.SetFRDisabled(true);
  // With the register switched off, PrintReceipt reports success without any connection.
  EXPECT_TRUE(PrintReceipt(c, Receipt("pay")));
}

// A page printing receipts in a loop past the pages' budget (each within a
// page's scope of lines) adds to the logs only what the budget grants (the
// lines dropped are counted); the program's own receipt after it logs every
// line as before.
TEST_F(PaymentReceiptTest, APagesReceiptsWriteOnlyBudgetedLines) {
  // 16 KiB, that is 16384 bytes of log for all pages together.
  constexpr std::int64_t kBudget = 16 << 10;
  TPageBudgetSettings budget;
  budget.log_bytes = kBudget;
  // A fixed day, so the budget's day cannot change during the run.
  budget.today = [] { return 20261216; };
  SetPageBudgetSettings(budget);
  // Drops spending recorded by earlier runs, so this loop starts with the full budget.
  ForgetPageBudgets();
  std::string lines;
  for (int i = 0; i < 20; ++i)
    lines += std::string(i ? "," : "") + R"({"line": "page line )" + std::to_string(i) + R"(", "const": true})";
  WriteFile(GlobalVars().ReceiptTemplatesPath + "page.chk", R"({"Fiscal": false, "lines": [)" + lines + "]}");
  const nlohmann::json page = {{"receipt_template", "page"},
                               {"check_param", {{"fiscal", false}, {"type", 1}, {"means_of_payment", 1}}}};
  TFiscalPluginConnector& c = Register();
  ASSERT_TRUE(c.Connect());
  // One copy of the logs the receipts write to.
  const auto bytes = [this] { return LogText("Print").size() + MainLog().size(); };
  const std::size_t before = bytes();
  const int receipts = 60;
  for (int i = 0; i < receipts; ++i) {
    // Each receipt runs in its own page scope, so its lines count against the budget. 60 receipts
    // ask for 1200 lines in all.
    const TPageLinesScope page_lines;
    EXPECT_TRUE(PrintReceipt(c, page)) << i;
  }
  // Flushed before measuring, so the dropped-line count is in the logs when they are sized.
  FlushPageLogs();
  const std::size_t grown = bytes() - before;
  const std::string print_log = LogText("Print");
  std::size_t written = 0;
  // Counts every logged page line by stepping past each match.
  for (std::size_t at = print_log.find("PrintString [page line"); at != std::string::npos;
       at = print_log.find("PrintString [page line", at + 1))
    ++written;
  // Prints the figures for a reader; nothing checks this output.
  std::printf("[ figures  ] %d page receipts of 20 lines: %zu lines written, the logs +%zu bytes, the budget %lld\n",
              receipts, written, grown, static_cast<long long>(kBudget));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, std::size_t{20} * receipts);
  // The budget, and the program's own line that says what was dropped.
  EXPECT_LE(grown, static_cast<std::size_t>(kBudget) + 1024) << print_log;
  EXPECT_NE(MainLog().find("[PageLog] ["), std::string::npos);

  // The program's own receipt, past the spent budget.
  WriteFile(GlobalVars().ReceiptTemplatesPath + "own.chk",
            R"({"Fiscal": false, "lines": [)" + std::regex_replace(lines, std::regex("page line"), "own line") + "]}");
  nlohmann::json own = page;
  own["receipt_template"] = "own";
  // Printed outside any page scope, so the spent budget does not apply to it.
  EXPECT_TRUE(PrintReceipt(c, own));
  const std::string after = LogText("Print");
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(after.find("PrintString [own line " + std::to_string(i) + " "), std::string::npos) << i;
  // Searching from the old log length means the end marker must come from this new receipt.
  EXPECT_NE(after.find("=========Закончена печать чека========", print_log.size()), std::string::npos);
  c.Disconnect();
  // Restores the default settings and forgets the spending, so later tests log in full.
  SetPageBudgetSettings(TPageBudgetSettings{});
  ForgetPageBudgets();
}

TEST_F(PaymentReceiptTest, APrinterThatThrowsLeavesNoDocumentOpen) {
  // The scripted register records every call the receipt makes.
  const std::string target = GlobalVars().AppPath + "Fiscal/Mockreg.so";
  std::filesystem::remove(target);
  std::filesystem::create_symlink(SCRIPTREG_PATH, target);
  // Opened directly only to reach the scripted register's exported state.
  void* lib = ::dlopen(SCRIPTREG_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto state = reinterpret_cast<sim::TScriptregStateFunc>(::dlsym(lib, "ScriptregState"));
  ASSERT_NE(state, nullptr);
  sim::TScriptregState& s = *state();
  // Reset, so every call count below starts at zero.
  s = sim::TScriptregState();

  TFiscalPluginConnector& c = Register();
  ASSERT_TRUE(c.Connect());
  // The paper runs out at the first line, after the document was opened.
  auto out_of_paper = [](TPrintProcessor& p) {
    // Throws on the first printed line, which comes after the document was opened.
    p.OnPrintString = [](const std::string&, bool) -> bool { throw std::runtime_error("нет бумаги"); };
  };
  // PrintReceipt returns false and cancels the open document instead of closing it. It logs the
  // exception's message under its own tag.
  EXPECT_FALSE(PrintReceipt(c, Receipt("pay"), out_of_paper));
  EXPECT_EQ(s.CallCount("OpenCheck"), 1);
  EXPECT_EQ(s.CallCount("CancelCheck"), 1);
  EXPECT_EQ(s.CallCount("CloseCheck"), 0);
  EXPECT_NE(MainLog().find("[TMainForm.PrintReceipt] - [нет бумаги]"), std::string::npos);
  // The next receipt opens and closes its own document.
  EXPECT_TRUE(PrintReceipt(c, Receipt("pay")));
  EXPECT_EQ(s.CallCount("OpenCheck"), 2);
  // Only the second receipt closed a document; the failed one was cancelled.
  EXPECT_EQ(s.CallCount("CloseCheck"), 1);
  c.Disconnect();
  // The connector and fiscal API let go of the register before the test's own handle is closed.
  TFiscalPluginConnector::DestroyInstance();
  FreeFiscalLibApi();
  ::dlclose(lib);
}

}  // namespace
}  // namespace tp
