/*
 * Fetches the payment service catalogue from the server and mirrors it into local SQLite
 * databases. Execute opens the template and search databases and loads the ids, hashes and parent
 * links already stored, plus the column list of the services table. It then posts a request whose
 * hashes_bin describes what is held. ParseServices routes each part of the reply to an updater
 * that builds parameterised SQL scripts against those loaded maps and runs them. It then saves the
 * reply's request stamp and hash to the settings file and nulls the hashes of the services listed
 * for deletion.
 */
#include "exchange/services_proc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp {
namespace {

using nlohmann::json;

// Only ASCII letters are folded; other bytes, multibyte text included, pass through unchanged.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Base64(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  // Room for the 4-character groups of padded Base64 plus the terminating zero that
  // EVP_EncodeBlock writes; for example, 8 bytes give 4*((8+2)/3)+1 = 13.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Trims to the returned length, dropping the terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the value of one hex character in either case, or -1 for anything else.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The id as the key of the existence lists: a number in its plain decimal form.
std::string IdKey(const std::string& text) {
  // Numbers are keyed by std::to_string of the parsed value, the same form that the lookups in
  // GetServiceSQL, GetTemplateSQL, GetSearchSQL and UpdatePairs build; other text is only trimmed.
  if (auto v = ParseInteger(text)) return std::to_string(*v);
  return TrimText(text);
}

// Floats truncate toward zero and numeric strings are parsed; anything else, including an
// unparsable string, counts as 0.
std::int64_t IntOf(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) return ParseInteger(v.get<std::string>()).value_or(0);
  return 0;
}

// Gives empty text when obj is not an object or lacks the member, otherwise the member's text from
// JsonValueText.
std::string ServicesMemberText(const json& obj, const char* name) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : JsonValueText(*it);
}

bool ServicesNonEmptyArray(const json& v) { return v.is_array() && !v.empty(); }

// Builds the summary line with the total received and how many were inserted and how many updated.
std::string CountLine(const char* what, int count, int inserted, int updated) {
  return std::string("Получено ") + what + " [" + std::to_string(count) + "] из них добавлено [" +
         std::to_string(inserted) + "], обновлено [" + std::to_string(updated) + "]";
}

}  // namespace

// Packs each stored row into 8 bytes, the id as a little-endian 32-bit value followed by up to
// four bytes decoded from the hash's hex text, and returns the whole buffer as Base64.
std::string BuildHashesBin(const std::vector<std::pair<std::string, std::string>>& id_hash_rows) {
  std::string bytes;
  for (const auto& [id_text, hash_text] : id_hash_rows) {
    const std::string hash = TrimText(hash_text);
    const std::string lower = AsciiLower(hash);
    // Rows whose hash is empty or "null" in any case are skipped, so services without a hash are
    // not reported at all.
    if (lower.empty() || lower == "null") continue;
    std::int32_t id = 0;
    // An id that does not parse or does not fit in 32 bits is sent as 0.
    if (auto v = ParseInteger(id_text); v && *v >= INT32_MIN && *v <= INT32_MAX) id = static_cast<std::int32_t>(*v);
    const auto u = static_cast<std::uint32_t>(id);
    // Lowest byte first; for example, id 258 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    unsigned char digest[4] = {0, 0, 0, 0};
    // Decoding stops at the first pair that is incomplete or not hex, leaving the rest zero; for
    // example, hash "ab1" yields AB 00 00 00.
    for (std::size_t k = 0; k < 4; ++k) {
      if (2 * k + 1 >= hash.size()) break;
      const int hi = HexDigit(hash[2 * k]);
      const int lo = HexDigit(hash[2 * k + 1]);
      if (hi < 0 || lo < 0) break;
      digest[k] = static_cast<unsigned char>(hi * 16 + lo);
    }
    bytes.append(reinterpret_cast<const char*>(digest), 4);
  }
  return Base64(bytes);
}

