/*
 * Gathers a terminal's logs and configuration for one or more days into 7z archives and posts
 * them, along with a mail text describing hardware state and cash counts. Execute holds a
 * process-wide lock while GetSendLogRequest fills FAddidedFiles with the mail lines and calls
 * CollectDay for each requested day. CollectDay stages copies under FForZipDir, packs them into
 * FZippedDir and records each archive in FSendFiles. PostFiles sends those archives, and
 * DeleteSendFiles removes them afterwards; the destructor also calls it. Every file that leaves is
 * opened through OpenForUpload, which walks the path with openat and refuses links, other mounts,
 * multi-link files, and key, certificate or database files, matched by device and inode.
 */
#include "exchange/send_log_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "exchange/archive_7z.h"
#include "exchange/sql_script.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "operations/money_storage.h"
#include "foundation/sys_utils.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Separator widths used in the mail text.
const std::string kDashLine(41, '-');
const std::string kEqualsLine(53, '=');

// Guards g_cash_reader. SetTerminalCashReader writes it and each constructor copies it.
std::mutex g_reader_lock;
TTerminalCashReader g_cash_reader;

// One upload at a time: they share the staging and archive folders.
std::mutex g_upload_lock;

// localtime_r fills a caller-owned struct, so concurrent processors do not share the static buffer
// that localtime uses.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  return lt;
}

// Zero-pads to two or four digits, e.g. Two(7) gives "07" and Four(25) gives "0025".
std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
std::string Four(int v) {
  std::string s = std::to_string(v);
  while (s.size() < 4) s = "0" + s;
  return s;
}

