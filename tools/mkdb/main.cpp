// Lays out the databases an installation starts with: mkdb <database folder>
// Missing tables are created, existing ones and their rows are kept. The log
// goes to the folder "Log" beside the database folder.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "foundation/db_schema.h"
#include "foundation/log.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  ::umask(077);  // what the program creates is its owner's only
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkdb <database folder>\n");
    return 2;
  }
  const std::string folder = tp::platform::IncludeTrailingSlash(tp::platform::ExpandPath(argv[1]));
  const std::string log_path = tp::platform::ExpandPath(folder + "../Log/");
  tp::TLog::SetFlavour(tp::TLogFlavour::Library);
  tp::TLog& log = tp::TLog::GetInstance();
  log.SetUseSysLogPath(false);
  log.SetAppLogPath(log_path);
  log.SetLogName("mkdb");
  if (!tp::db_schema::CreateInstallDatabases(folder)) {
    std::fprintf(stderr, "mkdb: the databases in %s are incomplete; see the log in %s\n", folder.c_str(),
                 log_path.c_str());
    return 1;
  }
  return 0;
}
