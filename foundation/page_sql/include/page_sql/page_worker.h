#pragma once
// SQL of the payment pages runs in a worker process of the program's own
// ("Tillsql" beside the program), never in the program's process. The
// worker opens the databases it is handed with the pages' confinement
// (TPageConfinement::Confine) and makes the whole reply; the
// operating system bounds it: its address space (kPageWorkerMemory), no
// temporary file (temporary storage in memory, under the same bound), no
// core file. It runs in a session and process group of its own with none of
// the program's environment, ends with the program, and once the library is
// loaded confines itself (ConfinePageWorker in page_sql.h): the files of its
// database folder only, its backup copies read-only, a bound of their size,
// no process, socket or program of its own, no capability, a filter of its
// system calls. A call that passes its budget
// ends the worker's group at once (SIGKILL) and the next call starts a fresh
// worker; the databases stay whole (a hot journal is rolled back by the next
// opener, locks go with the process). A worker serves the calls of one
// folder within one bound of file size: a call of another folder, or one
// that needs a larger bound, starts a fresh worker.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "page_sql/page_confinement.h"

namespace tp {

// A page's write may grow a database file by at most kPageCallGrowth in one
// call; page writes may grow the database files, all together, by at most
// kPageDayGrowth in one local day, across the program's starts
// (TakePageGrowth, page_budget.h).
inline constexpr std::int64_t kPageCallGrowth = std::int64_t{64} << 20;
inline constexpr std::int64_t kPageDayGrowth = std::int64_t{256} << 20;

// The worker program: set by tests; by default "Tillsql" in the folder of
// the running program.
void SetPageWorkerProgram(const std::string& path);
std::string PageWorkerProgram();

// One call of a page, as the worker runs it.
struct TPageCall {
  enum class Kind { Select, Write };
  Kind kind = Kind::Select;
  std::string sql;
  // Select: the database folder and the page's list; Write: the file.
  std::string folder;
  std::string target;
  TSQLParams params;
  bool indent = false;
  // The files the call holds (the program's waits for them end it).
  std::vector<std::string> files;
  // Write: bytes the call may grow its file by.
  std::int64_t growth = kPageCallGrowth;
};

// What came back. `answered` false: the worker ended without an answer
// (`stopped` says why, in the budget's words).
struct TPageAnswer {
  bool answered = false;
  std::string stopped;
  // Select: the reply. Write: whether it ran, whether it left a
  // transaction open (rolled back), its error.
  std::string reply;
  bool ran = false;
  bool left_open = false;
  std::string error;
};

// One worker process, started on the first call and again after it ended.
// Calls run one at a time; Run may be called from any thread.
class TPageWorker {
 public:
  // How long Run waits for the exit of a worker it ended. The kernel frees
  // an ended worker's memory before it lets go of its locks: a call that
  // starts before the exit may meet them.
  enum class TExitWait {
    // Until the deadline, or a moment past it when the kill came at it;
    // one not gone by then is collected in the background (the sync calls'
    // worker: its caller is the main thread).
    Bounded,
    // Until the exit (the async queue's worker: its next call never meets
    // the locks of the one before).
    Full,
  };
  explicit TPageWorker(TExitWait exit_wait = TExitWait::Bounded);
  ~TPageWorker();
  TPageWorker(const TPageWorker&) = delete;
  TPageWorker& operator=(const TPageWorker&) = delete;

  // Runs the call; past `deadline` the worker is ended, its exit waited for
  // as the worker's TExitWait says.
  TPageAnswer Run(const TPageCall& call, std::chrono::steady_clock::time_point deadline);
  // Ends the worker (a running call answers `why`); any thread.
  void End(const std::string& why);
  // Ends the worker and starts none until Reopen (the program's exit);
  // returns once the running call has ended and every worker this one
  // ended is gone, however long their exit takes.
  void Close();
  void Reopen();
  // The worker's process id, 0 when none runs (for tests).
  int Pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// The program's own connection has waited kPageHoldMs for a lock on `file`:
// the page calls holding that file that do not wait themselves end, reads
// included; those waiting (a write behind them, or behind the program) end
// only once the program has waited kPageHoldMs more past the last of the
// others. The program's wait hook (SetProgramWaitHook) once a page call
// has run.
void EndPageCallsHolding(const std::string& file);

// The page calls running now that hold `file`, and those of them that wait
// for a lock (for tests).
int PageCallsOn(const std::string& file);
int PageCallsWaiting(const std::string& file);

// The worker's side: serves calls on descriptor `fd` until it closes. Its
// arguments (argv[1..3]): the program's pid, the database folder, the bound
// of file size.
int RunPageWorker(int fd, int argc, char** argv);

}  // namespace tp
