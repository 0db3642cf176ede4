// Comreg: the device is the "AddIn.Fptr10" driver stand-in, registered for
// the automation layer in the installation folder.
#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "conformance/fixtures.h"
#include "fptr10sim/fptr10_device.h"

namespace tp::conformance {
namespace {

double ComregRub(int64_t kopecks) { return static_cast<double>(kopecks) / 100.0; }

class TComregFixture : public TRegisterFixture {
 public:
  std::string PluginPath() const override { return COMREG_PATH; }

  std::string Start(const std::string& install) override {
    std::ofstream(install + "automation.ini") << "[AddIn.Fptr10]\nLibrary=" << FPTR10_SIM_PATH << "\n";
    ::setenv("TILLPOST_AUTOMATION_REGISTRY", (install + "automation.ini").c_str(), 1);
    void* handle = ::dlopen(FPTR10_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(::dlerror());
    auto get = reinterpret_cast<sim::Fptr10Device* (*)()>(::dlsym(handle, "Fptr10SimDevice"));
    if (!get) throw std::runtime_error("no Fptr10SimDevice");
    device_ = get();
    // Reset clears whatever an earlier scenario left on the device.
    device_->Reset();
    // These are the same serial settings the Comreg unit tests load.
    return R"({"PortName": "/dev/ttyS5", "BaudRate": 115200, "AdminPass": "0", "ModelID": 67})";
  }

  TDeviceFigures Figures() override {
    const sim::Fptr10Device& d = *device_;
    TDeviceFigures f;
    f.shift_open = d.shift_open;
    f.shift_number = d.shift_number;
    f.cash = ComregRub(d.cash);
    f.shift_sales = ComregRub(d.ShiftSales());
    f.shift_sale_returns = ComregRub(d.ShiftSaleReturns());
    f.shift_cash_in = ComregRub(d.cash_in_sum);
    f.shift_cash_out = ComregRub(d.cash_out_sum);
    return f;
  }

  bool AgeShift(int hours) override {
    // Returns false because the plug-in sees the aged shift without being restarted.
    device_->shift_opened_at -= static_cast<std::time_t>(hours) * 3600;
    return false;
  }

  // The register's requests go unanswered ("no connection"), then answer again.
  bool Silence(bool on) override {
    // Fail with -1 keeps both query methods failing until turned off. Turning off erases just
    // these two faults and leaves any other fault in place.
    for (const char* method : {"queryData", "fnQueryData"}) {
      if (on)
        device_->Fail(method, 2, "Нет связи", -1);
      else
        device_->faults.erase(method == std::string("queryData") ? "querydata" : "fnquerydata");
    }
    return true;
  }

  std::vector<std::string> Violations() override { return device_->violations; }

 private:
  // Set by Start; Figures, AgeShift, Silence and Violations need Start to have run first.
  sim::Fptr10Device* device_ = nullptr;
};

}  // namespace

// Each call builds a new adapter, with no device until Start.
std::unique_ptr<TRegisterFixture> MakeComregFixture() { return std::make_unique<TComregFixture>(); }

}  // namespace tp::conformance
