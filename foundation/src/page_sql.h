#pragma once
// The pages' SQL as the worker process runs it (page_worker.h): on
// connections of its own, confined to what a page may do.
#include <chrono>
#include <string>

#include "foundation/page_worker.h"
#include "foundation/sqlite_connection.h"

namespace tp {

// The reply of select_from_db_name for the list `db_list` of files in
// `folder` (see SelectToJSON), the budget counted from `since`.
std::string PageSelectHere(const std::string& folder, const std::string& sql, const std::string& db_list,
                           bool indent, std::chrono::steady_clock::time_point since);

struct TPageWriteResult {
  bool ran = false;
  bool left_open = false;  // a transaction was open at the end: rolled back
  std::string error;
};

// Runs the statement on the file as a page's write may, the budget counted
// from `since`; the file may grow by at most `growth` bytes.
TPageWriteResult PageWriteHere(const std::string& file, const std::string& sql, const TSQLParams& params,
                               std::chrono::steady_clock::time_point since, std::int64_t growth);

// The files of a page's database list, as full paths in `folder` (those
// that are plain names).
std::vector<std::string> PageListFiles(const std::string& folder, const std::string& db_list);

// The error reply of select_from_db_name for a call stopped with the
// library's error text `error` ("SQLIte error [...] [code]").
std::string PageErrorReply(const std::string& sql, const std::string& error, bool indent);

// The worker of the pages' sync calls (select_from_db_name, sync_update_db).
TPageWorker& SyncPageWorker();

}  // namespace tp