// "1500", "0.5", "1234.56": the amount without trailing zeros.
std::string CurrencyText(Money m) {
  // Trims from the four-decimal text, e.g. "1500.0000" loses its zeros to become "1500.", then its
  // point to become "1500". "0.5000" becomes "0.5".
  std::string s = m.ToString(4);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// An INI copy that leaves the point: every value of a key named like a
// password ("*Pass*", any case) is emptied.
void BlankPasswords(const std::string& path) {
  // An unreadable or missing file is left as it is.
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::string out;
  bool changed = false;
  // Each line is cut with its '\n' kept, so the output keeps the file's own line endings.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : TrimText(line.substr(0, eq));
    // Comment lines (';'), section headers ('[') and lines without '=' are copied unchanged. The
    // key is trimmed and lowercased before the "pass" search.
    if (!key.empty() && key[0] != ';' && key[0] != '[' && platform::LowerCase(key).find("pass") != std::string::npos) {
      std::size_t stop = line.size();
      while (stop > eq + 1 && (line[stop - 1] == '\n' || line[stop - 1] == '\r')) --stop;
      if (stop > eq + 1) {
        line.erase(eq + 1, stop - eq - 1);
        changed = true;
      }
    }
    out += line;
  }
  // The file is rewritten only when some value was emptied.
  if (changed) std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// A name like the key file's ("keys" anywhere, any case: copies and backups
// of it, "Copy of Keys.ini" as well as "Keys.ini.bak").
bool NamedLikeTheKeys(const std::string& name) {
  // Only the base name is tested, so a folder called "keys" on the path does not match.
  return platform::LowerCase(platform::ExtractFileName(name)).find("keys") != std::string::npos;
}

// What an upload may carry: logs (".log", ".cry2") and configuration files
// (".ini"), whatever the mask; never the key file or anything named like it.
bool MayLeaveThePoint(const std::string& path) {
  const std::string name = platform::LowerCase(platform::ExtractFileName(path));
  if (NamedLikeTheKeys(name)) return false;
  // The extension is taken from the lowercased name, so "SENDER.LOG" counts as ".log".
  const std::string ext = platform::LowerCase(fs::path(name).extension().string());
  return ext == ".log" || ext == ".cry2" || ext == ".ini";
}

bool IsPlainIni(const std::string& path) { return platform::LowerCase(fs::path(path).extension().string()) == ".ini"; }

// Copies the open file into `dst` (replaced when it exists); false with the reason.
bool CopyOpenFile(int fd, const std::string& dst, std::string* why) {
  // O_NOFOLLOW makes the open fail when dst is a symbolic link, and 0600 keeps the copy private to
  // the owner. Reading starts at fd's current offset.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = std::strerror(errno);
    return false;
  }
  char buf[65536];
  bool ok = true;
  // Reads until end of file and retries on EINTR. The inner loop repeats partial writes until all
  // n bytes are out.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::strerror(errno);
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        *why = std::strerror(errno);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // A failed close is reported only when nothing failed earlier, so the first error's reason is
  // the one kept.
  if (::close(out) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  // February 29 passes only in a leap year.
  const int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

// "dd.mm.yyyy" (one or two digits for day and month).
bool ParseDay(const std::string& text, int* y, int* m, int* d) {
  const std::string t = TrimText(text);
  int parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int k = 0;
  for (char c : t) {
    if (c == '.') {
      // A third point rejects the text. The four-digit cap returns before parts[k] can overflow.
      if (++k > 2) return false;
    } else if (c >= '0' && c <= '9') {
      if (++digits[k] > 4) return false;
      parts[k] = parts[k] * 10 + (c - '0');
    } else {
      return false;
    }
  }
  // Trace "5.3.2024": k is 2, digits are {1,1,4}, so d=5, m=3, y=2024. "05.03.24" fails because
  // the year has two digits.
  if (k != 2 || digits[0] == 0 || digits[0] > 2 || digits[1] == 0 || digits[1] > 2 || digits[2] != 4) return false;
  *d = parts[0];
  *m = parts[1];
  *y = parts[2];
  return ValidDate(*y, *m, *d);
}

// A plain database file name of the database folder.
bool IsPlainDbName(const std::string& name) {
  // At least four characters, e.g. "a.db". Hidden names, names with a slash or backslash, and
  // names with control characters are refused.
  if (name.size() < 4 || name[0] == '.' || name.find_first_of("/\\") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20) return false;
  // The extension is compared case-insensitively, so "Main.DB" passes.
  std::string ext = name.substr(name.size() - 3);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".db";
}

}  // namespace

// Collects device and inode pairs for the key file, the certificate file, and the regular files
// directly in UserDataPath's "Cert/" folder. When databases is true it also adds those in the
// database folder. stat follows links, so the identity recorded is the target's, and a renamed or
// linked copy still matches.
std::vector<TFileId> SecretFileIds(bool databases) {
  std::vector<TFileId> ids;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ids.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  };
  auto add_folder = [&](const std::string& folder) {
    std::error_code ec;
    if (folder.empty()) return;
    // Not recursive, and an unreadable folder simply ends the scan.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) add(it->path().string());
  };
  add(GlobalVars().KeyFile);
  add(GlobalVars().CertFile);
  if (!GlobalVars().UserDataPath.empty()) add_folder(GlobalVars().UserDataPath + "Cert/");
  if (databases) add_folder(GlobalVars().DatabasePath);
  return ids;
}

namespace {

// The mount a file lies on, or false where the system does not tell it.
bool MountId(int fd, std::uint64_t* id) {
  struct statx sx {};
  // Both conditions are needed: statx can succeed yet leave STATX_MNT_ID out of stx_mask where the
  // kernel does not report it.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return false;
  *id = sx.stx_mnt_id;
  return true;
}

}  // namespace

