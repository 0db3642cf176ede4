// A stand-in of the pages' worker that answers as a broken or hostile one
// would: the statement of a call names what it does ("fake:<what>:<args>"),
// its folder whether it ever tells it is ready.
// It takes the program's socket as descriptor 3 and speaks its frames (each
// a length and fields, each a length and bytes); it confines itself in no
// way.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kFd = 3;
// The call's number is the request's second field and the answer's.
constexpr bool kNumbered = true;

using TFields = std::vector<std::string>;

void PutLength(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

std::size_t GetLength(const char* p) {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

std::string Frame(const TFields& fields) {
  std::string body;
  for (const std::string& f : fields) {
    PutLength(body, f.size());
    body += f;
  }
  std::string out;
  PutLength(out, body.size());
  return out + body;
}

bool ReadAll(char* out, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::read(kFd, out + at, size - at);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

bool WriteAll(const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(kFd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

TFields Split(const std::string& payload) {
  TFields fields;
  for (std::size_t at = 0; at + 4 <= payload.size();) {
    const std::size_t n = GetLength(payload.data() + at);
    at += 4;
    if (n > payload.size() - at) break;
    fields.emplace_back(payload, at, n);
    at += n;
  }
  return fields;
}

// The parts of "fake:what:a:b" after "fake:".
std::vector<std::string> Command(const std::string& sql) {
  std::vector<std::string> parts;
  std::size_t start = 5;
  for (;;) {
    const std::size_t colon = sql.find(':', start);
    parts.push_back(sql.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// The answer of a call: its number, a reply, and `count` log lines of the
// main log, each `text`.
std::string Answer(const std::string& number, const std::string& reply, std::size_t count = 0,
                   const std::string& text = "", const std::string& log_name = "") {
  TFields f = {"ok"};
  if (kNumbered) f.push_back(number);
  f.insert(f.end(), {reply, "0", ""});
  std::string out = Frame(f);
  std::string line;
  for (const std::string& field : {std::string("1"), log_name, text}) {
    PutLength(line, field.size());
    line += field;
  }
  out.reserve(out.size() + count * line.size());
  for (std::size_t i = 0; i < count; ++i) out += line;
  std::string head;
  PutLength(head, out.size() - 4);
  return out.replace(0, 4, head);
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

// A process outside the worker's group that traces it: once the worker is
// killed, its end is the tracer's to collect, and its parent sees it only
// when the tracer goes. Its pid is written to `pid_file`.
void HoldEnd(const std::string& pid_file) {
  const pid_t worker = ::getpid();
  int ready[2];
  if (::pipe(ready) != 0) std::_Exit(7);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::setsid();
    char ok = ::ptrace(PTRACE_SEIZE, worker, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Holds the traced worker's end until it is killed itself.
    SleepForever();
  }
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  std::ofstream(pid_file) << tracer << (ok == 'y' ? "" : " not attached") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Started for a folder named "never-ready": it writes its pid there and
  // never tells it is ready.
  const std::string folder = argc > 2 ? argv[2] : "";
  const std::string never = "/never-ready/";
  if (folder.size() >= never.size() && folder.compare(folder.size() - never.size(), never.size(), never) == 0) {
    std::ofstream(folder + "worker.pid") << ::getpid() << "\n";
    SleepForever();
  }
  if (!WriteAll("R")) return 0;
  int served = 0;
  for (;;) {
    char head[4];
    if (!ReadAll(head, 4)) return 0;
    std::string payload(GetLength(head), '\0');
    if (!ReadAll(payload.data(), payload.size())) return 0;
    const TFields request = Split(payload);
    const std::string number = kNumbered && request.size() > 1 ? request[1] : "";
    std::string sql;
    for (const std::string& f : request)
      if (f.rfind("fake:", 0) == 0) sql = f;
    const std::vector<std::string> c = Command(sql);
    ++served;
    std::string out;
    if (c[0] == "answer") {
      out = Answer(number, "answer " + std::to_string(served));
    } else if (c[0] == "fields" && c.size() == 2) {
      // A frame of empty fields, `bytes` long.
      const std::size_t bytes = std::stoull(c[1]);
      out.reserve(4 + bytes);
      PutLength(out, bytes);
      out.append(bytes, '\0');
    } else if (c[0] == "lines" && c.size() == 3) {
      // A well-formed answer with `count` log lines of `bytes` each.
      std::string text = "fake line" + std::string(std::stoull(c[2]), 'x');
      text.resize(std::stoull(c[2]));
      out = Answer(number, "lines", std::stoull(c[1]), text);
    } else if (c[0] == "namedline" && c.size() == 2) {
      // A well-formed answer with one log line for the log `name`.
      out = Answer(number, "namedline", 1, "fake named line", c[1]);
    } else if (c[0] == "surplus") {
      // The answer, and another for the next call.
      const std::string next = kNumbered ? std::to_string(std::stoull(number) + 1) : "";
      out = Answer(number, "answer " + std::to_string(served)) + Answer(next, "surplus");
    } else if (c[0] == "waits" && c.size() == 2) {
      // `count` notices of a wait for a lock, then the answer.
      for (unsigned long long i = std::stoull(c[1]); i > 0; --i) out += Frame({"wait", number});
      out += Answer(number, "waited");
    } else if (c[0] == "waitpairs" && c.size() == 2) {
      // `count` waits begun and over, then the answer.
      for (unsigned long long i = std::stoull(c[1]); i > 0; --i)
        out += Frame({"waiting", number}) + Frame({"waited", number});
      out += Answer(number, "waited");
    } else if (c[0] == "hangup") {
      // The answer, then its end of the socket closed; it lives on.
      if (!WriteAll(Answer(number, "answer " + std::to_string(served)))) return 0;
      ::shutdown(kFd, SHUT_RDWR);
      ::close(kFd);
      SleepForever();
    } else if (c[0] == "holdanswer" && c.size() == 2) {
      // Its end held (as "hold"), and answered: it waits for the next call.
      HoldEnd(c[1]);
      out = Answer(number, "held");
    } else if (c[0] == "number" && c.size() == 2) {
      out = Answer(std::to_string(std::stoll(number) + std::stoll(c[1])), "numbered");
    } else if (c[0] == "fork" || (c[0] == "forksleep" && c.size() == 2)) {
      // A child that would live on; the answer names it. "forksleep" writes
      // its pid to a file and runs past any budget.
      const pid_t child = ::fork();
      if (child == 0) SleepForever();
      if (c[0] == "forksleep") {
        std::ofstream(c[1]) << child << "\n";
        SleepForever();
      }
      out = Answer(number, std::to_string(child));
    } else if (c[0] == "hold" && c.size() == 2) {
      HoldEnd(c[1]);
      SleepForever();
    } else if (c[0] == "setup") {
      // Stuck before its statement runs.
      SleepForever();
    } else if (c[0] == "sleep") {
      // Its statement runs, and never ends; "sleep:<file>" writes its pid
      // to the file once it told so.
      if (!WriteAll(Frame({"runs", number}))) return 0;
      if (c.size() == 2) std::ofstream(c[1]) << ::getpid() << "\n";
      SleepForever();
    } else if (c[0] == "waitsleep") {
      // A wait for a lock that never ends: a notice each 250 ms.
      for (;;) {
        if (!WriteAll(Frame({"wait", number}))) return 0;
        ::usleep(250000);
      }
    } else {
      return 2;
    }
    if (!WriteAll(out)) return 0;
  }
}
