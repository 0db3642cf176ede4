#pragma once
// The payments view: the search over the payments of a period across the
// monthly archives, the status of one payment, and the actions that ask the
// server for fresh statuses, balance and providers. Main thread only.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/send_type.h"
#include "foundation/sqlite_connection.h"
#include "report/data_module.h"
#include "ui_core/desk_context.h"
#include "ui_core/pay_view_row.h"

namespace tp {

inline constexpr const char* kAllServices = "Все поставщики";

struct TPayViewFilter {
  enum TNumberKind { nkReceipt, nkKKMReceipt, nkTransaction };
  std::chrono::year_month_day Begin, End;
  std::string Service;  // a provider's name; empty or kAllServices: every provider
  std::string Account;  // part of the account
  TNumberKind NumberKind = nkReceipt;
  std::string Number;
};

// The search's condition (after "WHERE [s].[id] = [p].[service] AND ") with
// its values, all bound. False with the cashier's message when the filter
// cannot be searched (a period that ends before it begins or spans more than
// twelve months; a register receipt or transaction number that is not digits).
bool BuildPayViewCondition(const TPayViewFilter& filter, std::string& condition, TSQLParams& params,
                           std::string* Error);
// The LIKE pattern (escape character "\") of the payments whose text
// contains `text` anywhere.
std::string LikeContains(const std::string& text);

class TPayViewController {
 public:
  struct Hooks {
    // Queues an exchange command.
    std::function<void(TSendType type, const std::string& params)> QueueCommand;
    // A request to the server; its reply (an empty object when none came).
    std::function<nlohmann::json(const nlohmann::json& request)> OnlineRequest;
    std::function<void(const std::string& text)> ShowWait;
    std::function<void()> HideWait;
    std::function<void()> ShowAgentBalance;
    // Whether the payments page (not the payments view) is in front.
    std::function<bool()> PaymentsPageActive;
  };

  // What the context refers to outlives the controller.
  TPayViewController(TDModule& dm, const TDeskContext& ctx, Hooks hooks)
      : FDM(dm), FCtx(ctx), FHooks(std::move(hooks)) {}

  // The filter of the page and the grid the search fills.
  TPayViewFilter Filter;
  IQueryGrid* Grid = nullptr;

  // "Все поставщики" and the enabled providers' names, ordered by id.
  std::vector<std::string> FillPayViewServices();
  // Runs the search into the grid; a filter that cannot be searched gets a
  // box and an empty grid. False when nothing was shown.
  bool RefreshPayView();
  // The page hidden: the report grid's query closed.
  void PageHidden() { FDM.ClearReport(); }
  // After a payment action: the recent payments, and the search again when
  // the payments page is not in front.
  void RefreshAfterPaymentAction();

  // "Обновить статус платежа": the row's payment (server_id > 0) is marked
  // for a status request in its own file.
  bool UpdatePayStatus(const TPayViewRow& row);
  // "Обновить статус платежей", "Обновить баланс агента", "Обновить список провайдеров".
  void UpdatePaysFromServer();
  void UpdateAgentBalance();
  void UpdateServices();

 private:
  // The next status poll asks for every payment.
  void ForceFullStatus();

  TDModule& FDM;
  TDeskContext FCtx;
  Hooks FHooks;
};

}  // namespace tp
