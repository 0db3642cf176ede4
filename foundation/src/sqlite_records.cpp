/*
 * Converts between TDateTime values (days since 1899-12-30, with the fraction as time of day) and
 * SQL date text, keeps the field layout of a record set, and stores fixed-size rows. TFieldsInfo
 * packs fields end to end and hands out unique names. TRecords takes its row size from that layout
 * at the first Add and keeps it until Clear. Rows and small text pools live in 256 KB blocks
 * borrowed from a shared, mutex-guarded reserve, and Clear hands them back.
 */
#include "foundation/sqlite_records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "platform/codepage.h"

namespace tp {
namespace {

constexpr std::int64_t kDelphiEpochFromUnix = 25569;  // days from 1899-12-30 to 1970-01-01
constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counts years from March, so the leap day falls at the end of the year. Example 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z is shifted to count from 0000-03-01, then split into 400-year eras
// and March-based years.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, because it indexes the table directly; callers check the month range before
// calling.
int RecordsDaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The defaults are day 0 at midnight, which is also the result RecordsDecode gives for a
// non-finite value.
struct Parts {
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
};

// Truncation keeps the day part's sign, and the time is taken from the fraction's magnitude.
// Example -1.25: days=-1, ms=21600000, giving 1899-12-29 06:00:00.
void RecordsDecode(TDateTime v, Parts& p) {
  if (!std::isfinite(v)) v = 0;
  std::int64_t days = static_cast<std::int64_t>(std::trunc(v));
  std::int64_t ms = std::llround(std::fabs(v - static_cast<double>(days)) * kMsPerDay);
  // Rounding to whole milliseconds can reach a full day, e.g. a fraction of 0.9999999999; the day
  // count is then carried.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  CivilFromDays(days - kDelphiEpochFromUnix, p.y, p.mo, p.d);
  // ms is below kMsPerDay here, so the hour stays within 0..23.
  p.h = static_cast<int>(ms / 3600000);
  p.mi = static_cast<int>(ms / 60000 % 60);
  p.s = static_cast<int>(ms / 1000 % 60);
  p.ms = static_cast<int>(ms % 1000);
}

// Reads 1..max_digits digits.
bool Number(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = v;
  return n >= min_digits;
}

// Accepts h:m with optional :s and an optional .fraction after the seconds; fields not given keep
// their values in p.
bool ParseTime(std::string_view s, size_t& pos, Parts& p) {
  if (!Number(s, pos, 1, 2, p.h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!Number(s, pos, 1, 2, p.mi)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Number(s, pos, 1, 2, p.s)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      if (!Number(s, pos, 1, 3, p.ms)) return false;
      // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50.
      for (size_t n = pos - start; n < 3; ++n) p.ms *= 10;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;  // finer digits are dropped
    }
  }
  // The ranges are checked only after the whole scan, so "24:00" is read fully and then rejected.
  return p.h < 24 && p.mi < 60 && p.s < 60;
}

// Strips every byte up to and including the space from both ends, which covers tabs, newlines and
// other control bytes.
std::string_view RecordsTrim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  const double days = static_cast<double>(DaysFromCivil(year, month, day) + kDelphiEpochFromUnix);
  const double time =
      static_cast<double>(((hour * 60LL + minute) * 60 + second) * 1000 + ms) / static_cast<double>(kMsPerDay);
  // Negative day counts take the time as a subtraction, matching RecordsDecode. Example 1899-12-29
  // 06:00: days=-1, time=0.25, result -1.25.
  return days >= 0 ? days + time : days - time;
}

std::optional<TDateTime> ParseSQLDateTime(std::string_view text) {
  // The stored form "yyyy-mm-dd hh:nn:ss" of years from 1900 first, without
  // the general scan.
  if (text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':') {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
    auto d = [t](int i) { return static_cast<unsigned>(t[i]) - '0'; };
    const unsigned y = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
    const unsigned mo = d(5) * 10 + d(6);
    const unsigned dd = d(8) * 10 + d(9);
    const unsigned h = d(11) * 10 + d(12);
    const unsigned mi = d(14) * 10 + d(15);
    const unsigned sec = d(17) * 10 + d(18);
    const bool digits = (d(0) <= 9) & (d(1) <= 9) & (d(2) <= 9) & (d(3) <= 9) & (d(5) <= 9) & (d(6) <= 9) &
                        (d(8) <= 9) & (d(9) <= 9) & (d(11) <= 9) & (d(12) <= 9) & (d(14) <= 9) & (d(15) <= 9) &
                        (d(17) <= 9) & (d(18) <= 9);
    // Years before 1900 fall through to the general scan below.
    if (digits && y >= 1900) {
      static constexpr unsigned kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      if (mo < 1 || mo > 12 || dd < 1 ||
          dd > static_cast<unsigned>(RecordsDaysInMonth(static_cast<int>(y), static_cast<int>(mo))) || h > 23 ||
          mi > 59 || sec > 59)
        return std::nullopt;
      const unsigned i = y - 1;
      // Counts days from 0001-01-01, then shifts them so that 1899-12-30 is day 0. Example
      // 1900-01-01: i=1899 gives 693135+474-18+4+0+0+1-693594 = 2. The value stays unsigned-safe
      // because y is at least 1900.
      const unsigned days = i * 365 + i / 4 - i / 100 + i / 400 + kDaysBefore[mo - 1] + (mo > 2 && leap) + dd -
                            693594;  // 1899-12-30 is day 0
      return static_cast<double>(days) +
             static_cast<double>((h * 3600 + mi * 60 + sec) * 1000) / static_cast<double>(kMsPerDay);
    }
  }
  std::string_view s = RecordsTrim(text);
  if (s.empty()) return std::nullopt;
  Parts p;
  size_t pos = 0;
  const size_t colon = s.find(':');
  const size_t dash = s.find('-');
  // Text counts as having a date only when a dash comes before the first colon, so "12:30" is read
  // as a time alone.
  const bool has_date = dash != std::string_view::npos && (colon == std::string_view::npos || dash < colon);
  if (has_date) {
    // The year must have exactly four digits; month and day may have one or two.
    if (!Number(s, pos, 4, 4, p.y) || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!Number(s, pos, 1, 2, p.mo) || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!Number(s, pos, 1, 2, p.d)) return std::nullopt;
    if (p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > RecordsDaysInMonth(p.y, p.mo)) return std::nullopt;
    if (pos < s.size()) {
      // A date may stand alone, or be followed by one or more spaces and then a time.
      if (s[pos] != ' ') return std::nullopt;
      while (pos < s.size() && s[pos] == ' ') ++pos;
      if (!ParseTime(s, pos, p)) return std::nullopt;
    }
  } else {
    if (!ParseTime(s, pos, p)) return std::nullopt;
  }
  // Trailing characters after a valid value make the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  if (!has_date) {
    // A time with no date gives only the day fraction in [0, 1), which is day 0.
    return static_cast<double>(((p.h * 60LL + p.mi) * 60 + p.s) * 1000 + p.ms) / static_cast<double>(kMsPerDay);
  }
  return EncodeDateTime(p.y, p.mo, p.d, p.h, p.mi, p.s, p.ms);
}

