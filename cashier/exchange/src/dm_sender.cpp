/*
 * Runs a queue of sender commands kept in a SQLite table: timers add periodic commands, and the
 * main timer takes the oldest runnable one and starts a worker thread for it. Each worker reports
 * back through handlers wrapped by Guarded, so a handler that arrives after this object is gone
 * does nothing. When a worker ends, its result decides whether the row is marked processed or
 * moved to the back of the queue, and connection failures stretch the main interval step by step.
 * FDB does the writes, FDBCommands picks the next command, and connSendQueue/quSendQueue back a
 * view that is refreshed after each change. StartSender turns the timers on, and StopSender drains
 * the queue and waits for running workers before the timers go off.
 */
#include "exchange/dm_sender.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "exchange/send_pays_processor.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/str_utils.h"
#include "reply_values.h"
#include "sql_batch.h"

namespace tp {
namespace {

using platform::Millis;

// Length of one wait in StopSender; 6000 such passes of 50 ms make 300000 ms, the five minutes
// after which the user is asked.
constexpr Millis kStopPass{50};
constexpr int kStopPassesBeforeQuestion = 6000;
const char* const kStopCaption = "Завершение работы";

// The oldest pending command that may run beside the running workers: never
// a second worker of a type, nor two that write the same database.
std::string NextCommandSQL(const std::map<std::int64_t, TSendType>& running, const TWorkerRegistry& workers) {
  // Only unprocessed rows whose type has a row in send_types are picked, because of the inner
  // join.
  std::string sql =
      "SELECT [s].[rowid], [s].[type], [s].[parametrs], [st].[description] FROM [sender] AS [s], [send_types] AS [st] "
      "WHERE [s].[type] = [st].[id] AND [s].[processed] = 0";
  // With no worker running, the plain query with its ordering and LIMIT 1 is used.
  if (!running.empty()) {
    std::string ids, types;
    for (const auto& [id, type] : running) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    // Only types from stSendPays to stGetDEF are tested. Each type is added once, at its first
    // conflict with any running type. For example, with running = {7: stSendPays}, every t where
    // Conflict(t, stSendPays) holds goes into the type list, and row 7 itself is always excluded.
    for (int t = stSendPays; t <= stGetDEF; ++t)
      for (const auto& [id, type] : running)
        if (workers.Conflict(static_cast<TSendType>(t), type)) {
          types += (types.empty() ? "" : ", ") + std::to_string(t);
          break;
        }
    // The running rows are excluded by rowid, because they stay unprocessed in the table until
    // their worker ends.
    sql += " AND [s].[rowid] NOT IN (" + ids + ")";
    if (!types.empty()) sql += " AND [s].[type] NOT IN (" + types + ")";
  }
  // LIMIT 1 with ORDER BY rowid yields the single oldest row left after the exclusions.
  return sql + " ORDER BY [s].[rowid] LIMIT 1";
}

const char* const kDMCountSQL =
    "SELECT COUNT([s].[rowid]) AS [command_count] FROM [sender] AS [s], [send_types] AS [st] WHERE [s].[type] = "
    "[st].[id] AND [s].[processed] = 0";
const char* const kViewSQL =
    "SELECT [s].[rowid] AS [rowid], [s].*, [st].[description] AS [description_1] FROM [sender] AS [s], "
    "[send_types] AS [st] WHERE [s].[type] = [st].[id] AND [s].[processed] = 0 ORDER BY [s].[rowid]";

// One step of the connection back-off: once the failure count reaches count exactly, the main
// timer gets interval and warning is logged.
struct BackOffStep {
  int count;
  Millis interval;
  const char* warning;
};

// Steps go 10, 20, 30, 40, 50 failures in a row, giving 10 s, 30 s, 1 min, 5 min and 10 min. Past
// 50 failures the last interval stays.
const BackOffStep kBackOff[] = {
    {10, Millis(10000),
     "Нет положительного ответа от сервера 10 раз подряд, увеличиваем интервал обработки комманд до 10 сек"},
    {20, Millis(30000),
     "Нет положительного ответа от сервера 20 раз подряд, увеличиваем интервал обработки комманд до 30 сек"},
    {30, Millis(60000),
     "Нет положительного ответа от сервера 30 раз подряд, увеличиваем интервал обработки комманд до 1 мин"},
    {40, Millis(300000),
     "Нет положительного ответа от сервера 40 раз подряд, увеличиваем интервал обработки комманд до 5 мин"},
    {50, Millis(600000),
     "Нет положительного ответа от сервера 50 раз подряд, увеличиваем интервал обработки комманд до 10 мин"},
};

}  // namespace

using exch::RunScript;

// Wraps a handler so that it only runs while FAlive still exists. Every timer and worker callback
// set up here goes through it.
template <typename F>
auto TDMSender::Guarded(F f) {
  return [alive = std::weak_ptr<bool>(FAlive), f = std::move(f)](auto&&... args) {
    using R = decltype(f(std::forward<decltype(args)>(args)...));
    // Once the destructor has reset FAlive, the wrapper returns a default value instead: nothing
    // for void handlers, and false for the bool returned through OnAddCommand.
    if (alive.expired()) return R();
    return f(std::forward<decltype(args)>(args)...);
  };
}

TDMSender::TDMSender() : TDMSender(Options{}) {}

// The dispatcher and the worker registry can be injected through Options. Otherwise the main
// dispatcher and SenderWorkers() are used.
TDMSender::TDMSender(Options options)
    : FOptions(std::move(options)),
      FDispatcher(FOptions.Dispatcher ? *FOptions.Dispatcher : platform::MainDispatcher()),
      FWorkers(FOptions.Workers ? *FOptions.Workers : SenderWorkers()),
      FLog(TCashierSenderLog::GetInstance()) {
  FLog.Add("================Открытие модуля отправки================");
  const std::string db_file = GlobalVars().SenderDB;
  try {
    FDB = std::make_unique<TSQLiteDB>(db_file);
    // Rows left unprocessed by an earlier run are closed with auto_close rather than run again, so
    // the queue starts empty apart from the commands added below.
    RunScript(*FDB,
              "DELETE FROM [sender] WHERE processed = 1 AND date_process < date('now', '-1 days');"
              "UPDATE [sender] SET processed = 1, auto_close = 1 WHERE processed = 0;");
    FDB->ExecSQL("VACUUM;");
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.DataModuleCreate] [" + std::string(e.what()) + "]", lmError);
  }
  // Payments the server refused in an earlier run are offered once more.
  TSendPaysProcessor::ReturnRefusedPays(GlobalVars().PaymentsDB);
  // A second connection to the same file is used only to select the next command in
  // ProcessCommand. A failure here is repaired there by opening it lazily.
  try {
    FDBCommands = std::make_unique<TSQLiteDB>(db_file);
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.DataModuleCreate] [" + std::string(e.what()) + "]", lmError);
  }
  // Seeds the idle clock, so the watchdog measures its 15 minutes from construction until the
  // first ProcessCommand.
  FLastProccesTime = FDispatcher.Clock().Now();
  // The three command timers are created disabled and only run once ApplyTimers enables them. The
  // watchdog at the end is created enabled.
  FMainTimer = FDispatcher.AddTimer(kMainInterval, Guarded([this] { ProcessCommand(); }), false);
  FPaysTimer = FDispatcher.AddTimer(kPaysInterval, Guarded([this] {
                                      AddTimerCommand(stSendPays);
                                      AddTimerCommand(stPaysStatus);
                                      AddTimerCommand(stSendShifts);
                                    }),
                                    false);
  FStatusTimer = FDispatcher.AddTimer(kStatusInterval, Guarded([this] { AddTimerCommand(stSendStatus); }), false);
  FWatchdogTimer = FDispatcher.AddTimer(kWatchdogInterval, Guarded([this] { Watchdog(); }), true);
}