// Picks the template keyed "tmpl_" plus the service's tmpl_type_id, copies it and fills the
// placeholders from the service; it returns "{}" when there is no non-empty object template.
std::string BuildServiceTemplate(const json& service, const json& templates) {
  if (!templates.is_object() || templates.empty()) return "{}";
  auto it = templates.find("tmpl_" + ServicesMemberText(service, "tmpl_type_id"));
  if (it == templates.end() || !it->is_object() || it->empty()) return "{}";
  json tmpl = *it;
  auto steps = tmpl.find("steps");
  if (steps != tmpl.end() && steps->is_array()) {
    for (json& step : *steps) {
      if (!step.is_object()) continue;
      auto more = step.find("more");
      // A step's more that is exactly "from_services" takes the service's notetext.
      if (more != step.end() && JsonValueText(*more) == "from_services")
        *more = ServicesMemberText(service, "notetext");
      // The edits and inputs lists get the same rewriting.
      for (const char* list_name : {"edits", "inputs"}) {
        auto list = step.find(list_name);
        if (list == step.end() || !list->is_array()) continue;
        for (json& edit : *list) {
          if (!edit.is_object()) continue;
          for (const char* name : {"prefix", "mask", "regexp"}) {
            auto m = edit.find(name);
            // A prefix, mask or regexp marked "from_services" in any case takes the service member
            // of the same name, or empty text when the service lacks it.
            if (m != edit.end() && AsciiLower(JsonValueText(*m)) == "from_services")
              *m = ServicesMemberText(service, name);
          }
          auto min_len = edit.find("minlength");
          // A negative minlength becomes 1, while 0 is kept.
          if (min_len != edit.end() && IntOf(*min_len) < 0) *min_len = 1;
          auto max_len = edit.find("maxlength");
          // A maxlength of 0 or less takes the service's own maxlength, or 0 when the service has
          // none.
          if (max_len != edit.end() && IntOf(*max_len) <= 0) {
            auto own = service.find("maxlength");
            *max_len = own == service.end() ? 0 : IntOf(*own);
          }
        }
      }
    }
  }
  // The copy is serialised with members in name order; the templates passed in are left untouched.
  return JsonWrite(tmpl, JsonOrder::Name, false);
}

TServicesProc::TServicesProc(TSendType type, const std::string& params, std::int64_t thread_id)
    : TCustomProcessor(GlobalVars().ServicesDB, "", thread_id) {
  FSendType = type;
  FParametrs = params;
}

TServicesProc::~TServicesProc() = default;

