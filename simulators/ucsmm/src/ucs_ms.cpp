// A stand-in for the UCS card micro module library. It reads its settings and
// script from the configuration file handed to eftp_create, keeps its books
// (login, transactions of the shift, script position) in "ucs_ms.state" and
// writes every command to "ucs_ms.journal", both beside that file. A command
// that breaks the module's format is refused (result 3) and written to the
// journal as a "VIOLATION" line.
//
// Configuration file (INI):
//   [SIM]    TerminalID=...   when set, commands must carry this id
//            UniqueAmounts=1  every sale and refund has its own amount: a
//                             second one of the same amount is a repeat
//            Faults=<percent> that share of the sales, refunds and cancels
//                             fails at random: the link lost before or after
//                             the terminal acted, an empty answer with or
//                             without the operation done, an unfinished
//                             sequence (10) after it acted; written to the
//                             journal as "FAULT <kind> <code>"
//            FaultSeed=<n>    the seed of that choice (with a count kept in
//                             the state)
//            Fault=<kind>     while set, every sale, refund and cancel fails
//                             with that fault ("lost before", "lost after",
//                             "empty done", "empty not done", "unfinished
//                             after"), journaled likewise; an unknown kind
//                             is a violation
//            RefundsPerAmount=<n>  with UniqueAmounts, up to n refunds may
//                             share one amount (1 by default)
//            RefundAtMost=<kopecks>  while set, the bank approves each refund
//                             for at most that amount: the answer, the slip
//                             and the books carry the amount given back
//            AuthAmount=<kind>  while set, the authorisation answer of each
//                             approved sale, refund and cancel names no
//                             amount: its amount field is "zero" (all
//                             zeros) or "blank" (spaces); the slip and the
//                             books carry the amount done; an unknown kind
//                             is a violation
//            NoSlips=1        the terminal prints its own slips: no answer
//                             carries slip lines
//   [SCRIPT] 1=<code> <action>, 2=..., applied in order to the next command
//            of that code. Actions: "refuse" (the bank declines),
//            "error C1,C2" (error answers), "status S" (login status),
//            "result N" (eftp_do answers N), "lines N" (N extra display lines),
//            "lost" (the terminal acts, then the link drops before the
//            answer is complete).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define UCS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

const char kEsc = 27;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::ifstream f(path);
  std::string line, section;
  while (std::getline(f, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) ini[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return ini;
}

bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string Hex2(size_t n) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(n));
  return b;
}

std::string Amount12(long long k) {
  char b[16];
  std::snprintf(b, sizeof b, "%012lld", k);
  return b;
}

struct TSession {
  std::string Dir, Config;
  std::map<std::string, std::map<std::string, std::string>> Ini;
  json State;
  std::deque<std::string> Lines;
  bool Started = false;
  bool Busy = false;
  int Result = 9;
  bool CutAnswer = false;
  std::string Tid;
  std::string Code;  // of the command being run

  std::string StateFile() const { return Dir + "ucs_ms.state"; }
  std::string JournalFile() const { return Dir + "ucs_ms.journal"; }

