#pragma once
// Statements with bound values run as one transaction, and the reading of
// server values that take the place of SQL literals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"

namespace tp {

struct TSQLStatement {
  std::string sql;
  TSQLParams params;
};

class TSQLScript {
 public:
  void Add(std::string sql, TSQLParams params = {}) { items_.push_back({std::move(sql), std::move(params)}); }
  void Append(const TSQLScript& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  const std::vector<TSQLStatement>& Statements() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  std::vector<TSQLStatement> items_;
};

// Runs every statement in one transaction on the database's connection. A
// failure rolls the transaction back, is logged, and the whole script is run
// once more after the database's retry delay; a second failure is rolled
// back too and answers false with the message in *error. An empty script
// answers true.
bool RunSQLScript(TSQLiteDB& db, const TSQLScript& script, std::string* error = nullptr);

// A text that SQLite would read as a bare literal in place of a number:
// a decimal integer or decimal fraction with an optional sign, "true" and
// "false" (1 and 0) or "null"; blanks around are allowed. Nothing for any
// other text.
std::optional<TSQLParam> ParseSQLNumber(const std::string& text);
// A decimal integer (optional sign, blanks around) within 64 bits.
std::optional<std::int64_t> ParseInteger(const std::string& text);

// The text of a JSON value: a string as it is, numbers and Booleans as their
// JSON text, null as "", objects and arrays as compact JSON.
std::string JsonValueText(const nlohmann::json& value);

// An ordered name=value list whose names compare without regard to ASCII
// letter case. Setting an existing name replaces its value in place; setting
// an empty value removes the name.
class TValueList {
 public:
  void Set(const std::string& name, const std::string& value);
  // "" when absent.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  void Remove(const std::string& name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>>::iterator Find(const std::string& name);
  std::vector<std::pair<std::string, std::string>>::const_iterator Find(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace tp
