#pragma once
// A document of the register's fiscal storage, as command BB hands it out:
// its type and its bytes as hexadecimal text. Parsing reads only what the
// layout of the type gives and never reads beyond the bytes it got.
#include <cstdint>
#include <string>

namespace tp::alfa {

// The answer of command BB.
struct TFNDocData {
  uint8_t DocType = 0;
  std::string DocData;  // hexadecimal digits
  bool Error = true;
};

class TFNData {
 public:
  // False when a digit of the expected pairs is no hexadecimal digit (then
  // nothing is parsed) or when the bytes do not parse.
  bool GetDocumentData(uint8_t DocType, const std::string& HEXDocData);
  // True when the type is one of the layout's and the document is long enough for it.
  bool GetDocumentData(uint8_t DocType, const uint8_t* Data, size_t Size);

  uint8_t TLVDocType = 0;
  std::string TLVDocTypeStr() const;
  double DocTime = 0;  // days since 1899-12-30; 0 when the date or time is impossible
  int32_t DocNum = 0;
  std::string DocFP;  // ten digits at least
  uint8_t DocOperationType = 0;
  int64_t DocSumm = 0;  // kopecks
  std::string INN;      // 8-bit text, trimmed
  std::string RegNum;   // likewise
  uint8_t TaxSystem = 0;
  uint8_t WorkMode = 0;
  uint8_t ReRegReason = 0;
  uint16_t ShiftNum = 0;
  uint32_t UnsendDocCount = 0;
  double UnsendDocDate = 0;
  uint8_t OpenDocType = 0;
  std::string OpenDocTypeStr() const;
};

// The days since 1899-12-30 of a date and time; 0 when either is impossible.
double EncodeDocDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second);

}  // namespace tp::alfa
