/*
 * Simulates the point's gate server for payments, status checks, point parameters, users, cash
 * reports, cancellations and balance. Install registers the handlers, and every handler and setter
 * locks mu_, so tests can script replies and read recorded requests while the client runs. One
 * counter, next_server_id_, numbers accepted payments, shifts, cash rows and cancellations alike.
 * Payments are matched by id and receipt, so a resent payment is answered as a repeat. The cancel
 * flow follows the 115 (waiting) and 105 (cancelled) states and reports forbidden repeats through
 * ReportViolation.
 */
#include "gate/gate_point.h"

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>

#include "gate/protocol_check.h"

namespace tp::sim {
namespace {

// Returns the MD5 as 32 upper-case hex characters.
std::string Md5Upper(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", digest[i]);
    out += buf;
  }
  return out;
}

// A missing member or a non-object gives "". A string is returned raw and anything else
// serialized, so the number 5 and the string "5" both give "5", in signatures and in matching
// alike.
std::string PointText(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object() || !obj.contains(name)) return std::string();
  const auto& v = obj[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Takes integers and decimal strings; std::stoll reads a leading number, so "12abc" gives 12.
// Floats, null and strings without a leading number give 0.
std::int64_t Int(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

void PointServer::Install(GateServer& server) {
  // The handlers capture this, so the PointServer must outlive the server's use of them.
  server.On("pays", [this](const GateRequest& r) { return Pays(r); });
  server.On("check_pays", [this](const GateRequest& r) { return CheckPays(r); });
  server.On("cashier-point-param", [this](const GateRequest& r) { return PointParams(r); });
  server.On("users", [this](const GateRequest& r) { return UsersReply(r); });
  server.On("cash_info", [this](const GateRequest& r) { return CashInfo(r); });
  server.On("cancel_pay", [this](const GateRequest& r) { return CancelPay(r); });
  server.On("balance", [this](const GateRequest& r) { return Balance(r); });
}

void PointServer::SetBalance(nlohmann::json balance) {
  std::lock_guard<std::mutex> lock(mu_);
  balance_ = std::move(balance);
}

std::vector<nlohmann::json> PointServer::BalanceRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return balance_requests_;
}

// Each balance request is recorded, and the reply carries whatever SetBalance last set.
GateReply PointServer::Balance(const GateRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  balance_requests_.push_back(r.json);
  return GateReply::Json({{"rc", 0}, {"balance", balance_}});
}

// The signature is the upper-case MD5 of id, receipt, acc, amount_pl with two decimals, date_pay,
// encash_guid and the certificate body, joined with no separators. amount_pl 100 gives "100.00"; a
// missing or non-numeric amount gives "0.00".
std::string PointServer::ExpectedSign(const nlohmann::json& item, const std::string& cert_body) {
  char amount[64];
  const double pl = item.contains("amount_pl") && item["amount_pl"].is_number() ? item["amount_pl"].get<double>() : 0;
  std::snprintf(amount, sizeof amount, "%.2f", pl);
  return Md5Upper(PointText(item, "id") + PointText(item, "receipt") + PointText(item, "acc") + amount +
                  PointText(item, "date_pay") + PointText(item, "encash_guid") + cert_body);
}

void PointServer::SetCertificateBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  cert_body_ = std::move(body);
}

void PointServer::SetAcceptStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_status_ = status;
}

void PointServer::SetStatusFor(const std::string& id, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_for_[id] = status;
}

void PointServer::SetPaysExtra(nlohmann::json extra) {
  std::lock_guard<std::mutex> lock(mu_);
  pays_extra_ = std::move(extra);
}

int PointServer::Repeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return repeats_;
}

std::vector<PointServer::Payment> PointServer::Payments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return payments_;
}

// The counter is raised past every restored payment and shift id, so new ids never collide with
// them. For example, restoring payments 5 and 9 with next_server_id 3 leaves 10.
void PointServer::Restore(std::vector<Payment> payments, std::int64_t next_server_id,
                          std::map<std::string, std::int64_t> shift_ids) {
  std::lock_guard<std::mutex> lock(mu_);
  payments_ = std::move(payments);
  shift_ids_ = std::move(shift_ids);
  next_server_id_ = next_server_id;
  for (const auto& p : payments_) next_server_id_ = std::max(next_server_id_, p.server_id + 1);
  for (const auto& [guid, id] : shift_ids_) next_server_id_ = std::max(next_server_id_, id + 1);
}

