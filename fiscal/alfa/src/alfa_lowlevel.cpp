/*
 * Carries one request and its reply over an abstract transport and implements that transport on a
 * serial port. SendCommandLow purges the buffers and sends a frame with the next packet id through
 * SendFrame. ReadResponse then waits for STX and collects the rest, and SendCommandLow checks the
 * reply's id and checksum, leaving only the inner text in Response. A failure after the purge sets
 * LastError to kProtocolError with a Russian message. Traces go to the optional handler, with the
 * password and the B8 address masked. TAlphaFiscalProtocolLowCom maps reads, writes and purges
 * onto platform::SerialPort.
 */
#include "alfa/alfa_lowlevel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "alfa/alfa_frame.h"
#include "platform/codepage.h"

namespace tp::alfa {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t ElapsedMs(Clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Trims spaces only, not other whitespace.
std::string LowTrim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

// Printable runs are converted from ANSI to UTF-8 as they end, and control bytes appear as hex;
// for example STX followed by "A" prints "<x02>A".
std::string PrintableFrame(const std::string& Frame) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out, run;
  auto flush = [&] {
    out += platform::AnsiToUtf8(run);
    run.clear();
  };
  for (char c : Frame) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20) {
      run += c;
    } else {
      flush();
      out += "<x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      out += '>';
    }
  }
  flush();
  return LowTrim(out);
}

std::string PrintableRequest(const std::string& Frame) {
  std::string f = Frame;
  // Positions 1 to 4 hold the frame password.
  if (f.size() >= 5 && f[0] == kSTX) f.replace(1, 4, "****");
  // The customer's e-mail or phone of command B8.
  if (f.size() >= 8 && f.compare(6, 2, "B8") == 0) {
    const size_t fs = f.find(kFS, 8);
    const size_t end = fs == std::string::npos ? f.find(kETX, 8) : fs;
    if (end != std::string::npos && end > 8) f.replace(8, end - 8, "***");
  }
  return PrintableFrame(f);
}

void TAlphaFiscalProtocolLowLevel::SetWaitResponseTimeout(uint32_t Value) {
  FWaitResponseTimeout = Value < kMinResponseTimeout ? kMinResponseTimeout : Value;
}

void TAlphaFiscalProtocolLowLevel::SetPassword(const std::string& Value) { FPassword = FramePassword(Value); }

void TAlphaFiscalProtocolLowLevel::Trace(const std::string& Data, bool FromKKM) const {
  if (FOnKKMData) FOnKKMData(Data, FromKKM);
}

// The id advances even when the write fails. Because NextPacketId never yields 0, the 0 returned
// here is unambiguous.
uint8_t TAlphaFiscalProtocolLowLevel::SendFrame(const std::string& Command) {
  FPacketId = NextPacketId(FPacketId);
  const std::string frame = BuildRequestFrame(FPassword, FPacketId, Command);
  if (FOnKKMData) Trace(PrintableRequest(frame), false);
  return InternalWrite(frame.data(), frame.size()) ? FPacketId : 0;
}

