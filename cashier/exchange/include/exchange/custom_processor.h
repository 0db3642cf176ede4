#pragma once
// Base of every exchange worker: a thread that owns a server connection,
// "Sender.ini" and, when asked, a database; it carries the queue command it
// serves and raises its events on the main thread (through the program's
// dispatcher) while it waits for them.
//
// Life cycle: the owner creates the worker (no thread yet), sets its
// properties and events and calls Start. When Execute returns, OnTerminate
// runs on the main thread; with FreeOnTerminate (the default) the worker is
// then joined and deleted in the same task of the main thread, so once its
// owner has been told of the end the worker is gone (with no main loop to
// run that task, none set or stopped, it is never freed). Without it the
// worker waits for OnTerminate; the owner calls WaitFor and deletes the
// worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exchange/connect.h"
#include "exchange/send_type.h"
#include "exchange/sender_log.h"
#include "foundation/sqlite_db.h"
#include "platform/ini.h"

namespace tp {

class TCustomProcessor;

using TOnAddCommand = std::function<bool(TSendType command, const std::string& param)>;
using TNotifyEvent = std::function<void(TCustomProcessor* sender)>;

class TCustomProcessor {
 public:
  explicit TCustomProcessor(std::int64_t thread_id);
  // With a database of the worker, opened by its thread before Execute
  // (never created when missing). A database that cannot be opened ends the
  // command as failed without running Execute.
  TCustomProcessor(const std::string& db_file, const std::string& db_pass, std::int64_t thread_id);
  virtual ~TCustomProcessor();
  TCustomProcessor(const TCustomProcessor&) = delete;
  TCustomProcessor& operator=(const TCustomProcessor&) = delete;

  void Start();
  // Joins the thread (not from the worker itself; not with FreeOnTerminate).
  void WaitFor();
  bool Finished() const { return FFinished; }

  std::int64_t ThreadId() const { return FThreadId; }
  bool Result() const { return FResult; }
  TSendType SendType() const { return FSendType; }
  void SetSendType(TSendType value) { FSendType = value; }
  const std::string& CommandName() const { return FCommandName; }
  void SetCommandName(const std::string& value) { FCommandName = value; }
  const std::string& Parametrs() const { return FParametrs; }
  void SetParametrs(const std::string& value) { FParametrs = value; }

  TOnAddCommand OnAddCommand;
  TNotifyEvent OnSendStart;
  TNotifyEvent OnSendEnd;
  TOnGetCommand OnGetCommand;
  TOnStringEvent OnAuthError;
  TEvent OnErrorConnect;
  TEvent OnSuccessConnect;
  // Runs on the main thread after Execute has returned.
  TNotifyEvent OnTerminate;
  bool FreeOnTerminate = true;

 protected:
  // The worker's command; runs on the worker's thread.
  virtual void Execute() = 0;

  // Raisers: each runs its event on the main thread and waits for it; an
  // unassigned event does nothing.
  void AddCommand(TSendType command, const std::string& param);
  void AuthError(const std::string& msg);
  void ErrorConnect();
  void SuccessConnect();
  void GetCommand(const nlohmann::json& commands);
  void SendStart();
  void SendEnd();
  // Queues "services", "fee", "vip", "def" or "users" (any letter case).
  void AddCommandByName(const std::string& name);
  // Runs a task on the main thread and waits; its exception is raised here.
  void Synchronize(const std::function<void()>& task);

  std::int64_t FThreadId;
  TSendType FSendType = stSendPays;
  std::string FCommandName;
  std::unique_ptr<TSQLiteDB> FDB;  // set while Execute runs, when the worker has a database
  TCashierSenderLog& FLog;
  platform::IniFile FSndIni;
  TConnect FConnect;
  bool FResult = false;
  std::string FParametrs;

 private:
  void Run();
  // The end of the command, however it went: the owner told, the object
  // finished (freed with FreeOnTerminate).
  void Terminated();
  // With FreeOnTerminate: hands the handler and the freeing to the main
  // loop; false when none takes them.
  bool PostEnd();
  // OnTerminate on the main thread; `synchronize` when called from the worker.
  void RunOnTerminate(bool synchronize);

  bool FWithDB = false;
  std::string FDBFile, FDBPass;
  std::thread FThread;
  std::atomic<bool> FFinished{false};
};

}  // namespace tp
