#include "exchange/custom_processor.h"

#include <cctype>
#include <exception>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/thread_root.h"
#include "platform/dispatcher.h"

namespace tp {

TCustomProcessor::TCustomProcessor(std::int64_t thread_id)
    : FThreadId(thread_id), FLog(TCashierSenderLog::GetInstance()), FSndIni(GlobalVars().SenderIni) {
  FConnect.OnGetCommand = [this](const nlohmann::json& commands) { GetCommand(commands); };
  FConnect.OnErrorConnect = [this] { ErrorConnect(); };
  FConnect.OnSuccessConnect = [this] { SuccessConnect(); };
  FConnect.OnErrorAuth = [this](const std::string& msg) { AuthError(msg); };
}

TCustomProcessor::TCustomProcessor(const std::string& db_file, const std::string& db_pass, std::int64_t thread_id)
    : TCustomProcessor(thread_id) {
  FWithDB = true;
  FDBFile = db_file;
  FDBPass = db_pass;
}

TCustomProcessor::~TCustomProcessor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TCustomProcessor::Start() {
  if (FThread.joinable()) return;
  // The thread waits until FThread is set, so a freeing task never sees it unset.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FThread = std::thread([this, gate] {
    gate->wait(false);
    // A failure the command's own catches let out ends it as its end does.
    if (!RunThreadWork("TCustomProcessor.Execute", [this] { Run(); })) FResult = false;
    RunThreadWork("TCustomProcessor.Terminate", [this] { Terminated(); });
  });
  gate->store(true);
  gate->notify_one();
}

void TCustomProcessor::WaitFor() {
  if (!FreeOnTerminate && FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TCustomProcessor::Run() {
  try {
    bool ready = true;
    if (FWithDB) {
      try {
        FDB = std::make_unique<TSQLiteDB>(FDBFile, FDBPass, false, false);
      } catch (const std::exception& e) {
        FLog.Add("[TCustomProcessor.Execute] [" + FCommandName + "] " + e.what(), lmError);
        ready = false;
      }
    }
    if (ready) Execute();
    else FResult = false;
  } catch (const std::exception& e) {
    FResult = false;
    FLog.Add("[TCustomProcessor.Execute] [" + FCommandName + "] " + e.what(), lmError);
  } catch (...) {
    FResult = false;
    FLog.Add("[TCustomProcessor.Execute] [" + FCommandName + "] unknown exception", lmError);
  }
}

void TCustomProcessor::Terminated() {
  FDB.reset();
  if (FreeOnTerminate && PostEnd()) return;
  // The owner frees the worker, or no main loop takes the task (none set, or
  // stopped): the handler is raised from here as far as a loop still runs
  // it. A worker to free itself then stays: its owner may still hold it.
  RunOnTerminate(true);
  FFinished = true;
}

bool TCustomProcessor::PostEnd() {
  if (!platform::HasMainDispatcher()) return false;
  // The handler, the join and the freeing are one task of the main thread:
  // an owner told of the end never finds the worker alive afterwards, and
  // the thread touches neither the object nor the dispatcher after posting.
  TCustomProcessor* self = this;
  return platform::MainDispatcher().Post([self] {
    self->RunOnTerminate(false);
    self->FFinished = true;
    if (self->FThread.joinable()) self->FThread.join();
    delete self;
  });
}

void TCustomProcessor::RunOnTerminate(bool synchronize) {
  // The handler's failure, whatever it is, ends the handler only.
  RunThreadWork("TCustomProcessor.Terminate", [this, synchronize] {
    try {
      if (!OnTerminate) return;
      if (synchronize) Synchronize([this] { OnTerminate(this); });
      else OnTerminate(this);
    } catch (const std::exception& e) {
      FLog.Add("[TCustomProcessor.Terminate] [" + FCommandName + "] " + e.what(), lmError);
    }
  });
}

void TCustomProcessor::Synchronize(const std::function<void()>& task) { platform::MainDispatcher().Invoke(task); }

void TCustomProcessor::AddCommand(TSendType command, const std::string& param) {
  if (!OnAddCommand) return;
  Synchronize([&] {
    if (OnAddCommand) (void)OnAddCommand(command, param);
  });
}

void TCustomProcessor::AuthError(const std::string& msg) {
  if (!OnAuthError) return;
  Synchronize([&] {
    if (OnAuthError) OnAuthError(msg);
  });
}

void TCustomProcessor::ErrorConnect() {
  if (!OnErrorConnect) return;
  Synchronize([&] {
    if (OnErrorConnect) OnErrorConnect();
  });
}

void TCustomProcessor::SuccessConnect() {
  if (!OnSuccessConnect) return;
  Synchronize([&] {
    if (OnSuccessConnect) OnSuccessConnect();
  });
}

void TCustomProcessor::GetCommand(const nlohmann::json& commands) {
  if (!OnGetCommand) return;
  Synchronize([&] {
    if (OnGetCommand) OnGetCommand(commands);
  });
}

void TCustomProcessor::SendStart() {
  if (!OnSendStart) return;
  Synchronize([&] {
    if (OnSendStart) OnSendStart(this);
  });
}

void TCustomProcessor::SendEnd() {
  if (!OnSendEnd) return;
  Synchronize([&] {
    if (OnSendEnd) OnSendEnd(this);
  });
}

void TCustomProcessor::AddCommandByName(const std::string& name) {
  if (!OnAddCommand) return;
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "services") AddCommand(stGetServices, "");
  else if (lower == "fee") AddCommand(stGetFee, "");
  else if (lower == "vip") AddCommand(stGetVIP, "");
  else if (lower == "def") AddCommand(stGetDEF, "");
  else if (lower == "users") AddCommand(stGetUsers, "");
}

}  // namespace tp
