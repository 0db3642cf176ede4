#include "foundation/log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "foundation/global_vars.h"
#include "foundation/log_crypt.h"
#include "foundation/log_mask.h"
#include "platform/paths.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int kDefaultMaxLength = 500;
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kRetryDelay{50};
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

const char* const kTags[] = {
    "[Inf] ",     "[Wrn] ",  "[Err] ",  "[Request]\r\n", "[Response]\r\n",
    "[SQL] ",     "[Debug] ", "[Host] ", "",              "[JS] ",
    "[PORT] ",    "[Headers] ", "[Request Type] ",
};

class SystemClock : public TLogClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
};

// Never destroyed, so usable during static destruction; not on the heap, so a
// library that carries the logger leaves nothing behind when it is unloaded.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}
std::atomic<TLog*> g_instance{nullptr};
std::atomic<TLogFlavour> g_flavour{TLogFlavour::Program};
TLog::TLineSink g_line_sink;
thread_local TLog::TLineRedirect t_redirect = nullptr;

bool IsLibrary(TLogFlavour f) { return f == TLogFlavour::Library || f == TLogFlavour::FiscalLibrary; }

std::string ProgramName() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  return platform::ChangeFileExt(exe.filename().string(), "");
}

// Local time of a moment; the conversion is kept for the last second seen.
class LocalTimeCache {
 public:
  const tm& Get(Clock::time_point t, int* ms) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    *ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
    if (!valid_ || secs != secs_) {
      const time_t tt = Clock::to_time_t(secs);
      tm_ = tm{};
      localtime_r(&tt, &tm_);
      secs_ = secs;
      valid_ = true;
    }
    return tm_;
  }

 private:
  bool valid_ = false;
  std::chrono::sys_seconds secs_{};
  tm tm_{};
};

// Byte length of the first `chars` characters of UTF-8 text, or npos when
// the text is not longer than that.
std::size_t CutPoint(const std::string& text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == chars) return i;
    ++count;
  }
  return std::string::npos;
}

// Appends `value` as exactly `width` decimal digits.
void AppendDigits(std::string& out, int value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// A byte of text that cannot go into a line as it is: C0 controls but the
// tab, and DEL.
inline bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Appends text with its line breaks and control characters escaped, so that a
// logged text is always one line and cannot pass for lines of its own: CR and
// LF as \r and \n, other controls as \xHH, the C1 controls (U+0080-U+009F,
// NEL among them) and the line and paragraph separators as \uHHHH.
void AppendEscaped(std::string& out, const char* text, std::size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!IsControl(c)) continue;
      out.append(text + plain, i - plain);
      if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 4);
      }
      plain = i + 1;
      continue;
    }
    unsigned code = 0;
    std::size_t len = 0;
    if (c == 0xC2 && i + 1 < size && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      code = p[i + 1];
      len = 2;
    } else if (c == 0xE2 && i + 2 < size && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      code = 0x2000u | (p[i + 2] & 0x3Fu);
      len = 3;
    } else {
      continue;
    }
    out.append(text + plain, i - plain);
    const char esc[6] = {'\\', 'u', kHex[code >> 12], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
    out.append(esc, 6);
    i += len - 1;
    plain = i + 1;
  }
  out.append(text + plain, size - plain);
}

}  // namespace

std::size_t LogTextFits(std::string_view text, std::size_t written) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t used = 0, i = 0;
  // As AppendEscaped writes it: a step is one byte or one escaped character.
  while (i < size) {
    const unsigned char c = p[i];
    std::size_t len = 1, out = 1;
    if (c < 0x80) {
      if (IsControl(c)) out = c == '\r' || c == '\n' ? 2 : 4;
    } else if (c == 0xC2 && i + 1 < size && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      len = 2;
      out = 6;
    } else if (c == 0xE2 && i + 2 < size && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      len = 3;
      out = 6;
    }
    if (used + out > written) break;
    used += out;
    i += len;
  }
  if (i >= size) return size;
  // Not inside a character: back to the lead byte of the one cut.
  while (i > 0 && (p[i] & 0xC0) == 0x80) --i;
  return i;
}

