#include "exchange/status_processor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/cashier_global_var.h"
#include "foundation/ini_helpers.h"
#include "platform/ini.h"
#include "queue_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using StatusRows = std::vector<std::vector<std::string>>;
using Queued = std::vector<std::pair<TSendType, std::string>>;

class StatusProcessorTest : public qtest::WorkerTest {
 protected:
  // ResetCashierVars clears the program-wide values, so PointNum reads 0 until a reply sets it;
  // the seeded rows are the state each test compares with.
  void SetUp() override {
    WorkerTest::SetUp();
    ResetCashierVars();
    qtest::Exec(GlobalVars().SettingsDB,
               "INSERT INTO information_terminal (key, value) VALUES ('point_num', '5'), ('AGENT_NAME', 'old'), "
               "('kept', 'k');"
               "INSERT INTO settings (key, value) VALUES ('use_406_services', '0');");
    qtest::Exec(GlobalVars().PaymentsDB,
               "INSERT INTO payments_statuses (status, description, is_final) VALUES (1, 'old', 0)");
    qtest::Exec(GlobalVars().CashDB,
               "DELETE FROM cash_operation_type; INSERT INTO cash_operation_type VALUES (1, 'old', 0); INSERT INTO encash_type VALUES (1, 'old', 0);"
               "INSERT INTO encash_send_to VALUES (1, 'old', 'o', 'i');");
  }
  void Reply(const json& reply) { point_.SetPointReply(reply); }
  StatusRows Terminal() {
    return qtest::Rows(GlobalVars().SettingsDB, "SELECT key, value FROM information_terminal ORDER BY rowid");
  }
  StatusRows Table(const std::string& db, const std::string& sql) { return qtest::Rows(db, sql); }
  std::string SenderIni(const std::string& section, const std::string& key) {
    return ReadIniString(GlobalVars().SenderIni, section, key, "<none>");
  }
  std::string UpdaterIni(const std::string& section, const std::string& key) {
    return ReadIniString(GlobalVars().UpdaterIni, section, key, "<none>");
  }
};

// rc 0 ignores point_params, so point_num 9 changes neither the table nor PointNum. The balance
// appends balance, credit and main_balance, the last with two decimals from klient_balance 1000;
// the fee hash queues stGetFee, and the status hash is not stored.
TEST_F(StatusProcessorTest, RcZeroTouchesNoTableButAppliesHashesAndBalance) {
  const StatusRows before = Terminal();
  Reply(json::parse(R"({"rc": 0, "point_params": {"point_num": 9}, "hashes": {"fee": "f1"},
                        "balance": {"balance": 10, "credit": 0, "group_balance": 10, "group_over": 0,
                                    "klient_balance": 1000, "klient_over": 0}, "hash": "zz"})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  StatusRows expected = before;
  expected.push_back({"balance", "10"});
  expected.push_back({"credit", "0"});
  expected.push_back({"main_balance", "1000.00"});
  EXPECT_EQ(Terminal(), expected);
  EXPECT_EQ(queued_, (Queued{{stGetFee, ""}}));
  EXPECT_EQ(CashierVars().PointNum, 0);
  EXPECT_EQ(SenderIni("hashes", "status"), "<none>");
  EXPECT_EQ(Requests("cashier-point-param").size(), 1u);
  EXPECT_NE(SenderLog().find("Обновление параметров терминала не требуется"), std::string::npos);
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "end"}));
}

// rc 2 leaves point params, settings and payment statuses alone but stores the status hash H2.
// With credit missing no credit row is added, and with klient_balance missing main_balance reads
// 0.00.
TEST_F(StatusProcessorTest, OtherRcAppliesOnlyHashesBalanceAndTheStatusHash) {
  const StatusRows before = Terminal();
  Reply(json::parse(R"({"rc": 2, "point_params": {"point_num": 9}, "settings": {"x": "1"},
                        "payment_statuses": [{"status": 2, "description": "d", "is_error": 0, "is_final": 1,
                          "may_be_reversed": 0, "may_be_suspended": 0, "may_be_resumed": 0, "may_be_repaid": 0,
                          "may_be_canceled": 0}],
                        "hashes": {"services": "s1"}, "balance": {"balance": 1}, "hash": "H2"})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  StatusRows expected = before;
  expected.push_back({"balance", "1"});
  expected.push_back({"main_balance", "0.00"});
  EXPECT_EQ(Terminal(), expected);
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT status FROM payments_statuses"), (StatusRows{{"1"}}));
  EXPECT_EQ(Table(GlobalVars().SettingsDB, "SELECT key FROM settings"), (StatusRows{{"use_406_services"}}));
  EXPECT_EQ(queued_, (Queued{{stGetServices, ""}}));
  EXPECT_EQ(SenderIni("hashes", "status"), "H2");
  EXPECT_NE(SenderLog().find("Параметры терминала успешно обновлены"), std::string::npos);
}

