// Serialreg: the device is the Alfa-Project register simulator on a pseudo-terminal.
#include <memory>

#include "alfasim/alfa_simulator.h"
#include "conformance/fixtures.h"

namespace tp::conformance {
namespace {

// Converts kopecks to rubles: 12345 becomes 123.45.
double SerialregRub(int64_t kopecks) { return static_cast<double>(kopecks) / 100.0; }

// The device is a simulator object whose state is read directly.
class TSerialregFixture : public TRegisterFixture {
 public:
  std::string PluginPath() const override { return SERIALREG_PATH; }

  std::string Start(const std::string&) override {
    sim_ = std::make_unique<sim::TAlfaSimulator>();
    // The plug-in is pointed at the simulator's pseudo-terminal path.
    return R"({"PortName": ")" + sim_->PortPath() + R"(", "BaudRate": 115200, "AdminPass": "ZEBQ"})";
  }

  TDeviceFigures Figures() override {
    const sim::TAlfaState s = sim_->State();
    TDeviceFigures f;
    f.shift_open = s.shift_open;
    f.shift_number = s.shift_number;
    f.cash = SerialregRub(s.cash);
    // The sales and return counters are summed over indices 0 to 4.
    for (int i = 0; i < 5; ++i) {
      f.shift_sales += SerialregRub(s.sales[i]);
      f.shift_sale_returns += SerialregRub(s.sale_returns[i]);
    }
    f.shift_cash_in = SerialregRub(s.cash_in);
    f.shift_cash_out = SerialregRub(s.cash_out);
    return f;
  }

  // The simulator ages its own shift, so no plug-in restart is needed.
  bool AgeShift(int hours) override {
    sim_->AgeShift(hours);
    return false;
  }

  // The register answers nothing to the requests of the last document.
  bool Silence(bool on) override {
    // Turning silence off clears every injected fault, not only the three set below.
    if (!on) {
      sim_->ClearFaults();
      return true;
    }
    sim::TAlfaFault silent;
    silent.silent = true;
    silent.times = -1;
    for (const char* code : {"C1", "B0", "BB"}) sim_->InjectFault(code, silent);
    return true;
  }

  // The simulator's own violation list is passed through unchanged.
  std::vector<std::string> Violations() override { return sim_->Violations(); }

 private:
  std::unique_ptr<sim::TAlfaSimulator> sim_;
};

}  // namespace

std::unique_ptr<TRegisterFixture> MakeSerialregFixture() { return std::make_unique<TSerialregFixture>(); }

}  // namespace tp::conformance
