#include "printgate/terminal_port.h"

#include <cerrno>
#include <chrono>

namespace tp::printgate {

bool TTerminalPort::Open(const TPrinterSettings& s) {
  platform::SerialSettings line;
  line.Baud = s.PortBaud;
  line.DataBits = s.PortDataBits >= 0 && s.PortDataBits <= 3 ? 5 + s.PortDataBits : 8;
  line.StopBits = s.PortStopBits > 0 ? platform::SerialStopBits::Two : platform::SerialStopBits::One;
  line.Parity = s.PortParity >= 0 && s.PortParity <= 4 ? static_cast<platform::SerialParity>(s.PortParity)
                                                       : platform::SerialParity::None;
  if (port_.Open(s.PortName, line)) {
    last_error_.clear();
    return true;
  }
  last_error_ = port_.LastErrorText();
  return false;
}

bool TTerminalPort::SetFlowControl(TFlowControl flow) {
  switch (flow) {
    case TFlowControl::Hardware: return port_.SetFlowControl(platform::SerialFlow::Hardware);
    case TFlowControl::Software: return port_.SetFlowControl(platform::SerialFlow::Software);
    case TFlowControl::None: break;
  }
  return port_.SetFlowControl(platform::SerialFlow::None);
}

bool TTerminalPort::SetLines(bool dtr, bool rts) {
  if (!port_.IsOpen()) return false;
  const bool ok = port_.SetModemLines(dtr, rts);
  // A terminal without modem lines refuses the request as such.
  no_modem_lines_ = !ok && (port_.LastError() == ENOTTY || port_.LastError() == EINVAL);
  return ok;
}

long TTerminalPort::Write(const std::string& bytes) {
  if (!port_.IsOpen()) return -1;
  const long sent = port_.Write(bytes.data(), bytes.size());
  // The bytes leave before the call returns, so a purge that follows drops no
  // output; a printer that holds the line back stops the wait after a while.
  if (sent > 0) port_.WaitSent(std::chrono::seconds(5));
  return sent;
}

std::string TTerminalPort::Read(std::size_t max) {
  if (!port_.IsOpen() || max == 0) return std::string();
  std::string out(max, '\0');
  const long n = port_.ReadAvailable(out.data(), max);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void TTerminalPort::Purge() {
  // Writes have drained already, so only the input holds anything to drop.
  if (port_.IsOpen()) port_.PurgeInput();
}

}  // namespace tp::printgate
