#pragma once
// Query datasets: opening runs the select once and holds every row in
// memory (a snapshot); navigation, field reading, filtering and calculated
// fields work on that snapshot. The dataset accepts the editing calls (edit,
// insert, append, post, cancel, delete) with their events, but no insert,
// update or delete statement is ever run: edited values live only in the
// active record buffer until the next scroll or refresh. A blob or memo is
// written as a blob stream writes it (through its field, SetFieldData or a
// TSMBlobStream): into the row itself, so it lasts until the refresh.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_records.h"

namespace tp {

class TGCustomDataset;

// The platform's database errors ("No Records", editing outside the edit
// states, an empty dataset).
class EDatabaseError : public ESQLiteError {
 public:
  using ESQLiteError::ESQLiteError;
};

// A silent abort: an error handler answered daAbort.
class EAbort : public ESQLiteError {
 public:
  EAbort() : ESQLiteError("Operation aborted") {}
};

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsCalcFields, dsFilter, dsNewValue };
enum TFieldKind { fkData, fkCalculated, fkLookup };
enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TDataAction { daFail, daAbort, daRetry };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
// What data-aware controls are told.
enum TDataEvent {
  deFieldChange,    // a field of the active record was written
  deRecordChange,   // the active record's values changed (edit started, posted)
  deDataSetChange,  // the rows or their layout changed (open, close, filter, insert, cancel, delete)
  deDataSetScroll,  // another record became current
  deUpdateState     // the state changed
};

// A field's value in the form SetFieldValue receives it: Booleans and
// integers as integers, numbers and dates (TDateTime) as doubles.
using TFieldValue = TSQLParam;

// A calculated or lookup field declared before the dataset opens; it stands
// after the query's columns.
struct TCalcFieldDef {
  std::string FieldName;
  TFieldType DataType = ftWideString;
  int Size = 0;  // characters of a text field
  TFieldKind Kind = fkCalculated;
  // Lookup: the value of LookupResultField of the first row of LookupDataSet
  // whose LookupKeyFields equal this record's KeyFields (names separated by ";").
  TGCustomDataset* LookupDataSet = nullptr;
  std::string KeyFields{};
  std::string LookupKeyFields{};
  std::string LookupResultField{};
};

// One field of a dataset: a column of the query, or a calculated or lookup
// field. It reads and writes the active record buffer (the current row, the
// row being edited, the row handed to the filter or to the calculation).
// Without one (closed or empty dataset) every field reads as null.
class TField {
 public:
  TField(TGCustomDataset* dataset, int index, TFieldKind kind, int offset);

  const std::string& FieldName() const;
  TFieldType DataType() const { return FType; }
  TFieldKind FieldKind() const { return FKind; }
  bool Calculated() const { return FKind != fkData; }
  int Size() const;  // characters of a text field, else 0
  int Index() const { return FIndex; }
  bool IsBlob() const { return FType == ftBlob || FType == ftWideMemo; }
  // Bytes of the field's native form (GetFieldData); for texts the UTF-8
  // bytes of Size characters with the terminating zero.
  size_t DataSize() const;
  TGCustomDataset& DataSet() const { return *FDataSet; }

  inline bool IsNull() const;
  // Numbers with "." and up to 15 significant digits; Booleans "True" or
  // "False"; dates "yyyy-mm-dd hh:nn:ss" ("yyyy-mm-dd" or "hh:nn:ss" for date
  // and time fields); null "".
  std::string AsString() const;
  // Texts are converted and raise ESQLiteError when they are not numbers or
  // dates; null reads as 0 (false, day 0).
  std::int64_t AsInteger() const;
  std::int64_t AsLargeInt() const { return AsInteger(); }
  double AsFloat() const;
  double AsCurrency() const;  // rounded to four decimals
  bool AsBoolean() const;     // texts: true when they start with T, t, Y or y
  TDateTime AsDateTime() const;