TDMSender::~TDMSender() {
  // This must come first: it expires every Guarded handler, so a worker ending during the teardown
  // below no longer reaches this object.
  FAlive.reset();
  for (auto id : {FMainTimer, FPaysTimer, FStatusTimer, FWatchdogTimer}) FDispatcher.RemoveTimer(id);
  try {
    if (FDB) {
      // Processed rows older than a day and any row added over a month ago are deleted here.
      RunScript(*FDB,
                "DELETE FROM [sender] WHERE processed = 1 AND date_process < date('now', '-1 days');"
                "DELETE FROM [sender] WHERE date_add < date('now', '-1 month');");
      FDB->ExecSQL("VACUUM;");
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.DataModuleDestroy] [" + std::string(e.what()) + "]", lmError);
  }
  // The view is closed before both database handles are released.
  SendQueueDisconnect();
  FDBCommands.reset();
  FDB.reset();
  FLog.Add("================Закрытие модуля отправки================");
  FLog.Add(" ", lmClear);
  FLog.Add(" ", lmClear);
}

// ---- timers ----

void TDMSender::ApplyTimers() {
  // A timer runs only while the list is active and its own flag is set, so SetListActive(false)
  // stops all three without changing the flags.
  FDispatcher.SetTimerEnabled(FMainTimer, FListActive && FMainEnabled);
  FDispatcher.SetTimerEnabled(FPaysTimer, FListActive && FPaysEnabled);
  FDispatcher.SetTimerEnabled(FStatusTimer, FListActive && FStatusEnabled);
}

