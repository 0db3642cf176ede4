// The leak check of the sanitized build with a loaded library's
// thread_local block that starts 16 bytes into a page, where GCC's sanitizer
// runtime guesses the block's bounds from the 16 bytes before it: the heap's
// chunk header (a bogus range; the check died reading it). The block is
// steered there: with the quarantine off (ASAN_OPTIONS=quarantine_size_mb=0
// and thread_local_quarantine_size_kb=0, given by the test) a freed chunk is
// handed out again by the next allocation of its size. Passes when the check
// runs and finds no leak: the block held only by the variable is no leak.
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 2;
  }
  auto keep = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(lib, "KeepInThreadLocal"));
  if (!keep) {
    std::fprintf(stderr, "KeepInThreadLocal is missing\n");
    return 2;
  }
  // A chunk of the block's size (one pointer) 16 bytes into a page; the
  // chunks passed over stay taken until the end.
  std::vector<void*> passed;
  void* spot = nullptr;
  for (int i = 0; i < 100000 && !spot; ++i) {
    void* p = std::malloc(sizeof(void*));
    if (reinterpret_cast<std::uintptr_t>(p) % 4096 == 16)
      spot = p;
    else
      passed.push_back(p);
  }
  if (!spot) {
    std::fprintf(stderr, "no chunk 16 bytes into a page\n");
    return 2;
  }
  const auto spot_address = reinterpret_cast<std::uintptr_t>(spot);
  std::free(spot);
  const auto block = reinterpret_cast<std::uintptr_t>(keep(100));
  if (block != spot_address) {
    std::fprintf(stderr, "the thread_local block is at 0x%jx, not at the freed chunk 0x%jx (quarantine on?)\n",
                 static_cast<std::uintmax_t>(block), static_cast<std::uintmax_t>(spot_address));
    return 2;
  }
  const int leaks = __lsan_do_recoverable_leak_check();
  for (void* p : passed) std::free(p);
  if (leaks) {
    std::fprintf(stderr, "the leak check reported leaks\n");
    return 1;
  }
  std::puts("leak check passed");
  return 0;
}