// With rc 1 point params update a key in place even with other case ('agent_name' writes
// AGENT_NAME) and append new keys in name order, as nlohmann::json keeps members sorted: it's,
// operator_INN, point_address, service_phone. A line break is stored as CR LF and null as an empty
// value.
TEST_F(StatusProcessorTest, RcOneAppliesEverySection) {
  const std::string agent = "ООО \"Ромашка\" и 'Ко'";
  Reply(json::parse(R"({"rc": 1,
    "point_params": {"point_num": 77, "agent_name": "ООО \"Ромашка\" и 'Ко'", "operator_INN": "7701",
                     "point_address": "ул. Ленина,\n1", "service_phone": null, "it's": "a'b"},
    "settings": {"use_406_services": "1", "small_сheck": "0"},
    "payment_statuses": [
      {"status": 10, "description": "Принят 'сервером'", "is_error": false, "is_final": false,
       "may_be_reversed": true, "may_be_suspended": 0, "may_be_resumed": 0, "may_be_repaid": 0, "may_be_canceled": 1},
      {"status": "3", "description": "Проведён", "is_error": 0, "is_final": 1, "may_be_reversed": 0,
       "may_be_suspended": 0, "may_be_resumed": 0, "may_be_repaid": 0, "may_be_canceled": 0}],
    "cash_references": {
      "cash_operations": [{"id": 1, "name": "Оплата", "is_dec": 0}, {"id": 3, "name": "Отмена", "is_dec": 1}],
      "encash_type": [{"id": 1, "name": "Внесение", "is_dec": 0}],
      "encash_send_to": [{"id": 5, "name": "Банк 'Север'", "descr_outcom": "вывоз", "descr_incom": "ввоз"}]},
    "hash": "st1"})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  EXPECT_EQ(Terminal(), (StatusRows{{"point_num", "77"},
                                    {"AGENT_NAME", agent},
                                    {"kept", "k"},
                                    {"it's", "a'b"},
                                    {"operator_INN", "7701"},
                                    {"point_address", "ул. Ленина,\r\n1"},
                                    {"service_phone", ""}}));
  // The program-wide values follow.
  EXPECT_EQ(CashierVars().PointNum, 77);
  EXPECT_EQ(CashierVars().AgentName, agent);
  EXPECT_EQ(CashierVars().OperatorINN, "7701");
  // Settings update use_406_services in place and append small_сheck.
  EXPECT_EQ(Table(GlobalVars().SettingsDB, "SELECT key, value FROM settings ORDER BY rowid"),
            (StatusRows{{"use_406_services", "1"}, {"small_сheck", "0"}}));
  // Payment statuses replace the table, so the old status 1 is gone; the string "3" counts as a
  // number, and booleans and 0/1 are both stored as False or True.
  EXPECT_EQ(Table(GlobalVars().PaymentsDB,
                  "SELECT status, description, is_error, is_final, may_be_reversed, may_be_canceled FROM "
                  "payments_statuses ORDER BY status"),
            (StatusRows{{"3", "Проведён", "False", "True", "False", "False"},
                        {"10", "Принят 'сервером'", "False", "False", "True", "True"}}));
  // Cash operation types and both encash tables replace their old rows, and quotes in names are
  // stored as they came.
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT id, name, is_dec FROM cash_operation_type ORDER BY id"),
            (StatusRows{{"1", "Оплата", "False"}, {"3", "Отмена", "True"}}));
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT id, name FROM encash_type"), (StatusRows{{"1", "Внесение"}}));
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT * FROM encash_send_to"),
            (StatusRows{{"5", "Банк 'Север'", "вывоз", "ввоз"}}));
  EXPECT_EQ(SenderIni("hashes", "status"), "st1");

  // The same point parameters again: no statement at all.
  const std::string log_before = SenderLog();
  // The trigger fails any update of information_terminal, so the second run succeeding and logging
  // nothing under UpdatePointParams shows that identical point params issue no statement.
  qtest::Exec(GlobalVars().SettingsDB,
             "CREATE TRIGGER no_write BEFORE UPDATE ON information_terminal BEGIN SELECT RAISE(FAIL, 'written'); "
             "END;");
  ASSERT_TRUE(Run(new TStatusProcessor(2)));
  EXPECT_EQ(SenderLog().find("[TStatusProcessor.UpdatePointParams]", log_before.size()), std::string::npos);
}

