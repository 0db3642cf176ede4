#pragma once
// One TCP connection to the fiscal server with its two zlib streams.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "printgate/fiscal_frame.h"
#include "printgate/zlib_stream.h"

namespace tp::printgate {

class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFiscalConnection {
 public:
  using ms = std::chrono::milliseconds;

  TFiscalConnection() = default;
  ~TFiscalConnection() { Close(); }
  TFiscalConnection(const TFiscalConnection&) = delete;
  TFiscalConnection& operator=(const TFiscalConnection&) = delete;

  // Connects within the time-out, Nagle off, keep-alive on (60 s idle,
  // 1 s interval). Raises ESocketError.
  void Connect(const std::string& host, int port, ms timeout);
  bool Connected() const { return fd_ >= 0 && !closed_by_peer_; }
  void Close();

  // Compresses the bytes (ending with a sync flush) and sends them all.
  void Write(const std::string& plain);
  // True when inflated bytes are waiting, or arrive within the time-out. A
  // closed or broken stream raises. wake_fd, when given, ends the wait early
  // (answering false) once it is readable.
  bool WaitData(ms timeout, int wake_fd = -1);
  // The next frame; raises ESocketError when none is whole within the time-out.
  // A byte that starts no frame is handed out as TFrame::Other; more than
  // kMaxStrayBytes of them since the last whole frame close the connection
  // (EFrameError), and so do more than kMaxRawWithoutFrame bytes read from
  // the socket without one whole frame.
  TFrame ReadFrame(ms timeout);
  // Exactly n inflated bytes within the time-out, or ESocketError.
  std::string ReadRaw(std::size_t n, ms timeout);
  std::size_t Buffered() const { return reader_.Pending(); }
  int PeekBuffered() const { return reader_.Peek(); }

  // Bytes outside frames that a peer may send in a row.
  static constexpr std::size_t kMaxStrayBytes = 256;
  // Plain bytes one read inflates at most.
  static constexpr std::size_t kInflateStep = 256 * 1024;
  // Plain bytes held unread at most: one whole frame.
  static constexpr std::size_t kMaxBuffered = static_cast<std::size_t>(kMaxFrameLength) + 5;
  // Socket bytes without a whole frame: twice the longest frame, as stored
  // blocks would carry it.
  static constexpr std::size_t kMaxRawWithoutFrame = 2 * kMaxBuffered + 65536;

 private:
  // Reads once from the socket (waiting at most the time-out), or inflates
  // what an earlier read held back, never holding more than `limit` plain
  // bytes unread; false on time-out.
  bool Receive(ms timeout, int wake_fd = -1, bool* woken = nullptr, std::size_t limit = kMaxBuffered);

  // Read by other threads' connection tests.
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_by_peer_{false};
  std::size_t stray_ = 0;
  std::size_t raw_since_frame_ = 0;
  TDeflateStream deflate_{9};
  TInflateStream inflate_;
  TFrameReader reader_;
};

}  // namespace tp::printgate
