#pragma once
// The in-memory row store a query result is loaded into, its field
// descriptions, and the date-time form of the stored dates.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tp {

// Failures of the SQLite connection and the datasets; what() is the message,
// Code() SQLite's extended result code when the failure is SQLite's own (else 0).
class ESQLiteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ESQLiteError(const std::string& what, int code) : std::runtime_error(what), FCode(code) {}
  int Code() const { return FCode; }

 private:
  int FCode = 0;
};

// A local date and time as days since 1899-12-30 with the time of day as the
// fraction (before that day the value is negative and the fraction still
// counts forward from midnight). Databases store them as local-time texts
// "yyyy-mm-dd hh:nn:ss".
using TDateTime = double;

// The TDateTime of a calendar date and time; the parts are not checked.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int ms = 0);
// Reads "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" or "hh:nn[:ss[.zzz]]"
// (a time alone is on day 0); nothing when the text is not a valid date or time.
std::optional<TDateTime> ParseSQLDateTime(std::string_view text);
// "yyyy-mm-dd hh:nn:ss", "yyyy-mm-dd" and "hh:nn:ss" (rounded to the millisecond, then cut to the second).
std::string FormatSQLDateTime(TDateTime value);
std::string FormatSQLDate(TDateTime value);
std::string FormatSQLTime(TDateTime value);

enum TFieldType {
  ftUnknown, ftSmallint, ftInteger, ftByte, ftBoolean, ftFloat, ftCurrency, ftDate, ftTime,
  ftDateTime, ftLargeint, ftWideString, ftBlob, ftWideMemo
};

inline bool IsIntegerFieldType(TFieldType t) {
  return t == ftSmallint || t == ftInteger || t == ftByte || t == ftLargeint;
}
inline bool IsFloatFieldType(TFieldType t) { return t == ftFloat || t == ftCurrency; }
inline bool IsDateFieldType(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }
// Kept as bytes in the records' pool (text in UTF-8, blobs as they are).
inline bool IsTextFieldType(TFieldType t) { return t == ftWideString || t == ftWideMemo || t == ftBlob; }

// Width of a field's slot in a row: integers (all widths), Booleans, numbers
// and dates take 8 bytes; texts and blobs a reference of 16 bytes into the
// records' pool. Values are stored whole: integers at 64 bits, texts at
// full length.
constexpr int kScalarSlotBytes = 8;
constexpr int kTextSlotBytes = 16;
inline int SlotBytes(TFieldType t) { return IsTextFieldType(t) ? kTextSlotBytes : kScalarSlotBytes; }

// One result column.
struct TFieldInfo {
  std::string FieldName;          // unique within the result
  bool isNameSet = false;         // later names are ignored
  std::string OriginalFieldName;  // the column name as the query gave it
  TFieldType FieldType = ftUnknown;
  int Size = -1;                  // characters of a text; first number of a numeric declaration
  int Precision = -1;             // second number of a numeric declaration, 15 when absent
  int Bytes = 0;                  // width of the slot
  int Offset = 0;                 // position of the slot in a row
  bool isActual = false;          // the type came from a declaration, a type marker or a value
};

class TFieldsInfo {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TFieldInfo& operator[](int i) { return FItems[static_cast<size_t>(i)]; }
  const TFieldInfo& operator[](int i) const { return FItems[static_cast<size_t>(i)]; }

  TFieldInfo& Add();
  TFieldInfo& Insert(int index);
  void Clear();

  // Names the field once: `name` itself, or while that is taken (letter case
  // ignored) `base` + "_1", "_2", ...; later calls for the same field do nothing.
  void SetFieldName(int index, const std::string& name, const std::string& base);
  // Index of the field of that name, letter case ignored; -1 when none.
  int IndexOf(const std::string& name) const;
  const std::vector<std::string>& FieldsNames() const { return FFieldsNames; }

  // Lays the slots out one after another (Offset) and recomputes the sizes.
  void UpdateOffsets();
  int DataSize() const { return FDataSize; }
  int BufferSize() const { return FDataSize + Count(); }  // slots, then one null flag per field

 private:
  std::vector<TFieldInfo> FItems;
  std::vector<std::string> FFieldsNames;
  std::vector<std::string> FFoldedNames;  // lower-cased FieldsNames, for lookups
  int FDataSize = 0;
};

// The rows of a result, each laid out by FieldsInfo: the slots at their
// Offset, then one null flag byte per field (1 = null). A null slot is zero.
// Rows live in fixed blocks and texts in pool blocks, so nothing is copied
// or moved as the result grows. Cleared blocks go back to a small
// process-wide reserve (at most 16 MB) that the next results take first.
class TRecords {
 public:
  TFieldsInfo FieldsInfo;

