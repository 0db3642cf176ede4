/*
 * Provides helpers for the report data model: column types named in text, dates read as "d.m.yyyy"
 * with an optional time and written back in that order, and values turned into display text.
 * Datasets can be stably sorted on several columns or filled from a SQLite query. Totals of
 * numeric columns are summed in 128-bit integers and counted in the 1/10000 steps Money uses, so a
 * sum past what int64 or Money holds yields no total. ReportAmountsOver checks a whole data set
 * for such sums in advance.
 */
#include "report/report_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/sqlite_connection.h"
#include "foundation/str_utils.h"
#include "page_sql/page_calls.h"

namespace tp {

namespace {

// ASCII letters only; bytes of other scripts are left as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips spaces, tabs, carriage returns and line feeds from both ends.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Digits of exactly `n` characters.
bool ReadDigits(const std::string& s, size_t& pos, size_t min, size_t max, int& out) {
  // Reads from pos up to max digits and succeeds when at least min were read; pos stays past the
  // digits either way. The callers' limits of four digits keep v from overflowing.
  size_t n = 0;
  int v = 0;
  while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = v;
  return n >= min;
}

int DaysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is leap, 1900 is not. m must be 1 to 12, which ParseReportDate checks
  // before calling.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

}  // namespace

TColumnType ColumnTypeOf(const std::string& type_text) {
  const std::string t = Lower(type_text);
  if (t == "int") return TColumnType::Int;
  if (t == "float") return TColumnType::Float;
  if (t == "date") return TColumnType::Date;
  if (t == "bool") return TColumnType::Bool;
  return TColumnType::Text;
}

// Accepts one- or two-digit day and month with exactly four year digits, optionally followed by
// blanks and "h:mm" or "h:mm:ss"; anything after that is refused. The day is checked against the
// real month length, so day 29 of month 2 passes only in leap years.
std::optional<TDateTime> ParseReportDate(const std::string& text) {
  const std::string s = Trim(text);
  size_t pos = 0;
  int d = 0, m = 0, y = 0, hh = 0, nn = 0, ss = 0;
  if (!ReadDigits(s, pos, 1, 2, d) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
  if (!ReadDigits(s, pos, 1, 2, m) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
  if (!ReadDigits(s, pos, 4, 4, y)) return std::nullopt;
  if (pos < s.size()) {
    if (s[pos++] != ' ') return std::nullopt;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (!ReadDigits(s, pos, 1, 2, hh) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    if (!ReadDigits(s, pos, 2, 2, nn)) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos++] != ':' || !ReadDigits(s, pos, 2, 2, ss)) return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m) || hh > 23 || nn > 59 || ss > 59)
    return std::nullopt;
  const TDateTime v = EncodeDateTime(y, m, d, hh, nn, ss);
  // A zero encoding is treated as no date.
  if (v == 0) return std::nullopt;
  return v;
}

std::string FormatReportDate(TDateTime value, bool with_time) {
  // "yyyy-mm-dd hh:nn:ss" rearranged.
  const std::string iso = FormatSQLDateTime(value);
  // A result shorter than the expected "yyyy-mm-dd hh:nn:ss" is passed through unchanged.
  if (iso.size() < 19) return iso;
  std::string out = iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
  if (with_time) out += " " + iso.substr(11, 8);
  return out;
}

std::string ReportValueText(const TReportValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return std::string(); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (!std::isfinite(v)) return std::string();
      char buf[64];
      // Four decimals, then trailing zeros and a bare point are dropped: 2.5 gives "2.5", 3.0
      // gives "3", and -0.00001 prints as "-0.0000", ends as "-0" and is shown as "0".
      std::snprintf(buf, sizeof buf, "%.4f", v);
      std::string s = buf;
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
      if (s == "-0") s = "0";
      return s;
    }
    std::string operator()(const TReportDate& d) const {
      const std::string iso = FormatSQLDateTime(d.Value);
      // The time is shown only when it is not midnight.
      return FormatReportDate(d.Value, iso.size() >= 19 && iso.substr(11) != "00:00:00");
    }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

// Matches ignoring ASCII case and returns the first match, or -1.
int TReportDataset::ColumnIndex(const std::string& name) const {
  const std::string n = Lower(name);
  for (size_t i = 0; i < Columns.size(); ++i)
    if (Lower(Columns[i].Name) == n) return static_cast<int>(i);
  return -1;
}

namespace {

// Order of two cells of one column: nulls first, then by value.
int CompareValues(const TReportValue& a, const TReportValue& b) {
  // Cells of different alternatives order by their position in the variant, so mixed types still
  // compare consistently. Strings compare bytewise, and a NaN compares equal to everything.
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  return std::visit(
      [&b](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, TReportDate>) {
          const auto& y = std::get<TReportDate>(b).Value;
          return x.Value < y ? -1 : x.Value > y ? 1 : 0;
        } else {
          const auto& y = std::get<T>(b);
          return x < y ? -1 : y < x ? 1 : 0;
        }
      },
      a);
}

}  // namespace

