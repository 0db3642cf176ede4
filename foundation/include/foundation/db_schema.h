#pragma once
// The one source of the local database schemas: the definitions the start-up
// check runs, and the tables an installation brings with it.
#include <string>
#include <utility>
#include <vector>

namespace tp::db_schema {

// Definitions run by the start-up check. Each is one statement text: the
// CREATE TABLE followed by its indexes and fixed rows, or a migration.

// "payments_param.db"
extern const std::string kPaymentsParam;
extern const std::string kOfdParam;
// "payments.db"
extern const std::string kPayments;
extern const std::string kPaymentsStatuses;
extern const std::string kPayIntents;  // receipts whose outcome is not known yet
// (name, ALTER statement) of the columns an older pay_intents lacks
extern const std::vector<std::pair<std::string, std::string>> kPayIntentsColumns;
extern const std::string kCardOps;     // card operations that move money
extern const std::vector<std::pair<std::string, std::string>> kCardOpsColumns;
extern const std::string kCardOpsIndex;  // made where missing, after the columns
// "cash.db"
extern const std::string kCash;
extern const std::string kCashPurposeMigration;  // cash_purpose -> cash_operation_type
extern const std::string kCashMeans;
extern const std::string kCashOperationType;     // with its six fixed rows
extern const std::string kEncashSendTo;
extern const std::string kEncash;
extern const std::string kEncashCashSummEnd;     // column added to an older encash
extern const std::string kEncashCashSummEndKkm;  // likewise
extern const std::string kEncashType;
extern const std::string kShiftsAmount;
extern const std::string kShifts;
extern const std::string kAmountChanges;
// "users.db"
extern const std::string kPermissionDescr;
extern const std::string kUsers;
// "sender.db"
extern const std::string kSender;
extern const std::string kSendTypes;
extern const std::string kSendTypesRows;  // the twelve fixed rows
// "services.db"
extern const std::string kExpressServices;
extern const std::string kServicesHash;  // column added to the catalogue

// A table that comes with the installation (the start-up check does not
// create it): its database file in the database folder, its name and its
// definition.
struct TInstalledTable {
  std::string file;
  std::string table;
  std::string definition;
};
const std::vector<TInstalledTable>& InstalledTables();

// Lays out the databases of an installation in `folder` (created when
// missing): every installed table that is missing, then the start-up check,
// which creates the rest. Existing tables and rows are kept. True when every
// step succeeded.
bool CreateInstallDatabases(const std::string& folder);

}  // namespace tp::db_schema
