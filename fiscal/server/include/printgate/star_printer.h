#pragma once
// A Star printer in line mode on a serial port (printer type 7).
#include <memory>

#include "printgate/abstract_printer.h"

namespace tp::printgate {

class TStarPrinter : public TAbstractPrinter {
 public:
  explicit TStarPrinter(std::unique_ptr<TBytePort> port);
  ~TStarPrinter() override;

  int GetPrinterModelId() override { return -1; }
  std::string GetPrinterModelName() override { return "star"; }
  bool Connect() override;
  bool Disconnect() override;
  bool Print(const std::string& data) override;
  bool IsReady() override;
  bool PrintNonFiscal(const nlohmann::json& lines) override;

 private:
  std::unique_ptr<TBytePort> FPort;
  TFlowControl FFlowControl = TFlowControl::None;
};

}  // namespace tp::printgate
