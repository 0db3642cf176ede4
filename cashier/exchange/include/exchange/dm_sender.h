#pragma once
// The exchange module: the command queue in "sender.db" ([sender] joined
// with [send_types]), its timers, the back-off, the watchdog, the server's
// commands, and the drain at program exit. Everything runs on the main
// thread; the workers run one at a time on their own threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "exchange/send_type.h"
#include "exchange/sender_log.h"
#include "exchange/worker_registry.h"
#include "foundation/sqlite_db.h"
#include "operations/ui_services.h"
#include "platform/dispatcher.h"

namespace tp {

class TDMSender;

using TSenderNotifyEvent = std::function<void(TDMSender* sender)>;

class TDMSender {
 public:
  struct Options {
    // The main thread's dispatcher (its clock times everything); the
    // program's main dispatcher when null.
    platform::Dispatcher* Dispatcher = nullptr;
    // Where workers come from; SenderWorkers() when null.
    const TWorkerRegistry* Workers = nullptr;
    // The wait window and the question of StopSender; the installed
    // UIServices() when null. Without any, no window is shown and every
    // question is answered No.
    IUIServices* UI = nullptr;
    // One pass of StopSender's wait: process the pending messages and wait
    // up to the given time. When empty: the user interface's pump, then the
    // dispatcher's for that time.
    std::function<void(platform::Millis)> Pump;
  };

  // Opens "sender.db" (GlobalVars().SenderDB), closes the commands left
  // from the last run and starts the watchdog.
  TDMSender();
  explicit TDMSender(Options options);
  // Deletes old rows; workers still running no longer reach the module.
  ~TDMSender();
  TDMSender(const TDMSender&) = delete;
  TDMSender& operator=(const TDMSender&) = delete;

  // Queues a command; true when the row was written and the view refreshed.
  bool AddCommand(TSendType send_type, const std::string& parametrs);
  void StartSender();
  void RestartSender();
  // Drains the queue behind the wait window; returns when no worker runs,
  // every one freed.
  void StopSender();

  // The view of pending commands (columns of [sender] with the row id, and
  // the type's description as "description_1"), ordered by row id.
  bool SendQueueConnect();
  void SendQueueDisconnect();
  bool SendQueueActive() const;
  TGQuery& SendQueue() { return quSendQueue; }

  // The "commands" array of a server reply.
  void ProcessServerCommands(const nlohmann::json& commands);
  // Starts the log upload worker outside the queue.
  void StartSendLog(const nlohmann::json& params);

  bool SenderStarted() const { return FListActive; }
  int StartedThreadCount() const { return FStartedThreadCount; }
  int ErrorConnectCount() const { return FErrorConnectCount; }
  platform::Millis MainTimerInterval() const { return FMainInterval; }
  bool MainTimerEnabled() const { return FListActive && FMainEnabled; }

  TOnStringEvent OnSetWorkMsg;
  TSenderNotifyEvent OnServicesUpdated;
  TSenderNotifyEvent OnFeeUpdated;
  TSenderNotifyEvent OnUserUpdated;
  TSenderNotifyEvent OnPointParamUpdated;
  TSenderNotifyEvent OnPaymentUpdated;
  TSenderNotifyEvent OnBalanceUpdated;
  TOnStringEvent OnNeedAuth;
  TEvent OnUpdateNeedRestart;
  TSenderNotifyEvent OnThreadAdd;
  TSenderNotifyEvent OnThreadRemove;

  static constexpr platform::Millis kMainInterval{1000};
  static constexpr platform::Millis kPaysInterval{60000};
  static constexpr platform::Millis kStatusInterval{900000};
  static constexpr platform::Millis kWatchdogInterval{60000};

 private:
  void ProcessCommand();
  // A command of a timer, unless two of its type wait already.
  void AddTimerCommand(TSendType type);
  void Watchdog();
  void QueueStartCommands();
  int CommandsCount();
  void WorkerTerminated(TCustomProcessor* worker);
  void SendLogTerminated();
  void ErrorConnect();
  void SuccessConnect();
  void Stamp(const char* sql_head, const char* tag, std::int64_t id);
  void SetProcessedTime(std::int64_t id);
  void ResendCommand(std::int64_t id);
  void RefreshView(const char* tag);
  void SetMainEnabled(bool enabled);
  void SetListActive(bool active);
  void ApplyTimers();
  void Pass(platform::Millis wait);
  IUIServices* UI() const;
  void ThreadAdded();
  void ThreadRemoved();
  // Wraps a handler so that it does nothing once the module is gone.
  template <typename F>
  auto Guarded(F f);

  Options FOptions;
  platform::Dispatcher& FDispatcher;
  const TWorkerRegistry& FWorkers;
  std::unique_ptr<TSQLiteDB> FDB;
  std::unique_ptr<TSQLiteDB> FDBCommands;
  TGConnection connSendQueue;
  TGQuery quSendQueue;
  TCashierSenderLog& FLog;
  int FStartedThreadCount = 0;
  platform::Millis FLastProccesTime{0};
  bool FCancelWaitOnStop = false;
  int FErrorConnectCount = 0;

  bool FListActive = false;
  bool FMainEnabled = true, FPaysEnabled = true, FStatusEnabled = true;
  platform::Millis FMainInterval = kMainInterval;
  platform::Dispatcher::TimerId FMainTimer = 0, FPaysTimer = 0, FStatusTimer = 0, FWatchdogTimer = 0;
  std::map<std::int64_t, TSendType> FRunningIds;  // rows whose worker runs, with their type
  std::set<std::int64_t> FFollowedUp;             // running rows whose worker queued the same command again
  bool FSendLogRunning = false;
  std::deque<nlohmann::json> FSendLogPending;  // log uploads asked while one runs
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace tp
