#include "foundation/thread_root.h"

#include <exception>

#include "foundation/log.h"

namespace tp {

namespace {

// Telling of it must not end the thread either (no memory for the line).
void Tell(const char* where, const char* what, std::string* error) noexcept {
  try {
    const std::string text = what ? what : "";
    if (error)
      *error = text;
    else
      TLog::GetInstance().Add("[" + std::string(where ? where : "") + "] [" + text + "]", lmError);
  } catch (...) {
  }
}

}  // namespace

bool RunThreadWork(const char* where, const std::function<void()>& work, std::string* error) noexcept {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    Tell(where, e.what(), error);
  } catch (...) {
    Tell(where, "unknown exception", error);
  }
  return false;
}

}  // namespace tp
