#pragma once
// Replacements of the library's functions (and of its NOCASE and RTRIM
// collations) that can run long within one step
// of a statement (a search of a long text in another, LIKE and GLOB, trim
// with a long set, printf with a width or precision that repeats a character
// for each unit), for connections that run a page's SQL. Same names,
// arities and results as the library's own; they look at the caller's time
// budget as they go and stop with SQLITE_INTERRUPT once it is spent, and a
// result beyond the handle's length limit is "string or blob too big".
#include <functional>
#include <vector>

#include "foundation/sqlite_api.h"

namespace tp {

struct TPageFunctionHost {
  const TSQLite3_API* api = nullptr;
  sqlite3* db = nullptr;
  // True once the budget is spent.
  std::function<bool()> time_up;
  // Set on registering: the library's LIKE and GLOB match no blob.
  bool like_skips_blobs = false;
  // A private handle without replacements, where printf's checked calls are
  // formatted by the library itself, with its statements by arity; opened
  // on the first call.
  sqlite3* plain = nullptr;
  std::vector<sqlite3_stmt*> printf_stmts;

  TPageFunctionHost() = default;
  TPageFunctionHost(const TPageFunctionHost&) = delete;
  TPageFunctionHost& operator=(const TPageFunctionHost&) = delete;
  ~TPageFunctionHost() { Release(); }
  // Closes the private handle.
  void Release();
};

// Registers the replacements on the handle; `host` must outlive it. Answers
// the library's code of the first failure, or SQLITE_OK.
int RegisterPageFunctions(TPageFunctionHost& host);

}  // namespace tp
