/*
 * Runs the fee processor worker against a simulated catalogue and seeded services.db and fee.db,
 * then checks the rows it leaves, its counters, the fee hash saved in the sender ini, and its log.
 * SetUp seeds five services, one parent link and two fee rows. SetFee replaces the catalogue's fee
 * parameters, top buttons and hash before each Run. The cases cover step parsing with defaults,
 * the skip on an unchanged hash, and a reply listing no services. They also cover a bad service
 * value or bad step value failing one script while the other still runs, and the top-page button
 * list with its reload flag.
 */
#include "exchange/fee_processor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "worker_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using test::Exec;
using test::One;
using test::Rows;
using test::SenderIniValue;

class FeeProcessorTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    Server();
    // Service 999 is seeded disabled. The reply-without-services case expects it to be the only
    // service turned on, and services 3 and 999 are absent from every fee reply, so they show
    // which rows a run leaves alone.
    Exec("services.db",
         "INSERT INTO services (id, enable, prefix, priority, max_amount) VALUES "
         "(1, 1, '7', 0, 100), (2, 1, NULL, 0, NULL), (3, 0, NULL, 0, NULL), (999, 0, NULL, 0, NULL), "
         "(100001, 1, NULL, 0, NULL);"
         "INSERT INTO parent VALUES (1, 200001);");
    // Service 3's fee row (0..5, fee 2, min 1) never appears in a reply. Each case checks that it
    // survives, so a rewrite must touch only the services it was sent.
    Exec("fee.db", "INSERT INTO fee VALUES (1, 0, 10, 1, 0), (3, 0, 5, 2, 1);");
  }
  // Replaces the whole catalogue data, so each call also resets the top buttons and the hash. The
  // default hash fee-1 is what a successful run is expected to store under [hashes] fee.
  void SetFee(const json& fee_params, const json& top_buttons = json::array(), const std::string& hash = "fee-1") {
    sim::CatalogueData d;
    d.fee_params = fee_params;
    d.top_buttons = top_buttons;
    d.fee_hash = hash;
    catalogue_.SetData(d);
  }
  // Flag files live under the configured flags directory. The top-buttons case looks for
  // top_reload there.
  std::string Flag(const std::string& name) { return GlobalVars().FlagsPath + name; }
};

