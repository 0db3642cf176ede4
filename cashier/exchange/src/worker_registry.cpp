/*
 * Maps each send type to a factory for its worker and to the list of file names that worker
 * writes. Create builds a worker from that map, and Conflict compares the write lists so that
 * workers touching the same file can be told apart. A separate slot holds the send-log factory,
 * which takes a JSON parameter block instead of worker args. SenderWorkers fills one process-wide
 * registry with the queue and catalogue workers on first use.
 */
#include "exchange/worker_registry.h"

#include "exchange/check_pays_processor.h"
#include "exchange/fee_processor.h"
#include "exchange/host_processor.h"
#include "exchange/send_cash_processor.h"
#include "exchange/send_log_processor.h"
#include "exchange/send_pays_processor.h"
#include "exchange/services_proc.h"
#include "exchange/status_processor.h"
#include "exchange/tillupdate.h"
#include "exchange/users_processor.h"

namespace tp {

void TWorkerRegistry::Register(TSendType type, TWorkerCreator creator, std::vector<std::string> writes) {
  // An empty creator acts as a removal, so Has and Create never see a type without a factory.
  if (!creator) {
    Unregister(type);
    return;
  }
  creators_[type] = std::move(creator);
  writes_[type] = std::move(writes);
}

void TWorkerRegistry::Unregister(TSendType type) {
  creators_.erase(type);
  writes_.erase(type);
}

bool TWorkerRegistry::Conflict(TSendType a, TSendType b) const {
  // A type always conflicts with itself, even if it has no write list.
  if (a == b) return true;
  const auto wa = writes_.find(a), wb = writes_.find(b);
  // A type that is not registered has no write list and therefore conflicts with nothing else.
  if (wa == writes_.end() || wb == writes_.end()) return false;
  // Any shared file name is enough. For example, stSendPays {payments.db, settings.db} and
  // stPaysStatus {payments.db} conflict, but stGetUsers and stGetFee do not.
  for (const std::string& x : wa->second)
    for (const std::string& y : wb->second)
      if (x == y) return true;
  return false;
}

bool TWorkerRegistry::Has(TSendType type) const { return creators_.count(type) != 0; }

std::unique_ptr<TCustomProcessor> TWorkerRegistry::Create(TSendType type, const TWorkerArgs& args) const {
  auto it = creators_.find(type);
  // Unregistered types yield nullptr rather than throwing, so callers must check the result.
  if (it == creators_.end()) return nullptr;
  return it->second(args);
}

void TWorkerRegistry::RegisterSendLog(TSendLogCreator creator) { send_log_ = std::move(creator); }

std::unique_ptr<TCustomProcessor> TWorkerRegistry::CreateSendLog(const nlohmann::json& params) const {
  // Empty until RegisterSendLog is called; the send-log worker is not keyed by a send type.
  return send_log_ ? send_log_(params) : nullptr;
}

// What each worker writes, by file name.
const char* const kPayments = "payments.db";
// Conflicts are found by exact string comparison, so every worker must use these same constants.
const char* const kSettings = "settings.db";
const char* const kCash = "cash.db";
const char* const kServices = "services.db";
const char* const kFee = "fee.db";
const char* const kUsers = "users.db";
const char* const kUpdater = "Updater.ini";

void RegisterQueueWorkers(TWorkerRegistry& registry) {
  registry.Register(
      stSendPays, [](const TWorkerArgs& a) { return std::make_unique<TSendPaysProcessor>(a.ThreadId); },
      {kPayments, kSettings});
  registry.Register(
      stPaysStatus, [](const TWorkerArgs& a) { return std::make_unique<TCheckPaysProcessor>(a.ThreadId); },
      {kPayments});
  registry.Register(
      stSendShifts, [](const TWorkerArgs& a) { return std::make_unique<TSendCashProcessor>(a.ThreadId); }, {kCash});
  registry.Register(
      stGetUsers, [](const TWorkerArgs& a) { return std::make_unique<TUsersProcessor>(a.ThreadId); }, {kUsers});
  registry.Register(
      stSendStatus, [](const TWorkerArgs& a) { return std::make_unique<TStatusProcessor>(a.ThreadId); },
      {kSettings, kPayments, kCash, kUpdater});
}

void RegisterCatalogueWorkers(TWorkerRegistry& registry) {
  registry.Register(
      stGetServices,
      [](const TWorkerArgs& a) { return std::make_unique<TServicesProc>(stGetServices, a.Parametrs, a.ThreadId); },
      {kServices});
  // Listing services.db makes fee loading conflict with stGetServices.
  registry.Register(
      stGetFee,
      [](const TWorkerArgs& a) { return std::make_unique<TFeeProcessor>(stGetFee, a.Parametrs, a.ThreadId); },
      {kFee, kServices});
  // Registered with an empty write list, so this worker conflicts only with another stGetHosts.
  registry.Register(stGetHosts, [](const TWorkerArgs& a) {
    return std::make_unique<TGetHostProcessor>(stGetHosts, a.Parametrs, a.ThreadId);
  });
  registry.Register(stSyncTime, [](const TWorkerArgs& a) {
    return std::make_unique<TSyncTimeProcessor>(stSyncTime, a.Parametrs, a.ThreadId);
  });
  registry.Register(
      stStartUpdate,
      [](const TWorkerArgs& a) {
        auto worker = std::make_unique<TTillupdate>(stStartUpdate, a.Parametrs, a.ThreadId);
        // The restart callback is copied from the args at creation, so each update worker carries
        // the one given to Create.
        worker->OnNeedRestart = a.OnUpdateNeedRestart;
        return worker;
      },
      {kUpdater});
  registry.RegisterSendLog([](const nlohmann::json& params) {
    // Built with thread id 0 and configured from the JSON parameters after construction.
    auto worker = std::make_unique<TSendLogProcessor>(0);
    worker->SetParamsJSON(params);
    return worker;
  });
}

TWorkerRegistry& SenderWorkers() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe; later calls return the same registry.
  static TWorkerRegistry registry = [] {
    TWorkerRegistry r;
    RegisterQueueWorkers(r);
    RegisterCatalogueWorkers(r);
    return r;
  }();
  return registry;
}

}  // namespace tp
