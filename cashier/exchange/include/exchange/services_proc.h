#pragma once
// Worker of the catalogue download ("services"): tells the server which
// elements the point holds and writes the reply into "services.db",
// "services_tmpl.db" and "services_find.db".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "exchange/sql_script.h"

namespace tp {

// "hashes_bin" of the request: Base64 of, per row whose hash (trimmed, lower
// case) is neither empty nor "null", the id as a signed 32-bit little-endian
// integer (0 when it is not one) and 4 bytes from the first 8 hexadecimal
// digits of the hash (from the first bad or missing digit on, 0).
std::string BuildHashesBin(const std::vector<std::pair<std::string, std::string>>& id_hash_rows);

// The payment page template of a service: the object "tmpl_" + its
// "tmpl_type_id" of `templates`, completed from the service; "{}" when there
// is none. Compact JSON, non-ASCII characters as they are.
std::string BuildServiceTemplate(const nlohmann::json& service, const nlohmann::json& templates);

class TServicesProc : public TCustomProcessor {
 public:
  explicit TServicesProc(TSendType type = stGetServices, const std::string& params = std::string(),
                         std::int64_t thread_id = 0);
  ~TServicesProc() override;

  int ServicesInserted() const { return FServicesInserted; }
  int ServicesUpdated() const { return FServicesUpdated; }
  int CategoriesInserted() const { return FCategoriesInserted; }
  int CategoriesUpdated() const { return FCategoriesUpdated; }
  int SubCategoriesInserted() const { return FSubCategoriesInserted; }
  int SubCategoriesUpdated() const { return FSubCategoriesUpdated; }
  bool DBError() const { return FDBError; }

 protected:
  // Opens the databases and reads the stored services; false when they cannot be opened.
  bool PrepareForReply();
  // The reply of the server read into the database (also reached by the reply fuzz target).
  bool ParseServices(const nlohmann::json& resp);
  void Execute() override;

 private:
  enum class TFieldKind { Int, Bool, String };
  struct TServiceField {
    std::string name;
    TFieldKind kind;
  };

  bool OpenDatabases();
  void GetCurrentServices();
  void GetServicesFields();
  nlohmann::json GetServicesRequest();
  bool UpdateServices();
  bool UpdateCategories();
  bool UpdateSubCategories();
  bool UpdateCategoryRows(const nlohmann::json& items, const char* type, const char* where, int& inserted,
                          int& updated);
  bool UpdateUrls();
  bool UpdateFeeTypes();
  bool UpdatePairs(const nlohmann::json& items, const std::string& select, const std::string& value_member,
                   const std::string& table, const std::string& id_column, const std::string& value_column,
                   const char* where);
  void DeleteServices();

  // Each adds its statement; false when a value cannot be written (the
  // section then fails). `inserted` tells the kind of statement.
  bool GetServiceSQL(TValueList& list, bool& inserted, TSQLScript& sql);
  bool GetTemplateSQL(const TValueList& list, TSQLScript& sql);
  bool GetSearchSQL(const TValueList& list, TSQLScript& sql);
  void CompareParents(std::int64_t id, const nlohmann::json& value);
  bool RunScript(TSQLiteDB& db, const TSQLScript& script);
  const TServiceField* FindField(const std::string& name) const;

  std::unique_ptr<TSQLiteDB> FDBTmpl;
  std::unique_ptr<TSQLiteDB> FDBHash;
  // id -> hash of the services rows ("null" for an empty or NULL hash), in id order.
  std::vector<std::pair<std::string, std::string>> FServicesRows;
  std::map<std::string, std::string> FServicesExists;
  std::map<std::string, bool> FServicesTmplExists;
  std::map<std::string, bool> FServicesHashExists;
  TSQLScript FParentList;
  std::vector<TServiceField> FServicesFields;
  nlohmann::json FServices, FTemplates, FCategories, FSubCategories, FUrls, FFeeTypes;
  bool FFull = true;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> FParents;
  int FServicesInserted = 0, FServicesUpdated = 0, FServicesCount = 0;
  int FCategoriesInserted = 0, FCategoriesUpdated = 0, FCategoriesCount = 0;
  int FSubCategoriesInserted = 0, FSubCategoriesUpdated = 0, FSubCategoriesCount = 0;
  int FTemplatesCount = 0, FUrlsCount = 0, FFeeTypesCount = 0;
  bool FDBError = false;
  std::string FServicesForDelete;
};

}  // namespace tp
