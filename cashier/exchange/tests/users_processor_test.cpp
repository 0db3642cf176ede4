/*
 * Exercises TUsersProcessor against a simulated server answering the "users" request. Each test
 * seeds the users table through AddUser, sets the server's user list or queues a reply, and runs
 * one processor to its end. It then compares the table rows, the decrypted passwords, the
 * permission descriptions and the sender log. Together the tests cover which users go out in the
 * request, how the reply replaces the table, which replies leave it alone, and that a failing
 * replace keeps the previous rows.
 */
#include "exchange/users_processor.h"

#include <gtest/gtest.h>

#include "foundation/str_utils.h"
#include "queue_fixture.h"

namespace tp {
namespace {

using nlohmann::json;
using UsersRows = std::vector<std::vector<std::string>>;

class UsersProcessorTest : public qtest::WorkerTest {
 protected:
  // Stores the password only as EncryptString output under the same key Password() decrypts with,
  // and stores sended as 0 or 1. The expected rows read the flag back as "True" or "False".
  void AddUser(std::int64_t id, const std::string& login, const std::string& password, bool sended,
               const std::string& permissions = "{\"cancel_pay\":true}") {
    qtest::Exec(GlobalVars().UsersDB,
               "INSERT INTO users (id, login, password, family, name, patronymic, permissions, sended) VALUES (?, ?, "
               "?, 'Иванов', 'Иван', 'Иванович', ?, ?)",
               {id, login, EncryptString(password, GetStringCipherKey()), permissions,
                static_cast<std::int64_t>(sended)});
  }
  // Every column except the password, ordered by id so the expected rows do not depend on
  // insertion order.
  UsersRows Users() {
    return qtest::Rows(GlobalVars().UsersDB,
                      "SELECT id, login, family, name, patronymic, permissions, sended FROM users ORDER BY id");
  }
  std::string Password(std::int64_t id) {
    const std::string stored = qtest::Value(GlobalVars().UsersDB, "SELECT password FROM users WHERE id = ?", {id});
    return DecryptString(stored, GetStringCipherKey());
  }
};

TEST_F(UsersProcessorTest, RoundTripWithEncipheredStorage) {
  // Users 1 and 4 are already sent; 2 and 3 are not, so only 2 and 3 should appear in the request.
  AddUser(1, "kassir1", "p1", true);
  AddUser(2, "new2", "пароль 2", false, "{\"fiscal_copy\":true}");
  AddUser(3, "new3", "p3", false);
  AddUser(4, "gone", "p4", true);
  // The server's list changes user 1, drops user 4 and adds user 5. User 5 has a padded login and
  // quoted values, which check that quoting and trimming apply only where expected.
  point_.SetUsers(json::parse(R"([
      {"id": 1, "login": "kassir1", "password": "changed", "family": "  Петров ", "name": "Пётр", "patronymic": "",
       "permissions": {"cancel_pay": false}},
      {"id": 5, "login": " spaced ", "password": "o'neil", "family": "O'Neil", "name": "N", "patronymic": "P",
       "permissions": {}}])"),
                  json::parse(R"([{"name": "cancel_pay", "description": "Отмена платежа"}])"));
  // The server answers its list and the users just sent; a user is added
  // here while the exchange runs.
  server_->On("users", [this](const sim::GateRequest& r) {
    // A row created after the request was built. It must survive the replace still unsent, so it
    // appears as "False" below.
    AddUser(9, "meanwhile", "p9", false);
    json users = point_.Users();
    for (const auto& u : r.json["users"]) users.push_back(u);
    return sim::GateReply::Json(
        {{"rc", 1}, {"users", users}, {"permission_descr", json::parse(R"([{"name": "cancel_pay",
                                                                             "description": "Отмена платежа"}])")}});
  });
  ASSERT_TRUE(Run(new TUsersProcessor(1)));

  // Only the unsent users 2 and 3 are sent, with the password in clear text and permissions as a
  // JSON object.
  const json request = Requests("users").at(0);
  ASSERT_EQ(request["users"].size(), 2u);
  EXPECT_EQ(request["users"][0], json::parse(R"({"id": 2, "login": "new2", "password": "пароль 2",
      "family": "Иванов", "name": "Иван", "patronymic": "Иванович", "permissions": {"fiscal_copy": true}})"));
  EXPECT_EQ(request["users"][1]["id"], 3);

  // User 4 is removed because the reply lacks it. User 1's family "  Петров " comes back trimmed,
  // while user 5's login " spaced " is kept as given.
  EXPECT_EQ(Users(), (UsersRows{{"1", "kassir1", "Петров", "Пётр", "", "{\"cancel_pay\":false}", "True"},
                                {"2", "new2", "Иванов", "Иван", "Иванович", "{\"fiscal_copy\":true}", "True"},
                                {"3", "new3", "Иванов", "Иван", "Иванович", "{\"cancel_pay\":true}", "True"},
                                {"5", " spaced ", "O'Neil", "N", "P", "{}", "True"},
                                {"9", "meanwhile", "Иванов", "Иван", "Иванович", "{\"cancel_pay\":true}", "False"}}));
  EXPECT_EQ(Password(1), "changed");
  EXPECT_EQ(Password(2), "пароль 2");
  EXPECT_EQ(Password(5), "o'neil");
  EXPECT_EQ(Password(9), "p9");
  // Stored enciphered, never in the clear.
  EXPECT_EQ(qtest::Value(GlobalVars().UsersDB, "SELECT COUNT(*) FROM users WHERE password IN ('changed', 'o''neil')"),
            "0");
  // The descriptions come from the reply, not from the list given to SetUsers.
  EXPECT_EQ(qtest::Rows(GlobalVars().UsersDB, "SELECT name, description FROM permission_descr"),
            (UsersRows{{"cancel_pay", "Отмена платежа"}}));
  // The log never shows a password.
  const std::string log = inst_.LogText("Sender.log");
  // The clear password sent in the request must not appear in the log.
  EXPECT_EQ(log.find("пароль 2"), std::string::npos);
  EXPECT_NE(log.find("Запрос пользователей успешно завершен"), std::string::npos);
}

TEST_F(UsersProcessorTest, NoUnsentUserSendsAnEmptyList) {
  AddUser(1, "a", "p", true);
  point_.SetUsers(json::parse(R"([{"id": 1, "login": "a", "password": "p", "family": "F", "name": "N",
                                  "patronymic": "P", "permissions": {}}])"),
                  json::array());
  ASSERT_TRUE(Run(new TUsersProcessor(1)));
  // With every user already sent, the request still carries "users" as an empty array rather than
  // omitting it.
  EXPECT_EQ(Requests("users").at(0)["users"], json::array());
}

