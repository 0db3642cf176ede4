#include "report/num2text.h"

#include <cstdlib>

namespace tp {

const TRusWord kWordThousand{genFeminine, "тысяч", "а", "и", ""};
const TRusWord kWordMillion{genMasculine, "миллион", "", "а", "ов"};
const TRusWord kWordBillion{genMasculine, "миллиард", "", "а", "ов"};
const TRusWord kWordTrillion{genMasculine, "триллион", "", "а", "ов"};
const TRusWord kWordRouble{genMasculine, "рубл", "ь", "я", "ей"};
const TRusWord kWordKopeck{genFeminine, "копе", "йка", "йки", "ек"};

namespace {

const char* const kUnits[20] = {"",         "один",       "два",        "три",         "четыре",
                                "пять",     "шесть",      "семь",       "восемь",      "девять",
                                "десять",   "одиннадцать", "двенадцать", "тринадцать", "четырнадцать",
                                "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
const char* const kTens[10] = {"",          "десять",     "двадцать",  "тридцать",   "сорок",
                               "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
const char* const kHundreds[10] = {"",        "сто",      "двести",   "триста",    "четыреста",
                                   "пятьсот", "шестьсот", "семьсот",  "восемьсот", "девятьсот"};

// The units level: 0 to 19 (the teens folded in).
int UnitsLevel(std::int64_t n) {
  n = n < 0 ? -n : n;
  const int units = static_cast<int>(n % 10);
  return (n / 10) % 10 == 1 ? units + 10 : units;
}

std::string UnitsWord(int units, TGender gender) {
  if (units == 1) return gender == genFeminine ? "одна" : gender == genNeuter ? "одно" : "один";
  if (units == 2) return gender == genFeminine ? "две" : "два";
  return kUnits[units];
}

}  // namespace

std::string WordForm(const TRusWord& word, std::int64_t number) {
  const int units = UnitsLevel(number);
  const char* end = units == 1 ? word.End1 : (units >= 2 && units <= 4) ? word.End2 : word.End5;
  return std::string(word.Base) + end;
}

std::string ConvertToText(const TRusWord& unit, int number) {
  if (number <= 0) return std::string();
  number %= 1000;
  std::string out;
  const int units = UnitsLevel(number);
  const int tens = units >= 10 ? 0 : (number / 10) % 10;
  for (const std::string& w : {std::string(kHundreds[(number / 100) % 10]), std::string(kTens[tens]),
                               UnitsWord(units, unit.Gender)})
    if (!w.empty()) out += w + " ";
  return out + WordForm(unit, number) + " ";
}

std::string NumberToWords(const TRusWord& word, unsigned options, std::int64_t value) {
  if (value == 0 && !(options & nwZero)) return std::string();
  std::string out;
  const bool digits = options & nwDigits;
  if (value < 0 && (options & nwMinus)) out = digits ? "-" : "минус ";
  else if (value > 0 && (options & nwPlus)) out = digits ? "+" : "плюс ";
  else if (value == 0 && !digits) return "ноль " + std::string(word.Base) + word.End5;
  // The magnitude as unsigned, so the smallest value has one too.
  const std::uint64_t abs = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (digits) return out + std::to_string(abs) + " " + WordForm(word, static_cast<std::int64_t>(abs % 1000));
  // Groups of three digits from the highest spoken one down; above the
  // trillions the count of trillions goes on in words of its own group.
  const std::uint64_t trillions = abs / 1000000000000ULL;
  if (trillions >= 1000) out += NumberToWords(kWordTrillion, 0, static_cast<std::int64_t>(trillions)) + " ";
  else out += ConvertToText(kWordTrillion, static_cast<int>(trillions));
  out += ConvertToText(kWordBillion, static_cast<int>((abs / 1000000000ULL) % 1000));
  out += ConvertToText(kWordMillion, static_cast<int>((abs / 1000000ULL) % 1000));
  out += ConvertToText(kWordThousand, static_cast<int>((abs / 1000ULL) % 1000));
  const int units = static_cast<int>(abs % 1000);
  if (units > 0) out += ConvertToText(word, units);
  else out += std::string(word.Base) + word.End5;
  return out;
}

namespace {

std::string UpperFirst(std::string text) {
  // The words are Cyrillic (two bytes in UTF-8): lower а..п are D0 B0..BF,
  // р..я D1 80..8F; upper А..П D0 90..9F, Р..Я D0 A0..AF.
  if (text.size() >= 2) {
    unsigned char a = static_cast<unsigned char>(text[0]), b = static_cast<unsigned char>(text[1]);
    if (a == 0xD0 && b >= 0xB0 && b <= 0xBF) text[1] = static_cast<char>(b - 0x20);
    else if (a == 0xD1 && b >= 0x80 && b <= 0x8F) {
      text[0] = static_cast<char>(0xD0);
      text[1] = static_cast<char>(b + 0x20);
    }
  }
  return text;
}

}  // namespace

std::string CurrencyToWords(Money sum) {
  // Whole kopecks, half to even, from the exact four-decimal amount.
  std::int64_t raw = sum.Raw();
  std::uint64_t abs = raw < 0 ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  std::uint64_t kop = abs / 100;
  const std::uint64_t rest = abs % 100;
  if (rest > 50 || (rest == 50 && (kop & 1))) ++kop;
  const std::int64_t roubles = static_cast<std::int64_t>(kop / 100);
  const int kopecks = static_cast<int>(kop % 100);
  // A rouble part ending in a spoken group ends with a blank, which the
  // joining blank doubles; printed documents are compared with that text.
  const std::string words = roubles == 0 ? std::string("Ноль рублей ") : NumberToWords(kWordRouble, 0, roubles);
  const std::string tail = kopecks == 0 ? std::string("00 копеек") : NumberToWords(kWordKopeck, nwDigits, kopecks);
  return UpperFirst(words + " " + tail);
}

}  // namespace tp
