#pragma once
// The byte port of the serial printers over a terminal device (a serial
// port or, in tests, the slave side of a pseudo-terminal): the platform's
// serial port with the data bits, stop bits, parity and flow control the
// printers' settings choose.
#include <string>

#include "platform/serial_port.h"
#include "printgate/abstract_printer.h"

namespace tp::printgate {

class TTerminalPort : public TBytePort {
 public:
  ~TTerminalPort() override { Close(); }
  bool Open(const TPrinterSettings& settings) override;
  void Close() override { port_.Close(); }
  bool IsOpen() const override { return port_.IsOpen(); }
  std::string LastError() const override { return last_error_; }
  bool SetFlowControl(TFlowControl flow) override;
  bool SetLines(bool dtr, bool rts) override;
  bool NoModemLines() const override { return no_modem_lines_; }
  bool DSR() override { return port_.DSR(); }
  long Write(const std::string& bytes) override;
  int InputCount() override { return port_.BytesWaiting(); }
  std::string Read(std::size_t max) override;
  void Purge() override;

 private:
  platform::SerialPort port_;
  std::string last_error_;
  bool no_modem_lines_ = false;
};

}  // namespace tp::printgate