void TDMSender::SetMainEnabled(bool enabled) {
  FMainEnabled = enabled;
  ApplyTimers();
}

void TDMSender::SetListActive(bool active) {
  FListActive = active;
  ApplyTimers();
}

void TDMSender::QueueStartCommands() {
  for (TSendType t : {stGetHosts, stSendStatus, stGetUsers, stSendPays, stSendShifts, stGetServices, stGetFee})
    AddCommand(t, "");
}

void TDMSender::StartSender() {
  FLog.Add("Запуск модуля отправки");
  QueueStartCommands();
  FPaysEnabled = FStatusEnabled = true;
  SetListActive(true);
}

void TDMSender::RestartSender() {
  FLog.Add("Перезапуск модуля отправки");
  // The list is switched off and on around the new start commands, so all timers are reapplied.
  SetListActive(false);
  QueueStartCommands();
  FPaysEnabled = FStatusEnabled = true;
  SetListActive(true);
  // Forces the main timer back on even when a running worker had switched it off, so a stuck
  // worker no longer blocks the queue.
  SetMainEnabled(false);
  SetMainEnabled(true);
}

void TDMSender::AddTimerCommand(TSendType type) {
  // While the server cannot be reached the timers add commands faster than
  // the back-off lets them run: two waiting copies of a type are enough.
  std::string sql = "SELECT COUNT(*) AS [n] FROM [sender] WHERE [processed] = 0 AND [type] = ?";
  // Rows that are being worked on right now are left out of the count, so only copies still
  // waiting are counted.
  for (const auto& [id, running_type] : FRunningIds) sql += " AND [rowid] <> " + std::to_string(id);
  try {
    if (FDB && FDB->Select(sql, {static_cast<std::int64_t>(type)})) {
      const std::int64_t waiting = FDB->Query().FieldByName("n").AsInteger();
      FDB->Query().Close();
      // With two copies already waiting, the new one is skipped. If the count fails, the command
      // is added anyway.
      if (waiting >= 2) return;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.AddTimerCommand] [" + std::string(e.what()) + "]", lmWarning);
  }
  AddCommand(type, "");
}

void TDMSender::Watchdog() {
  // Commands done more than a day ago go while the program runs, not only at its start and end.
  try {
    // Runs every watchdog tick, next to the same cleanup done at construction and destruction.
    if (FDB && !FDB->ExecSQL("DELETE FROM [sender] WHERE processed = 1 AND date_process < date('now', '-1 days');"))
      FLog.Add("[TDMSender.Watchdog] [" + FDB->LastError() + "]", lmWarning);
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.Watchdog] [" + std::string(e.what()) + "]", lmError);
  }
  const Millis idle = FDispatcher.Clock().Now() - FLastProccesTime;
  // The cast truncates, so 15 min 59 s counts as 15 and causes no restart; the restart comes only
  // from 16 whole minutes.
  if (std::chrono::duration_cast<std::chrono::minutes>(idle).count() > 15) {
    FLog.Add("Обработка комманд не запускалась более 15 мин, перезапуск сендера", lmWarning);
    RestartSender();
  }
}

// ---- back-off ----