std::int64_t PointServer::NextServerId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_server_id_;
}

// Every payment with that server id changes, and check_pays and cancel_pay see the new status.
void PointServer::SetServerStatus(std::int64_t server_id, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : payments_)
    if (p.server_id == server_id) p.status = status;
}

void PointServer::SetPointReply(nlohmann::json reply) {
  std::lock_guard<std::mutex> lock(mu_);
  point_reply_ = std::move(reply);
}

void PointServer::SetUsers(const nlohmann::json& users, nlohmann::json permission_descr) {
  std::lock_guard<std::mutex> lock(mu_);
  users_.clear();
  // Users are keyed by their integer id, so a repeated id keeps the last entry and a missing id
  // files under 0.
  for (const auto& u : users) users_[Int(u.value("id", nlohmann::json(0)))] = u;
  permission_descr_ = std::move(permission_descr);
}

nlohmann::json PointServer::Users() const {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, u] : users_) out.push_back(u);
  return out;
}

std::vector<PointServer::CashRow> PointServer::CashRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cash_rows_;
}

std::map<std::string, std::int64_t> PointServer::ShiftIds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shift_ids_;
}

GateReply PointServer::Pays(const GateRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  // The reply holds one answer per item, in request order.
  nlohmann::json reply = {{"rc", 0}, {"pays", nlohmann::json::array()}};
  if (r.json.contains("pays") && r.json["pays"].is_array()) {
    for (const auto& item : r.json["pays"]) {
      nlohmann::json answer = {{"id", PointText(item, "id")}, {"receipt", PointText(item, "receipt")}};
      // The signature is checked only while a certificate body is set. A mismatch is answered with
      // status 12, and the payment gets no server id and is not stored.
      if (!cert_body_.empty() && PointText(item, "sign") != ExpectedSign(item, cert_body_)) {
        answer["status"] = 12;
        reply["pays"].push_back(answer);
        continue;
      }
      // A payment the server holds already (its reply was lost) is answered
      // as a repeat (11) with the server id it has.
      auto held = std::find_if(payments_.begin(), payments_.end(), [&](const Payment& q) {
        return q.id == PointText(item, "id") && q.receipt == PointText(item, "receipt");
      });
      if (held != payments_.end()) {
        ++repeats_;
        answer["server_id"] = held->server_id;
        answer["status"] = 11;
        reply["pays"].push_back(answer);
        continue;
      }
      Payment p;
      p.id = PointText(item, "id");
      p.receipt = PointText(item, "receipt");
      // The status comes from the per-id script if the id has one, else from accept_status_.
      p.server_id = next_server_id_++;
      auto scripted = status_for_.find(p.id);
      p.status = scripted == status_for_.end() ? accept_status_ : scripted->second;
      p.item = item;
      answer["server_id"] = p.server_id;
      answer["status"] = p.status;
      payments_.push_back(std::move(p));
      reply["pays"].push_back(answer);
    }
  }
  // Members of pays_extra_ are merged at the top level, so a member named "rc" or "pays" replaces
  // the computed one.
  for (const auto& [k, v] : pays_extra_.items()) reply[k] = v;
  return GateReply::Json(reply);
}

GateReply PointServer::CheckPays(const GateRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json reply = {{"rc", 0}, {"pays", nlohmann::json::array()}};
  if (r.json.contains("pays") && r.json["pays"].is_array()) {
    for (const auto& asked : r.json["pays"]) {
      // A missing server_id is taken as 0. An id the server does not hold adds no entry, and a
      // held id reports its current status, including changes made by SetServerStatus or
      // cancel_pay.
      const std::int64_t id = Int(asked.value("server_id", nlohmann::json(0)));
      for (const auto& p : payments_)
        if (p.server_id == id) reply["pays"].push_back({{"server_id", id}, {"server_status", p.status}});
    }
  }
  return GateReply::Json(reply);
}

