#include "foundation/money.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tp {

namespace {

// A double times 10^k (k <= 4) is exact in the x87 extended format: 53 + 10
// significant bits at most. That makes the rounding below work on the exact
// value of the double.
static_assert(std::numeric_limits<long double>::digits >= 64,
              "long double must carry a 64-bit mantissa");

// Indexed by a decimal count from 0 to 4. ToString uses kPow10[4 - decimals] as its rounding step.
constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000};

// Rounds to an integer, ties to even, whatever the FPU rounding mode; false
// when x is not finite or the result does not fit in int64.
bool RoundHalfEven(long double x, std::int64_t* out) {
  if (!std::isfinite(x)) return false;
  long double whole = std::floor(x);
  const long double frac = x - whole;  // exact
  // Ties go to the even neighbour: 2.5 gives whole 2, which is even, so the result is 2. For -2.5,
  // whole is -3 and fmod is -1, so the result becomes -2.
  if (frac > 0.5L || (frac == 0.5L && std::fmod(whole, 2.0L) != 0)) whole += 1;
  // The upper bound is exclusive because 2^63 does not fit in int64, while -2^63 does.
  if (!(whole >= -0x1p63L && whole < 0x1p63L)) return false;
  *out = static_cast<std::int64_t>(whole);
  return true;
}

// With the unsigned cast, every control character and space counts as blank, but bytes from 0x80
// upward do not.
bool MoneyIsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

void Money::ThrowOverflow() { throw std::overflow_error("Money: amount out of range"); }

