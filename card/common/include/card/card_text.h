#pragma once
// Small helpers shared by the card connectors: local date-time texts,
// card-number masking, kopecks from rubles.
#include <cstdint>
#include <optional>
#include <string>

namespace tp::card {

// A local date-time; the zero value stands for 30.12.1899 00:00:00.
struct TCardDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0;
  bool operator==(const TCardDateTime&) const = default;
};

TCardDateTime NowLocal();
// "yyyy-mm-dd hh:nn:ss", as the statistics store it.
std::string FormatSqlDateTime(const TCardDateTime& t);
// "dd.mm.yyyy hh:nn:ss".
std::string FormatTerminalDate(const TCardDateTime& t);
// "yyyymmddhhnnss".
std::string FormatTerminalStamp(const TCardDateTime& t);
// "yyyymmddhhnnss" read back; a text that is no valid date-time gives the zero value.
TCardDateTime TerminalDateToDateTime(const std::string& text);

// First 4 characters, one "*" per character beyond the eighth, last 4.
// Texts of 8 characters or fewer are answered unchanged.
std::string MaskPAN(const std::string& pan);

// Rubles to kopecks, halves rounded to even; nothing when out of range.
std::optional<int64_t> RublesToKopecks(double rubles);

// "Amount" as the logs write it: two decimals, "." as separator.
std::string FormatRubles(double rubles);

}  // namespace tp::card
