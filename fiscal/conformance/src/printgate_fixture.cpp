// Printgate: the device is the network fiscal server's stand-in (it takes
// the receipts and keeps the sums) with an ESC/POS printer on a
// pseudo-terminal. The plug-in keeps no shift, drawer or counters of its own.
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "conformance/fixtures.h"
#include "fiscalsrv/fiscal_desk.h"
#include "fiscalsrv/fiscal_server.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/sqlite_db.h"
#include "printersim/printer_sim.h"

namespace tp::conformance {
namespace {

// Drives the plug-in against a fiscal server simulator, a desk that keeps that server's sums, and
// an ESC/POS printer simulator. The plug-in's settings are written into the installation's
// databases, not returned.
class TPrintgateFixture : public TRegisterFixture {
 public:
  std::string PluginPath() const override { return PRINTGATE_PATH; }

  // Order matters here. The desk takes a reference to the server, so the server is made first.
  // CreateInstallDatabases uses the DatabasePath set by InitGlobalVars, and the settings are
  // written only after the databases exist. The "{}" reply carries no settings of its own.
  std::string Start(const std::string& install) override {
    server_ = std::make_unique<sim::FiscalServer>();
    desk_ = std::make_unique<sim::FiscalDesk>(*server_);
    printer_ = std::make_unique<sim::PrinterSim>(sim::PrinterSim::Kind::EscPos);
    printer_->SetModelId(0x5D);
    InitGlobalVars(install + "Program/", {}, true);
    db_schema::CreateInstallDatabases(GlobalVars().DatabasePath);
    // The host list holds the one simulator address, beside its main and notify ports.
    const nlohmann::json s{{"hosts", {server_->Address()}},
                           {"main_port", server_->MainPort()},
                           {"notify_port", server_->NotifyPort()}};
    SetSettingValue("PrintgateSettings", s.dump(), "settings");
    const nlohmann::json p{{"printer_type", 1}, {"printer_port_name", printer_->SlavePath()}, {"printer_handshake", 3}};
    SetSettingValue("PrintgatePrinterSettings", p.dump(), "settings");
    SetSettingValue("point_num", "77", "information_terminal");
    return "{}";
  }

  // Only sales and returns come from the desk; every other figure keeps its TDeviceFigures
  // default.
  TDeviceFigures Figures() override {
    TDeviceFigures f;
    f.shift_sales = desk_->Sales();
    f.shift_sale_returns = desk_->Returns();
    return f;
  }

  // There is no shift to age here, and false asks for no restart.
  bool AgeShift(int) override { return false; }
  bool ShiftOfItsOwn() const override { return false; }

  // Only the two named scenarios run. Any other gets this reason as its skip message.
  std::string Skip(const std::string& scenario) const override {
    static const std::set<std::string> kept = {"ReceiptReachesTheDevice", "ReplyTruncation"};
    if (kept.count(scenario)) return std::string();
    return "the fiscal server keeps the shift, the drawer and the counters, not the plug-in";
  }

  // Server violations come first, then printer ones prefixed with "printer: ".
  std::vector<std::string> Violations() override {
    std::vector<std::string> v = server_->Violations();
    for (const auto& p : printer_->Violations()) v.push_back("printer: " + p);
    return v;
  }

 private:
  // Members are destroyed in reverse order: printer_, then desk_, then server_, so the desk goes
  // before the server it refers to.
  std::unique_ptr<sim::FiscalServer> server_;
  std::unique_ptr<sim::FiscalDesk> desk_;
  std::unique_ptr<sim::PrinterSim> printer_;
};

}  // namespace

std::unique_ptr<TRegisterFixture> MakePrintgateFixture() { return std::make_unique<TPrintgateFixture>(); }

}  // namespace tp::conformance
