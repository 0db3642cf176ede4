#pragma once
// The plug-in's link to the network fiscal server: a thread that keeps the
// notification connection (heartbeats and pushed messages) and, for any
// thread, one short request connection per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "printgate/fiscal_frame.h"

namespace tp {
class TLog;
}

namespace tp::printgate {

class TFiscalConnection;

inline constexpr int kDefaultMainPort = 10560;
inline constexpr int kRequestTimeoutMs = 60000;

struct TSettings {
  std::string SettingsStr;
  std::string PrinterSettingsStr;
  std::chrono::system_clock::time_point LoadTime{};
  std::vector<std::string> ServerHosts;
  int MainPort = 0;
  int NotifyPort = 0;
};

class TTCPClient {
 public:
  using TOnRequest = std::function<void(const nlohmann::json&)>;
  using ms = std::chrono::milliseconds;

  // Sets the shared logger's main name to "Printgate" and starts the thread,
  // which reads the settings of "settings.db" once.
  TTCPClient();
  // Terminates and waits for the thread, then closes the notification connection.
  ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  void Terminate();
  void WaitFor();

  // One request on a new request connection; the reply object, or nothing
  // on any failure. Any thread; one request at a time.
  // `written`, when given, tells whether the request may have reached the
  // server (false: the connection failed before it was written).
  std::optional<nlohmann::json> SendRequest(const nlohmann::json& request, int timeout_ms = kRequestTimeoutMs,
                                            bool* written = nullptr);
  // Whether the notification connection is up.
  bool GetConnected();
  // The handler of pushed messages; runs on the client's thread. Replacing
  // it waits for a call under way.
  void SetOnRequest(TOnRequest handler);

  // Bound of the wait for a request connection's greeting (10 s unless changed).
  void SetGreetingTimeout(ms timeout) { FGreetingTimeoutMs = static_cast<int>(timeout.count()); }
  // The wait before connecting again after a peer was dropped for sending
  // frames that carry nothing faster than the protocol's rhythm, or more
  // messages or bytes of messages than the bounds allow: 30 s unless
  // changed, doubled for each such drop in a row, at most twenty times as long.
  void SetFloodBackoff(ms first) { FFloodBackoffMs = static_cast<int>(first.count()); }
  // Whether the thread has read its settings (tests wait for it).
  bool SettingsRead() const { return FSettingsRead; }
  TSettings Settings();
  std::string CurrentHost();
  int PointID() const { return FPointID; }

 private:
  void Execute();
  void Init();
  bool LoadSettings();
  bool NotifierConnect();
  void NotifierDisconnect();
  void ProcessNotifierRequest(TFiscalConnection& c);
  // A heartbeat, or a message of `bytes` that asks nothing.
  void IdleFrame(std::size_t bytes = 0);
  // Every pushed message, against the looser bounds.
  void PushedMessage(std::size_t bytes);
  [[noreturn]] void DropFlood(const std::string& what);
  std::string GetNextHost();
  bool Connect(TFiscalConnection& c, const std::string& host, int port);
  bool CheckNotifierConnected();
  void SleepTerminable(ms delay);
  void LogCrypt(const std::string& text, int type);

  std::mutex FLock;         // settings, host, the notifier pointer
  std::mutex FRequestLock;  // one request at a time
  TLog* FLog;
  std::unique_ptr<TFiscalConnection> FTCPNotifier;
  TIdleFrameLimit FMessages{TIdleFrameLimit::kMaxMessages};  // the client's thread only
  TIdleFrameLimit FIdleFrames;  // of the notification connection; the client's thread only
  TPushByteLimit FIdleBytes{TPushByteLimit::kMaxIdleBytes};      // likewise
  TPushByteLimit FPushedBytes{TPushByteLimit::kMaxPushedBytes};  // likewise
  // After a flood: the drops in a row, and no connection before the time.
  std::atomic<int> FFloodBackoffMs{30000};
  int FFloodDrops = 0;
  std::chrono::steady_clock::time_point FNotifierSince{};
  std::optional<std::chrono::steady_clock::time_point> FReconnectAfter;
  TSettings FSettings;
  int FHostIndex = 0;
  std::atomic<int> FPointID{0};
  std::mutex FHandlerLock;
  TOnRequest FOnRequest;
  std::optional<std::chrono::steady_clock::time_point> FErrorConnectMainLastLogTime;
  std::optional<std::chrono::steady_clock::time_point> FErrorConnectNotifyLastLogTime;
  std::string FCurrentHost;
  std::atomic<int> FGreetingTimeoutMs{10000};
  std::atomic<bool> FSettingsRead{false};

  std::atomic<bool> FTerminated{false};
  int FWakeFd = -1;  // eventfd: a terminate ends the waits at once
  std::mutex FSleepLock;
  std::condition_variable FSleepCv;
  std::thread FThread;
};

}  // namespace tp::printgate