  TRecords() = default;
  ~TRecords() { Clear(); }
  TRecords(const TRecords&) = delete;
  TRecords& operator=(const TRecords&) = delete;

  size_t Count() const { return FCount; }
  // Appends a zero-filled row; the layout is fixed by the first row.
  size_t Add();
  // Appends a row whose slots and null flags the caller writes, every one.
  size_t AddUnfilled();
  // Removes all rows and all field descriptions.
  void Clear();

  bool IsNull(size_t row, int field) const { return Row(row)[FDataSize + field] != 0; }
  std::int64_t GetInt(size_t row, int field) const { return Load<std::int64_t>(row, field); }
  double GetDouble(size_t row, int field) const { return Load<double>(row, field); }
  std::string_view GetText(size_t row, int field) const { return SlotText(Row(row) + FieldsInfo[field].Offset); }

  void SetNull(size_t row, int field) { Row(row)[FDataSize + field] = 1; }
  void SetInt(size_t row, int field, std::int64_t v) { PutInt(Slot(row, field), v); }
  void SetDouble(size_t row, int field, double v) { PutDouble(Slot(row, field), v); }
  void SetText(size_t row, int field, const void* data, size_t length) { PutText(Slot(row, field), data, length); }

  // Reading and loading a row without lookups: a field's slot is
  // RowData(row) + its Offset, its null flag RowData(row)[DataSize + field].
  unsigned char* RowData(size_t row) { return Row(row); }
  const unsigned char* RowData(size_t row) const { return Row(row); }
  static std::int64_t SlotInt(const unsigned char* slot) { return Read<std::int64_t>(slot); }
  static double SlotDouble(const unsigned char* slot) { return Read<double>(slot); }
  static std::string_view SlotText(const unsigned char* slot) {
    const TextRef r = Read<TextRef>(slot);
    return std::string_view(r.data, r.length);
  }
  static void PutInt(unsigned char* slot, std::int64_t v) { std::memcpy(slot, &v, sizeof v); }
  static void PutDouble(unsigned char* slot, double v) { std::memcpy(slot, &v, sizeof v); }
  // A slot referring to bytes that someone else keeps alive.
  static void PutTextRef(unsigned char* slot, const char* data, size_t length) {
    const TextRef r{data, length};
    std::memcpy(slot, &r, sizeof r);
  }
  void PutText(unsigned char* slot, const void* data, size_t length) {
    TextRef r{FPoolNext, length};
    if (length > FPoolLeft) r.data = NewPoolBlock(length);
    if (length) std::memcpy(const_cast<char*>(r.data), data, length);
    if (r.data == FPoolNext) {
      FPoolNext += length;
      FPoolLeft -= length;
    }
    std::memcpy(slot, &r, sizeof r);
  }

 private:
  struct TextRef {
    const char* data;
    std::uint64_t length;
  };
  static_assert(sizeof(TextRef) == kTextSlotBytes);

  unsigned char* Row(size_t row) { return FRowBlocks[row >> FRowShift] + (row & FRowMask) * FRowSize; }
  const unsigned char* Row(size_t row) const { return FRowBlocks[row >> FRowShift] + (row & FRowMask) * FRowSize; }
  template <class T>
  static T Read(const unsigned char* slot) {
    T v;
    std::memcpy(&v, slot, sizeof(T));
    return v;
  }
  template <class T>
  T Load(size_t row, int field) const {
    return Read<T>(Row(row) + FieldsInfo[field].Offset);
  }
  unsigned char* Slot(size_t row, int field) { return Row(row) + FieldsInfo[field].Offset; }
  // Room for `length` bytes: a new current block, or a block of its own for
  // a long text (the current block stays current). Returns where to copy.
  const char* NewPoolBlock(size_t length);

  std::vector<unsigned char*> FRowBlocks;   // reserve-sized unless a row is larger
  std::vector<unsigned char*> FPoolBlocks;  // reserve-sized
  std::vector<std::unique_ptr<char[]>> FLongTexts;
  bool FLargeRows = false;
  const char* FPoolNext = nullptr;
  size_t FPoolLeft = 0;
  size_t FCount = 0;
  size_t FRowSize = 0;
  size_t FRowShift = 0;  // rows per block = 1 << FRowShift
  size_t FRowMask = 0;
  int FDataSize = 0;
};

}  // namespace tp
