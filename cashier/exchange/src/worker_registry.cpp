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

void TWorkerRegistry::Register(TSendType type, TWorkerCreator creator) {
  if (creator) creators_[type] = std::move(creator);
  else creators_.erase(type);
}

void TWorkerRegistry::Unregister(TSendType type) { creators_.erase(type); }

bool TWorkerRegistry::Has(TSendType type) const { return creators_.count(type) != 0; }

std::unique_ptr<TCustomProcessor> TWorkerRegistry::Create(TSendType type, const TWorkerArgs& args) const {
  auto it = creators_.find(type);
  if (it == creators_.end()) return nullptr;
  return it->second(args);
}

void TWorkerRegistry::RegisterSendLog(TSendLogCreator creator) { send_log_ = std::move(creator); }

std::unique_ptr<TCustomProcessor> TWorkerRegistry::CreateSendLog(const nlohmann::json& params) const {
  return send_log_ ? send_log_(params) : nullptr;
}

void RegisterQueueWorkers(TWorkerRegistry& registry) {
  registry.Register(stSendPays, [](const TWorkerArgs& a) { return std::make_unique<TSendPaysProcessor>(a.ThreadId); });
  registry.Register(stPaysStatus,
                    [](const TWorkerArgs& a) { return std::make_unique<TCheckPaysProcessor>(a.ThreadId); });
  registry.Register(stSendShifts,
                    [](const TWorkerArgs& a) { return std::make_unique<TSendCashProcessor>(a.ThreadId); });
  registry.Register(stGetUsers, [](const TWorkerArgs& a) { return std::make_unique<TUsersProcessor>(a.ThreadId); });
  registry.Register(stSendStatus,
                    [](const TWorkerArgs& a) { return std::make_unique<TStatusProcessor>(a.ThreadId); });
}

void RegisterCatalogueWorkers(TWorkerRegistry& registry) {
  registry.Register(stGetServices, [](const TWorkerArgs& a) {
    return std::make_unique<TServicesProc>(stGetServices, a.Parametrs, a.ThreadId);
  });
  registry.Register(stGetFee,
                    [](const TWorkerArgs& a) { return std::make_unique<TFeeProcessor>(stGetFee, a.Parametrs, a.ThreadId); });
  registry.Register(stGetHosts, [](const TWorkerArgs& a) {
    return std::make_unique<TGetHostProcessor>(stGetHosts, a.Parametrs, a.ThreadId);
  });
  registry.Register(stSyncTime, [](const TWorkerArgs& a) {
    return std::make_unique<TSyncTimeProcessor>(stSyncTime, a.Parametrs, a.ThreadId);
  });
  registry.Register(stStartUpdate, [](const TWorkerArgs& a) {
    auto worker = std::make_unique<TTillupdate>(stStartUpdate, a.Parametrs, a.ThreadId);
    worker->OnNeedRestart = a.OnUpdateNeedRestart;
    return worker;
  });
  registry.RegisterSendLog([](const nlohmann::json& params) {
    auto worker = std::make_unique<TSendLogProcessor>(0);
    worker->SetParamsJSON(params);
    return worker;
  });
}

TWorkerRegistry& SenderWorkers() {
  static TWorkerRegistry registry = [] {
    TWorkerRegistry r;
    RegisterQueueWorkers(r);
    RegisterCatalogueWorkers(r);
    return r;
  }();
  return registry;
}

}  // namespace tp
