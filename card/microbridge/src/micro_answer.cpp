/*
 * Builds the command texts sent to the card micro module and cuts its answer lines into parts. A
 * command is a two-character code, the terminal id, two hex digits of the data length and then the
 * data. An answer is read by position counted from 1, and Copy clips every read to the line, so
 * short or garbled input gives empty parts instead of failing. An authorisation answer "60" is
 * read at fixed offsets and then split at ESC separators. Shift totals "22" are 18-character
 * records named from a code table, which SettledKopecks and FinanceCount add up. MaskAnswerLine
 * hides the card number before a line is logged.
 */
#include "microbridge/micro_answer.h"

#include <cmath>
#include <cstdio>

namespace tp::microbridge {
namespace {

// Separates the variable fields that follow the fixed part of a "60" answer.
const char kEsc = 27;

// Strips every byte at or below space from both ends, so CR and other control characters go too;
// an all-blank text gives empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Characters [From, From + Count) counted from 1, clipped to the text.
std::string Copy(const std::string& s, size_t From, size_t Count) {
  // From 0 or past the end gives empty, and substr clips Count: Copy("60ab", 3, 5) is "ab".
  if (From < 1 || From > s.size()) return std::string();
  return s.substr(From - 1, Count);
}

// A non-negative decimal number of the whole text, or Def.
int64_t Number(const std::string& s, int64_t Def) {
  // More than 18 digits is refused, since 18 nines still fit in int64. A sign, a space or any
  // other character also gives Def: Number("12a", 0) is 0.
  if (s.empty() || s.size() > 18) return Def;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Def;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Two digits with a leading zero, and wider values in full: 5 gives "05", 123 gives "123".
std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Gregorian rule: divisible by 4 but not by 100, or divisible by 400.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string Command(const char* Code, const std::string& Tid, const std::string& Data) {
  char len[4];
  // The low byte of the data length as two uppercase hex digits: 12 amount digits give "0C".
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(Data.size() & 0xFF));
  // With a 10-character tid, the length lands at characters 13-14, the same place SplitAnswer
  // reads it from in answers.
  return Code + Tid + len + Data;
}

// IsFinance marks the records that count toward a shift's settled sum and its operation count.
struct TOperName {
  char Code;
  const char* Name;
  const char* NameRus;
  bool IsFinance;
};

// Looked up by ParseShiftTotals after the code is upper-cased; a code not listed keeps empty names
// and counts as non-financial.
const TOperName kOperNames[] = {
    {'0', "Sale", "Продажа", true},
    {'1', "Pre-Auth", "Предавторизация", false},
    {'2', "Cash Advance", "Выдача наличных", true},
    {'3', "Mail order", "Заказ по почте/телефону", true},
    {'4', "Credit", "Возврат денег", true},
    {'5', "Electronic commerce", "Продажа через Интернет", true},
    {'6', "Offline sale", "Введение транзакции после голосовой авторизации", true},
    {'7', "Offline cash", "Выдача наличных после голосовой авторизации", true},
    {'8', "Recurring", "Регулярная транзакция", true},
    {'9', "Void", "Отмена транзакции (любая транзакция)", false},
    {'A', "Reversal of Sale", "Отмена продажи", false},
    {'B', "Reversal of Credit", "Отмена возврата", false},
    {'C', "Reversal of Cash", "Отмена выдачи наличных", false},
    {'D', "Sale Bonus", "Продажа за бонусы", true},
    {'E', "Offline Sale Bonus", "Продажа за бонусы (голосовая авторизация)", true},
    {'F', "Credit Bonus", "Начисление бонуса", true},
    {'G', "Reversal of Sale Bonus", "Отмена продажи за бонусы", false},
    {'H', "Reversal of Credit Bonus", "Отмена начисления бонусов", false},
    {'I', "Cash to Bonus", "Внесение денег на бонусный счет", true},
    {'K', "Online Credit", "Возврат денег online", true},
    {'M', "Info Bonus", "Информация о продаже с начислением бонуса", false},
    {'N', "Bonus Correction Debit", "Списание ранее начисленного бонуса", true},
    {'O', "Info Bonus reversal", "Отмена транзакции Info Bonus", false},
    {'Q', "Activation and Load", "Активация и пополнение", true},
};

// ASCII-only and independent of the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Keeps the first 10 characters and pads on the left: an empty text gives ten zeros, and
// "12345678901" gives "1234567890".
std::string TerminalIdText(const std::string& Text) {
  std::string t = Text.substr(0, 10);
  return std::string(10 - t.size(), '0') + t;
}

// 12 is a minimum width: 12345 gives "000000012345".
std::string AmountText(int64_t Kopecks) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(Kopecks));
  return buf;
}

