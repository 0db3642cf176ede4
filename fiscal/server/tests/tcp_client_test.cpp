// The fiscal server client against the stand-in over real TCP.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "fiscalsrv/fiscal_server.h"
#include "printgate/fiscal_frame.h"
#include "printgate/tcp_client.h"
#include "printgate_fixture.h"
#include "sanitized.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using printgate::TTCPClient;
using sim::FiscalFault;
using sim::FiscalServer;

std::string BE(std::int32_t v) { return printgate::EncodeInt32(v); }

class TCPClientTest : public PrintgateTest {
 protected:
  void Start(const std::vector<std::string>& hosts = {"127.0.0.1"}) {
    UseFiscalServer(hosts, server.MainPort(), server.NotifyPort());
    client = std::make_unique<TTCPClient>();
    client->SetGreetingTimeout(2s);
  }
  // The stand-in saw the handshake and the client finished it (bytes sent
  // before that are discarded by the client).
  bool NotifyUp() {
    return server.WaitNotifyClient(5s) && WaitUntil([&] { return client->GetConnected(); }, 5s);
  }
  void TearDown() override {
    client.reset();
    EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
    PrintgateTest::TearDown();
  }
  FiscalServer server{sim::FiscalServerOptions{"127.0.0.1", 0, 0, 77}};
  std::unique_ptr<TTCPClient> client;
};

// The stand-in as the demo desk runs it (fiscalsrv-sim) goes silent and
// comes back by the one line of its control file.
TEST_F(PrintgateTest, TheStandInProgramGoesSilentAndAnswersAgainByItsControlFile) {
  const std::string dir = install_->root() + "fiscalsrv/";
  ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string sim = FISCALSRV_SIM_PATH, out = dir + "fiscalsrv-sim.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd, 1);
    ::execl(sim.c_str(), sim.c_str(), "--dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{child};
  auto read = [](const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(WaitUntil([&] { return !read(dir + "fiscalsrv-ports").empty(); }, 10s));
  int main_port = 0, notify_port = 0;
  std::istringstream ports(read(dir + "fiscalsrv-ports"));
  for (std::string line; std::getline(ports, line);) {
    if (line.rfind("main_port=", 0) == 0) main_port = std::stoi(line.substr(10));
    if (line.rfind("notify_port=", 0) == 0) notify_port = std::stoi(line.substr(12));
  }
  ASSERT_GT(main_port, 0);
  UseFiscalServer({"127.0.0.1"}, main_port, notify_port);
  TTCPClient client;
  client.SetGreetingTimeout(2s);
  const nlohmann::json ask = {{"type", "get_receipts"}, {"works", nlohmann::json::array()}};
  auto control = [&](const std::string& line, const std::string& told) {
    std::ofstream(dir + "fiscalsrv-control") << line << "\n";
    return WaitUntil([&] { return read(dir + "fiscalsrv-sim.out").find("fiscalsrv-sim: " + told) != std::string::npos; },
                     5s);
  };
  ASSERT_TRUE(WaitUntil([&] { return client.GetConnected(); }, 10s)) << "no notification link";
  ASSERT_TRUE(client.SendRequest(ask, 5000).has_value()) << "answers at first";
  ASSERT_TRUE(control("silent", "silent"));
  EXPECT_FALSE(client.SendRequest(ask, 1500).has_value()) << "silent";
  ASSERT_TRUE(control("refuse Технические работы", "refuse Технические работы"));
  auto refused = client.SendRequest(ask, 5000);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE((*refused)["rc"], 1);
  EXPECT_EQ((*refused)["msg"], "Технические работы");
  ASSERT_TRUE(control("answer", "answer"));
  auto again = client.SendRequest(ask, 5000);
  ASSERT_TRUE(again.has_value()) << "answers again";
  EXPECT_EQ((*again)["rc"], 1);
  ASSERT_TRUE(control("shout", "control not understood: shout"));
}

TEST_F(TCPClientTest, RequestGoesOutAsPointIdAndEscapedAsciiFrame) {
  server.SetGreeting(nlohmann::json{{"server", "fs-1"}});
  server.SetHandler([](const nlohmann::json& r) {
    return nlohmann::json{{"rc", 1}, {"echo", r["name"]}, {"text", "Чек"}};
  });
  Start();
  ASSERT_TRUE(NotifyUp());
  const auto reply =
      client->SendRequest(nlohmann::json{{"type", "get_tables"}, {"tables_type", 3}, {"name", "Квитанция"}}, 5000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["rc"], 1);
  EXPECT_EQ((*reply)["echo"], "Квитанция");
  EXPECT_EQ((*reply)["text"], "Чек");

  const std::string json =
      R"({"name":"\u041a\u0432\u0438\u0442\u0430\u043d\u0446\u0438\u044f","tables_type":3,"type":"get_tables"})";
  const auto plain = server.RequestPlaintexts();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], BE(77) + std::string(1, '\x02') + BE(static_cast<std::int32_t>(json.size())) + json);

  // Request, greeting and reply are logged as encrypted lines with the empty passphrase.
  const auto lines = CryLines();
  auto has = [&](const std::string& s) {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(R"({"name":"Квитанция","tables_type":3,"type":"get_tables"})"));
  EXPECT_TRUE(has(R"(OnConnect: {"server":"fs-1"})"));
  EXPECT_TRUE(has(R"({"echo":"Квитанция","rc":1,"text":"Чек"})"));
  EXPECT_TRUE(LogHas("Успешное подключение к серверу оповещений"));
}