  // Writing needs the edit or insert state (calculated fields: also the
  // calculation); values are converted to the field's type (an unreadable
  // text raises ESQLiteError and changes nothing). A blob or memo goes
  // through its blob stream into the row: a scroll keeps it, a refresh not.
  void SetAsString(const std::string& value);
  void SetAsInteger(std::int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(TDateTime value);
  void Clear();  // null

  // Set by the dataset.
  const TCalcFieldDef* CalcDef() const { return FCalcDef; }

 private:
  friend class TGCustomDataset;
  friend class TSMBlobStream;
  inline const unsigned char* Slot() const;
  std::string_view Text(const unsigned char* slot) const { return TRecords::SlotText(slot); }
  void Write(const TFieldValue& value);

  TGCustomDataset* FDataSet;
  int FIndex;
  TFieldType FType;
  TFieldKind FKind;
  // Data fields: the slot within the row part of a record buffer; calculated
  // fields: the presence byte within the record buffer (the value follows).
  int FOffset;
  int FNullAt = 0;  // data fields: the null flag's position
  const TCalcFieldDef* FCalcDef = nullptr;
};

// A record buffer: a copy of a row (slots and null flags), the record
// information (row index, bookmark flag) and the calculated-field area (per
// calculated or lookup field a presence byte and its value). Texts written
// into it are kept by the buffer.
struct TRecordBuffer {
  std::vector<unsigned char> Data;
  std::deque<std::string> Texts;
};

using TFilterRecordEvent = std::function<void(TGCustomDataset& DataSet, bool& Accept)>;
using TDataSetNotifyEvent = std::function<void(TGCustomDataset& DataSet)>;
using TDataSetErrorEvent = std::function<void(TGCustomDataset& DataSet, const std::exception& E, TDataAction& Action)>;

// A data-aware control's tie to a dataset (grids, report datasets).
class TDataLink {
 public:
  virtual ~TDataLink() = default;
  virtual void DataEvent(TDataEvent Event, const TField* Field) = 0;
  // The dataset goes: forget it.
  virtual void DataSetDestroyed() = 0;
};

// Where an exception inside the dataset's own work goes (the filter handler):
// the application's exception handler. Without one it passes to the caller.
void SetDatasetExceptionHandler(std::function<void(const std::exception&)> handler);

class TSMBlobStream;

// The cursor over a TRecords snapshot. After Open the dataset stands on its
// first row; Eof turns true when Next finds no further row (Bof likewise for
// Prior), so `while (!q.Eof()) { ...; q.Next(); }` visits every row.
class TGCustomDataset {
 public:
  TGCustomDataset() = default;
  virtual ~TGCustomDataset();
  TGCustomDataset(const TGCustomDataset&) = delete;
  TGCustomDataset& operator=(const TGCustomDataset&) = delete;

  // Runs the query (see DoOpen); a failure leaves the dataset closed and raises.
  void Open();
  void Close();
  bool Active() const { return FActive; }
  // Closes and opens again, so the select runs anew.
  void Refresh();
  TDataSetState State() const { return FState; }

  // Scrolling posts an edit first (which stores nothing), so the edited
  // values are gone after it, blobs and memos excepted.
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return !FHasActive; }

  // Number of rows of the snapshot (the filter does not change it).
  int RecordCount() const { return static_cast<int>(FRecords.Count()); }
  // 1-based position of the current row; 1 on an open dataset with rows
  // before any row is current; 0 without rows.
  int RecNo() const;
  // Moves to row n (1 <= n <= RecordCount); other values are ignored.
  void SetRecNo(int n);

