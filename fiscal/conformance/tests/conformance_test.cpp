// One table of register scenarios, run against every plug-in of the suite.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conformance/fixtures.h"
#include "fiscal/fiscal_abi.h"
#include "foundation/json_writer.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "temp_dir.h"
#include "unload_check.h"

namespace tp::conformance {
namespace {

using test::PluginMessages;
using test::TText;

// The installation folder and the device; answers the plug-in's settings.
std::string StartDevice(TRegisterFixture& fixture, const std::string& dir) {
  for (const char* d : {"Program/Fiscal/", "UserData/Config/", "UserData/Database/", "UserData/Log/"})
    platform::ForceDirectories(dir + d);
  ::setenv("TILLPOST_HOST_PROGRAM", (dir + "Program/Tillpost").c_str(), 1);
  return fixture.Start(dir);
}

// The plug-in as the host drives it, and the device behind it.
class TRegister {
 public:
  TRegister(TRegisterFixture& fixture, const std::string& dir) : fixture_(fixture) {
    settings_ = StartDevice(fixture, dir);
    lib_ = std::make_unique<test::TPluginHost>(fixture.PluginPath());
    Start();
  }
  ~TRegister() {
    if (lib_) lib_->DeInit();
  }

  void Start() {
    ASSERT_TRUE(lib_->Init(0));
    ASSERT_TRUE(lib_->LoadSettings(settings_));
    ASSERT_TRUE(Bool("Connect", 3));
  }
  void Restart() {
    ASSERT_TRUE(lib_->DeInit());
    Start();
  }

  template <typename... A>
  bool Bool(const char* name, A... args) {
    return lib_->Fn<uint8_t (*)(A...)>(name)(args...) != 0;
  }
  int32_t OpenShift() {
    const TText d("");
    return lib_->Fn<TFiscalOpenShift>("OpenShift")(d.p(), d.len());
  }
  bool Open(int type, int mean) {
    const TText title("");
    return lib_->Fn<TFiscalOpenCheck>("OpenCheck")(1, type, mean, 1, title.p(), title.len()) != 0;
  }
  bool Item(const std::string& name, double price, double quantity) {
    const TText n(name), p("");
    return lib_->Fn<TFiscalRegisterOperation>("RegisterOperation")(n.p(), n.len(), price, quantity, 1, p.p(),
                                                                    p.len()) != 0;
  }
  bool Close(double summ) { return Bool("CloseCheck", summ); }
  // A receipt of one line; true when it closed.
  bool Receipt(int type, int mean, double price, double handed) {
    return Open(type, mean) && Item("Услуга", price, 1) && Close(handed);
  }
  nlohmann::json Reply(const char* name) { return JsonParse(lib_->Reply(name)); }
  test::TPluginHost& Lib() { return *lib_; }
  TRegisterFixture& Device() { return fixture_; }