TEST_F(TCPClientTest, HeartbeatsAreEchoedOneByOne) {
  Start();
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.SendHeartbeats(2));
  ASSERT_TRUE(server.WaitNotifyAnswers(2, 5s));
  ASSERT_TRUE(server.SendHeartbeats(1));
  ASSERT_TRUE(server.WaitNotifyAnswers(3, 5s));
  EXPECT_EQ(server.NotifyAnswers(), "\x01\x01\x01");
}

TEST_F(TCPClientTest, PushIsAcknowledgedBeforeTheHandlerRuns) {
  std::atomic<int> calls{0};
  std::atomic<bool> acked_first{false};
  nlohmann::json got;
  Start();
  client->SetOnRequest([&](const nlohmann::json& m) {
    // The stand-in must have the acknowledgement already.
    acked_first = server.WaitNotifyAnswers(1, 3s) && server.NotifyAnswers() == "\x02";
    got = m;
    ++calls;
  });
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.Push(nlohmann::json{{"type", "processed_receipts"}, {"rc", 1}, {"works", nlohmann::json::array()}}));
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }, 5s));
  EXPECT_TRUE(acked_first);
  EXPECT_EQ(got["type"], "processed_receipts");
  EXPECT_TRUE(CryLines().size() >= 1);
}

TEST_F(TCPClientTest, EmptyPushIsAcknowledgedAndReachesNoHandler) {
  std::atomic<int> calls{0};
  Start();
  client->SetOnRequest([&](const nlohmann::json&) { ++calls; });
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.PushRaw(std::string(1, '\x02') + BE(0)));
  ASSERT_TRUE(server.WaitNotifyAnswers(1, 5s));
  // A heartbeat after it shows the client went on reading.
  ASSERT_TRUE(server.SendHeartbeats(1));
  ASSERT_TRUE(server.WaitNotifyAnswers(2, 5s));
  EXPECT_EQ(server.NotifyAnswers(), "\x02\x01");
  EXPECT_EQ(calls, 0);
}

TEST_F(TCPClientTest, BadPushesCloseTheConnectionWithoutAcknowledgement) {
  struct Case {
    const char* name;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"not JSON", std::string(1, '\x02') + BE(8) + "not json"},
      {"length above the cap", std::string(1, '\x02') + BE(0x7FFFFFFF)},
      // Refused at its header, before its bytes come.
      {"longer than any message", std::string(1, '\x02') + BE(printgate::kMaxFrameLength + 1)},
  };
  std::atomic<int> calls{0};
  Start();
  client->SetOnRequest([&](const nlohmann::json&) { ++calls; });
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
    ASSERT_TRUE(NotifyUp());
    connections = server.NotifyConnections();
    ASSERT_TRUE(server.PushRaw(c.plain));
    EXPECT_TRUE(server.NotifyClosedByClient(5s));
    EXPECT_EQ(server.NotifyAnswers(), "");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(LogHas("[TTCPClient.ReadResponseNotifier] ["));
  // The client connects again.
  EXPECT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
}

TEST_F(TCPClientTest, PushOfTheLongestFrameArrivesWhole) {
  // A message of exactly the longest length, inflated in steps.
  nlohmann::json message{{"type", "fiscal_receipt"}, {"rc", 1}, {"raw_base64", ""}};
  const std::size_t overhead = message.dump().size();
  message["raw_base64"] = std::string(static_cast<std::size_t>(printgate::kMaxFrameLength) - overhead, 'A');
  ASSERT_EQ(message.dump().size(), static_cast<std::size_t>(printgate::kMaxFrameLength));
  std::atomic<std::size_t> got{0};
  Start();
  client->SetOnRequest([&](const nlohmann::json& m) { got = m["raw_base64"].get<std::string>().size(); });
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.Push(message));
  ASSERT_TRUE(WaitUntil([&] { return got != 0; }, 30s));
  EXPECT_EQ(got, static_cast<std::size_t>(printgate::kMaxFrameLength) - overhead);
  // The answer goes once the handler has returned.
  EXPECT_TRUE(WaitUntil([&] { return server.NotifyAnswers() == "\x02"; }, 10s)) << server.NotifyAnswers();
}

