/*
 * Converts between the connectors' date-time record and its three text forms, masks card numbers
 * and turns ruble amounts into whole kopecks. Reading a terminal stamp checks every field against
 * calendar ranges and falls back to the zero value on any failure.
 */
#include "card/card_text.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tp::card {
namespace {

// Gregorian rule: a year divisible by 400 is leap, a year divisible by 100 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; in the check below the month is tested before DaysIn is reached, so
// short-circuiting keeps the index in range.
int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits starting at from. The caller must ensure that s holds from+n characters.
// On any non-digit it answers false and leaves *out unchanged.
bool Digits(const std::string& s, size_t from, size_t n, int* out) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

TCardDateTime NowLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string FormatSqlDateTime(const TCardDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

std::string FormatTerminalDate(const TCardDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", t.Day, t.Month, t.Year, t.Hour, t.Minute, t.Second);
  return buf;
}

std::string FormatTerminalStamp(const TCardDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return buf;
}

TCardDateTime TerminalDateToDateTime(const std::string& text) {
  TCardDateTime t;
  // A text shorter than 14 characters gives the zero value; characters after the fourteenth are
  // ignored.
  if (text.size() < 14) return {};
  if (!Digits(text, 0, 4, &t.Year) || !Digits(text, 4, 2, &t.Month) || !Digits(text, 6, 2, &t.Day) ||
      !Digits(text, 8, 2, &t.Hour) || !Digits(text, 10, 2, &t.Minute) || !Digits(text, 12, 2, &t.Second))
    return {};
  // For example, a day of 30 in month 2 exceeds DaysIn, so the whole stamp gives the zero value.
  if (t.Year < 1 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysIn(t.Year, t.Month) || t.Hour > 23 ||
      t.Minute > 59 || t.Second > 59)
    return {};
  return t;
}

std::string MaskPAN(const std::string& pan) {
  if (pan.size() <= 8) return pan;
  // Example: a 16-character number keeps its first 4 and last 4 characters, with 8 "*" between
  // them.
  return pan.substr(0, 4) + std::string(pan.size() - 8, '*') + pan.substr(pan.size() - 4);
}

std::optional<int64_t> RublesToKopecks(double rubles) {
  if (!std::isfinite(rubles)) return std::nullopt;
  const double k = rubles * 100.0;
  // 9e15 lies below 2^53, so the scaled value is still an exact integer in a double and also fits
  // in int64_t.
  if (std::fabs(k) > 9.0e15) return std::nullopt;
  // Example: 0.125 rubles becomes 12.5 and rounds to 12, while 0.375 becomes 37.5 and rounds to
  // 38.
  return static_cast<int64_t>(std::nearbyint(k));  // the default rounding: halves to even
}

std::string FormatRubles(double rubles) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rubles);
  return buf;
}

}  // namespace tp::card
