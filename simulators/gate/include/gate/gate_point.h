#pragma once
// The server's side of one point, as the stand-in keeps it: the payments it
// took and their statuses, the users, the cash report rows it received and
// the point's status reply. Install() makes it answer the request types
// "pays", "check_pays", "cashier-point-param", "users", "cash_info", "balance"
// and "cancel_pay" of a
// GateServer (queued replies of the server still come first). Thread-safe.
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/gate_server.h"

namespace tp::sim {

class PointServer {
 public:
  struct Payment {
    std::string id, receipt;
    std::int64_t server_id = 0;
    int status = 0;
    nlohmann::json item;  // as received
  };

  void Install(GateServer& server);

  // "pays": each item gets a server id and the accept status (10), or the
  // status set for its id; an item with the id and receipt of one held
  // already is answered as a repeat (status 11, its server id) and not
  // stored twice. With a certificate body set, an item whose sign
  // does not match is refused with status 12 and not stored.
  void SetCertificateBody(std::string body);
  void SetAcceptStatus(int status);
  void SetStatusFor(const std::string& id, int status);
  // Extra members of the next "pays" replies (for example "balance").
  void SetPaysExtra(nlohmann::json extra);
  std::vector<Payment> Payments() const;
  // Payments sent again that the server held already (answered as repeats).
  int Repeats() const;
  // The payments and shifts of an earlier run and the next server id to
  // give: a stand-in started again keeps its server ids.
  void Restore(std::vector<Payment> payments, std::int64_t next_server_id,
               std::map<std::string, std::int64_t> shift_ids = {});
  std::int64_t NextServerId() const;

  // "check_pays" answers the current status of each known server id asked:
  // 105 once it is cancelled, 115 while its cancel waits for the provider.
  // Setting a payment's status (for example back to 10 when the provider
  // refused the cancel) makes a new cancel of it legitimate again.
  void SetServerStatus(std::int64_t server_id, int status);

  // "balance" answers {"rc": 0, "balance": <this object>} (an empty object
  // until set); scripted replies go through GateServer::Queue("balance", ...).
  void SetBalance(nlohmann::json balance);
  // The "balance" requests answered by the stand-in itself, as received.
  std::vector<nlohmann::json> BalanceRequests() const;

  // "cashier-point-param" answers this object ({"rc": 0} until set).
  void SetPointReply(nlohmann::json reply);
  // A "payment_statuses" list added to that reply unless it has its own.
  void SetPaymentStatuses(nlohmann::json statuses);
  // The statuses of the demo point: what the payment actions tell apart.
  static nlohmann::json DemoPaymentStatuses();

  // "users": the users sent are added to the server's list; the reply
  // carries the whole list and the permission descriptions (rc 1).
  void SetUsers(const nlohmann::json& users, nlohmann::json permission_descr);
  nlohmann::json Users() const;

  // "cash_info": every reported row is kept and gets a server id. A shift is
  // known by its "guid": reported again (open, then closed) it keeps the
  // server id it got first.
  struct CashRow {
    std::string section;  // "current_shift", "shifts", "cashes", "encashes"
    std::int64_t rowid = 0, server_id = 0;
    nlohmann::json data;
  };
  std::vector<CashRow> CashRows() const;
  // The server id of each shift by its guid.
  std::map<std::string, std::int64_t> ShiftIds() const;

  // "cancel_pay": what the server answers, in turn for each request (the
  // last one repeats): Cancel gives status 105 with a new server id (the
  // payment gets status 105), Wait status 115 (the payment too), Refuse
  // error 3 with its "display_msg", Silence closes the connection without a
  // reply, CancelLost cancels as Cancel does and then closes the connection
  // without a reply (the answer lost on its way).
  // A cancel of a payment already cancelled or waiting for its cancel is a
  // repeat the real server refuses: it is answered with error 4 and a
  // "display_msg", takes no scripted reply, and is recorded as a violation
  // (CancelRepeats) and handed to the process's reporter. After a 115, once
  // the provider cancelled (status 105), one repeat is the protocol's own:
  // it is answered 105 with the cancellation's server id. A cancel of a
  // payment the stand-in does not hold is refused (error 5, "display_msg").
  enum class CancelReply { Cancel, Wait, Refuse, Silence, CancelLost };
  void SetCancelReplies(std::vector<CancelReply> replies);
  struct CancelRequest {
    nlohmann::json request;  // as received
    CancelReply reply = CancelReply::Cancel;
    std::int64_t new_server_id = 0;  // of an accepted cancel
    bool repeat = false;             // refused as a repeat
  };
  std::vector<CancelRequest> CancelRequests() const;
  // The repeated cancels, one text each.
  std::vector<std::string> CancelRepeats() const;

  // The sign a payment item should carry.
  static std::string ExpectedSign(const nlohmann::json& item, const std::string& cert_body);

 private:
  GateReply Pays(const GateRequest& r);
  GateReply CheckPays(const GateRequest& r);
  GateReply PointParams(const GateRequest& r);
  GateReply UsersReply(const GateRequest& r);
  GateReply CashInfo(const GateRequest& r);
  GateReply CancelPay(const GateRequest& r);
  GateReply Balance(const GateRequest& r);

  mutable std::mutex mu_;
  std::string cert_body_;
  int accept_status_ = 10;
  std::map<std::string, int> status_for_;
  nlohmann::json pays_extra_ = nlohmann::json::object();
  std::vector<Payment> payments_;
  int repeats_ = 0;
  std::int64_t next_server_id_ = 1001;
  nlohmann::json point_reply_ = {{"rc", 0}};
  nlohmann::json payment_statuses_;
  nlohmann::json balance_ = nlohmann::json::object();
  std::vector<nlohmann::json> balance_requests_;
  std::map<std::int64_t, nlohmann::json> users_;
  nlohmann::json permission_descr_ = nlohmann::json::array();
  std::vector<CashRow> cash_rows_;
  std::map<std::string, std::int64_t> shift_ids_;
  std::vector<CancelReply> cancel_replies_ = {CancelReply::Cancel};
  std::size_t cancel_used_ = 0;
  std::vector<CancelRequest> cancels_;
  std::vector<std::string> cancel_repeats_;
  // Payments answered 115 whose cancel has not been told its own id yet.
  std::set<std::int64_t> waited_;
};

}  // namespace tp::sim
