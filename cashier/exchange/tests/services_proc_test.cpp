#include "exchange/services_proc.h"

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

// Each case pairs (id, hash) rows with the exact text BuildHashesBin must return; no rows give the
// empty string, which is also what the request carries when the point holds no services.
TEST(HashesBin, BytesTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"5", "abcdef0123456789abcdef0123456789"}}, "BQAAAKvN7wE="},
      // negative id; an id that is no number counts as 0; a short hash is filled with zeros
      {{{"-1", "0011223344"}, {"x", "ab"}}, "/////wARIjMAAAAAqwAAAA=="},
      // empty, NULL and "null" hashes are left out; upper case and blanks are read
      {{{"1", ""}, {"2", "NULL"}, {"3", " null "}, {"7", " ABCDEF12 "}}, "BwAAAKvN7xI="},
      // an id beyond 32 bits counts as 0; bytes from a bad digit on are 0
      {{{"4294967296", "abXdef12"}}, "AAAAAKsAAAA="},
      {{{"2147483647", "ab"}}, "////f6sAAAA="},
      {{{"9", "a"}}, "CQAAAAAAAAA="},
  };
  // The expected text is streamed as the failure message because the loop gives no case index.
  for (const Case& c : cases) EXPECT_EQ(BuildHashesBin(c.rows), c.expected) << c.expected;
}

// The service's notetext, prefix, regexp and maxlength are carried into the template step that
// asks for them, while fields that name no service value pass through unchanged.
TEST(ServiceTemplate, CompletedFromTheService) {
  const json templates = {
      {"tmpl_3",
       {{"title", "Оплата"},
        {"steps",
         json::array({{{"more", "from_services"},
                       {"edits", json::array({{{"minlength", -1}, {"maxlength", 0}, {"prefix", "FROM_SERVICES"}},
                                              {{"minlength", 2}, {"maxlength", 5}, {"mask", "999"}}})},
                       {"inputs", json::array({{{"regexp", "from_services"}, {"maxlength", "-3"}}})}},
                      {{"more", "text"}}})}}},
      {"tmpl_4", json::object()}};
  // tmpl_type_id 3 picks the template named tmpl_3; maxlength arrives as the text "10" and ends as
  // the number 10 in the step.
  const json service = {{"tmpl_type_id", 3},   {"notetext", "Введите номер"}, {"prefix", "+7"},
                        {"regexp", "^\\d+$"}, {"maxlength", "10"}};
  // BuildServiceTemplate returns JSON text, so it is parsed back to inspect single fields.
  const json t = json::parse(BuildServiceTemplate(service, templates));
  const json& step = t["steps"][0];
  EXPECT_EQ(step["more"], "Введите номер");
  // The first edit came with minlength -1 and maxlength 0 and ends with 1 and the service's 10,
  // while the second edit, holding its own positive lengths and no service placeholder, is copied
  // as it was.
  EXPECT_EQ(step["edits"][0]["minlength"], 1);
  EXPECT_EQ(step["edits"][0]["maxlength"], 10);
  EXPECT_EQ(step["edits"][0]["prefix"], "+7");
  EXPECT_EQ(step["edits"][1], (json{{"minlength", 2}, {"maxlength", 5}, {"mask", "999"}}));
  // The input's regexp placeholder takes the service's pattern, and its maxlength, given as the
  // text "-3", becomes the service's 10.
  EXPECT_EQ(step["inputs"][0]["regexp"], "^\\d+$");
  EXPECT_EQ(step["inputs"][0]["maxlength"], 10);
  // A step without placeholders and the template's title are kept as they were.
  EXPECT_EQ(t["steps"][1]["more"], "text");
  EXPECT_EQ(t["title"], "Оплата");
  // non-ASCII as it is
  EXPECT_NE(BuildServiceTemplate(service, templates).find("Введите номер"), std::string::npos);

  // no template, an empty one, no templates at all
  EXPECT_EQ(BuildServiceTemplate(json{{"tmpl_type_id", 4}}, templates), "{}");
  // An absent template (tmpl_9), an empty one (tmpl_4), no templates at all and a service without
  // tmpl_type_id all give the literal "{}" rather than an error.
  EXPECT_EQ(BuildServiceTemplate(json{{"tmpl_type_id", 9}}, templates), "{}");
  EXPECT_EQ(BuildServiceTemplate(service, json::object()), "{}");
  EXPECT_EQ(BuildServiceTemplate(json::object(), templates), "{}");
}

