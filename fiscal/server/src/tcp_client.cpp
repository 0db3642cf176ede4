/*
 * Keeps a long-lived notifier link to one of several configured servers and sends single requests
 * on fresh connections. The constructor starts a thread that runs Execute. Execute loads settings,
 * connects the notifier to the hosts in turn, answers heartbeats and passes pushed messages to the
 * OnRequest handler. It also reconnects after failures and waits out a back-off after floods.
 * SendRequest is called from other threads and uses the host the notifier picked last together
 * with the main port. FLock guards the settings, the host and the notifier pointer; FWakeFd and
 * FSleepCv let Terminate cut waits short.
 */
#include "printgate/tcp_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "printgate/fiscal_connection.h"
#include "printgate/fiscal_json.h"

namespace tp::printgate {

namespace {

using Steady = std::chrono::steady_clock;

bool Dev() { return GlobalVars().DevMode; }

// More than two whole minutes since the stamp (or no stamp at all).
bool TwoMinutesPassed(const std::optional<Steady::time_point>& stamp) {
  // duration_cast truncates, so 2 min 59 s counts as 2 and gives false; it becomes true only at 3
  // whole minutes.
  if (!stamp) return true;
  return std::chrono::duration_cast<std::chrono::minutes>(Steady::now() - *stamp).count() > 2;
}

std::string ElementText(const nlohmann::json& v) {
  // Strings come out without quotes, null as empty, and anything else as compact JSON.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return JsonWrite(v, JsonOrder::Name, false);
}

// The reply as logged: a "get_receipts" reply without its receipts' bytes.
nlohmann::json LoggedReply(const nlohmann::json& reply) {
  if (!reply.is_object() || JsonGetString(reply, "type") != "get_receipts") return reply;
  // A copy is logged so that the reply returned to the caller keeps its bytes; each non-empty
  // raw_base64 becomes a fixed placeholder.
  nlohmann::json copy = reply;
  auto it = copy.find("receipts");
  if (it != copy.end() && it->is_array()) {
    for (auto& r : *it) {
      if (r.is_object() && r.contains("raw_base64") && !JsonGetString(r, "raw_base64").empty())
        r["raw_base64"] = "raw_base64_data";
    }
  }
  return copy;
}

// The longest wait after floods in a row, in first waits.
constexpr long long kFloodBackoffTimes = 20;

// A pushed message that asks nothing of the client: not an object, of a type
// it does not act on, or a list of processed receipts without any.
bool CarriesNothing(const nlohmann::json& v) {
  if (!v.is_object()) return true;
  const std::string type = JsonGetString(v, "type");
  if (type == "fiscal_receipt") return false;
  if (type != "processed_receipts") return true;
  // A fiscal_receipt always asks something; a processed_receipts message asks something only with
  // a non-empty works array.
  const auto works = v.find("works");
  return works == v.end() || !works->is_array() || works->empty();
}

}  // namespace

TTCPClient::TTCPClient() : FLog(&TLog::GetInstance()) {
  FLog->SetLogName("Printgate");
  // The eventfd is created before the thread starts because Execute passes it to WaitData and
  // NotifierConnect.
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FThread = std::thread([this] { Execute(); });
}

TTCPClient::~TTCPClient() {
  // The thread is stopped and joined before the notifier is closed and the eventfd released, so
  // Execute never touches them afterwards.
  Terminate();
  WaitFor();
  NotifierDisconnect();
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TTCPClient::Terminate() {
  FTerminated = true;
  if (FWakeFd >= 0) {
    // Writing 1 makes the eventfd readable. FSleepLock is taken before notifying so that a
    // SleepTerminable caller cannot miss the flag between checking it and starting to wait.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
  }
  std::lock_guard lock(FSleepLock);
  FSleepCv.notify_all();
}

void TTCPClient::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TTCPClient::SetOnRequest(TOnRequest handler) {
  std::lock_guard lock(FHandlerLock);
  FOnRequest = std::move(handler);
}

TSettings TTCPClient::Settings() {
  std::lock_guard lock(FLock);
  return FSettings;
}

std::string TTCPClient::CurrentHost() {
  std::lock_guard lock(FLock);
  return FCurrentHost;
}

void TTCPClient::LogCrypt(const std::string& text, int type) {
  TLogLineOptions o;
  o.Crypt = true;
  o.Passphrase = std::string();
  FLog->Add(text, static_cast<TLogMsgType>(type), FLog->LogName(), o);
}

void TTCPClient::SleepTerminable(ms delay) {
  std::unique_lock lock(FSleepLock);
  // Returns as soon as Terminate sets FTerminated; otherwise it returns after the delay.
  FSleepCv.wait_for(lock, delay, [this] { return FTerminated.load(); });
}

bool TTCPClient::LoadSettings() {
  const std::string text = TrimText(GetSettingValue("PrintgateSettings", std::string(), "settings"));
  FLog->Add("[TTCPClient.LoadSettings] [" + text + "]", lmDebug);
  const int point = GetSettingInt("point_num", -1, "information_terminal");
  // A changed point number drops the notifier, because its handshake sends FPointID.
  if (point != FPointID) {
    FPointID = point;
    NotifierDisconnect();
  }
  {
    std::lock_guard lock(FLock);
    // Unchanged text is not parsed again; the result only says whether the stored settings are
    // usable.
    if (text == FSettings.SettingsStr) return !FSettings.SettingsStr.empty() && !FSettings.ServerHosts.empty();
  }
  // New text always drops the notifier, even when it then proves invalid.
  NotifierDisconnect();
  bool ok = false;
  const nlohmann::json v = JsonParse(text, &ok);
  if (!ok || !v.is_object()) return false;
  const auto hosts = v.find("hosts");
  if (hosts == v.end() || !hosts->is_array() || hosts->empty()) return false;
  std::lock_guard lock(FLock);
  FSettings.ServerHosts.clear();
  for (const auto& h : *hosts) FSettings.ServerHosts.push_back(ElementText(h));
  // Host rotation restarts at the first host of the new list.
  FHostIndex = 0;
  const auto main_port = v.find("main_port");
  FSettings.MainPort = main_port != v.end() && main_port->is_number_integer() ? main_port->get<int>() : kDefaultMainPort;
  const auto notify_port = v.find("notify_port");
  // Without notify_port the notifier uses the main port plus one, e.g. 7000 gives 7001.
  FSettings.NotifyPort =
      notify_port != v.end() && notify_port->is_number_integer() ? notify_port->get<int>() : FSettings.MainPort + 1;
  // Hosts and ports are stored even when the result is false, but SettingsStr is saved only on
  // success, so failing text is parsed again on the next call.
  const bool result = !FSettings.ServerHosts.empty() && FPointID >= 1;
  if (result) {
    FSettings.LoadTime = std::chrono::system_clock::now();
    FSettings.SettingsStr = text;
  }
  return result;
}

void TTCPClient::Init() {
  try {
    LoadSettings();
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.Init] [" + std::string(e.what()) + "]", lmError);
  }
  // Set even when loading threw, so callers waiting on it do not wait forever.
  FSettingsRead = true;
}

std::string TTCPClient::GetNextHost() {
  std::lock_guard lock(FLock);
  std::string host;
  const int count = static_cast<int>(FSettings.ServerHosts.size());
  // Hosts are used in turn: with three hosts and FHostIndex 2, the third host is returned and the
  // index wraps to 0. An empty list yields an empty host, which is also stored as FCurrentHost.
  if (FHostIndex >= 0 && FHostIndex < count) {
    host = FSettings.ServerHosts[static_cast<std::size_t>(FHostIndex)];
    FHostIndex = FHostIndex + 1 >= count ? 0 : FHostIndex + 1;
  }
  FCurrentHost = host;
  return host;
}

bool TTCPClient::CheckNotifierConnected() {
  try {
    std::lock_guard lock(FLock);
    return FTCPNotifier && FTCPNotifier->Connected();
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.Execute] [CheckNotifierConnected] [" + std::string(e.what()) + "]", lmWarning);
    return false;
  }
}