// Returns an empty string when fd may be uploaded, otherwise the reason. All checks use fstat on
// the open descriptor, so they apply to the object actually opened and not to whatever the name
// points at later.
std::string UploadRefusal(int fd, int folder, const std::vector<TFileId>& secrets) {
  struct stat st {}, dir {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "не обычный файл";
  // A second link could be a hard link to a secret file, or one outside the folder.
  if (st.st_nlink != 1) return "у файла несколько ссылок";
  const TFileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (std::find(secrets.begin(), secrets.end(), id) != secrets.end()) return "это файл ключей, сертификата или базы";
  // A file mounted over a name in the folder lies on another device or mount.
  if (::fstat(folder, &dir) != 0) return std::strerror(errno);
  std::uint64_t file_mount = 0, folder_mount = 0;
  // The mount ids are compared only when both are known. A bind mount on the same device shares
  // st_dev, so the id comparison catches it.
  if (st.st_dev != dir.st_dev ||
      (MountId(fd, &file_mount) && MountId(folder, &folder_mount) && file_mount != folder_mount))
    return "файл с другого устройства";
  return {};
}

// Returns an open read-only descriptor owned by the caller, or -1 with why set. The path must lie
// strictly under base after separator conversion. E.g. base "/logs/" and path
// "/logs/day/Sender.log" give parts {"day","Sender.log"}.
int OpenForUpload(const std::string& base, const std::string& path, const std::vector<TFileId>& secrets,
                  std::string* why) {
  const std::string folder = platform::IncludeTrailingSlash(platform::ToNativeSeparators(base));
  const std::string file = platform::ToNativeSeparators(path);
  if (file.size() <= folder.size() || file.compare(0, folder.size(), folder) != 0) {
    *why = "вне папки [" + folder + "]";
    return -1;
  }
  std::vector<std::string> parts;
  std::stringstream rest(file.substr(folder.size()));
  // Empty parts from doubled separators are skipped. "." or ".." anywhere refuses the path, since
  // either could step out of the folder.
  for (std::string part; std::getline(rest, part, '/');) {
    if (part == "." || part == "..") {
      *why = "вне папки [" + folder + "]";
      return -1;
    }
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) {
    *why = "не файл";
    return -1;
  }
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  int dir = top;
  // Each intermediate folder is opened relative to the previous one with O_NOFOLLOW and
  // O_DIRECTORY, so a symlinked folder fails with ELOOP or ENOTDIR instead of being followed.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    if (dir != top) ::close(dir);
    if (next < 0) {
      ::close(top);
      *why = err == ELOOP || err == ENOTDIR ? "папка [" + parts[i] + "] - ссылка" : std::strerror(err);
      return -1;
    }
    dir = next;
  }
  // Non-blocking, so that a pipe named like a log does not hold the upload.
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // ELOOP here means the final name is a symbolic link.
  const int err = errno;
  if (dir != top) ::close(dir);
  if (fd < 0) {
    ::close(top);
    *why = err == ELOOP ? "ссылка" : std::strerror(err);
    return -1;
  }
  *why = UploadRefusal(fd, top, secrets);
  ::close(top);
  if (why->empty()) return fd;
  ::close(fd);
  return -1;
}

TTerminalCash ReadTerminalCashStore(const std::string& FileName) {
  // The store is opened with the money storage key. The bill counts are then loaded into a TMoney
  // of the store's currency.
  TMoneyStorage store(FileName, GetMoneyStorageKey());
  TMoney money(store.GetCurrName());
  money.SetBills(store.GetBiils());
  TTerminalCash cash;
  cash.currency = money.CurrDisplayName();
  // Notes and coins are copied index by index as denomination and count pairs.
  for (int32_t i = 0; i < money.NotesCount(); ++i) cash.notes.push_back({money.NoteValues()[i], money.Notes()[i]});
  for (int32_t i = 0; i < money.CoinsCount(); ++i) cash.coins.push_back({money.CoinValues()[i], money.Coins()[i]});
  return cash;
}

// Only processors constructed afterwards see the new reader, since each constructor takes its own
// copy.
void SetTerminalCashReader(TTerminalCashReader reader) {
  std::lock_guard<std::mutex> lock(g_reader_lock);
  g_cash_reader = std::move(reader);
}

// Maps the Status value read from the hardware INI. Unknown values, including the -1 used when it
// cannot be parsed, fall to the default text.
std::string BillValidatorStatusText(int status) {
  switch (status) {
    case 0: return "Исправен";
    case 1: return "Зажевана купюра";
    case 2: return "Стеккрер переполнен";
    case 3: return "Прочие ошибки";
    default: return "Не определено";
  }
}

std::string PrinterStatusText(int status) {
  switch (status) {
    case 0: return "Исправен";
    case 1: return "Зажевана бумага";
    case 2: return "Закончилась бумага";
    case 3: return "Заканчивается бумага";
    case 4: return "Прочие ошибки";
    default: return "Не определено";
  }
}

