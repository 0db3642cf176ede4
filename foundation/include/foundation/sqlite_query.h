#pragma once
// Read-only query datasets: opening runs the select once and holds every row
// in memory; navigation, field reading and filtering work on that snapshot.
// Nothing is ever written back.
#include <functional>
#include <string>
#include <vector>

#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_records.h"

namespace tp {

class TGCustomDataset;

// One column of a dataset, read from the current row. Without a current row
// (closed or empty dataset) every field reads as null.
class TField {
 public:
  // The field of column `index` of the dataset's open result.
  TField(const TGCustomDataset* dataset, int index);

  const std::string& FieldName() const;
  TFieldType DataType() const;
  int Size() const;  // characters of a text field, else 0
  int Index() const { return FIndex; }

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

 private:
  inline const TFieldInfo& Info() const;
  // The value's slot in the current row; null without a row or for a null value.
  inline const unsigned char* Slot() const;
  std::string_view Text(const unsigned char* slot) const { return TRecords::SlotText(slot); }

  const TGCustomDataset* FDataSet;
  int FIndex;
  TFieldType FType;
  int FOffset;
  int FNullAt;  // the null flag's position in a row
};

using TFilterRecordEvent = std::function<void(TGCustomDataset& DataSet, bool& Accept)>;

// The cursor over a TRecords snapshot. After Open the dataset stands on its
// first row; Eof turns true when Next finds no further row (Bof likewise for
// Prior), so `while (!q.Eof()) { ...; q.Next(); }` visits every row.
class TGCustomDataset {
 public:
  TGCustomDataset() = default;
  virtual ~TGCustomDataset() = default;
  TGCustomDataset(const TGCustomDataset&) = delete;
  TGCustomDataset& operator=(const TGCustomDataset&) = delete;

  // Runs the query (see DoOpen); a failure leaves the dataset closed and raises.
  void Open();
  void Close();
  bool Active() const { return FActive; }
  // Closes and opens again, so the select runs anew.
  void Refresh();

  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return FIndex < 0; }

  // Number of rows of the snapshot (the filter does not change it).
  int RecordCount() const { return static_cast<int>(FRecords.Count()); }
  // 1-based position of the current row; 0 without one.
  int RecNo() const { return FIndex + 1; }
  // Moves to row n (1 <= n <= RecordCount); other values are ignored.
  void SetRecNo(int n);

  // Fields exist while the dataset is open; Close and Refresh end them.
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int index) { return FFields.at(static_cast<size_t>(index)); }
  // Letter case ignored; raises ESQLiteError "Field '<name>' not found".
  TField& FieldByName(const std::string& name);
  TField* FindField(const std::string& name);

  const TRecords& Records() const { return FRecords; }
  // Index of the current row in Records, -1 when none.
  int CurrentRowIndex() const { return FIndex; }

  // While filtered, rows the handler rejects are skipped; switching the
  // filter moves to the first row. The handler reads the candidate row's
  // fields; an exception from it passes to the caller.
  bool Filtered() const { return FFiltered; }
  void SetFiltered(bool value);
  TFilterRecordEvent OnFilterRecord;

 protected:
  // Fills FRecords.
  virtual void DoOpen() = 0;

  TRecords FRecords;

 private:
  bool Accepts(int index);
  int Seek(int from, int step);
  void RequireActive() const;

  std::vector<TField> FFields;
  bool FActive = false;
  bool FFiltered = false;
  bool FEof = true;
  bool FBof = true;
  int FIndex = -1;
};

// A dataset filled by a select on a connection.
class TGDataSet : public TGCustomDataset {
 public:
  TGDataSet() = default;
  ~TGDataSet() override { Close(); }

  // The connection: a plain reference, neither owned nor watched.
  TGConnection* Database() const { return FDatabase; }
  void SetDatabase(TGConnection* db) { FDatabase = db; }

  const std::string& SelectSQL() const { return FSelectSQL; }
  void SetSelectSQL(const std::string& sql) { FSelectSQL = sql; }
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
  std::string FSelectSQL;
  TSQLParams FParams;
  int FStringWidth = 240;
};

inline const TFieldInfo& TField::Info() const { return FDataSet->Records().FieldsInfo[FIndex]; }

inline const unsigned char* TField::Slot() const {
  const int idx = FDataSet->CurrentRowIndex();
  if (idx < 0 || !FDataSet->Active()) return nullptr;
  const unsigned char* row = FDataSet->Records().RowData(static_cast<size_t>(idx));
  return row[FNullAt] ? nullptr : row + FOffset;
}

inline bool TField::IsNull() const { return Slot() == nullptr; }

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