GateReply PointServer::PointParams(const GateRequest&) {
  std::lock_guard<std::mutex> lock(mu_);
  // The scripted reply is sent as given. Payment statuses are added only when they were set as an
  // array and the script lacks its own.
  nlohmann::json reply = point_reply_;
  if (payment_statuses_.is_array() && reply.is_object() && !reply.contains("payment_statuses"))
    reply["payment_statuses"] = payment_statuses_;
  return GateReply::Json(reply);
}

void PointServer::SetPaymentStatuses(nlohmann::json statuses) {
  std::lock_guard<std::mutex> lock(mu_);
  payment_statuses_ = std::move(statuses);
}

// Builds a fixed table of eight statuses. Among the capability flags only may_be_canceled varies,
// and only status 10 may be cancelled.
nlohmann::json PointServer::DemoPaymentStatuses() {
  nlohmann::json list = nlohmann::json::array();
  const struct {
    int status;
    const char* description;
    int is_error, is_final, may_be_canceled;
  } rows[] = {{-105, "Отмена платежа", 0, 1, 0},  {-100, "Не проведен", 0, 0, 0},
              {-11, "Отклонен сервером", 1, 0, 0}, {-10, "Ожидает отправки", 0, 0, 0},
              {10, "Проведен", 0, 1, 1},          {105, "Отменен", 0, 1, 0},
              {115, "Ожидает отмены", 0, 0, 0},   {1001, "Запрос статуса", 0, 0, 0}};
  for (const auto& r : rows)
    list.push_back({{"status", r.status},
                    {"description", r.description},
                    {"is_error", r.is_error},
                    {"is_final", r.is_final},
                    {"may_be_reversed", 0},
                    {"may_be_suspended", 0},
                    {"may_be_resumed", 0},
                    {"may_be_repaid", 0},
                    {"may_be_canceled", r.may_be_canceled}});
  return list;
}

// Users in the request are inserted or replaced by id, then the whole list is returned with rc 1.
GateReply PointServer::UsersReply(const GateRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (r.json.contains("users") && r.json["users"].is_array())
    for (const auto& u : r.json["users"]) users_[Int(u.value("id", nlohmann::json(0)))] = u;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, u] : users_) list.push_back(u);
  return GateReply::Json({{"rc", 1}, {"users", list}, {"permission_descr", permission_descr_}});
}

GateReply PointServer::CashInfo(const GateRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json reply = {{"rc", 1}};
  // Each row is recorded with its section, rowid and assigned server id, and the reply gains a
  // {server_id, rowid} pair under the same section.
  auto keep = [&](const char* section, std::int64_t rowid, const nlohmann::json& data, std::int64_t server_id) {
    CashRow row{section, rowid, server_id, data};
    cash_rows_.push_back(row);
    reply[section].push_back({{"server_id", row.server_id}, {"rowid", rowid}});
  };
  // A shift seen before, open or closed, is the same shift on the server.
  auto shift_id = [&](const nlohmann::json& shift) {
    const std::string guid = PointText(shift, "guid");
    // A shift with no guid gets a fresh id each time it is sent.
    if (guid.empty()) return next_server_id_++;
    // The counter moves only when the guid is new. If guid "A" first takes 7, later reports of "A"
    // get 7 again.
    const auto [it, added] = shift_ids_.emplace(guid, next_server_id_);
    if (added) ++next_server_id_;
    return it->second;
  };
  const nlohmann::json& q = r.json;
  if (q.contains("current_shift") && q["current_shift"].is_object())
    keep("current_shift", Int(q["current_shift"].value("id", nlohmann::json(0))), q["current_shift"],
         shift_id(q["current_shift"]));
  if (q.contains("shifts") && q["shifts"].is_object())
    for (const auto& [id, shift] : q["shifts"].items())
      keep("shifts", Int(nlohmann::json(id)), shift, shift_id(shift));
  // Cash and encashment rows always take fresh ids, so resending a row gives it a new server id.
  for (const char* section : {"cashes", "encashes"})
    if (q.contains(section) && q[section].is_array())
      for (const auto& row : q[section])
        keep(section, Int(row.value("rowid", nlohmann::json(0))), row, next_server_id_++);
  return GateReply::Json(reply);
}

void PointServer::SetCancelReplies(std::vector<CancelReply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty script means every cancel is answered Cancel, and the script restarts from its first
  // entry.
  cancel_replies_ = replies.empty() ? std::vector<CancelReply>{CancelReply::Cancel} : std::move(replies);
  cancel_used_ = 0;
}

