// The micro module class over the "libucs_ms.so" stand-in, loaded as the
// connector loads it, on a fake clock; and the connector through its
// exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "card/card_abi.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "microbridge/micro_module.h"
#include "platform/codepage.h"
#include "temp_dir.h"

namespace tp::microbridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string>& Messages() {
  static std::vector<std::string> m;
  return m;
}
void OnMsg(const char16_t* Msg, int32_t Len, int32_t Code) {
  EXPECT_EQ(Code, 0);
  Messages().push_back(platform::Utf16ToUtf8(Msg, static_cast<size_t>(Len)));
}

class MicroModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp_ / "Program/", {}, true);
    for (const std::string& d : {GlobalVars().ConfigPath, GlobalVars().LogPath, GlobalVars().DatabasePath,
                                 tmp_ / "UCS/BIN"})
      fs::create_directories(d);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    fs::create_symlink(UCS_MS_SIM_PATH, tmp_ / "UCS/BIN/libucs_ms.so");
    Script({});
    Messages().clear();
  }
  void TearDown() override {
    module_.reset();
    EXPECT_EQ(Journal().find("VIOLATION"), std::string::npos) << Journal();
    TLog::DestroyInstance();
  }
  void Script(const std::vector<std::string>& steps) {
    std::ofstream f(tmp_ / "UCS/micromgl.cfg");
    f << "[SIM]\nTerminalID=0000000123\nClock=" << clock_ << "\n[SCRIPT]\n";
    for (size_t i = 0; i < steps.size(); ++i) f << i + 1 << "=" << steps[i] << "\n";
  }
  TMicroClock Clock() {
    TMicroClock c;
    c.Tick = [this] { return tick_; };
    c.Sleep = [this](int32_t ms) {
      tick_ += ms;
      slept_ += ms;
    };
    c.Now = [this] { return today_; };
    return c;
  }
  TUSCMicroModuleClass& Start(bool expect = true) {
    module_ = std::make_unique<TUSCMicroModuleClass>(Clock(), db_);
    module_->SetOnMsg(OnMsg);
    module_->SetMMPath(tmp_ / "UCS");
    module_->SetTerminalID("123");
    EXPECT_EQ(module_->Init(), expect) << module_->MMPath() << "|" << module_->SettingsFile() << "|"
                                       << module_->LibFilePath();
    return *module_;
  }
  std::string Journal() { return ReadAll(tmp_ / "UCS/ucs_ms.journal"); }
  // The command codes in the journal, in order.
  std::string Codes() {
    std::istringstream s(Journal());
    std::string line, out;
    while (std::getline(s, line)) out += (out.empty() ? "" : " ") + line.substr(0, 2);
    return out;
  }
  std::string Devices(const std::string& key) {
    return ReadIniString(GlobalVars().ConfigPath + "Devices.ini", "POSCardTerminal", key, "<none>");
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    TSQLiteDB db(db_);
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
  std::vector<std::vector<std::string>> Pays() {
    return Rows("SELECT payments_id, oper_code, amount, PAN, reference_num, card_type, status, pos_type, pos_id "
                "FROM payments ORDER BY id");
  }

  test::TempDir tmp_;
  std::string db_ = tmp_ / "plastic_cards.db";
  int64_t tick_ = 100000;
  int64_t slept_ = 0;
  card::TCardDateTime today_{2026, 12, 12, 10, 0, 0};
  // The terminal's clock: set apart from the computer's, a second a command.
  std::string clock_ = "20261212101530";
  std::unique_ptr<TUSCMicroModuleClass> module_;
};

