// A loaded library with one thread_local variable: each thread's block of it
// is allocated by the dynamic linker on the heap at the thread's first use.
#include <cstdlib>

namespace {
thread_local void* held = nullptr;
}

// Keeps a fresh heap block in this thread's variable; answers the variable's
// address, the start of the thread's block.
extern "C" __attribute__((visibility("default"))) void* KeepInThreadLocal(std::size_t size) {
  held = std::malloc(size);
  return &held;
}