bool TTCPClient::GetConnected() {
  try {
    std::lock_guard lock(FLock);
    return FTCPNotifier && FTCPNotifier->Connected();
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.GetConnected] [" + std::string(e.what()) + "]", lmWarning);
    return false;
  }
}

void TTCPClient::Execute() {
  try {
    Init();
    while (!FTerminated) {
      try {
        if (CheckNotifierConnected()) {
          try {
            // Only this thread replaces the notifier, so it stays valid here.
            TFiscalConnection& c = *FTCPNotifier;
            // Every buffered frame is drained before the next wait; the check on FTerminated lets
            // a stop break off a long burst.
            if (c.WaitData(ms(1000), FWakeFd)) {
              while (c.Buffered() > 0 && !FTerminated) {
                // A message frame goes whole to ProcessNotifierRequest, which may close the link,
                // so the link is checked again before reading on.
                if (c.PeekBuffered() == kFrameMessage) {
                  ProcessNotifierRequest(c);
                  if (!CheckNotifierConnected()) break;
                  continue;
                }
                // Other frames are read here. Only heartbeats act: they count against the idle
                // limits and are echoed back, and IdleFrame may throw to drop a flooding peer.
                const TFrame f = c.ReadFrame(ms(kRequestTimeoutMs));
                if (f.kind == TFrame::Heartbeat) {
                  IdleFrame();
                  c.Write(std::string(1, static_cast<char>(kFrameHeartbeat)));
                }
              }
            }
          } catch (const std::exception& e) {
            FLog->Add("[TTCPClient.Execute] [Notifier Proccess] [" + std::string(e.what()) + "]", lmError);
            // Any error on the link drops it; a later pass reconnects or waits out the back-off
            // first.
            NotifierDisconnect();
          }
        } else if (FReconnectAfter && Steady::now() < *FReconnectAfter) {
          // A flooding peer is not connected again before its back-off ends.
          NotifierDisconnect();
        } else {
          try {
            // The back-off has ended, so it is cleared before the next attempt.
            FReconnectAfter.reset();
            NotifierDisconnect();
            NotifierConnect();
          } catch (const std::exception& e) {
            FLog->Add("[TTCPClient.Execute] [Notifier Reconnect] [" + std::string(e.what()) + "]", lmError);
            NotifierDisconnect();
          }
        }
        // While disconnected, each pass sleeps 1 s and logs the outage at most once per
        // TwoMinutesPassed window.
        if (GetConnected()) {
          FErrorConnectMainLastLogTime.reset();
        } else {
          if (TwoMinutesPassed(FErrorConnectMainLastLogTime)) {
            FLog->Add("Обранужен обрыв соединения", lmWarning);
            FErrorConnectMainLastLogTime = Steady::now();
          }
          SleepTerminable(ms(1000));
        }
      } catch (const std::exception& e) {
        FLog->Add("[TTCPClient.Execute] [Unknown exception] [" + std::string(e.what()) + "]", lmError);
      }
    }
    NotifierDisconnect();
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.Execute] [" + std::string(e.what()) + "]", lmError);
  }
}