  // Fields exist while the dataset is open; Close and Refresh end them. The
  // query's columns come first, in their order, then the declared
  // calculated and lookup fields.
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int index) { return *FFields.at(static_cast<size_t>(index)); }
  // Letter case ignored; raises ESQLiteError "Field '<name>' not found".
  TField& FieldByName(const std::string& name);
  TField* FindField(const std::string& name);
  // The field names in field order, rebuilt at each open.
  const std::vector<std::string>& FieldNames() const { return FFieldNames; }
  // Blob-like fields (blob, memo) among the query's columns.
  int BlobFieldCount() const { return FBlobFieldCount; }

  // Calculated and lookup fields, declared while the dataset is closed.
  void AddCalcField(const TCalcFieldDef& def);
  void ClearCalcFields();

  const TRecords& Records() const { return FRecords; }
  // Index of the row the cursor stands on: -1 before the first row, else
  // 0-based (the number of rows after the last).
  int CurrentRowIndex() const { return FIndex; }

  // While filtered, rows the handler rejects are skipped; switching the
  // filter moves to the first row. The handler reads the candidate row's
  // fields (the filter state; calculated fields read null there); an
  // exception from it goes to the dataset exception handler.
  bool Filtered() const { return FFiltered; }
  void SetFiltered(bool value);

  // ---- editing: accepted, never stored ----
  bool CanModify() const { return true; }
  bool Modified() const { return FModified; }
  // On an empty dataset Edit inserts.
  void Edit();
  void Insert();
  void Append();  // first moves to the end
  // Hands each field's value to SetFieldValue or SetBlobValue; after
  // posting an edit the record buffer keeps the values until the next
  // scroll or refresh; a posted insert is gone at once.
  void Post();
  void Cancel();  // the row's values come back
  // Raises "Cannot perform this operation on an empty dataset" without rows.
  void Delete();
  // Posts or cancels a pending edit.
  void CheckBrowseMode();

  // ---- the record buffer ----
  // The platform's record fetch: moves the cursor (and, on OK, fills the
  // active record buffer). An error with DoCheck raises "No Records".
  TGetResult GetRecord(TGetMode GetMode, bool DoCheck);
  // Reads the current row again into the active record buffer (edits are
  // dropped); a row the filter rejects gives way to the next, else the prior.
  void Resync();
  // The record buffer of the current state: browse: the current record
  // (none when empty); edit, insert: the same; calculated fields: the buffer
  // being calculated; filter: the candidate row; otherwise none.
  const unsigned char* ActiveBuffer() const;
  // Record size = row buffer + 12 bytes of record information + calculated fields.
  size_t RecordSize() const { return static_cast<size_t>(FCalcStart + FCalcFieldsSize); }
  int CalcFieldsStart() const { return FCalcStart; }
  // The field's value of the active record buffer in its native form into
  // Buffer (BufferSize bytes; null: only the null test): texts UTF-8,
  // zero-terminated, cut to fit; smallint 2, integer 4, byte 1, Boolean 2,
  // large integer, float and currency 8 bytes; a date as the int32 day
  // number of its time stamp, a time as int32 milliseconds since midnight,
  // a date-time as the double milliseconds of its time stamp. True when not
  // null; false when closed or without an active buffer. A buffer too small
  // for a number raises EDatabaseError.
  bool GetFieldData(const TField& Field, void* Buffer, size_t BufferSize) const;
  // Writes a native form (null Buffer: null) into the active record buffer,
  // only while open and with an active buffer; calculated fields get their
  // presence byte. Outside the calculation, the filter and the new-value
  // state the change is announced (deFieldChange).
  void SetFieldData(TField& Field, const void* Buffer, size_t Size);

  // A blob stream over a blob or memo field of the active record; another
  // kind of field raises EDatabaseError.
  std::unique_ptr<TSMBlobStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode);

  // ---- rows as a grid sees them, without moving the cursor ----
  // Whether the filter (when on) accepts row `row`.
  bool RowAccepted(int row);
  // While the view lives, fields read row `row`: the current row with its
  // record buffer (edits included), another row read afresh with its
  // calculated fields. Views nest.
  class TRowView {
   public:
    TRowView(TRowView&& other) noexcept;
    TRowView& operator=(TRowView&&) = delete;
    ~TRowView();
    bool Valid() const { return FBuffer != nullptr; }

   private:
    friend class TGCustomDataset;
    TRowView(TGCustomDataset* ds, const TRecordBuffer* buffer, const TRecordBuffer* saved, bool own_cache,
             std::unique_ptr<TRecordBuffer> owned = nullptr);
    TGCustomDataset* FDataSet;
    const TRecordBuffer* FBuffer;
    const TRecordBuffer* FSaved;
    bool FOwnCache;
    std::unique_ptr<TRecordBuffer> FOwned;  // a nested view's own buffer
  };
  TRowView ViewRow(int row);

  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  // ---- events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;
  TFilterRecordEvent OnFilterRecord;

 protected:
  // Fills FRecords.
  virtual void DoOpen() = 0;
  virtual void DoClose() { FRecords.Clear(); }
  virtual void DoDelete() {}
  // The current row's value of a data field; null when flagged null.
  virtual TFieldValue GetFieldValue(const TField& Field);
  // What posting hands over: nothing is stored here.
  virtual void SetFieldValue(const TField& /*Field*/, const TFieldValue& /*Value*/) {}
  // A copy of the current row's stream of a blob field.
  virtual std::string GetBlobValue(const TField& Field);
  virtual void SetBlobValue(const TField& /*Field*/, const std::string& /*Value*/) {}
  virtual TGetResult DoGetRecord(TGetMode GetMode);
  // Fills a record buffer from the current row.
  virtual void ReadRecordBuffer(TRecordBuffer& Buffer);
  // Hands every field's value of a record buffer to SetFieldValue or SetBlobValue.
  virtual void WriteRecordBuffer(const TRecordBuffer& Buffer);

  // Closing from a destructor: no events, the links are told.
  void DestroyClose();

  TRecords FRecords;
  int FIndex = -1;

 private:
  friend class TField;
  friend class TSMBlobStream;
  using TOperation = std::function<void()>;

  void RequireActive() const;
  void CheckOperation(const TOperation& op, const TDataSetErrorEvent& handler);
  void Notify(const TDataSetNotifyEvent& e) {
    if (e) e(*this);
  }
  void DataEvent(TDataEvent e, const TField* f = nullptr);
  void SetState(TDataSetState s);
  bool FilterAccepts(int index);
  // Loads the cursor's row into a record buffer and computes its calculated fields.
  void LoadBuffer(TRecordBuffer& buffer);
  void InitBuffer(TRecordBuffer& buffer, int row_index);
  void CalculateFields(TRecordBuffer& buffer);
  void ComputeLookup(TField& field, TRecordBuffer& buffer);
  // Moves in one direction over rejected rows; OK fills the active buffer.
  TGetResult Fetch(TGetMode mode, bool DoCheck);
  void BeginInsertAppend(bool append);
  // The buffer fields read; nullptr when none.
  const TRecordBuffer* ActiveRecord() const;
  TRecordBuffer* WritableRecord();
  static int BufferRowIndex(const TRecordBuffer& b, int row_part);
  void WriteSlot(TRecordBuffer& buffer, TField& field, const TFieldValue& value);
  // Replaces a blob field's stream in row `row` (-1: the record being
  // inserted) and in the active record when it shows that row; an empty
  // stream reads as null.
  void StoreBlob(TField& field, int row, const std::string& data);
  void Invalidate() { ++FGeneration; }

  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<std::string> FFieldNames;
  std::vector<std::unique_ptr<TCalcFieldDef>> FCalcDefs;
  std::vector<TDataLink*> FLinks;
  std::vector<TSMBlobStream*> FStreams;  // live blob streams, cut loose when the dataset goes
  TRecordBuffer FActiveBuf, FViewBuf;
  const TRecordBuffer* FCalcTarget = nullptr;  // the buffer being calculated
  const TRecordBuffer* FView = nullptr;        // a row view's buffer
  TRecordBuffer* FFilterTarget = nullptr;
  int FViewRow = -1;
  std::uint64_t FViewGeneration = 0;
  bool FViewInUse = false;
  std::uint64_t FGeneration = 1;   // changes with anything a row view shows
  std::uint64_t FOpenSerial = 0;  // changes at each open and close
  TDataSetState FState = dsInactive;
  bool FActive = false;
  bool FHasActive = false;
  bool FModified = false;
  bool FFiltered = false;
  bool FEof = true;
  bool FBof = true;
  bool FAppending = false;
  bool FDestroying = false;
  int FInsertFrom = -1;  // the cursor's row before an insert
  int FBlobFieldCount = 0;
  int FRowSize = 0;      // slots and null flags of a row
  int FCalcStart = 0;    // row size + the record information
  int FCalcFieldsSize = 0;
};