TEST_F(FeeProcessorTest, StepsDefaultsAndServices) {
  // Service 1 has two valid steps with numeric strings such as "1000.01" accepted, and only these
  // two reach fee.db; the third step with its extra key does not. Service 2 has an empty step list
  // and gets one default row. Service 100001 has neither steps nor max_amount. Service 5 has no
  // step key at all and gets no fee row.
  SetFee(json::array(
      {{{"id", 1},
        {"enabled", 1},
        {"prefix", "8"},
        {"priority", 5},
        {"max_amount", 15000},
        {"step", json::array({{{"from", 0}, {"to", 1000}, {"pct", 1.5}, {"min", 10}},
                              {{"from", "1000.01"}, {"to", 15000}, {"pct", "1"}, {"min", "0"}},
                              {{"from", 1}, {"to", 2}, {"pct", 3}, {"min", 4}, {"extra", 1}}})}},
       {{"id", 2}, {"enabled", 0}, {"prefix", "abc"}, {"priority", "3"}, {"max_amount", "500.5"}, {"step", json::array()}},
       {{"id", 100001}, {"enabled", 1}, {"step", json::array()}},
       {{"id", 5}, {"enabled", 1}}}));
  TFeeProcessor worker;
  EXPECT_TRUE(Run(worker));
  // No hash is stored before the first run, so the request sends an empty last_hash.
  EXPECT_EQ(RequestsOf("fee")[0].json["last_hash"], "");

  // Default rows run from 0 to max_amount with fee and min 0. Service 2 gets 0..500.5, and service
  // 100001, with no max_amount, gets 0..1000000.
  EXPECT_EQ(Rows("fee.db", "SELECT id_service, start_fee, end_fee, fee, min_fee FROM fee ORDER BY id_service, start_fee"),
            (std::vector<std::string>{"1|0|1000|1.5|10", "1|1000.01|15000|1|0", "2|0|500.5|0|0", "3|0|5|2|1",
                                      "100001|0|1000000|0|0"}));
  // Prefix, priority and max_amount come from the reply; service 1's seeded prefix 7 and max 100
  // become 8 and 15000. Services 3 and 999, not in the reply, keep their values.
  EXPECT_EQ(Rows("services.db", "SELECT id, enable, prefix, priority, max_amount FROM services ORDER BY id"),
            (std::vector<std::string>{"1|True|8|5|15000", "2|False|abc|3|500.5", "3|False|NULL|0|NULL",
                                      "999|False|NULL|0|NULL", "100001|True|NULL|0|NULL"}));
  // Three services received fee rows (1, 2 and 100001); service 5 had none.
  EXPECT_EQ(worker.FeeUpdatedCount(), 3);
  EXPECT_EQ(worker.ServicesUpdatedCount(), 4);
  EXPECT_EQ(worker.ServicesEnabledCount(), 2);
  EXPECT_EQ(worker.ServicesDisabledCount(), 2);
  EXPECT_EQ(SenderIniValue("hashes", "fee"), "fee-1");
  const std::string log = SenderLog();
  for (const char* line : {"Начинаем запрос доступных сервисов и их комиссий...",
                           "Обновлено комиссий [3]. Обновлено сервисов [4]",
                           "Доступно сервисов [2], не доступно сервисов [2]",
                           "Запрос доступных сервисов и комиссий успешно завершен"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // the same hash again: nothing to update
  Exec("services.db", "UPDATE services SET enable = 1 WHERE id = 3;");
  // Service 3 was enabled by hand. The second run sends last_hash fee-1, the catalogue answers
  // with the same hash, and the worker skips the update, so the hand-set flag survives.
  TFeeProcessor again;
  EXPECT_TRUE(Run(again));
  EXPECT_EQ(RequestsOf("fee")[1].json["last_hash"], "fee-1");
  EXPECT_EQ(One("services.db", "SELECT enable FROM services WHERE id = 3"), "True");
  EXPECT_NE(SenderLog().find("Обновление доступных сервисов и их комиссий не требуется"), std::string::npos);
}

TEST_F(FeeProcessorTest, NoServicesListedEnablesTheEmergencyService) {
  sim::CatalogueData d;
  d.fee_hash = "fee-9";
  catalogue_.SetData(d);
  // a reply without "fee_params"
  Server().Queue("fee", sim::GateReply::Json({{"rc", 1}, {"hash", "fee-9"}}));
  TFeeProcessor worker;
  EXPECT_TRUE(Run(worker));
  // With no fee_params every service is disabled except 999, which is switched on. The reply's
  // hash is still stored afterwards.
  EXPECT_EQ(Rows("services.db", "SELECT id, enable FROM services ORDER BY id"),
            (std::vector<std::string>{"1|False", "2|False", "3|False", "999|True", "100001|False"}));
  EXPECT_NE(SenderLog().find("Ответ сервера не содержит ни одного доступного сервиса, блокируем все сервисы"),
            std::string::npos);
  EXPECT_EQ(SenderIniValue("hashes", "fee"), "fee-9");
}

TEST_F(FeeProcessorTest, BadServiceValueFailsTheServicesScriptOnly) {
  SetFee(json::array({{{"id", 1}, {"enabled", 1}, {"step", json::array()}, {"max_amount", 20}},
                      {{"id", 2}, {"enabled", 1}, {"priority", "high"}}}));
  TFeeProcessor worker;
  // The priority "high" is not a number. The services script fails, Run returns false and
  // SrvDBError is set. Services keep their old flags and priority, yet the fee script still wrote
  // service 1's default row ending at its max_amount 20, and no hash is saved.
  EXPECT_FALSE(Run(worker));
  EXPECT_TRUE(worker.SrvDBError());
  // the services keep their flags; the fee script ran on its own
  EXPECT_EQ(Rows("services.db", "SELECT id, enable, priority FROM services WHERE id IN (1, 2, 3) ORDER BY id"),
            (std::vector<std::string>{"1|True|0", "2|True|0", "3|False|0"}));
  EXPECT_EQ(Rows("fee.db", "SELECT id_service, end_fee FROM fee WHERE id_service = 1"),
            (std::vector<std::string>{"1|20"}));
  EXPECT_EQ(SenderIniValue("hashes", "fee"), "<none>");
}

TEST_F(FeeProcessorTest, BadStepValueFailsTheFeeScriptOnly) {
  SetFee(json::array({{{"id", 1}, {"enabled", 0}, {"step", json::array({{{"from", 0}, {"to", "1); DELETE FROM fee; --"},
                                                                          {"pct", 1}, {"min", 0}}})}},
                      {{"id", 2}, {"enabled", 1}, {"step", json::array()}}}));
  TFeeProcessor worker;
  // The step's "to" value is not a number, so only the fee script fails: FeeDBError is set but Run
  // returns true. fee.db keeps its seeded rows, the services update goes through (1 disabled, 2
  // enabled), and the hash is stored.
  EXPECT_TRUE(Run(worker));
  EXPECT_TRUE(worker.FeeDBError());
  EXPECT_EQ(Rows("fee.db", "SELECT id_service, end_fee FROM fee ORDER BY id_service"),
            (std::vector<std::string>{"1|10", "3|5"}));
  EXPECT_EQ(Rows("services.db", "SELECT id, enable FROM services WHERE id IN (1, 2) ORDER BY id"),
            (std::vector<std::string>{"1|False", "2|True"}));
  EXPECT_EQ(SenderIniValue("hashes", "fee"), "fee-1");
}

TEST_F(FeeProcessorTest, TopButtonsAndTheReloadFlag) {
  Exec("services.db", "INSERT INTO top_services VALUES (10, 1, 1), (20, 2, 1);");
  // Duplicates share id_service and position: 10 at position 1 appears with orders 1 and 5, and 20
  // at position 2 with orders 1 and 3. Only the first of each pair is kept, leaving five rows in
  // reply order. The string "30" is taken as a number, and here only the position-2 entry is
  // logged as a category.
  const json buttons = json::array({{{"id_service", 10}, {"position", 1}, {"order", 1}},
                                    {{"id_service", "30"}, {"position", "1"}, {"order", 2}},
                                    {{"id_service", 10}, {"position", 1}, {"order", 5}},
                                    {{"id_service", 20}, {"position", 2}, {"order", 1}},
                                    {{"id_service", 20}, {"position", 2}, {"order", 3}},
                                    {{"id_service", 3}, {"position", 12}, {"order", 0}},
                                    {{"id_service", 23}, {"position", 1}, {"order", 0}}});
  SetFee(json::array({{{"id", 1}, {"enabled", 1}}}), buttons, "fee-1");
  TFeeProcessor worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(Rows("services.db", "SELECT id_services, position, \"order\" FROM top_services ORDER BY rowid"),
            (std::vector<std::string>{"10|1|1", "30|1|2", "20|2|1", "3|12|0", "23|1|0"}));
  const std::string log = SenderLog();
  EXPECT_NE(log.find("Обнаружен дублирующийся провайдер на главной странице [10]"), std::string::npos);
  EXPECT_NE(log.find("Обнаружена дублирующаяся категория на главной странице [20]"), std::string::npos);
  EXPECT_NE(log.find("Получен обновленный список провайдеров на главной странице [10, 30, 3, 23]"), std::string::npos);
  EXPECT_NE(log.find("Получен обновленный список категорий на главной странице [20]"), std::string::npos);
  // The table was rewritten, so the reload flag file is created.
  EXPECT_TRUE(std::filesystem::exists(Flag("top_reload")));

  // the same set once more: the table is not rewritten, no flag
  std::filesystem::remove(Flag("top_reload"));
  // Same buttons under a new hash: the worker runs because the hash changed, but it finds the set
  // unchanged. It writes no second list log line and no flag, and the five rows stay.
  SetFee(json::array({{{"id", 1}, {"enabled", 1}}}), buttons, "fee-2");
  TFeeProcessor same;
  EXPECT_TRUE(Run(same));
  // Counts occurrences of a substring, restarting one character after each match.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(SenderLog(), "Получен обновленный список провайдеров"), 1u);
  EXPECT_EQ(One("services.db", "SELECT COUNT(*) FROM top_services"), "5");
  EXPECT_FALSE(std::filesystem::exists(Flag("top_reload")));

  // an empty list leaves the table as it is
  SetFee(json::array({{{"id", 1}, {"enabled", 1}}}), json::array(), "fee-3");
  TFeeProcessor empty;
  EXPECT_TRUE(Run(empty));
  EXPECT_EQ(One("services.db", "SELECT COUNT(*) FROM top_services"), "5");
  EXPECT_FALSE(std::filesystem::exists(Flag("top_reload")));
}

}  // namespace
}  // namespace tp