std::string LoginCommand(const std::string& Tid) { return Command("30", Tid, "1"); }
std::string SaleCommand(const std::string& Tid, int64_t Kopecks) { return Command("10", Tid, AmountText(Kopecks)); }
std::string RefundCommand(const std::string& Tid, int64_t Kopecks) {
  return Command("14", Tid, AmountText(Kopecks));
}
// The data is the 12-character reference number followed by the 12-digit amount, 24 characters in
// all, so the length field reads "18".
std::string CancelCommand(const std::string& Tid, const std::string& Rrn, int64_t Kopecks) {
  return Command("1A", Tid, Rrn + AmountText(Kopecks));
}
std::string SlipCopyCommand(const std::string& Tid, const std::string& Rrn) { return Command("20", Tid, Rrn); }
std::string ShiftCloseCommand(const std::string& Tid) { return Command("21", Tid, ""); }
// Data "3" asks for the full report, "2" for the short one.
std::string ReportCommand(const std::string& Tid, bool Full) { return Command("25", Tid, Full ? "3" : "2"); }

TMicroAnswer SplitAnswer(const std::string& Line) {
  TMicroAnswer a;
  a.Code = Trim(Copy(Line, 1, 2));
  // A blank code leaves Length at -1 and Data and Logged empty.
  if (a.Code.empty()) return a;
  // Characters 13-14 follow the code (2) and the terminal id (10).
  const std::string len = Copy(Line, 13, 2);
  if (!len.empty()) {
    int32_t v = 0;
    for (char c : len) {
      // Hex digits in either case; any other character makes the whole field -1. A 13-character
      // line gives a one-digit field.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) {
        v = -1;
        break;
      }
      v = v * 16 + d;
    }
    a.Length = v;
  }
  // Data is clipped to the line, so it can be shorter than Length; a Length of 0 or -1 leaves it
  // empty.
  if (a.Length > 0) a.Data = Copy(Line, 15, static_cast<size_t>(a.Length));
  // Keeps the header and Length data characters and drops anything after them: a length of "1A"
  // keeps 14 + 26 = 40 characters, and a Length of -1 keeps 13.
  a.Logged = Line.substr(0, static_cast<size_t>(a.Length + 14 > 0 ? a.Length + 14 : 0));
  return a;
}