void TDMSender::ErrorConnect() {
  ++FErrorConnectCount;
  for (const auto& step : kBackOff) {
    // The match is exact, so each step fires once on its own failure count. For example, the 20th
    // failure sets 30000 ms, and failures 21 to 29 leave it there.
    if (FErrorConnectCount != step.count) continue;
    FMainInterval = step.interval;
    FDispatcher.SetTimerInterval(FMainTimer, FMainInterval);
    FLog.Add(step.warning, lmWarning);
  }
}

void TDMSender::SuccessConnect() {
  // Does nothing unless at least one failure has been counted since the last reset.
  if (FErrorConnectCount <= 0) return;
  FLog.Add("Получен положительный ответа от сервера, сбрасываем интервал обработки комманд до 1 сек.");
  FErrorConnectCount = 0;
  if (FMainInterval != kMainInterval) {
    FMainInterval = kMainInterval;
    FDispatcher.SetTimerInterval(FMainTimer, FMainInterval);
  }
}

// ---- the queue ----

bool TDMSender::AddCommand(TSendType send_type, const std::string& parametrs) {
  const std::string sql =
      "INSERT INTO [sender] ([type], [date_add], [parametrs]) VALUES (?, DateTime('now', 'localtime'), ?);";
  // The row gets the local time as date_add, and processed is left to the table's default.
  if (!FDB || !FDB->ExecSQL(sql, {static_cast<std::int64_t>(send_type), parametrs})) {
    FLog.Add("[TDMSender.AddCommand] [" + (FDB ? FDB->LastError() : std::string("no database")) + "]", lmWarning);
    FLog.Add(sql, lmSQL);
    return false;
  }
  // If the refresh fails, false is returned even though the row has been inserted.
  if (quSendQueue.Active()) {
    try {
      quSendQueue.Refresh();
    } catch (const std::exception& e) {
      FLog.Add("[TDMSender.AddCommand] [quSendQueue.Refresh] [" + std::string(e.what()) + "]", lmError);
      return false;
    }
  }
  return true;
}

// Returns -1 on any failure, including an empty result. StopSender adds this to the running thread
// count.
int TDMSender::CommandsCount() {
  try {
    if (FDB && FDB->Select(kDMCountSQL) && !FDB->Query().IsEmpty()) {
      const int count = static_cast<int>(FDB->Query().FieldByName("command_count").AsInteger());
      FDB->Query().Close();
      return count;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.CommandsCount] [" + std::string(e.what()) + "]", lmWarning);
    return -1;
  }
  FLog.Add("[TDMSender.CommandsCount] [" + (FDB ? FDB->LastError() : std::string("no database")) + "]", lmWarning);
  FLog.Add(kDMCountSQL, lmSQL);
  return -1;
}

