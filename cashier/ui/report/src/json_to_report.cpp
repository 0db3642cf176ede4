/*
 * Turns a JSON report document into report data. ReportDocumentOverCaps walks the raw text once
 * against size caps before any tree is built. SetJSONString parses and keeps the document.
 * CreateReport checks the report name and its template file, then feeds each element of "DataSets"
 * to SetDataset and the "Values" object to SetValues. Both fill the shared FReport, converting
 * each cell or variable to its declared type through JsonToReportValue and the To* helpers; their
 * invalid_argument errors are caught, logged and returned as false.
 */
#include "foundation/json_writer.h"
#include "report/json_to_report.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "foundation/json_census.h"
#include "foundation/log.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/paths.h"
#include "report/report_render.h"

namespace tp {

namespace {

// Strings come back without quotes and null as empty; any other value becomes its JSON text, so 12
// gives "12" and true gives "true".
std::string ValueAsText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

// Only spaces and tabs count as blanks here; an all-blank string gives an empty one.
std::string TrimBlanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Accepts exact integers in any JSON form: unsigned values above INT64_MAX throw, 3.0 gives 3
// while 3.5 throws, and booleans give 1 or 0.
std::int64_t ToInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      throw std::invalid_argument("'" + CutText(v.dump()) + "' is not a valid integer value");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 9.2e18 bound stays below 2^63 (about 9.22e18), so the cast cannot go out of range.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = TrimBlanks(v.get<std::string>());
    std::int64_t out = 0;
    const char* end = s.data() + s.size();
    // from_chars takes no leading plus sign, so it is skipped here; the whole trimmed text must be
    // consumed, so "+12" gives 12 while "12a" or an empty string throws.
    auto r = std::from_chars(s.data() + (!s.empty() && s[0] == '+' ? 1 : 0), end, out);
    if (!s.empty() && r.ec == std::errc() && r.ptr == end) return out;
  }
  throw std::invalid_argument("'" + CutText(ValueAsText(v)) + "' is not a valid integer value");
}

double ToFloat(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = TrimBlanks(v.get<std::string>());
    double out = 0;
    const char* end = s.data() + s.size();
    // As in ToInt, a leading plus is skipped and the whole text must parse; text such as "inf" or
    // "nan" parses but fails the isfinite test, while any JSON number is taken as it is.
    auto r = std::from_chars(s.data() + (!s.empty() && s[0] == '+' ? 1 : 0), end, out);
    if (!s.empty() && r.ec == std::errc() && r.ptr == end && std::isfinite(out)) return out;
  }
  throw std::invalid_argument("'" + CutText(ValueAsText(v)) + "' is not a valid floating point value");
}

// Numbers are true when non-zero; strings are matched after trimming and ASCII lowercasing, so "
// TRUE " is true and "0" false, while "yes" throws.
bool ToBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = TrimBlanks(v.get<std::string>());
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
  }
  throw std::invalid_argument("'" + CutText(ValueAsText(v)) + "' is not a valid boolean value");
}

}  // namespace

