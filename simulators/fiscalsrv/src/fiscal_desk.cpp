/*
 * Handles the receipt side of the fiscal server. Handle is installed as the server's request
 * handler and takes each request under mutex_; it either refuses the request, accepts receipt
 * documents, renders stored receipts or answers with fixed tables. Accepting a document gives its
 * point_work_id a work number counting up from 1000 and puts it in pending_ with a due time.
 * AnnounceLoop runs on its own thread and pushes all due entries as one "processed_receipts"
 * message, marking them processed. "get_receipts" builds lines with RenderLines and returns them
 * as printer bytes or RTF, base64-encoded.
 */
#include "fiscalsrv/fiscal_desk.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/codepage.h"

namespace tp::sim {

namespace {

std::string Base64(const std::string& bytes) {
  // Room for 4 characters per started group of 3 bytes, plus the terminator EVP_EncodeBlock
  // writes. For 5 bytes the buffer is 9, n is 8, and the resize drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// Two decimals, e.g. 3.5 gives "3.50".
std::string Money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Null when "params" is missing or is not an object. Number and Text accept that null and give 0
// or an empty string, so a bare command still renders.
const nlohmann::json* Params(const nlohmann::json& c) {
  const auto it = c.find("params");
  return it != c.end() && it->is_object() ? &*it : nullptr;
}

double Number(const nlohmann::json* p, const char* name) {
  if (!p) return 0;
  const auto it = p->find(name);
  return it != p->end() && it->is_number() ? it->get<double>() : 0;
}

std::string Text(const nlohmann::json* p, const char* name) {
  if (!p) return std::string();
  const auto it = p->find(name);
  return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The receipt type of a document's OpenCheck, and its total of items.
int ReceiptType(const nlohmann::json& doc) {
  if (!doc.contains("commands") || !doc["commands"].is_array()) return 0;
  for (const auto& c : doc["commands"])
    if (c.value("func", "") == "OpenCheck") return static_cast<int>(Number(Params(c), "type"));
  return 0;
}

double ItemsTotal(const nlohmann::json& doc) {
  double sum = 0;
  if (!doc.contains("commands") || !doc["commands"].is_array()) return 0;
  // Sums price times quantity over every RegisterOperation, e.g. 10×3 plus 2.5×2 gives 35. A
  // missing field counts as 0.
  for (const auto& c : doc["commands"])
    if (c.value("func", "") == "RegisterOperation")
      sum += Number(Params(c), "price") * Number(Params(c), "quantity");
  return sum;
}

std::string RtfText(const std::string& utf8) {
  std::string out;
  for (char16_t c : platform::Utf8ToUtf16(utf8)) {
    if (c == u'\\' || c == u'{' || c == u'}') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u" + std::to_string(static_cast<int16_t>(c)) + "?";
    }
  }
  return out;
}

}  // namespace

FiscalDesk::FiscalDesk(FiscalServer& server, std::chrono::milliseconds announce_after,
                       std::chrono::milliseconds resend_window)
    : server_(server), announce_after_(announce_after), resend_window_(resend_window) {
  // The handler is set before the announcer starts, and both use this object until the destructor
  // undoes them.
  server_.SetHandler([this](const nlohmann::json& r) { return Handle(r); });
  announcer_ = std::thread([this] { AnnounceLoop(); });
}

FiscalDesk::~FiscalDesk() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Waking the loop lets it see stopping_ at once instead of after its 20 ms wait; the join comes
  // before the handler is removed.
  cv_.notify_all();
  announcer_.join();
  server_.SetHandler(nullptr);
}

std::vector<std::pair<std::string, bool>> FiscalDesk::RenderLines(const nlohmann::json& receipt, int fd) {
  std::vector<std::pair<std::string, bool>> lines;
  const int type = ReceiptType(receipt);
  const char* kinds[] = {"", "ПРИХОД", "РАСХОД", "ВОЗВРАТ ПРИХОДА", "ВОЗВРАТ РАСХОДА"};
  // The title names receipt types 1 to 4; any other type leaves only the fixed prefix.
  lines.push_back({std::string("КАССОВЫЙ ЧЕК ") + (type >= 1 && type <= 4 ? kinds[type] : ""), true});
  if (receipt.contains("commands") && receipt["commands"].is_array()) {
    for (const auto& c : receipt["commands"]) {
      const std::string func = c.value("func", "");
      const nlohmann::json* p = Params(c);
      if (func == "RegisterOperation") {
        const double price = Number(p, "price"), qty = Number(p, "quantity");
        char q[32];
        // Quantity gets three decimals and money two: quantity 2 at 1.5 renders as "2.000 x 1.50 =
        // 3.00".
        std::snprintf(q, sizeof q, "%.3f", qty);
        lines.push_back({Text(p, "name"), false});
        lines.push_back({std::string(q) + " x " + Money(price) + " = " + Money(price * qty), false});
      } else if (func == "PrintString") {
        const auto b = p ? p->find("bold") : nlohmann::json::const_iterator();
        // A line is bold only when "bold" is a JSON boolean set to true; the iterator is compared
        // only when params exist.
        lines.push_back({Text(p, "str"), p && b != p->end() && b->is_boolean() && b->get<bool>()});
      } else if (func == "CloseCheck") {
        // An amount of 0 pays the total.
        const double total = ItemsTotal(receipt), amount = Number(p, "amount");
        lines.push_back({"ИТОГ =" + Money(total), true});
        // With a total of 35 and an amount of 0, both lines show 35.00.
        lines.push_back({"ПОЛУЧЕНО =" + Money(amount == 0 ? total : amount), false});
      }
    }
  }
  // The document number printed is the fd argument; Handle passes the receipt's work number.
  lines.push_back({"ФД " + std::to_string(fd), false});
  return lines;
}

nlohmann::json FiscalDesk::Handle(const nlohmann::json& r) {
  const std::string type = r.value("type", "");
  std::lock_guard lock(mutex_);
  // A receipt the server has fiscalised is known by its point_work_id: a
  // delivery of it while an answer to the last could still come is the
  // client's fault; a later one is its repeat of a send without an answer.
  auto delivered = [&](const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    if (works_.count(id)) {
      // Only an id already fiscalised counts as a repeat. With a 180 s window, a second delivery
      // after 10 s is a violation, while one after 200 s is listed in resends_. Every delivery
      // restarts the window.
      if (now - delivered_[id] < resend_window_)
        server_.Violation("receipt " + id + " delivered again while its first delivery could still be answered");
      else
        resends_.push_back(id);
    }
    delivered_[id] = now;
  };
  // A refusal covers every request, or only the two receipt types when receipts_only_ is set.
  if (refusal_ && (!receipts_only_ || type == "print_receipt" || type == "print_receipts_packet")) {
    if (type == "print_receipt") {
      ++refused_;
      if (!r.value("point_work_id", "").empty()) delivered(r.value("point_work_id", ""));
    } else if (type == "print_receipts_packet" && r.contains("receipts") && r["receipts"].is_array()) {
      // Every entry of a packet counts as a refused delivery, including entries without an id.
      refused_ += r["receipts"].size();
      for (const auto& d : r["receipts"])
        if (d.is_object() && !d.value("point_work_id", "").empty()) delivered(d.value("point_work_id", ""));
    }
    return nlohmann::json{{"rc", 0}, {"msg", *refusal_}};
  }
  auto accept = [&](const nlohmann::json& doc) -> nlohmann::json {
    const std::string id = doc.value("point_work_id", "");
    // A document without an id is refused on its own; the other documents of the same packet are
    // still accepted.
    if (id.empty()) return nlohmann::json{{"rc", 0}, {"msg", "no point_work_id"}};
    // Fiscalised once: a repeat is answered as the first delivery was.
    delivered(id);
    // Only the first delivery is stored and numbered; a repeat gets back the same work id.
    if (!works_.count(id)) {
      works_[id] = next_work_++;
      documents_[id] = doc;
      receipts_.push_back(doc);
      // With a negative delay nothing is queued, so the receipt waits for Announce.
      if (announce_after_.count() >= 0) pending_.push_back({std::chrono::steady_clock::now() + announce_after_, id});
      cv_.notify_all();
    }
    return nlohmann::json{{"fiscal", {{"point_work_id", id}, {"work_id", works_[id]}}}};
  };
  if (type == "print_receipt") {
    nlohmann::json e = accept(r);
    if (!e.contains("rc")) e["rc"] = 1;
    return e;
  }
  if (type == "print_receipts_packet") {
    // A packet is answered with rc 1 as a whole, and each document's own result sits in
    // "receipts".
    nlohmann::json out{{"rc", 1}, {"receipts", nlohmann::json::array()}};
    if (r.contains("receipts") && r["receipts"].is_array())
      for (const auto& d : r["receipts"]) out["receipts"].push_back(accept(d));
    return out;
  }
  if (type == "get_receipts") {
    const std::string format = r.value("receipt_format", "epos");
    nlohmann::json out{{"type", "get_receipts"}, {"rc", 1}, {"receipts", nlohmann::json::array()}};
    // A strict server knows receipt jobs by their positive work ids only.
    if (strict_ && r.contains("works") && r["works"].is_array())
      for (const auto& w : r["works"])
        if (w.is_object() && w.contains("work_id") && w["work_id"].is_number() && w["work_id"].get<double>() <= 0) {
          ++refused_questions_;
          return nlohmann::json{{"rc", 0}, {"msg", "Неверный идентификатор задания"}};
        }
    if (r.contains("works") && r["works"].is_array()) {
      for (const auto& w : r["works"]) {
        // Found by its point_work_id; a work id, when the client knows
        // one, must be the receipt's.
        if (!w.is_object()) {
          server_.Violation("get_receipts: a work that is not an object: " + w.dump());
          continue;
        }
        const std::string id = w.value("point_work_id", "");
        const auto work = w.find("work_id");
        // Only a non-negative integer is taken; 0 means the client has no work id yet.
        if (work == w.end() || !work->is_number_integer() || work->get<std::int64_t>() < 0) {
          server_.Violation("get_receipts: a work without an integer work_id: " + w.dump());
          continue;
        }
        // An unknown id is skipped silently. In strict mode a receipt not yet announced is skipped
        // too.
        if (!documents_.count(id) || (strict_ && !processed_.count(id))) continue;
        if (work->get<std::int64_t>() > 0 && work->get<std::int64_t>() != works_[id]) {
          server_.Violation("get_receipts: work " + work->dump() + " is not the work of receipt " + id);
          continue;
        }
        const auto lines = RenderLines(documents_[id], works_[id]);
        std::string bytes;
        if (format == "rtf") {
          // Bold lines use \b with size 24 half-points, the others \b0 with size 20.
          bytes = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Consolas;}}";
          for (const auto& [text, bold] : lines)
            bytes += std::string(bold ? "\\b\\fs24 " : "\\b0\\fs20 ") + RtfText(text) + "\\par\r\n";
          bytes += "}";
        } else {
          for (const auto& [text, bold] : lines)
            bytes += std::string(bold ? "\x1B\x21\x30" : "\x1B\x21\x00", 3) + platform::Utf8ToOemPrintable(text) + "\n";
          bytes += std::string("\x1B\x21\x00", 3);
        }
        // raw_len is the byte count before base64.
        out["receipts"].push_back({{"point_work_id", id},
                                   {"work_id", works_[id]},
                                   {"raw_len", bytes.size()},
                                   {"raw_base64", Base64(bytes)},
                                   {"receipt_format", format}});
      }
    }
    return out;
  }
  if (type == "get_tables") {
    return nlohmann::json{{"rc", 1},
                          {"mean_of_payment", {{"1", "НАЛИЧНЫМИ"}, {"2", "ЭЛЕКТРОННЫМИ"}}},
                          {"tax_name", {{"1", "НДС 20%"}, {"2", "БЕЗ НДС"}}}};
  }
  return nlohmann::json{{"rc", 0}, {"msg", "unknown request"}};
}

