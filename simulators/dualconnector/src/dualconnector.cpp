// The DualConnector stand-in: "DualConnector.DCLink" runs one exchange with a
// simulated card terminal; "DualConnector.SAPacket" is a request or response
// packet. Packets are handed to Exchange by their "PacketID".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "automation/dispatch.h"
#include "dualconnector/dualconnector_state.h"

namespace {

using tp::automation::Args;
using tp::automation::Variant;
using tp::sim::TDualConnectorState;

// "dualconnector-sim.ini" beside this library (or the file named by
// TILLPOST_DUALCONNECTOR_SIM_INI), [SIM]:
//   Journal=<file>    the terminal's durable journal (default
//                     "dualconnector.journal" beside the library); its
//                     operations are the terminal's books after a restart
//   UniqueAmounts=1   every charge and every refund has its own amount: a
//                     second one of the same amount is a repeat
//   RefundsPerAmount=<n>  with UniqueAmounts, up to n refunds may share one
//                     amount (1 by default); one more is a repeat
//   Faults=<percent>  that share of the exchanges that move money (sale,
//                     cancel, refund, emergency cancel) fails at random: a
//                     time-out or a link error before or after the terminal
//                     acted, status 0 with or without the operation done, or
//                     the service breaking after it acted; each is written to
//                     the journal as {"fault": kind, "code": op, "done": ...}
//   FaultSeed=<n>     the seed of that choice (with the journal's length)
//   Fault=<kind>      while set, every exchange that moves money fails with
//                     that fault (one of the kinds above: "timeout before",
//                     "timeout after", "link before", "link after", "status 0
//                     done", "status 0 not done", "broken after"), journaled
//                     likewise; an unknown kind is a violation
//   RefuseRefunds=1   while set, the bank declines every refund of a sale it
//                     knows: status 16, host code "05", the text "ОТКАЗ"; the
//                     sale stays as it was, and the journal gets
//                     {"refused": "return", "amount": ..., "rrn": ...} (a
//                     fault of the exchange, when one is set, comes first)
//   RefundAtMost=<kopecks>  while set, the bank approves each refund for at
//                     most that amount: the answer ("Amount"), the slip and
//                     the books carry the amount given back
struct TConfig {
  std::string Journal;
  bool UniqueAmounts = false;
  int RefundsPerAmount = 1;
  int Faults = 0;
  unsigned FaultSeed = 1;
  std::string Fault;
  bool RefuseRefunds = false;
  std::int64_t RefundAtMost = 0;
};

// Finds the folder of the loaded library from the address of this very function, ending in a
// slash; it gives an empty string when dladdr fails or the path has no slash, which makes the
// default ini path a bare relative name.
std::string LibraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || !info.dli_fname) return std::string();
  const std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Read at each use: a test may change it between sessions.