// Fixed layout counted from 1: type 1, kopecks 2-13, currency 14-16, yyyymmddhhnnss 17-30,
// merchant 31-45, RRN 46-57, response code 58-59, then ESC-separated fields from 60.
TAuthResult ParseAuthResult(const std::string& Data) {
  TAuthResult r;
  r.OpretionType = Copy(Data, 1, 1);
  // "000000012345" gives 123.45, and an unreadable amount gives 0.
  r.Amount = static_cast<double>(Number(Copy(Data, 2, 12), 0)) / 100.0;
  r.CurrencyCode = Copy(Data, 14, 3);
  // Each unreadable part takes its default: year 1900, and 1 for the others.
  int year = static_cast<int>(Number(Copy(Data, 17, 4), 1900));
  int month = static_cast<int>(Number(Copy(Data, 21, 2), 1));
  int day = static_cast<int>(Number(Copy(Data, 23, 2), 1));
  int hour = static_cast<int>(Number(Copy(Data, 25, 2), 1));
  int minute = static_cast<int>(Number(Copy(Data, 27, 2), 1));
  int second = static_cast<int>(Number(Copy(Data, 29, 2), 1));
  // A date or time that does not exist falls back to its defaults.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against its month's length, with a 29th of February only in leap years.
  // Year 0, read from "0000", also falls back to 01.01.1900.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) {
    year = 1900;
    month = 1;
    day = 1;
  }
  // A single bad part resets all three to 01:01:01.
  if (hour > 23 || minute > 59 || second > 59) hour = minute = second = 1;
  char year_text[16];
  std::snprintf(year_text, sizeof year_text, "%04d", year);
  // Always 19 characters, since every part fits two digits and the year fits four.
  r.DateTime = Two(day) + "." + Two(month) + "." + year_text + " " + Two(hour) + ":" + Two(minute) + ":" + Two(second);
  r.MerchantID = Copy(Data, 31, 15);
  r.RRN = Copy(Data, 46, 12);
  r.RespCode = Copy(Data, 58, 2);
  // At most 500 characters of the variable fields are read.
  std::string tail = Copy(Data, 60, 500);
  // Fields in order: auth code, card text (number "=" expiry), card type, message. The null slot
  // sends the card text into the local card.
  std::string* fields[] = {&r.AuthCode, nullptr, &r.CardType, &r.Msg};
  std::string card;
  size_t pos = 0;
  bool complete = true;
  for (std::string* f : fields) {
    const size_t esc = tail.find(kEsc, pos);
    // A missing separator stops the reading: the fields before it are set, and the rest,
    // AdditionalInfo included, stay empty.
    if (esc == std::string::npos) {
      complete = false;
      break;
    }
    (f ? *f : card) = tail.substr(pos, esc - pos);
    pos = esc + 1;
  }
  if (complete) r.AdditionalInfo = tail.substr(pos);
  const size_t eq = card.find('=');
  // Splits only when something follows the first '='; a text ending in '=' keeps the whole of it,
  // '=' included, as the PAN.
  if (eq != std::string::npos && eq + 1 < card.size()) {
    r.PAN = card.substr(0, eq);
    r.CardExpiryDate = card.substr(eq + 1);
  } else {
    r.PAN = card;
  }
  std::string type;
  // Every '*' is removed before trimming, so the type never holds one.
  for (char c : r.CardType)
    if (c != '*') type += c;
  r.CardType = Trim(type);
  return r;
}

std::vector<TCloseShiftResult> ParseShiftTotals(const std::string& Data) {
  std::vector<TCloseShiftResult> out;
  // Only whole records are read; a trailing partial record is dropped, so the count is Data.size()
  // / 18.
  for (size_t at = 0; at + 18 <= Data.size(); at += 18) {
    const std::string rec = Data.substr(at, 18);
    TCloseShiftResult r;
    // Record: code at 1, five-digit count at 2-6 (-1 when unreadable), 12-digit kopecks at 7-18.
    r.Code = Upper(rec[0]);
    r.Count = static_cast<int32_t>(Number(rec.substr(1, 5), -1));
    r.Amount = static_cast<double>(Number(rec.substr(6, 12), 0)) / 100.0;
    for (const TOperName& n : kOperNames)
      if (n.Code == r.Code) {
        r.Name = n.Name;
        r.NameRus = n.NameRus;
        r.IsFinance = n.IsFinance;
      }
    out.push_back(r);
  }
  return out;
}

int64_t SettledKopecks(const std::vector<TCloseShiftResult>& Totals) {
  int64_t sum = 0;
  for (const TCloseShiftResult& r : Totals) {
    if (!r.IsFinance) continue;
    // Rounds back to whole kopecks, so 123.45 rubles gives 12345 even when the double lands just
    // below it.
    const auto kopecks = static_cast<int64_t>(std::nearbyint(r.Amount * 100.0));
    // Credit "4" and Online Credit "K" are subtracted: a Sale of 1000.00 and a Credit of 250.00
    // give 75000.
    sum += r.Code == '4' || r.Code == 'K' ? -kopecks : kopecks;
  }
  return sum;
}