// Milliseconds are dropped after rounding, not rounded into the seconds.
std::string FormatSQLDateTime(TDateTime value) {
  Parts p;
  RecordsDecode(value, p);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s);
  return buf;
}

std::string FormatSQLDate(TDateTime value) {
  Parts p;
  RecordsDecode(value, p);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.y, p.mo, p.d);
  return buf;
}

std::string FormatSQLTime(TDateTime value) {
  Parts p;
  RecordsDecode(value, p);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.h, p.mi, p.s);
  return buf;
}

// ---- TFieldsInfo

TFieldInfo& TFieldsInfo::Add() {
  FItems.emplace_back();
  UpdateOffsets();
  return FItems.back();
}

// An index equal to Count() appends. Offsets after the insertion point are recomputed.
TFieldInfo& TFieldsInfo::Insert(int index) {
  if (index < 0 || index > Count()) throw std::out_of_range("TFieldsInfo::Insert: index out of range");
  auto it = FItems.emplace(FItems.begin() + index);
  UpdateOffsets();
  return *it;
}

void TFieldsInfo::Clear() {
  FItems.clear();
  FFieldsNames.clear();
  FFoldedNames.clear();
  FDataSize = 0;
}

// A name is assigned only once per field. If it clashes, ignoring case, with a name given earlier,
// base_1, base_2 and so on are tried until one is free. Example: "ID" when "id" is taken becomes
// base + "_1".
void TFieldsInfo::SetFieldName(int index, const std::string& name, const std::string& base) {
  TFieldInfo& f = (*this)[index];
  if (f.isNameSet) return;
  auto taken = [this](const std::string& folded) {
    for (const std::string& n : FFoldedNames)
      if (n == folded) return true;
    return false;
  };
  std::string candidate = name;
  std::string folded = platform::LowerCase(candidate);
  for (int n = 1; taken(folded); ++n) {
    candidate = base + "_" + std::to_string(n);
    folded = platform::LowerCase(candidate);
  }
  f.FieldName = candidate;
  f.isNameSet = true;
  FFieldsNames.push_back(candidate);
  FFoldedNames.push_back(folded);
}

// An exact match wins first, then a case-insensitive one. Returns -1 when neither matches.
int TFieldsInfo::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<size_t>(i)].FieldName == name) return i;
  const std::string folded = platform::LowerCase(name);
  for (int i = 0; i < Count(); ++i)
    if (platform::LowerCase(FItems[static_cast<size_t>(i)].FieldName) == folded) return i;
  return -1;
}

