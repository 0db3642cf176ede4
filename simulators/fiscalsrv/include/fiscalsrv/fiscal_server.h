#pragma once
// Stand-in of the network fiscal server: a request port and a notification
// port on one address, each connection with a zlib stream in each direction.
// It checks what the client sends (stream header of level 9, a sync flush
// after every message, the point id, framed compact ASCII JSON with a
// "type") and records every violation; replies are scripted, pushes and
// heartbeats are sent on demand, and faults can be switched on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tp::sim {

enum class FiscalFault {
  None,
  Drop,            // close the request connection after reading the request
  StallGreeting,   // send no greeting; the connection is closed when the fault is lifted
  StallReply,      // send no reply (the request is not handled); closed when the fault is lifted
  Corrupt,         // answer with bytes that are not a zlib stream
  WrongFirstByte,  // reply frame starts with 0x07
  SlowReply,       // reply after the fault delay
  HandleThenDrop,  // handle the request (a receipt is fiscalised), then close without a reply
};

// What a flood of frames that carry nothing is made of.
// NothingMessage: a "processed_receipts" push that lists no receipt.
enum class NotifyBeat { Heartbeat, EmptyMessage, NothingMessage, WorksMessage };

struct FiscalServerOptions {
  std::string address = "127.0.0.1";
  int main_port = 0;  // 0: chosen at run time
  int notify_port = 0;
  std::int32_t point_id = 0;  // expected point id; 0 accepts any positive one
};

class FiscalServer {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

  // Throws std::runtime_error when a port cannot be bound.
  explicit FiscalServer(FiscalServerOptions options = {});
  ~FiscalServer();
  FiscalServer(const FiscalServer&) = delete;
  FiscalServer& operator=(const FiscalServer&) = delete;

  int MainPort() const { return main_port_; }
  int NotifyPort() const { return notify_port_; }
  const std::string& Address() const { return options_.address; }

  // Replies to requests; by default {"rc": 1}.
  void SetHandler(Handler handler);
  // Greeting of a request connection: nothing sets length 0.
  void SetGreeting(std::optional<nlohmann::json> greeting);
  void SetFault(FiscalFault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The 4 bytes answered to a notification handshake, plus extra plain bytes after them.
  void SetNotifyHandshakeExtra(const std::string& extra);
  // Close each notification connection right after its handshake.
  void SetDropNotify(bool drop);
  // After the handshake's answer, a stream of compressed zero bytes (each
  // MiB in a few hundred compressed bytes) as fast as the client takes it,
  // until that many plain bytes went out, StopFlood() or the connection ends.
  void SetNotifyFlood(std::size_t plain_bytes);
  void StopFlood();
  // Plain bytes of the flood sent so far.
  std::size_t Flooded() const;
  // After the handshake's answer, heartbeats or empty messages without end,
  // each as soon as the client answered the one before, until StopFlood(),
  // SetBeatFlood(nullopt) or the connection ends; on every notification
  // connection.
  void SetBeatFlood(std::optional<NotifyBeat> beat);
  // Frames of the beat flood sent so far, on all connections.
  std::size_t BeatsSent() const;

  // --- notification connection (the latest one) ---
  bool WaitNotifyClient(std::chrono::milliseconds timeout);
  int NotifyConnections() const;
  bool SendHeartbeats(int count);
  // 0x02 + length + bytes, all in one write.
  bool Push(const nlohmann::json& message);
  bool PushRaw(const std::string& plain);
  // Bytes that break the compressed stream of the notification connection.
  bool PushCorrupt();
  // Closes the current notification connection.
  void DropNotifyClient();
  // Bytes the client sent after the handshake, in order.
  std::string NotifyAnswers() const;
  bool WaitNotifyAnswers(std::size_t count, std::chrono::milliseconds timeout) const;
  // Whether the current notification connection was closed by the client.
  bool NotifyClosedByClient(std::chrono::milliseconds timeout) const;

  // --- records ---
  std::vector<nlohmann::json> Requests() const;
  // When each of Requests() was read whole, in the same order.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes() const;
  bool WaitRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The inflated bytes the client sent on each request connection, whole.
  std::vector<std::string> RequestPlaintexts() const;
  std::vector<std::int32_t> PointIds() const;
  std::vector<std::string> Violations() const;
  // What the server's work found wrong in a request it was handed.
  void Violation(const std::string& text);

 private:
  struct Conn;
  void AcceptLoop();
  void ServeRequest(int fd);
  void ServeNotify(std::shared_ptr<Conn> conn);

  FiscalServerOptions options_;
  int main_fd_ = -1, notify_fd_ = -1, main_port_ = 0, notify_port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::optional<nlohmann::json> greeting_;
  FiscalFault fault_ = FiscalFault::None;
  std::chrono::milliseconds fault_delay_{0};
  std::string handshake_extra_;
  bool drop_notify_ = false;
  std::size_t flood_bytes_ = 0;
  std::atomic<bool> flood_stop_{false};
  std::atomic<std::size_t> flooded_{0};
  std::optional<NotifyBeat> beat_flood_;
  std::atomic<std::size_t> beats_sent_{0};
  std::shared_ptr<Conn> notify_;
  int notify_count_ = 0;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> plaintexts_;
  std::vector<std::chrono::steady_clock::time_point> request_times_;
  std::vector<std::int32_t> point_ids_;
  std::vector<std::string> violations_;
  bool stopping_ = false;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

}  // namespace tp::sim