// Adds the Count of the financial records only.
int64_t FinanceCount(const std::vector<TCloseShiftResult>& Totals) {
  int64_t count = 0;
  for (const TCloseShiftResult& r : Totals)
    if (r.IsFinance) count += r.Count;
  return count;
}

std::string ErrorDescription(const std::string& Code) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"00", "Ok"},
      {"01", "Incorrect message format"},
      {"02", "Invalid data length"},
      {"03", "Invalid operation class"},
      {"04", "Invalid operation code"},
      {"05", "Invalid amount"},
      {"06", "Invalid TID value"},
      {"07", "EFT connection error"},
      {"08", "Invalid commands sequence"},
      {"09", "Host connection error"},
      {"10", "Must do upload"},
      {"11", "Transaction list is empty"},
      {"12", "DHCP Error"},
      {"13", "No ethernet link"},
      {"14", "Transaction not allowed"},
      {"15", "Low battery charge"},
      {"16", "Encryption error"},
      {"A1", "Abort operation"},
      {"E1", "Common error"},
      {"E2", "Card reading has been cancelled"},
      {"E3", "Timeout reading of the card"},
      {"E4", "PIN entering has been cancelled"},
      {"E5", "PIN entering timeout"},
      {"E6", "Operation cancelled after all data collection"},
      {"E7", "Bad card count exceeded"},
      {"E8", "Chip card error"},
      {"E9", "Chip card removed"},
      {"EA", "Contactless card error"}};
  // Exact, case-sensitive match.
  for (const auto& t : kTexts)
    if (Code == t.first) return t.second;
  return std::string();
}

std::string ResultText(int32_t Result) {
  // 0 (more lines follow) and 9 (done) have no text, because DoCommand takes both as normal.
  switch (Result) {
    case -1: return "Потеря связи с POS-терминалом";
    case 1: return "Не задано pvSelf";
    case 2: return "Зарезервировано";
    case 3: return "Недопустимая команда";
    case 4: return "Не разрешенная комбинация параметров";
    case 5: return "Не завершенная сессия с предыдущим TId";
    case 6: return "Сбой задания необходимых коммуникаций";
    case 7: return "Параллельный вызов (Запрещено)";
    case 8: return "Сбой запуска";
    case 10: return "Не успешное завершение последовательности";
    default: return std::string();
  }
}

std::string MaskAnswerLine(const std::string& Line) {
  // Only "60" lines longer than the 14-character header plus the 59 fixed data characters are
  // masked. The ESC found from index 73 ends the auth code, so the card field begins after it.
  if (Line.compare(0, 2, "60") != 0 || Line.size() <= 14 + 59) return Line;
  const size_t tail = 14 + 59;
  const size_t first = Line.find(kEsc, tail);
  if (first == std::string::npos) return Line;
  // The card field ends at the next ESC or at the end of the line.
  size_t end = Line.find(kEsc, first + 1);
  if (end == std::string::npos) end = Line.size();
  const size_t eq = Line.find('=', first + 1);
  // The number ends at '=' when the '=' lies inside the field.
  const size_t pan_end = eq < end ? eq : end;
  const size_t from = first + 1;
  // Numbers of eight characters or fewer are left as they are.
  if (pan_end - from <= 8) return Line;
  std::string out = Line;
  // Keeps four characters at each end: a 16-digit number shows 4 and 4, with 8 stars between them.
  for (size_t i = from + 4; i < pan_end - 4; ++i) out[i] = '*';
  // The expiry date goes with the card number.
  for (size_t i = pan_end + 1; i < end && eq < end; ++i) out[i] = '*';
  return out;
}

}  // namespace tp::microbridge