void FiscalDesk::Announce() {
  std::lock_guard lock(mutex_);
  // Every queued entry becomes due at once. Each accepted id not in pending_ is then queued too,
  // including ids already announced.
  for (auto& p : pending_) p.first = std::chrono::steady_clock::now();
  for (const auto& [id, work] : works_) {
    bool queued = false;
    for (const auto& p : pending_) queued = queued || p.second == id;
    if (!queued) pending_.push_back({std::chrono::steady_clock::now(), id});
  }
  cv_.notify_all();
}

void FiscalDesk::AnnounceLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    nlohmann::json works = nlohmann::json::array();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> later;
    // All due entries go into one message; the ones not yet due are kept in pending_ for a later
    // pass.
    for (const auto& p : pending_) {
      if (p.first <= now) {
        works.push_back({{"point_work_id", p.second}, {"work_id", works_[p.second]}});
        processed_.insert(p.second);
      } else {
        later.push_back(p);
      }
    }
    pending_.swap(later);
    if (!works.empty()) {
      // The lock is released during Push so Handle is not blocked by the network write. `continue`
      // checks again at once for entries that came due meanwhile.
      lock.unlock();
      server_.Push(nlohmann::json{{"type", "processed_receipts"}, {"rc", 1}, {"works", works}});
      lock.lock();
      continue;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void FiscalDesk::SetRefusal(std::optional<std::string> msg) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(msg);
  // Each setter replaces the other's refusal, and passing nullopt lifts either one.
  receipts_only_ = false;
}

