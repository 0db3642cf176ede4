#pragma once
// How much a stretch of a test grew the process's peak memory: the peak
// (VmHWM) is reset to the resident memory of its start, where the system
// lets it (/proc/self/clear_refs).
#include <cstdint>
#include <fstream>
#include <string>

#include "sanitized.h"

namespace tp::test {

// A "kB" line of /proc/self/status in bytes; 0 when missing.
inline std::int64_t StatusBytes(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoll(line.substr(line.find(':') + 1)) * 1024;
  return 0;
}

class TPeakMemory {
 public:
  TPeakMemory() { Restart(); }
  void Restart() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    FReset = f.good();
    FBefore = StatusBytes("VmRSS");
  }
  // The resident memory at the start, and the peak's growth since.
  std::int64_t Before() const { return FBefore; }
  std::int64_t Grown() const { return StatusBytes("VmHWM") - FBefore; }
  // Whether the system let the peak be reset (else Grown counts from an
  // earlier peak).
  bool ResetWorked() const { return FReset; }
  // Whether Grown is the program's own: reset, and no sanitizer keeping
  // freed blocks in its quarantine (256 MB).
  bool Measured() const {
#ifdef TP_TEST_SANITIZED
    return false;
#else
    return FReset;
#endif
  }

 private:
  bool FReset = false;
  std::int64_t FBefore = 0;
};

}  // namespace tp::test
