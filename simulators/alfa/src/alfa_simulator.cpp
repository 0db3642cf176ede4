/*
 * Simulates a fiscal register on a pseudo-terminal. The constructor starts a thread running Run,
 * which reads the master side in 20 ms slices and feeds the bytes to the alfawire request reader;
 * presence checks get the configured answer byte, broken frames and stray bytes become violations,
 * and complete requests go to Handle. Handle, holding mu_, decodes the fields, checks checksum and
 * password, applies an injected fault or carries out the command against the Impl state, and
 * journals it. It then releases the lock and calls Reply, which builds the frame and applies the
 * fault's distortions. Every public setter and getter takes the same mutex, so a test thread can
 * read state while commands are served; the destructor sets stop_ and joins.
 */
#include "alfasim/alfa_simulator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "alfa_wire.h"
#include "platform/codepage.h"

namespace tp::sim {
namespace {

using alfawire::kFS;
using SysClock = std::chrono::system_clock;

// Device error codes the simulator answers.
enum : int {
  // Codes as they go on the wire; Reply prints them as two hex digits, so kShiftOver24 (10) is
  // sent as "0A".
  kOk = 0, kBadState = 1, kBadCommand = 2, kBadFormat = 3, kBadPassword = 6, kBadChecksum = 7,
  kShiftOver24 = 10, kNegative = 14, kCloseShiftFirst = 15
};

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "123.45" with exactly `decimals` decimals, into units of 10^-decimals.
bool ParseFixed(const std::string& s, int decimals, int64_t* out) {
  const size_t dot = s.find('.');
  // A dot and exactly `decimals` digits after it are required: "123.45" with 2 decimals gives
  // 12345, while "123.4", "123" and ".45" fail, and a minus sign fails IsDigits. The whole part is
  // capped at 12 digits, so the joined digits stay within int64 for stoll.
  if (dot == std::string::npos || s.size() - dot - 1 != static_cast<size_t>(decimals)) return false;
  const std::string whole = s.substr(0, dot), frac = s.substr(dot + 1);
  if (!IsDigits(whole) || !IsDigits(frac) || whole.size() > 12) return false;
  *out = std::stoll(whole + frac);
  return true;
}

// The sign is printed on its own, so -5 kopecks comes out as "-0.05" and not with the sign on the
// fraction.
std::string Kop(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", v < 0 ? "-" : "", static_cast<long long>(std::llabs(v) / 100),
                static_cast<long long>(std::llabs(v) % 100));
  return buf;
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  // Uppercase, two characters per byte, high nibble first.
  for (uint8_t c : b) s += {k[c >> 4], k[c & 15]};
  return s;
}

void PutLE(std::vector<uint8_t>& b, uint64_t v, int n) {
  // Writes the low n bytes least significant first: v = 0x0102 with n = 4 appends 02 01 00 00.
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::tm Local(SysClock::time_point t) {
  const std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

// Which fields of a command are texts from people (OEM code page), counted from 0.
bool OemField(const std::string& code, size_t i) {
  // Handle decodes these fields from the OEM code page and every other field from ANSI before
  // journaling.
  return (code == "42" && i == 0) || (code == "40" && i == 0) || (code == "30" && i == 2) ||
         ((code == "54" || code == "20" || code == "21") && i == 0) || (code == "12" && i == 2);
}

}  // namespace

// The state that commands change, guarded by mu_; reader and last_byte are used only by the Run
// thread.
struct TAlfaSimulator::Impl {
  Options opt;
  TAlfaState st;
  std::map<std::string, TAlfaFault> faults;
  // nullopt means the presence check gets no answer at all.
  std::optional<char> ping_answer = alfawire::kACK;
  int printer = 0;
  // Command 11 sends these bytes back as stored, and command 12 stores its raw field unconverted.
  std::map<std::pair<int, int>, std::string> settings;  // OEM bytes
  std::map<int, std::string> params;
  // Set by command 14; Now adds it, so date reads, FN timestamps and the 24-hour check all follow
  // the register's clock.
  SysClock::duration clock_offset{};
  SysClock::time_point shift_opened{};
  std::vector<TAlfaCommand> journal;
  std::vector<std::string> violations;
  int requests = 0;
  alfawire::TRequestReader reader;
  // The time of the last bytes received, which Run uses to abandon a frame left unfinished.
  std::chrono::steady_clock::time_point last_byte{};
  // The open document.
  int doc_type = 0;  // command 30's type
  int64_t doc_total = 0;
  // Payments of the open receipt in kopecks, indexed by payment type 0 to 4, where 0 is cash.
  int64_t paid[5] = {};
  int items = 0;
  std::string customer;

  SysClock::time_point Now() const { return SysClock::now() + clock_offset; }
  // The check runs only while a shift is open, and AgeShift moves shift_opened back, so
  // AgeShift(24) makes it true at once.
  bool Over24() const { return st.shift_open && Now() - shift_opened >= std::chrono::hours(24); }
  // The customer is left as it is; opening a document with command 30 clears it.
  void ResetDoc() {
    st.open_mode = 0;
    doc_type = 0;
    doc_total = 0;
    for (auto& p : paid) p = 0;
    items = 0;
  }
  // Documents are numbered from 1 by position, and the sign is derived from the number: document 3
  // gets 1000000000 + 3 × 7919 = 1000023757.
  uint32_t AddFN(uint8_t type, uint8_t op, int64_t amount) {
    TAlfaFNDocument d;
    d.number = static_cast<uint32_t>(st.fn_documents.size() + 1);
    d.type = type;
    d.operation = op;
    d.amount = amount;
    d.sign = 1000000000u + d.number * 7919u;
    d.shift = st.shift_number;
    st.fn_documents.push_back(d);
    return d.number;
  }
};

TAlfaSimulator::TAlfaSimulator() : TAlfaSimulator(Options()) {}

TAlfaSimulator::TAlfaSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->st.cash = impl_->opt.cash;
  impl_->settings[{1, 0}] = "0";
  impl_->settings[{2, 0}] = "0";
  impl_->settings[{86, 0}] = impl_->opt.line_width;
  for (int i = 1; i <= 16; ++i) impl_->settings[{50, i}] = platform::Utf8ToOem("Отдел " + std::to_string(i));
  impl_->params[1] = "MSTAR-TK.1";
  impl_->params[2] = impl_->opt.firmware_build;
  impl_->params[3] = "7701234567  ";
  impl_->params[4] = "0000000001012345";
  impl_->params[14] = std::to_string(impl_->opt.ffd_code);
  // The thread starts last, after the settings and parameters are in place, because Run begins
  // serving at once.
  thread_ = std::thread([this] { Run(); });
}

TAlfaSimulator::~TAlfaSimulator() {
  // Run checks stop_ after each 20 ms read, so the join returns quickly, and it finishes before
  // impl_ and pty_ are destroyed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TAlfaSimulator::InjectFault(const std::string& code, const TAlfaFault& fault) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->faults[code] = fault;
}

void TAlfaSimulator::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  impl_->faults.clear();
}