bool TTCPClient::NotifierConnect() {
  NotifierDisconnect();
  auto c = std::make_unique<TFiscalConnection>();
  const std::string host = GetNextHost();
  int port = 0;
  {
    std::lock_guard lock(FLock);
    port = FSettings.NotifyPort;
  }
  try {
    if (Dev()) FLog->Add("[BEGIN] FTCPNotifier.Connect", lmDebug);
    c->Connect(host, port, ms(10000));
    if (Dev()) FLog->Add("[END] FTCPNotifier.Connect", lmDebug);
    // The handshake sends the point number as a 4-byte int.
    c->Write(EncodeInt32(FPointID));
    // The handshake's answer; from the next byte on the server sends frames.
    if (c->WaitData(ms(1000), FWakeFd)) c->ReadRaw(4, ms(kRequestTimeoutMs));
    // Flood counters and FNotifierSince restart with each new link, so DropFlood measures how long
    // this link held.
    FIdleFrames.Reset();
    FMessages.Reset();
    FIdleBytes.Reset();
    FPushedBytes.Reset();
    FNotifierSince = Steady::now();
    std::lock_guard lock(FLock);
    // The connection is published under FLock only after the handshake, so GetConnected never
    // reports a half-set-up link.
    FTCPNotifier = std::move(c);
  } catch (const std::exception& e) {
    c.reset();
    // The exception text is logged only in a window where the warning below is also due.
    if (TwoMinutesPassed(FErrorConnectNotifyLastLogTime))
      FLog->Add("[TTCPClient.NotifierConnect] [" + std::string(e.what()) + "]", lmError);
  }
  const bool result = GetConnected();
  if (result) {
    FLog->Add("Успешное подключение к серверу оповещений");
    FErrorConnectNotifyLastLogTime.reset();
  } else if (TwoMinutesPassed(FErrorConnectNotifyLastLogTime)) {
    FLog->Add("Не удалось подключиться к серверу оповещений", lmWarning);
    FErrorConnectNotifyLastLogTime = Steady::now();
  }
  return result;
}