// SetUp calls Server() after the base set-up, and tests later script its replies through
// Server().Queue. SetCatalogue starts from a fresh CatalogueData on each call, so every field the
// lambda leaves alone is at its default and nothing carries over from an earlier call.
class ServicesProcTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    Server();
  }
  void SetCatalogue(const std::function<void(sim::CatalogueData&)>& edit) {
    sim::CatalogueData d;
    edit(d);
    catalogue_.SetData(d);
  }
};

// Service 100 is already stored and is updated; service 101, sent with the string id "101", is new
// and is inserted, so each counter ends at one.
TEST_F(ServicesProcTest, InsertVersusUpdate) {
  Exec("services.db",
       "INSERT INTO services (id, type, name, inn, account, enable, hash) "
       "VALUES (100, 1, 'Old', '7700', '407', 1, 'aaaaaaaa11');");
  Exec("services_tmpl.db", "INSERT INTO srv_tmpl VALUES (100, '{}', '');");
  Exec("services_find.db", "INSERT INTO hash_find (id, name) VALUES (100, 'old');");
  SetCatalogue([](sim::CatalogueData& d) {
    d.services = json::array(
        {{{"id", 100},
          {"hash", "bbbbbbbb22"},
          {"name", "Мобильная Связь"},
          {"full_name", "Оплата МТС"},
          {"inn", ""},
          {"receipt_template", "MTS"},
          {"tmpl_type_id", 3},
          {"notetext", "Введите номер"},
          {"maxlength", 10},
          {"foo", "bar"},
          {"requisites_json", {{"a", 1}}},
          {"param_json", {{"p", "Значение"}}}},
         {{"id", "101"}, {"hash", "cccccccc33"}, {"name", "Интернет"}, {"enable", true}, {"prefix", "007"}}});
    d.templates = {{"tmpl_3", {{"steps", json::array({{{"more", "from_services"}}})}}}};
    d.hash = "cat-7";
    d.last_request = "05.06.2024 10:00:00";
  });

  TServicesProc worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(worker.ServicesInserted(), 1);
  EXPECT_EQ(worker.ServicesUpdated(), 1);

  // the request names what the point held
  auto requests = RequestsOf("services");
  // Before any run the request names 01.01.2000 as the last request, and hashes_bin carries each
  // stored hash cut to its first eight characters: the stored 'aaaaaaaa11' is sent as aaaaaaaa.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["last_request"], "01.01.2000");
  EXPECT_EQ(sim::GateCatalogue::DecodeHashesBin(requests[0].json["hashes_bin"]),
            (std::map<std::int32_t, std::string>{{100, "aaaaaaaa"}}));

  // update: empty texts and unknown members leave the row alone
  EXPECT_EQ(One("services.db",
                "SELECT type, name, full_name, inn, account, enable, hash, requisites_json, parametrs_json "
                "FROM services WHERE id = 100"),
            "1|Мобильная Связь|Оплата МТС|7700|407|True|bbbbbbbb22|{\"a\":1}|{\"p\":\"Значение\"}");
  // insert: the defaults of the table; a text column keeps its text
  EXPECT_EQ(One("services.db", "SELECT type, name, account, enable, prefix, typeof(prefix), hash FROM services "
                               "WHERE id = 101"),
            "1|Интернет|408|True|007|text|cccccccc33");
  // Service 100 names tmpl_type_id 3, so its built template is stored; 101 names none and gets
  // "{}" with an empty requisites_json.
  const json tmpl = json::parse(One("services_tmpl.db", "SELECT service_template_json FROM srv_tmpl WHERE id = 100"));
  EXPECT_EQ(tmpl["steps"][0]["more"], "Введите номер");
  EXPECT_EQ(One("services_tmpl.db", "SELECT service_template_json, requisites_json FROM srv_tmpl WHERE id = 101"),
            "{}|");
  // Search rows are rebuilt in lower case from name, full_name, id, inn and receipt_template
  // joined by blanks, so 100's empty inn leaves a double blank before mts and 101's missing
  // full_name leaves one before its id.
  EXPECT_EQ(Rows("services_find.db", "SELECT id, name FROM hash_find ORDER BY id"),
            (std::vector<std::string>{"100|мобильная связь оплата мтс 100  mts", "101|интернет  101"}));
  // Only after a successful run are the catalogue hash and the reply's last_request stored in the
  // sender ini.
  EXPECT_EQ(SenderIniValue("hashes", "services"), "cat-7");
  EXPECT_EQ(SenderIniValue("hashes", "LastServicesRequest"), "05.06.2024 10:00:00");

  // Every section logs its count or that no update is needed, and the final success line appears
  // only when all sections succeeded.
  const std::string log = SenderLog();
  for (const char* line : {"Начинаем запрос параметров сервисов оплаты...",
                           "Получено сервисов [2] из них добавлено [1], обновлено [1]",
                           "Обновление категорий не требуется", "Обновление подкатегорий не требуется",
                           "Получено шаблонов платежей [1]", "Обновление URLов оплаты не требуется",
                           "Обновление типов комиссий не требуется", "Запрос параметров сервисов успешно завершен"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // a second run: the point holds every hash, nothing comes
  TServicesProc again;
  // The second request sends both stored hashes cut to eight characters, the reply brings no
  // services and the counters stay at zero.
  EXPECT_TRUE(Run(again));
  EXPECT_EQ(again.ServicesInserted() + again.ServicesUpdated(), 0);
  EXPECT_EQ(sim::GateCatalogue::DecodeHashesBin(RequestsOf("services")[1].json["hashes_bin"]),
            (std::map<std::int32_t, std::string>{{100, "bbbbbbbb"}, {101, "cccccccc"}}));
  EXPECT_NE(SenderLog().find("Обновление сервисов не требуется"), std::string::npos);
}

// Service 100's parents 1 and 2 become 2 and 3 with the repeated 3 kept once; 400, sent without
// parent, keeps its link 5; category 200 with an empty parent list loses its link to 1;
// subcategory 300 gains a link to 200.
TEST_F(ServicesProcTest, ParentsCategoriesAndSubcategories) {
  Exec("services.db",
       "INSERT INTO services (id, type, hash) VALUES (100, 1, 'a1'), (200, 2, 'a2'), (400, 1, 'a4'), (500, 1, 'a5');"
       "INSERT INTO parent VALUES (100, 1), (100, 2), (200, 1), (400, 5);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
       "INSERT INTO parent SELECT 500, 10000 + i FROM n;");
  json many = json::array();
  for (int i = 1; i <= 1005; ++i) many.push_back(10000 + i);
  SetCatalogue([&](sim::CatalogueData& d) {
    d.services = json::array({{{"id", 100}, {"hash", "b1"}, {"parent", {2, 3, 3}}},
                              {{"id", 400}, {"hash", "b4"}},
                              {{"id", 500}, {"hash", "b5"}, {"parent", many}}});
    d.categories = json::array({{{"id", 200}, {"hash", "b2"}, {"name", "Связь"}, {"parent", json::array()}},
                                {{"id", 210}, {"hash", "b3"}, {"name", "Новая"}, {"img", "c.png"}}});
    d.subcategories = json::array({{{"id", 300}, {"hash", "b5"}, {"name", "Под"}, {"parent", {200}}}});
  });
  TServicesProc worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(Rows("services.db", "SELECT id_services, id_parent FROM parent WHERE id_services < 500 "
                                "ORDER BY id_services, id_parent"),
            (std::vector<std::string>{"100|2", "100|3", "300|200", "400|5"}));
  // Service 500 has 1005 parents both before and after, so a long parent list is stored in full.
  EXPECT_EQ(One("services.db", "SELECT COUNT(*) FROM parent WHERE id_services = 500"), "1005");
  // Categories are stored in services with type 2 and subcategories with type 3; full_name copies
  // name, template_path is the id as text, and img is NULL when the element has none.
  EXPECT_EQ(Rows("services.db", "SELECT id, type, name, full_name, template_path, img FROM services "
                                "WHERE type > 1 ORDER BY id"),
            (std::vector<std::string>{"200|2|Связь|Связь|200|NULL", "210|2|Новая|Новая|210|c.png",
                                      "300|3|Под|Под|300|NULL"}));
  // Category 200 was already stored as type 2 and counts as updated; 210 and subcategory 300 count
  // as inserted.
  EXPECT_EQ(worker.CategoriesInserted(), 1);
  EXPECT_EQ(worker.CategoriesUpdated(), 1);
  EXPECT_EQ(worker.SubCategoriesInserted(), 1);
  EXPECT_NE(SenderLog().find("Получено категорий [2] из них добавлено [1], обновлено [1]"), std::string::npos);
  EXPECT_NE(SenderLog().find("Получено подкатегорий [1] из них добавлено [1], обновлено [0]"), std::string::npos);
}

// The one service carries enable "yes" and its section fails, so row 1 keeps its old name and
// hash; the URL section after it is still written, and the delete list " 2, 3 " with its blanks is
// read, clearing the hash of rows 2 and 3 while the rows themselves stay.
TEST_F(ServicesProcTest, DeletionsAppliedEvenWhenAnotherSectionFailed) {
  Exec("services.db", "INSERT INTO services (id, name, hash) VALUES (1, 'a', 'h1'), (2, 'b', 'h2'), (3, 'c', 'h3');");
  SetCatalogue([](sim::CatalogueData& d) {
    d.services = json::array({{{"id", 1}, {"hash", "n1"}, {"name", "new"}, {"enable", "yes"}}});
    d.urls = json::array({{{"id", 5}, {"url", "https://pay.example/5"}}});
    d.for_delete = " 2, 3 ";
  });
  TServicesProc worker;
  EXPECT_FALSE(Run(worker));
  // the failed section is written not at all, the later ones are
  EXPECT_EQ(One("services.db", "SELECT name, hash FROM services WHERE id = 1"), "a|h1");
  EXPECT_EQ(One("services.db", "SELECT path_url FROM url WHERE id = 5"), "https://pay.example/5");
  EXPECT_EQ(Rows("services.db", "SELECT id, hash FROM services ORDER BY id"),
            (std::vector<std::string>{"1|h1", "2|NULL", "3|NULL"}));
  // A failed run stores no catalogue hash and logs no success line, so the next request still
  // sends the old hashes.
  EXPECT_EQ(SenderIniValue("hashes", "services"), "<none>");
  EXPECT_EQ(SenderLog().find("Запрос параметров сервисов успешно завершен"), std::string::npos);
}

// The delete list must be whole numbers separated by commas; each list here (text after a number,
// an empty element, a word, a decimal) is refused as a whole, so no hash is cleared, the run still
// succeeds and DeleteServices logs a warning.
TEST_F(ServicesProcTest, DeleteListIsReadAsNumbersOnly) {
  Exec("services.db", "INSERT INTO services (id, name, hash) VALUES (1, 'a', 'h1'), (2, 'b', 'h2');");
  for (const std::string bad : {"1);DROP TABLE services;--", "1,,2", "1, x", "1.5"}) {
    SetCatalogue([&](sim::CatalogueData& d) { d.for_delete = bad; });
    TServicesProc worker;
    EXPECT_TRUE(Run(worker)) << bad;
    EXPECT_EQ(Rows("services.db", "SELECT id, hash FROM services ORDER BY id"),
              (std::vector<std::string>{"1|h1", "2|h2"}))
        << bad;
  }
  EXPECT_NE(SenderLog().find("[Wrn] [TServicesProc.DeleteServices]"), std::string::npos);
}

// Each reply holds one bad service element: a non-object entry, a non-numeric id, text for the
// numeric priority column, or text for max_amount on a new row. The whole services section is then
// left out, including a valid element before the bad one, while the categories section still
// inserts 50 with the default priority 0.
TEST_F(ServicesProcTest, MalformedElementsFailTheirSectionAndChangeNothing) {
  const std::vector<json> bad_services = {
      json::array({{{"id", 1}, {"hash", "n1"}, {"name", "x"}}, 42}),                       // not an object
      json::array({{{"id", "1; DROP TABLE services"}, {"hash", "n1"}}}),                  // id not a number
      json::array({{{"id", 1}, {"hash", "n1"}, {"priority", "1); DELETE FROM parent;"}}}),  // number column
      json::array({{{"id", 9}, {"hash", "n9"}, {"max_amount", "abc"}}}),                   // on insert too
  };
  for (const json& services : bad_services) {
    // Every case starts from the same rows so that each bad element is judged alone.
    Exec("services.db", "DELETE FROM services; DELETE FROM parent;"
                        "INSERT INTO services (id, name, priority, hash) VALUES (1, 'a', 3, 'h1');"
                        "INSERT INTO parent VALUES (1, 7);");
    Exec("services_tmpl.db", "DELETE FROM srv_tmpl;");
    SetCatalogue([&](sim::CatalogueData& d) {
      d.services = services;
      d.categories = json::array({{{"id", 50}, {"hash", "c50"}, {"name", "Кат"}}});
    });
    TServicesProc worker;
    EXPECT_FALSE(Run(worker)) << services.dump();
    EXPECT_EQ(Rows("services.db", "SELECT id, name, priority, hash FROM services ORDER BY id"),
              (std::vector<std::string>{"1|a|3|h1", "50|Кат|0|c50"}))
        << services.dump();
    EXPECT_EQ(One("services.db", "SELECT COUNT(*) FROM parent"), "1");
    EXPECT_EQ(One("services_tmpl.db", "SELECT COUNT(*) FROM srv_tmpl"), "0");
    EXPECT_EQ(SenderIniValue("hashes", "services"), "<none>");
  }
}

// With no stored services the request's hashes_bin is empty, and with no services in the reply the
// catalogue hash is still stored.
TEST_F(ServicesProcTest, EmptyServicesStillStoreTheHash) {
  SetCatalogue([](sim::CatalogueData& d) { d.hash = "h-empty"; });
  TServicesProc worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(RequestsOf("services")[0].json["hashes_bin"], "");
  EXPECT_EQ(SenderIniValue("hashes", "services"), "h-empty");
  EXPECT_NE(SenderLog().find("Обновление сервисов не требуется"), std::string::npos);
}

// URL rows are written by id, a string id "2" included: row 2 takes the new text and row 3 is
// added with its quotes and dashes kept as plain text. Fee type 1 takes its new name and 2 is
// added.
TEST_F(ServicesProcTest, UrlsAndFeeTypes) {
  Exec("services.db", "INSERT INTO url VALUES (1, 'a'), (2, 'b'); INSERT INTO type_fee VALUES (1, 'old');");
  SetCatalogue([](sim::CatalogueData& d) {
    d.urls = json::array({{{"id", 1}, {"url", "a"}}, {{"id", "2"}, {"url", "B"}}, {{"id", 3}, {"url", "c'); --"}}});
    d.fees = json::array({{{"id", 1}, {"type", "percent"}}, {{"id", 2}, {"type", "fixed"}}});
  });
  TServicesProc worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(Rows("services.db", "SELECT id, path_url FROM url ORDER BY id"),
            (std::vector<std::string>{"1|a", "2|B", "3|c'); --"}));
  EXPECT_EQ(Rows("services.db", "SELECT id_fee, name_fee FROM type_fee ORDER BY id_fee"),
            (std::vector<std::string>{"1|percent", "2|fixed"}));
  EXPECT_NE(SenderLog().find("Получено URLов оплаты [3]"), std::string::npos);
  EXPECT_NE(SenderLog().find("Получено типов комиссий [2]"), std::string::npos);
}

// Without services_tmpl.db the worker fails before sending any request, does not create the file
// again, and logs that it does not exist.
TEST_F(ServicesProcTest, MissingDatabaseEndsBeforeTheRequest) {
  std::filesystem::remove(GlobalVars().ServicesTmplDB);
  TServicesProc worker;
  EXPECT_FALSE(Run(worker));
  EXPECT_TRUE(RequestsOf("services").empty());
  EXPECT_FALSE(std::filesystem::exists(GlobalVars().ServicesTmplDB));
  EXPECT_NE(SenderLog().find("not exist"), std::string::npos);
}

// A reply with rc -5 fails the run, leaving the stored row and the missing catalogue hash as they
// were.
TEST_F(ServicesProcTest, FailedPostChangesNothing) {
  Exec("services.db", "INSERT INTO services (id, name, hash) VALUES (1, 'a', 'h1');");
  Server().Queue("services", sim::GateReply::Json({{"rc", -5}, {"msg", "нет"}}));
  TServicesProc worker;
  EXPECT_FALSE(Run(worker));
  EXPECT_EQ(One("services.db", "SELECT name, hash FROM services"), "a|h1");
  EXPECT_EQ(SenderIniValue("hashes", "services"), "<none>");
}

}  // namespace
}  // namespace tp