void TAlfaSimulator::SetPingAnswer(std::optional<char> answer) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->ping_answer = answer;
}

void TAlfaSimulator::SetPrinterStatus(int digit) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->printer = digit;
}

void TAlfaSimulator::SetSetting(int table, int index, const std::string& utf8) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->settings[{table, index}] = platform::Utf8ToOem(utf8);
}

void TAlfaSimulator::SetParameter(int param, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->params[param] = value;
}

void TAlfaSimulator::AgeShift(int hours) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->shift_opened -= std::chrono::hours(hours);
}

void TAlfaSimulator::AddFNDocument(uint8_t type, const std::string& hex_data) {
  std::lock_guard<std::mutex> l(mu_);
  impl_->AddFN(type, 0, 0);
  // The stored hex goes under parameter 1000 + document number; command BB answers it in place of
  // a built record, and command 02 hides parameters from 1000 up.
  impl_->params[1000 + static_cast<int>(impl_->st.fn_documents.size())] = hex_data;
}

TAlfaState TAlfaSimulator::State() const {
  std::lock_guard<std::mutex> l(mu_);
  TAlfaState s = impl_->st;
  // Commands never update the stored flag, so it is worked out from the clock at the moment of the
  // call.
  s.shift_over_24 = impl_->Over24();
  return s;
}

