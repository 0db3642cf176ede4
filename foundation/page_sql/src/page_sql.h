#pragma once
// The pages' SQL as the worker process runs it (page_worker.h): on
// connections of its own, confined to what a page may do.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "page_sql/page_worker.h"

namespace tp {

// The reply of select_from_db_name for the list `db_list` of files in
// `folder` (see SelectToJSON), the budget counted from `since`.
std::string PageSelectHere(const std::string& folder, const std::string& sql, const std::string& db_list, bool indent,
                           std::chrono::steady_clock::time_point since);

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

// ---- between the program and its worker (page_worker.cpp; the worker's
// side in worker/page_worker_process.cpp)

// A frame: its length (4 bytes, little-endian), then each field as its
// length and its bytes.
std::string PageFrame(const std::vector<std::string>& fields);
std::size_t PageFrameLength(const char* head);
// False for a frame out of shape or of more than `most` fields (refused as
// they are counted, never made).
bool SplitPageFrame(const std::string& payload, std::size_t most, std::vector<std::string>& fields);

// A request: the kind ("select" or "write"), the call's number, the time
// left and the budget (ms), the folder, the target, the statement, indent,
// growth, then the bound values, each a type letter and the value's text.
// Its bound fits a statement of kPageStatementLimit (the library refuses a
// longer one in its own words) and bound values of kPageValueLimit
// together, of at most the library's number of them.
inline constexpr std::size_t kPageRequestLimit = kPageStatementLimit + kPageValueLimit + (std::size_t{64} << 10);
inline constexpr std::size_t kPageRequestHead = 9;
inline constexpr std::size_t kPageRequestValues = 32766;
std::string PageParamField(const TSQLParam& p);
bool PageParamOf(const std::string& field, TSQLParam& p);

// The worker's notices within a call (the kind and the call's number): the
// page's wait for a lock has lasted kPagePageHoldMs ("wait"; "commit" when
// it waits to commit its write), a wait began ("waiting"), the wait is over
// ("waited"; each wait begun is told to end before the next begins, and
// lasts a sleep of kPageWaitSleepMs at the least but the last of a budget).
inline constexpr char kPageWaitNotice[] = "wait";
inline constexpr char kPageCommitWaitNotice[] = "commit";
inline constexpr char kPageWaitBeginNotice[] = "waiting";
inline constexpr char kPageWaitEndNotice[] = "waited";
// The page's statements run (once a call: in one write with its first
// wait's begin, or once steps ran without a wait; before it, the call holds
// no lock of its page's but for a step).
inline constexpr char kPageRunsNotice[] = "runs";

// The worker's first byte: it has loaded the library, confined itself and
// takes calls; kPageReadyNoLandlock: the kernel had no Landlock to bound
// its files (the rest of its confinement holds).
// kPageReadyBackupsOpen: its backup copies could not be made read-only to
// it (the rest of its confinement holds).
inline constexpr char kPageReady = 'R';
inline constexpr char kPageReadyNoLandlock = 'r';
inline constexpr char kPageReadyBackupsOpen = 'b';

// The worker's status when an allocation past its bound could not be
// caught (a document freed under the bound ends the process), and its
// words.
inline constexpr int kPageExitPastMemory = 3;
std::string PagePastMemory();

// ---- the worker's side (worker/page_worker_process.cpp)

// The log lines of one call that go back with its answer: at most
// kPageLogLines, each cut to kPageLogLineBytes, then one that counts the
// lines dropped. The program refuses an answer with more, and writes them to
// the worker's own log (kPageWorkerLog), each tagged kPageWorkerTag, within
// the pages' log budget (page_budget.h), whatever log they name.
inline constexpr std::size_t kPageLogLines = 32;
inline constexpr std::size_t kPageLogLineBytes = 4096;
inline constexpr char kPageWorkerLog[] = "Tillsql";
inline constexpr char kPageWorkerTag[] = "[Tillsql] ";

class TPageLogLines {
 public:
  void Add(const std::string& text, TLogMsgType type, const std::string& log_name);
  // The lines as fields (kind, log name, text); none are left.
  std::vector<std::string> Take();

 private:
  std::vector<std::string> FFields;
  std::size_t FDropped = 0;
};

// What the worker may do from here on: its files those of `folder` (read,
// write, create and remove regular files in it), those of its backup
// copies' folder ("Backup" in it, made when missing) read only, none larger
// than `file_bound` bytes (a write past it fails; SIGXFSZ is ignored), no
// process of its own, no socket, no program started, no capability, no
// privilege gained, no file's owner or mode changed, no memory of it read
// by another process. Applied by the worker once the library is loaded and
// warmed, for good.
struct TPageSandbox {
  std::string error;      // empty: confined
  bool landlock = false;  // the kernel bounds its files (false: the kernel has no Landlock)
  bool backups = false;   // the backup copies are read-only to it (false: the kernel let it make no mount of them)
  std::string backups_open;  // why they are not
};
TPageSandbox ConfinePageWorker(const std::string& folder, std::int64_t file_bound);

}  // namespace tp
