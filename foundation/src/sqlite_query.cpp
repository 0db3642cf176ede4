#include "foundation/sqlite_query.h"

#include <charconv>
#include <cmath>

namespace tp {
namespace {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Up to 15 significant digits, "." as separator, exponent as "E20" / "E-7".
std::string FloatText(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exp = s.substr(e + 1);
  const bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return s.substr(0, e) + "E" + (neg ? "-" : "") + exp;
}

double RoundTo4(double v) { return std::nearbyint(v * 10000.0) / 10000.0; }

std::int64_t RoundToInt64(double v) {
  const double r = std::nearbyint(v);
  if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
    throw ESQLiteError("'" + FloatText(v) + "' is not a valid integer value");
  return static_cast<std::int64_t>(r);
}

}  // namespace

// ---- TField

TField::TField(const TGCustomDataset* dataset, int index)
    : FDataSet(dataset),
      FIndex(index),
      FType(dataset->Records().FieldsInfo[index].FieldType),
      FOffset(dataset->Records().FieldsInfo[index].Offset),
      FNullAt(dataset->Records().FieldsInfo.DataSize() + index) {}

const std::string& TField::FieldName() const { return Info().FieldName; }
TFieldType TField::DataType() const { return FType; }

int TField::Size() const {
  const TFieldInfo& f = Info();
  return f.FieldType == ftWideString ? std::max(f.Size, 0) : 0;
}

std::string TField::AsString() const {
  const unsigned char* slot = Slot();
  if (!slot) return std::string();
  if (IsTextFieldType(FType)) return std::string(Text(slot));
  if (IsIntegerFieldType(FType)) return std::to_string(TRecords::SlotInt(slot));
  switch (FType) {
    case ftBoolean: return TRecords::SlotInt(slot) ? "True" : "False";
    case ftFloat: return FloatText(TRecords::SlotDouble(slot));
    case ftCurrency: return FloatText(RoundTo4(TRecords::SlotDouble(slot)));
    case ftDate: return FormatSQLDate(TRecords::SlotDouble(slot));
    case ftTime: return FormatSQLTime(TRecords::SlotDouble(slot));
    case ftDateTime: return FormatSQLDateTime(TRecords::SlotDouble(slot));
    default: return std::string();
  }
}

std::int64_t TField::AsInteger() const {
  const unsigned char* slot = Slot();
  if (!slot) return 0;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return TRecords::SlotInt(slot);
  if (IsTextFieldType(FType)) {
    const std::string_view s = TrimView(Text(slot));
    std::int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (!s.empty() && *b == '+') ++b;
    auto res = std::from_chars(b, e, v);
    if (s.empty() || res.ec != std::errc() || res.ptr != e)
      throw ESQLiteError("'" + std::string(Text(slot)) + "' is not a valid integer value");
    return v;
  }
  return RoundToInt64(TRecords::SlotDouble(slot));
}

double TField::AsFloat() const {
  const unsigned char* slot = Slot();
  if (!slot) return 0;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return static_cast<double>(TRecords::SlotInt(slot));
  if (IsTextFieldType(FType)) {
    const std::string_view s = TrimView(Text(slot));
    double v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (!s.empty() && *b == '+') ++b;
    auto res = std::from_chars(b, e, v);
    if (s.empty() || res.ec != std::errc() || res.ptr != e)
      throw ESQLiteError("'" + std::string(Text(slot)) + "' is not a valid floating point value");
    return v;
  }
  return TRecords::SlotDouble(slot);
}

double TField::AsCurrency() const { return RoundTo4(AsFloat()); }

bool TField::AsBoolean() const {
  const unsigned char* slot = Slot();
  if (!slot) return false;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return TRecords::SlotInt(slot) != 0;
  if (IsTextFieldType(FType)) {
    const std::string_view s = Text(slot);
    return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
  }
  return TRecords::SlotDouble(slot) != 0;
}

TDateTime TField::AsDateTime() const {
  const unsigned char* slot = Slot();
  if (!slot) return 0;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return static_cast<double>(TRecords::SlotInt(slot));
  if (IsTextFieldType(FType)) {
    const std::string_view s = Text(slot);
    if (std::optional<TDateTime> v = ParseSQLDateTime(s)) return *v;
    throw ESQLiteError("'" + std::string(s) + "' is not a valid date and time");
  }
  return TRecords::SlotDouble(slot);
}

// ---- TGCustomDataset

void TGCustomDataset::RequireActive() const {
  if (!FActive) throw ESQLiteError("Cannot perform this operation on a closed dataset");
}

void TGCustomDataset::Open() {
  if (FActive) return;
  FIndex = -1;
  FRecords.Clear();
  try {
    DoOpen();
  } catch (...) {
    FRecords.Clear();
    throw;
  }
  FFields.clear();
  const int n = FRecords.FieldsInfo.Count();
  FFields.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) FFields.emplace_back(this, i);
  FActive = true;
  First();
}

