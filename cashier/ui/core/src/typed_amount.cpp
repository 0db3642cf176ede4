#include "ui_core/typed_amount.h"

#include <vector>

namespace tp {

namespace {

// Space: a space that may group digits; Blank: any other white space or
// control character, dropped only around the text.
enum class TKind { Digit, Mark, Space, Blank, Minus, Other };

struct TToken {
  TKind kind;
  char c;
};

// The characters of a UTF-8 text as the reader sees them; the spaces a
// pasted amount may group its digits with (no-break U+00A0, thin U+2009,
// narrow no-break U+202F) are spaces like the ASCII one.
std::vector<TToken> Tokens(std::string_view t) {
  std::vector<TToken> out;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= '0' && c <= '9') {
      out.push_back({TKind::Digit, static_cast<char>(c)});
    } else if (c == '.' || c == ',') {
      out.push_back({TKind::Mark, '.'});
    } else if (c == ' ') {
      out.push_back({TKind::Space, ' '});
    } else if (c < ' ' || c == 0x7F) {
      out.push_back({TKind::Blank, ' '});
    } else if (c == '-') {
      out.push_back({TKind::Minus, '-'});
    } else if (t.substr(i, 2) == "\xC2\xA0") {
      out.push_back({TKind::Space, ' '});
      i += 1;
    } else if (t.substr(i, 3) == "\xE2\x80\x89" || t.substr(i, 3) == "\xE2\x80\xAF") {
      out.push_back({TKind::Space, ' '});
      i += 2;
    } else {
      out.push_back({TKind::Other, static_cast<char>(c)});
    }
  }
  return out;
}

// More whole digits than any till, register or terminal holds.
constexpr int kMaxWholeDigits = 12;

}  // namespace

TTypedAmount ReadTypedAmount(std::string_view Text) {
  TTypedAmount r;
  const std::vector<TToken> tokens = Tokens(Text);
  size_t b = 0, e = tokens.size();
  const auto blank = [&](size_t i) { return tokens[i].kind == TKind::Space || tokens[i].kind == TKind::Blank; };
  while (b < e && blank(b)) ++b;
  while (e > b && blank(e - 1)) --e;
  if (b == e) return r;  // Empty
  const bool negative = tokens[b].kind == TKind::Minus;
  if (negative) ++b;
  std::string out;
  int digits = 0, decimals = 0;
  bool mark = false;
  // The whole part's groups of digits, apart where spaces split it.
  std::vector<int> groups{0};
  // Spaces only group thousands: "1 536" and "12 000 000", never "10 50".
  const auto grouped = [&groups] {
    if (groups.size() == 1) return true;
    if (groups[0] < 1 || groups[0] > 3) return false;
    for (size_t g = 1; g < groups.size(); ++g)
      if (groups[g] != 3) return false;
    return true;
  };
  r.Fault = TAmountFault::NotAmount;
  for (size_t i = b; i < e; ++i) {
    switch (tokens[i].kind) {
      case TKind::Digit:
        out += tokens[i].c;
        ++digits;
        if (mark)
          ++decimals;
        else
          ++groups.back();
        break;
      case TKind::Mark:
        if (mark || !grouped()) return r;
        mark = true;
        out += '.';
        break;
      case TKind::Space: {
        // Only between two digits: "1 536", never "12 .5" or "- 5".
        size_t next = i;
        while (tokens[next].kind == TKind::Space) ++next;  // a non-space ends the trimmed range
        if (mark || i == b || tokens[i - 1].kind != TKind::Digit || tokens[next].kind != TKind::Digit) return r;
        groups.push_back(0);
        i = next - 1;
        break;
      }
      default: return r;
    }
  }
  if (digits == 0 || !grouped()) return r;
  if (negative) {
    r.Fault = TAmountFault::Negative;
    return r;
  }
  r.Text = out;
  if (decimals > 2) {
    r.Fault = TAmountFault::Decimals;
    return r;
  }
  bool ok = false;
  const Money amount = Money::Parse(out, &ok);
  if (!ok || digits - decimals > kMaxWholeDigits) {
    r.Fault = TAmountFault::TooLarge;
    return r;
  }
  r.Fault = TAmountFault::None;
  r.Amount = amount;
  return r;
}

std::string TypedAmountFaultText(TAmountFault Fault) {
  switch (Fault) {
    case TAmountFault::None: return std::string();
    case TAmountFault::Empty: return "Не указана сумма";
    case TAmountFault::Negative: return "Неверно указана сумма: сумма не может быть отрицательной";
    case TAmountFault::Decimals: return "Неверно указана сумма: не более двух знаков после запятой";
    case TAmountFault::TooLarge: return "Неверно указана сумма: слишком большая сумма";
    case TAmountFault::NotAmount: break;
  }
  return "Неверно указана сумма: допустимы только цифры, одна точка или запятая и пробелы между тысячами";
}

}  // namespace tp