void TDMSender::ProcessCommand() {
  // The time is stamped before anything else, so the watchdog sees the timer firing even when the
  // queue is empty.
  FLastProccesTime = FDispatcher.Clock().Now();
  try {
    if (OnSetWorkMsg) OnSetWorkMsg("");
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ProcessCommand] [" + std::string(e.what()) + "]", lmError);
  }

  std::int64_t id = 0;
  TSendType send_type = stSendPays;
  std::string parametrs, description;
  try {
    // Reopens the command connection if construction failed to open it.
    if (!FDBCommands) FDBCommands = std::make_unique<TSQLiteDB>(GlobalVars().SenderDB);
    const std::string sql = NextCommandSQL(FRunningIds, FWorkers);
    if (!FDBCommands->Select(sql)) {
      FLog.Add("[TDMSender.ProcessCommand] [" + FDBCommands->LastError() + "]", lmWarning);
      FLog.Add(sql, lmSQL);
      return;
    }
    TGQuery& q = FDBCommands->Query();
    // An empty result means nothing can run right now. This can also happen because every waiting
    // row conflicts with a running worker.
    if (q.IsEmpty()) {
      q.Close();
      return;
    }
    id = q.FieldByName("rowid").AsInteger();
    send_type = static_cast<TSendType>(q.FieldByName("type").AsInteger());
    parametrs = q.FieldByName("parametrs").AsString();
    description = q.FieldByName("description").AsString();
    q.Close();
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ProcessCommand] [" + std::string(e.what()) + "]", lmError);
    try {
      // After an exception the connection is reconnected, and the same row is picked again on the
      // next tick.
      if (FDBCommands) FDBCommands->Connect().Reconnect();
    } catch (const std::exception& re) {
      FLog.Add("[TDMSender.ProcessCommand] [" + std::string(re.what()) + "]", lmError);
    }
    return;
  }

  if (!FWorkers.Has(send_type)) {
    // No worker exists for this type: the command is closed so the queue moves on.
    FLog.Add("[TDMSender.ProcessCommand] Нет обработчика комманды [" + description + "], комманда закрыта",
             lmWarning);
    // Marking the row processed keeps it from being picked on every tick.
    SetProcessedTime(id);
    RefreshView("[TDMSender.ProcessCommand] [quSendQueue.Refresh] [");
    return;
  }

  std::unique_ptr<TCustomProcessor> worker;
  try {
    TWorkerArgs args;
    args.ThreadId = id;
    args.Parametrs = parametrs;
    // Only update workers get the restart handler.
    if (send_type == stStartUpdate)
      args.OnUpdateNeedRestart = Guarded([this] {
        if (OnUpdateNeedRestart) OnUpdateNeedRestart();
      });
    worker = FWorkers.Create(send_type, args);
    if (!worker) throw std::runtime_error("the worker was not created");
    worker->SetSendType(send_type);
    worker->SetParametrs(parametrs);
    worker->SetCommandName(description);
    // The worker deletes itself once it ends, so ownership is let go once Start has succeeded.
    worker->FreeOnTerminate = true;
    worker->OnTerminate = Guarded([this](TCustomProcessor* w) { WorkerTerminated(w); });
    worker->OnSendStart = Guarded([this](TCustomProcessor* w) {
      Stamp("UPDATE [sender] SET [date_send] = DateTime('now', 'localtime') WHERE [rowid] = ",
            "[TDMSender.SetSendTime] [", w->ThreadId());
    });
    worker->OnSendEnd = Guarded([this](TCustomProcessor* w) {
      Stamp("UPDATE [sender] SET [date_sended] = DateTime('now', 'localtime') WHERE [rowid] = ",
            "[TDMSender.SetSendedTime] [", w->ThreadId());
    });
    // A worker that queues a command with its own type and parameters is recorded in FFollowedUp.
    // WorkerTerminated then closes the old row instead of resending it.
    worker->OnAddCommand = Guarded([this, id, send_type, parametrs](TSendType t, const std::string& p) {
      if (t == send_type && p == parametrs) FFollowedUp.insert(id);
      return AddCommand(t, p);
    });
    worker->OnAuthError = Guarded([this](const std::string& msg) {
      if (OnNeedAuth) OnNeedAuth(msg);
    });
    worker->OnGetCommand = Guarded([this](const nlohmann::json& c) { ProcessServerCommands(c); });
    worker->OnErrorConnect = Guarded([this] { ErrorConnect(); });
    worker->OnSuccessConnect = Guarded([this] { SuccessConnect(); });
    if (OnSetWorkMsg) OnSetWorkMsg("Выполняется: " + description);
    worker->Start();
  } catch (const std::exception& e) {
    // A worker that cannot start counts as a failed command.
    FLog.Add("[TDMSender.ProcessCommand] Не удалось запустить [" + description + "] [" + e.what() + "]", lmError);
    worker.reset();
    // Moves the row to the back of the queue and counts a connection failure, so repeated start
    // failures also slow the main timer.
    ResendCommand(id);
    RefreshView("[TDMSender.ProcessCommand] [quSendQueue.Refresh] [");
    ErrorConnect();
    return;
  }
  // Released only after Start succeeded. Before that, the unique_ptr deletes a worker that never
  // started.
  worker.release();  // frees itself after its termination handler
  FRunningIds[id] = send_type;
  ThreadAdded();
  // The main timer stays off until this worker's termination handler turns it back on.
  SetMainEnabled(false);
}

