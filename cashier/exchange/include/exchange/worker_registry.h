#pragma once
// The table from which the exchange module creates the worker of each
// command type. Workers of further types are added with Register (usually
// once at program start, before the module starts); a type without a
// creator has no worker, and its commands are closed unrun.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "exchange/send_type.h"

namespace tp {

// What a creator gets besides the command's row id.
struct TWorkerArgs {
  std::int64_t ThreadId = 0;
  std::string Parametrs;  // the command's parameter text
  // Raised by the update worker when an installed update needs a restart.
  TEvent OnUpdateNeedRestart;
};

// Answers a new, not yet started worker (the module sets its events and
// starts it); may throw, which counts as a failed command.
using TWorkerCreator = std::function<std::unique_ptr<TCustomProcessor>(const TWorkerArgs& args)>;
// The log upload worker, started by a server command outside the queue.
using TSendLogCreator = std::function<std::unique_ptr<TCustomProcessor>(const nlohmann::json& params)>;

class TWorkerRegistry {
 public:
  // `writes` names what the worker writes (database files); two workers
  // that share a name never run at once, nor two of one type.
  void Register(TSendType type, TWorkerCreator creator, std::vector<std::string> writes = {});
  void Unregister(TSendType type);
  bool Has(TSendType type) const;
  // Whether a worker of `a` may not run while one of `b` runs.
  bool Conflict(TSendType a, TSendType b) const;
  // Null when the type has no worker.
  std::unique_ptr<TCustomProcessor> Create(TSendType type, const TWorkerArgs& args) const;

  void RegisterSendLog(TSendLogCreator creator);
  bool HasSendLog() const { return static_cast<bool>(send_log_); }
  std::unique_ptr<TCustomProcessor> CreateSendLog(const nlohmann::json& params) const;

 private:
  std::map<int, TWorkerCreator> creators_;
  std::map<int, std::vector<std::string>> writes_;
  TSendLogCreator send_log_;
};

// Registers the workers of payments, payment statuses, cash report, users
// and point status.
void RegisterQueueWorkers(TWorkerRegistry& registry);
// Registers the workers of services, fee, working hosts, clock, update and
// the log upload.
void RegisterCatalogueWorkers(TWorkerRegistry& registry);

// The program's table (main thread), created with both of the above done.
TWorkerRegistry& SenderWorkers();

}  // namespace tp