TConfig Config() {
  {
    TConfig c;
    const char* env = std::getenv("TILLPOST_DUALCONNECTOR_SIM_INI");
    // An environment variable that is set and not empty wins over the ini file beside the library.
    std::string ini = env && *env ? env : LibraryFolder() + "dualconnector-sim.ini";
    const size_t slash = ini.find_last_of('/');
    // The default journal sits in the ini file's own folder, so it applies even when the ini file
    // is missing; only a non-empty Journal key replaces it.
    c.Journal = (slash == std::string::npos ? std::string() : ini.substr(0, slash + 1)) + "dualconnector.journal";
    // A missing or unreadable ini file reads as no lines, and Config then returns the defaults.
    std::ifstream f(ini);
    std::string line, section;
    while (std::getline(f, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      const size_t eq = line.find('=');
      // Only keys under [SIM] count; lines without '=' and every other section are skipped.
      if (section != "SIM" || eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "Journal" && !value.empty()) c.Journal = value;
      if (key == "UniqueAmounts") c.UniqueAmounts = value == "1";
      // A value that is not a number reads as 0 through atoi, which turns random faults off.
      if (key == "Faults") c.Faults = std::atoi(value.c_str());
      if (key == "FaultSeed") c.FaultSeed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      if (key == "RefundsPerAmount") c.RefundsPerAmount = std::atoi(value.c_str());
      if (key == "Fault") c.Fault = value;
      if (key == "RefuseRefunds") c.RefuseRefunds = value == "1";
      if (key == "RefundAtMost") c.RefundAtMost = std::atoll(value.c_str());
    }
    return c;
  }
}

// One line of the journal, on disk before the answer leaves the terminal.
void Journal(const nlohmann::json& entry) {
  const std::string line = entry.dump() + "\n";
  // The journal is reopened in append mode for each entry, so concurrent writers add whole lines;
  // when the file cannot be opened, the entry is silently dropped.
  const int fd = ::open(Config().Journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Data is flushed to disk only after a complete write, so a short write is neither retried nor
  // synced.
  if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ::fdatasync(fd);
  ::close(fd);
}

// The books of earlier sessions, read back from the journal.
void Replay(TDualConnectorState& s) {
  // Rebuilds only the list of sales with their cancel and refund marks; the day's totals, TrxID
  // and PAN are not restored, so a new process starts its shift from zero.
  std::ifstream f(Config().Journal);
  std::string line;
  while (std::getline(f, line)) {
    // Parsing without exceptions turns a malformed or truncated line into a discarded value, which
    // the is_object test skips; entries for violations, faults and refusals have no "op" and are
    // ignored too.
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object()) continue;
    const std::string op = e.value("op", "");
    if (op == "sale") {
      tp::sim::TDCSale sale;
      sale.ReferenceNumber = e.value("rrn", "");
      sale.AuthorizationCode = e.value("auth", "");
      sale.Amount = e.value("amount", int64_t{0});
      s.Sales.push_back(sale);
      // Keeps NextRRN past the highest sequence replayed: a journaled seq of 1 makes it 2, so new
      // reference numbers never reuse old ones.
      s.NextRRN = std::max(s.NextRRN, e.value("seq", 0) + 1);
    } else if (op == "cancel" || op == "emergency") {
      for (auto& x : s.Sales)
        if (x.ReferenceNumber == e.value("rrn", "")) x.Cancelled = true;
    } else if (op == "return") {
      for (auto& x : s.Sales)
        if (x.ReferenceNumber == e.value("rrn", "")) x.Refunded += e.value("amount", int64_t{0});
    }
  }
}

TDualConnectorState& State() {
  // The state is built once per loaded library, on first use, and the journal replay happens at
  // that moment.
  static TDualConnectorState s = [] {
    TDualConnectorState state;
    Replay(state);
    return state;
  }();
  return s;
}

// These names become integer properties of each packet and kTextProps names become text
// properties; which list a name is in decides which setter checks its type.
const char* const kIntProps[] = {"CardEntryMode", "TrxID",           "TerminalTrxID",      "OperationCode",
                                 "Status",        "HostTrxID",       "CommandMode",        "CommandMode2",
                                 "CommandResult", "OrigOperation",   "ProcessingFlag",     "AdminCardEntryMode",
                                 "PINCodingMode", "CardWaitTimeout", "RecipientAddress"};
const char* const kTextProps[] = {
    "Amount",          "AdditionalAmount", "CurrencyCode",    "DateTimeHost",    "PAN",
    "CardExpiryDate",  "TRACK2",           "AuthorizationCode", "ReferenceNumber", "ResponseCodeHost",
    "PinBlock",        "TextResponse",     "TerminalDateTime", "TerminalID",      "MerchantID",
    "MAC",             "CashierRequest",   "CashierResponse", "CommodityCode",   "PaymentDetails",
    "ProviderCode",    "Acquirer",         "WorkKey",         "DebitAmount",     "DebitCount",
    "CreditAmount",    "CreditCount",      "VoidDebitAmount", "VoidDebitCount",  "VoidCreditAmount",
    "VoidCreditCount", "PinKey",           "AdminTrack2",     "AdminPinBlock",   "AdminPAN",
    "AdminCardExpiryDate", "FileData",     "AccountType",     "AdditionalData",  "ReceiptData",
    "DeviceSerNumber"};

class Packet;
// Maps PacketID to the live packet, so Exchange can resolve the numbers it is given; packets add
// themselves on construction and remove themselves on destruction.
std::map<int64_t, Packet*>& Packets() {
  static std::map<int64_t, Packet*> p;
  return p;
}
// The first packet gets id 1001, because the counter is pre-incremented.
int64_t g_next_packet = 1000;

void Violation(const std::string& what) {
  // A breach is kept in memory for the test and also journaled as {"violation": ...}, so it
  // survives a restart.
  State().Violations.push_back(what);
  Journal({{"violation", what}});
}

// With unique amounts, a money-moving operation of an amount already seen
// for the same kind is a repeat the bank would see.
// The journal is the record: earlier sessions count too.
void CheckRepeat(const std::string& kind, int64_t amount) {
  // Counts earlier journal entries of the same kind and amount, and it runs before the current
  // operation is journaled. With RefundsPerAmount=2, two earlier refunds of 50000 mean the third
  // one is reported; for sales, cancels and emergency cancels, a single earlier one is enough.
  const TConfig c = Config();
  if (!c.UniqueAmounts) return;
  // A RefundsPerAmount of 0 or less still allows one refund per amount.
  const int allowed = kind == "return" ? std::max(1, c.RefundsPerAmount) : 1;
  std::ifstream f(c.Journal);
  std::string line;
  int seen = 0;
  while (std::getline(f, line)) {
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("op", "") == kind && e.value("amount", int64_t{0}) == amount && ++seen >= allowed) {
      Violation("repeated " + kind + " of " + std::to_string(amount));
      return;
    }
  }
}