// Resident memory of this process, KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(TCPClientTest, EndlessCompressedStreamIsReadInBoundedMemory) {
#ifdef TP_TEST_SANITIZED
  const long limit_kib = 512 * 1024;  // freed blocks wait in quarantine
#else
  const long limit_kib = 96 * 1024;
#endif
  // Zeros right behind the handshake's answer, each MiB packed in about a KiB.
  server.SetNotifyFlood(std::size_t(512) << 20);
  const long before = ResidentKiB();
  Start();
  long grown = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end && grown < limit_kib) {
    grown = std::max(grown, ResidentKiB() - before);
    std::this_thread::sleep_for(20ms);
  }
  server.StopFlood();
  EXPECT_LT(grown, limit_kib);
  // Zeros form no frame: the client read past the handshake and closed the link.
  EXPECT_TRUE(server.NotifyClosedByClient(5s));
  EXPECT_TRUE(LogHas("bytes that form no frame"));
}

TEST_F(TCPClientTest, ReplyLongerThanAnyMessageIsRefused) {
  server.SetHandler([](const nlohmann::json&) {
    return nlohmann::json{{"rc", 1}, {"receipts", std::string(std::size_t(printgate::kMaxFrameLength) + 1, 'A')}};
  });
  Start();
  ASSERT_TRUE(NotifyUp());
  EXPECT_FALSE(client->SendRequest(nlohmann::json{{"type", "get_receipts"}}, 20000).has_value());
  EXPECT_TRUE(LogHas("exceeds the limit"));
}

TEST_F(TCPClientTest, BrokenNotificationStreamOrDropIsFollowedByAReconnection) {
  Start();
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.PushCorrupt());
  EXPECT_TRUE(server.NotifyClosedByClient(5s));
  EXPECT_TRUE(WaitUntil([&] { return server.NotifyConnections() == 2; }, 10s));
  EXPECT_TRUE(LogHas("[TTCPClient.Execute] [Notifier Proccess] ["));
  ASSERT_TRUE(NotifyUp());
  server.DropNotifyClient();
  EXPECT_TRUE(WaitUntil([&] { return server.NotifyConnections() == 3; }, 10s));
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.SendHeartbeats(1));
  EXPECT_TRUE(server.WaitNotifyAnswers(1, 5s));
}

TEST_F(TCPClientTest, FailedRequestsGiveNoReply) {
  struct Case {
    const char* name;
    FiscalFault fault;
    bool error_line;
  };
  const std::vector<Case> cases = {
      {"dropped", FiscalFault::Drop, true},
      {"silent greeting", FiscalFault::StallGreeting, true},
      {"silent reply", FiscalFault::StallReply, true},
      {"corrupt stream", FiscalFault::Corrupt, true},
      {"slow beyond the time-out", FiscalFault::SlowReply, true},
      {"first byte not 0x02", FiscalFault::WrongFirstByte, false},
  };
  Start();
  ASSERT_TRUE(NotifyUp());
  client->SetGreetingTimeout(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = LogText().size();
    server.SetFault(c.fault, 2s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 400).has_value());
    // A client past its time-out waits out the stand-in: 10 s for a broken
    // stream, until the fault is lifted for a stall.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    const std::string added = LogText().substr(before);
    const bool logged = added.find("[TTCPClient.SendRequest] [") != std::string::npos ||
                        added.find("[TTCPClient.Connect] [") != std::string::npos;
    EXPECT_EQ(logged, c.error_line) << added;
  }
  // A reply that is slow but within the time-out arrives.
  server.SetFault(FiscalFault::SlowReply, 300ms);
  EXPECT_TRUE(client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 3000).has_value());
}

