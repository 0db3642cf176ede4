// Temporary: stands in for the logger until it is merged.
#include "foundation/log.h"

namespace tp {
TLog& TLog::GetInstance() {
  static TLog log;
  return log;
}
void TLog::DestroyInstance() {}
void TLog::Add(const std::string&, TLogMsgType) {}
void TLog::Add(const std::string&, TLogMsgType, const std::string&, bool, int) {}
}  // namespace tp
