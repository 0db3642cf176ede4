/*
 * Stores the balance figures of a server reply in two places: the 'balance', 'credit' and derived
 * 'main_balance' rows of information_terminal in the settings database, and the balance and credit
 * values of the terminal ini. Existing rows are read first, so only new or changed amounts produce
 * statements, and those run in one transaction. The ini is written even when the database step
 * failed, and the result is false if either step failed.
 */
#include "exchange/balance_processor.h"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "exchange/sender_log.h"
#include "foundation/global_vars.h"
#include "foundation/money.h"
#include "foundation/sqlite_db.h"
#include "platform/ini.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

using Statement = exch::SqlStatement;

// A member read as a number: absent reads as 0, anything else that is not
// a number gives nothing.
std::optional<double> MemberOrZero(const nlohmann::json& obj, const char* name) {
  // Example: a missing or null "klient_over" reads as 0, while "abc" gives nothing and sends the
  // main_balance step to its warning branch.
  if (!obj.contains(name) || obj[name].is_null()) return 0.0;
  return exch::ReplyNumber(obj[name]);
}

bool SameAmount(const std::string& stored, double value) {
  const auto n = exch::ReplyNumber(nlohmann::json(stored));
  // Both sides go through Money, so amounts that are equal after Money's rounding count as
  // unchanged and produce no UPDATE; a stored text that is not a number always counts as changed.
  return n && Money::FromDouble(*n) == Money::FromDouble(value);
}

// A float as "1000", "1000.5", "-0.25".
std::string FloatText(double v) {
  // Whole values below 1e15 are printed without a fraction, so 1000.0 gives "1000"; every other
  // value goes through ReplyText.
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return exch::ReplyText(nlohmann::json(v));
}

}  // namespace

bool TBalanceProcessor::UpdateBalance(const nlohmann::json& balance) {
  TCashierSenderLog& log = TCashierSenderLog::GetInstance();
  if (!balance.is_object()) return false;
  bool result = true;
  try {
    TSQLiteDB db(GlobalVars().SettingsDB);
    const std::string select =
        "SELECT key, value FROM information_terminal WHERE key = 'balance' OR key = 'credit' OR key = 'main_balance'";
    if (!db.Select(select)) {
      log.Add("[TBalanceProcessor.UpdateBalance] [" + db.LastError() + "]", lmError);
      log.Add(select, lmSQL);
      // A failed SELECT returns before the ini step, unlike the later failures, which still let
      // the ini be written.
      return false;
    }
    std::map<std::string, std::string> rows;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
      rows[q.FieldByName("key").AsString()] = q.FieldByName("value").AsString();
    db.Query().Close();

    std::vector<Statement> statements;
    // 'balance' and 'credit': a new row takes the first member, a changed one the second.
    auto key_value = [&](const std::string& key, const char* insert_member, const char* update_member) {
      auto row = rows.find(key);
      // Example: with no 'credit' row, an INSERT takes balance["credit"]. An existing row is
      // updated from balance["group_over"] only when that parses as a number and differs from the
      // stored amount.
      if (row == rows.end()) {
        if (!balance.contains(insert_member) || !exch::ReplyNumber(balance[insert_member])) return;
        statements.push_back({"INSERT INTO information_terminal (key, value) VALUES (?, ?);",
                              {key, exch::ReplyText(balance[insert_member])}});
        return;
      }
      if (!balance.contains(update_member)) return;
      const auto value = exch::ReplyNumber(balance[update_member]);
      if (!value || SameAmount(row->second, *value)) return;
      statements.push_back(
          {"UPDATE information_terminal SET value = ? WHERE key = ?;", {exch::ReplyText(balance[update_member]), key}});
    };
    key_value("balance", "balance", "group_balance");
    key_value("credit", "credit", "group_over");

    const auto klient_balance = MemberOrZero(balance, "klient_balance");
    const auto klient_over = MemberOrZero(balance, "klient_over");
    const auto group_balance = MemberOrZero(balance, "group_balance");
    const auto group_over = MemberOrZero(balance, "group_over");
    if (klient_balance && klient_over && group_balance && group_over) {
      Money main = Money::FromDouble(*klient_balance) + Money::FromDouble(*klient_over);
      const Money group = Money::FromDouble(*group_balance) + Money::FromDouble(*group_over);
      // When the client sum is at most FromUnits(500) and differs from the group sum, main_balance
      // is written as FromUnits(-999999999) instead.
      if (main <= Money::FromUnits(500) && main != group) main = Money::FromUnits(-999999999);
      const std::string text = main.ToString(2);
      auto row = rows.find("main_balance");
      if (row == rows.end())
        statements.push_back({"INSERT INTO information_terminal (key, value) VALUES ('main_balance', ?);", {text}});
      else if (!SameAmount(row->second, main.ToDouble()))
        statements.push_back({"UPDATE information_terminal SET value = ? WHERE key = 'main_balance';", {text}});
    } else {
      log.Add("[TBalanceProcessor.UpdateBalance] Не верные значения баланса", lmWarning);
    }

    if (!statements.empty()) {
      std::string error;
      if (!exch::RunInTransaction(db, statements, &error)) {
        log.Add("[TBalanceProcessor.UpdateBalance] [" + error + "]", lmError);
        result = false;
      }
    }
  } catch (const std::exception& e) {
    log.Add("[TBalanceProcessor.UpdateBalance] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  try {
    platform::IniFile terminal(GlobalVars().TerminalIni);
    // An absent or null member reads as 0 here, so "0" is written to the ini; only a non-numeric
    // member leaves the key untouched.
    if (const auto v = MemberOrZero(balance, "group_balance")) terminal.WriteString("balance", "balance", FloatText(*v));
    if (const auto v = MemberOrZero(balance, "group_over")) terminal.WriteString("balance", "credit", FloatText(*v));
  } catch (const std::exception& e) {
    log.Add("[TBalanceProcessor.UpdateBalance] [" + std::string(e.what()) + "]", lmError);
    result = false;
  }
  return result;
}

}  // namespace tp