TEST_F(MicroModuleTest, ErrorAnswersAndTheReadinessCountdown) {
  TUSCMicroModuleClass& m = Start();
  m.ParseResponse("5X0000000123" "18E2CARD READING CANCELLED");
  m.ParseResponse("5X0000000123" "04XAXX");
  EXPECT_EQ(m.LastError(), "E2");
  EXPECT_EQ(m.LastErrorMsg(), "CARD READING CANCELLED");
  EXPECT_EQ(m.GetLastErrorDesc(), "Card reading has been cancelled");
  EXPECT_FALSE(m.NeedCloseShift());
  m.ParseResponse("5X0000000123" "0210");
  EXPECT_TRUE(m.NeedCloseShift());
  // A readiness wait of 2500 ms shows 3, 2 and 1 and lasts three seconds;
  // the error answer above asks for 15 s, counted from its own tick.
  tick_ += 15000;
  m.ParseResponse("510000000123" "00");
  tick_ += 500;
  Messages().clear();
  m.WaitTimeout();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Ожидание готовности 3 сек", "Ожидание готовности 2 сек",
                                                  "Ожидание готовности 1 сек"}));
  EXPECT_EQ(slept_, 3000);
  // A line with no hexadecimal length is still dispatched by its code.
  m.ParseResponse("5M0000000123ZZHELLO");
  EXPECT_EQ(Messages().back(), "");
}

TEST_F(MicroModuleTest, ApprovedPayStoresTheLastOperationAndARow) {
  TUSCMicroModuleClass& m = Start();
  const json r = m.CreatePay(100.00, "[1,2]");
  EXPECT_EQ(r["rc"], 0) << r.dump();
  EXPECT_EQ(r["msg"], "Ok");
  EXPECT_EQ(r["Amount"], 100.0);
  EXPECT_EQ(r["pan"], "4276********5678");
  EXPECT_EQ(r["card_type"], "VISA");
  EXPECT_EQ(r["terminal_id"], "0000000123");
  EXPECT_EQ(r["reference_number"], "000000000001");
  EXPECT_EQ(r["LastError"], "00");
  EXPECT_EQ(r["LastErrorDesc"], "Ok");
  EXPECT_NE(r["client_receipt"].get<std::string>().find("APPROVED"), std::string::npos);
  EXPECT_NE(r["cashier_receipt"].get<std::string>().find("SALE COPY"), std::string::npos);
  EXPECT_EQ(Codes(), "30 10");
  EXPECT_NE(Journal().find("1000000001230C000000010000"), std::string::npos);
  // The login answer asked for three seconds before the sale.
  EXPECT_EQ(slept_, 3000);
  EXPECT_EQ(Devices("LastTrx"), "000000000001");
  EXPECT_EQ(Devices("LastAmount"), "10000");
  // The terminal's time of the sale (its second command, after the login).
  EXPECT_EQ(Devices("LastDateTime"), "12.12.2026 10:15:31");
  EXPECT_EQ(Pays(), (std::vector<std::vector<std::string>>{
                        {"[1,2]", "10", "10000", "4276********5678", "000000000001", "VISA", "1", "2", "0000000123"}}));
  // The module's own log goes to the day's folder.
  EXPECT_EQ(ReadIniString(tmp_ / "UCS/micromgl.cfg", "ENV", "LOGFILE", ""),
            GlobalVars().LogPath + "2026.12.12/ucs_comm.log");
  EXPECT_TRUE(fs::is_directory(GlobalVars().LogPath + "2026.12.12"));
}

TEST_F(MicroModuleTest, RefusedOperationsLeaveTheStoreAlone) {
  Script({"10 refuse"});
  TUSCMicroModuleClass& m = Start();
  json r = m.CreatePay(25.5, "[7]");
  EXPECT_EQ(r["rc"], -10);
  EXPECT_EQ(r["msg"], "DECLINED");
  EXPECT_EQ(r["response_code_host"], "05");
  EXPECT_EQ(r["pan"], "4276********5678");
  EXPECT_EQ(Devices("LastTrx"), "<none>");
  EXPECT_TRUE(Pays().empty());
  // Amounts outside 1 ... 999 999 999 999 kopecks and reference numbers of
  // another length are refused before anything is sent.
  const std::string sent = Codes();
  for (double amount : {0.0, -5.0, 0.004, 1e10, 1e300}) {
    r = m.CreatePay(amount, "[]");
    EXPECT_EQ(r["rc"], -10) << amount;
  }
  for (const std::string rrn : {"00000000001", "0000000000011", "00000000001\n"}) {
    r = m.Cancel({{"ReferenceNumber", rrn}, {"Amount", 10}});
    EXPECT_EQ(r, (json{{"rc", -10}, {"msg", "Отмена не удалась"}})) << rrn;
    r = m.Return({{"ReferenceNumber", rrn}, {"Amount", 10}});
    EXPECT_EQ(r["rc"], -10);
  }
  r = m.Cancel({{"ReferenceNumber", "000000000001"}, {"Amount", 1e12}});
  EXPECT_EQ(r["rc"], -10);
  EXPECT_EQ(Codes(), sent);
}