// Each update_settings member is a profile written as a section of the updater ini, its rules
// going to rules-<name>.txt and its hash kept out of the ini. The profile named ../x is skipped
// whole, and keys holding ] or a line break are dropped while the other keys of that profile stay.
TEST_F(StatusProcessorTest, UpdaterProfiles) {
  const std::string app = GlobalVars().AppPath;
  fs::create_directories(app);
  WriteIniString(GlobalVars().SenderIni, "hashes", "same", "ABC");
  Reply(json::parse(R"({"rc": 1, "update_settings": {
      "main": {"autoupdate": true, "hash": "abc123", "rules": "+ *.exe\n- *\n", "dir": "C:\\Tillpost",
               "quote": "a'b\"c"},
      "same": {"autoupdate": true, "hash": "abc"},
      "manual": {"autoupdate": false, "hash": "zzz", "key": "v"},
      "../x": {"rules": "evil", "k": "v"},
      "bad": {"k]": "v", "multi": "a\r\nb", "good": "1", "hash": "x\ny", "autoupdate": true}
  }})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  EXPECT_EQ(test::ReadFileText(app + "rules-main.txt"), "+ *.exe\n- *\n");
  EXPECT_EQ(UpdaterIni("main", "autoupdate"), "true");
  EXPECT_EQ(UpdaterIni("main", "dir"), "C:\\Tillpost");
  EXPECT_EQ(UpdaterIni("main", "quote"), "a'b\"c");
  EXPECT_EQ(UpdaterIni("main", "hash"), "<none>");
  EXPECT_EQ(UpdaterIni("manual", "key"), "v");
  EXPECT_EQ(UpdaterIni("bad", "good"), "1");
  EXPECT_EQ(UpdaterIni("bad", "multi"), "<none>");
  EXPECT_EQ(UpdaterIni("bad", "k]"), "<none>");
  EXPECT_EQ(UpdaterIni("../x", "k"), "<none>");
  EXPECT_FALSE(fs::exists(app + "../x.txt"));
  EXPECT_FALSE(fs::exists(fs::path(app).parent_path().parent_path() / "x.txt"));
  platform::IniFile updater(GlobalVars().UpdaterIni);
  EXPECT_EQ(updater.ReadSections(), (std::vector<std::string>{"bad", "main", "manual", "same"}));
  // Only the profile with automatic updates and a changed hash is updated.
  EXPECT_EQ(queued_, (Queued{{stStartUpdate, "main=ABC123"}}));
  EXPECT_EQ(SenderIni("hashes", "main"), "<none>");
}

TEST_F(StatusProcessorTest, HashesQueueTheDownloadsThatChanged) {
  WriteIniString(GlobalVars().SenderIni, "hashes", "services", "ABC");
  Reply(json::parse(R"({"rc": 0, "hashes": {"services": "abc", "fee": "1234567890", "STATUS": "x", "Status": "y",
                        "VIP": "v", "def": "d", "users": "u", "sms": "s"}})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  // Member order of the reply object: by name.
  EXPECT_EQ(queued_, (Queued{{stGetVIP, ""}, {stGetDEF, ""}, {stGetUsers, ""}}));
  EXPECT_NE(SenderLog().find("Необходимо обновление параметров, устанавливаем комманду [GetVIP]"), std::string::npos);
}

// Every section here is malformed: a non-numeric status in the second entry keeps even the valid
// first one out, a non-numeric id leaves cash_operation_type alone, point_params that is no object
// leaves the terminal rows, and a hash holding line breaks is not written, so no key appears in
// another ini section. The run still succeeds.
TEST_F(StatusProcessorTest, BadSectionsLeaveTheTablesAsTheyWere) {
  Reply(json::parse(R"({"rc": 1,
    "payment_statuses": [
      {"status": 10, "description": "ok", "is_error": 0, "is_final": 0, "may_be_reversed": 0, "may_be_suspended": 0,
       "may_be_resumed": 0, "may_be_repaid": 0, "may_be_canceled": 0},
      {"status": "1); DELETE FROM payments; --", "description": "x", "is_error": 0, "is_final": 0,
       "may_be_reversed": 0, "may_be_suspended": 0, "may_be_resumed": 0, "may_be_repaid": 0, "may_be_canceled": 0}],
    "cash_references": {"cash_operations": [{"id": "abc", "name": "x", "is_dec": 0}]},
    "point_params": "not an object",
    "hash": "a\r\n[main]\r\nEvilKey=1"})"));
  ASSERT_TRUE(Run(new TStatusProcessor(1)));
  EXPECT_EQ(Table(GlobalVars().PaymentsDB, "SELECT status, description FROM payments_statuses"),
            (StatusRows{{"1", "old"}}));
  EXPECT_EQ(Table(GlobalVars().CashDB, "SELECT id, name FROM cash_operation_type"), (StatusRows{{"1", "old"}}));
  EXPECT_EQ(SenderIni("hashes", "status"), "<none>");
  EXPECT_EQ(SenderIni("main", "EvilKey"), "<none>");
  EXPECT_EQ(Terminal().size(), 3u);
}

// A 503 reply fails the run before any table changes or any command is queued.
TEST_F(StatusProcessorTest, AFailedPostChangesNothing) {
  server_->Queue("cashier-point-param", sim::GateReply::Text(503, "busy"));
  EXPECT_FALSE(Run(new TStatusProcessor(1)));
  EXPECT_EQ(Terminal().size(), 3u);
  EXPECT_TRUE(queued_.empty());
}

}  // namespace
}  // namespace tp
