#include "foundation/sqlite_records.h"

#include <cmath>
#include <cstdio>

#include "platform/codepage.h"

namespace tp {
namespace {

constexpr std::int64_t kDelphiEpochFromUnix = 25569;  // days from 1899-12-30 to 1970-01-01
constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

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

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Parts {
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
};

void Decode(TDateTime v, Parts& p) {
  if (!std::isfinite(v)) v = 0;
  std::int64_t days = static_cast<std::int64_t>(std::trunc(v));
  std::int64_t ms = std::llround(std::fabs(v - static_cast<double>(days)) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  CivilFromDays(days - kDelphiEpochFromUnix, p.y, p.mo, p.d);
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
      for (size_t n = pos - start; n < 3; ++n) p.ms *= 10;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;  // finer digits are dropped
    }
  }
  return p.h < 24 && p.mi < 60 && p.s < 60;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  const double days = static_cast<double>(DaysFromCivil(year, month, day) + kDelphiEpochFromUnix);
  const double time =
      static_cast<double>(((hour * 60LL + minute) * 60 + second) * 1000 + ms) / static_cast<double>(kMsPerDay);
  return days >= 0 ? days + time : days - time;
}

std::optional<TDateTime> ParseSQLDateTime(std::string_view text) {
  // The stored form "yyyy-mm-dd hh:nn:ss" first, without the general scan.
  if (text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':') {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
    auto d = [t](int i) { return static_cast<unsigned>(t[i]) - '0'; };
    static const int kDigits[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    bool digits = true;
    for (int i : kDigits) digits &= d(i) <= 9;
    if (digits) {
      const int y = static_cast<int>(d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3));
      const int mo = static_cast<int>(d(5) * 10 + d(6));
      const int dd = static_cast<int>(d(8) * 10 + d(9));
      const int h = static_cast<int>(d(11) * 10 + d(12));
      const int mi = static_cast<int>(d(14) * 10 + d(15));
      const int sec = static_cast<int>(d(17) * 10 + d(18));
      if (mo < 1 || mo > 12 || dd < 1 || dd > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
      return EncodeDateTime(y, mo, dd, h, mi, sec, 0);
    }
  }
  std::string_view s = Trim(text);
  if (s.empty()) return std::nullopt;
  Parts p;
  size_t pos = 0;
  const size_t colon = s.find(':');
  const size_t dash = s.find('-');
  const bool has_date = dash != std::string_view::npos && (colon == std::string_view::npos || dash < colon);
  if (has_date) {
    if (!Number(s, pos, 4, 4, p.y) || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!Number(s, pos, 1, 2, p.mo) || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!Number(s, pos, 1, 2, p.d)) return std::nullopt;
    if (p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > DaysInMonth(p.y, p.mo)) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] != ' ') return std::nullopt;
      while (pos < s.size() && s[pos] == ' ') ++pos;
      if (!ParseTime(s, pos, p)) return std::nullopt;
    }
  } else {
    if (!ParseTime(s, pos, p)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (!has_date) {
    return static_cast<double>(((p.h * 60LL + p.mi) * 60 + p.s) * 1000 + p.ms) / static_cast<double>(kMsPerDay);
  }
  return EncodeDateTime(p.y, p.mo, p.d, p.h, p.mi, p.s, p.ms);
}

std::string FormatSQLDateTime(TDateTime value) {
  Parts p;
  Decode(value, p);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s);
  return buf;
}

std::string FormatSQLDate(TDateTime value) {
  Parts p;
  Decode(value, p);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.y, p.mo, p.d);
  return buf;
}

std::string FormatSQLTime(TDateTime value) {
  Parts p;
  Decode(value, p);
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

int TFieldsInfo::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<size_t>(i)].FieldName == name) return i;
  const std::string folded = platform::LowerCase(name);
  for (int i = 0; i < Count(); ++i)
    if (platform::LowerCase(FItems[static_cast<size_t>(i)].FieldName) == folded) return i;
  return -1;
}

void TFieldsInfo::UpdateOffsets() {
  int offset = 0;
  for (TFieldInfo& f : FItems) {
    f.Offset = offset;
    offset += f.Bytes;
  }
  FDataSize = offset;
}

// ---- TRecords

size_t TRecords::Add() {
  const size_t row = AddUnfilled();
  std::memset(Row(row), 0, FRowSize);
  return row;
}

size_t TRecords::AddUnfilled() {
  if (FCount == 0) {
    FRowSize = static_cast<size_t>(FieldsInfo.BufferSize());
    FDataSize = FieldsInfo.DataSize();
  } else if (FRowSize != static_cast<size_t>(FieldsInfo.BufferSize())) {
    throw std::logic_error("TRecords::Add: the field layout changed while rows are held");
  }
  FData.resize(FData.size() + FRowSize);
  return FCount++;
}

void TRecords::Clear() {
  FData.clear();
  FPool.clear();
  FCount = 0;
  FRowSize = 0;
  FDataSize = 0;
  FieldsInfo.Clear();
}

}  // namespace tp
