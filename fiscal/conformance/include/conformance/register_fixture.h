#pragma once
// The register conformance suite runs one table of scenarios through dlopen
// against every register plug-in, each with its device stand-in, and asserts
// the same figures on the plug-in's replies and on the device's own state.
//
// A plug-in joins with one adapter, a TRegisterFixture, registered by name in
// AllRegisterFixtures() (conformance/fixtures.h):
//   - PluginPath(): the built library (Program/Fiscal/<Name>.so);
//   - Start(install): starts the device (simulator, emulator database ...)
//     for an installation folder that the suite created (Program/,
//     UserData/Config/, UserData/Database/ exist; the host program is
//     <install>Program/Tillpost) and answers the JSON text the suite passes
//     to LoadSettings;
//   - Figures(): the device's own figures, read from the device, never from
//     the plug-in;
//   - AgeShift(hours): moves the open shift's start back; answers true when
//     the plug-in only sees it after it is started again (the suite then runs
//     DeInit, Init, LoadSettings and Connect);
//   - LastShiftNumberWhileOpen(n): what the status reply's "LastShiftNumber"
//     reads while shift n is open;
//   - ShiftOfItsOwn(): false for a plug-in that keeps no shift (OpenShift
//     answers 0 and the shift's figures are kept elsewhere);
//   - Silence(on): the device stops answering the requests of the last
//     document (true) and answers them again (false); false when the
//     device cannot be made silent;
//   - Skip(scenario): a reason when the plug-in cannot pass a scenario by a
//     fault of its own (the suite skips just that case and prints the reason);
//   - ReportedTakings(): the shift takings that the last X or Z report
//     printed, where the plug-in lays its shift reports out itself from its
//     own records; nothing where the device makes them from its counters
//     (Figures() are those counters).
// Amounts are in the currency's units (rubles) as doubles with two decimals.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tp::conformance {

struct TDeviceFigures {
  bool shift_open = false;
  int shift_number = 0;
  double cash = 0;                // in the drawer
  double shift_sales = 0;         // receipts of sale in the current shift, every means of payment
  double shift_sale_returns = 0;  // receipts of return of sale
  double shift_cash_in = 0;
  double shift_cash_out = 0;
};

class TRegisterFixture {
 public:
  virtual ~TRegisterFixture() = default;
  virtual std::string PluginPath() const = 0;
  virtual std::string Start(const std::string& install_dir) = 0;
  virtual TDeviceFigures Figures() = 0;
  virtual bool AgeShift(int hours) = 0;
  virtual std::string Skip(const std::string& /*scenario*/) const { return std::string(); }
  virtual bool Silence(bool /*on*/) { return false; }
  // "LastShiftNumber" of the status reply while the shift numbered `open` is
  // open: that number, or the last closed shift's on a register that reports
  // the last closed one (Shtrih-M).
  virtual int LastShiftNumberWhileOpen(int open) const { return open; }
  virtual bool ShiftOfItsOwn() const { return true; }
  virtual std::optional<double> ReportedTakings() { return std::nullopt; }
  // Protocol violations the device recorded (stand-ins that check requests).
  virtual std::vector<std::string> Violations() { return {}; }
};

using TFixtureFactory = std::function<std::unique_ptr<TRegisterFixture>()>;

}  // namespace tp::conformance
