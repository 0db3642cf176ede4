#pragma once
// The "AddIn.Fptr10" stand-in registered for a test: a registry file in a
// temporary folder, the host program placed there, and the stand-in's
// device reached through its export and reset.
#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "fptr10sim/fptr10_device.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp::atol::test {

inline sim::Fptr10Device& SimDevice() {
  void* handle = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(::dlerror());
  auto get = reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(handle, "Fptr10SimDevice"));
  if (!get) throw std::runtime_error("no Fptr10SimDevice");
  return *get();
}

inline int32_t K(const char* name) { return sim::Fptr10Constant(name); }

class TFptr10Setup {
 public:
  TFptr10Setup() {
    platform::ForceDirectories(dir_ / "UserData/Config/");
    platform::ForceDirectories(dir_ / "Program/");
    std::ofstream(dir_ / "automation.ini") << "[AddIn.Fptr10]\nLibrary=" << FPTR10_SIM_PATH << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", (dir_ / "automation.ini").c_str(), 1);
    ::setenv("TILLPOST_HOST_PROGRAM", (dir_ / "Program/Tillpost").c_str(), 1);
    SimDevice().Reset();
  }
  sim::Fptr10Device& device() { return SimDevice(); }
  const ::tp::test::TempDir& dir() const { return dir_; }
  // What LoadSettings takes for a serial connection to the stand-in.
  static std::string Settings(const std::string& extra = "") {
    return R"({"PortName": "/dev/ttyS5", "BaudRate": 115200, "AdminPass": "0", "ModelID": 67)" + extra + "}";
  }

 private:
  ::tp::test::TempDir dir_;
};

}  // namespace tp::atol::test
