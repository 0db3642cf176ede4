#pragma once
// The data a report template is expanded with: typed variables and named
// datasets of typed columns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/money.h"
#include "foundation/sqlite_records.h"

namespace tp {

class TGSQLiteConnection;

struct TReportDate {
  TDateTime Value = 0;
  friend bool operator==(const TReportDate&, const TReportDate&) = default;
};

// One value: null, integer, floating point, date and time, Boolean or text.
using TReportValue = std::variant<std::monostate, std::int64_t, double, TReportDate, bool, std::string>;

enum class TColumnType { Int, Float, Date, Bool, Text };

// The column type named by a JSON type text ("int", "float", "date", "bool",
// anything else text), compared in lower case.
TColumnType ColumnTypeOf(const std::string& type_text);

// The value as a template shows it: integers in digits, floating point with
// at most four decimals and "." ("12.5"), dates "dd.mm.yyyy hh:nn:ss"
// ("dd.mm.yyyy" at midnight), Booleans "1"/"0", null "".
std::string ReportValueText(const TReportValue& value);

// "dd.mm.yyyy[ hh:nn[:ss]]" whatever the process locale; nothing for any
// other text (ISO dates too) or the zero date.
std::optional<TDateTime> ParseReportDate(const std::string& text);
std::string FormatReportDate(TDateTime value, bool with_time);

struct TReportColumn {
  std::string Name;
  TColumnType Type = TColumnType::Text;
};

struct TReportDataset {
  std::string Name;
  std::vector<TReportColumn> Columns;
  std::vector<std::vector<TReportValue>> Rows;

  // Index of the column of that name (letter case ignored), -1 when none.
  int ColumnIndex(const std::string& name) const;
  // Sorts the rows stably by "col [DESC], col2 ..."; a blank text keeps the
  // order. False with Error when a column is unknown; the rows stay as they were.
  bool Sort(const std::string& order, std::string* Error);
};

struct TReportData {
  std::map<std::string, TReportValue> Variables;
  std::vector<TReportDataset> Datasets;

  void SetText(const std::string& name, const std::string& value) { Variables[name] = value; }
  TReportDataset* Find(const std::string& name);
};

// A dataset from a query's result: integer, floating point and text columns
// as SQLite gives them. False with Error when the query fails.
bool DatasetFromQuery(TGSQLiteConnection& conn, const std::string& sql, const std::string& name,
                      TReportDataset& out, std::string* Error);

// The sum of a numeric column: integers exactly, floating point as Money.
// Null cells count as 0. Nothing for a column that is neither, or whose sum
// is past what an integer or Money holds.
std::optional<TReportValue> ColumnTotal(const TReportDataset& ds, int column,
                                        const std::vector<size_t>* rows = nullptr);

// Whether the report's amounts fit the books: every integer and floating
// point value (a variable's too) read as whole units or as an amount, and
// the sum of each numeric column's magnitudes, within what Money holds, so
// that no total of its rows can pass it. Empty when they do, else what is
// past it (the dataset and column named, cut).
std::string ReportAmountsOver(const TReportData& data);

}  // namespace tp