void TGCustomDataset::Close() {
  FActive = false;
  FFields.clear();
  FRecords.Clear();
  FIndex = -1;
  FEof = FBof = true;
}

void TGCustomDataset::Refresh() {
  Close();
  Open();
}

bool TGCustomDataset::Accepts(int index) {
  if (!FFiltered || !OnFilterRecord) return true;
  const int saved = FIndex;
  FIndex = index;
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (...) {
    FIndex = saved;
    throw;
  }
  FIndex = saved;
  return accept;
}

int TGCustomDataset::Seek(int from, int step) {
  for (int i = from; i >= 0 && i < RecordCount(); i += step)
    if (Accepts(i)) return i;
  return -1;
}

void TGCustomDataset::First() {
  RequireActive();
  FIndex = Seek(0, 1);
  FBof = true;
  FEof = FIndex < 0;
}

void TGCustomDataset::Last() {
  RequireActive();
  FIndex = Seek(RecordCount() - 1, -1);
  FEof = true;
  FBof = FIndex < 0;
}

void TGCustomDataset::Next() {
  RequireActive();
  if (FEof) return;
  const int next = Seek(FIndex + 1, 1);
  if (next < 0) {
    FEof = true;
  } else {
    FIndex = next;
    FBof = false;
  }
}

void TGCustomDataset::Prior() {
  RequireActive();
  if (FBof) return;
  const int prev = FIndex > 0 ? Seek(FIndex - 1, -1) : -1;
  if (prev < 0) {
    FBof = true;
  } else {
    FIndex = prev;
    FEof = false;
  }
}

void TGCustomDataset::SetRecNo(int n) {
  if (!FActive || n < 1 || n > RecordCount()) return;
  FIndex = n - 1;
  FEof = FBof = false;
}

TField* TGCustomDataset::FindField(const std::string& name) {
  const int i = FRecords.FieldsInfo.IndexOf(name);
  return i < 0 || i >= FieldCount() ? nullptr : &FFields[static_cast<size_t>(i)];
}

TField& TGCustomDataset::FieldByName(const std::string& name) {
  TField* f = FindField(name);
  if (!f) throw ESQLiteError("Field '" + name + "' not found");
  return *f;
}

void TGCustomDataset::SetFiltered(bool value) {
  if (FFiltered == value) return;
  FFiltered = value;
  if (FActive) First();
}

// ---- TGDataSet

void TGDataSet::DoOpen() {
  if (!FDatabase) throw ESQLiteError("No connect to DB");
  if (!FDatabase->Connected()) throw ESQLiteError("Not connected");
  if (TrimView(FSelectSQL).empty()) throw ESQLiteError("Open: Not assigned select SQL statement");
  FDatabase->FetchAll(FSelectSQL, FRecords, FParams);
}

bool TGQuery::ExecSQL() {
  if (!Database()) throw ESQLiteError("No connect to DB");
  return Database()->ExecSQL(SQL(), Params());
}

}  // namespace tp