bool TAlphaFiscalProtocolLowLevel::WaitSTX(std::string* Head) {
  const auto start = Clock::now();
  for (;;) {
    const uint32_t elapsed = ElapsedMs(start);
    if (elapsed > FWaitResponseTimeout) return false;
    char b = 0;
    // Adding 1 keeps the read timeout above 0 when elapsed equals the limit. A time-out (-1) loops
    // back to the clock check, a failure (0) pauses 5 ms so the loop does not spin, and bytes
    // other than STX are discarded.
    const int32_t n = InternalRead(&b, 1, FWaitResponseTimeout - elapsed + 1);
    if (n == 1 && b == kSTX) {
      *Head = std::string(1, kSTX);
      return true;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int TAlphaFiscalProtocolLowLevel::ReadResponse(std::string& Response) {
  Response.clear();
  std::string head;
  if (!WaitSTX(&head)) {
    if (FOnKKMData) Trace(" [ReadAll: False]", true);
    return 1;
  }
  // The reply gets its own window starting after STX, so one exchange can wait up to about twice
  // the timeout.
  const auto start = Clock::now();
  TReplyCollector collector;
  collector.Feed(head);
  char buf[1024];
  while (collector.State() == TReplyCollector::Collecting && ElapsedMs(start) <= FWaitResponseTimeout) {
    // Count 0 returns whatever is waiting, up to 1024 bytes, which is the size of buf.
    const int32_t n = InternalRead(buf, 0, 10);
    if (n > 0) {
      collector.Feed(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Response = collector.Text();
  const bool complete = collector.State() == TReplyCollector::Complete;
  if (FOnKKMData) Trace(PrintableFrame(Response) + " [ReadAll: " + (complete ? "True" : "False") + "]", true);
  // A reply that never ends is cut off at the limit and refused at once.
  if (collector.State() == TReplyCollector::Overflow) return 2;
  if (!complete) return 1;
  return Response.empty() ? 2 : 0;
}

bool TAlphaFiscalProtocolLowLevel::SendCommandLow(const std::string& Command, std::string& Response) {
  FLastError = 0;
  FLastErrorStr.clear();
  FLastRequestStr = Command;
  FLastResponseStr.clear();
  // On every return path the timeout goes back to the default, raised to at least 2000, so a
  // longer timeout set for one command applies only to that command.
  struct Restore {
    TAlphaFiscalProtocolLowLevel* self;
    ~Restore() { self->SetWaitResponseTimeout(self->FDefaultTimeout); }
  } restore{this};
  // A failed purge returns false without setting any error here.
  if (!ClearBuffers()) return false;
  const uint8_t id = SendFrame(Command);
  if (id == 0) {
    // Keeps the more specific message that InternalWrite may have set.
    if (FLastErrorStr.empty()) FLastErrorStr = "Не удалось отправить команду в ККМ";
    FLastError = kProtocolError;
    return false;
  }
  const int rc = ReadResponse(Response);
  if (rc != 0) {
    FLastErrorStr = rc == 1 ? "Таймаут ожидания ответа от ККМ" : "Ошибка чтения ответа от ККМ";
    FLastError = kProtocolError;
    return false;
  }
  std::string inner;
  switch (CheckReply(Response, id, &inner)) {
    case TReplyCheck::Ok: break;
    case TReplyCheck::WrongId:
      FLastErrorStr = "Идентификатор пакета не соответствует запросу";
      FLastError = kProtocolError;
      return false;
    case TReplyCheck::BadChecksum:
      FLastErrorStr = "Неверная контрольная сумма ответа ККМ";
      FLastError = kProtocolError;
      return false;
    case TReplyCheck::Malformed:
      FLastErrorStr = "Ошибка чтения ответа от ККМ";
      FLastError = kProtocolError;
      return false;
  }
  // Only on success does Response become the inner text; after a failed check it still holds the
  // raw frame.
  Response = inner;
  FLastResponseStr = Response;
  return true;
}

bool TAlphaFiscalProtocolLowLevel::Ping() {
  if (FOnKKMData) Trace("<x05>", false);
  const char enq = kENQ;
  if (!InternalWrite(&enq, 1)) return false;
  char b = 0;
  // The ACK must arrive within one second; any other byte makes the result false.
  if (InternalRead(&b, 1, 1000) != 1) return false;
  if (FOnKKMData) Trace("<x06>", true);
  return b == kACK;
}

TAlphaFiscalProtocolLowCom::~TAlphaFiscalProtocolLowCom() { Disconnect(); }

bool TAlphaFiscalProtocolLowCom::Connect(const std::string& Address, int32_t PortBaud) {
  // The timeout is reset to the default on every Connect.
  SetWaitResponseTimeout(FDefaultTimeout);
  // With the same address and baud an open port is kept and true is returned; a change closes it
  // and opens anew.
  if (FConnected && (Address != FAddress || PortBaud != FPortBaud)) Disconnect();
  if (FConnected) return true;
  FAddress = Address;
  FPortBaud = PortBaud;
  FPort = std::make_unique<platform::SerialPort>();
  FConnected = FPort->Open(Address, PortBaud);
  if (!FConnected) {
    // Keeps the port's error before Disconnect drops the port object.
    FLastError = static_cast<uint32_t>(FPort->LastError());
    FLastErrorStr = FPort->LastErrorText();
    Disconnect();
  }
  return FConnected;
}

bool TAlphaFiscalProtocolLowCom::Disconnect() {
  if (FPort) {
    // Pending data is purged before the port closes.
    if (FPort->IsOpen()) FPort->Purge();
    FPort->Close();
    FPort.reset();
  }
  FConnected = false;
  return true;
}

bool TAlphaFiscalProtocolLowCom::InternalWrite(const char* Buffer, size_t Count) {
  if (!FPort) return false;
  const long n = FPort->Write(Buffer, Count);
  // A partial write counts as a failure, and the port's error code is kept.
  if (n == static_cast<long>(Count)) return true;
  FLastError = static_cast<uint32_t>(FPort->LastError());
  if (n <= 0) {
    FLastErrorStr = "[TAlphaFiscalProtocolLowCom.InternalWrite] Ошибка записи данных в порт [" + FAddress + "]";
  } else {
    FLastErrorStr = "[TAlphaFiscalProtocolLowCom.InternalWrite] Ошибка записи данных в порт. Записано [" +
                    std::to_string(n) + "] из [" + std::to_string(Count) + "] [" + FAddress + "]";
  }
  return false;
}

int32_t TAlphaFiscalProtocolLowCom::InternalRead(char* Buffer, size_t Count, uint32_t Timeout) {
  if (!FPort) return 0;
  const auto timeout = std::chrono::milliseconds(Timeout);
  if (Count == 0) {
    // In this mode -1 means nothing became readable within the timeout.
    if (!FPort->WaitReadable(timeout)) return -1;
    const long n = FPort->ReadAvailable(Buffer, 1024);
    if (n < 0) {
      FLastError = static_cast<uint32_t>(FPort->LastError());
      FLastErrorStr = "[TAlphaFiscalProtocolLowCom.InternalRead] Непредвиденная ошибка чтения из порта [" + FAddress +
                      "] [" + FPort->LastErrorText() + "]";
      return 0;
    }
    return static_cast<int32_t>(n);
  }
  const long n = FPort->Read(Buffer, Count, timeout);
  if (n < 0) {
    FLastError = static_cast<uint32_t>(FPort->LastError());
    FLastErrorStr = "[TAlphaFiscalProtocolLowCom.InternalRead] Непредвиденная ошибка чтения из порта [" + FAddress +
                    "] [" + FPort->LastErrorText() + "]";
    return 0;
  }
  // A read of nothing is a time-out, while a short read returns 0 as a failure with only the
  // message set.
  if (n == 0) return -1;
  if (static_cast<size_t>(n) < Count) {
    FLastErrorStr = "[TAlphaFiscalProtocolLowCom.InternalRead] Прочино [" + std::to_string(n) + "] из [" +
                    std::to_string(Count) + "] [" + FAddress + "] [ReadFile] [" + FPort->LastErrorText() + "]";
    return 0;
  }
  return static_cast<int32_t>(n);
}

// False when there is no port.
bool TAlphaFiscalProtocolLowCom::ClearBuffers() { return FPort && FPort->Purge(); }

}  // namespace tp::alfa
