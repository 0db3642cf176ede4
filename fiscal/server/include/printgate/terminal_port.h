#pragma once
// The byte port of the serial printers over a terminal device (a serial
// port or, in tests, the slave side of a pseudo-terminal): the serial layer's
// device names and speeds, with the data bits, stop bits, parity and flow
// control the printers' settings choose.
#include <string>

#include "printgate/abstract_printer.h"

namespace tp::printgate {

class TTerminalPort : public TBytePort {
 public:
  ~TTerminalPort() override { Close(); }
  bool Open(const TPrinterSettings& settings) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  std::string LastError() const override { return last_error_; }
  bool SetFlowControl(TFlowControl flow) override;
  bool SetLines(bool dtr, bool rts) override;
  bool DSR() override;
  long Write(const std::string& bytes) override;
  int InputCount() override;
  std::string Read(std::size_t max) override;
  void Purge() override;

 private:
  int fd_ = -1;
  std::string last_error_;
};

}  // namespace tp::printgate