bool AllDigits(const std::string& s) {
  // An empty string is not all digits, so an empty Amount is reported as a breach.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

class Packet : public tp::automation::Dispatch {
 public:
  Packet() : id_(++g_next_packet) {
    // Registering in Packets() before anything else lets Exchange find this packet by the PacketID
    // its client reads.
    Packets()[id_] = this;
    ++State().LiveObjects;
    DefineProperty("PacketID", [this] { return Variant(id_); });
    for (const char* n : kIntProps) {
      const std::string name = n;
      // An unset integer property reads as 0, and an unset text property reads as an empty string.
      DefineProperty(name, [this, name] { return ints_.count(name) ? Variant(ints_[name]) : Variant(int32_t(0)); },
                     [this, name](const Variant& v) {
                       // A value of the wrong kind is recorded as a breach but still converted and
                       // stored, so the exchange carries on.
                       if (v.type() == tp::automation::VarType::Text) Violation("text given for integer " + name);
                       ints_[name] = v.ToInt32();
                     });
    }
    for (const char* n : kTextProps) {
      const std::string name = n;
      DefineProperty(name, [this, name] { return texts_.count(name) ? Variant(texts_[name]) : Variant(""); },
                     [this, name](const Variant& v) {
                       if (v.type() != tp::automation::VarType::Text) Violation("non-text given for " + name);
                       texts_[name] = v.ToText();
                     });
    }
  }
  ~Packet() override {
    Packets().erase(id_);
    --State().LiveObjects;
  }

  // Flattens the set properties into one JSON object, integers first and then texts; a property
  // that was never set is absent, and this is what Requests records for each exchange.
  nlohmann::json Record() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : ints_) j[k] = v;
    for (const auto& [k, v] : texts_) j[k] = v;
    return j;
  }
  bool HasInt(const std::string& n) const { return ints_.count(n) > 0; }
  bool HasText(const std::string& n) const { return texts_.count(n) > 0; }
  // Reads without inserting, unlike the property getters' operator[], so checks on a const packet
  // leave its set of properties unchanged.
  int32_t Int(const std::string& n) const { return ints_.count(n) ? ints_.at(n) : 0; }
  std::string Text(const std::string& n) const { return texts_.count(n) ? texts_.at(n) : std::string(); }
  void SetInt(const std::string& n, int32_t v) { ints_[n] = v; }
  void SetText(const std::string& n, const std::string& v) { texts_[n] = v; }

 private:
  int64_t id_;
  std::map<std::string, int32_t> ints_;
  std::map<std::string, std::string> texts_;
};

std::string Rubles(int64_t k) {
  char buf[64];
  // Splits kopecks into rubles and two-digit kopecks with a comma: 12345 gives "123,45".
  std::snprintf(buf, sizeof buf, "%lld,%02lld", static_cast<long long>(k / 100), static_cast<long long>(k % 100));
  return buf;
}