// A sale whose session broke after it went out is neither done nor refused:
// the reply says so, and the last sale kept for an emergency cancel is
// forgotten, so an earlier one is never cancelled in its place.
TEST_F(MicroModuleTest, ASaleWhoseAnswerIsLostIsOfUnknownOutcome) {
  struct Case {
    const char* what;
    const char* step;
    bool unknown;
  };
  const Case cases[] = {{"lost after the terminal acted", "10 lost", true},
                        {"link lost at once", "10 result -1", true},
                        {"the module refused the call", "10 result 3", false},
                        {"declined", "10 refuse", false},
                        {"error answer", "10 error E2", false}};
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    steps.push_back("10 lines 0");
    steps.push_back(c.step);
  }
  Script(steps);
  TUSCMicroModuleClass& m = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json sale = m.CreatePay(10, "[1]");
    ASSERT_EQ(sale["rc"], 0);
    const json r = m.CreatePay(20, "[2]");
    EXPECT_EQ(r["rc"], -10);
    EXPECT_EQ(r.value("outcome", ""), c.unknown ? "unknown" : "") << r.dump();
    EXPECT_EQ(Devices("LastTrx"), c.unknown ? "" : sale["reference_number"].get<std::string>());
    if (c.unknown) {
      const std::string sent = Codes();
      EXPECT_EQ(m.EmergencyCancel(json::object()), (json{{"rc", -10}, {"msg", "Нет активной последней транзакции"}}));
      EXPECT_EQ(Codes(), sent);
    }
  }
}

// A fault forced by a name the stand-in does not know is recorded as a
// violation, and the command runs as it would without one.
TEST_F(MicroModuleTest, AnUnknownForcedFaultIsAViolation) {
  {
    std::ofstream f(tmp_ / "UCS/micromgl.cfg");
    f << "[SIM]\nTerminalID=0000000123\nFault=lost somewhere\n";
  }
  TUSCMicroModuleClass& m = Start();
  EXPECT_EQ(m.CreatePay(10, "[1]")["rc"], 0);
  EXPECT_NE(Journal().find("VIOLATION unknown fault lost somewhere"), std::string::npos) << Journal();
  EXPECT_EQ(Journal().find("FAULT"), std::string::npos) << Journal();
  std::ofstream(tmp_ / "UCS/ucs_ms.journal", std::ios::trunc);  // seen: not the fixture's failure
}

TEST_F(MicroModuleTest, EmergencyCancelReversesTheLastSaleOnce) {
  TUSCMicroModuleClass& m = Start();
  ASSERT_EQ(m.CreatePay(42.10, "[1]")["rc"], 0);
  json r = m.EmergencyCancel(json::object());
  EXPECT_EQ(r["rc"], 0) << r.dump();
  EXPECT_EQ(r["oper_type"], "A");
  EXPECT_EQ(Devices("LastTrx"), "");
  EXPECT_EQ(Devices("LastAmount"), "0");
  const std::string sent = Codes();
  EXPECT_EQ(sent, "30 10 1A");
  r = m.EmergencyCancel(json::object());
  EXPECT_EQ(r, (json{{"rc", -10}, {"msg", "Нет активной последней транзакции"}}));
  EXPECT_EQ(Codes(), sent);
  const auto pays = Pays();
  ASSERT_EQ(pays.size(), 2u);
  EXPECT_EQ(pays[1][0], "[]");
  EXPECT_EQ(pays[1][1], "1A");
  EXPECT_EQ(pays[1][2], "-4210");
  // A slip copy without a reference number copies the cancelled sale.
  r = m.ReceiptCopy("");
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(r["reference_number"], "000000000001");
  EXPECT_NE(r["client_receipt"].get<std::string>().find("COPY"), std::string::npos);
}