// A server silent for a while closes the connection when its silence ends:
// the request gets no reply and ends then, not at its own time-out; silent
// before its greeting, the request was never written; silent after reading
// it, it may have it.
TEST_F(TCPClientTest, SilenceThatEndsClosesTheRequest) {
  std::atomic<int> handled{0};
  server.SetHandler([&](const nlohmann::json&) {
    ++handled;
    return nlohmann::json{{"rc", 1}};
  });
  Start();
  ASSERT_TRUE(NotifyUp());
  client->SetGreetingTimeout(20s);
  for (const auto& [fault, written_expected] : std::vector<std::pair<FiscalFault, bool>>{
           {FiscalFault::StallGreeting, false}, {FiscalFault::StallReply, true}}) {
    SCOPED_TRACE(written_expected ? "silent after the request" : "silent before the greeting");
    server.SetFault(fault);
    std::thread lift([&] {
      std::this_thread::sleep_for(300ms);
      server.SetFault(FiscalFault::None);
    });
    bool written = !written_expected;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 20000, &written).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(written, written_expected);
    lift.join();
  }
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 5000).has_value());
}

TEST_F(TCPClientTest, NoServerGivesNoReplyAndWarnsOnce) {
  // Ports where nothing listens.
  UseFiscalServer({"127.0.0.1"}, 1, 2);
  client = std::make_unique<TTCPClient>();
  ASSERT_TRUE(WaitUntil([&] { return client->SettingsRead(); }, 5s));
  EXPECT_FALSE(client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 1000).has_value());
  EXPECT_FALSE(client->GetConnected());
  auto count = [](const std::string& text) {
    const std::string log = LogText();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // The first attempts warned, however slowly they came.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return count("Не удалось подключиться к серверу оповещений") > 0 && count("Обранужен обрыв соединения") > 0 &&
               count("[TTCPClient.NotifierConnect] [") > 0;
      },
      60s));
  // Several attempts more (a second apart), one warning of each kind: time
  // let pass on purpose, for a second warning to show if one were made.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(count("Не удалось подключиться к серверу оповещений"), 1u);
  EXPECT_EQ(count("Обранужен обрыв соединения"), 1u);
  EXPECT_EQ(count("[TTCPClient.NotifierConnect] ["), 1u);
}

TEST_F(TCPClientTest, GetReceiptsReplyIsLoggedWithoutItsBytes) {
  server.SetHandler([](const nlohmann::json&) {
    return nlohmann::json{{"type", "get_receipts"},
                          {"rc", 1},
                          {"receipts", {{{"raw_base64", "AAECAw=="}, {"raw_len", 4}}, {{"raw_base64", ""}}}}};
  });
  Start();
  ASSERT_TRUE(NotifyUp());
  const auto reply = client->SendRequest(nlohmann::json{{"type", "get_receipts"}}, 5000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["receipts"][0]["raw_base64"], "AAECAw==");
  bool masked = false;
  for (const auto& l : CryLines()) {
    EXPECT_EQ(l.find("AAECAw=="), std::string::npos);
    if (l.find(R"({"raw_base64":"raw_base64_data","raw_len":4})") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked);
}

// The handshake's answer is read and not used; what follows it is frames.
TEST_F(TCPClientTest, BytesBehindTheHandshakeAnswerAreReadAsFrames) {
  const std::string push = R"({"rc":1,"type":"processed_receipts","works":[]})";
  server.SetNotifyHandshakeExtra(std::string("\x07\x01\x02", 3) + BE(static_cast<std::int32_t>(push.size())) + push);
  std::atomic<int> calls{0};
  Start();
  client->SetOnRequest([&](const nlohmann::json& m) {
    if (m.value("type", "") == "processed_receipts") ++calls;
  });
  ASSERT_TRUE(NotifyUp());
  // The stand-in counts the answers it expects: a heartbeat and a message
  // came with the handshake's answer.
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }, 5s));
  EXPECT_FALSE(server.NotifyClosedByClient(200ms));
}

// Process CPU time, user and system.
std::chrono::milliseconds ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::chrono::milliseconds(u.ru_utime.tv_sec * 1000 + u.ru_utime.tv_usec / 1000 + u.ru_stime.tv_sec * 1000 +
                                   u.ru_stime.tv_usec / 1000);
}

