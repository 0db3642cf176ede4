#pragma once
// What the payment pages make the program keep, bounded per installation and
// local day across the program's starts: the lines they make it write to its
// logs, and what their writes grow the database files by. A small record in
// the root of the log folders (kPageBudgetRecord) keeps the day and what was
// spent of each; it is replaced whole (written beside, then renamed) under a
// lock file, so every process of the installation spends from the same
// record, and copied beside it. A record of an earlier day, or of one far
// ahead, counts as a fresh day and is replaced by the next spending; one of
// a day a little ahead (the clock went back) is spent on as it is; a damaged
// or missing one is read from its copy (or what the process knows of the
// day): a day's spending is never granted again. A record that cannot be
// written grants nothing more (the process spends what it already holds).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "page_sql/page_worker.h"

namespace tp {

// Bytes of a page's text (its `log` text, a statement, an argument or the
// result of its call) that a log line quotes (PageLogText).
inline constexpr std::size_t kPageLogTextBytes = 4096;
// Bytes of page-made lines a local day, in each log copy.
inline constexpr std::int64_t kPageLogDayBytes = std::int64_t{64} << 20;
// How long a page line waits while another thread of the program reads or
// replaces the record (never for another process's lock on it).
inline constexpr std::chrono::milliseconds kPageRecordWait{300};
// The record's file name, and its lock's.
inline constexpr char kPageBudgetRecord[] = "pages.budget";

// Bytes past the cut that a long page text is masked with before it is cut
// (PageLogText).
inline constexpr std::size_t kPageMaskMargin = 512;

// A page's text as a log line quotes it: its first kPageLogTextBytes bytes
// with its size, as CutText, its secrets masked first (MaskSecrets, so that
// one split by the cut is found); a shorter text as it is (the logger masks
// it).
std::string PageLogText(std::string_view text);

// Writes a line that a page made the program write (its `log` text, an error
// of its SQL, the description of its call) to `log_name` (empty: the main
// log). It counts against the day's budget in the bytes it adds to a log
// file; past the budget it is dropped, and a line of the program's own says,
// at most once a minute, how many were. The text is written as given: a
// page's text in it is cut first (PageLogText). Lines written by the logger's
// line sink (the worker) are not counted there. A line made within a page
// load's scope (TPageLoadScope) is also dropped once that load's lines have
// spent a quarter of the day's budget, so one page cannot silence the
// others; its lines dropped for the day's budget count in that quarter too.
void PageLog(const std::string& text, TLogMsgType type, const std::string& log_name = std::string());
// The same through the logger `log` (one of its own, as the server
// exchange's) with the line's attributes `options` (encryption, stamp); its
// Admit is the budget's. Lines it drops are told of in the main log.
void PageLog(TLog& log, const std::string& text, TLogMsgType type, const std::string& log_name,
             const TLogLineOptions& options);

// A refusal of a page's call, of the kind `kind` (a fixed text of the
// caller's): of one kind one line a second is written (PageLog); the latest
// of those refused in between is written at the next page line past that
// second, with their count: " (<n> more like it not written)".
void PageLogRefusal(std::string_view kind, const std::string& text, TLogMsgType type,
                    const std::string& log_name = std::string());

// Whether the page of this thread has page lines left: its page load has not
// spent its quarter of the day's (outside a page load, the day's are not
// known spent). For a page's call whose work also logs where the budget
// cannot count it (a register plug-in's own log of a page's receipt):
// refused once they are. The day spent by other pages refuses no page its
// call, whose lines are then dropped as any page line and still count
// against its quarter: a page printing on past the day's lines is refused
// once its quarter is spent.
bool PageLinesLeft();

// Of the day's allowance of growth of the database files by page writes
// (all files together, kPageDayGrowth), takes at most `want` bytes for one
// call; the bytes taken, -1 when the allowance could not be had (its record
// stayed locked). A day found spent is looked at again at most once a second.
std::int64_t TakePageGrowth(std::int64_t want);
// A call took `taken` bytes and grew its file by `grown`: the rest goes back
// (kept in memory and given back with the next spending when the record
// cannot be had now).
void ReturnPageGrowth(std::int64_t taken, std::int64_t grown);

// While it lives, every line this thread writes through any logger without
// an Admit of its own (not only through PageLog) is a page line: within the
// day's budget, cut (PageLogText), a line dropped counted. For the program's
// work on a page's call (a page's receipt and the checks before it).
// Scopes nest.
class TPageLinesScope {
 public:
  TPageLinesScope();
  ~TPageLinesScope();
  TPageLinesScope(const TPageLinesScope&) = delete;
  TPageLinesScope& operator=(const TPageLinesScope&) = delete;

 private:
  TLog::TLineRedirect FOuter;
};

// Within a TPageLinesScope, the program's own lines again while it lives:
// for a nested event loop (a box, a pump), which runs the program's other
// work.
class TOwnLinesScope {
 public:
  TOwnLinesScope() : FOuter(TLog::SetThreadRedirect(nullptr)) {}
  ~TOwnLinesScope() { TLog::SetThreadRedirect(FOuter); }
  TOwnLinesScope(const TOwnLinesScope&) = delete;
  TOwnLinesScope& operator=(const TOwnLinesScope&) = delete;

 private:
  TLog::TLineRedirect FOuter;
};

// Writes the refusals held back (each kind's latest, with its count) and the
// count of page lines dropped since the last line that said so; at a form's
// close and at exit, when pages may go quiet.
void FlushPageLogs();

// For tests: the record's folder (empty: the logger's AppLogPath), the
// day's budgets, the local day (yyyymmdd; empty: the clock's), how long a
// line waits while another thread of the program is at the record, and a
// call made each time a thread is at the record (before its lock file is
// taken); the defaults are the real ones.
struct TPageBudgetSettings {
  std::string folder;
  std::int64_t log_bytes = kPageLogDayBytes;
  std::int64_t growth_bytes = kPageDayGrowth;
  std::function<int()> today;
  std::chrono::milliseconds record_wait = kPageRecordWait;
  std::function<void()> holding_record;
};
void SetPageBudgetSettings(const TPageBudgetSettings& settings);
// For tests: forgets what this process holds of the day's budgets and
// refusals, as a fresh start of the program.
void ForgetPageBudgets();

}  // namespace tp