// Both extra databases are reopened on each call; a failure is logged and makes PrepareForReply
// return false.
bool TServicesProc::OpenDatabases() {
  try {
    FDBTmpl = std::make_unique<TSQLiteDB>(GlobalVars().ServicesTmplDB, "", false, false);
    FDBHash = std::make_unique<TSQLiteDB>(GlobalVars().ServicesFindDB, "", false, false);
    return true;
  } catch (const std::exception& e) {
    FLog.Add("[TServicesProc.Execute] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

bool TServicesProc::PrepareForReply() {
  // Load errors inside the two Get methods only set FDBError and are not treated as failure here.
  if (!FDB || !OpenDatabases()) return false;
  GetCurrentServices();
  GetServicesFields();
  return true;
}

void TServicesProc::Execute() {
  FLog.Add("Начинаем запрос параметров сервисов оплаты...");
  if (!PrepareForReply()) {
    FResult = false;
    return;
  }
  // GetServicesRequest relies on FServicesRows, which GetCurrentServices has just filled.
  json request = GetServicesRequest();
  json response;
  SendStart();
  FResult = FConnect.Post("services", request, response, true);
  SendEnd();
  // The reply is parsed only when the post succeeded; a parse failure skips the summary lines.
  if (FResult) FResult = ParseServices(response);
  if (!FResult) return;

  if (FServicesCount > 0) FLog.Add(CountLine("сервисов", FServicesCount, FServicesInserted, FServicesUpdated));
  else FLog.Add("Обновление сервисов не требуется");
  if (FCategoriesCount > 0)
    FLog.Add(CountLine("категорий", FCategoriesCount, FCategoriesInserted, FCategoriesUpdated));
  else FLog.Add("Обновление категорий не требуется");
  if (FSubCategoriesCount > 0)
    FLog.Add(CountLine("подкатегорий", FSubCategoriesCount, FSubCategoriesInserted, FSubCategoriesUpdated));
  else FLog.Add("Обновление подкатегорий не требуется");
  if (FTemplatesCount > 0) FLog.Add("Получено шаблонов платежей [" + std::to_string(FTemplatesCount) + "]");
  else FLog.Add("Обновление шаблонов платежей не требуется");
  if (FUrlsCount > 0) FLog.Add("Получено URLов оплаты [" + std::to_string(FUrlsCount) + "]");
  else FLog.Add("Обновление URLов оплаты не требуется");
  if (FFeeTypesCount > 0) FLog.Add("Получено типов комиссий [" + std::to_string(FFeeTypesCount) + "]");
  else FLog.Add("Обновление типов комиссий не требуется");
  FLog.Add("Запрос параметров сервисов успешно завершен");
}

// Refills the lookup maps from scratch; on any query error it stops where it failed, sets FDBError
// and leaves the maps partly filled.
void TServicesProc::GetCurrentServices() {
  FServicesRows.clear();
  FServicesExists.clear();
  FServicesTmplExists.clear();
  FServicesHashExists.clear();
  FParents.clear();
  try {
    if (!FDB->Select("SELECT id, hash FROM services ORDER BY id")) throw std::runtime_error(FDB->LastError());
    for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next()) {
      const std::string id = IdKey(q.FieldByName("id").AsString());
      std::string hash = q.FieldByName("hash").AsString();
      // An empty hash is kept as "null", so BuildHashesBin skips that row.
      if (hash.empty()) hash = "null";
      FServicesRows.emplace_back(id, hash);
      FServicesExists[id] = hash;
    }
    if (!FDBTmpl->Select("SELECT id FROM srv_tmpl")) throw std::runtime_error(FDBTmpl->LastError());
    for (TGQuery& q = FDBTmpl->Query(); !q.Eof(); q.Next()) FServicesTmplExists[IdKey(q.Fields(0).AsString())] = true;
    if (!FDBHash->Select("SELECT id FROM hash_find")) throw std::runtime_error(FDBHash->LastError());
    for (TGQuery& q = FDBHash->Query(); !q.Eof(); q.Next()) FServicesHashExists[IdKey(q.Fields(0).AsString())] = true;
    if (!FDB->Select("SELECT id_services, id_parent FROM parent ORDER BY id_services, id_parent"))
      throw std::runtime_error(FDB->LastError());
    // Parent links are keyed by integer service id, unlike the text keys of the other maps.
    for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next())
      FParents[q.Fields(0).AsInteger()].push_back(q.Fields(1).AsInteger());
  } catch (const std::exception& e) {
    FDBError = true;
    FLog.Add("TServicesProc.GetCurrentServices: [" + std::string(e.what()) + "]", lmError);
  }
}

void TServicesProc::GetServicesFields() {
  FServicesFields.clear();
  try {
    // WHERE 1=2 returns no rows, so only the column metadata is read.
    if (!FDB->Select("SELECT * FROM services WHERE 1=2")) throw std::runtime_error(FDB->LastError());
    TGQuery& q = FDB->Query();
    for (int i = 0; i < q.FieldCount(); ++i) {
      TField& f = q.Fields(i);
      TFieldKind kind = TFieldKind::String;
      // Integer and float columns are both treated as numeric, booleans separately, and everything
      // else as text.
      if (IsIntegerFieldType(f.DataType()) || IsFloatFieldType(f.DataType())) kind = TFieldKind::Int;
      else if (f.DataType() == ftBoolean) kind = TFieldKind::Bool;
      FServicesFields.push_back({f.FieldName(), kind});
    }
  } catch (const std::exception& e) {
    FDBError = true;
    FLog.Add("TServicesProc.GetCurrentServices: [" + std::string(e.what()) + "]", lmError);
  }
}

// Column names are matched ignoring ASCII case, returning the first match or null; GetServiceSQL
// calls this once per list entry.
const TServicesProc::TServiceField* TServicesProc::FindField(const std::string& name) const {
  const std::string wanted = AsciiLower(name);
  for (const TServiceField& f : FServicesFields)
    if (AsciiLower(f.name) == wanted) return &f;
  return nullptr;
}

json TServicesProc::GetServicesRequest() {
  // The request is always marked full, and the date sent is fixed instead of being read from the
  // settings file.
  FFull = true;
  json request = json::object();
  request["last_request"] = "01.01.2000";
  request["hashes_bin"] = BuildHashesBin(FServicesRows);
  return request;
}

// Marks FDBError on failure in addition to returning false.
bool TServicesProc::RunScript(TSQLiteDB& db, const TSQLScript& script) {
  if (RunSQLScript(db, script)) return true;
  FDBError = true;
  return false;
}

bool TServicesProc::ParseServices(const json& resp) {
  // A missing member, or a reply that is not an object, gives a null json that the checks below
  // treat as absent.
  auto member = [&](const char* name) { return resp.is_object() && resp.contains(name) ? resp[name] : json(); };
  FServices = member("services");
  FTemplates = member("templates");
  FCategories = member("categories");
  FSubCategories = member("subcategories");
  FUrls = member("urls");
  FFeeTypes = member("fees");
  FServicesForDelete = TrimText(JsonValueText(member("for_delete")));
  // CompareParents fills this script during the service and category updates, and it runs only
  // once every part has succeeded.
  FParentList.Clear();
  if (FTemplates.is_object() && !FTemplates.empty()) FTemplatesCount = static_cast<int>(FTemplates.size());

  bool result = true;
  // Services are written first; a failing updater is remembered in result, but the remaining parts
  // still run.
  if (ServicesNonEmptyArray(FServices)) {
    FServicesCount = static_cast<int>(FServices.size());
    if (!UpdateServices()) result = false;
  }
  if (ServicesNonEmptyArray(FSubCategories)) {
    FSubCategoriesCount = static_cast<int>(FSubCategories.size());
    if (!UpdateSubCategories()) result = false;
  }
  if (ServicesNonEmptyArray(FCategories)) {
    FCategoriesCount = static_cast<int>(FCategories.size());
    if (!UpdateCategories()) result = false;
  }
  if (ServicesNonEmptyArray(FUrls)) {
    FUrlsCount = static_cast<int>(FUrls.size());
    if (!UpdateUrls()) result = false;
  }
  if (ServicesNonEmptyArray(FFeeTypes)) {
    FFeeTypesCount = static_cast<int>(FFeeTypes.size());
    if (!UpdateFeeTypes()) result = false;
  }
  if (result && !FParentList.Empty()) result = RunScript(*FDB, FParentList);
  if (result) {
    try {
      // The stamp and hash are saved only when every part applied.
      FSndIni.WriteString("hashes", "LastServicesRequest", JsonValueText(member("last_request")));
      FSndIni.WriteString("hashes", "services", JsonValueText(member("hash")));
    } catch (const std::exception& e) {
      FLog.Add("[TServicesProc.ParseServices] [" + std::string(e.what()) + "]", lmError);
      result = false;
    }
  }
  // Deletion runs whatever the result, even after a failed update.
  DeleteServices();
  return result;
}

// Builds three scripts, for service rows, template rows and search rows, and runs them in that
// order only after every element has converted; a non-object element or a bad id aborts before
// anything is written.
bool TServicesProc::UpdateServices() {
  TSQLScript services, templates, search;
  for (const json& element : FServices) {
    if (!element.is_object()) {
      FLog.Add("[TServicesProc.UpdateServices] [Элемент каталога не является объектом: " +
                   JsonWrite(element, JsonOrder::Name, false) + "]",
               lmError);
      return false;
    }
    auto id_member = element.find("id");
    const std::string id_text = id_member == element.end() ? std::string() : TrimText(JsonValueText(*id_member));
    if (id_text.empty()) continue;  // nothing to write without an id
    const auto id = ParseInteger(id_text);
    if (!id) {
      FLog.Add("[TServicesProc.UpdateServices] [Неверный id сервиса [" + id_text + "]]", lmError);
      return false;
    }
    TValueList list;
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& name = it.key();
      // JSON-valued members are stored as serialised text, with param_json going to the column
      // parametrs_json; parent goes to the link comparison instead of a column.
      if (name == "devices_json" || name == "requisites_json") list.Set(name, JsonWrite(*it, JsonOrder::Name, false));
      else if (name == "param_json") list.Set("parametrs_json", JsonWrite(*it, JsonOrder::Name, false));
      else if (name == "parent") CompareParents(*id, *it);
      else list.Set(name, JsonValueText(*it));
    }
    list.Set("service_template_json", BuildServiceTemplate(element, FTemplates));
    // Type 1 marks a service row, while UpdateCategoryRows uses 2 for categories and 3 for
    // subcategories.
    list.Set("type", "1");
    // The template and search builders read id from the list, so they must run before
    // GetServiceSQL, which removes it.
    if (!GetTemplateSQL(list, templates) || !GetSearchSQL(list, search)) return false;
    // The id entry is set again to the trimmed text before the row SQL is built.
    list.Set("id", id_text);
    bool inserted = false;
    if (!GetServiceSQL(list, inserted, services)) return false;
    if (inserted) ++FServicesInserted;
    else ++FServicesUpdated;
  }
  bool ok = RunScript(*FDB, services);
  // The template and search scripts run only if the services script succeeded.
  if (ok && !templates.Empty()) ok = RunScript(*FDBTmpl, templates);
  if (ok && !search.Empty()) ok = RunScript(*FDBHash, search);
  return ok;
}

