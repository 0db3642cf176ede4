// Tallyhost: the device is the "Addin.DrvFR" driver stand-in, registered in
// the installation's own class registry.
#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "conformance/fixtures.h"
#include "drvfr/drvfr_device.h"

namespace tp::conformance {
namespace {

double TallyhostRub(sim::DrvfrMoney m) { return static_cast<double>(m) / 10000.0; }

class TTallyhostFixture : public TRegisterFixture {
 public:
  std::string PluginPath() const override { return TALLYHOST_PATH; }

  std::string Start(const std::string& install_dir) override {
    const std::string registry = install_dir + "Program/automation.ini";
    std::ofstream(registry) << "[Addin.DrvFR]\nLibrary=" << DRVFR_SIM_PATH << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", registry.c_str(), 1);
    void* handle = ::dlopen(DRVFR_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(::dlerror());
    device_ = reinterpret_cast<sim::DrvfrDevice* (*)()>(::dlsym(handle, "DrvfrSimDevice"))();
    device_->Reset();
    return R"({"PortName": "COM1", "BaudRate": 115200, "AdminPass": "30", "CashierPass": "1"})";
  }

  TDeviceFigures Figures() override {
    const sim::DrvfrDevice& d = *device_;
    TDeviceFigures f;
    f.shift_open = d.mode == 2 || d.mode == 3 || d.mode == 8;
    f.shift_number = f.shift_open ? d.session_number + 1 : d.session_number;
    f.cash = TallyhostRub(d.cash_registers[241]);
    for (int dept = 0; dept < 16; ++dept) {
      f.shift_sales += TallyhostRub(d.cash_registers[121 + 4 * dept]);
      f.shift_sale_returns += TallyhostRub(d.cash_registers[121 + 4 * dept + 2]);
    }
    f.shift_cash_in = TallyhostRub(d.cash_registers[242]);
    f.shift_cash_out = TallyhostRub(d.cash_registers[243]);
    return f;
  }

  // The register itself reports the shift as older than a day.
  bool AgeShift(int hours) override {
    if (hours >= 24 && device_->mode == 2) device_->mode = 3;
    return false;
  }

  // The register's status names the last closed shift.
  int LastShiftNumberWhileOpen(int open) const override { return open - 1; }

  // The link drops for the status and storage requests (the driver's code
  // -1), then comes back.
  bool Silence(bool on) override {
    for (const char* method : {"GetECRStatus", "FNGetStatus", "FNFindDocument"})
      device_->Inject(method, on ? std::vector<int>(64, -1) : std::vector<int>());
    if (!on) device_->inject.clear();
    return true;
  }

  std::vector<std::string> Violations() override { return device_->violations; }

 private:
  sim::DrvfrDevice* device_ = nullptr;
};

}  // namespace

std::unique_ptr<TRegisterFixture> MakeTallyhostFixture() { return std::make_unique<TTallyhostFixture>(); }

}  // namespace tp::conformance