// Offsets are running sums of Bytes. Example: sizes 4, 8 and 2 give offsets 0, 4 and 12 and a
// DataSize of 14.
void TFieldsInfo::UpdateOffsets() {
  int offset = 0;
  for (TFieldInfo& f : FItems) {
    f.Offset = offset;
    offset += f.Bytes;
  }
  FDataSize = offset;
}

// ---- TRecords

namespace {

constexpr size_t kBlockBytes = 256 * 1024;
constexpr size_t kReserveBlocks = 64;  // 16 MB

// Blocks of kBlockBytes given back by cleared records, taken first by new
// ones: a large result read again and again does not fault in fresh pages
// each time. The object has no destructor, so records that outlive static
// destruction can still give blocks back; the closer below frees the kept
// blocks when the program or plug-in is unloaded.
class BlockReserve {
 public:
  constexpr BlockReserve() = default;

  unsigned char* Take() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FCount > 0) return FBlocks[--FCount];
    }
    // A new block is allocated outside the lock when the reserve is empty.
    return new unsigned char[kBlockBytes];
  }
  void Give(unsigned char* block) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      // After Close, or once 64 blocks are kept, a returned block is freed instead of kept.
      if (!FClosed && FCount < kReserveBlocks) {
        FBlocks[FCount++] = block;
        return;
      }
    }
    delete[] block;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(FLock);
    FClosed = true;
    while (FCount > 0) delete[] FBlocks[--FCount];
  }

 private:
  std::mutex FLock;
  unsigned char* FBlocks[kReserveBlocks] = {};
  size_t FCount = 0;
  bool FClosed = false;
};

// With no destructor to run, g_reserve stays usable by records destroyed later in static
// destruction. constinit makes it ready before any dynamic initialisation.
static_assert(std::is_trivially_destructible_v<BlockReserve>);
constinit BlockReserve g_reserve;

struct ReserveCloser {
  ~ReserveCloser() { g_reserve.Close(); }
} g_reserve_closer;

BlockReserve& Reserve() { return g_reserve; }

}  // namespace

size_t TRecords::Add() {
  const size_t row = AddUnfilled();
  std::memset(Row(row), 0, FRowSize);
  return row;
}

size_t TRecords::AddUnfilled() {
  // A zero-size layout still gets one byte per row.
  const size_t row_size = std::max<size_t>(static_cast<size_t>(FieldsInfo.BufferSize()), 1);
  if (FCount == 0) {
    FRowSize = row_size;
    FDataSize = FieldsInfo.DataSize();
    FLargeRows = row_size > kBlockBytes;
    FRowShift = 0;
    while ((row_size << (FRowShift + 1)) <= kBlockBytes) ++FRowShift;
    FRowMask = (size_t{1} << FRowShift) - 1;
  } else if (FRowSize != row_size) {
    // The row size is fixed by the first row and cannot change until Clear.
    throw std::logic_error("TRecords::Add: the field layout changed while rows are held");
  }
  if ((FCount >> FRowShift) == FRowBlocks.size()) {
    // Reserving first means push_back cannot reallocate and throw, which would lose the block just
    // allocated.
    FRowBlocks.reserve(FRowBlocks.size() + 1);
    FRowBlocks.push_back(FLargeRows ? new unsigned char[FRowSize] : Reserve().Take());
  }
  return FCount++;
}

const char* TRecords::NewPoolBlock(size_t length) {
  // Texts longer than a quarter block get their own allocation. Any other length starts a fresh
  // pooled block, with FPoolNext at its start and the whole block counted as left.
  if (length > kBlockBytes / 4) {
    FLongTexts.emplace_back(new char[length]);
    return FLongTexts.back().get();
  }
  FPoolBlocks.reserve(FPoolBlocks.size() + 1);
  FPoolBlocks.push_back(Reserve().Take());
  FPoolNext = reinterpret_cast<const char*>(FPoolBlocks.back());
  FPoolLeft = kBlockBytes;
  return FPoolNext;
}

// Blocks of oversized rows were allocated directly, so they are deleted here instead of given to
// the reserve.
void TRecords::Clear() {
  for (unsigned char* b : FRowBlocks) {
    if (FLargeRows)
      delete[] b;
    else
      Reserve().Give(b);
  }
  for (unsigned char* b : FPoolBlocks) Reserve().Give(b);
  FRowBlocks.clear();
  FPoolBlocks.clear();
  FLongTexts.clear();
  FPoolNext = nullptr;
  FPoolLeft = 0;
  FCount = 0;
  FRowSize = 0;
  FRowShift = 0;
  FRowMask = 0;
  FDataSize = 0;
  FLargeRows = false;
  // Clearing the layout as well lets the next Add take a new row size.
  FieldsInfo.Clear();
}

}  // namespace tp