std::string FormatMoneyLine(const std::string& currency, int count, Money value) {
  std::string line = " " + CurrencyText(value) + " " + currency + ":";
  // Width is counted in UTF-16 units rather than UTF-8 bytes, so a Cyrillic currency name pads
  // like a Latin one. E.g. " 100 RUB:" is 9 units and gets 11 spaces, which matches the header's
  // 20-column "Номинал" field.
  std::size_t width = platform::Utf8ToUtf16(line).size();
  while (width < 20) {
    line += ' ';
    ++width;
  }
  return line + "| " + std::to_string(count);
}

TSendLogProcessor::TSendLogProcessor(std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().SettingsDB, "", thread_id),
      FZippedDir(GlobalVars().UserDataPath + "Temp/Zipped/"),
      FForZipDir(GlobalVars().UserDataPath + "Temp/ForZip/") {
  // Now is a clock hook; GetSendLogRequest reads the current time only through it.
  Now = [] { return std::chrono::system_clock::now(); };
  std::lock_guard<std::mutex> lock(g_reader_lock);
  FCashReader = g_cash_reader;
  // Without an installed reader, the cash is read from Money.ini in the configuration folder.
  if (!FCashReader) FCashReader = [] { return ReadTerminalCashStore(GlobalVars().ConfigPath + "Money.ini"); };
}

// Removes any archives left behind when Execute did not run to its end.
TSendLogProcessor::~TSendLogProcessor() { DeleteSendFiles(); }

void TSendLogProcessor::DeleteSendFiles() {
  for (const std::string& f : FSendFiles) {
    std::error_code ec;
    // Removal errors are ignored, and the list is cleared regardless.
    fs::remove(f, ec);
  }
  FSendFiles.clear();
}

void TSendLogProcessor::Execute() {
  // Without parameters nothing is built or sent, and FResult keeps its previous value.
  if (FParamsJSON.is_null()) return;
  std::lock_guard<std::mutex> lock(g_upload_lock);
  json request;
  GetSendLogRequest(request);
  json response;
  SendStart();
  // FSendFiles holds only the archives CollectDay managed to write. A day whose folder is missing
  // adds nothing.
  const bool posted = FConnect.PostFiles("sendlog", request, response, FSendFiles, true);
  SendEnd();
  // Success needs both the post and every attempted archive. FArchiveFailed is set by CollectDay.
  FResult = posted && !FArchiveFailed;
  if (FResult) FLog.Add("Логи успешно отправлены");
  else FLog.Add("Отправка логов не удалась", lmError);
  // Removed while the upload lock is held, so a following upload of the same day keeps its archive.
  DeleteSendFiles();
}

// Returns the first column of the first matching row. A missing table, an empty result or any
// exception yields def.
std::string TSendLogProcessor::SettingValue(const std::string& key, const std::string& def) {
  try {
    if (FDB && FDB->Select("SELECT value FROM information_terminal WHERE key = ?", {key}) &&
        !FDB->Query().IsEmpty())
      return FDB->Query().Fields(0).AsString();
  } catch (const std::exception&) {
  }
  return def;
}

void TSendLogProcessor::AddCashReport() {
  TTerminalCash cash;
  try {
    // When the reader throws, the report is still written with empty cash: zero totals and an
    // empty currency name.
    if (FCashReader) cash = FCashReader();
  } catch (const std::exception& e) {
    FLog.Add("[TSendLogProcessor.GetSendLogRequest] [" + std::string(e.what()) + "]", lmError);
  }
  auto& r = FAddidedFiles;
  int notes_count = 0, coins_count = 0;
  Money notes_amount, coins_amount;
  r.push_back("Купюры");
  r.push_back("Номинал             | Кол-во");
  for (const auto& l : cash.notes) {
    r.push_back(FormatMoneyLine(cash.currency, l.count, l.denomination));
    notes_count += l.count;
    // E.g. two 100 notes and one 500 note give "Всего купюр: 3 на общую сумму 700".
    notes_amount += l.denomination * l.count;
  }
  r.push_back("Всего купюр: " + std::to_string(notes_count) + " на общую сумму " + CurrencyText(notes_amount) + " " +
              cash.currency);
  r.push_back("Монеты");
  r.push_back("Номинал             | Кол-во");
  for (const auto& l : cash.coins) {
    r.push_back(FormatMoneyLine(cash.currency, l.count, l.denomination));
    coins_count += l.count;
    coins_amount += l.denomination * l.count;
  }
  r.push_back("Всего монет: " + std::to_string(coins_count) + " на общую сумму " + CurrencyText(coins_amount) + " " +
              cash.currency);
  r.push_back("");
  // The grand total adds the note and coin counts and amounts.
  r.push_back("Всего денег: " + std::to_string(notes_count + coins_count) + " на общую сумму " +
              CurrencyText(notes_amount + coins_amount) + " " + cash.currency);
}