bool TServicesProc::UpdateCategories() {
  return UpdateCategoryRows(FCategories, "2", "UpdateCategories", FCategoriesInserted, FCategoriesUpdated);
}

bool TServicesProc::UpdateSubCategories() {
  return UpdateCategoryRows(FSubCategories, "3", "UpdateSubCategories", FSubCategoriesInserted,
                            FSubCategoriesUpdated);
}

// Shared by categories and subcategories: each element becomes a services row of the given type,
// with name copied to full_name and id copied to template_path.
bool TServicesProc::UpdateCategoryRows(const json& items, const char* type, const char* where, int& inserted_count,
                                       int& updated_count) {
  TSQLScript script;
  for (const json& element : items) {
    if (!element.is_object()) {
      FLog.Add(std::string("[TServicesProc.") + where + "] [Элемент каталога не является объектом: " +
                   JsonWrite(element, JsonOrder::Name, false) + "]",
               lmError);
      return false;
    }
    auto id_member = element.find("id");
    const std::string id_text = id_member == element.end() ? std::string() : TrimText(JsonValueText(*id_member));
    if (id_text.empty()) continue;
    const auto id = ParseInteger(id_text);
    if (!id) {
      FLog.Add(std::string("[TServicesProc.") + where + "] [Неверный id [" + id_text + "]]", lmError);
      return false;
    }
    TValueList list;
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& name = it.key();
      if (name == "name") {
        list.Set("name", JsonValueText(*it));
        list.Set("full_name", JsonValueText(*it));
      } else if (name == "id") {
        list.Set("id", JsonValueText(*it));
        list.Set("template_path", JsonValueText(*it));
      } else if (name == "parent") {
        CompareParents(*id, *it);
      } else {
        list.Set(name, JsonValueText(*it));
      }
    }
    list.Set("type", type);
    bool inserted = false;
    if (!GetServiceSQL(list, inserted, script)) return false;
    if (inserted) ++inserted_count;
    else ++updated_count;
  }
  // An empty script counts as success without touching the database.
  return script.Empty() || RunScript(*FDB, script);
}