TEST_F(MicroModuleTest, AfterAShiftCloseARestartReadsTheLastSaleBack) {
  {
    TUSCMicroModuleClass& m = Start();
    ASSERT_EQ(m.CreatePay(10, "[1]")["rc"], 0);
    ASSERT_EQ(m.CloseShift()["rc"], 0);
    EXPECT_EQ(m.LastRRN(), "");
  }
  TUSCMicroModuleClass& m = Start();
  // The terminal's shift is closed, so it no longer knows the sale.
  const json r = m.EmergencyCancel(json::object());
  EXPECT_EQ(r["reference_number"], "000000000001");
  EXPECT_EQ(Codes(), "30 10 21 1A");
}

TEST_F(MicroModuleTest, CloseShiftSumsTheFinancialTotals) {
  TUSCMicroModuleClass& m = Start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.CreatePay(100, "[]")["rc"], 0);
  json r = m.Return({{"ReferenceNumber", "000000000001"}, {"Amount", 50}});
  ASSERT_EQ(r["rc"], 0) << r.dump();
  r = m.Cancel({{"ReferenceNumber", "000000000002"}, {"Amount", 100}});
  ASSERT_EQ(r["rc"], 0) << r.dump();
  // The terminal voids a sale once: a second cancel of it is declined.
  r = m.Cancel({{"ReferenceNumber", "000000000002"}, {"Amount", 100}});
  EXPECT_EQ(r["rc"], -10) << r.dump();
  r = m.CloseShift();
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(r["msg"], "Ok");
  EXPECT_EQ(r["TerminalDateTime"], "20261212100000");
  EXPECT_EQ(r["LastError"], "00");
  // The terminal's totals: two sales of 200.00 together (the cancelled one
  // left out), a refund of 50.00, a void of 100.00. The shift's sum is the
  // net.
  EXPECT_EQ(Rows("SELECT closed, status, resp_code_host, amount, transaction_count FROM shifts"),
            (std::vector<std::vector<std::string>>{{"True", "1", "00", "15000", "3"}}));
  // The refund is recorded as a refund: money going back.
  const auto pays = Pays();
  ASSERT_EQ(pays.size(), 5u);
  EXPECT_EQ(pays[3][0], "Return");
  EXPECT_EQ(pays[3][1], "14");
  EXPECT_EQ(pays[3][2], "-5000");
  EXPECT_EQ(pays[4][1], "1A");
  EXPECT_EQ(pays[4][2], "-10000");
}

// Each row holds the time the terminal gave for its operation: the clock
// moves a second a command, so the n-th command of the journal ran at
// 10:15:30 + n seconds; a slip copy tells the time of the operation copied.
TEST_F(MicroModuleTest, RowsHoldTheTerminalsTimeOfEachOperation) {
  TUSCMicroModuleClass& m = Start();
  ASSERT_EQ(m.CreatePay(100, "[1]")["rc"], 0);
  ASSERT_EQ(m.CreatePay(200, "[2]")["rc"], 0);
  ASSERT_EQ(m.Return({{"ReferenceNumber", "000000000001"}, {"Amount", 50}})["rc"], 0);
  ASSERT_EQ(m.Cancel({{"ReferenceNumber", "000000000002"}, {"Amount", 200}})["rc"], 0);
  std::vector<std::string> want;
  std::istringstream codes(Codes());
  int second = 30;
  for (std::string code; codes >> code; ++second) {
    ASSERT_LT(second, 60);
    if (code == "10" || code == "14" || code == "1A") want.push_back("2026-12-12 10:15:" + std::to_string(second));
  }
  std::vector<std::string> got;
  for (const auto& row : Rows("SELECT date_in_pos FROM payments ORDER BY id")) got.push_back(row[0]);
  EXPECT_EQ(got, want);
  ASSERT_EQ(want.size(), 4u);
  const json copy = m.ReceiptCopy("000000000001");
  ASSERT_EQ(copy["rc"], 0) << copy.dump();
  EXPECT_EQ(copy["datetime_host"], "12.12.2026 " + want[0].substr(11));
}