// A peer that sends bytes forming no frame is dropped with a log line that
// says why, and costs no busy core; so is a frame header longer than any
// message right behind the handshake's answer.
TEST_F(TCPClientTest, GarbagePeerIsDroppedWithTheReasonLogged) {
  std::string stray;
  for (int i = 0; i < 4096; ++i) stray.push_back(static_cast<char>(0x03 + (i * 37) % 250));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> after_connect;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"stray bytes behind the handshake answer", [&] { server.SetNotifyHandshakeExtra(stray); }, nullptr,
       "bytes that form no frame"},
      {"a header longer than any message behind the handshake answer",
       [&] { server.SetNotifyHandshakeExtra(std::string(1, '\x02') + BE(printgate::kMaxFrameLength + 1)); }, nullptr,
       "exceeds the limit"},
      {"an endless stream of zeros", [&] { server.SetNotifyFlood(std::size_t(1) << 40); }, nullptr,
       "bytes that form no frame"},
      {"stray bytes after heartbeats", nullptr,
       [&] {
         ASSERT_TRUE(server.SendHeartbeats(2));
         ASSERT_TRUE(server.WaitNotifyAnswers(2, 5s));
         ASSERT_TRUE(server.PushRaw(stray));
       },
       "bytes that form no frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetNotifyHandshakeExtra("");
    server.SetNotifyFlood(0);
    if (c.arrange) c.arrange();
    std::atomic<int> calls{0};
    const int connections = server.NotifyConnections();
    Start();
    client->SetOnRequest([&](const nlohmann::json&) { ++calls; });
    ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
    if (c.after_connect) {
      ASSERT_TRUE(NotifyUp());
      c.after_connect();
    }
    const auto cpu = ProcessCpu();
    const auto wall = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.NotifyClosedByClient(5s));
    EXPECT_TRUE(WaitUntil([&] { return LogHas("[TTCPClient.Execute] [Notifier Proccess] [") && LogHas(c.logged); }, 5s));
    // The client waits its second and tries again; between, no core is busy.
    std::this_thread::sleep_for(1500ms);
    server.StopFlood();
    const auto used = ProcessCpu() - cpu;
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall);
    EXPECT_LT(used.count() * 2, passed.count()) << used.count() << " ms of CPU in " << passed.count() << " ms";
    EXPECT_EQ(calls, 0);
    client.reset();
  }
}

// Frames that carry nothing, counted within a sliding window: a burst up to
// the limit passes, one more within the window does not, and frames that
// left the window make room again, so a steady rhythm of a few per second
// passes for ever.
TEST(IdleFrameLimit, CountsTheFramesOfTheLastWindow) {
  using Limit = printgate::TIdleFrameLimit;
  const auto t0 = Limit::Clock::time_point() + 1h;
  const auto n = Limit::kMaxIdleFrames;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(Limit::kIdleFrameWindow);
  struct Case {
    const char* name;
    std::size_t frames;
    std::chrono::milliseconds spacing;
    bool all_pass;
  };
  const std::vector<Case> cases = {
      {"a burst of the limit", n, 0ms, true},
      {"one more than the limit at once", n + 1, 0ms, false},
      {"one more than the limit within the window", n + 1, window / static_cast<long>(n + 1), false},
      {"a few per second for a minute", 60 * n / 5, window / static_cast<long>(n) + 1ms, true},
      {"one a second for ten minutes", 600, 1000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limit limit;
    bool all = true;
    for (std::size_t i = 0; i < c.frames; ++i) all = limit.Admit(t0 + c.spacing * static_cast<long>(i)) && all;
    EXPECT_EQ(all, c.all_pass);
  }
  // A reset (a new connection) starts the count again.
  Limit limit;
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(limit.Admit(t0));
  EXPECT_FALSE(limit.Admit(t0));
  limit.Reset();
  EXPECT_TRUE(limit.Admit(t0));
  EXPECT_TRUE(limit.Admit(t0 + window + 1ms));
}

// A peer that sends heartbeats or empty messages without end, or any
// messages far faster than the protocol's rhythm, each as soon as the
// client answered the one before, is dropped with the reason logged
// and keeps no core busy.
TEST_F(TCPClientTest, HeartbeatOrEmptyMessageFloodIsDroppedWithTheReasonLogged) {
  struct Case {
    const char* name;
    sim::NotifyBeat beat;
    std::size_t limit;
    const char* reason;
  };
  const std::size_t idle = printgate::TIdleFrameLimit::kMaxIdleFrames;
  const Case cases[] = {
      {"heartbeats", sim::NotifyBeat::Heartbeat, idle, "heartbeats or empty messages within"},
      {"empty messages", sim::NotifyBeat::EmptyMessage, idle, "heartbeats or empty messages within"},
      {"messages that carry nothing", sim::NotifyBeat::NothingMessage, idle, "heartbeats or empty messages within"},
      // Each asks something: only the looser bound of all messages holds.
      {"messages with works", sim::NotifyBeat::WorksMessage, printgate::TIdleFrameLimit::kMaxMessages,
       "200 messages within"},
  };
  for (const auto& [name, beat, limit, reason] : cases) {
    SCOPED_TRACE(name);
    server.SetBeatFlood(beat);
    const int connections = server.NotifyConnections();
    const std::size_t before = server.BeatsSent();
    const std::size_t logged = LogText().size();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
    EXPECT_TRUE(server.NotifyClosedByClient(5s));
    server.SetBeatFlood(std::nullopt);
    const std::size_t sent = server.BeatsSent() - before;
    // Answered up to the limit, then dropped (a reconnection may have begun
    // another round meanwhile).
    EXPECT_GT(sent, limit);
    EXPECT_LE(sent, 2 * (limit + 1));
    EXPECT_TRUE(WaitUntil(
        [&] { return LogText().substr(logged).find(reason) != std::string::npos; }, 5s))
        << LogText().substr(logged);
    // The flood goes on at every reconnection: each connection is dropped at
    // the limit and the client waits its second before the next, so while it
    // floods the frames taken stay bounded by the connections made, and the
    // connections by the time passed, however fast the machine.
    server.SetBeatFlood(beat);
    const int connected = server.NotifyConnections();
    const std::size_t beats = server.BeatsSent();
    const auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);
    const int made = server.NotifyConnections() - connected;
    const std::size_t taken = server.BeatsSent() - beats;
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - wall);
    server.SetBeatFlood(std::nullopt);
    EXPECT_LE(made, passed.count() + 1);
    EXPECT_LE(taken, static_cast<std::size_t>(made + 1) * (limit + 1)) << made << " connections";
    client.reset();
  }
}