std::string Masked(const std::string& pan) {
  // Numbers of eight characters or fewer come back unchanged; longer ones keep their first four
  // and last four characters with asterisks between them, for example eight asterisks for sixteen
  // digits.
  return pan.size() <= 8 ? pan : pan.substr(0, 4) + std::string(pan.size() - 8, '*') + pan.substr(pan.size() - 4);
}

std::string Receipt(const std::string& title, const std::string& body) {
  const TDualConnectorState& s = State();
  // Builds the client copy and the cashier copy from the same title and body, followed by the card
  // owner and the card type taken from the state.
  return "0xDF^^" + title + "\r\n" + body + "\r\nКЛИЕНТ: " + s.CardOwner + "\r\n~0xDA^^" + title + "\r\n" + body +
         "\r\nКОПИЯ КАССИРА\r\n~0xDD^^" + s.CardOwner + "~0xDE^^" + s.CardType + "~0x4F^^A0000000031010~";
}

class Link : public tp::automation::Dispatch {
 public:
  Link() {
    ++State().LiveObjects;
    DefineMethod("InitResources", [this](const Args& a) {
      tp::automation::RequireArgs(a, 0, "InitResources");
      // A second InitResources is reported but still counts another open resource, and a single
      // FreeResources releases only one of them.
      if (init_) Violation("InitResources twice");
      init_ = true;
      ++State().OpenResources;
      return Variant(0);
    });
    DefineMethod("FreeResources", [this](const Args& a) {
      tp::automation::RequireArgs(a, 0, "FreeResources");
      if (!init_) Violation("FreeResources without InitResources");
      else --State().OpenResources;
      // The resources are marked free even after the breach, so a later FreeResources reports it
      // again.
      init_ = false;
      return Variant(0);
    });
    DefineMethod("SetChannelTerminalParam", [this](const Args& a) {
      tp::automation::RequireArgs(a, 6, "SetChannelTerminalParam");
      if (!init_) Violation("SetChannelTerminalParam before InitResources");
      // Port and baud are stored only here; port_ starts at -1, so an Exchange without this call
      // ends with error 4.
      port_ = a[0].ToInt32();
      baud_ = a[1].ToInt32();
      // The other four arguments must be exactly 8, 0, 2 and 0.
      if (a[2].ToInt32() != 8 || a[3].ToInt32() != 0 || a[4].ToInt32() != 2 || a[5].ToInt32() != 0)
        Violation("SetChannelTerminalParam constants");
      channel_ = true;
      return Variant(0);
    });
    DefineMethod("Exchange", [this](const Args& a) { return Exchange(a); });
    DefineProperty("ErrorCode", [this] { return Variant(error_); });
    DefineProperty("ErrorDescription", [this] { return Variant(error_text_); });
  }
  ~Link() override {
    // Giving up a link that still holds its resources is a breach; OpenResources is still brought
    // back down so the counter stays balanced.
    if (init_) {
      Violation("link released with its resources held");
      --State().OpenResources;
    }
    --State().LiveObjects;
  }