// The order text is a comma-separated list of column names, each optionally ending in a blank and
// "asc" or "desc" in any case, as in "name, total desc". All keys are resolved before sorting, so
// an unknown column leaves the rows untouched and returns false, with Error set when given.
bool TReportDataset::Sort(const std::string& order, std::string* Error) {
  if (Trim(order).empty()) return true;
  std::vector<std::pair<int, bool>> keys;  // column, descending
  std::vector<std::string> parts;
  SplitToList(order, ",", &parts);
  for (const std::string& part : parts) {
    std::string item = Trim(part);
    bool desc = false;
    // Only a last word of asc or desc is taken as a direction; otherwise the whole item, blanks
    // included, is the column name.
    const size_t blank = item.find_last_of(" \t");
    if (blank != std::string::npos) {
      const std::string word = Lower(Trim(item.substr(blank + 1)));
      if (word == "desc" || word == "asc") {
        desc = word == "desc";
        item = Trim(item.substr(0, blank));
      }
    }
    const int col = ColumnIndex(item);
    if (col < 0) {
      if (Error) *Error = "Field '" + item + "' not found";
      return false;
    }
    keys.emplace_back(col, desc);
  }
  // Rows that tie on every key keep their previous order.
  std::stable_sort(Rows.begin(), Rows.end(), [&keys](const auto& a, const auto& b) {
    for (const auto& [col, desc] : keys) {
      const int c = CompareValues(a[static_cast<size_t>(col)], b[static_cast<size_t>(col)]);
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
  return true;
}

// Exact, case-sensitive name match. The pointer is into Datasets and stops being valid once that
// vector reallocates.
TReportDataset* TReportData::Find(const std::string& name) {
  for (auto& d : Datasets)
    if (d.Name == name) return &d;
  return nullptr;
}

// Whether FetchAll returns false or throws, out is left unchanged and the reason goes to Error;
// out is reset only once the rows are fetched.
bool DatasetFromQuery(TGSQLiteConnection& conn, const std::string& sql, const std::string& name, TReportDataset& out,
                      std::string* Error) {
  TRecords rec;
  try {
    if (!conn.FetchAll(sql, rec)) {
      if (Error) *Error = "the query gave no result";
      return false;
    }
  } catch (const std::exception& e) {
    if (Error) *Error = e.what();
    return false;
  }
  out = TReportDataset{};
  out.Name = name;
  const TFieldsInfo& fi = rec.FieldsInfo;
  for (int i = 0; i < fi.Count(); ++i) {
    TReportColumn c;
    c.Name = fi[i].FieldName;
    const TFieldType t = fi[i].FieldType;
    // Integer types are tested first, so a type that several predicates accept takes the first
    // match in this chain.
    c.Type = IsIntegerFieldType(t) ? TColumnType::Int
             : IsFloatFieldType(t) ? TColumnType::Float
             : t == ftBoolean      ? TColumnType::Bool
             : IsDateFieldType(t)  ? TColumnType::Date
                                   : TColumnType::Text;
    out.Columns.push_back(c);
  }
  for (size_t r = 0; r < rec.Count(); ++r) {
    std::vector<TReportValue> row;
    for (int i = 0; i < fi.Count(); ++i) {
      if (rec.IsNull(r, i)) {
        row.emplace_back();
        continue;
      }
      switch (out.Columns[static_cast<size_t>(i)].Type) {
        case TColumnType::Int: row.emplace_back(rec.GetInt(r, i)); break;
        case TColumnType::Float: row.emplace_back(rec.GetDouble(r, i)); break;
        case TColumnType::Bool: row.emplace_back(rec.GetInt(r, i) != 0); break;
        case TColumnType::Date: row.emplace_back(TReportDate{rec.GetDouble(r, i)}); break;
        case TColumnType::Text: row.emplace_back(std::string(rec.GetText(r, i))); break;
      }
    }
    out.Rows.push_back(std::move(row));
  }
  return true;
}

namespace {

// A numeric value in 1/10000 of a unit as Money counts it: integers as
// whole units. Nothing for a value that is no number, or one past any
// int64 count of 1/10000.
std::optional<__int128> RawAmount(const TReportValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<__int128>(*i) * Money::kScale;
  if (const auto* d = std::get_if<double>(&v)) {
    bool ok = false;
    const Money m = Money::FromDouble(*d, &ok);
    // A double Money cannot hold becomes one step past the int64 range, so callers always see it
    // as out of range.
    if (!ok) return static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
    return m.Raw();
  }
  return std::nullopt;
}

constexpr __int128 kMoneyRawMax = std::numeric_limits<std::int64_t>::max();

__int128 Magnitude(__int128 v) { return v < 0 ? -v : v; }

}  // namespace

// rows, when given, lists indices into ds.Rows that must be valid; otherwise every row counts.
// Only Int and Float columns have totals.
std::optional<TReportValue> ColumnTotal(const TReportDataset& ds, int column, const std::vector<size_t>* rows) {
  if (column < 0 || static_cast<size_t>(column) >= ds.Columns.size()) return std::nullopt;
  const TColumnType t = ds.Columns[static_cast<size_t>(column)].Type;
  if (t != TColumnType::Int && t != TColumnType::Float) return std::nullopt;
  // Wide enough for any count of int64 rows a report holds: a sum past
  // what the column's type holds gives no total, never an overflow.
  __int128 isum = 0, msum = 0;
  bool within = true;
  auto add = [&](const std::vector<TReportValue>& row) {
    const TReportValue& v = row[static_cast<size_t>(column)];
    // Int cells are summed twice: as plain integers for an Int column's total, and in Money steps
    // for a Float column's total.
    if (const auto* i = std::get_if<std::int64_t>(&v)) isum += *i;
    if (const auto raw = RawAmount(v)) {
      if (Magnitude(*raw) > kMoneyRawMax)
        within = false;
      else
        msum += *raw;
    }
  };
  if (rows) {
    for (size_t r : *rows) add(ds.Rows[r]);
  } else {
    for (const auto& row : ds.Rows) add(row);
  }
  if (t == TColumnType::Int) {
    if (isum < std::numeric_limits<std::int64_t>::min() || isum > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return TReportValue(static_cast<std::int64_t>(isum));
  }
  if (!within || Magnitude(msum) > kMoneyRawMax) return std::nullopt;
  // Going through Money rounds the total to 1/10000: 0.1 plus 0.2 sums as 1000 plus 2000 steps and
  // comes out as 0.3.
  return TReportValue(Money::FromRaw(static_cast<std::int64_t>(msum)).ToDouble());
}

// Adds magnitudes, not signed values, so 5 and -5 count as 10. Since no subset of a column sums to
// more than that in magnitude, a data set that passes here lets ColumnTotal on any Int or Float
// column give a result. Variables are checked one by one, and the first offence is returned.
std::string ReportAmountsOver(const TReportData& data) {
  for (const auto& [name, value] : data.Variables)
    if (const auto raw = RawAmount(value); raw && Magnitude(*raw) > kMoneyRawMax)
      return "the variable '" + CutText(name, 200) + "' is past what the books hold";
  for (const TReportDataset& ds : data.Datasets) {
    for (size_t c = 0; c < ds.Columns.size(); ++c) {
      const TColumnType t = ds.Columns[c].Type;
      if (t != TColumnType::Int && t != TColumnType::Float) continue;
      __int128 sum = 0;
      for (const auto& row : ds.Rows) {
        const auto raw = RawAmount(row[c]);
        if (!raw) continue;
        sum += Magnitude(*raw);
        // Checked after each row, so a column is reported as soon as its running sum passes the
        // limit.
        if (sum > kMoneyRawMax)
          return "the column '" + CutText(ds.Columns[c].Name, 200) + "' of the dataset '" + CutText(ds.Name, 200) +
                 "' sums past what the books hold";
      }
    }
  }
  return std::string();
}

}  // namespace tp