// A memory stream tied to one blob field of the dataset's active record.
// Created for reading (or reading and writing) it holds a copy of the
// row's stream; for writing it starts empty. Destroyed after a write, it
// replaces the row's stream (and the active buffer's), so the edit outlasts
// a scroll until the dataset is refreshed.
class TSMBlobStream {
 public:
  TSMBlobStream(TField& Field, TBlobStreamMode Mode);
  ~TSMBlobStream();
  TSMBlobStream(const TSMBlobStream&) = delete;
  TSMBlobStream& operator=(const TSMBlobStream&) = delete;

  size_t Read(void* Buffer, size_t Count);
  size_t Write(const void* Buffer, size_t Count);
  size_t Seek(size_t Position);  // clamped to the size
  size_t Position() const { return FPosition; }
  size_t Size() const { return FData.size(); }
  void SetSize(size_t size);
  const std::string& DataString() const { return FData; }
  bool Opened() const { return FOpened; }
  bool Modified() const { return FModified; }

 private:
  friend class TGCustomDataset;
  TGCustomDataset* FDataSet;  // nullptr once the dataset is destroyed
  int FField;
  int FRow;  // the row whose stream it is; -1 for an inserted record
  std::uint64_t FGeneration;
  std::string FData;
  size_t FPosition = 0;
  bool FOpened = false;
  bool FModified = false;
};