 private:
  Variant Exchange(const Args& a) {
    tp::automation::RequireArgs(a, 3, "Exchange");
    // Both packets are looked up by their PacketID numbers, and an unknown number fails as a type
    // mismatch before anything is recorded.
    auto req_it = Packets().find(a[0].ToInt64());
    auto resp_it = Packets().find(a[1].ToInt64());
    if (req_it == Packets().end() || resp_it == Packets().end())
      throw tp::automation::Error(tp::automation::ErrorCode::TypeMismatch, "Exchange: not a packet");
    Packet& req = *req_it->second;
    Packet& resp = *resp_it->second;
    TDualConnectorState& s = State();
    // The request, its time-out, port and baud are recorded before any checks, so a test sees even
    // exchanges that go on to fail or throw.
    s.Requests.push_back(req.Record());
    s.Timeouts.push_back(a[2].ToInt32());
    s.Port = port_;
    s.Baud = baud_;
    if (!init_ || !channel_) Violation("Exchange before InitResources and SetChannelTerminalParam");
    if (a[2].ToInt32() <= 0) Violation("Exchange time-out not positive");
    Check(req);
    const int32_t op = req.Int("OperationCode");
    tp::sim::TDCScript script;
    auto sit = s.Scripts.find(op);
    // Scripts for one operation code are used one per exchange in FIFO order; once the queue is
    // empty, the terminal decides on its own.
    if (sit != s.Scripts.end() && !sit->second.empty()) {
      script = sit->second.front();
      sit->second.pop_front();
    }
    // A scripted throw comes before the error code, faults and serving, so the books are left
    // unchanged.
    if (script.Throw) throw std::runtime_error("Связь с сервером DualConnector потеряна");
    // Random or fixed faults apply only when no error or status is scripted and a real port was
    // set.
    if (script.ErrorCode == 0 && script.Status < 0 && port_ > 0 && Fault(req, resp)) return Variant(0);
    error_ = script.ErrorCode;
    error_text_ = script.ErrorDescription;
    // A port of 0 or less answers error 4 unless the script already chose an error.
    if (port_ <= 0 && error_ == 0) {
      error_ = 4;
      error_text_ = "Ошибка открытия порта";
    }
    if (error_ != 0) {
      // With Acted set, the terminal changes its books and journal through a scratch packet, while
      // the caller's response packet stays untouched and only the error is reported.
      if (script.Acted) {
        Packet scratch;
        Serve(req, scratch, tp::sim::TDCScript());
      }
      return Variant(0);
    }
    error_text_ = "";
    // The bank refuses only refunds (code 29), only when RefuseRefunds is on, and only when the
    // script forces no status.
    Serve(req, resp, script, op == 29 && script.Status < 0 && Config().RefuseRefunds);
    // Overrides come after serving: integer JSON values set integer properties, strings set text,
    // and any other JSON value is stored as its dumped text.
    for (const auto& [k, v] : script.Override.items()) {
      if (v.is_number_integer())
        resp.SetInt(k, v.get<int32_t>());
      else
        resp.SetText(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    // A forced status and text replace what the terminal chose, but by then the books already
    // reflect the served outcome.
    if (script.Status >= 0) resp.SetInt("Status", script.Status);
    if (!script.TextResponse.empty()) resp.SetText("TextResponse", script.TextResponse);
    return Variant(0);
  }

  // A fault injected at random into an exchange that moves money; false
  // when this exchange runs as usual.
  bool Fault(const Packet& req, Packet& resp) {
    const TConfig c = Config();
    const int32_t op = req.Int("OperationCode");
    // Only sale (1), cancel (4), refund (29) and emergency cancel (53) can fault.
    if (!(op == 1 || op == 4 || op == 29 || op == 53)) return false;
    static const char* const kinds[] = {"timeout before", "timeout after", "link before", "link after",
                                        "status 0 done",  "status 0 not done", "broken after"};
    std::string kind = c.Fault;
    if (!kind.empty()) {
      if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds)) {
        Violation("unknown fault " + kind);
        return false;
      }
    } else {
      if (c.Faults <= 0) return false;
      // The generator is seeded only once per loaded library, from the first call's seed and
      // journal length; later changes to FaultSeed in the ini file have no effect until a reload.
      static std::mt19937 rnd = [&c] {
        std::ifstream f(c.Journal);
        unsigned lines = 0;
        for (std::string l; std::getline(f, l);) ++lines;
        return std::mt19937(c.FaultSeed * 7919u + lines);
      }();
      // With Faults=10, the draws 0 to 9 out of 100 fault, which is ten percent; a second draw
      // then picks one of the seven kinds.
      if (static_cast<int>(rnd() % 100) >= c.Faults) return false;
      kind = kinds[rnd() % 7];
    }
    // Each "after" kind and "status 0 done" mean that the terminal really carries out the
    // operation.
    const bool done = kind.find("after") != std::string::npos || kind == "status 0 done";
    State().Faults[kind]++;
    Journal({{"fault", kind}, {"code", op}, {"done", done}});
    if (done) {
      // The terminal acts; its answer is lost, or says nothing definite.
      Packet scratch;
      // Only "status 0 done" serves into the caller's packet; the other kinds that act serve into
      // scratch, so their answer is lost while the books change.
      Serve(req, kind == "status 0 done" ? resp : scratch, tp::sim::TDCScript());
      if (kind == "status 0 done") {
        resp.SetInt("Status", 0);
        resp.SetText("TextResponse", "");
      }
    } else if (kind == "status 0 not done") {
      // The caller sees status 0 with nothing else filled in, and the books are not touched.
      resp.SetInt("OperationCode", op);
      resp.SetInt("Status", 0);
    }
    // "broken after" throws only after the operation has been served and journaled.
    if (kind == "broken after") throw std::runtime_error("Связь с сервером DualConnector потеряна");
    // Time-out kinds report error 1 and link kinds report error 3; both "status 0" kinds report no
    // error.
    error_ = kind.rfind("timeout", 0) == 0 ? 1 : kind.rfind("link", 0) == 0 ? 3 : 0;
    error_text_ = error_ == 1 ? "Таймаут ожидания ответа" : error_ == 3 ? "Ошибка связи с терминалом" : "";
    return true;
  }

