#include "page_sql/page_budget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/log_mask.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"

namespace tp {
namespace {

using Steady = std::chrono::steady_clock;

// What the record keeps: the local day (yyyymmdd) and what was spent of it.
struct TRecord {
  int day = 0;
  std::int64_t log = 0;
  std::int64_t growth = 0;
};

// Reads a decimal number ending at one of `ends`; false for anything else.
bool ReadNumber(const char*& p, const char* end, char stop, std::int64_t& value) {
  const auto [q, ec] = std::from_chars(p, end, value);
  if (ec != std::errc() || q == p || q == end || *q != stop || value < 0) return false;
  p = q + 1;
  return true;
}

// "<yyyymmdd> <log bytes> <growth bytes>\n", nothing else.
bool ParseRecord(const std::string& text, TRecord& r) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::int64_t day = 0;
  if (!ReadNumber(p, end, ' ', day) || !ReadNumber(p, end, ' ', r.log) || !ReadNumber(p, end, '\n', r.growth) ||
      p != end)
    return false;
  if (day < 19700101 || day > 99991231) return false;
  r.day = static_cast<int>(day);
  return true;
}

std::string RecordText(const TRecord& r) {
  return std::to_string(r.day) + " " + std::to_string(r.log) + " " + std::to_string(r.growth) + "\n";
}

// Days from `from` to `to` (yyyymmdd each); nullopt for a date that is none.
std::optional<long> DaysBetween(int from, int to) {
  using namespace std::chrono;
  const auto date = [](int d) {
    return year_month_day{year{d / 10000}, month{static_cast<unsigned>(d / 100 % 100)},
                          day{static_cast<unsigned>(d % 100)}};
  };
  const year_month_day a = date(from), b = date(to);
  if (!a.ok() || !b.ok()) return std::nullopt;
  return (sys_days{b} - sys_days{a}).count();
}

// A record this many days ahead of the clock is the clock's going back: its
// spending holds (further ahead, the clock was wrong when it was written).
constexpr long kClockBackDays = 7;

// Whether a record of `day` is the budget of `today`: of today, or of a day
// a little ahead.
bool DayHolds(int day, int today) {
  if (day == today) return true;
  const std::optional<long> ahead = DaysBetween(today, day);
  return ahead && *ahead > 0 && *ahead <= kClockBackDays;
}

int LocalDay() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// The record's lock, held while it is read and replaced; not taken at once
// (another process holds it), it is not taken at all.
class TRecordLock {
 public:
  explicit TRecordLock(const std::string& folder) {
    const std::string path = folder + kPageBudgetRecord + ".lock";
    FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (FFd < 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    }
    if (FFd < 0) return;
    for (;;) {
      if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
        FLocked = true;
        return;
      }
      if (errno != EINTR) return;
    }
  }
  ~TRecordLock() {
    if (FFd >= 0) ::close(FFd);  // the lock goes with it
  }
  TRecordLock(const TRecordLock&) = delete;
  TRecordLock& operator=(const TRecordLock&) = delete;
  bool Locked() const { return FLocked; }

 private:
  int FFd = -1;
  bool FLocked = false;
};

// The record's text; empty when there is none (or it is larger than a
// record can be).
std::string ReadRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buf[80];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64) break;
  }
  ::close(fd);
  return text;
}

// The record's copy, read when the record is damaged or gone.
std::string CopyOf(const std::string& path) { return path + ".copy"; }

