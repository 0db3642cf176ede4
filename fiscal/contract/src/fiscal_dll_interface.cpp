/*
 * Moves values across the plug-in boundary. UTF-16 texts with explicit lengths become UTF-8
 * strings or JSON objects, and replies are written back into caller buffers without a terminator.
 * TDateTime values are days from 1899-12-30, with the time of day as the fraction; they are
 * encoded, decoded, formatted and parsed through the civil-date helpers.
 */
#include "fiscal/fiscal_dll_interface.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp {
namespace {

constexpr long long kMSecsPerDay = 86400000LL;
// Days from 1970-01-01 to 1899-12-30.
constexpr long long kUnixEpochDays = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last in the year. The 1970 epoch yields 0, so
  // EncodeFiscalDateTime gives it day number 25569.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (*m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseFiscalDateTime checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads 1..max_digits digits at pos.
bool ReadNumber(const std::string& s, size_t& pos, size_t max_digits, int* out) {
  size_t n = 0;
  int v = 0;
  // Reading stops after max_digits, so "123" with max 2 leaves pos on the third digit for the
  // caller's separator test; on failure pos is unchanged.
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return false;
  *out = v;
  return true;
}

}  // namespace

void TErrMsgHandler::OnError(const std::string& Msg, int32_t Error) const {
  if (!ErrMsgCallback) return;
  // The callback gets a length in UTF-16 units and a pointer valid only during the call.
  const std::u16string text = platform::Utf8ToUtf16(Msg);
  ErrMsgCallback(text.c_str(), static_cast<int32_t>(text.size()), Error);
}

std::string HostProgramPath() {
  const char* env = std::getenv("TILLPOST_HOST_PROGRAM");
  // The variable is honoured only when it holds an absolute path. Otherwise the executable's own
  // link is read, and a failure yields an empty string.
  if (env && env[0] == '/') return env;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string TextArg(const char16_t* Text, int32_t Len) {
  if (!Text || Len <= 0) return std::string();
  size_t n = 0;
  while (n < static_cast<size_t>(Len) && Text[n] != 0) ++n;
  return platform::Utf16ToUtf8(Text, n);
}

TJsonReply JsonArg(const char16_t* Text, int32_t Len) {
  const std::string text = TrimText(TextArg(Text, Len));
  if (text.empty()) return std::nullopt;
  bool ok = false;
  nlohmann::json v = JsonParse(text, &ok);
  // Parse failures, arrays and scalars all count as no argument.
  if (!ok || !v.is_object()) return std::nullopt;
  return v;
}

int32_t CopyReplyText(const std::u16string& Text, char16_t* Buf, int32_t BufLen) {
  if (!Buf || BufLen <= 0) return 0;
  // The reply is cut to BufLen units and no terminator is added. A 20-unit reply into a 10-unit
  // buffer writes 10 units and leaves the rest untouched.
  const size_t n = std::min(Text.size(), static_cast<size_t>(BufLen));
  std::copy_n(Text.data(), n, Buf);
  return static_cast<int32_t>(n);
}

int32_t CopyReply(const TJsonReply& Reply, char16_t* Buf, int32_t BufLen) {
  // No reply writes nothing and answers 0 units.
  if (!Reply) return 0;
  return CopyReplyText(platform::Utf8ToUtf16(JsonWrite(*Reply, JsonOrder::Hash, false)), Buf, BufLen);
}

TDateTime EncodeFiscalDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec) {
  const long long days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + kUnixEpochDays;
  const long long ms = ((Hour * 60LL + Minute) * 60 + Second) * 1000 + MSec;
  const double frac = static_cast<double>(ms) / kMSecsPerDay;
  // Before 1899-12-30 the time of day still counts forward from the day's start.
  return days >= 0 ? days + frac : days - frac;
}

void DecodeFiscalDateTime(TDateTime Value, int* Year, int* Month, int* Day, int* Hour, int* Minute, int* Second,
                          int* MSec) {
  long long days = static_cast<long long>(std::trunc(Value));
  // The fraction's magnitude is rounded to whole milliseconds, and a value that rounds up to a
  // full day carries into the next day, away from zero. Example: -1.5 gives day -1 and 43200000
  // ms, which is 12:00:00 on the day before the epoch.
  long long ms = std::llround(std::fabs(Value - static_cast<double>(days)) * kMSecsPerDay);
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    days += Value < 0 ? -1 : 1;
  }
  CivilFromDays(days - kUnixEpochDays, Year, Month, Day);
  *Hour = static_cast<int>(ms / 3600000);
  *Minute = static_cast<int>(ms / 60000 % 60);
  *Second = static_cast<int>(ms / 1000 % 60);
  if (MSec) *MSec = static_cast<int>(ms % 1000);
}

std::string FormatFiscalDateTime(TDateTime Value) {
  int y, m, d, h, n, s;
  DecodeFiscalDateTime(Value, &y, &m, &d, &h, &n, &s);
  char buf[64];
  // Milliseconds are dropped, giving the form YYYY-MM-DD hh:mm:ss.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, h, n, s);
  return buf;
}

bool ParseFiscalDateTime(const std::string& Text, TDateTime* Value) {
  const std::string s = TrimText(Text);
  size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, se = 0, ms = 0;
  const size_t year_start = pos;
  // The year must have exactly four digits. Month and day take one or two digits, hours, minutes
  // and seconds up to two, and milliseconds up to three.
  if (!ReadNumber(s, pos, 4, &y) || pos - year_start != 4) return false;
  if (pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, 2, &mo)) return false;
  if (pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, 2, &d)) return false;
  // The time is optional, but anything after the date must start with a space. One or more spaces
  // may separate date and time, and seconds and milliseconds are optional.
  if (pos < s.size()) {
    if (s[pos] != ' ') return false;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (!ReadNumber(s, pos, 2, &h)) return false;
    if (pos >= s.size() || s[pos++] != ':' || !ReadNumber(s, pos, 2, &mi)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadNumber(s, pos, 2, &se)) return false;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!ReadNumber(s, pos, 3, &ms)) return false;
      }
    }
    if (pos != s.size()) return false;
  }
  // Range checks follow parsing; on any failure *Value is left untouched.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  *Value = EncodeFiscalDateTime(y, mo, d, h, mi, se, ms);
  return true;
}

}  // namespace tp