namespace {

// Writes the formatted line into `line`.
void FormatLine(std::string& line, const std::string& text, TLogMsgType type, const tm& lt, int ms,
                bool cut, int max_length) {
  line.clear();
  if (type != lmClear) {
    AppendDigits(line, lt.tm_mday, 2);
    line += '.';
    AppendDigits(line, lt.tm_mon + 1, 2);
    line += '.';
    AppendDigits(line, lt.tm_year + 1900, 4);
    line += ' ';
    AppendDigits(line, lt.tm_hour, 2);
    line += ':';
    AppendDigits(line, lt.tm_min, 2);
    line += ':';
    AppendDigits(line, lt.tm_sec, 2);
    line += '.';
    AppendDigits(line, ms, 3);
    line += ' ';
  }
  const int kind = static_cast<int>(type);
  if (kind >= 0 && kind < static_cast<int>(std::size(kTags))) line += kTags[kind];
  std::size_t end = std::string::npos;
  if (cut) end = CutPoint(text, static_cast<std::size_t>(max_length > 0 ? max_length : kDefaultMaxLength));
  if (end == std::string::npos) {
    AppendEscaped(line, text.data(), text.size());
  } else {
    AppendEscaped(line, text.data(), end);
    line += "...";
  }
  line += "\r\n";
}

// "yyyy.mm.dd/"
void AppendDayFolder(std::string& day, const tm& lt) {
  AppendDigits(day, lt.tm_year + 1900, 4);
  day += '.';
  AppendDigits(day, lt.tm_mon + 1, 2);
  day += '.';
  AppendDigits(day, lt.tm_mday, 2);
  day += '/';
}

// Creates the folder and its missing parents with owner-and-group access.
bool MakeDirs(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos < dir.size()) {
    std::size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes header and bytes; `written` counts what reached the file.
bool WriteAll(int fd, const std::string& header, const std::string& bytes, std::size_t* written) {
  iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                  {const_cast<char*>(bytes.data()), bytes.size()}};
  int first = header.empty() ? 1 : 0;
  *written = 0;
  while (first < 2) {
    const ssize_t n = ::writev(fd, iov + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t done = static_cast<std::size_t>(n);
    *written += done;
    while (first < 2 && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return true;
}

int OpenForAppend(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | extra_flags, kFileMode);
}

// A new file appears with its header already in it (written to a temporary
// file that is then renamed to the final name unless that exists), so no
// other writer, in this process or another, can append before the header,
// and the file never has a second name (a process that ends half-way leaves
// at most the temporary file).
bool CreateWithHeader(const std::string& dir, const std::string& path, const std::string& header) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0 && errno == ENOENT && MakeDirs(dir)) {
    tmpl = path + ".XXXXXX";  // a failed call may have changed the pattern
    fd = ::mkstemp(tmpl.data());
  }
  if (fd < 0) return false;
  ::fchmod(fd, kFileMode);
  std::size_t written = 0;
  const bool ok = WriteAll(fd, std::string(), header, &written);
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  bool placed = err == EEXIST;         // another writer was first
  if (err == EINVAL || err == ENOSYS)  // a file system without the flag
    placed = ::link(tmpl.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmpl.c_str());
  return placed;
}

// One append attempt. The file is held with an exclusive lock while it is
// written, so another writer's attempt fails instead of interleaving; readers
// are not held up.
bool AppendOnce(const std::string& dir, const std::string& path, const std::string& bytes, bool crypt) {
  static const std::string kBom("\xEF\xBB\xBF");
  int fd = OpenForAppend(path, 0);
  if (fd < 0 && errno == ENOENT && CreateWithHeader(dir, path, crypt ? CryptFileHeader() : kBom))
    fd = OpenForAppend(path, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::size_t written = 0;
    ok = WriteAll(fd, std::string(), bytes, &written);
    if (!ok && written > 0) {
      // A line that could not be written whole is taken back.
      const off_t end = ::lseek(fd, 0, SEEK_END);
      if (end >= static_cast<off_t>(written)) {
        const int rc = ::ftruncate(fd, end - static_cast<off_t>(written));
        (void)rc;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct TLog::Impl {
  struct Pending {
    bool crypt = false;
    std::string passphrase;
    std::optional<Clock::time_point> log_time;
  };

  mutable std::mutex mutex;
  TLogFlavour flavour = TLogFlavour::Program;
  std::string main_name;
  std::string app_log_path;  // set by the owner; empty: derived
  std::string fallback_app_log_path;
  std::string sys_log_path;
  bool debug_log = true;
  bool use_sys_log_path = true;
  std::shared_ptr<TLogClock> clock = std::make_shared<SystemClock>();
  std::unordered_map<std::thread::id, Pending> pending;
  // Buffers of the line being written (used under the lock).
  LocalTimeCache local_time;
  std::string line, day, dir, path, masked;
  TLog* self = nullptr;  // the logger this is of

  std::string AppRoot() const {
    if (!app_log_path.empty()) return app_log_path;
    const std::string& global = GlobalVars().LogPath;
    return global.empty() ? fallback_app_log_path : global;
  }

  Pending& PendingOfThread() { return pending[std::this_thread::get_id()]; }

  const Pending* FindPending() const {
    if (pending.empty()) return nullptr;
    auto it = pending.find(std::this_thread::get_id());
    return it == pending.end() ? nullptr : &it->second;
  }

  // Tries the file four times, then its ".err" sibling once.
  void Append(const std::string& root, const std::string& day, const std::string& file,
              const std::string& bytes, bool crypt) {
    dir.assign(root).append(day);
    path.assign(dir).append(file);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (AppendOnce(dir, path, bytes, crypt)) return;
      clock->Sleep(kRetryDelay);
    }
    AppendOnce(dir, path + ".err", bytes, crypt);
  }

  void Write(const std::string* texts, std::size_t count, TLogMsgType type, const std::string* log_name,
             const TLogLineOptions* options, bool cut, int max_length) {
    try {
      std::unique_lock lock(mutex);
      TLogLineOptions o;
      if (options) {
        o = *options;
      } else if (const Pending* p = FindPending()) {
        o.Crypt = p->crypt;
        o.Passphrase = p->passphrase;
        o.LogTime = p->log_time;
      }
      if (!pending.empty()) pending.erase(std::this_thread::get_id());
      if (!options) {
        o.CutStr = cut;
        o.MaxLength = max_length;
      }

      if (IsLibrary(flavour) && type == lmDebug && !debug_log) return;
      if (const TLineRedirect redirect = t_redirect; redirect && !o.Admit && self && !g_line_sink) {
        if (log_name && log_name->empty()) return;
        lock.unlock();
        const std::string name = log_name ? *log_name : std::string();
        for (std::size_t i = 0; i < count; ++i) redirect(*self, texts[i], type, name, o);
        return;
      }
      if (g_line_sink) {
        for (std::size_t i = 0; i < count; ++i) g_line_sink(texts[i], type, log_name ? *log_name : std::string());
        return;
      }
      const std::string& name = log_name ? *log_name : main_name;
      if (name.empty()) return;
      const std::string file = name + (o.Crypt ? ".cry2" : ".log");
      const bool second = !IsLibrary(flavour) || use_sys_log_path;
      const std::string app_root = AppRoot();

      for (std::size_t i = 0; i < count; ++i) {
        const Clock::time_point now = clock->Now();
        int ms = 0;
        const tm& today = local_time.Get(now, &ms);
        day.clear();
        AppendDayFolder(day, today);
        // A plain line never shows a secret; an encrypted record keeps the
        // whole exchange for support.
        const std::string* text = &texts[i];
        if (!o.Crypt && MayHoldSecrets(*text)) {
          masked = MaskSecrets(*text);
          text = &masked;
        }
        if (o.LogTime) {
          const tm& stamp = local_time.Get(*o.LogTime, &ms);
          FormatLine(line, *text, type, stamp, ms, o.CutStr, o.MaxLength);
        } else {
          FormatLine(line, *text, type, today, ms, o.CutStr, o.MaxLength);
        }
        if (o.Crypt) {
          const std::string record = MakeCryptRecord(line, o.Passphrase);
          if (record.empty()) continue;
          line = record;
        }
        if (o.Admit && !o.Admit(line.size())) continue;
        Append(app_root, day, file, line, o.Crypt);
        if (second) Append(sys_log_path, day, file, line, o.Crypt);
      }
    } catch (...) {
    }
  }
};

TLog::TLog() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.self = this;
  d.flavour = g_flavour.load();
  d.main_name = ProgramName();
  d.fallback_app_log_path = platform::ExpandPath(platform::ProgramDir() + "../UserData/Log/");
  d.sys_log_path = platform::XdgDataHome() + "Zarvex/log/";
  d.debug_log = true;
  d.use_sys_log_path = d.flavour != TLogFlavour::FiscalLibrary;
}

TLog::~TLog() = default;

TLog& TLog::GetInstance() {
  if (TLog* p = g_instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(InstanceMutex());
  TLog* p = g_instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new TLog();
    g_instance.store(p, std::memory_order_release);
  }
  return *p;
}

void TLog::DestroyInstance() {
  std::lock_guard lock(InstanceMutex());
  delete g_instance.exchange(nullptr);
}

std::unique_ptr<TLog> TLog::CreateSeparate(const std::string& main_name) {
  std::unique_ptr<TLog> log(new TLog());
  log->impl_->main_name = main_name;
  return log;
}

void TLog::SetFlavour(TLogFlavour flavour) { g_flavour.store(flavour); }
void TLog::SetLineSink(TLineSink sink) { g_line_sink = std::move(sink); }
TLogFlavour TLog::Flavour() { return g_flavour.load(); }

TLog::TLineRedirect TLog::SetThreadRedirect(TLineRedirect redirect) { return std::exchange(t_redirect, redirect); }

void TLog::Add(const std::string& text) { impl_->Write(&text, 1, lmInfo, nullptr, nullptr, false, 0); }

void TLog::Add(const std::vector<std::string>& lines) {
  impl_->Write(lines.data(), lines.size(), lmInfo, nullptr, nullptr, false, 0);
}

void TLog::Add(const std::vector<std::string>& lines, const std::string& log_name) {
  impl_->Write(lines.data(), lines.size(), lmInfo, &log_name, nullptr, false, 0);
}

void TLog::Add(const std::string& text, TLogMsgType type) {
  impl_->Write(&text, 1, type, nullptr, nullptr, false, 0);
}

void TLog::Add(const std::string& text, const std::string& log_name) {
  impl_->Write(&text, 1, lmInfo, &log_name, nullptr, false, 0);
}

void TLog::Add(const std::string& text, TLogMsgType type, const std::string& log_name, bool cut_str,
               int max_length) {
  impl_->Write(&text, 1, type, &log_name, nullptr, cut_str, max_length);
}

void TLog::Add(const std::string& text, TLogMsgType type, const std::string& log_name,
               const TLogLineOptions& options) {
  impl_->Write(&text, 1, type, &log_name, &options, false, 0);
}

bool TLog::Crypt() const {
  std::lock_guard lock(impl_->mutex);
  const Impl::Pending* p = impl_->FindPending();
  return p && p->crypt;
}

void TLog::SetCrypt(bool value) {
  std::lock_guard lock(impl_->mutex);
  impl_->PendingOfThread().crypt = value;
}

std::string TLog::Passphrase() const {
  std::lock_guard lock(impl_->mutex);
  const Impl::Pending* p = impl_->FindPending();
  return p ? p->passphrase : std::string();
}

void TLog::SetPassphrase(const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  impl_->PendingOfThread().passphrase = value;
}

std::optional<Clock::time_point> TLog::LogTime() const {
  std::lock_guard lock(impl_->mutex);
  const Impl::Pending* p = impl_->FindPending();
  return p ? p->log_time : std::nullopt;
}

void TLog::SetLogTime(std::optional<Clock::time_point> value) {
  std::lock_guard lock(impl_->mutex);
  impl_->PendingOfThread().log_time = value;
}

std::string TLog::LogName() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->main_name;
}

void TLog::SetLogName(const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  impl_->main_name = value;
}

std::string TLog::AppLogPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->AppRoot();
}

void TLog::SetAppLogPath(const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  impl_->app_log_path = value.empty() ? std::string() : platform::IncludeTrailingSlash(platform::ExpandPath(value));
}

std::string TLog::SysLogPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sys_log_path;
}

bool TLog::DebugLog() const {
  std::lock_guard lock(impl_->mutex);
  return !IsLibrary(impl_->flavour) || impl_->debug_log;
}

void TLog::SetDebugLog(bool value) {
  std::lock_guard lock(impl_->mutex);
  impl_->debug_log = value;
}

bool TLog::UseSysLogPath() const {
  std::lock_guard lock(impl_->mutex);
  return !IsLibrary(impl_->flavour) || impl_->use_sys_log_path;
}

void TLog::SetUseSysLogPath(bool value) {
  std::lock_guard lock(impl_->mutex);
  impl_->use_sys_log_path = value;
}

void TLog::SetClock(std::shared_ptr<TLogClock> clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace tp