// Replaces the record whole: written beside it, then renamed over it (under
// the record's lock, so the file beside has one fixed name).
bool ReplaceFile(const std::string& path, const TRecord& r) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const std::string text = RecordText(r);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (written && closed && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The record, then its copy (a copy not written is caught up at the next).
bool WriteRecord(const std::string& path, const TRecord& r) {
  if (!ReplaceFile(path, r)) return false;
  ReplaceFile(CopyOf(path), r);
  return true;
}

struct TLine {
  std::string text;
  TLogMsgType type;
  std::string log_name;
};

// Refusals of one kind: the latest not yet written and how many since the
// last line.
struct TKind {
  std::optional<Steady::time_point> written;
  std::size_t held = 0;
  TLine latest;
};

constexpr std::chrono::seconds kRefusalEvery{1};

// How long a take of growth looks for the record another process holds.
constexpr std::chrono::milliseconds kRecordLockWait{200};

// Whether this thread holds the record's I/O (TRecordHold): nothing it does
// then waits for the record again.
thread_local bool t_record_held = false;

// The record's I/O within the process, taken within `wait` (forever when
// none is given).
class TRecordHold {
 public:
  TRecordHold(std::timed_mutex& io, std::optional<std::chrono::milliseconds> wait) : FIo(io) {
    if (t_record_held) return;
    if (!wait) {
      FIo.lock();
      FHeld = true;
    } else {
      FHeld = FIo.try_lock_for(*wait);
    }
    t_record_held = FHeld;
  }
  ~TRecordHold() {
    if (!FHeld) return;
    t_record_held = false;
    FIo.unlock();
  }
  TRecordHold(const TRecordHold&) = delete;
  TRecordHold& operator=(const TRecordHold&) = delete;
  bool Held() const { return FHeld; }

 private:
  std::timed_mutex& FIo;
  bool FHeld = false;
};

// What became of a look at the record.
enum class TRecordOutcome { Done, NotLocked, NotWritten };

constexpr std::chrono::seconds kSummaryEvery{60};

// How often a process that found the day's growth spent looks again (other
// processes may have given some back).
constexpr std::chrono::seconds kGrowthLookEvery{1};

struct TState {
  // What this process holds in memory; never held across the record's I/O.
  std::mutex lock;
  // The record's I/O within this process, and known_folder/known (held
  // through TRecordHold; nothing is logged while it is held).
  std::timed_mutex record;
  TPageBudgetSettings settings;
  // The day's record of the folder as this process last wrote it (what it
  // knows when the record is gone or damaged). Under `record`.
  std::string known_folder;
  TRecord known;
  // Log bytes this process took from the record and has not written yet.
  std::string held_folder;
  int held_day = 0;
  std::int64_t held = 0;
  // The day whose log budget this process found spent (spending only grows
  // within a day): its lines are dropped with no look at the record.
  std::string log_spent_folder;
  int log_spent_day = 0;
  // The day whose growth this process found spent, and when.
  std::string growth_spent_folder;
  int growth_spent_day = 0;
  Steady::time_point growth_spent_at;
  // Growth this process gives back (negative) or spent past what it took,
  // not yet in the record (its lock was not taken).
  std::string pending_folder;
  int pending_day = 0;
  std::int64_t pending = 0;
  // Page lines dropped since the last line that said so.
  std::size_t dropped_lines = 0;
  std::int64_t dropped_bytes = 0;
  std::optional<Steady::time_point> summary_at;
  std::map<std::string, TKind, std::less<>> kinds;
  // Bytes of page lines of the latest page loads (by their number) on
  // `loads_day`: none spends more than a quarter of the day's.
  std::map<std::uint64_t, std::int64_t> loads;
  int loads_day = 0;
  // When a line last waited for the record in vain: lines within a second
  // of it do not wait (a flood does not hold the logger a wait per line).
  std::optional<Steady::time_point> wait_failed_at;

  int Today() const { return settings.today ? settings.today() : LocalDay(); }

  // Under `record`, with the record's lock when another process does not
  // hold it: the day's record as `change` leaves it is written back when
  // `change` says it changed it. The day's record: the one on disk when it
  // is whole; when it is damaged or gone, its copy, or what this process
  // knows of the day (the most spent of them); a record of a day a little
  // ahead (the clock went back) is the day's as it is; one of an earlier
  // day, or far ahead, gives a fresh day. Nothing is spent when the record
  // could not be locked or written. `holding`, when set, is called first.
  template <typename Change>
  TRecordOutcome Transact(const std::string& folder, int today, const std::function<void()>& holding, Change&& change) {
    if (holding) holding();
    TRecordLock guard(folder);
    if (!guard.Locked()) return TRecordOutcome::NotLocked;
    const std::string path = folder + kPageBudgetRecord;
    TRecord r;
    if (!ParseRecord(ReadRecord(path), r)) {
      r = TRecord{};
      TRecord copy;
      for (const std::optional<TRecord>& c :
           {ParseRecord(ReadRecord(CopyOf(path)), copy) ? std::optional<TRecord>(copy) : std::nullopt,
            known_folder == folder ? std::optional<TRecord>(known) : std::nullopt}) {
        if (!c || !DayHolds(c->day, today) || c->day < r.day) continue;
        if (c->day > r.day) r = TRecord{c->day, 0, 0};
        r.log = std::max(r.log, c->log);
        r.growth = std::max(r.growth, c->growth);
      }
    }
    if (!DayHolds(r.day, today)) r = TRecord{today, 0, 0};
    if (change(r) && !WriteRecord(path, r)) return TRecordOutcome::NotWritten;
    known_folder = folder;
    known = r;
    return TRecordOutcome::Done;
  }

  // Takes `bytes` of the day's log budget for one line. Called under the
  // logger's lock: it waits a moment for another thread of the program at
  // the record, never for another process (a record another process holds
  // at the moment drops the line).
  bool SpendLog(const std::string& folder, std::size_t bytes) {
    const auto need = static_cast<std::int64_t>(bytes);
    std::int64_t limit = 0;
    int today = 0;
    std::int64_t want = 0;
    std::chrono::milliseconds wait{};
    std::function<void()> holding;
    {
      std::lock_guard<std::mutex> guard(lock);
      limit = settings.log_bytes;
      wait = settings.record_wait;
      if (wait_failed_at && Steady::now() - *wait_failed_at < kRefusalEvery) wait = {};
      holding = settings.holding_record;
      today = Today();
      if (held_day != today || held_folder != folder) {
        held_folder = folder;
        held_day = today;
        held = 0;
      }
      if (held >= need) {
        held -= need;
        return true;
      }
      if (log_spent_day == today && log_spent_folder == folder) return false;
      // Taken in pieces, so the record is written once for many lines.
      want = std::max(std::clamp<std::int64_t>(limit / 64, 4096, 1 << 20), need - held);
    }
    std::int64_t granted = 0;
    bool spent = false;
    bool done = false;
    {
      // A thread at the record already (a line its work made) does not wait
      // for itself.
      TRecordHold io(record, wait);
      if (!io.Held()) {
        if (wait > std::chrono::milliseconds::zero()) {
          std::lock_guard<std::mutex> guard(lock);
          wait_failed_at = Steady::now();
        }
        return false;
      }
      done = Transact(folder, today, holding, [&](TRecord& r) {
               granted = std::clamp<std::int64_t>(limit - r.log, 0, want);
               r.log += granted;
               spent = r.log >= limit;
               return granted > 0;
             }) == TRecordOutcome::Done;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (!done || held_day != today || held_folder != folder) return false;
    held += granted;
    if (spent) {
      log_spent_folder = folder;
      log_spent_day = today;
    }
    if (held < need) return false;
    held -= need;
    return true;
  }

  // Growth of the day: gives back what is pending and takes at most `want`
  // (0: only gives back). The bytes taken; -1 when the record could not be
  // had (what is pending stays pending).
  std::int64_t Growth(const std::string& folder, std::int64_t want) {
    int today = 0;
    std::int64_t limit = 0;
    std::int64_t back = 0;
    std::function<void()> holding;
    {
      std::lock_guard<std::mutex> guard(lock);
      today = Today();
      limit = settings.growth_bytes;
      holding = settings.holding_record;
      if (pending_day != today || pending_folder != folder) {
        pending_folder = folder;
        pending_day = today;
        pending = 0;
      }
      back = pending;
      if (back == 0 && want > 0 && growth_spent_day == today && growth_spent_folder == folder &&
          Steady::now() - growth_spent_at < kGrowthLookEvery)
        return 0;
      if (back == 0 && want <= 0) return 0;
    }
    std::int64_t granted = 0;
    bool spent = false;
    bool done = false;
    // Another process's lock is waited for with the record's I/O let go,
    // so the program's lines never wait for that process.
    const Steady::time_point give_up = Steady::now() + kRecordLockWait;
    for (;;) {
      TRecordOutcome outcome = TRecordOutcome::NotLocked;
      {
        TRecordHold io(record, std::nullopt);
        if (!io.Held()) break;  // a line's work at the record: not here
        // What is given back is read and cleared at the record, so that two
        // threads never both give back the same bytes.
        {
          std::lock_guard<std::mutex> guard(lock);
          back = pending_day == today && pending_folder == folder ? pending : 0;
        }
        outcome = Transact(folder, today, holding, [&](TRecord& r) {
          r.growth = std::max<std::int64_t>(0, r.growth + back);
          granted = std::clamp<std::int64_t>(limit - r.growth, 0, std::max<std::int64_t>(0, want));
          r.growth += granted;
          spent = r.growth >= limit;
          return back != 0 || granted > 0;
        });
        if (outcome == TRecordOutcome::Done) {
          std::lock_guard<std::mutex> guard(lock);
          if (pending_day == today && pending_folder == folder) pending -= back;
        }
      }
      done = outcome == TRecordOutcome::Done;
      if (outcome != TRecordOutcome::NotLocked || Steady::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> guard(lock);
    if (!done) return -1;
    if (spent) {
      growth_spent_folder = folder;
      growth_spent_day = today;
      growth_spent_at = Steady::now();
    } else {
      growth_spent_day = 0;
    }
    return granted;
  }

  // Whether page load `load` may spend `bytes` more of the day's lines (a
  // quarter of them at most). Under `lock`.
  bool LoadMaySpend(std::uint64_t load, std::size_t bytes) {
    const int today = Today();
    if (loads_day != today) {
      loads.clear();
      loads_day = today;
    }
    const auto it = loads.find(load);
    return (it == loads.end() ? 0 : it->second) + static_cast<std::int64_t>(bytes) <= settings.log_bytes / 4;
  }
  // Under `lock`.
  void LoadSpent(std::uint64_t load, std::size_t bytes) {
    loads[load] += static_cast<std::int64_t>(bytes);
    // The latest loads are kept.
    constexpr std::size_t kLoadsKept = 64;
    while (loads.size() > kLoadsKept) loads.erase(loads.begin());
  }

  // Lines of kinds of refusal whose second is over.
  void Due(Steady::time_point now, std::vector<TLine>& lines) {
    for (auto& [name, k] : kinds) {
      if (k.held == 0 || (k.written && now - *k.written < kRefusalEvery)) continue;
      TLine line = std::move(k.latest);
      if (k.held > 1) line.text += " (" + std::to_string(k.held - 1) + " more like it not written)";
      lines.push_back(std::move(line));
      k.held = 0;
      k.written = now;
    }
  }
};

TState& State() {
  static TState state;
  return state;
}

std::string RecordFolder() {
  std::string folder;
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    folder = s.settings.folder;
  }
  if (folder.empty()) folder = TLog::GetInstance().AppLogPath();
  return platform::IncludeTrailingSlash(folder);
}

std::string BudgetSizeText(std::int64_t bytes) {
  if (bytes % (std::int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

// The line that says how many page lines were dropped; they are counted
// anew. Under s.lock.
std::string DroppedSummary(TState& s) {
  std::string summary = "[PageLog] [" + std::to_string(s.dropped_lines) + " log lines of the payment pages (" +
                        std::to_string(s.dropped_bytes) + " bytes) not written: the pages' " +
                        BudgetSizeText(s.settings.log_bytes) +
                        " of log lines for the day are spent, or a page's quarter of them]";
  s.dropped_lines = 0;
  s.dropped_bytes = 0;
  return summary;
}

// A line of the program's own, written also within a TPageLinesScope.
void OwnLine(const std::string& text) {
  const TOwnLinesScope own;
  TLog::GetInstance().Add(text, lmWarning);
}

// Writes one page line within the budget through `log` (the main logger by
// default); a line dropped is counted.
void WriteCounted(const std::string& folder, const TLine& line, TLog* to = nullptr, TLogLineOptions options = {}) {
  TState& s = State();
  TLog& log = to ? *to : TLog::GetInstance();
  std::optional<std::size_t> dropped;
  // The page load whose call makes the line, when it is known.
  const TPageLoad* page = TPageLoadScope::Current();
  const std::uint64_t load = page ? page->load : 0;
  // Called under the logger's lock with the line's bytes as they would be
  // appended to each copy.
  options.Admit = [&](std::size_t bytes) {
    if (load != 0) {
      std::lock_guard<std::mutex> guard(s.lock);
      if (!s.LoadMaySpend(load, bytes)) {
        dropped = bytes;
        return false;
      }
    }
    const bool spent = s.SpendLog(folder, bytes);
    // A line dropped for the day's budget counts against the load as one
    // written: the load's quarter bounds what it asks to write, so its
    // work that logs uncounted (PageLinesLeft) ends there all the same.
    if (load != 0) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.LoadSpent(load, bytes);
    }
    if (spent) return true;
    dropped = bytes;
    return false;
  };
  log.Add(line.text, line.type, line.log_name.empty() ? log.LogName() : line.log_name, options);
  if (!dropped) return;
  std::string summary;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.dropped_lines;
    s.dropped_bytes += static_cast<std::int64_t>(*dropped);
    const Steady::time_point now = Steady::now();
    if (s.summary_at && now - *s.summary_at < kSummaryEvery) return;
    summary = DroppedSummary(s);
    s.summary_at = now;
  }
  OwnLine(summary);
}

void WriteLines(const std::string& folder, const std::vector<TLine>& lines) {
  for (const TLine& line : lines) WriteCounted(folder, line);
}

// A line written within a TPageLinesScope.
void PageLineOfTheScope(TLog& log, const std::string& text, TLogMsgType type, const std::string& log_name,
                        const TLogLineOptions& options) {
  // An encrypted record keeps its secrets (as the logger does).
  PageLog(log, options.Crypt ? CutText(text, kPageLogTextBytes) : PageLogText(text), type, log_name, options);
}

}  // namespace

std::string PageLogText(std::string_view text) {
  // The cut counts the bytes written, the logger's escapes of controls too.
  const std::size_t fits = LogTextFits(text, kPageLogTextBytes);
  if (fits == text.size()) return std::string(text);
  // Masked before the cut, so a secret split by it is still known: on a
  // slice longer than the cut by more than any secret the mask finds in a
  // run of its own (a card number, escaped, with its separators), whose own
  // end is then left out, as a run may be cut there.
  const std::string_view slice = text.substr(0, fits + kPageMaskMargin);
  if (!MayHoldSecrets(slice)) return CutText(text, kPageLogTextBytes);
  const std::string masked = MaskSecrets(slice);
  std::size_t end = LogTextFits(masked, kPageLogTextBytes);
  if (slice.size() < text.size())
    end = std::min(end, masked.size() > kPageMaskMargin ? masked.size() - kPageMaskMargin : 0);
  while (end > 0 && (static_cast<unsigned char>(masked[end]) & 0xC0) == 0x80) --end;
  return masked.substr(0, end) + "… (" + std::to_string(text.size()) + " bytes)";
}

void PageLog(const std::string& text, TLogMsgType type, const std::string& log_name) {
  const std::string folder = RecordFolder();
  std::vector<TLine> lines;
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.kinds.empty()) s.Due(Steady::now(), lines);
  }
  lines.push_back(TLine{text, type, log_name});
  WriteLines(folder, lines);
}

void PageLog(TLog& log, const std::string& text, TLogMsgType type, const std::string& log_name,
             const TLogLineOptions& options) {
  const std::string folder = RecordFolder();
  std::vector<TLine> lines;
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.kinds.empty()) s.Due(Steady::now(), lines);
  }
  WriteLines(folder, lines);
  WriteCounted(folder, TLine{text, type, log_name}, &log, options);
}

