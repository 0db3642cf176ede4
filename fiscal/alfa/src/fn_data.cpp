/*
 * Decodes stored document records, given as raw bytes or as a hex string, into TFNData fields, and
 * maps the numeric document codes to display names. The hex form is turned into bytes and handed
 * to the byte form. The byte form reads a common 13-byte head (five date bytes, a four-byte number
 * and a four-byte fiscal sign) and then fields chosen by document type. Multi-byte numbers are
 * little-endian. Dates become a day count with the time of day as a fraction.
 */
#include "alfa/fn_data.h"

#include <string_view>
#include <vector>

#include "alfa/alfa_frame.h"

namespace tp::alfa {
namespace {

// Reads n bytes with p[0] as the lowest byte. The loop starts at the last byte and shifts each
// earlier byte in below it, so 39 30 00 00 gives 0x3039 = 12345. An n above 8 would shift the
// first bytes out.
uint64_t LittleEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Copies the field and strips spaces, NULs, tabs and line ends from both ends. The explicit length
// 5 is what keeps the NUL in the set, because a plain literal would stop before it. A field made
// only of such bytes gives an empty string.
std::string Trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  const size_t b = s.find_first_not_of(std::string_view(" \0\t\r\n", 5));
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(std::string_view(" \0\t\r\n", 5));
  return s.substr(b, e - b + 1);
}

// Takes five bytes: the year offset from 2000, then month, day, hour and minute. Seconds are taken
// as zero, and an impossible date makes the result 0.
double DocDate(const uint8_t* p) { return EncodeDocDateTime(2000 + p[0], p[1], p[2], p[3], p[4], 0); }

}  // namespace

// Returns 0 for any out-of-range part, including a day past the month's end, so 0 stands for no
// date. Otherwise it returns the day count plus the time as a fraction of a day; for example,
// 10:30 adds 37800/86400 = 0.4375.
double EncodeDocDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return 0;
  const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  if (Day > kDays[Month - 1] + (Month == 2 && leap ? 1 : 0)) return 0;
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59) return 0;
  // Days from the civil date (proleptic Gregorian), counted from 1899-12-30.
  const int y = Year - (Month <= 2 ? 1 : 0);
  // Counts the year from March so that the leap day falls last, which is why January and February
  // belong to the previous y. Year is at least 1 here, so y is never negative and the divisions
  // need no floor.
  const int era = y / 400;
  const int yoe = y - era * 400;
  // Gives the day of the March-based year. Months shift so that March is 0 and February is 11, and
  // (153*m+2)/5 gives the days before month m. January is m = 10, with 306 days before its first
  // day.
  const int doy = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days_since_epoch = static_cast<long>(era) * 146097 + doe - 719468;  // 1970-01-01 = 0
  // Adding 25569 moves the count from the zero of the line above to the zero named in the comment
  // before the algorithm.
  const double days = static_cast<double>(days_since_epoch + 25569);
  return days + (Hour * 3600 + Minute * 60 + Second) / 86400.0;
}

// An odd last character is ignored. Any pair with a non-hex character rejects the whole string
// before anything is parsed, which leaves the fields untouched.
bool TFNData::GetDocumentData(uint8_t DocType, const std::string& HEXDocData) {
  const size_t count = HEXDocData.size() / 2;
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    const int hi = HexDigit(HEXDocData[2 * i]), lo = HexDigit(HEXDocData[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return GetDocumentData(DocType, bytes.data(), bytes.size());
}

// TLVDocType is stored even when the record is then refused. Type 7 and records under 13 bytes
// stop before any field is set. Past that point the head fields are filled even if the type's
// length check fails or the type is unknown.
bool TFNData::GetDocumentData(uint8_t DocType, const uint8_t* Data, size_t Size) {
  TLVDocType = DocType;
  if (DocType == 7 || Size < 13) return false;
  DocTime = DocDate(Data);
  DocNum = static_cast<int32_t>(LittleEndian(Data + 5, 4));
  DocFP = std::to_string(LittleEndian(Data + 9, 4));
  // Pads the fiscal sign to ten digits: 12345 becomes 0000012345, while 0xFFFFFFFF already has ten
  // digits.
  if (DocFP.size() < 10) DocFP.insert(0, 10 - DocFP.size(), '0');
  switch (DocType) {
    case 1:
    case 6:
    case 11: {
      // Each length is one past the last byte read. Type 1 reads up to byte 46, type 6 stops after
      // the registration number at byte 44, and type 11 adds byte 47.
      const size_t need = DocType == 1 ? 47 : DocType == 6 ? 45 : 48;
      if (Size < need) return false;
      INN = Trimmed(Data + 13, 12);
      RegNum = Trimmed(Data + 25, 20);
      if (DocType != 6) {
        TaxSystem = Data[45];
        WorkMode = Data[46];
      }
      if (DocType == 11) ReRegReason = Data[47];
      return true;
    }
    case 2:
    case 5:
      if (Size < 15) return false;
      ShiftNum = static_cast<uint16_t>(LittleEndian(Data + 13, 2));
      return true;
    case 3:
    case 4:
    case 31:
    case 41:
      if (Size < 19) return false;
      DocOperationType = Data[13];
      // The operation type sits in byte 13 and a five-byte amount in bytes 14 to 18, hence the
      // 19-byte minimum.
      DocSumm = static_cast<int64_t>(LittleEndian(Data + 14, 5));
      return true;
    case 21:
      if (Size < 22) return false;
      UnsendDocCount = static_cast<uint32_t>(LittleEndian(Data + 13, 4));
      // The count fills bytes 13 to 16 and a five-byte date fills bytes 17 to 21, hence 22.
      UnsendDocDate = DocDate(Data + 17);
      return true;
    default:
      return false;
  }
}

std::string TFNData::TLVDocTypeStr() const {
  switch (TLVDocType) {
    case 1: return "Отчет о регистрации";
    case 2: return "Отчет об открытии смены";
    case 3: return "Кассовый чек";
    case 4: return "Бланк строгой отчетности";
    case 5: return "Отчет о закрытии смены";
    case 6: return "Отчет о закрытии фискального накопителя";
    case 7: return "Подтверждение оператора";
    case 11: return "Отчет об изменении параметров регистрации";
    case 21: return "Отчет о текущем состоянии расчетов";
    case 31: return "Кассовый чек коррекции";
    case 41: return "Бланк строгой отчетности коррекции";
    default: return "Не известный тип документа";
  }
}

std::string TFNData::OpenDocTypeStr() const {
  switch (OpenDocType) {
    case 0: return "Нет открытого документа";
    case 1: return "Отчёт о регистрации ККТ";
    case 2: return "Отчёт об открытии смены";
    case 4: return "Кассовый чек";
    case 8: return "Отчёт о закрытии смены";
    case 16: return "отчёт о закрытии фискального режима";
    case 17: return "Бланк строкой отчетности";
    case 18: return "Отчет об изменении параметров регистрации ККТ в связи с заменой ФН";
    case 19: return "Отчет об изменении параметров регистрации ККТ";
    case 20: return "Кассовый чек коррекции";
    case 21: return "БСО коррекции";
    case 23: return "Отчет о текущем состоянии расчетов";
    default: return "Не известный тип документа";
  }
}

}  // namespace tp::alfa
