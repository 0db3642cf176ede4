/*
 * Deletes one queued payment together with its dependent payments, or clears the whole payment
 * queue, after asking the cashier and checking each row's bans. Both entry points apply the same
 * checks: a transport-card top-up is refused, and so is a row whose receipt JSON sets
 * delete_denied, which is reported with the page's own message. Removals are logged. Dialogs go
 * through the UI services, and when those are absent every question is answered "No".
 */
#include "ui_core/queue_actions.h"

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "json_text.h"
#include "operations/ui_services.h"

namespace tp {

namespace {

using nlohmann::json;

constexpr std::int64_t kTransportCard = 10103;

int QueueBox(const std::string& text, int kind) {
  IUIServices* ui = UIServices();
  // Without UI services the answer is kIdNo, so every confirmation fails and nothing is deleted.
  return ui ? ui->Notify(text, "Внимание", kind) : kIdNo;
}
bool Confirm(const std::string& text) { return QueueBox(text, kMbYesNo | kMbIconQuestion) == kIdYes; }

std::string RowText(const TQueuePay& p) {
  return "[" + p.id + "], receipt: [" + p.receipt + "], service_id: [" + std::to_string(p.service_id) +
         "], account: [" + p.account + "], amount_pl: [" + p.amount_pl.ToString(2) + "]";
}

json Parse(const std::string& text) {
  json v = JsonParse(text);
  // JSON that is unparsable or not an object becomes an empty object, so the later find and path
  // lookups work on any input.
  return v.is_object() ? v : json::object();
}

// The transport card top-up is never removed once the card was topped up.
bool RefuseTransportCard(const TQueuePay& p) {
  if (p.service_id != kTransportCard) return false;
  TLog::GetInstance().Add(
      "Попытка удаление платежа \"Пополнение транспортной карты\", после её физического пополнения: " + RowText(p));
  QueueBox("Удаление данного платежа запрещено, транспортная карта пополнена!", kMbOk | kMbIconWarning);
  return true;
}

// The page's own refusal text, with its line break; empty when none.
bool DeleteDenied(const TQueuePay& p, std::string* msg) {
  const json r = Parse(p.receipt_json);
  auto it = r.find("delete_denied");
  // Only a JSON boolean true denies deletion; a string "true" or the number 1 does not.
  if (it == r.end() || !it->is_boolean() || !it->get<bool>()) return false;
  // Page values of any type read as text: a null or a number must not throw.
  const std::string m = TrimText(json_text::Field(r, "delete_denied_msg"));
  *msg = m.empty() ? std::string() : "\r\n" + m;
  return true;
}

void LogRemoved(const TQueuePay& p) {
  TLog::GetInstance().Add("Удален платеж из очереди для оплаты id: " + RowText(p));
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string DependEnding(std::size_t n) {
  // Picks the Russian plural form from the last digit and the last two digits: 1 and 21 take the
  // singular, 2 to 4 and 22 take the "few" form, and 11 to 14 and 5 to 20 take the "many" form.
  const std::size_t last = n % 10, tens = n % 100;
  if (last == 1 && tens != 11) return " зависимый платеж.";
  if (last >= 2 && last <= 4 && (tens < 12 || tens > 14)) return " зависимых платежа.";
  return " зависимых платежей.";
}

}  // namespace

bool DellCurrentPay(TPaymentQueue& Queue, std::size_t Index) {
  if (Index >= Queue.Size()) return false;
  if (!Confirm("Вы уверенны что хотите удалить теущий платеж из очереди?")) return false;
  // Taken as a copy, not a reference, because the row is still used after the queue is changed.
  const TQueuePay row = Queue.Row(Index);
  if (RefuseTransportCard(row)) return false;
  std::string msg;
  if (DeleteDenied(row, &msg)) {
    QueueBox("Удаление данного платежа запрещено!" + msg, kMbOk | kMbIconWarning);
    return false;
  }
  const json params = Parse(row.params_json);
  const json* depend = JsonPath(params, "acc_param.depend_pays");
  const std::size_t n = (depend && depend->is_array()) ? depend->size() : 0;
  if (n > 0 && !Confirm(std::string(n < 2 ? "Вместе с этим платежем будет удалены " : "Вместе с этим платежем будут удалены ") +
                        std::to_string(n) + DependEnding(n) + "\r\nПродолжить?"))
    return false;
  LogRemoved(row);
  // Deleting shifts the later rows, so each dependent is then searched for by id across the whole
  // queue.
  Queue.Delete(Index);
  if (n == 0) return true;
  // For each dependent, only the first row whose id matches ignoring case is removed; entries that
  // are not objects, have no pay_id, or match no row are skipped.
  for (const json& d : *depend) {
    const std::string id = d.is_object() ? json_text::Field(d, "pay_id") : std::string();
    for (std::size_t i = 0; i < Queue.Size(); ++i) {
      if (!id.empty() && SameText(Queue.Row(i).id, id)) {
        LogRemoved(Queue.Row(i));
        Queue.Delete(i);
        break;
      }
    }
  }
  return true;
}

bool ClearPays(TPaymentQueue& Queue) {
  TLog::GetInstance().Add("Произведена очистка очереди платежей");
  // Every row is checked before the confirmation, and the first refused row stops the whole clear
  // with nothing deleted.
  for (std::size_t i = 0; i < Queue.Size(); ++i) {
    const TQueuePay& row = Queue.Row(i);
    if (RefuseTransportCard(row)) return false;
    LogRemoved(row);
    std::string msg;
    if (DeleteDenied(row, &msg)) {
      QueueBox("Очистка очереди платежей не возможна!\r\nВ очереди имеются платежи которые нельзя удалить!" + msg,
               kMbOk | kMbIconWarning);
      return false;
    }
  }
  if (!Confirm("Вы уверенны что хотите удалить все платежи из очереди?")) return false;
  Queue.Clear();
  return true;
}

}  // namespace tp