// A peer dropped for a flood is not connected again at once: the client
// waits its back-off, and longer after the next flood in a row.
TEST_F(TCPClientTest, FloodedPeerIsConnectedAgainOnlyAfterABackOff) {
  Start();
  client->SetFloodBackoff(3s);
  ASSERT_TRUE(NotifyUp());
  const int connections = server.NotifyConnections();
  server.SetBeatFlood(sim::NotifyBeat::Heartbeat);
  ASSERT_TRUE(server.NotifyClosedByClient(5s));
  auto dropped = std::chrono::steady_clock::now();
  // No new connection until `span` after the drop was seen: only looks made
  // within that span count, however late the test thread comes to them.
  auto none_within = [&](std::chrono::steady_clock::time_point since, std::chrono::milliseconds span, int want) {
    for (;;) {
      const int now_connected = server.NotifyConnections();
      if (std::chrono::steady_clock::now() >= since + span) return;
      EXPECT_EQ(now_connected, want);
      if (now_connected != want) return;
      std::this_thread::sleep_for(20ms);
    }
  };
  // Nothing within the back-off (the plain reconnection comes after a second).
  none_within(dropped, 2s, connections);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("notification server in 3000 ms"); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 30s));
  // Measured from after the drop was seen, so well short of the 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 2s);
  // Still flooding: dropped again, and now twice as long away.
  ASSERT_TRUE(server.NotifyClosedByClient(30s));
  dropped = std::chrono::steady_clock::now();
  none_within(dropped, 4s, connections + 1);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("notification server in 6000 ms"); }, 30s));
  server.SetBeatFlood(std::nullopt);
}

// Heartbeats and empty messages in the protocol's rhythm keep the link:
// two at once, then three a second for nine seconds, more than the limit
// in all, each answered, the connection never closed.
TEST_F(TCPClientTest, HeartbeatsInTheProtocolsRhythmKeepTheLink) {
  Start();
  ASSERT_TRUE(NotifyUp());
  ASSERT_TRUE(server.SendHeartbeats(2));
  ASSERT_TRUE(server.WaitNotifyAnswers(2, 5s));
  std::size_t frames = 2;
  for (int i = 0; i < 29; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(i % 2 ? server.SendHeartbeats(1) : server.PushRaw(std::string(1, '\x02') + BE(0)));
    ++frames;
  }
  EXPECT_GT(frames, printgate::TIdleFrameLimit::kMaxIdleFrames);
  ASSERT_TRUE(server.WaitNotifyAnswers(frames, 5s));
  EXPECT_FALSE(server.NotifyClosedByClient(300ms));
  EXPECT_EQ(server.NotifyConnections(), 1);
  EXPECT_FALSE(LogHas("heartbeats or empty messages within"));
}

// Base64 of bytes, as the server writes a rendered receipt.
std::string ToBase64(const std::string& bytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? k[v & 63] : '=';
  }
  return out;
}