Money Money::FromUnits(std::int64_t units) {
  std::int64_t raw = 0;
  if (__builtin_mul_overflow(units, kScale, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::FromKopecks(std::int64_t kopecks) {
  std::int64_t raw = 0;
  // kScale / 100 is the number of raw steps in one kopeck.
  if (__builtin_mul_overflow(kopecks, kScale / 100, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::FromDouble(double value, bool* ok) {
  std::int64_t raw = 0;
  // The product is taken in long double so it is exact before rounding. NaN, infinity or an
  // out-of-range value yields zero with ok set to false.
  const bool good = RoundHalfEven(static_cast<long double>(value) * kScale, &raw);
  if (ok != nullptr) *ok = good;
  return Money(good ? raw : 0);
}

Money Money::Parse(const std::string& text, bool* ok) {
  // Every early return below leaves ok false and returns a default Money.
  if (ok != nullptr) *ok = false;
  size_t b = 0, e = text.size();
  while (b < e && MoneyIsBlank(text[b])) ++b;
  while (e > b && MoneyIsBlank(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) {
    negative = text[b] == '-';
    ++b;
  }
  // Stops a long run of integer digits well before __int128 could overflow. The exact int64 range
  // is checked later.
  constexpr unsigned __int128 kUnitsCap = 1'000'000'000'000'000;  // above any amount
  unsigned __int128 units = 0;
  std::uint64_t frac = 0;
  int digits = 0, frac_digits = 0;
  int next_digit = -1;  // the fifth decimal
  bool beyond = false;  // a non-zero decimal after the fifth
  bool separator = false;
  for (size_t i = b; i < e; ++i) {
    const char c = text[i];
    if (c == '.' || c == ',') {
      // Both '.' and ',' act as the decimal separator, and a second separator rejects the text.
      if (separator) return Money();
      separator = true;
      continue;
    }
    if (c < '0' || c > '9') return Money();
    const int d = c - '0';
    ++digits;
    if (!separator) {
      units = units * 10 + d;
      if (units > kUnitsCap) return Money();
    } else if (frac_digits < 4) {
      frac = frac * 10 + d;
      ++frac_digits;
    } else if (next_digit < 0) {
      next_digit = d;
    } else if (d != 0) {
      beyond = true;
    }
  }
  // Rejects empty text, a lone sign and a lone separator.
  if (digits == 0) return Money();
  for (; frac_digits < 4; ++frac_digits) frac *= 10;
  unsigned __int128 mag = units * kScale + frac;
  // Half-even at the fifth decimal: "1.00015" rounds to an odd magnitude plus one, giving 1.0002,
  // while "1.00005" stays at 1.0000.
  if (next_digit > 5 || (next_digit == 5 && (beyond || (mag & 1) != 0))) ++mag;
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (mag > limit) return Money();
  if (ok != nullptr) *ok = true;
  // Negating in __int128 avoids overflow when the value is int64 min.
  const auto raw = static_cast<__int128>(mag);
  return Money(static_cast<std::int64_t>(negative ? -raw : raw));
}

double Money::ToDouble() const { return static_cast<double>(raw_) / kScale; }

std::int64_t Money::Kopecks() const {
  constexpr std::int64_t kStep = kScale / 100;
  std::int64_t kopecks = raw_ / kStep;  // towards zero
  const std::int64_t rest = raw_ % kStep;
  // Half a kopeck or more moves away from zero on either side.
  if (rest >= kStep / 2) ++kopecks;
  if (rest <= -kStep / 2) --kopecks;
  return kopecks;
}

std::string Money::ToString(int decimals) const {
  if (decimals < 0) decimals = 0;
  if (decimals > 4) decimals = 4;
  const std::uint64_t mag =
      raw_ < 0 ? 0 - static_cast<std::uint64_t>(raw_) : static_cast<std::uint64_t>(raw_);
  const std::uint64_t step = kPow10[4 - decimals];
  std::uint64_t q = mag / step;
  const std::uint64_t r = mag % step;
  if (step > 1) {
    const std::uint64_t half = step / 2;
    if (r > half) {
      ++q;
    } else if (r == half) {
      // A decimal tie: go the way the double of the amount lies.
      const long double scaled = std::fabs(static_cast<long double>(ToDouble())) * kPow10[decimals];
      const long double middle = static_cast<long double>(q) + 0.5L;
      if (scaled > middle || (scaled == middle && (q & 1) != 0)) ++q;
    }
  }
  std::string out;
  // No sign is printed when the amount rounds to zero, so "-0.00" never appears.
  if (raw_ < 0 && q != 0) out.push_back('-');
  char buf[24];
  auto r1 = std::to_chars(buf, buf + sizeof buf, q / kPow10[decimals]);
  out.append(buf, r1.ptr);
  if (decimals > 0) {
    out.push_back('.');
    std::uint64_t f = q % kPow10[decimals];
    const size_t at = out.size();
    out.append(static_cast<size_t>(decimals), '0');
    // Digits are filled in from the right, which keeps leading zeros: f = 5 with 2 decimals gives
    // "05".
    for (size_t k = out.size(); k > at; f /= 10) out[--k] = static_cast<char>('0' + f % 10);
  }
  return out;
}

Money Money::operator-() const {
  // int64 min has no positive counterpart.
  if (raw_ == std::numeric_limits<std::int64_t>::min()) ThrowOverflow();
  return Money(-raw_);
}

Money Money::operator+(Money other) const {
  std::int64_t raw = 0;
  if (__builtin_add_overflow(raw_, other.raw_, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::operator-(Money other) const {
  std::int64_t raw = 0;
  if (__builtin_sub_overflow(raw_, other.raw_, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::Times(std::int64_t n) const {
  std::int64_t raw = 0;
  if (__builtin_mul_overflow(raw_, n, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::DividedBy(std::int64_t n) const {
  if (n == 0) throw std::domain_error("Money: division by zero");
  const __int128 num = raw_, den = n;
  __int128 q = num / den;
  const __int128 r = num % den;
  // Compares twice the remainder with |den|, so no halving is needed. Example: 7 / 2 gives q 3, r
  // 1 and an odd tie, so the result is 4; -7 / 2 gives -4.
  const __int128 twice_r = r < 0 ? -2 * r : 2 * r;
  const __int128 abs_den = den < 0 ? -den : den;
  if (twice_r > abs_den || (twice_r == abs_den && (q & 1) != 0)) q += (num < 0) == (den < 0) ? 1 : -1;
  // Only int64 min divided by -1 reaches 2^63.
  if (q > std::numeric_limits<std::int64_t>::max()) ThrowOverflow();  // min / -1
  return Money(static_cast<std::int64_t>(q));
}

Money Money::operator*(double factor) const {
  if (!std::isfinite(factor)) throw std::domain_error("Money: factor is not a number");
  std::int64_t raw = 0;
  if (!RoundHalfEven(static_cast<long double>(raw_) * factor, &raw)) ThrowOverflow();
  return Money(raw);
}

Money Money::operator/(double divisor) const {
  // An infinite divisor is accepted and rounds to zero.
  if (divisor == 0 || std::isnan(divisor)) throw std::domain_error("Money: division by zero");
  std::int64_t raw = 0;
  if (!RoundHalfEven(static_cast<long double>(raw_) / divisor, &raw)) ThrowOverflow();
  return Money(raw);
}

std::string FormatAmount(Money amount) { return amount.ToString(2); }

}  // namespace tp
