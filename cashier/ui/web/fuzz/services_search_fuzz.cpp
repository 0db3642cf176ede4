// libFuzzer target: the services search text (the cashier's typing) through
// the word pattern and the tree's search over the catalogue databases.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "web/services_tree.h"

namespace {

// The run's temporary folder, ending in "/"; it stays empty when mkdtemp fails.
std::string g_dir;

// Registered with atexit, so the folder and the databases in it are removed when the fuzzer exits;
// errors are ignored through `ec`.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp replaces the six X's in place, so the template must be a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "search-fuzz-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) g_dir = std::string(p) + "/";
  std::atexit(RemoveDir);
  ::setenv("XDG_DATA_HOME", (g_dir + "xdg").c_str(), 1);
  tp::WriteKeyFile(g_dir + "UserData/Config/Keys.ini", {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("},
                   {"12", "34", "567", "890"});
  tp::InitGlobalVars(g_dir + "Program/", {}, true);
  // A zero retry delay keeps a busy database from slowing each input.
  tp::TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  tp::TLog::GetInstance().SetUseSysLogPath(false);
  const std::string path = tp::GlobalVars().DatabasePath;
  // Aborts at once when the install databases cannot be created, since every input searches them.
  if (!tp::db_schema::CreateInstallDatabases(path)) std::abort();
  tp::TSQLiteDB services(path + "services.db");
  // A small catalogue of two groups (type 0) and two services (type 1), linked through parent
  // rows: 15 and 16 under 100001, which is under 200001.
  services.ExecSQL(
      "INSERT INTO services (id, type, name, account, enable) VALUES (200001, 0, 'Связь', '407', 1), "
      "(100001, 0, 'Мобильная', '407', 1), (15, 1, 'Демо Мобайл', '407', 1), (16, 1, 'Интернет Плюс', '408', 1);"
      "INSERT INTO parent (id_services, id_parent) VALUES (100001, 200001), (15, 100001), (16, 100001);",
      {});
  tp::TSQLiteDB find(path + "services_find.db");
  // Search rows for the two services, in lower case.
  find.ExecSQL("INSERT INTO hash_find (id, name) VALUES (15, 'демо мобайл'), (16, 'интернет плюс');", {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input bytes taken as they are, which need not be valid UTF-8.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tp::TServicesTree::SearchPattern(text);
  tp::TServicesTree tree;
  tree.DatabasePath = tp::GlobalVars().DatabasePath;
  tree.Fill(text);
  // Each index below Count must give a node; a null one traps, so the fuzzer reports it.
  for (int i = 0; i < tree.Count(); ++i)
    if (!tree.NodeAt(i)) __builtin_trap();
  // Refills with an empty text, so each input also runs the empty search after a filled tree.
  tree.Fill(std::string());
  return 0;
}
