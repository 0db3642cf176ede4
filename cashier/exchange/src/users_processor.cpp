/*
 * Synchronises the local users table with the server in one exchange. Execute builds the request
 * with GetRequest, posts it to the users endpoint and passes a reply with a non-zero rc to
 * ParsResponse. GetRequest records in FSentIds the ids of the unsent rows it packed, and
 * ParsResponse uses that set to delete those rows, along with rows already marked sent, before
 * inserting the server's list. The two calls must therefore run in that order on the same object.
 * Passwords travel decrypted and are stored encrypted with the key from GetStringCipherKey.
 */
#include "exchange/users_processor.h"

#include <vector>

#include "foundation/global_vars.h"
#include "foundation/str_utils.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

using Statement = exch::SqlStatement;

// Runs the batch; logs a failure.
bool Apply(TSQLiteDB& db, const std::vector<Statement>& statements, TCashierSenderLog& log) {
  // Filled by RunInTransaction only on failure; the log tag names ParsResponse because that is the
  // only caller here.
  std::string error;
  if (!exch::RunInTransaction(db, statements, &error)) {
    log.Add("[TUsersProcessor.ParsResponse] [" + error + "]", lmError);
    return false;
  }
  // VACUUM runs only after a committed batch; a failed batch skips it and reports false.
  db.ExecSQL("VACUUM;");
  return true;
}

}  // namespace

TUsersProcessor::TUsersProcessor(std::int64_t thread_id) : TCustomProcessor(GlobalVars().UsersDB, "", thread_id) {}

nlohmann::json TUsersProcessor::GetRequest() {
  nlohmann::json request = nlohmann::json::object();
  // Cleared first so FSentIds matches exactly the rows packed into this request, even if the
  // select below fails.
  FSentIds.clear();
  const std::string sql = "SELECT * FROM users WHERE sended = 0";
  try {
    // On a failed select the request stays an empty object with no "users" key.
    if (!FDB->Select(sql)) {
      FLog.Add("[TUsersProcessor.GetRequest] не удалось выполнить запрос [" + FDB->LastError() + "]", lmError);
      FLog.Add(sql, lmSQL);
      return request;
    }
    request["users"] = nlohmann::json::array();
    const std::string key = GetStringCipherKey();
    for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next()) {
      const std::int64_t id = q.FieldByName("id").AsInteger();
      nlohmann::json user = nlohmann::json::object();
      user["id"] = id;
      user["login"] = q.FieldByName("login").AsString();
      // Stored passwords are encrypted, so each one is decrypted with the same key ParsResponse
      // uses to encrypt it.
      user["password"] = DecryptString(q.FieldByName("password").AsString(), key);
      user["family"] = q.FieldByName("family").AsString();
      user["name"] = q.FieldByName("name").AsString();
      user["patronymic"] = q.FieldByName("patronymic").AsString();
      // Permissions are kept as JSON text and parsed back so the server receives a JSON value
      // rather than a string.
      user["permissions"] = exch::ParseStoredJson(q.FieldByName("permissions").AsString());
      request["users"].push_back(std::move(user));
      FSentIds.insert(id);
    }
    FDB->Query().Close();
  } catch (const std::exception& e) {
    // Rows read before the exception stay in the request and in FSentIds, so the two still agree.
    FLog.Add("[TUsersProcessor.GetRequest] [" + std::string(e.what()) + "]", lmError);
  }
  return request;
}

bool TUsersProcessor::ParsResponse(const nlohmann::json& resp) {
  // A reply without a "users" array changes nothing and counts as success; permission_descr is not
  // looked at in that case either.
  if (!resp.is_object() || !resp.contains("users") || !resp["users"].is_array()) return true;
  bool result = true;
  const nlohmann::json& users = resp["users"];
  if (!users.empty()) {
    const std::string key = GetStringCipherKey();
    // Without a key the passwords could not be stored encrypted, so nothing is deleted and false
    // is returned.
    if (key.empty()) {
      FLog.Add("[TUsersProcessor.ParsResponse] Нет ключа шифрования паролей, пользователи не обновлены", lmError);
      return false;
    }
    // Rows already sent and the users just sent are replaced; users added
    // here in the meantime stay until they are sent.
    std::string ids;
    // For example, FSentIds {3, 7} yields "DELETE FROM users WHERE sended = 1 OR id IN (3, 7);",
    // and an empty set leaves only the sended = 1 condition.
    for (std::int64_t id : FSentIds) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    std::vector<Statement> statements{
        {"DELETE FROM users WHERE sended = 1" + (ids.empty() ? std::string() : " OR id IN (" + ids + ")") + ";", {}}};
    for (const auto& u : users) {
      // Counts every entry in the reply, including the ones skipped below for a bad id.
      ++FUsersCount;
      const auto id = exch::ReplyInteger(u, "id");
      if (!id) {
        FLog.Add("[TUsersProcessor.ParsResponse] Не верный id пользователя [" + exch::ReplyText(u, "id") + "]",
                 lmWarning);
        continue;
      }
      // A user without permissions gets the literal text null, which GetRequest parses back as
      // JSON null.
      const std::string permissions = u.contains("permissions") ? exch::WriteJson(u["permissions"]) : "null";
      // New rows are marked sended = 1, so the next GetRequest does not send them back and the
      // next reply's delete removes them.
      statements.push_back({"INSERT INTO users (id, login, password, family, name, patronymic, permissions, sended) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, 1);",
                            {*id, exch::ReplyText(u, "login"), EncryptString(exch::ReplyText(u, "password"), key),
                             TrimText(exch::ReplyText(u, "family")), TrimText(exch::ReplyText(u, "name")),
                             TrimText(exch::ReplyText(u, "patronymic")), permissions}});
    }
    result = Apply(*FDB, statements, FLog);
  }
  // Handled independently of the users list: an empty users array still lets the descriptions be
  // replaced.
  if (resp.contains("permission_descr") && resp["permission_descr"].is_array() && !resp["permission_descr"].empty()) {
    std::vector<Statement> statements{{"DELETE FROM permission_descr;", {}}};
    for (const auto& d : resp["permission_descr"]) {
      ++FUsersCount;
      statements.push_back({"INSERT INTO permission_descr (name, description) VALUES (?, ?);",
                            {exch::ReplyText(d, "name"), exch::ReplyText(d, "description")}});
    }
    // This overwrites the users batch result, so the return value reflects the last batch applied.
    result = Apply(*FDB, statements, FLog);
  }
  return result;
}

void TUsersProcessor::Execute() {
  FLog.Add("Начинаем запрос пользователей...");
  nlohmann::json request = GetRequest();
  nlohmann::json reply;
  SendStart();
  FResult = FConnect.Post("users", request, reply, true);
  SendEnd();
  if (!FResult) return;
  // A missing rc reads as 0, so the server has nothing to update and the exchange still counts as
  // successful.
  if (exch::ReplyInteger(reply, "rc").value_or(0) == 0) {
    FLog.Add("Обновление пользователей не требуется");
    FResult = true;
    return;
  }
  FResult = ParsResponse(reply);
  if (FResult) FLog.Add("Запрос пользователей успешно завершен");
}

}  // namespace tp