void TTCPClient::NotifierDisconnect() {
  try {
    std::unique_ptr<TFiscalConnection> old;
    {
      std::lock_guard lock(FLock);
      // The pointer is taken out under FLock and closed outside it, so a slow close does not hold
      // up readers of FLock.
      old = std::move(FTCPNotifier);
    }
    if (old) {
      try {
        old->Close();
      } catch (const std::exception& e) {
        FLog->Add("[TTCPClient.NotifierDisconnect] [FTCPNotifier.Disconnect] [" + std::string(e.what()) + "]",
                  lmWarning);
      }
    }
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.NotifierDisconnect] [" + std::string(e.what()) + "]", lmWarning);
  }
}

void TTCPClient::ProcessNotifierRequest(TFiscalConnection& c) {
  try {
    const TFrame f = c.ReadFrame(ms(kRequestTimeoutMs));
    std::optional<nlohmann::json> value;
    // Every frame counts toward the message limits before it is parsed; if PushedMessage throws,
    // the link is dropped without an acknowledgement.
    PushedMessage(f.payload.size());
    if (f.length > 0) {
      value = ParseFiscalJson(f.payload);
      // A whole message that asks nothing counts as a heartbeat, and its
      // bytes against their own bound; one past a bound is not logged.
      if (CarriesNothing(*value)) IdleFrame(f.payload.size());
      LogCrypt("[TTCPClient.ReadResponseNotifier] " + JsonWrite(*value, JsonOrder::Name, false), lmRequest);
    } else {
      IdleFrame();
    }
    // The acknowledgement byte is sent before the handler runs.
    c.Write(std::string(1, static_cast<char>(kFrameMessage)));
    if (value) {
      // Held during the call, so clearing the handler waits for a call under way.
      std::lock_guard lock(FHandlerLock);
      // Only non-empty frames that parsed reach the handler; an empty frame counts as an idle
      // frame only.
      if (FOnRequest) FOnRequest(*value);
    }
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.ReadResponseNotifier] [" + std::string(e.what()) + "]", lmError);
    NotifierDisconnect();
  }
}

// A heartbeat or an empty message: a peer that sends them faster than the
// protocol's rhythm, or large messages that ask nothing one after another,
// is dropped (the caller's handler closes the link).
void TTCPClient::IdleFrame(std::size_t bytes) {
  const Steady::time_point now = Steady::now();
  if (!FIdleFrames.Admit(now))
    DropFlood(std::to_string(TIdleFrameLimit::kMaxIdleFrames) + " heartbeats or empty messages");
  if (!FIdleBytes.Admit(now, bytes))
    DropFlood(std::to_string(FIdleBytes.Max() >> 20) + " MiB of messages that ask nothing");
}

void TTCPClient::PushedMessage(std::size_t bytes) {
  const Steady::time_point now = Steady::now();
  if (!FMessages.Admit(now)) DropFlood(std::to_string(TIdleFrameLimit::kMaxMessages) + " messages");
  if (!FPushedBytes.Admit(now, bytes)) DropFlood(std::to_string(FPushedBytes.Max() >> 20) + " MiB of messages");
}