void PageLogRefusal(std::string_view kind, const std::string& text, TLogMsgType type, const std::string& log_name) {
  const std::string folder = RecordFolder();
  std::vector<TLine> lines;
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.kinds.find(kind);
    if (it == s.kinds.end()) it = s.kinds.emplace(std::string(kind), TKind{}).first;
    ++it->second.held;
    it->second.latest = TLine{text, type, log_name};
    s.Due(Steady::now(), lines);
  }
  WriteLines(folder, lines);
}

bool PageLinesLeft() {
  TState& s = State();
  const std::string folder = RecordFolder();
  const TPageLoad* page = TPageLoadScope::Current();
  std::lock_guard<std::mutex> guard(s.lock);
  if (page && page->load != 0) return s.LoadMaySpend(page->load, 256);
  const int today = s.Today();
  // Spent: what this process still holds of the day is less than a line.
  const std::int64_t held = s.held_day == today && s.held_folder == folder ? s.held : 0;
  return !(s.log_spent_day == today && s.log_spent_folder == folder && held < 256);
}

std::int64_t TakePageGrowth(std::int64_t want) { return State().Growth(RecordFolder(), want); }

void ReturnPageGrowth(std::int64_t taken, std::int64_t grown) {
  const std::int64_t change = std::max<std::int64_t>(0, grown) - std::max<std::int64_t>(0, taken);
  if (change == 0) return;
  const std::string folder = RecordFolder();
  TState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const int today = s.Today();
    if (s.pending_day != today || s.pending_folder != folder) {
      s.pending_folder = folder;
      s.pending_day = today;
      s.pending = 0;
    }
    s.pending += change;
  }
  // Not written now (the record's lock was not had), it goes with the next
  // spending.
  s.Growth(folder, 0);
}

