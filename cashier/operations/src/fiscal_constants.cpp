/*
 * Keeps a process-wide list of payment means read from the cash database's cash_means table, and
 * looks up a single mean's name by id. LoadPayMeans builds the new list in a local array and swaps
 * it in only after every row has been read, so a failed select, an empty table or an exception
 * leaves the previous list in place. Errors are logged and never thrown.
 */
#include "operations/fiscal_constants.h"

#include <exception>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"

namespace tp {

// Function-local static, so the list is created on first use and shared by every caller.
TPayMMArray& PayMeans() {
  static TPayMMArray means;
  return means;
}

void LoadPayMeans() {
  try {
    TSQLiteDB db(GlobalVars().CashDB);
    if (!db.Select("SELECT * FROM cash_means ORDER BY id")) return;
    TGQuery& q = db.Query();
    if (q.IsEmpty()) return;
    TPayMMArray means;
    means.reserve(static_cast<size_t>(q.RecordCount()));
    for (q.First(); !q.Eof(); q.Next()) {
      TPayMean m;
      m.id = static_cast<int32_t>(q.FieldByName("id").AsInteger());
      m.name = q.FieldByName("name").AsString();
      m.is_cash = q.FieldByName("is_cash").AsBoolean();
      means.push_back(std::move(m));
    }
    // Replaced only after the whole loop has finished.
    PayMeans() = std::move(means);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[LoadPayMeans] [" + std::string(e.what()) + "]", lmError);
  }
}

std::string GetPayMeanName(int32_t Id) {
  // Id 1 is answered without opening the database.
  if (Id == 1) return "НАЛИЧНЫМИ";
  try {
    TSQLiteDB db(GlobalVars().CashDB);
    if (!db.Select("SELECT * FROM cash_means WHERE id = ?", {static_cast<std::int64_t>(Id)})) return std::string();
    if (db.Query().IsEmpty()) return std::string();
    return db.Query().FieldByName("name").AsString();
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[GetPayMeanName] [" + std::string(e.what()) + "]", lmError);
    return std::string();
  }
}

}  // namespace tp