void TTCPClient::DropFlood(const std::string& what) {
  const Steady::time_point now = Steady::now();
  // Drops in a row double the wait; a link that held long starts again.
  const ms first(std::max(0, FFloodBackoffMs.load()));
  // With a first wait of 1000 ms, drops in a row wait 1000, 2000, 4000, 8000 and 16000 ms, and
  // then 20000 ms, the cap of 20 times the first wait. A link that held longer than 20000 ms
  // resets the count, so the next drop waits 1000 ms again.
  if (now - FNotifierSince > first * kFloodBackoffTimes) FFloodDrops = 0;
  // Capping the count at 16 keeps the shift at 15 bits or fewer.
  FFloodDrops = std::min(FFloodDrops + 1, 16);
  const ms wait = std::min(first * (1LL << (FFloodDrops - 1)), first * kFloodBackoffTimes);
  // Execute will not reconnect before this moment.
  FReconnectAfter = now + wait;
  FLog->Add("[TTCPClient.IdleFrame] [The next connection to the notification server in " +
                std::to_string(wait.count()) + " ms]",
            lmWarning);
  // The throw unwinds to the caller's handler, which closes the link; the message names the limit
  // that was crossed and the window.
  throw EFrameError("The server sent more than " + what + " within " +
                    std::to_string(TIdleFrameLimit::kIdleFrameWindow.count()) + " s");
}

bool TTCPClient::Connect(TFiscalConnection& c, const std::string& host, int port) {
  try {
    if (Dev()) FLog->Add("[BEGIN] FTCPClient.Connect", lmDebug);
    c.Connect(host, port, ms(10000));
    if (Dev()) FLog->Add("[END] FTCPClient.Connect", lmDebug);
    c.Write(EncodeInt32(FPointID));
    // After the point number the main port sends a greeting. It is read with FGreetingTimeoutMs
    // and only logged; a non-message greeting is ignored.
    const TFrame greeting = c.ReadFrame(ms(FGreetingTimeoutMs.load()));
    if (greeting.kind == TFrame::Message && greeting.length > 0) {
      const nlohmann::json g = ParseFiscalJson(greeting.payload);
      if (g.is_object()) LogCrypt("OnConnect: " + JsonWrite(g, JsonOrder::Name, false), lmResponse);
    }
    return c.Connected();
  } catch (const std::exception& e) {
    FLog->Add("[TTCPClient.Connect] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

std::optional<nlohmann::json> TTCPClient::SendRequest(const nlohmann::json& request, int timeout_ms, bool* written) {
  // FRequestLock serializes requests. Each request opens its own connection, writes one frame,
  // reads one reply and closes.
  std::lock_guard request_lock(FRequestLock);
  if (written) *written = false;
  if (Dev()) FLog->Add("[TTCPClient.SendRequest] [FRequestLock.Enter]", lmDebug);
  std::optional<nlohmann::json> result;
  std::string host;
  int port = 0;
  {
    std::lock_guard lock(FLock);
    // Requests go to the host the notifier rotation picked last; before any rotation that host is
    // empty.
    host = FCurrentHost;
    port = FSettings.MainPort;
  }
  TFiscalConnection c;
  if (Connect(c, host, port)) {
    try {
      LogCrypt(JsonWrite(request, JsonOrder::Name, false), lmRequest);
      // From here on the server may have the request, answered or not.
      if (written) *written = true;
      c.Write(EncodeMessageFrame(JsonWrite(request, JsonOrder::Name, true)));
      const TFrame f = c.ReadFrame(ms(timeout_ms));
      // A non-message or empty reply leaves the result empty even though the request went out;
      // written tells the caller which case happened.
      if (f.kind == TFrame::Message && f.length > 0) {
        result = ParseFiscalJson(f.payload);
        LogCrypt(JsonWrite(LoggedReply(*result), JsonOrder::Name, false), lmResponse);
      }
      c.Close();
    } catch (const std::exception& e) {
      c.Close();
      // On any error the result is dropped, but written may already be true.
      result.reset();
      FLog->Add("[TTCPClient.SendRequest] [" + std::string(e.what()) + "]", lmError);
    }
  }
  if (Dev()) FLog->Add("[TTCPClient.SendRequest] [FRequestLock.Leave]", lmDebug);
  return result;
}

}  // namespace tp::printgate