// A terminal whose clock runs with the computer's: the row's time is now.
TEST_F(MicroModuleTest, RowsHoldTheTerminalsOwnClock) {
  clock_.clear();
  Script({});
  TUSCMicroModuleClass& m = Start();
  const std::string before = card::FormatSqlDateTime(card::NowLocal());
  ASSERT_EQ(m.CreatePay(100, "[1]")["rc"], 0);
  const std::string after = card::FormatSqlDateTime(card::NowLocal());
  const std::string row = Rows("SELECT date_in_pos FROM payments")[0][0];
  EXPECT_LE(before, row);
  EXPECT_LE(row, after);
}

// An approval whose authorisation answer names no amount (its amount field
// all zeros or blank) gives no "Amount", never one of 0; its row keeps the
// amount asked, as does the terminal's own record.
TEST_F(MicroModuleTest, AnApprovalThatNamesNoAmountGivesNone) {
  TUSCMicroModuleClass& m = Start();
  auto field = [this](const std::string& kind) {
    std::ofstream f(tmp_ / "UCS/micromgl.cfg");
    f << "[SIM]\nTerminalID=0000000123\n" << (kind.empty() ? std::string() : "AuthAmount=" + kind + "\n");
  };
  for (const std::string kind : {"zero", "blank"}) {
    SCOPED_TRACE(kind);
    field(kind);
    const json sale = m.CreatePay(30, "[1]");
    ASSERT_EQ(sale["rc"], 0) << sale.dump();
    EXPECT_FALSE(sale.contains("Amount")) << sale.dump();
    const std::string rrn = sale["reference_number"];
    const json refund = m.Return({{"ReferenceNumber", rrn}, {"Amount", 12.34}});
    ASSERT_EQ(refund["rc"], 0) << refund.dump();
    EXPECT_FALSE(refund.contains("Amount")) << refund.dump();
    const json cancel = m.Cancel({{"ReferenceNumber", rrn}, {"Amount", 30}});
    ASSERT_EQ(cancel["rc"], 0) << cancel.dump();
    EXPECT_FALSE(cancel.contains("Amount")) << cancel.dump();
    const auto pays = Pays();
    ASSERT_GE(pays.size(), 3u);
    EXPECT_EQ(pays[pays.size() - 3][2], "3000");
    EXPECT_EQ(pays[pays.size() - 2][2], "-1234");
    EXPECT_EQ(pays[pays.size() - 1][2], "-3000");
  }
  // An answer that names its amount gives it.
  field("");
  const json refund = m.Return({{"ReferenceNumber", "000000000001"}, {"Amount", 5}});
  ASSERT_EQ(refund["rc"], 0) << refund.dump();
  EXPECT_EQ(refund["Amount"], 5.0);
  // The terminal made each operation once.
  std::ifstream f(tmp_ / "UCS/ucs_ms.state");
  const json state = json::parse(f);
  std::vector<std::string> books;
  for (const json& t : state["trx"]) books.push_back(t["type"].get<std::string>() + " " + t["amount"].dump());
  EXPECT_EQ(books,
            (std::vector<std::string>{"10 3000", "14 1234", "1A 3000", "10 3000", "14 1234", "1A 3000", "14 500"}));
}

// An amount field kind the stand-in does not know is recorded as a violation.
TEST_F(MicroModuleTest, AnUnknownAmountFieldIsAViolation) {
  {
    std::ofstream f(tmp_ / "UCS/micromgl.cfg");
    f << "[SIM]\nTerminalID=0000000123\nAuthAmount=half\n";
  }
  TUSCMicroModuleClass& m = Start();
  EXPECT_EQ(m.CreatePay(10, "[1]")["Amount"], 10.0);
  EXPECT_NE(Journal().find("VIOLATION unknown amount field half"), std::string::npos) << Journal();
  std::ofstream(tmp_ / "UCS/ucs_ms.journal", std::ios::trunc);  // seen: not the fixture's failure
}

