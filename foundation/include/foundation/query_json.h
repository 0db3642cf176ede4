#pragma once
// Query results as one JSON reply for the payment pages:
// {"info":{"error":..,"msg":..},"records":[{..},..]}.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_query.h"

namespace tp {

// Runs read-only queries on one database file (plus the files attached to
// it) and converts their rows to JSON.
class TSQLiteToJSON {
 public:
  // A missing file records "File [<file>] not exist" and opens nothing;
  // otherwise connects (a failure raises ESQLiteError) and makes the
  // connection read-only.
  explicit TSQLiteToJSON(const std::string& ADBFile);
  ~TSQLiteToJSON();
  TSQLiteToJSON(const TSQLiteToJSON&) = delete;
  TSQLiteToJSON& operator=(const TSQLiteToJSON&) = delete;

  // Write the reply with line breaks and indentation.
  bool Indent = false;

  // Attaches a database file under an alias; a failure raises ESQLiteError.
  void AttachDB(const std::string& file, const std::string& alias);

  // Runs the first statement of the text and answers the reply. An attempt
  // that another connection's lock kept from running is repeated once after
  // a second, unless the page's time budget is spent or would be by then;
  // any other failure is answered at once. A result or reply larger than
  // kPageResultLimit is an error reply without records. Once an error is
  // recorded, the reply holding it is answered from then on. An error reply
  // quotes the statement cut (CutText).
  std::string QueryToJSON(const std::string& AQuery);

  TGQuery* Query() { return FQuery.get(); }
  // From here on the connection runs a page's reads only: nothing attached by
  // the query itself (the page names its databases), no native code, no
  // schema change (TPageConfinement::Confine). QueryToJSON does it
  // before it runs the query.
  void ConfineToPage();
  // The page's budget, counted from `since` (before the databases are
  // attached).
  void StartPageBudget(std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // Records an error reply: "info" = {"error": true, "msg": msg}.
  void SetError(const std::string& msg);

 private:
  void SetStatus(const std::string& msg);
  nlohmann::json RowToJSON(const TRecords& records, size_t row) const;
  std::string Reply() const;

  std::unique_ptr<TGConnection> FConnection;
  std::unique_ptr<TGQuery> FQuery;
  nlohmann::json FReply = nlohmann::json::object();
  bool FError = false;
};

// The query of a payment page on the databases named in `db_list`: names
// separated by ";", the first the main file, each further one "file=alias";
// files are plain names in DatabasePath, aliases letters, digits and "_" (not
// starting with a digit). An empty list or a file that is not there gives
// {"records":[],"info":{"msg":"Database not found","error":true}}; any other
// failure an error reply. Nothing is written to the databases. While the
// page's calls are refused (PageCallRefusal of the
// window of TPageWindowScope), an error reply at once; a long call refuses
// the ones of its window after it. A statement past kPageStatementLimit is
// an error reply at once (PageStatementRefusal), and so is a list of more
// than kPageListFiles files (the main one and as many as a connection may
// attach) or longer than kPageListLimit. Error replies
// quote the statement cut (CutText).
inline constexpr std::size_t kPageListFiles = 11;
inline constexpr std::size_t kPageListLimit = std::size_t{64} << 10;
std::string SelectToJSON(const std::string& sql, const std::string& db_list, bool indent = false);

// The pause between the two attempts of a query (one second). Tests replace
// it; an empty function restores the plain sleep.
using TQueryRetryWait = std::function<void(std::chrono::milliseconds)>;
void SetQueryRetryWait(TQueryRetryWait wait);

// Milliseconds since 1970-01-01 00:00 UTC of a stored local date-time, by the
// system's time-zone rules.
std::int64_t LocalDateTimeToUnixMs(TDateTime value);

}  // namespace tp