void FlushPageLogs() {
  const std::string folder = RecordFolder();
  std::vector<TLine> lines;
  std::string summary;
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const Steady::time_point now = Steady::now();
    for (auto& [name, k] : s.kinds) {
      if (k.held == 0) continue;
      TLine line = std::move(k.latest);
      if (k.held > 1) line.text += " (" + std::to_string(k.held - 1) + " more like it not written)";
      lines.push_back(std::move(line));
      k.held = 0;
      k.written = now;
    }
  }
  WriteLines(folder, lines);
  {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.dropped_lines > 0) {
      summary = DroppedSummary(s);
      s.summary_at = Steady::now();
    }
  }
  if (!summary.empty()) OwnLine(summary);
}

TPageLinesScope::TPageLinesScope() : FOuter(TLog::SetThreadRedirect(&PageLineOfTheScope)) {}

TPageLinesScope::~TPageLinesScope() { TLog::SetThreadRedirect(FOuter); }

void SetPageBudgetSettings(const TPageBudgetSettings& settings) {
  TState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.settings = settings;
}

void ForgetPageBudgets() {
  TState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.known_folder.clear();
  s.known = TRecord{};
  s.held_folder.clear();
  s.held_day = 0;
  s.held = 0;
  s.log_spent_folder.clear();
  s.log_spent_day = 0;
  s.growth_spent_folder.clear();
  s.growth_spent_day = 0;
  s.pending_folder.clear();
  s.pending_day = 0;
  s.pending = 0;
  s.dropped_lines = 0;
  s.dropped_bytes = 0;
  s.summary_at.reset();
  s.kinds.clear();
  s.loads.clear();
  s.loads_day = 0;
  s.wait_failed_at.reset();
}

}  // namespace tp