  void Check(const Packet& req) {
    // Every code outside this table is a breach here and is answered with status 53 by Serve.
    static const std::map<int32_t, const char*> ops = {{1, "sale"},    {4, "cancel"},  {26, "check"},
                                                       {29, "return"}, {53, "emergency"}, {59, "close"},
                                                       {63, "report"}};
    const int32_t op = req.Int("OperationCode");
    if (!ops.count(op)) Violation("unknown OperationCode " + std::to_string(op));
    if (req.Text("TerminalID").empty()) Violation("no TerminalID");
    if (req.Int("CardEntryMode") != 3) Violation("CardEntryMode is not 3");
    const std::string dt = req.Text("TerminalDateTime");
    // TerminalDateTime must be exactly 14 digits.
    if (dt.size() != 14 || !AllDigits(dt)) Violation("TerminalDateTime '" + dt + "'");
    if (req.HasText("Amount")) {
      if (!AllDigits(req.Text("Amount"))) Violation("Amount '" + req.Text("Amount") + "'");
      if (req.Text("CurrencyCode") != "643") Violation("Amount without CurrencyCode 643");
    }
    // Every operation that moves money must carry an Amount, which must be all digits with
    // CurrencyCode 643.
    if ((op == 1 || op == 4 || op == 29 || op == 53) && !req.HasText("Amount")) Violation("no Amount");
    if (op == 63 && !req.HasInt("CommandMode2")) Violation("report without CommandMode2");
  }

