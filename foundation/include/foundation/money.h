#pragma once
// Money: a fixed-point amount with four decimals (a count of 1/10000).
// Texts always use "." and never depend on the process locale.
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tp {

// Integer factors and divisors of an amount.
template <typename I>
concept MoneyCount = std::integral<I> && !std::same_as<I, bool>;

class Money {
 public:
  static constexpr std::int64_t kScale = 10000;

  constexpr Money() = default;

  static constexpr Money FromRaw(std::int64_t raw) { return Money(raw); }
  // Whole units; throws std::overflow_error when out of range.
  static Money FromUnits(std::int64_t units);
  // A count of kopecks (1/100); throws std::overflow_error when out of range.
  static Money FromKopecks(std::int64_t kopecks);
  // Rounded to the nearest 1/10000, ties to even, from the exact value of the
  // double. NaN, infinities and out-of-range values give zero and *ok = false.
  static Money FromDouble(double value, bool* ok = nullptr);
  // "[+|-]digits[(.|,)digits]", blanks around allowed; more than four
  // decimals are rounded half to even. Bad text gives zero and *ok = false.
  static Money Parse(const std::string& text, bool* ok = nullptr);

  constexpr std::int64_t Raw() const { return raw_; }
  double ToDouble() const;
  // The amount in whole kopecks, sign kept; a part below a kopeck is
  // rounded half away from zero (0.005 gives 1, -0.005 gives -1). Amounts
  // in the books have two decimals and convert exactly. ToString(2) rounds
  // an exact half to even, so the two differ on a half kopeck.
  std::int64_t Kopecks() const;

  // decimals (0..4) after "."; rounding to fewer than four decimals goes half
  // to even, and a tie goes the way the amount's double lies, as RoundTo2
  // does (2.675 gives "2.67", 0.125 gives "0.12", 0.135 gives "0.14").
  std::string ToString(int decimals = 2) const;

  // Arithmetic throws std::overflow_error when the result leaves the range
  // and std::domain_error on division by zero. Products and quotients are
  // rounded to four decimals, ties to even.
  Money operator-() const;
  Money operator+(Money other) const;
  Money operator-(Money other) const;
  Money& operator+=(Money other) { return *this = *this + other; }
  Money& operator-=(Money other) { return *this = *this - other; }
  template <MoneyCount I>
  Money operator*(I n) const { return Times(ToInt64(n)); }
  template <MoneyCount I>
  Money operator/(I n) const { return DividedBy(ToInt64(n)); }
  Money operator*(double factor) const;
  Money operator/(double divisor) const;

  friend constexpr bool operator==(Money, Money) = default;
  friend constexpr auto operator<=>(Money, Money) = default;

 private:
  constexpr explicit Money(std::int64_t raw) : raw_(raw) {}

  template <MoneyCount I>
  static std::int64_t ToInt64(I n) {
    if constexpr (std::is_unsigned_v<I>) {
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ThrowOverflow();
      }
    }
    return static_cast<std::int64_t>(n);
  }
  [[noreturn]] static void ThrowOverflow();
  Money Times(std::int64_t n) const;
  Money DividedBy(std::int64_t n) const;

  std::int64_t raw_ = 0;
};

// The amount as "0.00".
std::string FormatAmount(Money amount);

}  // namespace tp