TEST_F(MicroModuleTest, LoginAndUploadRulesCloseTheShiftFirst) {
  struct Case {
    std::vector<std::string> script;
    std::string codes;
    int rc;
  };
  const Case cases[] = {
      {{"30 status 1"}, "30 21 30 10", 0},
      {{"10 error 10"}, "30 10 21 10", 0},
      {{"30 error E1", "30 error E1"}, "30 30 30 10", 0},
      {{"30 error E1", "30 error E1", "30 error E1", "30 error E1", "30 error E1"}, "30 30 30 30 30", -10},
      {{"30 result 8", "30 result 8", "30 result 8", "30 result 8", "30 result 8"}, "30 30 30 30 30", -10},
  };
  for (const Case& c : cases) {
    fs::remove(tmp_ / "UCS/ucs_ms.journal");
    fs::remove(tmp_ / "UCS/ucs_ms.state");
    Script(c.script);
    TUSCMicroModuleClass& m = Start();
    const json r = m.CreatePay(1, "[]");
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(r["rc"], c.rc) << r.dump();
  }
}

TEST_F(MicroModuleTest, ModuleFailuresFailTheCommand) {
  Script({"25 result 6", "25 error E1", "21 result -1", "21 result 3"});
  TUSCMicroModuleClass& m = Start();
  EXPECT_EQ(m.GetSmallReport(), (json{{"rc", -10}}));
  EXPECT_EQ(m.GetFullReport()["rc"], 0);  // errors in a report: the command still completed
  // The link lost after the shift close went out: the terminal may have
  // closed its shift, which the reply says.
  json r = m.CloseShift();
  EXPECT_EQ(r["rc"], -10);
  EXPECT_EQ(r["LastError"], "00");
  EXPECT_EQ(r.value("outcome", ""), "unknown") << r.dump();
  // The module refused the call: nothing went out, refused.
  r = m.CloseShift();
  EXPECT_EQ(r["rc"], -10);
  EXPECT_FALSE(r.contains("outcome")) << r.dump();
  EXPECT_TRUE(Rows("SELECT id FROM shifts WHERE closed = 1").empty());
  r = m.GetSmallReport();
  EXPECT_EQ(r["rc"], 0);
  EXPECT_NE(r["client_receipt"].get<std::string>().find("SHORT REPORT"), std::string::npos);
  EXPECT_EQ(r["terminal_id"], "0000000123");
}

TEST_F(MicroModuleTest, AModuleThatNeverFinishesIsCutOff) {
  Script({"25 lines 10050"});
  TUSCMicroModuleClass& m = Start();
  EXPECT_EQ(m.GetSmallReport(), (json{{"rc", -10}}));
  EXPECT_EQ(Messages().size(), 10000u);
  // The stand-in saw the session closed with its answers unread.
  EXPECT_NE(Journal().find("VIOLATION session closed with"), std::string::npos);
  fs::remove(tmp_ / "UCS/ucs_ms.journal");
  EXPECT_EQ(m.GetFullReport()["rc"], 0);
}

TEST_F(MicroModuleTest, ANewDayWithoutItsConfigurationSendsNothing) {
  TUSCMicroModuleClass& m = Start();
  EXPECT_TRUE(m.Loaded());
  fs::remove(tmp_ / "UCS/micromgl.cfg");
  today_.Day = 13;
  EXPECT_FALSE(m.DoCommand(LoginCommand(m.TerminalID())));
  EXPECT_FALSE(m.Loaded());
  EXPECT_EQ(Journal(), "");
}

