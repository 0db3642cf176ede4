#pragma once
// ESC/POS receipt printers on a serial port (printer types 1 to 6).
#include <memory>

#include "printgate/abstract_printer.h"

namespace tp::printgate {

class TPosPrinter : public TAbstractPrinter {
 public:
  explicit TPosPrinter(std::unique_ptr<TBytePort> port);
  ~TPosPrinter() override;

  int GetPrinterModelId() override;
  std::string GetPrinterModelName() override;
  bool Connect() override;
  bool Disconnect() override;
  bool Print(const std::string& data) override;
  bool IsReady() override;
  bool PrintNonFiscal(const nlohmann::json& lines) override;

 private:
  // Sends a status query and gives its first answer byte, or -1 with the text.
  int Query(std::uint8_t n, std::vector<std::string>& texts);

  std::unique_ptr<TBytePort> FPort;
  int FModelID = -1;
  TFlowControl FFlowControl = TFlowControl::None;
  // A port without modem lines is told once per connection, not per status query.
  bool FNoLinesTold = false;
};

// Non-fiscal lines in the OEM code page; a line that cannot be converted is left out.
std::string OemLine(const std::string& utf8, bool* ok);

}  // namespace tp::printgate