  // bank_refuses: the bank declines the refund ("RefuseRefunds").
  void Serve(const Packet& req, Packet& resp, const tp::sim::TDCScript& script, bool bank_refuses = false) {
    TDualConnectorState& s = State();
    const int32_t op = req.Int("OperationCode");
    // An Amount that is missing or not all digits counts as 0.
    int64_t amount = req.HasText("Amount") && AllDigits(req.Text("Amount")) ? std::stoll(req.Text("Amount")) : 0;
    // The bank may approve a refund for less than asked.
    if (const int64_t most = Config().RefundAtMost; op == 29 && most > 0) amount = std::min(amount, most);
    resp.SetInt("OperationCode", op);
    resp.SetText("TerminalID", req.Text("TerminalID"));
    resp.SetText("TerminalDateTime", req.Text("TerminalDateTime"));
    resp.SetInt("TerminalTrxID", req.Int("TerminalTrxID"));
    resp.SetText("DateTimeHost", req.Text("TerminalDateTime"));
    resp.SetText("MerchantID", s.MerchantID);
    resp.SetText("DeviceSerNumber", "SIM-0001");
    int32_t status = 1;
    std::string text = "ОДОБРЕНО";
    const bool card_op = op == 1 || op == 4 || op == 29 || op == 53;
    if (card_op) {
      // What a card read gives the terminal; never to be kept by a client.
      resp.SetText("TRACK2", s.CardPAN + "=29122011234567890");
      resp.SetText("PinBlock", "9F1C4A7E22B0D3F1");
      resp.SetText("MAC", "A1B2C3D4E5F60718");
      resp.SetText("WorkKey", "00112233445566778899AABBCCDDEEFF");
      resp.SetText("PinKey", "FFEEDDCCBBAA99887766554433221100");
      resp.SetText("PAN", s.CardPAN);
      resp.SetText("CardExpiryDate", "2912");
      resp.SetInt("CardEntryMode", 1);
      resp.SetInt("CardWaitTimeout", 60);
      resp.SetText("CurrencyCode", "643");
      resp.SetText("Amount", std::to_string(amount));
    }
    // A script that forces any status other than 1 stands for a refusal: the receipt is still
    // built, but the books and journal stay unchanged.
    const bool forced_refusal = script.Status >= 0 && script.Status != 1;
    std::string body;
    switch (op) {
      case 1: {
        body = "ОПЛАТА\r\nКАРТА " + s.CardType + "\r\n" + Masked(s.CardPAN) + "\r\nСУММА: " + Rubles(amount) + " RUB";
        if (!forced_refusal) {
          tp::sim::TDCSale sale;
          sale.TrxID = req.Int("TerminalTrxID");
          char rrn[16];
          // With NextRRN=1, the reference number is "000000000001"; NextRRN then becomes 2, so the
          // auth code is "A100002", HostTrxID is 5002 and the journaled seq is 1.
          std::snprintf(rrn, sizeof rrn, "%012d", s.NextRRN++);
          sale.ReferenceNumber = rrn;
          sale.AuthorizationCode = "A" + std::to_string(100000 + s.NextRRN);
          sale.PAN = s.CardPAN;
          sale.Amount = amount;
          s.Sales.push_back(sale);
          // The repeat check runs before this sale is journaled, so it sees only the earlier ones.
          CheckRepeat("sale", amount);
          Journal({{"op", "sale"}, {"amount", amount}, {"rrn", sale.ReferenceNumber}, {"auth", sale.AuthorizationCode},
                   {"seq", s.NextRRN - 1}});
          s.DayDebit += amount;
          ++s.DayCount;
          ++s.DayDebitCount;
          resp.SetText("ReferenceNumber", sale.ReferenceNumber);
          resp.SetText("AuthorizationCode", sale.AuthorizationCode);
          resp.SetText("ResponseCodeHost", "00");
          resp.SetInt("HostTrxID", 5000 + s.NextRRN);
        } else {
          resp.SetText("ResponseCodeHost", "05");
          text = "ОТКАЗ";
        }
        break;
      }
      case 4:
      case 29: {
        body = std::string(op == 4 ? "ОТМЕНА" : "ВОЗВРАТ") + "\r\n" + Masked(s.CardPAN) + "\r\nСУММА: " + Rubles(amount) +
               " RUB";
        tp::sim::TDCSale* sale = nullptr;
        // A cancel or refund must match both the reference number and the auth code, and the last
        // matching sale wins.
        for (auto& x : s.Sales)
          if (x.ReferenceNumber == req.Text("ReferenceNumber") && x.AuthorizationCode == req.Text("AuthorizationCode"))
            sale = &x;
        // A sale already reversed, or refunded beyond its amount, is money
        // given back twice: the bank refuses, and the desk asked for it (a
        // refusal scripted for the request stands for the bank's).
        if (sale && (sale->Cancelled || amount > sale->Amount - sale->Refunded)) {
          if (!forced_refusal)
            Violation(std::string(op == 4 ? "cancel" : "refund") + " of " + sale->ReferenceNumber + " for " +
                    std::to_string(amount) + " after " + (sale->Cancelled ? "its cancel" : "its refunds"));
          sale = nullptr;
        }
        if (!sale) {
          status = 16;
          text = "ТРАНЗАКЦИЯ НЕ НАЙДЕНА";
        } else if (bank_refuses) {
          status = 16;
          text = "ОТКАЗ";
          resp.SetText("ResponseCodeHost", "05");
          Journal({{"refused", "return"}, {"amount", amount}, {"rrn", sale->ReferenceNumber}});
        } else if (!forced_refusal) {
          // A cancel marks the sale, and a refund adds to its refunded sum; both add to DayCredit.
          if (op == 4) sale->Cancelled = true;
          if (op == 29) sale->Refunded += amount;
          CheckRepeat(op == 4 ? "cancel" : "return", amount);
          Journal({{"op", op == 4 ? "cancel" : "return"}, {"amount", amount}, {"rrn", sale->ReferenceNumber}});
          s.DayCredit += amount;
          ++s.DayCount;
          ++(op == 4 ? s.DayVoidDebitCount : s.DayCreditCount);
          resp.SetText("ReferenceNumber", sale->ReferenceNumber);
          resp.SetText("AuthorizationCode", sale->AuthorizationCode);
          resp.SetText("ResponseCodeHost", "00");
        }
        break;
      }
      case 53: {
        // An emergency cancel always targets only the most recent sale and needs its exact amount;
        // it changes DayCredit but not DayCount or the per-kind counts.
        tp::sim::TDCSale* sale = s.Sales.empty() ? nullptr : &s.Sales.back();
        if (!sale || sale->Cancelled || sale->Amount != amount) {
          status = 16;
          text = "НЕТ ОПЕРАЦИИ ДЛЯ ОТМЕНЫ";
        } else if (!forced_refusal) {
          sale->Cancelled = true;
          CheckRepeat("emergency", amount);
          Journal({{"op", "emergency"}, {"amount", amount}, {"rrn", sale->ReferenceNumber}});
          s.DayCredit += amount;
          resp.SetText("ReferenceNumber", sale->ReferenceNumber);
          resp.SetText("AuthorizationCode", sale->AuthorizationCode);
          resp.SetText("ResponseCodeHost", "00");
        }
        body = "АВТООТМЕНА\r\n" + Masked(s.CardPAN) + "\r\nСУММА: " + Rubles(amount) + " RUB";
        break;
      }
      case 59:
        // The day's counts are reported before they are reset, and the total is debit minus
        // credit.
        body = "ЗАКРЫТИЕ СМЕНЫ\r\nОПЕРАЦИЙ: " + std::to_string(s.DayCount) + "\r\nИТОГО: " +
               Rubles(s.DayDebit - s.DayCredit) + " RUB";
        resp.SetText("DebitCount", std::to_string(s.DayDebitCount));
        resp.SetText("CreditCount", std::to_string(s.DayCreditCount));
        resp.SetText("VoidDebitCount", std::to_string(s.DayVoidDebitCount));
        resp.SetText("VoidCreditCount", "0");
        // A forced refusal reports the totals but keeps them and the shift count unchanged.
        if (!forced_refusal) {
          s.DayDebit = s.DayCredit = 0;
          s.DayCount = 0;
          s.DayDebitCount = s.DayCreditCount = s.DayVoidDebitCount = 0;
          ++s.Shifts;
        }
        resp.SetText("ResponseCodeHost", "00");
        break;
      case 63:
        // CommandMode2 20 gives the short report, 21 the full report, and any other value a
        // receipt copy.
        body = req.Int("CommandMode2") == 20   ? "КРАТКИЙ ОТЧЕТ\r\nОПЕРАЦИЙ: " + std::to_string(s.DayCount)
               : req.Int("CommandMode2") == 21 ? "ПОЛНЫЙ ОТЧЕТ\r\nОПЕРАЦИЙ: " + std::to_string(s.DayCount)
                                               : "КОПИЯ ЧЕКА";
        break;
      case 26:
        body = "ПРОВЕРКА СВЯЗИ\r\nСВЯЗЬ УСТАНОВЛЕНА";
        break;
      default:
        status = 53;
        text = "НЕИЗВЕСТНАЯ ОПЕРАЦИЯ";
        break;
    }
    resp.SetInt("Status", status);
    resp.SetText("TextResponse", text);
    // Any status other than 1 gives a refusal title on the receipt.
    resp.SetText("ReceiptData", Receipt(status == 1 ? "ТЕРМИНАЛ SIM-0001" : "ОТКАЗ", body));
  }

  bool init_ = false;
  bool channel_ = false;
  int32_t port_ = -1;
  int32_t baud_ = -1;
  int32_t error_ = 0;
  std::string error_text_;
};

// The lock covers only creating objects through the factory; the calls on those objects run
// outside it.
std::mutex g_lock;

}  // namespace

TP_AUTOMATION_FACTORY(name) {
  std::lock_guard lock(g_lock);
  if (tp::automation::SameName(name, "DualConnector.DCLink")) return new Link;
  if (tp::automation::SameName(name, "DualConnector.SAPacket")) return new Packet;
  return nullptr;
}

// Returns the same static state the objects use; calling it first triggers the journal replay.
extern "C" __attribute__((visibility("default"))) tp::sim::TDualConnectorState* DualConnectorState() {
  return &State();
}