void TSendLogProcessor::GetSendLogRequest(json& request) {
  const std::string point = SettingValue("point_num", "no_data");
  const std::string agent = SettingValue("agent_num", "no_data");
  request = json::object();
  const std::tm now = LocalTm(Now());

  auto& r = FAddidedFiles;
  // FAddidedFiles is cleared here and then becomes the mail body. CollectDay appends each
  // archive's file list to it.
  r.clear();
  r.push_back("Письмо сформировано " + Two(now.tm_mday) + "." + Two(now.tm_mon + 1) + "." + Four(now.tm_year + 1900) +
              " в " + Two(now.tm_hour) + ":" + Two(now.tm_min) + ":" + Two(now.tm_sec) + ".");
  r.push_back(kDashLine);
  r.push_back("");
  r.push_back("Состояние терминала:");
  const platform::IniFile hw(GlobalVars().HardwareIni);
  auto status = [&](const char* section) {
    // An unparsable or missing Status becomes -1, which the status texts show as undefined.
    return ParseInteger(hw.ReadString(section, "Status", "-1")).value_or(-1);
  };
  r.push_back("Купюроприемник");
  r.push_back("Наименование: " + hw.ReadString("BillValidator", "Name", "N/A"));
  r.push_back("Прошивка: " + hw.ReadString("BillValidator", "PartNumber", "N/A"));
  r.push_back("Серийный номер: " + hw.ReadString("BillValidator", "SerialNumber", "N/A"));
  r.push_back("Статус: " + BillValidatorStatusText(static_cast<int>(status("BillValidator"))));
  r.push_back("");
  r.push_back("Принтер");
  r.push_back("Наименование: " + hw.ReadString("Printer", "Name", "N/A"));
  r.push_back("Статус: " + PrinterStatusText(static_cast<int>(status("Printer"))));
  r.push_back(kDashLine);
  r.push_back("");
  r.push_back("Денег в терминале:");
  AddCashReport();
  r.push_back(kDashLine);
  r.push_back("");

  // Bitmask: 1 takes every file (no mask), 2 takes ".log", 4 takes ".cry2", and 8 takes the
  // standard logs plus ".ini". Unknown or missing entries leave 0, which falls back to 8.
  int flags = 0;
  const json* send_params = JsonPath(FParamsJSON, "send_params");
  if (send_params && send_params->is_array()) {
    for (const json& p : *send_params) {
      const std::string v = p.is_string() ? p.get<std::string>() : std::string();
      if (v == "log") flags |= 2;
      else if (v == "crypt") flags |= 4;
      else if (v == "std") flags |= 8;
      else if (v == "all") flags |= 1;
    }
  }
  if (flags == 0) flags = 8;

  std::string dates;
  const json* days = JsonPath(FParamsJSON, "days");
  if (days && days->is_array() && !days->empty()) {
    for (const json& d : *days) {
      int y = 0, m = 0, dd = 0;
      // Entries that are not valid "dd.mm.yyyy" texts are skipped silently. If all are invalid, no
      // day is collected and the date list stays empty.
      if (!d.is_string() || !ParseDay(d.get<std::string>(), &y, &m, &dd)) continue;
      CollectDay(flags, {y, m, dd});
      dates += Two(dd) + "." + Two(m) + "." + Four(y) + ", ";
    }
  } else {
    CollectDay(flags, {now.tm_year + 1900, now.tm_mon + 1, now.tm_mday});
    dates += Two(now.tm_mday) + "." + Two(now.tm_mon + 1) + "." + Four(now.tm_year + 1900) + ", ";
  }
  // Drops the trailing ", ", giving e.g. "dd.mm.yyyy, dd.mm.yyyy".
  if (dates.size() >= 2) dates.resize(dates.size() - 2);

  const json* mails = JsonPath(FParamsJSON, "mail.mails");
  // Mail fields are set only for a non-empty list, and non-string addresses are dropped. Without
  // them the request stays an empty object while the archives are still posted.
  if (mails && mails->is_array() && !mails->empty()) {
    json list = json::array();
    for (const json& m : *mails)
      if (m.is_string()) list.push_back(m);
    JsonSet(request, "mail.mails", list);
    JsonSet(request, "mail.subject",
            "Логи: Терминал [" + point + "], Агент [" + agent + "], Дата [" + dates + "]");
    std::string msg;
    // The body lines are joined with CRLF.
    for (const std::string& line : r) msg += line + "\r\n";
    JsonSet(request, "mail.msg", msg);
  }
}