// Returns an empty string when everything fits, or a short reason, writing the kind of refusal
// through refusal when it is given. refuse records the problem and returns false so the walk
// stops; answer reports what was recorded.
std::string ReportDocumentOverCaps(std::string_view text, const TReportDocumentCaps& caps,
                                   TReportDocumentRefusal* refusal) {
  using R = TReportDocumentRefusal;
  R refused_as = R::None;
  std::string over;
  const auto refuse = [&refused_as, &over](R as, const char* what) {
    refused_as = as;
    over = what;
    return false;
  };
  const auto answer = [&refused_as, &over, refusal] {
    if (refusal) *refusal = refused_as;
    return over;
  };
  if (text.size() > caps.Bytes) {
    refuse(R::Size, "the document is larger than allowed");
    return answer();
  }
  // One counter pair per dataset element, indexed by its position in "DataSets".
  std::vector<std::size_t> fields, rows;  // per dataset
  std::size_t all_rows = 0, cells = 0, variables = 0;
  const auto at = [](const TJsonPlace& place, std::size_t i, const char* name) {
    return !place[i].Element && place[i].Name == name;
  };
  // The path length tells where a value sits: 2 is a member of "Values" or an element of
  // "DataSets", 4 is an element of a dataset's "fields" or "records", 5 is a member of one record.
  const TJsonWalk walk = JsonWalk(text, caps.Values, caps.Depth, [&](const TJsonPlace& place, TJsonKind kind) {
    switch (place.size()) {
      case 0: return kind == TJsonKind::Object || refuse(R::Shape, "the document is not a JSON object");
      case 2:
        if (at(place, 0, "Values") && !place[1].Element && ++variables > caps.Variables)
          return refuse(R::Size, "more variables than allowed");
        // A counter pair is appended the first time an index past the known ones appears; the
        // depth-4 counts below index the pair created when their dataset element was visited.
        if (at(place, 0, "DataSets") && place[1].Element && place[1].Index >= fields.size()) {
          if (fields.size() >= caps.Datasets) return refuse(R::Size, "more datasets than allowed");
          fields.push_back(0);
          rows.push_back(0);
        }
        return true;
      case 4:
        if (!at(place, 0, "DataSets") || !place[1].Element || !place[3].Element) return true;
        if (at(place, 2, "fields") && ++fields[place[1].Index] > caps.Fields)
          return refuse(R::Size, "more columns in a dataset than allowed");
        if (at(place, 2, "records")) {
          ++rows[place[1].Index];
          if (++all_rows > caps.Rows) return refuse(R::Size, "more rows than allowed");
        }
        return true;
      case 5:
        // A record's members, declared or not.
        if (at(place, 0, "DataSets") && at(place, 2, "records") && ++cells > caps.Cells)
          return refuse(R::Size, "more cells than allowed");
        return true;
      default: return true;
    }
  });
  // Stopped means the callback refused, so the reason is already recorded.
  switch (walk) {
    case TJsonWalk::Stopped: return answer();
    case TJsonWalk::Malformed: refuse(R::Shape, "the document is not JSON"); return answer();
    case TJsonWalk::TooMany: refuse(R::Size, "more JSON values than allowed"); return answer();
    case TJsonWalk::TooDeep: refuse(R::Size, "the document is nested deeper than allowed"); return answer();
    case TJsonWalk::Read: break;
  }
  // Every row is laid out with every column of its dataset.
  std::size_t laid_out = 0;
  // SetDataset gives every record a full row of its dataset's width, so the grid is checked too:
  // 1000 records under 50 fields lay out 50000 cells even if each record has one member.
  for (std::size_t d = 0; d < rows.size(); ++d) laid_out += rows[d] * fields[d];
  if (laid_out > caps.Cells) refuse(R::Size, "more cells than allowed");
  return answer();
}

// Null gives an empty value for every type, and an unparsable date also gives an empty value
// rather than an error, while Int, Float and Bool conversions throw on bad input. Text keeps
// strings and writes other values as JSON text.
TReportValue JsonToReportValue(const nlohmann::json& v, TColumnType type) {
  if (v.is_null()) return TReportValue{};
  switch (type) {
    case TColumnType::Int: return ToInt(v);
    case TColumnType::Float: return ToFloat(v);
    case TColumnType::Bool: return ToBool(v);
    case TColumnType::Date:
      if (auto d = ParseReportDate(ValueAsText(v))) return TReportDate{*d};
      return TReportValue{};
    case TColumnType::Text: break;
  }
  return ValueAsText(v);
}

bool TJSONToReport::SetJSONString(const std::string& text) {
  // A discarded result is replaced by null, so ReportName and CreateReport then see no object.
  FJSON = JsonParse(text);
  if (FJSON.is_discarded()) {
    FJSON = nullptr;
    return false;
  }
  return true;
}

// Compact output with non-ASCII characters escaped.
std::string TJSONToReport::JSONString() const { return FJSON.dump(-1, ' ', true); }