// Appends an INSERT when the id is not among the stored services and an UPDATE otherwise, using
// only the list entries that match a column of the services table. When the list has no id it
// returns true without adding anything; otherwise it removes id from the list.
bool TServicesProc::GetServiceSQL(TValueList& list, bool& inserted, TSQLScript& sql) {
  inserted = false;
  const std::string id_text = list.Get("id");
  if (id_text.empty()) return true;
  list.Remove("id");
  const auto id = ParseInteger(id_text);
  if (!id) return false;
  // The key is built the same way as IdKey, so a reply id of "12" finds the stored row 12.
  inserted = FServicesExists.find(std::to_string(*id)) == FServicesExists.end();

  std::vector<std::string> columns;
  TSQLParams values;
  for (const auto& [name, value] : list.Items()) {
    const TServiceField* field = FindField(name);
    if (!field) continue;
    if (field->kind == TFieldKind::String) {
      values.emplace_back(value);
    } else {
      // Numeric columns need a parsable number; one bad value fails the whole element.
      auto number = ParseSQLNumber(value);
      if (!number) {
        FLog.Add("[TServicesProc.GetServiceSQL] [Неверное значение [" + name + "] = [" + value + "] элемента [" +
                     id_text + "]]",
                 lmError);
        return false;
      }
      values.push_back(*number);
    }
    // Column names are quoted in the table's own spelling, not the reply's.
    columns.push_back(QuoteSQLIdent(field->name));
  }
  if (inserted) {
    std::string text = "INSERT INTO services (";
    std::string marks;
    for (const std::string& c : columns) {
      text += c + ",";
      marks += "?,";
    }
    // id is always the last column and the last value; for example, columns a,b give INSERT INTO
    // services (a,b,id) VALUES (?,?,?);
    text += "id) VALUES (" + marks + "?);";
    values.emplace_back(*id);
    sql.Add(std::move(text), std::move(values));
  } else {
    if (columns.empty()) return true;  // nothing of the element is a column
    std::string text = "UPDATE services SET ";
    // For example, columns a,b give SET a=?,b=? WHERE id=?; with the id bound last.
    for (std::size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + columns[i] + "=?";
    text += " WHERE id=?;";
    values.emplace_back(*id);
    sql.Add(std::move(text), std::move(values));
  }
  return true;
}

bool TServicesProc::GetTemplateSQL(const TValueList& list, TSQLScript& sql) {
  const std::string id_text = list.Get("id");
  if (id_text.empty()) return true;
  const auto id = ParseInteger(id_text);
  if (!id) return false;
  const std::string tmpl = list.Get("service_template_json");
  const std::string requisites = list.Get("requisites_json");
  // Chooses insert or update from the srv_tmpl ids loaded by GetCurrentServices.
  if (FServicesTmplExists.find(std::to_string(*id)) == FServicesTmplExists.end())
    sql.Add("INSERT INTO srv_tmpl (id, service_template_json, requisites_json) VALUES (?, ?, ?);",
            {*id, tmpl, requisites});
  else
    sql.Add("UPDATE srv_tmpl SET service_template_json = ?, requisites_json = ? WHERE id = ?;",
            {tmpl, requisites, *id});
  return true;
}

bool TServicesProc::GetSearchSQL(const TValueList& list, TSQLScript& sql) {
  const std::string id_text = list.Get("id");
  if (id_text.empty()) return true;
  const auto id = ParseInteger(id_text);
  if (!id) return false;
  // The search text joins name, full_name, the id, inn and receipt_template with spaces, then
  // lower-cases and trims the result.
  const std::string text = TrimText(platform::LowerCase(list.Get("name") + " " + list.Get("full_name") + " " +
                                                        id_text + " " + list.Get("inn") + " " +
                                                        list.Get("receipt_template")));
  // Chooses insert or update from the hash_find ids loaded by GetCurrentServices.
  if (FServicesHashExists.find(std::to_string(*id)) == FServicesHashExists.end())
    sql.Add("INSERT INTO hash_find (id, name) VALUES (?, ?);", {*id, text});
  else
    sql.Add("UPDATE hash_find SET name = ? WHERE id = ?;", {text, *id});
  return true;
}

// Compares the parent ids in the reply with those loaded from the parent table, queuing an INSERT
// for each new link and a DELETE for each stored link that the reply no longer lists.
void TServicesProc::CompareParents(std::int64_t id, const json& value) {
  static const std::vector<std::int64_t> kNone;
  auto stored_it = FParents.find(id);
  const std::vector<std::int64_t>& stored = stored_it == FParents.end() ? kNone : stored_it->second;
  // The same parent listed twice is one link.
  std::vector<std::int64_t> fresh;
  // A value that is not an array counts as no parents, so every stored link of the id is deleted.
  if (value.is_array()) {
    for (const json& p : value) {
      std::optional<std::int64_t> v;
      // Only integers and strings that parse count; floats and other values are dropped.
      if (p.is_number_integer()) v = p.get<std::int64_t>();
      else if (p.is_string()) v = ParseInteger(p.get<std::string>());
      if (v && std::find(fresh.begin(), fresh.end(), *v) == fresh.end()) fresh.push_back(*v);
    }
  }
  for (std::int64_t p : fresh)
    if (std::find(stored.begin(), stored.end(), p) == stored.end())
      FParentList.Add("INSERT INTO parent (id_services, id_parent) VALUES (?, ?);", {id, p});
  for (std::int64_t p : stored)
    if (std::find(fresh.begin(), fresh.end(), p) == fresh.end())
      FParentList.Add("DELETE FROM parent WHERE id_services = ? AND id_parent = ?;", {id, p});
}

// Syncs a two-column table with the reply by inserting unknown ids and updating ids whose value
// text differs; unchanged rows and rows absent from the reply are left alone.
bool TServicesProc::UpdatePairs(const json& items, const std::string& select, const std::string& value_member,
                                const std::string& table, const std::string& id_column,
                                const std::string& value_column, const char* where) {
  if (!FDB->Select(select)) {
    FDBError = true;
    return false;
  }
  std::map<std::string, std::string> stored;
  // Stored rows are keyed by IdKey, so std::to_string of the parsed reply id finds them.
  for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next()) stored[IdKey(q.Fields(0).AsString())] = q.Fields(1).AsString();
  TSQLScript script;
  for (const json& element : items) {
    const std::string id_text = TrimText(ServicesMemberText(element, "id"));
    const auto id = ParseInteger(id_text);
    // A non-object element or a bad id aborts the whole part before any write.
    if (!element.is_object() || !id) {
      FLog.Add(std::string("[TServicesProc.") + where + "] [Неверный элемент: " +
                   JsonWrite(element, JsonOrder::Name, false) + "]",
               lmError);
      return false;
    }
    const std::string value = ServicesMemberText(element, value_member.c_str());
    auto it = stored.find(std::to_string(*id));
    if (it == stored.end())
      script.Add("INSERT INTO " + table + " (" + id_column + ", " + value_column + ") VALUES (?, ?);", {*id, value});
    else if (it->second != value)
      script.Add("UPDATE " + table + " SET " + value_column + "=? WHERE " + id_column + "=?;", {value, *id});
  }
  return script.Empty() || RunScript(*FDB, script);
}