inline const unsigned char* TField::Slot() const {
  const unsigned char* buf = FDataSet->ActiveBuffer();
  if (!buf) return nullptr;
  if (FKind == fkData) return buf[FNullAt] ? nullptr : buf + FOffset;
  return buf[FOffset] ? buf + FOffset + 1 : nullptr;
}

inline bool TField::IsNull() const { return Slot() == nullptr; }

// A dataset filled by a select on a connection.
class TGDataSet : public TGCustomDataset {
 public:
  TGDataSet() = default;
  ~TGDataSet() override { DestroyClose(); }

  // The connection: a plain reference, neither owned nor watched.
  TGConnection* Database() const { return FDatabase; }
  void SetDatabase(TGConnection* db) { FDatabase = db; }

  const std::string& SelectSQL() const { return FSelectSQL; }
  void SetSelectSQL(const std::string& sql) { FSelectSQL = sql; }
  // Kept with the dataset and never run: the dataset writes nothing back.
  const std::string& InsertSQL() const { return FInsertSQL; }
  void SetInsertSQL(const std::string& sql) { FInsertSQL = sql; }
  const std::string& ModifySQL() const { return FModifySQL; }
  void SetModifySQL(const std::string& sql) { FModifySQL = sql; }
  const std::string& DeleteSQL() const { return FDeleteSQL; }
  void SetDeleteSQL(const std::string& sql) { FDeleteSQL = sql; }
  // Values bound to the "?" of the select, in order.
  const TSQLParams& Params() const { return FParams; }
  void SetParams(TSQLParams params) { FParams = std::move(params); }

  // Kept for the forms that set it; texts are never cut.
  int StringWidth() const { return FStringWidth; }
  void SetStringWidth(int width) { FStringWidth = width; }

 protected:
  void DoOpen() override;

 private:
  TGConnection* FDatabase = nullptr;
  std::string FSelectSQL, FInsertSQL, FModifySQL, FDeleteSQL;
  TSQLParams FParams;
  int FStringWidth = 240;
};

class TGQuery : public TGDataSet {
 public:
  // The same text as SelectSQL.
  const std::string& SQL() const { return SelectSQL(); }
  void SetSQL(const std::string& sql) { SetSelectSQL(sql); }
  // Runs the whole SQL text on the connection (one statement when Params
  // are set); the dataset's state is not touched.
  bool ExecSQL();
};

}  // namespace tp