  void Load() {
    std::ifstream f(StateFile());
    State = json::parse(f, nullptr, false);
    if (!State.is_object()) State = json::object();
    if (!State.contains("trx")) State["trx"] = json::array();
    if (!State.contains("seq")) State["seq"] = 0;
    if (!State.contains("script_used")) State["script_used"] = 0;
    if (!State.contains("logged_in")) State["logged_in"] = false;
    if (!State.contains("need_upload")) State["need_upload"] = false;
    if (!State.contains("fault_n")) State["fault_n"] = 0;
  }
  // The books on disk after every command, whole (written aside, then
  // renamed), so a client killed at any moment finds them as they are.
  void Save() {
    const std::string temp = StateFile() + ".tmp", text = State.dump(1);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) std::rename(temp.c_str(), StateFile().c_str());
  }
  void Journal(const std::string& text) {
    const std::string line = text + "\n";
    const int fd = ::open(JournalFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ::fdatasync(fd);
    ::close(fd);
  }

  void Answer(const std::string& code, const std::string& data) {
    Lines.push_back(code + Tid + Hex2(data.size()) + data);
  }
  void Slip(const std::vector<std::string>& client, const std::vector<std::string>& cashier) {
    if (Ini["SIM"]["NoSlips"] == "1") return;
    for (const auto& l : client) Answer("32", "0" + l);
    Answer("32", "0\r");
    for (const auto& l : cashier) Answer("32", "1" + l);
  }

  // The next script step when it is for this command code: its action.
  std::string Step(const std::string& code) {
    const auto& script = Ini["SCRIPT"];
    const int used = State["script_used"].get<int>();
    auto it = script.find(std::to_string(used + 1));
    if (it == script.end()) return std::string();
    std::istringstream s(it->second);
    std::string c, action;
    s >> c;
    std::getline(s, action);
    if (c != code) return std::string();
    State["script_used"] = used + 1;
    return Trim(action);
  }

  void Auth(char type, const std::string& rrn, long long kopecks, const std::string& resp, const std::string& msg) {
    std::string amount = Amount12(kopecks);
    if (const std::string untold = Ini["SIM"]["AuthAmount"]; !untold.empty() && resp == "00" && Code != "20") {
      if (untold == "zero")
        amount = std::string(12, '0');
      else if (untold == "blank")
        amount = std::string(12, ' ');
      else
        Journal("VIOLATION unknown amount field " + untold);
    }
    const std::string data = std::string(1, type) + amount + "643" + "20261212" + "101530" + "MERCHANT0000001" + rrn +
                             resp + "A12345" + kEsc + "4276123456785678=2712" + kEsc + "**VISA**" + kEsc + msg + kEsc +
                             "extra";
    Answer("60", data);
  }

  // A fault drawn for a command that moves money: none, or its kind.
  std::string DrawFault(const std::string& code) {
    if (code != "10" && code != "14" && code != "1A") return std::string();
    static const char* const kinds[] = {"lost before", "lost after", "empty done", "empty not done", "unfinished after"};
    if (const std::string forced = Ini["SIM"]["Fault"]; !forced.empty()) {
      if (std::find(std::begin(kinds), std::end(kinds), forced) != std::end(kinds)) return forced;
      // A fault the stand-in cannot make: the series asked for nothing it knows.
      Journal("VIOLATION unknown fault " + forced);
      return std::string();
    }
    const int rate = std::atoi(Ini["SIM"]["Faults"].c_str());
    if (rate <= 0) return std::string();
    const unsigned long long n = State["fault_n"].get<unsigned long long>() + 1;
    State["fault_n"] = n;
    // splitmix64 of the seed and the count: the same series in every process.
    unsigned long long z = std::strtoull(Ini["SIM"]["FaultSeed"].c_str(), nullptr, 10) * 0x9E3779B97F4A7C15ULL + n;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if (static_cast<int>(z % 100) >= rate) return std::string();
    return kinds[(z >> 8) % 5];
  }

  // The command with a fault: the terminal acts or not, and the answer is
  // cut short, empty or unfinished.
  void RunWithFault(const std::string& cmd, const std::string& kind) {
    Journal("FAULT " + kind + " " + cmd.substr(0, 2));
    if (kind == "lost before") {
      Journal(cmd);
      Result = -1;
      return;
    }
    if (kind == "empty not done") {
      Journal(cmd);
      Result = 9;
      return;
    }
    Run(cmd);
    if (Result != 9) return;  // refused as malformed: no fault to add
    if (kind == "lost after") {
      // Some of the answer arrived, then the link went.
      Lines.resize(Lines.size() / 2);
      Result = -1;
    } else if (kind == "empty done") {
      Lines.clear();
    } else {
      Result = 10;
    }
  }

  void Violation(const std::string& what) {
    Journal("VIOLATION " + what);
    Result = 3;
  }

  void Run(const std::string& cmd) {
    Journal(cmd);
    Result = 9;
    if (cmd.size() < 14) return Violation("short command [" + cmd + "]");
    const std::string code = cmd.substr(0, 2), tid = cmd.substr(2, 10), len = cmd.substr(12, 2);
    Code = code;
    const std::string data = cmd.substr(14);
    Tid = tid;
    if (!Digits(tid)) return Violation("terminal id [" + tid + "]");
    const std::string want = Ini["SIM"]["TerminalID"];
    if (!want.empty() && tid != want) return Violation("terminal id [" + tid + "] is not [" + want + "]");
    if (len != Hex2(data.size())) return Violation("length [" + len + "] of [" + cmd + "]");
    const std::string action = Step(code);
    CutAnswer = action == "lost";
    if (action.rfind("result ", 0) == 0) {
      Result = std::stoi(action.substr(7));
      return;
    }
    if (action.rfind("lines ", 0) == 0)
      for (int i = std::stoi(action.substr(6)); i > 0; --i) Answer("5M", "PLEASE WAIT");
    if (action.rfind("error ", 0) == 0) {
      std::istringstream s(action.substr(6));
      std::string c;
      while (std::getline(s, c, ',')) {
        Answer("5X", c + "ERROR " + c);
        if (c == "10") State["need_upload"] = true;
      }
      return;
    }
    auto& trx = State["trx"];
    if (code == "30") {
      if (data != "1") return Violation("login data [" + data + "]");
      std::string status = State["need_upload"].get<bool>() ? "1" : "0";
      if (action.rfind("status ", 0) == 0) status = action.substr(7);
      State["logged_in"] = status == "0";
      Answer("31", "0" + status);
    } else if (code == "10" || code == "14") {
      if (data.size() != 12 || !Digits(data) || std::stoll(data) <= 0) return Violation("amount [" + data + "]");
      if (!State["logged_in"].get<bool>()) return Violation("sale or refund without a login");
      Answer("5M", "INSERT CARD");
      Answer("51", "");
      long long k = std::stoll(data);
      // The bank may approve a refund for less than asked.
      if (const long long most = std::atoll(Ini["SIM"]["RefundAtMost"].c_str()); code == "14" && most > 0)
        k = std::min(k, most);
      const bool refuse = action == "refuse";
      const int seq = State["seq"].get<int>() + 1;
      State["seq"] = seq;
      char rrn[16];
      std::snprintf(rrn, sizeof rrn, "%012d", seq);
      const std::string kind = code == "10" ? "SALE" : "REFUND";
      Slip({kind, "AMOUNT " + Amount12(k), refuse ? "DECLINED" : "APPROVED"}, {kind + " COPY", std::string("RRN ") + rrn});
      Auth(code == "10" ? '0' : '4', rrn, k, refuse ? "05" : "00", refuse ? "DECLINED" : "APPROVED");
      if (!refuse) {
        if (Ini["SIM"]["UniqueAmounts"] == "1") {
          const int allowed = code == "14" ? std::max(1, std::atoi(Ini["SIM"]["RefundsPerAmount"].c_str())) : 1;
          int seen = 0;
          for (auto& t : trx)
            if (t["type"] == code && t["amount"] == k) ++seen;
          if (seen >= allowed) Journal("VIOLATION repeated " + kind + " of " + data);
        }
        trx.push_back({{"rrn", rrn}, {"type", code}, {"amount", k}, {"cancelled", false}});
      }
    } else if (code == "1A") {
      if (data.size() != 24 || !Digits(data.substr(12))) return Violation("cancel data [" + data + "]");
      const std::string rrn = data.substr(0, 12);
      const long long k = std::stoll(data.substr(12));
      for (auto& t : trx)
        if (t["rrn"] == rrn && t["amount"] == k && !t["cancelled"].get<bool>() && action != "refuse") {
          t["cancelled"] = true;
          trx.push_back({{"rrn", rrn}, {"type", "1A"}, {"amount", k}, {"cancelled", false}});
          Slip({"VOID", "AMOUNT " + Amount12(k)}, {"VOID COPY", "RRN " + rrn});
          Auth('A', rrn, k, "00", "APPROVED");
          return;
        }
      Auth('A', rrn, k, "12", "NO SUCH TRANSACTION");
    } else if (code == "20") {
      if (data.size() != 12) return Violation("slip copy data [" + data + "]");
      for (auto& t : trx)
        if (t["rrn"] == data && t["type"] != "1A") {
          Slip({"COPY", "RRN " + data}, {"COPY"});
          Auth(t["type"] == "10" ? '0' : '4', data, t["amount"].get<long long>(), "00", "APPROVED");
          return;
        }
      Answer("5X", "11TRANSACTION NOT FOUND");
    } else if (code == "21") {
      if (!data.empty()) return Violation("shift close data [" + data + "]");
      long long n[3] = {0, 0, 0}, sum[3] = {0, 0, 0};
      for (auto& t : trx) {
        const int i = t["type"] == "10" ? 0 : t["type"] == "14" ? 1 : 2;
        ++n[i];
        sum[i] += t["amount"].get<long long>();
      }
      std::string totals;
      const char codes[3] = {'0', '4', '9'};
      for (int i = 0; i < 3; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%05lld", n[i]);
        totals += std::string(1, codes[i]) + b + Amount12(sum[i]);
      }
      Answer("22", totals);
      Slip({"SHIFT CLOSED", "SALES " + std::to_string(n[0])}, {"SHIFT CLOSED"});
      trx = json::array();
      State["need_upload"] = false;
    } else if (code == "25") {
      if (data != "2" && data != "3") return Violation("report data [" + data + "]");
      Slip({data == "2" ? "SHORT REPORT" : "FULL REPORT", "OPERATIONS " + std::to_string(trx.size())}, {"REPORT"});
    } else {
      Violation("unknown command [" + cmd + "]");
    }
  }
};

}  // namespace