void TSendLogProcessor::WriteSettingsDump(const std::string& path) {
  try {
    // Writes key=value rows of information_terminal and of settings under two INI sections, so
    // BlankPasswords can blank them afterwards.
    std::string text = "[information_terminal]\r\n";
    auto rows = [&](const char* table) {
      if (!FDB || !FDB->Select(std::string("SELECT * FROM ") + table)) {
        // A table that cannot be read leaves a ';' comment line, which INI readers and
        // BlankPasswords skip.
        text += std::string(";Не удалось считать таблицу ") + table + "\r\n";
        return;
      }
      for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next())
        text += q.FieldByName("key").AsString() + "=" + q.FieldByName("value").AsString() + "\r\n";
    };
    rows("information_terminal");
    text += "\r\n\r\n[settings]\r\n";
    rows("settings");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  } catch (const std::exception& e) {
    // An exception is logged as a warning. The dump may then be missing or partial.
    FLog.Add("[TSendLogProcessor.CollectDay] [" + std::string(e.what()) + "]", lmWarning);
  }
}

void TSendLogProcessor::CollectDay(int flags, const TDay& day) {
  // Day folders are named "yyyy.mm.dd". A missing folder ends the call without an archive and
  // without marking failure.
  const std::string day_name = Four(day.year) + "." + Two(day.month) + "." + Two(day.day);
  const std::string day_dir = GlobalVars().LogPath + day_name + "/";
  if (!platform::DirectoryExists(day_dir)) return;
  // Staging is cleared first, so files from an earlier day do not enter this day's archive.
  if (platform::DirectoryExists(FForZipDir)) DeleteDir(FForZipDir);

  std::string mask;
  if (!(flags & 1)) {
    if (flags & 2) mask += "\\.log|";
    if (flags & 4) mask += "\\.cry2|";
    if (flags & 8) mask += "Sender\\.log|Kioskview\\.log|Devices\\.log|Dialing\\.log|Runner\\.log|\\.ini|";
    // E.g. flags 2|4 give "(\\.log|\\.cry2)". Flag 1 leaves the mask empty, and MayLeaveThePoint
    // still limits the extensions.
    if (!mask.empty()) mask = "(" + mask.substr(0, mask.size() - 1) + ")";
  }

  const std::string log_dst = FForZipDir + "Zarvex/Log/" + day_name + "/";
  const std::string cfg_dst = FForZipDir + "Zarvex/Config/";
  const std::string db_dst = FForZipDir + "Zarvex/Database/";
  // Only regular files with one link inside the folder they were found in,
  // on its device, leave the point; true when the file was taken (copied or
  // not).
  // Nothing that is the key file, a certificate or (but for the databases
  // asked for) a database leaves, whatever its name.
  const std::vector<TFileId> secrets = SecretFileIds(true), keys_only = SecretFileIds(false);
  auto copy_flat = [&](const std::string& base, const std::string& file, const std::string& dst_dir) {
    std::string why;
    // Files from the database folder are checked against keys_only, so a requested database is not
    // refused merely for being a database.
    const int fd = OpenForUpload(base, file, base == GlobalVars().DatabasePath ? keys_only : secrets, &why);
    if (fd < 0) {
      FLog.Add("[TSendLogProcessor.CollectDay] [Файл [" + file + "] не отправляется: " + why + "]", lmWarning);
      return false;
    }
    // Files are copied by base name only, so two equal names from different subfolders end up as
    // one staged file.
    if (!CopyOpenFile(fd, dst_dir + platform::ExtractFileName(file), &why))
      FLog.Add("[TSendLogProcessor.CollectDay] [" + file + ": " + why + "]", lmWarning);
    ::close(fd);
    return true;
  };

  platform::ForceDirectories(cfg_dst);
  const std::string dump = cfg_dst + "settings_db.ini";
  WriteSettingsDump(dump);
  // Blanked right after writing, so the staged dump holds no password values.
  BlankPasswords(dump);

  const json* db_list = JsonPath(FParamsJSON, "db_list");
  if (db_list && db_list->is_array()) {
    for (const json& item : *db_list) {
      // Non-string items are turned into text and then pass the same name checks.
      const std::string name = item.is_string() ? item.get<std::string>() : JsonValueText(item);
      if (!IsPlainDbName(name) || NamedLikeTheKeys(name)) {
        FLog.Add("[TSendLogProcessor.CollectDay] [Недопустимое имя базы данных [" + name + "]]", lmWarning);
        continue;
      }
      const std::string file = GlobalVars().DatabasePath + name;
      if (!platform::FileExists(file)) continue;
      platform::ForceDirectories(db_dst);
      copy_flat(GlobalVars().DatabasePath, file, db_dst);
    }
  }

  std::vector<std::string> logs;
  GetFileList(day_dir, mask, &logs, true, true);
  // Sorted so the archive list in the mail has a stable order.
  std::sort(logs.begin(), logs.end());
  FAddidedFiles.push_back(kEqualsLine);
  FAddidedFiles.push_back("Архив [" + day_name + ".7z] содержит следующие файлы:");
  platform::ForceDirectories(log_dst);
  for (const std::string& f : logs) {
    // The extension and name filter applies even when flag 1 left the mask empty.
    if (!MayLeaveThePoint(f)) continue;
    if (copy_flat(GlobalVars().LogPath, f, log_dst)) FAddidedFiles.push_back(f);
  }

  std::vector<std::string> configs;
  GetFileList(GlobalVars().ConfigPath, mask, &configs, true, true);
  std::sort(configs.begin(), configs.end());
  // The key file holds the pieces of the program's keys; it never leaves the point.
  const std::string key_file = platform::ExpandPath(GlobalVars().KeyFile);
  for (const std::string& f : configs) {
    // The key file is also excluded by its expanded path, in addition to the identity check in
    // OpenForUpload.
    if (!MayLeaveThePoint(f) || (!key_file.empty() && platform::ExpandPath(f) == key_file)) continue;
    if (!copy_flat(GlobalVars().ConfigPath, f, cfg_dst)) continue;
    FAddidedFiles.push_back(f);
    // Only the staged copy is blanked; the terminal's own INI is untouched.
    if (IsPlainIni(f)) BlankPasswords(cfg_dst + platform::ExtractFileName(f));
  }
  FAddidedFiles.push_back(dump);
  FAddidedFiles.push_back(kEqualsLine);

  const std::string archive = FZippedDir + day_name + ".7z";
  std::string error;
  if (!platform::ForceDirectories(FZippedDir)) {
    error = "не удалось создать папку " + FZippedDir;
  } else if (Write7zArchive(archive, FForZipDir, &error)) {
    // The error text is cleared on success, so only a real failure reaches the log below.
    FSendFiles.push_back(archive);
    error.clear();
  }
  if (!error.empty()) {
    FArchiveFailed = true;
    FLog.Add("[TSendLogProcessor.CollectDay] [Не удалось создать архив [" + archive + "] " + error + "]", lmError);
  }
  // Staging is removed whether or not the archive was written.
  DeleteDir(FForZipDir);
}

}  // namespace tp
