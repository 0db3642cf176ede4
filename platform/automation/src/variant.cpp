/*
 * Converts Variant values between kinds by automation rules: true is -1, rounding goes half to
 * even, Currency counts ten-thousandths and Date counts days from 1899-12-30. Each To* method
 * switches on type() and lets unsupported kinds, Object among them, fall through to Mismatch after
 * the switch. Text is parsed with std::from_chars, so the locale never changes the decimal point.
 * Failures throw Error with TypeMismatch or Overflow, and the message names the source and target
 * kinds.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "automation/automation.h"

namespace tp::automation {
namespace {

[[noreturn]] void Mismatch(VarType from, const char* to) {
  throw Error(ErrorCode::TypeMismatch,
              std::string("Несовпадение типов (") + VarTypeName(from) + " -> " + to + ")");
}

[[noreturn]] void Overflowed(const char* to) {
  throw Error(ErrorCode::Overflow, std::string("Переполнение (") + to + ")");
}

// Strips every byte at or below space, control characters included; bytes above 0x7F are kept.
std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A whole text as a number in "." notation, or nothing.
bool ParseNumber(const std::string& text, double* out) {
  std::string t = Trimmed(text);
  // from_chars accepts a leading minus but not a plus, so one plus is dropped here.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Rejects a partial parse such as "12abc", parsed "inf" or "nan", and out-of-range text such as
  // "1e400", which therefore reads as a mismatch rather than an overflow.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Rounds half to even; throws Overflow outside [lo, hi].
int64_t RoundToInt(double v, double lo, double hi, const char* to) {
  if (!std::isfinite(v)) Overflowed(to);
  double r = std::nearbyint(v);  // the default rounding mode: half to even
  // NaN and infinities already failed as Overflow. For example, 2.5 gives 2, 3.5 gives 4 and -2.5
  // gives -2, and the range check keeps the cast below defined.
  if (r < lo || r > hi) Overflowed(to);
  return static_cast<int64_t>(r);
}

// The upper bound stays below 2^63 because 2^63 itself is not an int64; using it would let a value
// that cannot be cast pass the check.
constexpr double kInt64Lo = -9223372036854775808.0;
// The largest double below 2^63.
constexpr double kInt64Hi = 9223372036854774784.0;

// Civil date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  // Shifts the epoch to 0000-03-01 so each leap day ends a year, then splits into 400-year eras of
  // 146097 days, floor-dividing negatives. For example, z = 0 gives era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, which is 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

}  // namespace

// These names appear in error texts such as "String -> Integer"; "?" covers values outside the
// enum.
const char* VarTypeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "Empty";
    case VarType::Bool: return "Boolean";
    case VarType::Int32: return "Integer";
    case VarType::Int64: return "Int64";
    case VarType::Double: return "Double";
    case VarType::Currency: return "Currency";
    case VarType::Text: return "String";
    case VarType::Date: return "Date";
    case VarType::Object: return "Object";
  }
  return "?";
}

// Only ASCII letters fold, so names that differ in the case of non-ASCII letters do not match.
// Lengths are compared in bytes.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Variant::ToBool() const {
  switch (type()) {
    case VarType::Object: break;
    case VarType::Empty: return false;
    case VarType::Bool: return std::get<bool>(v_);
    case VarType::Int32: return std::get<int32_t>(v_) != 0;
    case VarType::Int64: return std::get<int64_t>(v_) != 0;
    case VarType::Double: return std::get<double>(v_) != 0;
    case VarType::Currency: return std::get<Currency>(v_).units != 0;
    // After trimming, True or False in any case is accepted, then any number, with nonzero meaning
    // true; "yes" is a mismatch.
    case VarType::Text: {
      const std::string t = Trimmed(std::get<std::string>(v_));
      if (SameName(t, "True")) return true;
      if (SameName(t, "False")) return false;
      double v = 0;
      if (ParseNumber(t, &v)) return v != 0;
      Mismatch(type(), "Boolean");
    }
    case VarType::Date: break;
  }
  Mismatch(type(), "Boolean");
}

int64_t Variant::ToInt64() const {
  switch (type()) {
    case VarType::Object: break;
    case VarType::Empty: return 0;
    case VarType::Bool: return std::get<bool>(v_) ? -1 : 0;
    case VarType::Int32: return std::get<int32_t>(v_);
    case VarType::Int64: return std::get<int64_t>(v_);
    case VarType::Currency: {
      // Whole units, half to even.
      const int64_t u = std::get<Currency>(v_).units;
      // Division truncates toward zero, so r has u's sign. For example, 25000 gives q 2 and r
      // 5000, and since q is even the result stays 2; -15000 gives q -1 and r -5000, and since q
      // is odd the result is -2.
      int64_t q = u / 10000, r = u % 10000;
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      if (r < -5000 || (r == -5000 && (q & 1))) --q;
      return q;
    }
    case VarType::Text: {
      const std::string t = Trimmed(std::get<std::string>(v_));
      int64_t whole = 0;
      const char* b = t.data();
      if (!t.empty() && *b == '+') ++b;
      // Plain integer text is taken exactly here, and b != end rejects an empty text or a lone
      // plus. Text such as "12.5" stops early and falls through to the double path.
      auto [end, ec] = std::from_chars(b, t.data() + t.size(), whole);
      if (ec == std::errc() && end == t.data() + t.size() && b != end) return whole;
      // Integer text too large for int64, such as "99999999999999999999", is Overflow.
      if (ec == std::errc::result_out_of_range) Overflowed("Int64");
      double v = 0;
      if (!ParseNumber(t, &v)) Mismatch(type(), "Int64");
      return RoundToInt(v, kInt64Lo, kInt64Hi, "Int64");
    }
    case VarType::Double: return RoundToInt(std::get<double>(v_), kInt64Lo, kInt64Hi, "Int64");
    case VarType::Date: return RoundToInt(std::get<Date>(v_).days, kInt64Lo, kInt64Hi, "Int64");
  }
  Mismatch(type(), "Int64");
}

int32_t Variant::ToInt32() const {
  int64_t v = 0;
  try {
    v = ToInt64();
  } catch (const Error& e) {
    // Renames ToInt64's errors so the text says Integer; other errors pass unchanged.
    if (e.code() == ErrorCode::Overflow) Overflowed("Integer");
    if (e.code() == ErrorCode::TypeMismatch) Mismatch(type(), "Integer");
    throw;
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) Overflowed("Integer");
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  switch (type()) {
    case VarType::Object: break;
    case VarType::Empty: return 0;
    case VarType::Bool: return std::get<bool>(v_) ? -1 : 0;
    case VarType::Int32: return std::get<int32_t>(v_);
    case VarType::Int64: return static_cast<double>(std::get<int64_t>(v_));
    case VarType::Double: return std::get<double>(v_);
    case VarType::Currency: return static_cast<double>(std::get<Currency>(v_).units) / 10000.0;
    case VarType::Date: return std::get<Date>(v_).days;
    case VarType::Text: {
      double v = 0;
      if (!ParseNumber(std::get<std::string>(v_), &v)) Mismatch(type(), "Double");
      return v;
    }
  }
  Mismatch(type(), "Double");
}

Currency Variant::ToCurrency() const {
  // That is 922337203685477 whole units, so v * 10000 below cannot overflow.
  constexpr int64_t kMaxWhole = std::numeric_limits<int64_t>::max() / 10000;
  switch (type()) {
    case VarType::Object: break;
    case VarType::Currency: return std::get<Currency>(v_);
    case VarType::Empty:
    case VarType::Bool:
    case VarType::Int32:
    case VarType::Int64: {
      const int64_t v = ToInt64();
      if (v > kMaxWhole || v < -kMaxWhole) Overflowed("Currency");
      return Currency{v * 10000};
    }
    case VarType::Double:
    case VarType::Text:
    case VarType::Date: {
      double v = 0;
      try {
        v = ToDouble();
      } catch (const Error&) {
        Mismatch(type(), "Currency");
      }
      // For example, 0.1 + 0.2 times 10000 lands just above 3000 and rounds to 3000, while 1e16
      // scales to 1e20 units, past int64, and is Overflow.
      return Currency{RoundToInt(v * 10000.0, kInt64Lo, kInt64Hi, "Currency")};
    }
  }
  Mismatch(type(), "Currency");
}

std::string Variant::ToText() const {
  switch (type()) {
    case VarType::Object: break;
    case VarType::Empty: return {};
    case VarType::Bool: return std::get<bool>(v_) ? "True" : "False";
    case VarType::Int32: return std::to_string(std::get<int32_t>(v_));
    case VarType::Int64: return std::to_string(std::get<int64_t>(v_));
    case VarType::Text: return std::get<std::string>(v_);
    case VarType::Double: {
      char buf[64];
      // to_chars without a format gives the shortest text that reads back to the same double, so
      // 0.25 becomes "0.25".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(v_));
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case VarType::Currency: {
      const int64_t u = std::get<Currency>(v_).units;
      // Negating as unsigned keeps the most negative value correct. For example, 1234500 gives 123
      // and fraction 4500, padded "4500" and trimmed to "45", so the text is "123.45"; -5 gives
      // "-0.0005".
      const uint64_t a = u < 0 ? 0 - static_cast<uint64_t>(u) : static_cast<uint64_t>(u);
      std::string s = (u < 0 ? "-" : "") + std::to_string(a / 10000);
      uint64_t frac = a % 10000;
      if (frac != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f(buf);
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
      }
      return s;
    }
    case VarType::Date: {
      const double days = std::get<Date>(v_).days;
      if (!std::isfinite(days) || std::fabs(days) > 3e6) Overflowed("String");
      // Whole seconds of the moment; the fraction of a negative date counts
      // forward from its day, as automation dates do.
      double whole = std::trunc(days);
      // For example, -1.5 splits into day -1 at 12:00, which is 1899-12-29, and 2.25 gives day 2
      // at 06:00, which is 1900-01-01.
      double frac = std::fabs(days - whole);
      int64_t secs = std::llround(frac * 86400.0);
      int64_t day = static_cast<int64_t>(whole);
      // A fraction that rounds up to a whole day carries one day away from zero, following the
      // date's sign.
      if (secs >= 86400) {
        secs -= 86400;
        day += days < 0 ? -1 : 1;
      }
      int y = 0, m = 0, d = 0;
      CivilFromDays(day - 25569, &y, &m, &d);  // 25569: 1899-12-30 to 1970-01-01
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
      return buf;
    }
  }
  Mismatch(type(), "String");
}

Date Variant::ToDate() const {
  switch (type()) {
    case VarType::Object: break;
    case VarType::Date: return std::get<Date>(v_);
    case VarType::Empty:
    case VarType::Int32:
    case VarType::Int64:
    case VarType::Double:
    // Empty becomes day 0, and numeric kinds use their double value as days.
    case VarType::Currency: return Date{ToDouble()};
    case VarType::Bool:
    // No text is ever parsed as a date, so "2025-01-01" is a mismatch.
    case VarType::Text: break;
  }
  Mismatch(type(), "Date");
}

}  // namespace tp::automation