void TDMSender::WorkerTerminated(TCustomProcessor* worker) {
  const std::int64_t id = worker->ThreadId();
  FRunningIds.erase(id);
  try {
    if (OnSetWorkMsg) OnSetWorkMsg("Завершено: " + worker->CommandName());
    // The update notifications fire only for successful runs of the listed types. Other types only
    // get their row closed or resent.
    if (worker->Result()) {
      switch (worker->SendType()) {
        case stSendPays:
          if (OnPaymentUpdated) OnPaymentUpdated(this);
          if (OnBalanceUpdated) OnBalanceUpdated(this);
          break;
        case stPaysStatus:
          if (OnPaymentUpdated) OnPaymentUpdated(this);
          break;
        case stGetServices:
          if (OnServicesUpdated) OnServicesUpdated(this);
          break;
        case stGetFee:
          if (OnFeeUpdated) OnFeeUpdated(this);
          break;
        case stGetUsers:
          if (OnUserUpdated) OnUserUpdated(this);
          break;
        case stSendStatus:
          if (OnPointParamUpdated) OnPointParamUpdated(this);
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ThreadTerminate] [" + std::string(e.what()) + "]", lmError);
  }
  // A failed command that queued its own follow-up is carried on by that
  // one; sending it again as well would add a copy per failure.
  const bool followed_up = FFollowedUp.erase(id) > 0;
  // A success, or a failure that was followed up, closes the row. Any other failure goes back to
  // the queue.
  if (worker->Result() || followed_up) SetProcessedTime(id);
  else ResendCommand(id);
  RefreshView("[TDMSender.ThreadTerminate] [quSendQueue.Refresh] [");
  ThreadRemoved();
  SetMainEnabled(true);
}

void TDMSender::ThreadAdded() {
  ++FStartedThreadCount;
  try {
    if (OnThreadAdd) OnThreadAdd(this);
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ThreadAdd] [" + std::string(e.what()) + "]", lmError);
  }
}

void TDMSender::ThreadRemoved() {
  // The guard keeps the counter from dropping below zero.
  if (FStartedThreadCount > 0) --FStartedThreadCount;
  try {
    if (OnThreadRemove) OnThreadRemove(this);
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ThreadRemove] [" + std::string(e.what()) + "]", lmError);
  }
}

void TDMSender::Stamp(const char* sql_head, const char* tag, std::int64_t id) {
  // The SQL is built by appending the numeric row id to sql_head. tag opens the log text, which
  // gets its closing bracket here.
  const std::string sql = sql_head + std::to_string(id) + ";";
  try {
    if (!FDB) throw std::runtime_error("no database");
    if (!FDB->ExecSQL(sql)) {
      FLog.Add(tag + FDB->LastError() + "]", lmWarning);
      FLog.Add(sql, lmSQL);
    }
  } catch (const std::exception& e) {
    FLog.Add(tag + std::string(e.what()) + "]", lmError);
  }
}

void TDMSender::SetProcessedTime(std::int64_t id) {
  Stamp("UPDATE [sender] SET [date_process] = DateTime('now', 'localtime'), [processed] = 1 WHERE [rowid] = ",
        "[TDMSender.SetProcessedTime] [", id);
}

void TDMSender::ResendCommand(std::int64_t id) {
  // The copy gets a new, higher rowid with the old date_add, so the command goes behind everything
  // already queued.
  const std::string n = std::to_string(id);
  // One transaction, so the command is neither lost nor doubled.
  const std::string sql = "BEGIN TRANSACTION;INSERT INTO [sender] ([type], [date_add], [parametrs]) SELECT [type], "
                          "[date_add], [parametrs] FROM [sender] WHERE [rowid] = " +
                          n + "; DELETE FROM [sender] WHERE [rowid] = " + n + ";COMMIT TRANSACTION;";
  try {
    if (!FDB) throw std::runtime_error("no database");
    if (!RunScript(*FDB, sql)) {
      FLog.Add("[TDMSender.ResendCommand] [" + FDB->LastError() + "]", lmWarning);
      FLog.Add(sql, lmSQL);
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.ResendCommand] [" + std::string(e.what()) + "]", lmError);
  }
}

// ---- the view ----

bool TDMSender::SendQueueConnect() {
  try {
    const std::string file = GlobalVars().SenderDB;
    // The view is opened only on an existing file. A missing file is logged and reported as false.
    if (!std::filesystem::exists(file)) throw std::runtime_error("File [" + file + "] not exist");
    if (!connSendQueue.Connected()) {
      connSendQueue.SetDatabase(file);
      connSendQueue.Connect();
    }
    // Closing first lets this be called again to reopen the view with the current SQL.
    quSendQueue.Close();
    quSendQueue.SetDatabase(&connSendQueue);
    quSendQueue.SetSQL(kViewSQL);
    quSendQueue.Open();
    return true;
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.SendQueueConnect] [" + std::string(e.what()) + "]", lmError);
    return false;
  }
}