std::vector<TAlfaCommand> TAlfaSimulator::Journal() const {
  std::lock_guard<std::mutex> l(mu_);
  return impl_->journal;
}

void TAlfaSimulator::ClearJournal() {
  std::lock_guard<std::mutex> l(mu_);
  impl_->journal.clear();
}

std::vector<TAlfaCommand> TAlfaSimulator::Served(const std::string& code) const {
  std::vector<TAlfaCommand> out;
  // Works on Journal's copy, so the lock is held only while copying.
  for (auto& c : Journal())
    if (c.code == code) out.push_back(c);
  return out;
}

std::vector<std::string> TAlfaSimulator::Violations() const {
  std::lock_guard<std::mutex> l(mu_);
  return impl_->violations;
}

int TAlfaSimulator::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return impl_->requests;
}

void TAlfaSimulator::Run() {
  // A request is written in one go; a frame still unfinished after this long
  // of silence will never be finished.
  constexpr auto kQuiet = std::chrono::seconds(2);
  std::vector<alfawire::TWireEvent> events;
  while (!stop_) {
    // The 20 ms timeout bounds how long a stop request waits.
    const std::string got = pty_.Read(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    events.clear();
    if (!got.empty()) {
      impl_->last_byte = now;
      impl_->reader.Feed(got, &events);
    } else {
      // An empty read tells the reader that a pause has passed; a frame still open more than
      // kQuiet after its last byte is abandoned, and that emits its events.
      impl_->reader.Pause(&events);
      if (impl_->reader.InFrame() && now - impl_->last_byte > kQuiet) impl_->reader.Abandon(&events);
    }
    for (auto& ev : events) {
      switch (ev.kind) {
        case alfawire::TWireEvent::Ping: {
          std::optional<char> answer;
          {
            std::lock_guard<std::mutex> l(mu_);
            ++impl_->requests;
            // The answer is read under the lock but written after it is released.
            answer = impl_->ping_answer;
          }
          if (answer) pty_.Write(std::string(1, *answer));
          break;
        }
        case alfawire::TWireEvent::Request:
          Handle(ev.request);
          break;
        case alfawire::TWireEvent::Broken:
        case alfawire::TWireEvent::Stray: {
          std::lock_guard<std::mutex> l(mu_);
          // A broken frame counts as a request and stray bytes do not; both record their violation
          // text.
          if (ev.kind == alfawire::TWireEvent::Broken) ++impl_->requests;
          impl_->violations.push_back(ev.violation);
          break;
        }
      }
    }
  }
}

void TAlfaSimulator::Handle(const alfawire::TRequest& req) {
  // The lock covers every state change and the journal, and it is released before each Reply,
  // because a reply may sleep for a fault and State or Journal calls from test threads would block
  // that long.
  std::unique_lock<std::mutex> l(mu_);
  Impl& m = *impl_;
  ++m.requests;
  const uint8_t id = req.id;
  const std::string& code = req.code;
  const std::vector<std::string>& raw = req.fields;
  for (const auto& v : req.violations) m.violations.push_back(v);
  TAlfaCommand entry;
  entry.code = code;
  for (size_t i = 0; i < raw.size(); ++i)
    entry.fields.push_back(OemField(code, i) ? platform::OemToUtf8(raw[i]) : platform::AnsiToUtf8(raw[i]));
  // Checksum and password refusals come before the fault lookup, so a fault injected for that code
  // is not used up by them.
  if (!req.checksum_ok) {
    entry.error = kBadChecksum;
    m.journal.push_back(entry);
    l.unlock();
    Reply(id, code, kBadChecksum, "", nullptr);
    return;
  }
  if (req.password != m.opt.password) {
    entry.error = kBadPassword;
    m.journal.push_back(entry);
    l.unlock();
    Reply(id, code, kBadPassword, "", nullptr);
    return;
  }
  // A missing field reads as empty, so the validators, whose IsDigits rejects empty text, refuse
  // it just as they refuse an empty one.
  auto f = [&](size_t n) { return n < raw.size() ? raw[n] : std::string(); };
  auto bad = [&](const std::string& why) {
    m.violations.push_back("command " + code + ": " + why);
    return kBadFormat;
  };
  std::string data;
  int err = kOk;
  const bool over24 = m.Over24();
  // The tape file is opened and appended for each line.
  auto doc = [&](const std::string& line) {
    m.st.printed.push_back(line);
    if (!m.opt.tape_file.empty()) std::ofstream(m.opt.tape_file, std::ios::app) << line << '\n';
  };
  // The shift's figures as the X and Z reports print them: each operation's
  // total and its payment types, the cash put in and taken out, the drawer
  // and the takings (sales and purchase returns less purchases and sale
  // returns, as counters 3, 10, 9 and 4 tell them).
  auto shift_figures = [&] {
    static const char* const kTypes[5] = {"НАЛИЧНЫМИ", "ЭЛЕКТРОННЫМИ", "ТИП 3", "ТИП 4", "ТИП 5"};
    const struct {
      const char* name;
      const int64_t* sums;
    } ops[] = {{"ПРИХОД", m.st.sales},
               {"ВОЗВРАТ ПРИХОДА", m.st.sale_returns},
               {"РАСХОД", m.st.purchases},
               {"ВОЗВРАТ РАСХОДА", m.st.purchase_returns}};
    // Indexed like ops: sales, sale returns, purchases, purchase returns. With 10.00, 1.00, 3.00
    // and 2.00 in those, takings are 10.00 + 2.00 - 3.00 - 1.00 = 8.00.
    int64_t total[4] = {};
    for (int o = 0; o < 4; ++o) {
      for (int i = 0; i < 5; ++i) total[o] += ops[o].sums[i];
      doc(std::string(ops[o].name) + " " + Kop(total[o]));
      for (int i = 0; i < 5; ++i)
        if (ops[o].sums[i]) doc(std::string("  ") + kTypes[i] + " " + Kop(ops[o].sums[i]));
    }
    doc("ВНЕСЕНИЙ " + Kop(m.st.cash_in));
    doc("ВЫПЛАТ " + Kop(m.st.cash_out));
    doc("ЧЕКОВ " + std::to_string(m.st.receipts));
    doc("НАЛ. В КАССЕ " + Kop(m.st.cash));
    doc("ВЫРУЧКА " + Kop(total[0] + total[3] - total[2] - total[1]));
  };

  // An injected fault takes over the answer; a refusal changes nothing.
  std::optional<TAlfaFault> fault;
  if (auto it = m.faults.find(code); it != m.faults.end()) {
    fault = it->second;
    // A positive count goes down on each hit and the fault is removed at zero; with zero or less
    // it stays until ClearFaults.
    if (it->second.times > 0 && --it->second.times == 0) m.faults.erase(it);
  }

  // A fault's error answers in place of the command, so no state changes; faults without an error
  // let the command run and only alter the reply.
  if (fault && fault->error) {
    err = fault->error;
  } else if (code == "01") {
    const std::string n = f(0);
    auto five = [&](const int64_t* v) {
      std::string s = n + kFS;
      for (int i = 0; i < 5; ++i) s += Kop(v[i]) + kFS;
      return s;
    };
    // Counter 1 is the shift number, 3, 4, 9 and 10 are the five payment sums of an operation, and
    // 6 is a 0 followed by cash in and cash out.
    if (n == "1") data = n + kFS + std::to_string(m.st.shift_number) + kFS;
    else if (n == "3") data = five(m.st.sales);
    else if (n == "4") data = five(m.st.sale_returns);
    else if (n == "9") data = five(m.st.purchases);
    else if (n == "10") data = five(m.st.purchase_returns);
    else if (n == "6")
      data = n + kFS + std::to_string(0) + kFS + Kop(m.st.cash_in) + kFS + Kop(m.st.cash_out) + kFS;
    else err = bad("unknown counter " + n);
  } else if (code == "02") {
    const std::string p = f(0);
    if (!IsDigits(p)) {
      err = bad("parameter " + p);
    } else {
      const int n = std::stoi(p);
      std::string v;
      // 7 (drawer cash) and 8 (document count) are computed live; other parameters must be stored
      // and below 1000.
      if (n == 7) v = Kop(m.st.cash);
      else if (n == 8) v = std::to_string(m.st.doc_number);
      else if (m.params.count(n) && n < 1000) v = m.params[n];
      else err = bad("unknown parameter " + p);
      if (!err) data = p + kFS + v + kFS;
    }
  } else if (code == "04") {
    data = std::to_string(m.printer) + kFS;
  } else if (code == "05") {
    // Bit 4 is an open shift, 8 a shift over 24 hours, and 16 is always set. The high nibble of
    // the second field is 0 with no document, 1 with no items, 2 with items unpaid and 3 with some
    // payment; the low nibble is open_mode, so a paid receipt gives (3 << 4) | 2 = 50.
    const int flags = (m.st.shift_open ? 4 : 0) | (over24 ? 8 : 0) | 16;
    const int state = m.st.open_mode == 0 ? 0 : m.items > 0 ? (m.paid[0] + m.paid[1] + m.paid[2] + m.paid[3] + m.paid[4] > 0 ? 3 : 2) : 1;
    data = std::to_string(flags) + kFS + std::to_string((state << 4) | m.st.open_mode) + kFS;
  } else if (code == "11") {
    // An unknown address answers kBadFormat without recording a violation.
    if (!IsDigits(f(0)) || !IsDigits(f(1))) err = bad("setting address");
    else if (auto it = m.settings.find({std::stoi(f(0)), std::stoi(f(1))}); it != m.settings.end()) data = it->second + kFS;
    else err = kBadFormat;
  } else if (code == "12") {
    if (!IsDigits(f(0)) || !IsDigits(f(1))) err = bad("setting address");
    else m.settings[{std::stoi(f(0)), std::stoi(f(1))}] = f(2);
  } else if (code == "13") {
    const std::tm t = Local(m.Now());
    char d[48], h[48];
    std::snprintf(d, sizeof d, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    std::snprintf(h, sizeof h, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
    data = std::string(d) + kFS + h + kFS;
  } else if (code == "14") {
    // The date is DDMMYY in 20YY and the time is HHMMSS, read as local time. A target more than 24
    // hours past the current register time is refused with kShiftOver24; otherwise the offset is
    // taken from the real clock, so later reads run on from the target.
    if (f(0).size() != 6 || f(1).size() != 6 || !IsDigits(f(0)) || !IsDigits(f(1))) {
      err = bad("date or time");
    } else {
      std::tm t{};
      t.tm_mday = std::stoi(f(0).substr(0, 2));
      t.tm_mon = std::stoi(f(0).substr(2, 2)) - 1;
      t.tm_year = 100 + std::stoi(f(0).substr(4, 2));
      t.tm_hour = std::stoi(f(1).substr(0, 2));
      t.tm_min = std::stoi(f(1).substr(2, 2));
      t.tm_sec = std::stoi(f(1).substr(4, 2));
      t.tm_isdst = -1;
      const auto target = SysClock::from_time_t(std::mktime(&t));
      if (target - m.Now() > std::chrono::hours(24)) err = kShiftOver24;
      else m.clock_offset = target - SysClock::now();
    }
  } else if (code == "20") {
    if (m.st.open_mode) err = kBadState;
    else {
      ++m.st.doc_number;
      doc("X-ОТЧЕТ");
      shift_figures();
    }
  } else if (code == "21") {
    // A Z report needs an open shift and closes it, adding FN document type 5; the shift sums stay
    // until command 54 clears them.
    if (m.st.open_mode || !m.st.shift_open) err = kBadState;
    else {
      ++m.st.doc_number;
      m.AddFN(5, 0, 0);
      m.st.shift_open = false;
      doc("Z-ОТЧЕТ " + std::to_string(m.st.shift_number));
      shift_figures();
    }
  } else if (code == "54") {
    if (m.st.shift_open) err = kCloseShiftFirst;
    else {
      m.st.shift_open = true;
      ++m.st.shift_number;
      m.shift_opened = m.Now();
      for (auto* a : {m.st.sales, m.st.sale_returns, m.st.purchases, m.st.purchase_returns})
        for (int i = 0; i < 5; ++i) a[i] = 0;
      m.st.cash_in = m.st.cash_out = 0;
      m.st.receipts = 0;
      ++m.st.doc_number;
      m.AddFN(2, 0, 0);
      doc("ОТКРЫТИЕ СМЕНЫ " + std::to_string(m.st.shift_number));
    }
  } else if (code == "30") {
    const std::string t = f(0);
    // Types are single digits 1 to 7: 1 opens a non-fiscal document (mode 1) even without a shift;
    // 2, 3, 6 and 7 open fiscal receipts (mode 2); 4 and 5 open cash documents (mode 3), where 4
    // puts cash in and 5 takes it out when command 31 closes them.
    if (!IsDigits(t) || t.size() != 1 || t == "0" || t == "8" || t == "9") err = bad("document type " + t);
    else if (m.st.open_mode) err = kBadState;
    else {
      const int type = t[0] - '0';
      const bool fiscal = type == 2 || type == 3 || type == 6 || type == 7;
      if ((fiscal || type == 4 || type == 5) && !m.st.shift_open) err = kBadState;
      else if ((fiscal || type == 4 || type == 5) && over24) err = kShiftOver24;
      else {
        m.ResetDoc();
        m.doc_type = type;
        m.st.open_mode = type == 1 ? 1 : fiscal ? 2 : 3;
        m.customer.clear();
      }
    }
  } else if (code == "40") {
    // Prints the decoded text line in any open document; field 1 only has to be digits.
    if (!m.st.open_mode) err = kBadState;
    else if (!IsDigits(f(1))) err = bad("attribute");
    else doc(entry.fields[0]);
  } else if (code == "42") {
    int64_t qty = 0, price = 0;
    if (m.st.open_mode != 2) err = kBadState;
    else if (over24) err = kShiftOver24;
    else if (!ParseFixed(f(2), 3, &qty) || qty <= 0) err = bad("quantity " + f(2));
    else if (!ParseFixed(f(3), 2, &price)) err = bad("price " + f(3));
    else if (f(4).size() != 1 || f(4)[0] < '0' || f(4)[0] > '5') err = bad("tax " + f(4));
    else if (!IsDigits(f(6))) err = bad("department " + f(6));
    else if (platform::Utf8ToOem(entry.fields[0]).size() > 56) err = bad("name longer than 56");
    else {
      // price (kopecks) x quantity (thousandths), rounded half to even to kopecks
      const __int128 x = static_cast<__int128>(price) * qty;
      // For example 19.99 × 1.500 gives 1999 × 1500 = 2998500, so q = 2998 and r = 500 with q
      // even, which stays 2998; 0.01 × 1.500 gives q = 1 and r = 500 with q odd, which becomes 2.
      // The product is computed in __int128 because it can go past int64.
      int64_t q = static_cast<int64_t>(x / 1000), r = static_cast<int64_t>(x % 1000);
      if (r > 500 || (r == 500 && (q & 1))) ++q;
      m.doc_total += q;
      ++m.items;
      doc(entry.fields[0] + " " + f(2) + " x " + f(3));
    }
  } else if (code == "47") {
    int64_t amount = 0;
    if (m.st.open_mode != 2 || m.items == 0) err = kBadState;
    else if (f(0).size() != 1 || f(0)[0] < '0' || f(0)[0] > '4') err = bad("payment type " + f(0));
    else if (!ParseFixed(f(1), 2, &amount) || amount <= 0) err = bad("amount " + f(1));
    else {
      int64_t noncash = 0;
      for (int i = 1; i < 5; ++i) noncash += m.paid[i];
      if (f(0) != "0" && noncash + amount > m.doc_total) err = kBadFormat;  // no change from non-cash
      else m.paid[f(0)[0] - '0'] += amount;
    }
  } else if (code == "48") {
    int64_t amount = 0;
    if (m.st.open_mode != 3) err = kBadState;
    else if (!ParseFixed(f(1), 2, &amount) || amount <= 0) err = bad("amount " + f(1));
    else m.doc_total += amount;
  } else if (code == "31") {
    // Closing a non-fiscal document only counts it. A cash document needs a positive total, and
    // cash out may not exceed the drawer. A receipt needs items and payments covering the total.
    if (!m.st.open_mode) err = kBadState;
    else if (m.st.open_mode == 1) {
      ++m.st.doc_number;
      m.ResetDoc();
    } else if (m.st.open_mode == 3) {
      if (m.doc_total <= 0) err = kBadState;
      else if (m.doc_type == 5 && m.doc_total > m.st.cash) err = kNegative;
      else {
        if (m.doc_type == 4) m.st.cash += m.doc_total, m.st.cash_in += m.doc_total;
        else m.st.cash -= m.doc_total, m.st.cash_out += m.doc_total;
        ++m.st.doc_number;
        doc(std::string(m.doc_type == 4 ? "ВНЕСЕНИЕ " : "ВЫПЛАТА ") + Kop(m.doc_total));
        m.ResetDoc();
      }
    } else {
      int64_t total_paid = 0, noncash = 0;
      for (int i = 0; i < 5; ++i) total_paid += m.paid[i];
      for (int i = 1; i < 5; ++i) noncash += m.paid[i];
      if (m.items == 0 || total_paid < m.doc_total) err = kBadState;
      else {
        // This is the cash kept after change: a total of 10.00 paid with 20.00 cash gives 10.00
        // applied and prints a change of 10.00.
        const int64_t cash_applied = m.doc_total - noncash;
        // Receipt type 2 maps to sale (1), 6 to purchase (2), 3 to return of sale (3), and 7 to
        // return of purchase (4).
        const int op = m.doc_type == 2 ? 1 : m.doc_type == 6 ? 2 : m.doc_type == 3 ? 3 : 4;
        const bool cash_leaves = op == 2 || op == 3;
        // Purchases and sale returns pay cash out of the drawer, and are refused when the drawer
        // holds less than that.
        if (cash_leaves && cash_applied > m.st.cash) {
          err = kNegative;
        } else {
          int64_t* sums = op == 1 ? m.st.sales : op == 2 ? m.st.purchases : op == 3 ? m.st.sale_returns
                                                                                    : m.st.purchase_returns;
          sums[0] += cash_applied;
          for (int i = 1; i < 5; ++i) sums[i] += m.paid[i];
          m.st.cash += cash_leaves ? -cash_applied : cash_applied;
          ++m.st.doc_number;
          ++m.st.receipts;
          m.AddFN(3, static_cast<uint8_t>(op), m.doc_total);
          doc("ИТОГ " + Kop(m.doc_total) + (m.paid[0] > cash_applied ? " СДАЧА " + Kop(m.paid[0] - cash_applied) : ""));
          m.ResetDoc();
        }
      }
    }
  } else if (code == "32") {
    // Cancelling prints a line only when a document is open, adds no document number and is
    // accepted even with none open.
    if (m.st.open_mode) doc("ДОКУМЕНТ АННУЛИРОВАН");
    m.ResetDoc();
  } else if (code == "B0") {
    const std::tm t = Local(m.Now());
    char d[48], h[48];
    std::snprintf(d, sizeof d, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    std::snprintf(h, sizeof h, "%02d%02d00", t.tm_hour, t.tm_min);
    // Fourteen fields: the date with seconds forced to 00, and the ninth field is the FN document
    // count.
    const std::string fields[14] = {"0", "0", "0", "0", "0", d, h, "9999078900012345",
                                    std::to_string(m.st.fn_documents.size()), "0", "0", "010130", "0", "1"};
    for (const auto& s : fields) data += s + kFS;
  } else if (code == "B2") {
    data = std::string("0") + kFS + "0" + kFS + "0" + kFS + "0" + kFS + "010119" + kFS + "000000" + kFS;
  } else if (code == "B6") {
    if (!IsDigits(f(0))) err = bad("registration number");
    else data = std::string("0") + kFS + "0" + kFS + "0" + kFS + "0" + kFS + "1" + kFS;
  } else if (code == "B8") {
    // The address is stored raw, up to 64 bytes.
    if (f(0).size() > 64) err = bad("address longer than 64");
    else m.customer = f(0);
  } else if (code == "BB") {
    const std::string n = f(0);
    // Numbers run from 1 to the number of documents; anything else answers kBadFormat with no
    // violation.
    if (!IsDigits(n) || std::stoul(n) < 1 || std::stoul(n) > m.st.fn_documents.size()) err = kBadFormat;
    else {
      const TAlfaFNDocument& d = m.st.fn_documents[std::stoul(n) - 1];
      std::string hex;
      if (auto it = m.params.find(1000 + static_cast<int>(d.number)); it != m.params.end()) {
        hex = it->second;
      } else {
        const std::tm t = Local(m.Now());
        // The record is the current time (year since 2000, month, day, hour, minute), then the
        // number and sign as 4 little-endian bytes each; receipts add the operation byte and a
        // 5-byte amount, other types a 2-byte shift. That is 19 bytes (38 hex characters) for a
        // receipt and 15 bytes for the others.
        std::vector<uint8_t> b = {static_cast<uint8_t>(t.tm_year - 100), static_cast<uint8_t>(t.tm_mon + 1),
                                  static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour),
                                  static_cast<uint8_t>(t.tm_min)};
        PutLE(b, d.number, 4);
        PutLE(b, d.sign, 4);
        if (d.type == 3) {
          b.push_back(d.operation);
          PutLE(b, static_cast<uint64_t>(d.amount), 5);
        } else {
          PutLE(b, d.shift, 2);
        }
        hex = Hex(b);
      }
      data = std::to_string(d.type) + kFS + "0" + kFS + hex + kFS;
    }
  } else if (code == "BD" || code == "BF" || code == "C0") {
    // These commands only validate their number and answer no data.
    if (!IsDigits(f(0))) err = bad("number " + f(0));
  } else if (code == "C1") {
    const uint32_t n = static_cast<uint32_t>(m.st.fn_documents.size());
    // The count of documents and the sign of the last one, or 0 and 0 when there are none.
    data = std::to_string(n) + kFS + std::to_string(n ? m.st.fn_documents.back().sign : 0) + kFS;
  } else {
    err = kBadCommand;
    m.violations.push_back("unknown command " + code);
  }

  entry.error = err;
  m.journal.push_back(entry);
  if (!m.opt.journal_file.empty()) {
    std::ofstream out(m.opt.journal_file, std::ios::app);
    // Journal file line: code, error, then " | field" for each decoded field.
    out << code << ' ' << err;
    for (const auto& fld : entry.fields) out << " | " << fld;
    out << '\n';
  }
  l.unlock();
  // Data is dropped on an error; the fault points into the local optional, which lives through the
  // call.
  Reply(id, code, err, err ? std::string() : data, fault ? &*fault : nullptr);
}

void TAlfaSimulator::Reply(uint8_t id, const std::string& code, int error, const std::string& data,
                           const TAlfaFault* fault) {
  char e[3];
  // Only the low byte is sent, as two uppercase hex digits.
  std::snprintf(e, sizeof e, "%02X", error & 0xFF);
  // wrong_id answers with the next packet id, so the client sees a reply to a request it did not
  // send.
  std::string frame = alfawire::BuildReply(fault && fault->wrong_id ? alfawire::NextPacketId(id) : id, code + e + data);
  if (fault) {
    if (fault->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // The delay still applies to a silent fault, which then sends nothing.
    if (fault->silent) return;
    // The last character becomes '1' if it was '0' and '0' otherwise, so it always differs from
    // the built one.
    if (fault->bad_checksum) frame[frame.size() - 1] = frame.back() == '0' ? '1' : '0';
    // Raw bytes replace the built frame, but garbage and trailing still wrap them.
    if (!fault->raw.empty()) frame = fault->raw;
    frame = fault->garbage + frame + fault->trailing;
    if (fault->one_byte_chunks) {
      // One byte per write, 1 ms apart, so the client has to reassemble the reply from many reads.
      for (char c : frame) {
        pty_.Write(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return;
    }
  }
  pty_.Write(frame);
}

}  // namespace tp::sim