std::vector<PointServer::CancelRequest> PointServer::CancelRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancels_;
}

std::vector<std::string> PointServer::CancelRepeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancel_repeats_;
}

GateReply PointServer::CancelPay(const GateRequest& r) {
  std::unique_lock<std::mutex> lock(mu_);
  CancelRequest c;
  c.request = r.json;
  // A missing server_id is "", which Int turns into 0.
  const std::int64_t asked = Int(r.json.value("server_id", nlohmann::json("")));
  // The payment's state on the server.
  int status = 0;
  bool held = false;
  // If several payments share the id, the last one's status is used.
  for (const auto& p : payments_)
    if (p.server_id == asked) {
      status = p.status;
      held = true;
    }
  if (!held) {
    // A payment the server never took: nothing to cancel.
    cancels_.push_back(std::move(c));
    return GateReply::Json({{"rc", 0}, {"error", 5}, {"display_msg", "Платеж не найден"}});
  }
  // The waited mark is erased here, so only the first repeat after the provider's cancellation
  // takes this path. A later repeat is refused below.
  if (status == 105 && waited_.erase(asked) > 0) {
    // Cancelled by the provider after this server's 115: the repeat the
    // protocol asks for then is answered with the cancellation's own id.
    c.reply = CancelReply::Cancel;
    c.new_server_id = next_server_id_++;
    const std::int64_t id = c.new_server_id;
    cancels_.push_back(std::move(c));
    return GateReply::Json({{"rc", 0}, {"error", 0}, {"server_status", 105}, {"server_id", id}});
  }
  // The mutex is released before ReportViolation, so that call does not run under mu_.
  if (status == 105 || status == 115) {
    c.repeat = true;
    c.reply = CancelReply::Refuse;
    const std::string what = "cancel_pay of server id " + std::to_string(asked) + " repeated while it is " +
                             (status == 105 ? "cancelled (105)" : "waiting for its cancel (115)");
    cancel_repeats_.push_back(what);
    cancels_.push_back(std::move(c));
    lock.unlock();
    ReportViolation("the stand-in server got a repeated cancel: " + what);
    return GateReply::Json({{"rc", 0},
                            {"error", 4},
                            {"display_msg", status == 105 ? "Платеж уже отменен" : "Отмена платежа уже запрошена"}});
  }
  // The script is used in order and its last entry repeats once exhausted. With [Wait, Cancel],
  // the third and later new cancels are also Cancel.
  c.reply = cancel_replies_[std::min(cancel_used_, cancel_replies_.size() - 1)];
  ++cancel_used_;
  // A new cancel: an earlier 115 of the payment was settled (refused) since.
  waited_.erase(asked);
  auto set_status = [&](int s) {
    for (auto& p : payments_)
      if (p.server_id == asked) p.status = s;
  };
  GateReply reply;
  switch (c.reply) {
    // The connection is dropped and the status stays as it was.
    case CancelReply::Silence:
      reply = GateReply::WithFault(GateReply::Fault::Drop);
      break;
    case CancelReply::Refuse:
      reply = GateReply::Json({{"rc", 0}, {"error", 3}, {"display_msg", "Отмена платежа запрещена поставщиком"}});
      break;
    // The payment goes to 115 and is marked, so a later SetServerStatus to 105 followed by a
    // repeat gets the cancellation's id.
    case CancelReply::Wait:
      set_status(115);
      waited_.insert(asked);
      reply = GateReply::Json({{"rc", 0}, {"error", 0}, {"server_status", 115}});
      break;
    // CancelLost sets 105 and takes a new id but drops the answer. The client's retry then finds
    // 105 with no waited mark and is refused as a repeat.
    case CancelReply::Cancel:
    case CancelReply::CancelLost:
      c.new_server_id = next_server_id_++;
      set_status(105);
      reply = c.reply == CancelReply::CancelLost
                  ? GateReply::WithFault(GateReply::Fault::Drop)
                  : GateReply::Json({{"rc", 0}, {"error", 0}, {"server_status", 105}, {"server_id", c.new_server_id}});
      break;
  }
  cancels_.push_back(std::move(c));
  return reply;
}

}  // namespace tp::sim