void FiscalDesk::SetReceiptRefusal(std::optional<std::string> msg) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(msg);
  receipts_only_ = true;
}

void FiscalDesk::SetStrict(bool strict) {
  std::lock_guard lock(mutex_);
  strict_ = strict;
}

void FiscalDesk::SetResendWindow(std::chrono::milliseconds window) {
  std::lock_guard lock(mutex_);
  resend_window_ = window;
}

std::size_t FiscalDesk::RefusedQuestions() const {
  std::lock_guard lock(mutex_);
  return refused_questions_;
}

std::size_t FiscalDesk::RefusedDeliveries() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<std::string> FiscalDesk::Resends() const {
  std::lock_guard lock(mutex_);
  return resends_;
}

std::vector<nlohmann::json> FiscalDesk::Receipts() const {
  std::lock_guard lock(mutex_);
  return receipts_;
}

bool FiscalDesk::WaitReceipts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Woken by the notify_all of a first acceptance; returns false if the count is not reached in
  // time.
  return cv_.wait_for(lock, timeout, [&] { return receipts_.size() >= count; });
}

double FiscalDesk::Sales() const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  // Totals come from the item lines, not from the CloseCheck amount, and cover only receipts that
  // were accepted.
  for (const auto& r : receipts_)
    if (ReceiptType(r) == 1) sum += ItemsTotal(r);
  return sum;
}

double FiscalDesk::Returns() const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  // The same sum for receipts of type 3.
  for (const auto& r : receipts_)
    if (ReceiptType(r) == 3) sum += ItemsTotal(r);
  return sum;
}

}  // namespace tp::sim