 private:
  TRegisterFixture& fixture_;
  std::string settings_;
  std::unique_ptr<test::TPluginHost> lib_;
};

double X(const nlohmann::json& r, const char* member) { return JsonGetDouble(r, member, -12345.0); }

// Figures the plug-in's short X report and the device must both show.
void ExpectShift(TRegister& reg, double cash, double total) {
  const nlohmann::json x = reg.Reply("GetSmallXReport");
  EXPECT_DOUBLE_EQ(X(x, "cash_in_kkm"), cash) << x.dump();
  EXPECT_DOUBLE_EQ(X(x, "total_shift_amount"), total) << x.dump();
  const TDeviceFigures f = reg.Device().Figures();
  EXPECT_DOUBLE_EQ(f.cash, cash);
  EXPECT_DOUBLE_EQ(f.shift_sales - f.shift_sale_returns, total);
}

// The register's last document as GetLastDocNumber and GetLastDocData tell
// it: the two numbers must agree, and a receipt's amount and operation type
// (1 sale, 2 purchase, 3 return of sale, 4 return of purchase; 0 for a
// document that is no receipt) come with them.
struct TLastDoc {
  int32_t number = -1;
  double amount = -1;
  int operation = -1;
};

TLastDoc LastDoc(TRegister& reg) {
  TLastDoc d;
  d.number = reg.Lib().Fn<int32_t (*)()>("GetLastDocNumber")();
  const nlohmann::json data = reg.Reply("GetLastDocData");
  EXPECT_EQ(JsonGetInt(data, "doc_number", -1), d.number) << data.dump();
  d.amount = X(data, "fd_receipt_amount");
  d.operation = static_cast<int>(JsonGetInt(data, "fd_receipt_operation", -1));
  return d;
}

// A receipt of one line as the host prints it: closed, then the paper cut.
bool PrintedReceipt(TRegister& reg, int type, double price, int mean = 1) {
  return reg.Receipt(type, mean, price, price) && reg.Bool("CutPaper");
}

struct Scenario {
  const char* name;
  std::function<void(TRegister&)> run;
};

const Scenario kScenarios[] = {
    {"OpenShift",
     [](TRegister& reg) {
       const int32_t n = reg.OpenShift();
       EXPECT_GT(n, 0);
       const TDeviceFigures f = reg.Device().Figures();
       EXPECT_TRUE(f.shift_open);
       EXPECT_EQ(f.shift_number, n);
       EXPECT_EQ(JsonGetInt(reg.Reply("GetFullStatus"), "LastShiftNumber", -1),
                 reg.Device().LastShiftNumberWhileOpen(n));
       ExpectShift(reg, 0, 0);
     }},
    {"SaleWithCashAndChange",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Receipt(1, 1, 150, 200));
       ExpectShift(reg, 150, 150);
       EXPECT_DOUBLE_EQ(reg.Device().Figures().shift_sales, 150);
     }},
    {"SaleByCard",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Receipt(1, 2, 200, 200));
       ExpectShift(reg, 0, 200);
     }},
    {"ReturnOfSale",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Receipt(1, 1, 100, 100));
       ASSERT_TRUE(reg.Receipt(3, 1, 40, 40));
       ExpectShift(reg, 60, 60);
       EXPECT_DOUBLE_EQ(reg.Device().Figures().shift_sale_returns, 40);
     }},
    {"CashIn",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Bool("CashIncome", 250.0));
       ExpectShift(reg, 250, 0);
       EXPECT_DOUBLE_EQ(X(reg.Reply("GetSmallXReport"), "cash_incom"), 250);
       EXPECT_DOUBLE_EQ(reg.Device().Figures().shift_cash_in, 250);
     }},
    {"CashOutAboveTheDrawer",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Bool("CashIncome", 100.0));
       PluginMessages().clear();
       EXPECT_FALSE(reg.Bool("CashOutcome", 150.0));
       ASSERT_FALSE(PluginMessages().empty());
       EXPECT_NE(PluginMessages().back().code, 0);
       ExpectShift(reg, 100, 0);
       EXPECT_DOUBLE_EQ(reg.Device().Figures().shift_cash_out, 0);
       ASSERT_TRUE(reg.Bool("CashOutcome", 60.0));
       ExpectShift(reg, 40, 0);
       EXPECT_DOUBLE_EQ(X(reg.Reply("GetSmallXReport"), "cash_outcom"), 60);
     }},
    {"XReport",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Receipt(1, 1, 10, 10));
       ASSERT_TRUE(reg.Bool("XReport"));
       EXPECT_TRUE(reg.Device().Figures().shift_open);
       ExpectShift(reg, 10, 10);
     }},
    {"ShiftSums",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Bool("CashIncome", 100.0));
       ASSERT_TRUE(reg.Receipt(1, 1, 150, 500));
       ASSERT_TRUE(reg.Receipt(1, 2, 50, 50));
       ASSERT_TRUE(reg.Receipt(3, 1, 30, 30));
       ASSERT_TRUE(reg.Bool("CashOutcome", 20.0));
       ExpectShift(reg, 200, 170);
       const nlohmann::json x = reg.Reply("GetSmallXReport");
       EXPECT_DOUBLE_EQ(X(x, "cash_incom"), 100);
       EXPECT_DOUBLE_EQ(X(x, "cash_outcom"), 20);
       const TDeviceFigures f = reg.Device().Figures();
       EXPECT_DOUBLE_EQ(f.shift_sales, 200);
       EXPECT_DOUBLE_EQ(f.shift_sale_returns, 30);
       EXPECT_DOUBLE_EQ(f.shift_cash_in, 100);
       EXPECT_DOUBLE_EQ(f.shift_cash_out, 20);
     }},
    {"ZReport",
     [](TRegister& reg) {
       const int32_t first = reg.OpenShift();
       ASSERT_GT(first, 0);
       ASSERT_TRUE(reg.Receipt(1, 1, 75, 75));
       ASSERT_TRUE(reg.Bool("ZReport", 0));
       EXPECT_FALSE(reg.Device().Figures().shift_open);
       const int32_t next = reg.OpenShift();
       EXPECT_EQ(next, first + 1);
       EXPECT_TRUE(reg.Device().Figures().shift_open);
       ExpectShift(reg, 75, 0);  // the cash stays in the drawer
     }},
    {"ShiftSumsAfterEveryKindOfDocument",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       // After each document the short report, the device's counters and the
       // plug-in's own shift reports tell the same drawer and takings.
       const struct {
         const char* name;
         std::function<bool(TRegister&)> make;
         double cash, takings;
       } docs[] = {
           {"cash sale", [](TRegister& r) { return r.Receipt(1, 1, 150, 200); }, 150, 150},
           {"card sale", [](TRegister& r) { return PrintedReceipt(r, 1, 230.50, 2); }, 150, 380.50},
           // A fiscal copy of the card receipt registers it once more.
           {"the card sale's fiscal copy", [](TRegister& r) { return PrintedReceipt(r, 1, 230.50, 2); }, 150, 611},
           {"cancelled receipt",
            [](TRegister& r) { return r.Open(1, 1) && r.Item("Услуга", 99.99, 1) && r.Bool("CancelCheck"); }, 150, 611},
           {"cash in", [](TRegister& r) { return r.Bool("CashIncome", 100.0); }, 250, 611},
           {"cash out", [](TRegister& r) { return r.Bool("CashOutcome", 50.0); }, 200, 611},
           {"return by cash", [](TRegister& r) { return r.Receipt(3, 1, 40, 40); }, 160, 571},
           {"return by card", [](TRegister& r) { return r.Receipt(3, 2, 30, 30); }, 160, 541},
           {"X report", [](TRegister& r) { return r.Bool("XReport"); }, 160, 541},
       };
       for (const auto& d : docs) {
         SCOPED_TRACE(d.name);
         ASSERT_TRUE(d.make(reg));
         ExpectShift(reg, d.cash, d.takings);
       }
       if (const auto printed = reg.Device().ReportedTakings()) {
         EXPECT_DOUBLE_EQ(*printed, 541) << "X report";
       }
       ASSERT_TRUE(reg.Bool("ZReport", 0));
       if (const auto printed = reg.Device().ReportedTakings()) {
         EXPECT_DOUBLE_EQ(*printed, 541) << "Z report";
       }
     }},
    {"ShiftSumsAfterZReport",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(reg.Bool("CashIncome", 100.0));
       ASSERT_TRUE(reg.Receipt(1, 1, 75, 75));
       ASSERT_TRUE(reg.Bool("ZReport", 0));
       // No shift is open: the closed one's takings are not the current shift's.
       const nlohmann::json x = reg.Reply("GetSmallXReport");
       EXPECT_DOUBLE_EQ(X(x, "total_shift_amount"), 0) << x.dump();
       EXPECT_DOUBLE_EQ(X(x, "cash_in_kkm"), 175) << x.dump();
     }},
    {"ShiftOlderThan24Hours",
     [](TRegister& reg) {
       const int32_t first = reg.OpenShift();
       ASSERT_GT(first, 0);
       ASSERT_TRUE(reg.Receipt(1, 1, 5, 5));
       if (reg.Device().AgeShift(25)) reg.Restart();
       PluginMessages().clear();
       const bool opened = reg.Open(1, 1);
       ASSERT_FALSE(PluginMessages().empty());
       EXPECT_EQ(PluginMessages()[0].code, -1);
       if (opened) {
         ASSERT_TRUE(reg.Bool("CancelCheck"));
       }
       // Close the old day, open a new one; sales go on in it.
       ASSERT_TRUE(reg.Bool("ZReport", 0));
       const int32_t next = reg.OpenShift();
       EXPECT_GT(next, first);
       PluginMessages().clear();
       ASSERT_TRUE(reg.Receipt(1, 1, 10, 10));
       EXPECT_TRUE(PluginMessages().empty());
       const TDeviceFigures f = reg.Device().Figures();
       EXPECT_EQ(f.shift_number, next);
       EXPECT_DOUBLE_EQ(f.shift_sales, 10);
     }},
    {"ReceiptReachesTheDevice",
     [](TRegister& reg) {
       const int32_t shift = reg.OpenShift();
       if (reg.Device().ShiftOfItsOwn()) {
         ASSERT_GT(shift, 0);
       }
       ASSERT_TRUE(reg.Receipt(1, 1, 150, 200));
       ASSERT_TRUE(reg.Receipt(3, 1, 40, 40));
       // A plug-in may hand the receipts on in the background.
       TDeviceFigures f;
       for (int i = 0; i < 250; ++i) {
         f = reg.Device().Figures();
         if (f.shift_sales == 150 && f.shift_sale_returns == 40) break;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
       }
       EXPECT_DOUBLE_EQ(f.shift_sales, 150);
       EXPECT_DOUBLE_EQ(f.shift_sale_returns, 40);
     }},
    {"SaleIsItsOwnLastDocument",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       const TLastDoc before = LastDoc(reg);
       ASSERT_TRUE(PrintedReceipt(reg, 1, 150));
       const TLastDoc sale = LastDoc(reg);
       EXPECT_GT(sale.number, before.number);
       EXPECT_DOUBLE_EQ(sale.amount, 150);
       EXPECT_EQ(sale.operation, 1);
       // Asking again changes nothing.
       const TLastDoc again = LastDoc(reg);
       EXPECT_EQ(again.number, sale.number);
       EXPECT_DOUBLE_EQ(again.amount, 150);
       ASSERT_TRUE(PrintedReceipt(reg, 3, 40));
       const TLastDoc back = LastDoc(reg);
       EXPECT_GT(back.number, sale.number);
       EXPECT_DOUBLE_EQ(back.amount, 40);
       EXPECT_EQ(back.operation, 3);
     }},
    {"DocumentBetweenIntentAndCheck",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(PrintedReceipt(reg, 1, 100));
       const TLastDoc sale = LastDoc(reg);
       ASSERT_EQ(sale.operation, 1);
       // A cash document either takes the next number, and then the last
       // document is no longer the sale, or it takes none, and the sale stays
       // the last document with its own data.
       ASSERT_TRUE(reg.Bool("CashIncome", 100.0));
       const TLastDoc cash = LastDoc(reg);
       EXPECT_GE(cash.number, sale.number);
       if (cash.number == sale.number) {
         EXPECT_DOUBLE_EQ(cash.amount, 100);
         EXPECT_EQ(cash.operation, 1);
       }
       // Another receipt between: the number moved on and the data are its own,
       // so the sale cannot be confirmed by its number any more.
       ASSERT_TRUE(PrintedReceipt(reg, 3, 30));
       const TLastDoc other = LastDoc(reg);
       EXPECT_GT(other.number, cash.number);
       EXPECT_DOUBLE_EQ(other.amount, 30);
       EXPECT_EQ(other.operation, 3);
       // After a restart the register still tells the same.
       reg.Restart();
       const TLastDoc later = LastDoc(reg);
       EXPECT_EQ(later.number, other.number);
       EXPECT_DOUBLE_EQ(later.amount, 30);
       EXPECT_EQ(later.operation, 3);
     }},
    {"LastDocumentWhenTheDeviceDoesNotAnswer",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       ASSERT_TRUE(PrintedReceipt(reg, 1, 250));
       const TLastDoc sale = LastDoc(reg);
       ASSERT_EQ(sale.operation, 1);
       // No answer is no number and no data, never the last answer again.
       ASSERT_TRUE(reg.Device().Silence(true));
       EXPECT_EQ(reg.Lib().Fn<int32_t (*)()>("GetLastDocNumber")(), -1);
       EXPECT_EQ(reg.Lib().Reply("GetLastDocData"), "");
       EXPECT_EQ(reg.Lib().Fn<int32_t (*)()>("GetLastDocNumber")(), -1);
       // Back (connected again, as the host does when it finds the link
       // lost): the truth again.
       ASSERT_TRUE(reg.Device().Silence(false));
       if (!reg.Bool("IsConnected")) {
         ASSERT_TRUE(reg.Bool("Connect", 3));
       }
       const TLastDoc back = LastDoc(reg);
       EXPECT_EQ(back.number, sale.number);
       EXPECT_DOUBLE_EQ(back.amount, 250);
       EXPECT_EQ(back.operation, 1);
       PluginMessages().clear();
     }},
    {"CashDocumentAfterTheReceipt",
     [](TRegister& reg) {
       ASSERT_GT(reg.OpenShift(), 0);
       // Each document after a receipt of the same amount: when it took a
       // number it is the last document and no receipt; when it took none the
       // receipt is still the last document.
       const struct {
         const char* name;
         std::function<bool(TRegister&)> make;
       } docs[] = {{"cash in", [](TRegister& r) { return r.Bool("CashIncome", 100.0); }},
                   {"cash out", [](TRegister& r) { return r.Bool("CashOutcome", 100.0); }},
                   {"X report", [](TRegister& r) { return r.Bool("XReport"); }}};
       for (const auto& d : docs) {
         SCOPED_TRACE(d.name);
         ASSERT_TRUE(PrintedReceipt(reg, 1, 100));
         const TLastDoc sale = LastDoc(reg);
         ASSERT_EQ(sale.operation, 1);
         ASSERT_TRUE(d.make(reg));
         const TLastDoc after = LastDoc(reg);
         EXPECT_GE(after.number, sale.number);
         if (after.number == sale.number) {
           EXPECT_DOUBLE_EQ(after.amount, 100);
           EXPECT_EQ(after.operation, 1);
         } else {
           EXPECT_EQ(after.operation, 0);
           EXPECT_DOUBLE_EQ(after.amount, 0);
         }
         // After a restart the register tells the same.
         reg.Restart();
         const TLastDoc later = LastDoc(reg);
         EXPECT_EQ(later.number, after.number);
         EXPECT_EQ(later.operation, after.operation);
         EXPECT_DOUBLE_EQ(later.amount, after.amount);
       }
     }},
    {"ReplyTruncation",
     [](TRegister& reg) {
       const int32_t shift = reg.OpenShift();
       if (reg.Device().ShiftOfItsOwn()) {
         ASSERT_GT(shift, 0);
       }
       const std::u16string whole = platform::Utf8ToUtf16(reg.Lib().Reply("GetFullStatus"));
       ASSERT_GT(whole.size(), 20u);
       EXPECT_TRUE(JsonParse(platform::Utf16ToUtf8(whole)).is_object());
       std::u16string buf(30, u'#');
       EXPECT_EQ(reg.Lib().Fn<TFiscalGetReply>("GetFullStatus")(buf.data(), 10), 10);
       EXPECT_EQ(buf.substr(0, 10), whole.substr(0, 10));
       EXPECT_EQ(buf.substr(10), std::u16string(20, u'#'));  // no terminating zero
       EXPECT_EQ(reg.Lib().Fn<TFiscalGetReply>("GetSmallXReport")(buf.data(), 0), 0);
     }},
};

