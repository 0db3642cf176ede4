#pragma once
// A cancel of a processed payment while it is in progress, as its intent
// keeps it in pay_intents (the "cancel" member of pay_json): from the mark
// written before "cancel_pay" is sent to the record of the cancel.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tp {

struct TCancelRecord {
  // The payment, as the cancel read it from its row.
  std::string Id, Receipt;                  // "id", "receipt"
  std::string FromDb;                       // "from_db": the file the row was read from
  std::string ParamsFile;                   // "params_file": its parameters file then
  std::optional<std::int64_t> RowId;        // "row_id": the row's rowid there; null when not read
  std::string Account;                      // "account": the settlement account
  std::string AmountPl;                     // "amount_pl": the amount, "0.00"
  std::optional<std::int64_t> Means;        // "means": the means of payment; none when not kept
  std::int64_t Type = 3;                    // "type": the return receipt's operation type
  std::string PaymentServerId;              // "payment_server_id": the payment's number on the server
  std::int64_t ShiftId = 0;                 // "shift_id": the shift open when the cancel began
  std::int64_t PersonId = 0;                // "person_id": the cashier who began it
  bool CardRefund = false;                  // "card_refund": the card is refunded on the terminal
  std::optional<std::int64_t> StatusAsked;  // "status_asked": the payment's status when first asked

  // The server's side.
  bool Asked = false;                    // "asked": a mark; the request's answer is not kept (written only when set)
  bool Waiting = false;                  // "waiting": of a mark, the server answered 115 (written only when set)
  std::optional<std::int64_t> ServerId;  // "server_id": the cancellation's own number; null when not known
  nlohmann::json Reply;                  // "reply": the server's answer once kept; null (left out) before

  // The record kept as Cancel; an empty one when Cancel is no object. The
  // members read as the desk always read them: texts also from numbers,
  // numbers from either kind, a member of another kind as absent.
  static TCancelRecord FromJson(const nlohmann::json& Cancel);
  // The object kept. A new record writes every member (the server's side as
  // said above); one read from a kept object writes that object back as it
  // was read (members unknown here, absent or of another kind too), with
  // only the members changed since in their own form ("server_id" and
  // "reply" together, as the server's answer).
  nlohmann::json ToJson() const;

 private:
  nlohmann::json FRead;  // the object it was read from; null for a new record
};

}  // namespace tp
