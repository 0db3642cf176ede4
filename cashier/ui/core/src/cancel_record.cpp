/*
 * Converts a cancel's JSON record into TCancelRecord and back. FromJson keeps the object it read.
 * ToJson starts from that object and rewrites only the members that changed since the read, so
 * members the struct does not know, and unchanged ones, keep their stored form. A record not read
 * from an object writes every member.
 */
#include "ui_core/cancel_record.h"

#include <utility>

#include "foundation/json_writer.h"

namespace tp {

namespace {

using nlohmann::json;

// Only a member stored as a JSON integer counts; a string, a fraction or a null gives no value.
std::optional<std::int64_t> IntOrNone(const json& Cancel, const char* Key) {
  const auto it = Cancel.find(Key);
  if (it == Cancel.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An empty value becomes a JSON null, which put then writes as null instead of erasing the member.
json NullOr(const std::optional<std::int64_t>& Value) { return Value ? json(*Value) : json(nullptr); }

}  // namespace

TCancelRecord TCancelRecord::FromJson(const json& Cancel) {
  TCancelRecord r;
  // A non-object leaves FRead unset, so ToJson later treats the record as new.
  if (!Cancel.is_object()) return r;
  r.FRead = Cancel;
  r.Id = JsonGetString(Cancel, "id");
  r.Receipt = JsonGetString(Cancel, "receipt");
  r.FromDb = JsonGetString(Cancel, "from_db");
  r.ParamsFile = JsonGetString(Cancel, "params_file");
  r.RowId = IntOrNone(Cancel, "row_id");
  r.Account = JsonGetString(Cancel, "account");
  r.AmountPl = JsonGetString(Cancel, "amount_pl");
  // Read only where two defaults read alike: a number in range.
  if (const std::int64_t means = JsonGetInt(Cancel, "means", 0); means == JsonGetInt(Cancel, "means", 1))
    r.Means = means;
  r.Type = JsonGetInt(Cancel, "type", 3);
  r.PaymentServerId = JsonGetString(Cancel, "payment_server_id");
  r.ShiftId = JsonGetInt(Cancel, "shift_id", 0);
  r.PersonId = JsonGetInt(Cancel, "person_id", 0);
  r.CardRefund = JsonGetBool(Cancel, "card_refund");
  r.StatusAsked = IntOrNone(Cancel, "status_asked");
  r.Asked = JsonGetBool(Cancel, "asked");
  r.Waiting = JsonGetBool(Cancel, "waiting");
  r.ServerId = IntOrNone(Cancel, "server_id");
  // The reply is kept as stored, whatever its JSON type.
  if (const auto it = Cancel.find("reply"); it != Cancel.end()) r.Reply = *it;
  return r;
}

json TCancelRecord::ToJson() const {
  const bool fresh = !FRead.is_object();
  json out = fresh ? json::object() : FRead;
  // Re-reading the kept object gives the baseline each field is compared with.
  const TCancelRecord was = fresh ? TCancelRecord() : FromJson(FRead);
  // A member is written when the record is new or it changed since it was
  // read; a null Value leaves it out.
  auto put = [&](const char* Key, bool Changed, std::optional<json> Value) {
    // For example, if only Id changed from "5" to "6", only "id" is rewritten and every other
    // member stays as read.
    if (!fresh && !Changed) return;
    if (Value)
      out[Key] = std::move(*Value);
    else
      out.erase(Key);
  };
  put("id", Id != was.Id, Id);
  put("receipt", Receipt != was.Receipt, Receipt);
  put("from_db", FromDb != was.FromDb, FromDb);
  put("params_file", ParamsFile != was.ParamsFile, ParamsFile);
  put("row_id", RowId != was.RowId, NullOr(RowId));
  put("account", Account != was.Account, Account);
  put("amount_pl", AmountPl != was.AmountPl, AmountPl);
  // An empty Means erases "means".
  put("means", Means != was.Means, Means ? std::optional<json>(*Means) : std::nullopt);
  put("type", Type != was.Type, Type);
  // The server's answer is written whole: its number with its reply.
  const bool answered = ServerId != was.ServerId || Reply != was.Reply;
  // server_id and reply are both rewritten when either one changed, so the pair never mixes two
  // answers.
  put("server_id", answered, NullOr(ServerId));
  put("payment_server_id", PaymentServerId != was.PaymentServerId, PaymentServerId);
  put("shift_id", ShiftId != was.ShiftId, ShiftId);
  put("person_id", PersonId != was.PersonId, PersonId);
  put("card_refund", CardRefund != was.CardRefund, CardRefund);
  put("status_asked", StatusAsked != was.StatusAsked, NullOr(StatusAsked));
  // A false Asked or Waiting erases the member instead of writing false.
  put("asked", Asked != was.Asked, Asked ? std::optional<json>(true) : std::nullopt);
  put("waiting", Waiting != was.Waiting, Waiting ? std::optional<json>(true) : std::nullopt);
  // A null Reply erases "reply".
  put("reply", answered, Reply.is_null() ? std::nullopt : std::optional<json>(Reply));
  return out;
}

}  // namespace tp