UCS_EXPORT void* eftp_create(const char* szConfigPath) {
  if (!szConfigPath || !*szConfigPath) return nullptr;
  std::string cfg = szConfigPath;
  if (!std::ifstream(cfg)) return nullptr;
  auto* s = new TSession;
  s->Config = cfg;
  const size_t slash = cfg.find_last_of('/');
  s->Dir = slash == std::string::npos ? std::string() : cfg.substr(0, slash + 1);
  s->Ini = ReadIni(cfg);
  s->Load();
  return s;
}

UCS_EXPORT void eftp_destroy(void* pvSelf) {
  auto* s = static_cast<TSession*>(pvSelf);
  if (!s) return;
  if (!s->Lines.empty()) s->Journal("VIOLATION session closed with " + std::to_string(s->Lines.size()) + " answers unread");
  s->Save();
  delete s;
}

UCS_EXPORT int32_t eftp_do(void* pvSelf, const char* pchInBuffer, char* pchOutBuffer, int32_t (*)(void*), void*) {
  auto* s = static_cast<TSession*>(pvSelf);
  if (!s) return 1;
  if (!pchOutBuffer) return 4;
  if (s->Busy) return 7;
  s->Busy = true;
  if (!s->Started) {
    if (!pchInBuffer) {
      s->Journal("VIOLATION first call without a command");
      s->Busy = false;
      return 3;
    }
    s->Started = true;
    const std::string cmd = pchInBuffer;
    const std::string fault = cmd.size() >= 2 ? s->DrawFault(cmd.substr(0, 2)) : std::string();
    if (fault.empty())
      s->Run(cmd);
    else
      s->RunWithFault(cmd, fault);
    if (s->CutAnswer && s->Result == 9) {
      s->Lines.resize(s->Lines.size() / 2);
      s->Result = -1;
    }
    s->Save();
  } else if (pchInBuffer) {
    s->Journal("VIOLATION a second command in one session");
    s->Busy = false;
    return 5;
  }
  int32_t rc = s->Result;
  if (!s->Lines.empty()) {
    const std::string line = s->Lines.front().substr(0, 320);
    s->Lines.pop_front();
    std::memcpy(pchOutBuffer, line.data(), line.size());
    if (line.size() < 320) pchOutBuffer[line.size()] = 0;
    rc = 0;
  }
  s->Busy = false;
  return rc;
}