bool TServicesProc::UpdateUrls() {
  // URL values come from the reply member url.
  return UpdatePairs(FUrls, "SELECT id, path_url FROM url", "url", "url", "id", "path_url", "UpdateUrls");
}

bool TServicesProc::UpdateFeeTypes() {
  // Fee names come from the reply member type.
  return UpdatePairs(FFeeTypes, "SELECT id_fee, name_fee FROM type_fee", "type", "type_fee", "id_fee", "name_fee",
                     "UpdateFeeTypes");
}

// Clears the hash of each listed service instead of removing the row, so BuildHashesBin leaves
// those services out of the next request.
void TServicesProc::DeleteServices() {
  if (FServicesForDelete.empty()) return;
  try {
    TSQLParams ids;
    std::string marks;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = FServicesForDelete.find(',', start);
      const std::string piece = FServicesForDelete.substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start);
      const auto id = ParseInteger(piece);
      // Any comma-separated piece that does not parse rejects the whole list, and nothing is
      // changed.
      if (!id) throw std::runtime_error("Неверный список сервисов для удаления [" + FServicesForDelete + "]");
      ids.emplace_back(*id);
      marks += marks.empty() ? "?" : ",?";
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    TSQLScript script;
    // For example, "5,7" gives IN (?,?) with 5 and 7 bound.
    script.Add("UPDATE services SET hash = NULL WHERE id IN (" + marks + ");", std::move(ids));
    std::string error;
    if (!RunSQLScript(*FDB, script, &error)) {
      FDBError = true;
      throw std::runtime_error(error);
    }
  } catch (const std::exception& e) {
    // Failures here are only logged as warnings and do not change the result of ParseServices.
    FLog.Add("[TServicesProc.DeleteServices] [" + std::string(e.what()) + "]", lmWarning);
  }
}

}  // namespace tp