TEST_F(MicroModuleTest, AStartNeedsTheModuleFiles) {
  fs::remove(tmp_ / "UCS/BIN/libucs_ms.so");
  Start(false);
  EXPECT_EQ(module_->LibFilePath(), "");
  EXPECT_EQ(module_->SettingsFile(), tmp_ / "UCS/micromgl.cfg");
  // A library without the entry points does not start.
  fs::copy_file(MICROBRIDGE_PATH, tmp_ / "UCS/BIN/libucs_ms.so");
  Start(false);
  module_->SetMMPath(tmp_ / "nowhere");
  EXPECT_EQ(module_->MMPath(), "");
}

// The connector through its exports, as the host loads it.
class MicrobridgeLibraryTest : public MicroModuleTest {
 protected:
  void SetUp() override {
    MicroModuleTest::SetUp();
    fs::create_directories(tmp_ / "Program/PlasticPlg");
    ::setenv("TILLPOST_HOST_PROGRAM", (tmp_ / "Program/Tillpost").c_str(), 1);
    lib_ = ::dlopen(MICROBRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    init_ = reinterpret_cast<TCardInitEx>(::dlsym(lib_, "InitEx"));
    exec_ = reinterpret_cast<TCardExec>(::dlsym(lib_, "Exec"));
    deinit_ = reinterpret_cast<TCardDeinit>(::dlsym(lib_, "Deinit"));
    ASSERT_TRUE(init_ && exec_ && deinit_);
  }
  void TearDown() override {
    if (lib_) {
      deinit_();
      ::dlclose(lib_);
    }
    MicroModuleTest::TearDown();
  }
  uint32_t InitEx(const json& settings) {
    const std::u16string t = platform::Utf8ToUtf16(settings.dump());
    return init_(0, t.c_str(), static_cast<int32_t>(t.size()), OnMsg) & 0xFF;
  }
  json Exec(const std::string& request) {
    const std::u16string t = platform::Utf8ToUtf16(request);
    std::u16string buf(8193, u'\0');
    char16_t* p = buf.data();
    const int32_t n = exec_(t.c_str(), static_cast<int32_t>(t.size()), &p, 8192);
    return json::parse(platform::Utf16ToUtf8(p, static_cast<size_t>(n)));
  }
  void* lib_ = nullptr;
  TCardInitEx init_ = nullptr;
  TCardExec exec_ = nullptr;
  TCardDeinit deinit_ = nullptr;
};

TEST_F(MicrobridgeLibraryTest, RunsThroughTheContract) {
  EXPECT_EQ(InitEx({{"MMPath", tmp_ / "UCS"}, {"TerminalID", ""}}), 0u);
  EXPECT_EQ(InitEx({{"MMPath", tmp_ / "UCS"}, {"TerminalID", "123"}, {"DebugLog", true}}), 1u);
  EXPECT_EQ(Exec("{}"), (json{{"rc", -1}, {"msg", "Error parametrs"}}));
  EXPECT_EQ(Exec(R"({"method":"check_connect"})"), (json{{"rc", -2}, {"msg", "Unknown method"}}));
  json r = Exec(R"({"method":"PAY","Amount":12.34,"pay_id":[5]})");
  EXPECT_EQ(r["rc"], 0) << r.dump();
  EXPECT_EQ(r["Amount"], 12.34);
  EXPECT_EQ(Codes(), "30 10");
  // Readiness messages reached the host.
  EXPECT_FALSE(Messages().empty());
  // No full card number in any log.
  for (const auto& e : fs::recursive_directory_iterator(GlobalVars().LogPath)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadAll(e.path()).find("4276123456785678"), std::string::npos) << e.path();
    }
  }
  TSQLiteDB db(GlobalVars().DatabasePath + "plastic_cards.db");
  ASSERT_TRUE(db.Select("SELECT payments_id, amount, PAN FROM payments"));
  EXPECT_EQ(db.Query().Fields(0).AsString(), "[5]");
  EXPECT_EQ(db.Query().Fields(1).AsString(), "1234");
  EXPECT_EQ(db.Query().Fields(2).AsString(), "4276********5678");
}

}  // namespace
}  // namespace tp::microbridge