TEST_F(UsersProcessorTest, RepliesThatKeepTheUsers) {
  AddUser(1, "a", "p", true);
  qtest::Exec(GlobalVars().UsersDB, "INSERT INTO permission_descr VALUES ('old', 'Старое')");
  // Snapshot that each of the three runs below is compared against.
  const UsersRows users = Users();
  // An empty list changes no user but the descriptions are taken.
  server_->Queue("users", sim::GateReply::Json(json::parse(
                              R"({"rc": 1, "users": [], "permission_descr": [{"name": "x'y", "description": "d"}]})")));
  ASSERT_TRUE(Run(new TUsersProcessor(1)));
  EXPECT_EQ(Users(), users);
  // The old description "old" is gone and the quoted name is stored verbatim.
  EXPECT_EQ(qtest::Rows(GlobalVars().UsersDB, "SELECT name FROM permission_descr"), (UsersRows{{"x'y"}}));
  // Without "users" nothing changes and the command is done.
  server_->Queue("users", sim::GateReply::Json(json::parse(
                              R"({"rc": 1, "permission_descr": [{"name": "z", "description": "d"}]})")));
  ASSERT_TRUE(Run(new TUsersProcessor(2)));
  // Without a "users" key the descriptions are left alone too; "x'y" is still the only one.
  EXPECT_EQ(qtest::Rows(GlobalVars().UsersDB, "SELECT name FROM permission_descr"), (UsersRows{{"x'y"}}));
  // rc 0: nothing to update.
  server_->Queue("users", sim::GateReply::Json({{"rc", 0}, {"users", json::array({{{"id", 7}}})}}));
  // With rc 0 the "users" array is ignored even though present, and the run still succeeds.
  ASSERT_TRUE(Run(new TUsersProcessor(3)));
  EXPECT_EQ(Users(), users);
  EXPECT_NE(SenderLog().find("Обновление пользователей не требуется"), std::string::npos);
}

TEST_F(UsersProcessorTest, AnIdThatIsNotANumberIsIgnored) {
  AddUser(1, "a", "p", true);
  server_->Queue("users", sim::GateReply::Json(json::parse(R"({"rc": 1, "users": [
      {"id": "1); DELETE FROM users; --", "login": "evil", "password": "x"},
      {"id": 2, "login": "b'); DROP TABLE users; --", "password": "q", "family": "F", "name": "N",
       "patronymic": "P", "permissions": {"a": 1}}]})")));
  ASSERT_TRUE(Run(new TUsersProcessor(1)));
  // The entry whose id is a string is dropped. User 1 is also gone because the reply replaces the
  // whole table. The login holding SQL text is stored as plain data.
  EXPECT_EQ(Users(), (UsersRows{{"2", "b'); DROP TABLE users; --", "F", "N", "P", "{\"a\":1}", "True"}}));
}

TEST_F(UsersProcessorTest, AFailingReplaceKeepsThePreviousUsers) {
  AddUser(1, "a", "p", true);
  AddUser(2, "b", "p", true);
  const UsersRows users = Users();
  // Two users with the same login: the unique key refuses the second.
  server_->Queue("users", sim::GateReply::Json(json::parse(R"({"rc": 1, "users": [
      {"id": 3, "login": "same", "password": "x"}, {"id": 4, "login": "same", "password": "y"}]})")));
  // The second user with the same login breaks the unique key. The run fails and the table keeps
  // both original rows, so the replace is all-or-nothing.
  EXPECT_FALSE(Run(new TUsersProcessor(1)));
  EXPECT_EQ(Users(), users);
}

}  // namespace
}  // namespace tp
