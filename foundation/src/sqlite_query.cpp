/*
 * Implements an in-memory dataset over rows fetched all at once, with typed fields, calculated and
 * lookup fields, filtering, navigation, edit and insert states, and blob streams. TGCustomDataset
 * owns the row store FRecords and one active buffer FActiveBuf; a TRecordBuffer holds the row
 * bytes, then a 12-byte info block with the row index and a bookmark flag, then the
 * calculated-field slots, and its Texts list backs text written into it. TField reads go through
 * ActiveRecord, which chooses the buffer for the current state (browse, edit, calculation, filter
 * or a temporary row view), and writes go through WriteSlot or StoreBlob. Post hands the active
 * buffer to WriteRecordBuffer, then Resync reloads from the stored rows; TGDataSet fills rows from
 * its database's FetchAll.
 */
#include "foundation/sqlite_query.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

namespace tp {
namespace {

// Same blank rule as the trim in the database code, but returns a view into the input with no
// copy.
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
  // General format at 15 digits picks fixed or scientific form, e.g. 0.1 gives "0.1", 1e20 gives
  // "1e+20" and 1.5e-7 gives "1.5e-07"; the code below rewrites the last two as "1E20" and
  // "1.5E-7".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exp = s.substr(e + 1);
  const bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  // Drops the exponent's leading zeros but keeps at least one digit; the min clamps npos when
  // every digit is zero.
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return s.substr(0, e) + "E" + (neg ? "-" : "") + exp;
}

// Uses the current rounding mode, by default to nearest with ties to even, e.g. 1.23456 becomes
// 12345.6, rounds to 12346, and returns 1.2346.
double RoundTo4(double v) { return std::nearbyint(v * 10000.0) / 10000.0; }

std::int64_t RoundToInt64(double v) {
  const double r = std::nearbyint(v);
  // The upper bound is exclusive because 2^63 does not fit in int64 while -2^63 does; NaN and
  // infinities fail isfinite. E.g. 2.5 rounds to 2 in the default mode, while 1e19 throws.
  if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
    throw ESQLiteError("'" + FloatText(v) + "' is not a valid integer value");
  return static_cast<std::int64_t>(r);
}



std::int64_t ParseInteger(std::string_view text) {
  const std::string_view s = TrimView(text);
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars rejects a leading '+', so one is stepped over; blanks around the number are already
  // trimmed, and the error text quotes the untrimmed input.
  if (!s.empty() && *b == '+') ++b;
  auto res = std::from_chars(b, e, v);
  if (s.empty() || res.ec != std::errc() || res.ptr != e)
    throw ESQLiteError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

double ParseFloat(std::string_view text) {
  const std::string_view s = TrimView(text);
  double v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && *b == '+') ++b;
  // from_chars is locale-independent, so '.' is the only decimal separator whatever the process
  // locale; a lone "+" or trailing characters throw.
  auto res = std::from_chars(b, e, v);
  if (s.empty() || res.ec != std::errc() || res.ptr != e)
    throw ESQLiteError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

// Time stamps: days since 0001-01-01 (plus one) and milliseconds of the day.
constexpr std::int64_t kDateDelta = 693594;
constexpr std::int64_t kMSecsPerDay = 86400000;

void ToTimeStamp(TDateTime dt, std::int32_t* date, std::int32_t* time) {
  // Rounds to whole milliseconds first, e.g. dt 1.5 gives 129600000 ms, so date is kDateDelta + 1
  // and time 43200000. For negative dt the division truncates toward zero and time keeps the
  // absolute remainder: -1.25 gives date kDateDelta - 1 and time 21600000.
  const std::int64_t ms = std::llround(dt * static_cast<double>(kMSecsPerDay));
  *date = static_cast<std::int32_t>(kDateDelta + ms / kMSecsPerDay);
  *time = static_cast<std::int32_t>((ms < 0 ? -ms : ms) % kMSecsPerDay);
}

TDateTime FromTimeStamp(std::int64_t date, std::int64_t time) {
  const double days = static_cast<double>(date - kDateDelta);
  const double frac = static_cast<double>(time) / static_cast<double>(kMSecsPerDay);
  // Days before kDateDelta subtract the fraction, matching ToTimeStamp's sign rule: (kDateDelta -
  // 1, 21600000) gives -1 - 0.25 = -1.25.
  return days < 0 ? days - frac : days + frac;
}

// The value in the form a field of `type` keeps it; an unreadable text raises.
TFieldValue ConvertValue(TFieldType type, const TFieldValue& v) {
  // A null value stays null for every field type.
  if (std::holds_alternative<std::nullptr_t>(v)) return v;
  if (IsTextFieldType(type)) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return FloatText(*d);
    return v;
  }
  // Booleans are kept as 0/1 integers; text becomes true only when it starts with T, t, Y or y, so
  // "1" is false for a boolean field, while for integer fields text must parse fully or
  // ParseInteger throws.
  if (IsIntegerFieldType(type) || type == ftBoolean) {
    std::int64_t r = 0;
    if (const auto* i = std::get_if<std::int64_t>(&v)) r = *i;
    else if (const auto* d = std::get_if<double>(&v)) r = RoundToInt64(*d);
    else if (type == ftBoolean) {
      const std::string& t = std::get<std::string>(v);
      r = !t.empty() && (t[0] == 'T' || t[0] == 't' || t[0] == 'Y' || t[0] == 'y');
    } else {
      r = ParseInteger(std::get<std::string>(v));
    }
    return type == ftBoolean ? std::int64_t{r != 0} : r;
  }
  // The remaining types (float, currency and date/time) are stored as doubles: numbers pass
  // through as doubles, text is parsed as a date for date types and as a float otherwise.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  const std::string& t = std::get<std::string>(v);
  if (IsDateFieldType(type)) {
    if (std::optional<TDateTime> dt = ParseSQLDateTime(t)) return *dt;
    throw ESQLiteError("'" + t + "' is not a valid date and time");
  }
  return ParseFloat(t);
}

// Bytes of a text cut to at most `room`, not inside a UTF-8 sequence.
size_t Utf8Cut(std::string_view s, size_t room) {
  // s[room] is read only when the text is longer than room, so the index is in bounds.
  if (s.size() <= room) return s.size();
  size_t n = room;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::function<void(const std::exception&)>& ExceptionHandler() {
  // One handler serves every dataset; a function-local static exists before its first use,
  // whatever the order in which statics are initialized.
  static std::function<void(const std::exception&)> handler;
  return handler;
}

// Bytes between the row data and the calculated slots: a 4-byte row index, a 1-byte bookmark flag,
// and zero padding.
constexpr int kRecordInfoSize = 12;

}  // namespace

void SetDatasetExceptionHandler(std::function<void(const std::exception&)> handler) {
  ExceptionHandler() = std::move(handler);
}

// ---- TField

TField::TField(TGCustomDataset* dataset, int index, TFieldKind kind, int offset)
    : FDataSet(dataset), FIndex(index), FType(ftUnknown), FKind(kind), FOffset(offset) {
  // Only data fields take their type and null-flag position from FieldsInfo; Open sets FType of
  // calculated fields after construction. Null flags sit after DataSize(), one byte per field
  // index.
  if (kind == fkData) {
    FType = dataset->Records().FieldsInfo[index].FieldType;
    FNullAt = dataset->Records().FieldsInfo.DataSize() + index;
  }
}

const std::string& TField::FieldName() const {
  return FCalcDef ? FCalcDef->FieldName : FDataSet->Records().FieldsInfo[FIndex].FieldName;
}

int TField::Size() const {
  // Only wide-string fields report a size, and a negative size reads as 0.
  if (FCalcDef) return FType == ftWideString ? std::max(FCalcDef->Size, 0) : 0;
  const TFieldInfo& f = FDataSet->Records().FieldsInfo[FIndex];
  return f.FieldType == ftWideString ? std::max(f.Size, 0) : 0;
}

size_t TField::DataSize() const {
  switch (FType) {
    // Up to 4 UTF-8 bytes per character plus a terminator, e.g. Size 10 needs 41 bytes;
    // GetFieldData cuts text to fit such a buffer.
    case ftWideString: return static_cast<size_t>(Size()) * 4 + 1;
    case ftSmallint:
    case ftBoolean: return 2;
    case ftByte: return 1;
    case ftInteger:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return 8;
    default: return 0;
  }
}

void TField::Write(const TFieldValue& value) {
  const TDataSetState s = FDataSet->State();
  // Writes are allowed in editing, calculation, filter and new-value states; in browse mode a
  // field can only be read.
  if (s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsFilter && s != dsNewValue)
    throw EDatabaseError("Dataset not in edit or insert mode");
  TRecordBuffer* rec = FDataSet->WritableRecord();
  if (!rec) throw EDatabaseError("No Records");
  const TFieldValue converted = ConvertValue(FType, value);
  // A blob data field in edit or insert goes through StoreBlob, keyed by the row index in the
  // record's info block; on insert that index is -1, so only the active buffer gets the text.
  if (IsBlob() && FKind == fkData && (s == dsEdit || s == dsInsert)) {
    // As a blob stream writes it: into the row itself, so it outlasts a scroll.
    const auto* text = std::get_if<std::string>(&converted);
    FDataSet->StoreBlob(*this, TGCustomDataset::BufferRowIndex(*rec, FDataSet->FRowSize), text ? *text : "");
  } else {
    FDataSet->WriteSlot(*rec, *this, converted);
  }
  // Only edit and insert mark the record modified and notify links; writes during calculation or
  // filtering stay silent.
  if (s == dsEdit || s == dsInsert) {
    FDataSet->FModified = true;
    FDataSet->DataEvent(deFieldChange, this);
  }
}

void TField::SetAsString(const std::string& value) { Write(value); }
void TField::SetAsInteger(std::int64_t value) { Write(value); }
void TField::SetAsFloat(double value) { Write(value); }
void TField::SetAsBoolean(bool value) {
  // Text fields receive "True" or "False", which AsBoolean reads back through its leading T check.
  Write(IsTextFieldType(FType) ? TFieldValue(std::string(value ? "True" : "False")) : TFieldValue(std::int64_t{value}));
}
void TField::SetAsDateTime(TDateTime value) {
  // Non-text fields take the date-time double as is; text fields get SQL-formatted text instead.
  if (!IsTextFieldType(FType)) return Write(value);
  Write(FType == ftDate ? FormatSQLDate(value) : FormatSQLDateTime(value));
}
void TField::Clear() { Write(nullptr); }

std::string TField::AsString() const {
  const unsigned char* slot = Slot();
  // No slot means no value for the active record, and the result is an empty string.
  if (!slot) return std::string();
  if (IsTextFieldType(FType)) return std::string(Text(slot));
  if (IsIntegerFieldType(FType)) return std::to_string(TRecords::SlotInt(slot));
  switch (FType) {
    case ftBoolean: return TRecords::SlotInt(slot) ? "True" : "False";
    case ftFloat: return FloatText(TRecords::SlotDouble(slot));
    // Currency is rounded to 4 decimals before formatting, so float noise such as 1.00004999 shows
    // as "1".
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
  // Text is parsed strictly and throws on non-numeric content; doubles are rounded, e.g. 2.7 gives
  // 3, and values beyond int64 throw.
  if (IsTextFieldType(FType)) return ParseInteger(Text(slot));
  return RoundToInt64(TRecords::SlotDouble(slot));
}

double TField::AsFloat() const {
  const unsigned char* slot = Slot();
  if (!slot) return 0;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return static_cast<double>(TRecords::SlotInt(slot));
  if (IsTextFieldType(FType)) return ParseFloat(Text(slot));
  return TRecords::SlotDouble(slot);
}

double TField::AsCurrency() const { return RoundTo4(AsFloat()); }

bool TField::AsBoolean() const {
  const unsigned char* slot = Slot();
  if (!slot) return false;
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return TRecords::SlotInt(slot) != 0;
  if (IsTextFieldType(FType)) {
    const std::string_view s = Text(slot);
    // Same leading-letter rule as ConvertValue, so "yes" and "True" are true while "1" is false.
    return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
  }
  return TRecords::SlotDouble(slot) != 0;
}

TDateTime TField::AsDateTime() const {
  const unsigned char* slot = Slot();
  if (!slot) return 0;
  // Integers are read as day counts with no time part.
  if (IsIntegerFieldType(FType) || FType == ftBoolean) return static_cast<double>(TRecords::SlotInt(slot));
  if (IsTextFieldType(FType)) {
    const std::string_view s = Text(slot);
    if (std::optional<TDateTime> v = ParseSQLDateTime(s)) return *v;
    throw ESQLiteError("'" + std::string(s) + "' is not a valid date and time");
  }
  return TRecords::SlotDouble(slot);
}

// ---- TGCustomDataset

TGCustomDataset::~TGCustomDataset() {
  // Streams are detached first so their own destructors skip writing back into a dataset that is
  // going away.
  if (FActive) DestroyClose();
  for (TSMBlobStream* s : FStreams) s->FDataSet = nullptr;
  // Iterates over a copy because DataSetDestroyed may change FLinks while the loop runs.
  for (TDataLink* link : std::vector<TDataLink*>(FLinks)) link->DataSetDestroyed();
}

void TGCustomDataset::DestroyClose() {
  // FDestroying suppresses the close events and every DataEvent during teardown.
  FDestroying = true;
  Close();
}

void TGCustomDataset::RequireActive() const {
  if (!FActive) throw ESQLiteError("Cannot perform this operation on a closed dataset");
}

void TGCustomDataset::DataEvent(TDataEvent e, const TField* f) {
  if (FDestroying) return;
  // Any change invalidates cached views before links are told, so a link reading rows sees fresh
  // data.
  Invalidate();
  for (TDataLink* link : std::vector<TDataLink*>(FLinks)) link->DataEvent(e, f);
}

void TGCustomDataset::SetState(TDataSetState s) {
  // Setting the same state again sends no deUpdateState.
  if (FState == s) return;
  FState = s;
  DataEvent(deUpdateState);
}

void TGCustomDataset::AddDataLink(TDataLink* link) {
  if (link && std::find(FLinks.begin(), FLinks.end(), link) == FLinks.end()) FLinks.push_back(link);
}

void TGCustomDataset::RemoveDataLink(TDataLink* link) {
  FLinks.erase(std::remove(FLinks.begin(), FLinks.end(), link), FLinks.end());
}

void TGCustomDataset::AddCalcField(const TCalcFieldDef& def) {
  // Calculated slots are laid out when the dataset opens, so definitions can change only while it
  // is closed.
  if (FActive) throw EDatabaseError("Cannot perform this operation on an open dataset");
  if (def.Kind == fkData) throw EDatabaseError("Field '" + def.FieldName + "' is not a calculated field");
  FCalcDefs.push_back(std::make_unique<TCalcFieldDef>(def));
}

void TGCustomDataset::ClearCalcFields() {
  if (FActive) throw EDatabaseError("Cannot perform this operation on an open dataset");
  FCalcDefs.clear();
}

void TGCustomDataset::Open() {
  if (FActive) return;
  Notify(BeforeOpen);
  FIndex = -1;
  FRecords.Clear();
  try {
    // DoOpen fills FRecords; a failure clears partial rows and leaves the dataset closed.
    DoOpen();
  } catch (...) {
    FRecords.Clear();
    throw;
  }
  const TFieldsInfo& info = FRecords.FieldsInfo;
  FRowSize = info.BufferSize();
  // Calculated slots start after the info block, e.g. a 40-byte row puts the first one at byte 52.
  FCalcStart = FRowSize + kRecordInfoSize;
  FFields.clear();
  FFieldNames.clear();
  FBlobFieldCount = 0;
  for (int i = 0; i < info.Count(); ++i) {
    FFields.push_back(std::make_unique<TField>(this, i, fkData, info[i].Offset));
    if (FFields.back()->IsBlob()) ++FBlobFieldCount;
  }
  int calc = 0;
  for (const auto& def : FCalcDefs) {
    // Calculated fields are numbered after the data fields; each slot is one flag byte then its
    // value, e.g. two with SlotBytes 8 take 18 bytes.
    auto f = std::make_unique<TField>(this, FieldCount(), def->Kind, FCalcStart + calc);
    f->FType = def->DataType;
    f->FCalcDef = def.get();
    calc += 1 + SlotBytes(def->DataType);
    FFields.push_back(std::move(f));
  }
  FCalcFieldsSize = calc;
  for (const auto& f : FFields) FFieldNames.push_back(f->FieldName());
  FActive = true;
  // The serial changes on every open and close, so a blob stream from an earlier open never writes
  // back.
  ++FOpenSerial;
  FState = dsBrowse;
  FModified = false;
  FHasActive = false;
  // Loads the first row the filter accepts; BOF is set regardless, and EOF only when no row
  // qualifies.
  const TGetResult r = Fetch(gmNext, false);
  FBof = true;
  FEof = r != grOK;
  DataEvent(deDataSetChange);
  Notify(AfterOpen);
  // As the platform: an open dataset with a current record has scrolled to it.
  if (FHasActive) Notify(AfterScroll);
}

void TGCustomDataset::Close() {
  if (!FActive) {
    // A closed dataset still drops any rows left from a failed open.
    FRecords.Clear();
    return;
  }
  if (!FDestroying) Notify(BeforeClose);
  FActive = false;
  ++FOpenSerial;
  FState = dsInactive;
  FHasActive = false;
  FModified = false;
  FFields.clear();
  FFieldNames.clear();
  FActiveBuf = {};
  FViewBuf = {};
  FViewRow = -1;
  // DoClose runs after the fields and buffers are released, so nothing can read rows while they
  // are discarded.
  DoClose();
  FIndex = -1;
  FEof = FBof = true;
  DataEvent(deDataSetChange);
  if (!FDestroying) Notify(AfterClose);
}

void TGCustomDataset::Refresh() {
  Close();
  Open();
}

int TGCustomDataset::BufferRowIndex(const TRecordBuffer& b, int row_part) {
  std::int32_t index = -1;
  // A buffer too short to hold the index, such as one never loaded, reports -1.
  if (b.Data.size() >= static_cast<size_t>(row_part) + 4) std::memcpy(&index, b.Data.data() + row_part, 4);
  return index;
}

void TGCustomDataset::InitBuffer(TRecordBuffer& buffer, int row_index) {
  // Every slot starts at zero, with the row index stored after the row data; Insert passes -1, a
  // row nothing is stored in.
  buffer.Data.assign(RecordSize(), 0);
  buffer.Texts.clear();
  const std::int32_t index = row_index;
  std::memcpy(buffer.Data.data() + FRowSize, &index, 4);
}

void TGCustomDataset::ReadRecordBuffer(TRecordBuffer& Buffer) {
  Buffer.Data.resize(RecordSize());
  Buffer.Texts.clear();
  unsigned char* d = Buffer.Data.data();
  // Requires FIndex to be a valid row; callers set and restore it around this call.
  std::memcpy(d, FRecords.RowData(static_cast<size_t>(FIndex)), static_cast<size_t>(FRowSize));
  const std::int32_t index = FIndex;
  std::memcpy(d + FRowSize, &index, 4);
  d[FRowSize + 4] = 1;  // the bookmark flag of a current record
  // The rest of the info block and every calculated slot are zeroed, so calculated fields read as
  // null until CalculateFields fills them.
  std::memset(d + FRowSize + 5, 0, static_cast<size_t>(kRecordInfoSize - 5 + FCalcFieldsSize));
}

void TGCustomDataset::LoadBuffer(TRecordBuffer& buffer) {
  ReadRecordBuffer(buffer);
  CalculateFields(buffer);
}

void TGCustomDataset::CalculateFields(TRecordBuffer& buffer) {
  if (FCalcFieldsSize == 0) return;
  std::memset(buffer.Data.data() + FCalcStart, 0, static_cast<size_t>(FCalcFieldsSize));
  const TDataSetState saved_state = FState;
  // Saving and restoring both the state and the target allows nested calculation, such as a lookup
  // on another dataset that calculates its own rows.
  const TRecordBuffer* saved_target = FCalcTarget;
  FCalcTarget = &buffer;
  FState = dsCalcFields;
  try {
    // Lookups are filled before OnCalcFields, so the handler can read them.
    for (const auto& f : FFields)
      if (f->FKind == fkLookup) ComputeLookup(*f, buffer);
    Notify(OnCalcFields);
  } catch (...) {
    FState = saved_state;
    FCalcTarget = saved_target;
    throw;
  }
  FState = saved_state;
  FCalcTarget = saved_target;
}

namespace {

std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> out;
  size_t from = 0;
  // Looping while from <= size reads the name after the last ';'; to + 1 past the end stops it,
  // e.g. "a; b;;c " yields a, b, c.
  while (from <= names.size()) {
    const size_t to = std::min(names.find(';', from), names.size());
    const std::string_view name = TrimView(std::string_view(names).substr(from, to - from));
    if (!name.empty()) out.emplace_back(name);
    from = to + 1;
  }
  return out;
}

TFieldValue ValueOf(const TField& f) {
  if (f.IsNull()) return nullptr;
  const TFieldType t = f.DataType();
  if (IsTextFieldType(t)) return f.AsString();
  // Booleans travel as integers, matching ConvertValue's storage of them.
  if (IsIntegerFieldType(t) || t == ftBoolean) return f.AsInteger();
  return f.AsFloat();
}

}  // namespace

void TGCustomDataset::ComputeLookup(TField& field, TRecordBuffer& buffer) {
  const TCalcFieldDef& def = *field.FCalcDef;
  TGCustomDataset* lookup = def.LookupDataSet;
  // An unset, self-referencing or closed lookup dataset leaves the field null without raising.
  if (!lookup || lookup == this || !lookup->Active()) return;
  const std::vector<std::string> keys = SplitNames(def.KeyFields), lookup_keys = SplitNames(def.LookupKeyFields);
  // Mismatched key lists are also skipped silently.
  if (keys.empty() || keys.size() != lookup_keys.size()) return;
  std::vector<std::pair<bool, std::string>> wanted;
  for (const auto& k : keys) {
    // In the calculation state ActiveRecord is FCalcTarget, so these reads see the record being
    // calculated.
    const TField& f = FieldByName(k);
    wanted.emplace_back(f.IsNull(), f.AsString());
  }
  std::vector<TField*> their_keys;
  for (const auto& k : lookup_keys) their_keys.push_back(&lookup->FieldByName(k));
  TField& result = lookup->FieldByName(def.LookupResultField);
  for (int row = 0; row < lookup->RecordCount(); ++row) {
    if (!lookup->RowAccepted(row)) continue;
    // While the view lives, the lookup dataset's fields read this row instead of its current one.
    TRowView view = lookup->ViewRow(row);
    bool match = true;
    for (size_t i = 0; match && i < their_keys.size(); ++i)
      match = their_keys[i]->IsNull() == wanted[i].first && their_keys[i]->AsString() == wanted[i].second;
    if (!match) continue;
    // The first accepted match wins; with none, the slot stays as zeroed, i.e. null.
    WriteSlot(buffer, field, ConvertValue(field.FType, ValueOf(result)));
    return;
  }
}

void TGCustomDataset::WriteSlot(TRecordBuffer& buffer, TField& field, const TFieldValue& value) {
  unsigned char* d = buffer.Data.data();
  const bool null = std::holds_alternative<std::nullptr_t>(value);
  unsigned char* slot;
  if (field.FKind == fkData) {
    // Opposite senses: data fields keep a trailing flag with 1 meaning null, while calculated
    // fields keep a leading flag with 1 meaning a value is present.
    d[field.FNullAt] = null ? 1 : 0;
    slot = d + field.FOffset;
  } else {
    d[field.FOffset] = null ? 0 : 1;
    slot = d + field.FOffset + 1;
  }
  // The slot is cleared first so that a null leaves no stale bytes behind it.
  std::memset(slot, 0, static_cast<size_t>(SlotBytes(field.FType)));
  if (null) return;
  if (IsTextFieldType(field.FType)) {
    // The text is kept in the buffer's Texts and the slot holds a reference to it, so the text
    // lives as long as that buffer's contents.
    buffer.Texts.push_back(std::get<std::string>(value));
    TRecords::PutTextRef(slot, buffer.Texts.back().data(), buffer.Texts.back().size());
  } else if (IsIntegerFieldType(field.FType) || field.FType == ftBoolean) {
    TRecords::PutInt(slot, std::get<std::int64_t>(value));
  } else {
    TRecords::PutDouble(slot, std::get<double>(value));
  }
}

const TRecordBuffer* TGCustomDataset::ActiveRecord() const {
  if (!FActive) return nullptr;
  switch (FState) {
    case dsBrowse:
      // In browse, edit and insert an open row view takes precedence over the active buffer.
      if (FView) return FView;
      return FHasActive ? &FActiveBuf : nullptr;
    case dsEdit:
    case dsInsert:
      if (FView) return FView;
      return &FActiveBuf;
    case dsCalcFields: return FCalcTarget;
    case dsFilter: return FFilterTarget;
    default: return nullptr;
  }
}

TRecordBuffer* TGCustomDataset::WritableRecord() {
  if (!FActive) return nullptr;
  switch (FState) {
    case dsBrowse:
    case dsEdit:
    // Ignores FView, so writes land in the active buffer even while a view is being read.
    case dsInsert: return FHasActive ? &FActiveBuf : nullptr;
    case dsCalcFields: return const_cast<TRecordBuffer*>(FCalcTarget);
    case dsFilter: return FFilterTarget;
    default: return nullptr;
  }
}

const unsigned char* TGCustomDataset::ActiveBuffer() const {
  const TRecordBuffer* r = ActiveRecord();
  return r ? r->Data.data() : nullptr;
}

bool TGCustomDataset::FilterAccepts(int index) {
  // Without filtering or a filter handler every row passes without being loaded.
  if (!FFiltered || !OnFilterRecord) return true;
  const TDataSetState saved_state = FState;
  TRecordBuffer* saved_target = FFilterTarget;
  const int saved_index = FIndex;
  TRecordBuffer buffer;
  FIndex = index;
  ReadRecordBuffer(buffer);
  // FIndex is restored before the handler runs, so the handler sees the row only through
  // FFilterTarget.
  FIndex = saved_index;
  FFilterTarget = &buffer;
  FState = dsFilter;
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (const std::exception& e) {
    FState = saved_state;
    FFilterTarget = saved_target;
    // With a global handler set, it receives the exception and the row is judged by whatever
    // accept held when the filter threw; without one, the exception propagates.
    if (!ExceptionHandler()) throw;
    ExceptionHandler()(e);
    return accept;
  } catch (...) {
    FState = saved_state;
    FFilterTarget = saved_target;
    throw;
  }
  FState = saved_state;
  FFilterTarget = saved_target;
  return accept;
}

bool TGCustomDataset::RowAccepted(int row) {
  if (!FActive || row < 0 || row >= RecordCount()) return false;
  return FilterAccepts(row);
}

// Moves FIndex one step: gmNext from -1 gives row 0; at the last row it returns grEOF without
// moving, and gmPrior from row 0 sets -1 and returns grBOF. E.g. with 3 rows and FIndex 2, gmNext
// returns grEOF and FIndex stays 2.
TGetResult TGCustomDataset::DoGetRecord(TGetMode GetMode) {
  const int n = RecordCount();
  if (n == 0) return grEOF;
  switch (GetMode) {
    case gmCurrent: return FIndex >= 0 && FIndex < n ? grOK : grError;
    case gmNext:
      if (FIndex >= n - 1) return grEOF;
      ++FIndex;
      return grOK;
    case gmPrior:
      if (FIndex <= 0) {
        FIndex = -1;
        return grBOF;
      }
      --FIndex;
      return grOK;
  }
  return grError;
}

TGetResult TGCustomDataset::Fetch(TGetMode mode, bool DoCheck) {
  TGetResult r;
  for (;;) {
    r = DoGetRecord(mode);
    if (r != grOK || FilterAccepts(FIndex)) break;
    // gmCurrent cannot step past a rejected row, so that row counts as an error instead of looping
    // forever.
    if (mode == gmCurrent) {
      r = grError;
      break;
    }
  }
  if (r == grOK) {
    // An accepted row is copied into the active buffer and its calculated fields are computed.
    LoadBuffer(FActiveBuf);
    FHasActive = true;
    Invalidate();
  } else if (r == grError && DoCheck) {
    throw EDatabaseError("No Records");
  }
  return r;
}

TGetResult TGCustomDataset::GetRecord(TGetMode GetMode, bool DoCheck) {
  RequireActive();
  return Fetch(GetMode, DoCheck);
}

void TGCustomDataset::Resync() {
  RequireActive();
  // Tries the current row, then next, then prior. E.g. with FIndex equal to RecordCount after an
  // append, current is grError and next grEOF, so prior lands on the last row.
  if (Fetch(gmCurrent, false) == grOK || Fetch(gmNext, false) == grOK || Fetch(gmPrior, false) == grOK) return;
  FHasActive = false;
  FEof = FBof = true;
}

void TGCustomDataset::CheckBrowseMode() {
  RequireActive();
  if (FState != dsEdit && FState != dsInsert) return;
  // Pending edits are posted only when a field actually changed; otherwise the edit is cancelled.
  if (FModified) Post();
  else Cancel();
}

void TGCustomDataset::First() {
  RequireActive();
  CheckBrowseMode();
  Notify(BeforeScroll);
  // Starting before row 0 lets gmNext find the first accepted row.
  FIndex = -1;
  const TGetResult r = Fetch(gmNext, false);
  if (r != grOK) FHasActive = false;
  FBof = true;
  FEof = r != grOK;
  DataEvent(deDataSetScroll);
  Notify(AfterScroll);
}

void TGCustomDataset::Last() {
  RequireActive();
  CheckBrowseMode();
  Notify(BeforeScroll);
  // Starting past the end lets gmPrior find the last accepted row.
  FIndex = RecordCount();
  const TGetResult r = Fetch(gmPrior, false);
  if (r != grOK) FHasActive = false;
  FEof = true;
  FBof = r != grOK;
  DataEvent(deDataSetScroll);
  Notify(AfterScroll);
}

void TGCustomDataset::Next() {
  RequireActive();
  CheckBrowseMode();
  Notify(BeforeScroll);
  // BeforeScroll has already fired, but AfterScroll comes only after a real move.
  if (FEof) return;
  // The row recorded in the active buffer is taken as the position, since FIndex may have been
  // moved by other reads.
  if (FHasActive) FIndex = BufferRowIndex(FActiveBuf, FRowSize);
  if (Fetch(gmNext, false) != grOK) {
    FEof = true;
    return;
  }
  FBof = false;
  DataEvent(deDataSetScroll);
  Notify(AfterScroll);
}

void TGCustomDataset::Prior() {
  RequireActive();
  CheckBrowseMode();
  Notify(BeforeScroll);
  if (FBof) return;
  if (FHasActive) FIndex = BufferRowIndex(FActiveBuf, FRowSize);
  if (Fetch(gmPrior, false) != grOK) {
    FBof = true;
    return;
  }
  FEof = false;
  DataEvent(deDataSetScroll);
  Notify(AfterScroll);
}

int TGCustomDataset::RecNo() const {
  if (!FActive) return 0;
  // During insert the active buffer holds -1, so FIndex is used; out-of-range positions report 1
  // when rows exist, e.g. during Append FIndex is RecordCount and RecNo reports 1.
  const int index = FHasActive && FState != dsInsert ? BufferRowIndex(FActiveBuf, FRowSize) : FIndex;
  if (index < 0 || index >= RecordCount()) return RecordCount() > 0 ? 1 : 0;
  return index + 1;
}

void TGCustomDataset::SetRecNo(int n) {
  if (!FActive || n < 1 || n > RecordCount()) return;
  CheckBrowseMode();
  Notify(BeforeScroll);
  FIndex = n - 1;
  // Resync may land on a neighbour when the requested row is filtered out.
  Resync();
  FEof = FBof = !FHasActive;
  DataEvent(deDataSetScroll);
  Notify(AfterScroll);
}

TField* TGCustomDataset::FindField(const std::string& name) {
  if (!FActive) return nullptr;
  // Data fields resolve through FieldsInfo; calculated fields are matched below by ASCII
  // case-insensitive comparison.
  const int i = FRecords.FieldsInfo.IndexOf(name);
  if (i >= 0 && i < FRecords.FieldsInfo.Count()) return FFields[static_cast<size_t>(i)].get();
  for (const auto& f : FFields)
    if (f->FCalcDef && f->FCalcDef->FieldName.size() == name.size() &&
        std::equal(name.begin(), name.end(), f->FCalcDef->FieldName.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return f.get();
  return nullptr;
}

TField& TGCustomDataset::FieldByName(const std::string& name) {
  TField* f = FindField(name);
  if (!f) throw ESQLiteError("Field '" + name + "' not found");
  return *f;
}

void TGCustomDataset::SetFiltered(bool value) {
  if (FFiltered == value) return;
  // Pending edits are settled before the filter changes, and an open dataset then returns to its
  // first accepted row.
  if (FActive) CheckBrowseMode();
  FFiltered = value;
  if (!FActive) return;
  First();
  DataEvent(deDataSetChange);
}

// ---- editing

void TGCustomDataset::CheckOperation(const TOperation& op, const TDataSetErrorEvent& handler) {
  // Runs op until it succeeds; EAbort passes straight through. With no handler the action stays
  // daFail and the original exception is rethrown, daAbort becomes EAbort, and any other action
  // runs op again.
  for (;;) {
    try {
      op();
      return;
    } catch (const EAbort&) {
      throw;
    } catch (const std::exception& e) {
      TDataAction action = daFail;
      if (handler) handler(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

void TGCustomDataset::Edit() {
  RequireActive();
  if (FState == dsEdit || FState == dsInsert) return;
  // Without a current record, Edit starts an insert instead.
  if (!FHasActive) return Insert();
  Notify(BeforeEdit);
  // Positions on the edited row.
  CheckOperation([this] { FIndex = BufferRowIndex(FActiveBuf, FRowSize); }, OnEditError);
  // Calculated fields are recomputed so that editing starts from current values.
  CalculateFields(FActiveBuf);
  FModified = false;
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Notify(AfterEdit);
}

void TGCustomDataset::BeginInsertAppend(bool append) {
  RequireActive();
  CheckBrowseMode();
  Notify(BeforeInsert);
  Notify(BeforeScroll);
  // The row to return to when the insert is posted or cancelled.
  FInsertFrom = FHasActive ? BufferRowIndex(FActiveBuf, FRowSize) : FIndex;
  FAppending = append;
  if (append) FIndex = RecordCount();
  InitBuffer(FActiveBuf, -1);
  FHasActive = true;
  FModified = false;
  SetState(dsInsert);
  try {
    // If OnNewRecord throws, the dataset returns to browse on the remembered row before
    // rethrowing.
    Notify(OnNewRecord);
  } catch (...) {
    SetState(dsBrowse);
    FIndex = FInsertFrom;
    Resync();
    DataEvent(deDataSetChange);
    throw;
  }
  // Reset after OnNewRecord so defaults set there do not count as user edits.
  FModified = false;
  DataEvent(deDataSetChange);
  Notify(AfterInsert);
  Notify(AfterScroll);
}

void TGCustomDataset::Insert() { BeginInsertAppend(false); }
void TGCustomDataset::Append() { BeginInsertAppend(true); }

void TGCustomDataset::Post() {
  RequireActive();
  if (FState != dsEdit && FState != dsInsert) throw EDatabaseError("Dataset not in edit or insert mode");
  Notify(BeforePost);
  const bool inserting = FState == dsInsert;
  CheckOperation(
      [&] {
        // An appended record is written with FIndex past the last row.
        if (inserting && FAppending) FIndex = RecordCount();
        WriteRecordBuffer(FActiveBuf);
      },
      OnPostError);
  SetState(dsBrowse);
  FModified = false;
  if (inserting) {
    // The inserted record was never stored: back to a row.
    FIndex = FAppending ? RecordCount() : FInsertFrom;
    // For an append FIndex is RecordCount, so Resync settles on the last row.
    Resync();
    DataEvent(deDataSetChange);
  } else {
    DataEvent(deRecordChange);
  }
  Notify(AfterPost);
}

void TGCustomDataset::Cancel() {
  RequireActive();
  if (FState != dsEdit && FState != dsInsert) return;
  Notify(BeforeCancel);
  const bool inserting = FState == dsInsert;
  SetState(dsBrowse);
  FModified = false;
  // Cancelling an edit returns to the row the active buffer came from.
  FIndex = inserting ? (FAppending ? RecordCount() : FInsertFrom) : BufferRowIndex(FActiveBuf, FRowSize);
  Resync();
  DataEvent(inserting ? deDataSetChange : deRecordChange);
  Notify(AfterCancel);
}

void TGCustomDataset::Delete() {
  RequireActive();
  // Deleting an unposted insert just cancels it.
  if (FState == dsInsert) return Cancel();
  if (!FHasActive) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  Notify(BeforeDelete);
  Notify(BeforeScroll);
  CheckOperation([this] { DoDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  FModified = false;
  FIndex = BufferRowIndex(FActiveBuf, FRowSize);
  Resync();
  DataEvent(deRecordChange);  // the row stays
  Notify(AfterDelete);
  Notify(AfterScroll);
}

TFieldValue TGCustomDataset::GetFieldValue(const TField& Field) {
  // Reads the stored row at FIndex, not the active buffer; calculated fields and out-of-range
  // positions give null.
  if (Field.FKind != fkData || FIndex < 0 || FIndex >= RecordCount()) return nullptr;
  const size_t row = static_cast<size_t>(FIndex);
  if (FRecords.IsNull(row, Field.FIndex)) return nullptr;
  if (IsTextFieldType(Field.FType)) return std::string(FRecords.GetText(row, Field.FIndex));
  if (IsIntegerFieldType(Field.FType) || Field.FType == ftBoolean) return FRecords.GetInt(row, Field.FIndex);
  return FRecords.GetDouble(row, Field.FIndex);
}

std::string TGCustomDataset::GetBlobValue(const TField& Field) {
  if (Field.FKind != fkData || FIndex < 0 || FIndex >= RecordCount()) return std::string();
  return std::string(FRecords.GetText(static_cast<size_t>(FIndex), Field.FIndex));
}

void TGCustomDataset::WriteRecordBuffer(const TRecordBuffer& Buffer) {
  const unsigned char* d = Buffer.Data.data();
  for (const auto& f : FFields) {
    if (f->FKind != fkData) continue;
    const unsigned char* slot = d + f->FOffset;
    const bool null = d[f->FNullAt] != 0;
    if (f->IsBlob()) {
      // A null blob is passed on as an empty string, so SetBlobValue cannot tell null from empty.
      SetBlobValue(*f, null ? std::string() : std::string(TRecords::SlotText(slot)));
    } else if (null) {
      SetFieldValue(*f, nullptr);
    } else if (IsTextFieldType(f->FType)) {
      SetFieldValue(*f, std::string(TRecords::SlotText(slot)));
    } else if (IsIntegerFieldType(f->FType) || f->FType == ftBoolean) {
      SetFieldValue(*f, TRecords::SlotInt(slot));
    } else {
      SetFieldValue(*f, TRecords::SlotDouble(slot));
    }
  }
}

// ---- native field data

bool TGCustomDataset::GetFieldData(const TField& Field, void* Buffer, size_t BufferSize) const {
  // Returns false for null; with no Buffer it only reports whether a value is present.
  const TRecordBuffer* rec = ActiveRecord();
  if (!FActive || !rec) return false;
  const unsigned char* d = rec->Data.data();
  const unsigned char* slot;
  if (Field.FKind == fkData) {
    if (d[Field.FNullAt]) return false;
    slot = d + Field.FOffset;
  } else {
    if (!d[Field.FOffset]) return false;
    slot = d + Field.FOffset + 1;
  }
  if (!Buffer) return true;
  auto out = static_cast<unsigned char*>(Buffer);
  auto put = [&](const void* v, size_t n) {
    if (BufferSize < n) throw EDatabaseError("Buffer too small for field '" + Field.FieldName() + "'");
    std::memcpy(out, v, n);
  };
  const TFieldType t = Field.FType;
  if (IsTextFieldType(t)) {
    // A zero-size buffer cannot hold even the terminator, so nothing is copied but the value still
    // counts as present.
    if (BufferSize == 0) return true;
    const std::string_view s = TRecords::SlotText(slot);
    // Text is copied NUL-terminated within BufferSize - 1 bytes; blobs are cut bytewise, other
    // text at a UTF-8 boundary.
    const size_t n = t == ftBlob ? std::min(s.size(), BufferSize - 1) : Utf8Cut(s, BufferSize - 1);
    std::memcpy(out, s.data(), n);
    out[n] = 0;
    return true;
  }
  const std::int64_t i = TRecords::SlotInt(slot);
  const double v = TRecords::SlotDouble(slot);
  switch (t) {
    case ftSmallint: {
      const auto x = static_cast<std::int16_t>(i);
      put(&x, 2);
      break;
    }
    case ftBoolean: {
      const std::int16_t x = i != 0;
      put(&x, 2);
      break;
    }
    case ftByte: {
      const auto x = static_cast<std::uint8_t>(i);
      put(&x, 1);
      break;
    }
    case ftInteger: {
      const auto x = static_cast<std::int32_t>(i);
      put(&x, 4);
      break;
    }
    case ftLargeint: put(&i, 8); break;
    case ftFloat:
    case ftCurrency: put(&v, 8); break;
    case ftDate:
    case ftTime:
    case ftDateTime: {
      std::int32_t date = 0, time = 0;
      ToTimeStamp(v, &date, &time);
      if (t == ftDate) {
        put(&date, 4);
      } else if (t == ftTime) {
        put(&time, 4);
      } else {
        // The native date-time is milliseconds from time-stamp day 0, e.g. 1.5 gives (kDateDelta +
        // 1) * 86400000 + 43200000.
        const double ms = static_cast<double>(date) * static_cast<double>(kMSecsPerDay) + time;
        put(&ms, 8);
      }
      break;
    }
    default: break;
  }
  return true;
}

void TGCustomDataset::SetFieldData(TField& Field, const void* Buffer, size_t Size) {
  TRecordBuffer* rec = WritableRecord();
  // With no writable record the call does nothing and raises nothing.
  if (!FActive || !rec) return;
  TFieldValue value = nullptr;
  const TFieldType t = Field.FType;
  if (Buffer) {
    auto in = static_cast<const unsigned char*>(Buffer);
    auto get = [&](void* v, size_t n) {
      if (Size < n) throw EDatabaseError("Buffer too small for field '" + Field.FieldName() + "'");
      std::memcpy(v, in, n);
    };
    if (IsTextFieldType(t)) {
      const auto* c = reinterpret_cast<const char*>(in);
      // Blobs take all Size bytes as given, while other text stops at the first NUL within Size.
      value = std::string(c, t == ftBlob ? Size : ::strnlen(c, Size));
    } else {
      switch (t) {
        case ftSmallint: {
          std::int16_t x;
          get(&x, 2);
          value = std::int64_t{x};
          break;
        }
        case ftBoolean: {
          std::int16_t x;
          get(&x, 2);
          value = std::int64_t{x != 0};
          break;
        }
        case ftByte: {
          std::uint8_t x;
          get(&x, 1);
          value = std::int64_t{x};
          break;
        }
        case ftInteger: {
          std::int32_t x;
          get(&x, 4);
          value = std::int64_t{x};
          break;
        }
        case ftLargeint: {
          std::int64_t x;
          get(&x, 8);
          value = x;
          break;
        }
        case ftFloat:
        case ftCurrency: {
          double x;
          get(&x, 8);
          value = x;
          break;
        }
        case ftDate: {
          std::int32_t x;
          get(&x, 4);
          // A day number with no time, e.g. kDateDelta + 1 gives 1.0.
          value = FromTimeStamp(x, 0);
          break;
        }
        case ftTime: {
          std::int32_t x;
          get(&x, 4);
          // The time is placed on day kDateDelta, so only the day fraction remains, e.g. 43200000
          // gives 0.5.
          value = FromTimeStamp(kDateDelta, x);
          break;
        }
        case ftDateTime: {
          double x;
          get(&x, 8);
          const auto ms = static_cast<std::int64_t>(std::llround(x));
          // Splits milliseconds back into day and time, so the value GetFieldData produced for 1.5
          // returns to 1.5.
          value = FromTimeStamp(ms / kMSecsPerDay, ms % kMSecsPerDay);
          break;
        }
        default: return;  // other types are not written
      }
    }
  }
  if (Field.IsBlob() && Field.FKind == fkData && (FState == dsEdit || FState == dsInsert)) {
    const auto* text = std::get_if<std::string>(&value);
    StoreBlob(Field, BufferRowIndex(*rec, FRowSize), text ? *text : "");
  } else {
    WriteSlot(*rec, Field, value);
  }
  if (FState == dsEdit || FState == dsInsert) FModified = true;
  // Calculation, filter and new-value writes send no field-change event to links.
  if (FState != dsCalcFields && FState != dsFilter && FState != dsNewValue) DataEvent(deFieldChange, &Field);
}

// ---- row views

TGCustomDataset::TRowView::TRowView(TGCustomDataset* ds, const TRecordBuffer* buffer, const TRecordBuffer* saved,
                                    bool own_cache, std::unique_ptr<TRecordBuffer> owned)
    : FDataSet(ds), FBuffer(buffer), FSaved(saved), FOwnCache(own_cache), FOwned(std::move(owned)) {}

TGCustomDataset::TRowView::TRowView(TRowView&& other) noexcept
    : FDataSet(other.FDataSet),
      FBuffer(other.FBuffer),
      FSaved(other.FSaved),
      FOwnCache(other.FOwnCache),
      FOwned(std::move(other.FOwned)) {
  // Only the moved-to view restores the dataset's state; the source becomes inert.
  other.FDataSet = nullptr;
}

TGCustomDataset::TRowView::~TRowView() {
  if (!FDataSet) return;
  // Views nest: each restores the one active before it, and the shared cache is released only by
  // the view that claimed it.
  FDataSet->FView = FSaved;
  if (FOwnCache) FDataSet->FViewInUse = false;
}

TGCustomDataset::TRowView TGCustomDataset::ViewRow(int row) {
  const TRecordBuffer* saved = FView;
  // An out-of-range row gives an empty view that still restores FView when it ends.
  if (!FActive || row < 0 || row >= RecordCount()) return TRowView(this, nullptr, saved, false);
  auto load = [&](TRecordBuffer& b) {
    const int saved_index = FIndex;
    FIndex = row;
    try {
      LoadBuffer(b);
    } catch (...) {
      FIndex = saved_index;
      throw;
    }
    FIndex = saved_index;
  };
  const TRecordBuffer* buffer = nullptr;
  std::unique_ptr<TRecordBuffer> owned;
  bool own_cache = false;
  // The active buffer serves its own row in browse and edit, so a view of the row being edited
  // shows unposted values.
  if (FHasActive && (FState == dsBrowse || FState == dsEdit) && BufferRowIndex(FActiveBuf, FRowSize) == row) {
    buffer = &FActiveBuf;
  } else if (!FViewInUse) {
    // The shared cache reloads only when the row or the generation has changed.
    if (FViewRow != row || FViewGeneration != FGeneration) {
      // Cleared before loading so a failed load does not leave the cache claiming this row.
      FViewRow = -1;
      load(FViewBuf);
      FViewRow = row;
      FViewGeneration = FGeneration;
    }
    FViewInUse = true;
    own_cache = true;
    buffer = &FViewBuf;
  } else {
    // A nested view gets its own buffer because the shared cache is already in use.
    owned = std::make_unique<TRecordBuffer>();
    load(*owned);
    buffer = owned.get();
  }
  FView = buffer;
  return TRowView(this, buffer, saved, own_cache, std::move(owned));
}

// ---- blobs

void TGCustomDataset::StoreBlob(TField& field, int row, const std::string& data) {
  // An empty blob is stored as null.
  const bool null = data.empty();
  unsigned char* row_slot = nullptr;
  if (row >= 0 && row < RecordCount()) {
    unsigned char* d = FRecords.RowData(static_cast<size_t>(row));
    row_slot = d + field.FOffset;
    d[field.FNullAt] = null ? 1 : 0;
    FRecords.PutText(row_slot, data.data(), data.size());
  }
  // The active record of that row sees the new stream at once.
  TRecordBuffer& active = FActiveBuf;
  // The active record of that row sees the new data at once: it copies the stored slot, or keeps
  // the text in its own Texts when there is no stored row, as during insert.
  if (FHasActive && BufferRowIndex(active, FRowSize) == row && !active.Data.empty()) {
    active.Data[static_cast<size_t>(field.FNullAt)] = null ? 1 : 0;
    if (row_slot) {
      std::memcpy(active.Data.data() + field.FOffset, row_slot, kTextSlotBytes);
    } else {
      active.Texts.push_back(data);
      TRecords::PutTextRef(active.Data.data() + field.FOffset, active.Texts.back().data(), active.Texts.back().size());
    }
  }
  Invalidate();
}

// ---- TSMBlobStream

std::unique_ptr<TSMBlobStream> TGCustomDataset::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  return std::make_unique<TSMBlobStream>(Field, Mode);
}

TSMBlobStream::TSMBlobStream(TField& Field, TBlobStreamMode Mode)
    : FDataSet(&Field.DataSet()), FField(Field.Index()), FRow(-1), FGeneration(0) {
  // Calculated and non-blob fields cannot be streamed.
  if (!Field.IsBlob() || Field.Calculated())
    throw EDatabaseError("Field '" + Field.FieldName() + "' is not a blob field");
  FGeneration = FDataSet->FOpenSerial;
  const TRecordBuffer* rec = FDataSet->ActiveRecord();
  if (!rec) {
    // With no active record the stream still reads and writes its own data but never stores it.
    FRow = -2;  // nothing to write into
  } else {
    FRow = TGCustomDataset::BufferRowIndex(*rec, FDataSet->FRowSize);
    // Existing data is loaded unless the stream opens write-only, which starts empty.
    if (Mode != bmWrite && !Field.IsNull()) FData = std::string(TRecords::SlotText(Field.Slot()));
  }
  FDataSet->FStreams.push_back(this);
}

TSMBlobStream::~TSMBlobStream() {
  if (!FDataSet) return;  // the dataset is gone
  auto& streams = FDataSet->FStreams;
  streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  if (!FModified || FRow == -2) return;
  TGCustomDataset& ds = *FDataSet;
  // Writes back only into the same open of the dataset and only while the field index is still
  // valid; any exception is swallowed, since this runs in a destructor.
  if (!ds.FActive || ds.FOpenSerial != FGeneration || FField >= ds.FieldCount()) return;
  try {
    ds.StoreBlob(ds.Fields(FField), FRow, FData);
  } catch (...) {
  }
}

size_t TSMBlobStream::Read(void* Buffer, size_t Count) {
  FOpened = true;
  // A position at or past the end reads 0 bytes.
  const size_t n = std::min(Count, FData.size() - std::min(FPosition, FData.size()));
  if (n) std::memcpy(Buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

size_t TSMBlobStream::Write(const void* Buffer, size_t Count) {
  FModified = true;
  // Writing past the end grows the data, and the bytes added are zero-filled.
  if (FPosition + Count > FData.size()) FData.resize(FPosition + Count);
  if (Count) std::memcpy(FData.data() + FPosition, Buffer, Count);
  FPosition += Count;
  return Count;
}

size_t TSMBlobStream::Seek(size_t Position) {
  // A seek beyond the end stops at the end.
  FPosition = std::min(Position, FData.size());
  return FPosition;
}

void TSMBlobStream::SetSize(size_t size) {
  FModified = true;
  FData.resize(size);
  // Shrinking pulls the position back to the new size.
  FPosition = std::min(FPosition, size);
}

// ---- TGDataSet

void TGDataSet::DoOpen() {
  if (!FDatabase) throw ESQLiteError("No connect to DB");
  if (!FDatabase->Connected()) throw ESQLiteError("Not connected");
  if (TrimView(FSelectSQL).empty()) throw ESQLiteError("Open: Not assigned select SQL statement");
  // The whole result set is read into FRecords at once; navigation then works only on these rows.
  FDatabase->FetchAll(FSelectSQL, FRecords, FParams);
}

bool TGQuery::ExecSQL() {
  if (!Database()) throw ESQLiteError("No connect to DB");
  // Runs the query's SQL and parameters through the database's ExecSQL, with its retry and logging
  // rules, returning false on failure.
  return Database()->ExecSQL(SQL(), Params());
}

}  // namespace tp