void TDMSender::SendQueueDisconnect() {
  quSendQueue.Close();
  try {
    connSendQueue.Disconnect();
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.SendQueueDisconnect] [" + std::string(e.what()) + "]", lmError);
  }
}

bool TDMSender::SendQueueActive() const { return quSendQueue.Active(); }

void TDMSender::RefreshView(const char* tag) {
  // With the view closed, nothing is done.
  if (!quSendQueue.Active()) return;
  try {
    quSendQueue.Refresh();
  } catch (const std::exception& e) {
    FLog.Add(tag + std::string(e.what()) + "]", lmError);
  }
}

// ---- server commands ----

void TDMSender::ProcessServerCommands(const nlohmann::json& commands) {
  // Input that is not an array, and elements without a command, are skipped silently.
  if (!commands.is_array()) return;
  for (const auto& element : commands) {
    // The command is trimmed and lowercased, but the request name below is compared as given.
    const std::string command = exch::LowerAscii(TrimText(exch::ReplyText(element, "command")));
    nlohmann::json param = nlohmann::json::object();
    // A param that is missing or not an object is left as an empty object, so the lookups below
    // read from it.
    if (element.is_object()) {
      auto it = element.find("param");
      if (it != element.end() && it->is_object()) param = *it;
    }
    if (command.empty()) continue;
    FLog.Add("Получена команда [" + command + "] [" + JsonWrite(param, JsonOrder::Name, false) + "]");
    if (command == "request") {
      const std::string name = exch::ReplyText(param, "name");
      const std::string parametrs = exch::ReplyText(param, "param");
      if (name == "services") AddCommand(stGetServices, parametrs);
      else if (name == "fee") AddCommand(stGetFee, parametrs);
      else if (name == "vip") AddCommand(stGetVIP, parametrs);
      else if (name == "def") AddCommand(stGetDEF, parametrs);
      else if (name == "users") AddCommand(stGetUsers, parametrs);
    } else if (command == "sendlog") {
      StartSendLog(param);
    } else if (command == "sync") {
      const std::string profile = exch::ReplyText(param, "profile");
      const std::string hash = exch::ReplyText(param, "hash");
      FLog.Add("Получена команда обновления [" + profile + "].");
      // The profile names a section and a file of the updater.
      if (!exch::IsPlainName(profile) || exch::HasLineBreak(hash)) {
        FLog.Add("[TDMSender.ProcessServerCommands] Недопустимое имя профиля обновления [" + profile + "]",
                 lmWarning);
        continue;
      }
      // Queued as "profile=hash", which the update worker gets as its parameter string.
      AddCommand(stStartUpdate, profile + "=" + hash);
    }
  }
}

void TDMSender::StartSendLog(const nlohmann::json& params) {
  // One log upload at a time: a further request waits for the running one.
  if (FSendLogRunning) {
    FLog.Add("[TDMSender.StartSendLog] Выгрузка логов уже выполняется, запрос отложен");
    // Waiting requests are kept in order and started one by one from SendLogTerminated.
    FSendLogPending.push_back(params);
    return;
  }
  std::unique_ptr<TCustomProcessor> worker;
  try {
    worker = FWorkers.CreateSendLog(params);
    // If the registry has no log worker, nothing runs and FSendLogRunning stays false.
    if (!worker) {
      FLog.Add("[TDMSender.StartSendLog] Нет обработчика выгрузки логов", lmWarning);
      return;
    }
    worker->FreeOnTerminate = true;
    worker->OnGetCommand = Guarded([this](const nlohmann::json& c) { ProcessServerCommands(c); });
    worker->OnTerminate = Guarded([this](TCustomProcessor*) { SendLogTerminated(); });
    worker->Start();
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.StartSendLog] [" + std::string(e.what()) + "]", lmError);
    return;
  }
  worker.release();
  // The log worker is not added to FRunningIds, so the queue query does not exclude anything for
  // it. It does count in FStartedThreadCount, so StopSender waits for it.
  FSendLogRunning = true;
  ThreadAdded();
}

