// The pages' SQL worker of the build tree, for the tests' programs.
#include "page_sql/page_worker.h"

namespace {
const bool kWorkerSet = (tp::SetPageWorkerProgram(PAGE_WORKER_PATH), true);
}  // namespace