std::string TJSONToReport::ReportName() const {
  if (!FJSON.is_object()) return std::string();
  auto it = FJSON.find("ReportName");
  return it != FJSON.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool TJSONToReport::NotifyOnPrint() const {
  if (!FJSON.is_object()) return false;
  auto it = FJSON.find("OnPrintFunction");
  // Only the exact string "OnPrintJS" turns the notification on.
  return it != FJSON.end() && it->is_string() && it->get<std::string>() == "OnPrintJS";
}

// Stops at the first failure: the document must be an object, its name must pass
// IsPlainReportName, and the template file must exist before any dataset is built. Datasets added
// before a failing one stay in FReport.
bool TJSONToReport::CreateReport(const std::string& reports_path) {
  if (!FJSON.is_object()) {
    PageLogRefusal("report not an object", "[TJSONToReport.CreateReport] the report document is not a JSON object",
                   lmWarning);
    return false;
  }
  const std::string name = ReportName();
  if (!IsPlainReportName(name)) {
    PageLogRefusal("report name refused",
                   "[TJSONToReport.CreateReport] report name refused [" + PageLogText(name) + "]", lmWarning);
    return false;
  }
  const std::string file = TemplateFile(reports_path, name);
  if (!platform::FileExists(file)) {
    PageLogRefusal(
        "report file not found",
        "Файл отчета [" + TemplateFile(reports_path, PageLogText(name)) + "] не найден, формирование не возможно",
        lmWarning);
    return false;
  }
  auto ds = FJSON.find("DataSets");
  if (ds != FJSON.end() && ds->is_array())
    for (const auto& item : *ds)
      if (!SetDataset(item)) return false;
  auto values = FJSON.find("Values");
  // A missing or non-object "Values" is not an error.
  if (values != FJSON.end() && values->is_object()) return SetValues(*values);
  return true;
}

// Builds the dataset locally and appends it to FReport only when every field, record and the sort
// succeed. Any exception, including a conversion error from JsonToReportValue, is logged at info
// level and gives false.
bool TJSONToReport::SetDataset(const nlohmann::json& item) {
  try {
    if (!item.is_object()) throw std::invalid_argument("a dataset is not an object");
    auto fields = item.find("fields");
    auto records = item.find("records");
    if (fields == item.end() || !fields->is_array() || records == item.end() || !records->is_array())
      throw std::invalid_argument("a dataset lacks the arrays \"fields\" and \"records\"");
    TReportDataset ds;
    ds.Name = item.contains("name") ? ValueAsText(item["name"]) : std::string();
    for (const auto& f : *fields) {
      if (!f.is_object()) throw std::invalid_argument("a field is not an object");
      TReportColumn c;
      c.Name = f.contains("name") ? ValueAsText(f["name"]) : std::string();
      c.Type = f.contains("type") ? ColumnTypeOf(ValueAsText(f["type"])) : TColumnType::Text;
      // ColumnIndex ignores ASCII case, so "Sum" and "sum" count as repeated.
      if (c.Name.empty() || ds.ColumnIndex(c.Name) >= 0)
        throw std::invalid_argument("field name '" + CutText(c.Name) + "' is empty or repeated");
      ds.Columns.push_back(c);
    }
    for (const auto& rec : *records) {
      if (!rec.is_object()) throw std::invalid_argument("a record is not an object");
      // Members a record lacks stay empty values; a member naming no declared column, matched
      // ignoring case, refuses the whole dataset.
      std::vector<TReportValue> row(ds.Columns.size());
      for (const auto& [key, value] : rec.items()) {
        const int col = ds.ColumnIndex(key);
        if (col < 0) throw std::invalid_argument("Field '" + CutText(key) + "' not found");
        TReportValue v = JsonToReportValue(value, ds.Columns[static_cast<size_t>(col)].Type);
        row[static_cast<size_t>(col)] = std::move(v);
      }
      ds.Rows.push_back(std::move(row));
    }
    std::string error;
    auto order = item.find("sort_order");
    // A non-string sort_order is ignored; an unknown sort column refuses the dataset.
    if (order != item.end() && order->is_string() && !ds.Sort(order->get<std::string>(), &error))
      throw std::invalid_argument(CutText(error));
    FReport.Datasets.push_back(std::move(ds));
    return true;
  } catch (const std::exception& e) {
    PageLogRefusal("report dataset refused", "[TJSONToReport.SetDataset] [" + PageLogText(e.what()) + "]", lmInfo);
    return false;
  }
}

// Entries that are not objects or lack "val" are skipped, and the type defaults to text. A failed
// conversion stops the loop, leaves the variables already set in FReport, and is logged at error
// level.
bool TJSONToReport::SetValues(const nlohmann::json& values) {
  try {
    for (const auto& [name, item] : values.items()) {
      if (!item.is_object() || !item.contains("val")) continue;
      const TColumnType type = item.contains("type") ? ColumnTypeOf(ValueAsText(item["type"])) : TColumnType::Text;
      FReport.Variables[name] = JsonToReportValue(item["val"], type);
    }
    return true;
  } catch (const std::exception& e) {
    PageLogRefusal("report values refused", "[TJSONToReport.SetValues] [" + PageLogText(e.what()) + "]", lmError);
    return false;
  }
}

}  // namespace tp