void TDMSender::SendLogTerminated() {
  FSendLogRunning = false;
  ThreadRemoved();
  // Each ended upload starts the oldest waiting request, if any.
  if (FSendLogPending.empty()) return;
  const nlohmann::json next = std::move(FSendLogPending.front());
  FSendLogPending.pop_front();
  StartSendLog(next);
}

// ---- stop ----

IUIServices* TDMSender::UI() const { return FOptions.UI ? FOptions.UI : UIServices(); }

void TDMSender::Pass(Millis wait) {
  // An injected pump replaces both the UI pump and the dispatcher wait.
  if (FOptions.Pump) {
    FOptions.Pump(wait);
    return;
  }
  if (IUIServices* ui = UI()) ui->Pump();
  // The predicate is always false, so this pumps for the full wait.
  FDispatcher.PumpUntil([] { return false; }, wait);
}

void TDMSender::StopSender() {
  FLog.Add("Остановка модуля отправки");
  // The periodic timers stop adding commands while the main timer keeps working off the queue.
  FPaysEnabled = FStatusEnabled = false;
  ApplyTimers();
  // The last payments and shifts are queued, so they are sent before the program ends.
  AddCommand(stSendPays, "");
  AddCommand(stSendShifts, "");

  IUIServices* ui = UI();
  IWaitForm* wait = ui ? ui->WaitForm() : nullptr;
  auto ask = [ui](const std::string& text) {
    return ui && ui->Notify(text, kStopCaption, kMbYesNo | kMbIconWarning) == kIdYes;
  };
  FCancelWaitOnStop = false;
  if (wait) {
    wait->SetShowCancelButton(true);
    wait->SetOnCancel(Guarded([this] { FCancelWaitOnStop = true; }));
    // Shows waiting rows plus started threads. On a count failure the -1 from CommandsCount goes
    // into this sum.
    wait->SetText("Завершение программы.\r\nЗадач в работе: " + std::to_string(CommandsCount() + FStartedThreadCount),
                  true);
    wait->Show();
  }
  try {
    int passes = 0, since_question = 0;
    for (;;) {
      Pass(kStopPass);
      ++passes;
      ++since_question;
      // The count is taken every 10 passes, about every 500 ms. The loop ends only when both
      // counts are zero.
      if (passes % 10 == 0) {
        const int pending = CommandsCount();
        if (wait)
          wait->SetText("Завершение программы.\r\nЗадач в работе: " + std::to_string(pending + FStartedThreadCount),
                        true);
        if (pending == 0 && FStartedThreadCount == 0) break;
      }
      // After 6000 passes, about five minutes, the user may abort. A no starts another five-minute
      // period.
      if (since_question >= kStopPassesBeforeQuestion) {
        FLog.Add("Не удалось завершить все задачи в течении 5 минут", lmWarning);
        if (ask("Не удалось завершить все задачи в течении 5 минут\r\nЗавершить программу аварийно?")) {
          FLog.Add("Аварийное завершение модуля отправки");
          break;
        }
        since_question = 0;
      }
      // The wait form's cancel button only sets the flag. The user then decides here, and a no
      // clears the flag.
      if (FCancelWaitOnStop) {
        if (ask("Вы действительно хотите отменить все работающие задачи?")) break;
        FCancelWaitOnStop = false;
      }
      // A stopped dispatcher ends the wait, since no more worker handlers can arrive.
      if (FDispatcher.Stopped()) break;
    }
  } catch (const std::exception& e) {
    FLog.Add("[TDMSender.StopSender] [" + std::string(e.what()) + "]", lmError);
  }
  // Workers already running are always waited for.
  while (FStartedThreadCount > 0 && !FDispatcher.Stopped()) {
    if (wait)
      wait->SetText("Завершение программы.\r\nКритичных задач в работе: " + std::to_string(FStartedThreadCount), true);
    try {
      Pass(kStopPass);
    } catch (const std::exception& e) {
      FLog.Add("[TDMSender.StopSender] [" + std::string(e.what()) + "]", lmError);
    }
  }
  if (wait) wait->Hide();
  // Switches all three command timers off, while their flags keep their values.
  SetListActive(false);
}

}  // namespace tp
