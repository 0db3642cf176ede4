#pragma once
// Money amounts and counted numbers in Russian words, as printed documents
// write them: "Сто двадцать три рубля 45 копеек". Stateless, any thread.
#include <cstdint>
#include <string>

#include "foundation/money.h"

namespace tp {

enum TGender { genNeuter, genMasculine, genFeminine };

// A counted noun: its stem and the endings after 1 (21, 31 ...), after 2 to 4
// (22 to 24 ...) and after 0 or 5 to 20 (25 to 30 ...).
struct TRusWord {
  TGender Gender;
  const char* Base;
  const char* End1;
  const char* End2;
  const char* End5;
};

extern const TRusWord kWordThousand, kWordMillion, kWordBillion, kWordTrillion, kWordRouble, kWordKopeck;

// Options of NumberToWords.
enum TNumberOption : unsigned {
  nwZero = 1,    // say "ноль" for 0
  nwMinus = 2,   // show the sign of a negative value
  nwPlus = 4,    // show the sign of a positive value
  nwDigits = 8,  // digits instead of words
};

// The noun in the form that `number` asks for.
std::string WordForm(const TRusWord& word, std::int64_t number);

// A number from 0 to 999 in words followed by its noun and a blank; "" for 0.
std::string ConvertToText(const TRusWord& unit, int number);

// An integer with its counted noun ("" for 0 without nwZero).
std::string NumberToWords(const TRusWord& word, unsigned options, std::int64_t value);

// The amount in words, first letter upper case, rounded to kopecks (half to
// even) before the split, kopecks in digits. Two blanks come before the
// kopecks for zero roubles and when the roubles' last three digits are not
// all zero, else one: "Один рубль  00 копеек", "Одна тысяча рублей 00 копеек".
// A negative amount is written as its absolute value.
std::string CurrencyToWords(Money sum);

}  // namespace tp
