#pragma once
// The frame layer of the Alfa-Project protocol: one request frame out, one
// reply frame in, over a port. It knows nothing of what commands mean.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial_port.h"

namespace tp::alfa {

class TAlphaFiscalProtocolLowLevel {
 public:
  // The exchange trace: (printable frame, it came from the register).
  using TOnKKMData = std::function<void(const std::string& Data, bool FromKKM)>;

  static constexpr uint32_t kMinResponseTimeout = 2000;
  static constexpr uint32_t kProtocolError = 9999;

  TAlphaFiscalProtocolLowLevel() = default;
  virtual ~TAlphaFiscalProtocolLowLevel() = default;
  TAlphaFiscalProtocolLowLevel(const TAlphaFiscalProtocolLowLevel&) = delete;
  TAlphaFiscalProtocolLowLevel& operator=(const TAlphaFiscalProtocolLowLevel&) = delete;

  virtual bool Connect(const std::string& Address, int32_t PortBaud) = 0;
  virtual bool Disconnect() = 0;
  // ENQ out, ACK back within a second.
  bool Ping();
  // One exchange; on true Response holds the reply's inner text.
  bool SendCommandLow(const std::string& Command, std::string& Response);

  bool Connected() const { return FConnected; }
  const std::string& Address() const { return FAddress; }
  int32_t PortBaud() const { return FPortBaud; }
  uint32_t LastError() const { return FLastError; }
  const std::string& LastErrorStr() const { return FLastErrorStr; }
  const std::string& LastRequestStr() const { return FLastRequestStr; }
  const std::string& LastResponseStr() const { return FLastResponseStr; }
  uint32_t WaitResponseTimeout() const { return FWaitResponseTimeout; }
  // Values below 2000 store 2000; applies to the next exchange only.
  void SetWaitResponseTimeout(uint32_t Value);
  uint32_t DefaultTimeout() const { return FDefaultTimeout; }
  void SetDefaultTimeout(uint32_t Value) { FDefaultTimeout = Value; }
  const std::string& Password() const { return FPassword; }
  // Its first 4 characters, blank-padded.
  void SetPassword(const std::string& Value);
  void SetOnKKMData(TOnKKMData Handler) { FOnKKMData = std::move(Handler); }
  uint8_t PacketId() const { return FPacketId; }

 protected:
  virtual bool InternalWrite(const char* Buffer, size_t Count) = 0;
  // Count bytes (Count 0: whatever is waiting, up to 1024) within Timeout
  // milliseconds: the number read, -1 on a time-out, 0 on a failure.
  virtual int32_t InternalRead(char* Buffer, size_t Count, uint32_t Timeout) = 0;
  virtual bool ClearBuffers() = 0;

  void Trace(const std::string& Data, bool FromKKM) const;
  bool FConnected = false;
  std::string FAddress;
  int32_t FPortBaud = 0;
  uint32_t FLastError = 0;
  std::string FLastErrorStr;
  uint32_t FDefaultTimeout = 1000;

 private:
  // The packet id sent, 0 when the frame could not be written.
  uint8_t SendFrame(const std::string& Command);
  bool WaitSTX(std::string* Head);
  // 0 complete, 1 time-out, 2 empty or cut off at the reply limit.
  int ReadResponse(std::string& Response);

  std::string FLastRequestStr;
  std::string FLastResponseStr;
  uint32_t FWaitResponseTimeout = kMinResponseTimeout;
  std::string FPassword = "ZEBQ";
  TOnKKMData FOnKKMData;
  uint8_t FPacketId = 0;
};

// The serial transport.
class TAlphaFiscalProtocolLowCom : public TAlphaFiscalProtocolLowLevel {
 public:
  TAlphaFiscalProtocolLowCom() = default;
  ~TAlphaFiscalProtocolLowCom() override;

  bool Connect(const std::string& Address, int32_t PortBaud) override;
  bool Disconnect() override;

 protected:
  bool InternalWrite(const char* Buffer, size_t Count) override;
  int32_t InternalRead(char* Buffer, size_t Count, uint32_t Timeout) override;
  bool ClearBuffers() override;

 private:
  std::unique_ptr<platform::SerialPort> FPort;
};

// A frame in printable form: bytes from 0x20 up as their ANSI characters,
// others as "<xHH>", trimmed of blanks.
std::string PrintableFrame(const std::string& Frame);
// A request frame's trace with the password and a customer's address hidden.
std::string PrintableRequest(const std::string& Frame);

}  // namespace tp::alfa