// A pushed "fiscal_receipt" as a server sends it: an ESC/POS receipt of
// forty lines under a raster logo of 576 x 200 dots.
nlohmann::json RenderedReceiptPush(int work_id) {
  std::string bytes = std::string("\x1D\x76\x30\x00\x48\x00\xC8\x00", 8);
  for (int i = 0; i < 72 * 200; ++i) bytes += static_cast<char>((i * 131 + i / 72 * 17) & 0xFF);
  for (int i = 0; i < 40; ++i)
    bytes += std::string("\x1B\x21\x00", 3) + "Line " + std::to_string(i) + " of the receipt ....... 100.00\n";
  char id[33];
  std::snprintf(id, sizeof id, "%032x", work_id);
  return nlohmann::json{{"type", "fiscal_receipt"},
                        {"rc", 1},
                        {"point_work_id", id},
                        {"work_id", work_id},
                        {"raw_len", bytes.size()},
                        {"raw_base64", ToBase64(bytes)},
                        {"receipt_format", "epos"},
                        {"close_receipt_result", {{"fd", work_id}, {"fn", "9999078900012345"}}}};
}

// A peer that pushes large messages, each as soon as the client answered
// the one before, is dropped once their bytes within the window pass the
// bound: a few MiB for messages that ask nothing, more for any messages.
// The reason is logged, and the next connection waits the back-off.
TEST_F(TCPClientTest, LargePushesPastTheByteBoundAreDroppedWithTheReasonLogged) {
  using Bytes = printgate::TPushByteLimit;
  struct Case {
    const char* name;
    nlohmann::json message;
    std::size_t answered;  // before the one that is too many
    const char* reason;
  };
  auto sized = [](nlohmann::json m, std::size_t bytes) {
    m["text"] = std::string(bytes, 'A');
    return m;
  };
  const nlohmann::json notice{{"type", "notice"}};
  const nlohmann::json nothing{{"type", "processed_receipts"}, {"rc", 1}, {"works", nlohmann::json::array()}};
  const nlohmann::json receipt = RenderedReceiptPush(1);
  const std::size_t mib = std::size_t(1) << 20;
  const Case cases[] = {
      {"notices of 12 MiB", sized(notice, 12 * mib), 0, "4 MiB of messages that ask nothing within 5 s"},
      {"notices of 1 MiB", sized(notice, mib), Bytes::kMaxIdleBytes / mib - 1,
       "4 MiB of messages that ask nothing within 5 s"},
      {"lists of no receipt of 1 MiB", sized(nothing, mib), Bytes::kMaxIdleBytes / mib - 1,
       "4 MiB of messages that ask nothing within 5 s"},
      // Each asks something: only the looser bound holds.
      {"receipts of 7 MiB", sized(receipt, 7 * mib), Bytes::kMaxPushedBytes / (7 * mib),
       "32 MiB of messages within 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef TP_TEST_SANITIZED
    // Instrumented, the client takes longer to inflate and parse 32 MiB than
    // the window lasts, so no bound is reached; the same checks run on the
    // smaller messages above.
    if (&c == &cases[3]) continue;
#endif
    const std::size_t logged = LogText().size();
    int connections = server.NotifyConnections();
    Start();
    client->SetFloodBackoff(3s);
    ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
    ASSERT_TRUE(NotifyUp());
    connections = server.NotifyConnections();
    // The client counts a message when it reads it, some time between its
    // push and its answer. Messages whose pushes and answers all lie within
    // the window are in the window together: `need` of them pass the bound.
    // A machine too slow for that (a loaded one) may never reach the bound,
    // and the client rightly keeps the link; the pushes go on a while.
    const std::size_t need = c.answered + 1;
    const auto window = printgate::TIdleFrameLimit::kIdleFrameWindow;
    std::vector<std::chrono::steady_clock::time_point> pushed_at, answered_at;
    bool closed = false;
    while (!closed && pushed_at.size() < need + 10) {
      pushed_at.push_back(std::chrono::steady_clock::now());
      ASSERT_TRUE(server.Push(c.message));
      ASSERT_TRUE(WaitUntil(
          [&] {
            closed = server.NotifyClosedByClient(0ms);
            return closed || server.NotifyAnswers().size() >= pushed_at.size();
          },
          30s));
      if (closed) break;
      answered_at.push_back(std::chrono::steady_clock::now());
      const std::size_t j = answered_at.size() - 1;
      // Answered although it and the ones before it were surely in the window together.
      if (j + 1 >= need) {
        EXPECT_GE(answered_at[j] - pushed_at[j + 1 - need], window) << "message " << j + 1;
      }
    }
    const std::size_t answered = answered_at.size();
    if (!closed) {
      std::printf("%s: no %zu pushes within %lld s on this machine\n", c.name, need,
                  static_cast<long long>(window.count()));
      client.reset();
      continue;
    }
    // Dropped only once the window may have held the bound.
    EXPECT_GE(answered, c.answered);
    if (need >= 2 && answered + 1 >= need) {
      EXPECT_LT(pushed_at[answered] - answered_at[answered + 1 - need], window);
    }
    EXPECT_EQ(server.NotifyAnswers(), std::string(answered, '\x02'));
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string added = LogText().substr(logged);
          return added.find(c.reason) != std::string::npos &&
                 added.find("notification server in 3000 ms") != std::string::npos;
        },
        5s))
        << LogText().substr(logged);
    if (&c == &cases[0]) {
      // Not connected again within the back-off (the plain reconnection
      // comes after a second).
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(server.NotifyConnections(), connections);
      ASSERT_TRUE(WaitUntil([&] { return server.NotifyConnections() > connections; }, 10s));
      EXPECT_GE(std::chrono::steady_clock::now() - dropped, 2s);
    }
    client.reset();
  }
}

