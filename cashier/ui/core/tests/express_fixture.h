/*
 * Builds and reads the installation's services.db under GlobalVars().DatabasePath for the
 * favourites' tests: SeedServices creates the install databases and inserts the given service
 * rows, ExecServices runs one statement on a fresh connection, and ExpressRows returns the
 * express_services rows keyed by id as text to compare.
 */
#pragma once
// A services.db with a few services for the favourites' tests, and its
// "express_services" rows as text.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_connection.h"
#include "foundation/sqlite_db.h"

namespace tp::test {

inline std::string ServicesFile() { return GlobalVars().DatabasePath + "services.db"; }

inline void ExecServices(const std::string& sql) {
  TGConnection c;
  c.SetDatabase(ServicesFile());
  c.Connect();
  c.ExecSQL(sql);
}

// The installation's databases with `services` rows.
inline void SeedServices(const std::string& services_rows) {
  // No delay between retries, so a busy database does not slow the tests.
  TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  std::filesystem::create_directories(GlobalVars().DatabasePath);
  // A failing assertion here returns from this helper only, not from the calling test.
  ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
  ExecServices("INSERT INTO services (id, name, full_name, account, enable, img) VALUES " + services_rows);
}

// id -> "order|alt_name|short_cut".
inline std::map<std::int64_t, std::string> ExpressRows() {
  std::map<std::int64_t, std::string> out;
  TSQLiteDB db(ServicesFile());
  EXPECT_TRUE(db.Select("SELECT [id], [order], [alt_name], [short_cut] FROM [express_services]"));
  for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
    out[q.FieldByName("id").AsInteger()] = std::to_string(q.FieldByName("order").AsInteger()) + "|" +
                                           q.FieldByName("alt_name").AsString() + "|" +
                                           q.FieldByName("short_cut").AsString();
  return out;
}

}  // namespace tp::test