using Param = std::tuple<size_t, size_t>;  // fixture, scenario

class RegisterConformance : public ::testing::TestWithParam<Param> {};

TEST_P(RegisterConformance, Scenario) {
  const auto fixtures = AllRegisterFixtures();
  const auto& [name, factory] = fixtures[std::get<0>(GetParam())];
  const Scenario& scenario = kScenarios[std::get<1>(GetParam())];
  std::unique_ptr<TRegisterFixture> device = factory();
  if (const std::string why = device->Skip(scenario.name); !why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  {
    TRegister reg(*device, dir.path());
    if (HasFatalFailure()) return;
    scenario.run(reg);
  }
  EXPECT_EQ(device->Violations(), std::vector<std::string>()) << name;
}

// The host loads a register, starts it (Init, LoadSettings, Connect), stops
// and unloads it, again and again (the settings window does on every change
// of register): what the library and its Init allocated goes with it.
class RegisterUnload : public ::testing::TestWithParam<size_t> {};

TEST_P(RegisterUnload, LeavesNothingBehind) {
  const auto fixtures = AllRegisterFixtures();
  const auto& [name, factory] = fixtures[GetParam()];
  std::unique_ptr<TRegisterFixture> device = factory();
  test::TempDir dir;
  const std::string settings = StartDevice(*device, dir.path());
  int rounds = 0, started = 0;
  std::vector<std::string> failed;  // the step each failed round stopped at
  const std::string left = test::LeftBehindByRounds([&] {
    ++rounds;
    test::TPluginHost lib(device->PluginPath());
    const char* step = !lib.Init(0)                                  ? "Init"
                       : !lib.LoadSettings(settings)                 ? "LoadSettings"
                       : lib.Fn<TFiscalConnect>("Connect")(3) == 0 ? "Connect"
                                                                     : nullptr;
    if (step)
      failed.push_back("round " + std::to_string(rounds) + ": " + step);
    else
      ++started;
    lib.Reply("GetFullStatus");
    lib.DeInit();
  });
  EXPECT_EQ(started, rounds) << name << ": " << testing::PrintToString(failed);
  EXPECT_EQ(left, "") << name;
  EXPECT_EQ(device->Violations(), std::vector<std::string>()) << name;
}

INSTANTIATE_TEST_SUITE_P(All, RegisterUnload, ::testing::Range<size_t>(0, AllRegisterFixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return AllRegisterFixtures()[info.param].first;
                         });

INSTANTIATE_TEST_SUITE_P(
    All, RegisterConformance,
    ::testing::Combine(::testing::Range<size_t>(0, AllRegisterFixtures().size()),
                       ::testing::Range<size_t>(0, std::size(kScenarios))),
    [](const ::testing::TestParamInfo<Param>& info) {
      return AllRegisterFixtures()[std::get<0>(info.param)].first + "_" + kScenarios[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace tp::conformance