// Receipts pushed far faster than any desk prints them, each followed by
// the list of processed receipts, keep the link: every one answered and
// handled, nothing dropped.
TEST_F(TCPClientTest, ReceiptPushesInARealRhythmKeepTheLink) {
  const std::size_t push_size = RenderedReceiptPush(1).dump().size();
  std::printf("a pushed receipt with its rendering: %zu bytes\n", push_size);
  std::atomic<int> receipts{0};
  Start();
  client->SetOnRequest([&](const nlohmann::json& m) {
    if (m.value("type", "") == "fiscal_receipt") ++receipts;
  });
  ASSERT_TRUE(NotifyUp());
  // Three receipts a second for seven seconds.
  const int count = 21;
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(server.Push(RenderedReceiptPush(i)));
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    ASSERT_TRUE(server.Push(nlohmann::json{
        {"type", "processed_receipts"}, {"rc", 1}, {"works", {{{"work_id", i}, {"point_work_id", id}}}}}));
    std::this_thread::sleep_for(333ms);
  }
  ASSERT_TRUE(server.WaitNotifyAnswers(2 * count, 10s));
  EXPECT_TRUE(WaitUntil([&] { return receipts == count; }, 5s));
  EXPECT_FALSE(server.NotifyClosedByClient(300ms));
  EXPECT_EQ(server.NotifyConnections(), 1);
  EXPECT_FALSE(LogHas("within 5 s"));
}

// Two stand-ins on two loopback addresses with the same ports.
TEST_F(TCPClientTest, NotificationConnectionsRotateOverTheHosts) {
  std::unique_ptr<FiscalServer> b;
  for (int attempt = 0; attempt < 20 && !b; ++attempt) {
    try {
      b = std::make_unique<FiscalServer>(
          sim::FiscalServerOptions{"127.0.0.2", server.MainPort(), server.NotifyPort(), 77});
    } catch (const std::exception&) {
      GTEST_SKIP() << "127.0.0.2 is not usable here";
    }
  }
  server.SetDropNotify(true);
  b->SetDropNotify(true);
  Start({"127.0.0.1", "127.0.0.2"});
  std::string order;
  int a_seen = 0, b_seen = 0;
  WaitUntil(
      [&] {
        while (server.NotifyConnections() > a_seen) order += 'A', ++a_seen;
        while (b->NotifyConnections() > b_seen) order += 'B', ++b_seen;
        return order.size() >= 4;
      },
      20s);
  EXPECT_EQ(order.substr(0, 4), "ABAB");
  // A request goes to the host of the notification connection.
  b->SetDropNotify(false);
  server.SetDropNotify(false);
  client->SendRequest(nlohmann::json{{"type", "get_tables"}}, 2000);
  EXPECT_EQ(server.Requests().size() + b->Requests().size(), 1u);
  EXPECT_TRUE(b->Violations().empty());
}

TEST_F(TCPClientTest, PortsDefaultFromTheMainPort) {
  struct Case {
    const char* settings;
    int main_port, notify_port;
  };
  const std::vector<Case> cases = {
      {R"({"hosts":["a","b"]})", 10560, 10561},
      {R"({"hosts":["a"],"main_port":2000,"notify_port":"2005"})", 2000, 2001},
      {R"({"hosts":["a"],"main_port":"x","notify_port":3001})", 10560, 3001},
  };
  SetSetting("point_num", "77", "information_terminal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    SetSetting("PrintgateSettings", c.settings);
    TTCPClient tc;
    ASSERT_TRUE(WaitUntil([&] { return tc.SettingsRead(); }, 5s));
    const auto s = tc.Settings();
    EXPECT_EQ(s.MainPort, c.main_port);
    EXPECT_EQ(s.NotifyPort, c.notify_port);
    EXPECT_EQ(s.SettingsStr, c.settings);
  }
}

}  // namespace
}  // namespace tp::test
