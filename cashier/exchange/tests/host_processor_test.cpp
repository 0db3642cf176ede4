/*
 * Tests host-name validation, the host-list worker, NTP timestamp conversion and the time-sync
 * worker. IsValidHostEntry accepts a name, IPv4 or bracketed IPv6 address with an optional port,
 * while IsValidHostAddress refuses any port. TGetHostProcessor fetches a JSON host list from the
 * simulated server and rewrites the [hosts] section of the sender ini with valid entries inside
 * the HostDomains setting; in every case shown it leaves [get_hosts] as it was. SyncTimeTest
 * points TSyncTimeProcessor at a local SNTP responder that has a set offset or fault. It captures
 * each clock setting through a clock override instead of changing the system clock.
 */
#include "exchange/host_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "exchange/sntp.h"
#include "gate/sntp_responder.h"
#include "platform/clock.h"
#include "worker_fixture.h"

namespace tp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::system_clock;

TEST(HostEntry, SyntaxTable) {
  // Ports must be a single value in 1..65535. Bare IPv6 needs brackets, and each IPv4 octet must
  // be at most 255 with four octets. Labels cannot start or end with '-' or be empty, and a
  // 64-character label is refused. Spaces, slashes, semicolons and non-ASCII names fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gate.example.com", true},  {"gate-1.example.com:10543", true}, {"127.0.0.1", true},
      {"10.0.0.1:443", true},      {"[::1]", true},                     {"[2001:db8::1]:8443", true},
      {"localhost", true},         {"a_b.example", true},               {"", false},
      {"bad host", false},         {"-x.example", false},               {"x-.example", false},
      {"a..b", false},             {"host:0", false},                   {"host:65536", false},
      {"host:", false},            {"host:80:81", false},               {"::1", false},
      {"[::1", false},             {"[zz::1]", false},                  {"999.1.1.1", false},
      {"1.2.3", false},            {"host;rm -rf", false},              {"host/path", false},
      {"хост.рф", false},          {std::string(64, 'a') + ".com", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsValidHostEntry(text), ok) << text;
  EXPECT_TRUE(IsValidHostAddress("update.example.com"));
  EXPECT_TRUE(IsValidHostAddress("[::1]"));
  // An address differs from an entry only in refusing the port.
  EXPECT_FALSE(IsValidHostAddress("update.example.com:873"));
}

class HostProcessorTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    Server();
  }
  // Re-reads the ini each call, so it returns the section as the worker left it on disk.
  std::vector<std::pair<std::string, std::string>> Section(const std::string& name) {
    return platform::IniFile(GlobalVars().SenderIni).ReadSectionValues(name);
  }
};

TEST_F(HostProcessorTest, ListsAreRewrittenWithValidEntriesOnly) {
  // HostDomains is a space-separated list, and ::1 is listed so the bracketed [::1]:9000 stays
  // inside the network.
  test::SetSenderIni("main", "HostDomains", "example.com 127.0.0.1 ::1");
  const auto get_hosts_before = Section("get_hosts");
  Server().SetHostList(json{{"hosts", {"gate1.example.com", "  ", " 127.0.0.1:8443 ", "bad host", "-x.com",
                                       "[::1]:9000"}},
                            {"get_hosts", json::array()}}
                           .dump());
  TGetHostProcessor worker;
  EXPECT_TRUE(Run(worker));
  // Surrounding blanks are trimmed and blank entries dropped. Invalid names are logged as warnings
  // and skipped, and the kept entries are renumbered from 1 in reply order.
  EXPECT_EQ(Section("hosts"), (std::vector<std::pair<std::string, std::string>>{
                                  {"1", "gate1.example.com"}, {"2", "127.0.0.1:8443"}, {"3", "[::1]:9000"}}));
  EXPECT_EQ(Section("get_hosts"), get_hosts_before);
  const std::string log = SenderLog();
  EXPECT_NE(log.find("Начат запрос рабочих серверов..."), std::string::npos);
  EXPECT_NE(log.find("Рабочие сервера обновлены"), std::string::npos);
  EXPECT_NE(log.find("[Wrn] [TGetHostProcessor.Execute] [Неверное имя сервера [bad host]"), std::string::npos);
}

TEST_F(HostProcessorTest, NoUsableDataChangesNothing) {
  const auto hosts_before = Section("hosts");
  const auto get_hosts_before = Section("get_hosts");
  // Nothing usable in any reply: an empty list, only blank hosts plus an invalid get_hosts, an
  // empty object, and a top-level array. Each run still succeeds and leaves both sections
  // untouched.
  for (const std::string reply : {R"({"hosts":[]})", R"({"hosts":["", " "],"get_hosts":["a b"]})", "{}", "[1]"}) {
    Server().SetHostList(reply);
    TGetHostProcessor worker;
    EXPECT_TRUE(Run(worker)) << reply;
    EXPECT_EQ(Section("hosts"), hosts_before) << reply;
    EXPECT_EQ(Section("get_hosts"), get_hosts_before) << reply;
  }
  EXPECT_NE(SenderLog().find("Нет данных о рабочих серверах"), std::string::npos);
  EXPECT_EQ(SenderLog().find("Рабочие сервера обновлены"), std::string::npos);
}

// The list travels over plain HTTP: a reply written by anyone on the path
// moves neither the gate hosts out of the network's domains nor the hosts
// the list is fetched from.
TEST_F(HostProcessorTest, ARepliedHostOutsideTheNetworkDoesNotMoveTheLink) {
  test::SetSenderIni("main", "HostDomains", "example.com");
  const auto hosts_before = Section("hosts");
  const auto get_hosts_before = Section("get_hosts");
  // Rejected replies: a name outside example.com, an IP not in HostDomains, names that start with
  // or merely end in "example.com" without a dot boundary, and a get_hosts list alone even though
  // it is inside the domain.
  const std::vector<std::string> replies = {
      R"({"hosts":["attacker.test:10543"]})",
      R"({"hosts":["203.0.113.7"],"get_hosts":["203.0.113.7:80"]})",
      R"({"hosts":["example.com.attacker.test","notexample.com"]})",
      R"({"get_hosts":["gate.example.com:10600"]})",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    Server().SetHostList(reply);
    TGetHostProcessor worker;
    EXPECT_TRUE(Run(worker));
    EXPECT_EQ(Section("hosts"), hosts_before);
    EXPECT_EQ(Section("get_hosts"), get_hosts_before);
  }
  const std::string log = SenderLog();
  EXPECT_NE(log.find("[Wrn] [TGetHostProcessor.Execute] [Сервер [attacker.test:10543] в списке [hosts] вне доменов сети"),
            std::string::npos);
  EXPECT_NE(log.find("[Wrn] [TGetHostProcessor.Execute] [Список [get_hosts] из ответа не принимается]"),
            std::string::npos);
  EXPECT_EQ(log.find("Рабочие сервера обновлены"), std::string::npos);

  // hosts of the network are taken; [get_hosts] still stays
  Server().SetHostList(R"({"hosts":["gate7.example.com","evil.test"],"get_hosts":["list.example.com"]})");
  TGetHostProcessor worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(Section("hosts"), (std::vector<std::pair<std::string, std::string>>{{"1", "gate7.example.com"}}));
  EXPECT_EQ(Section("get_hosts"), get_hosts_before);
}

TEST_F(HostProcessorTest, ADeeplyNestedReplyChangesNothing) {
  const auto hosts_before = Section("hosts");
  std::string reply = "{\"hosts\":";
  // 60000 nested arrays deep. The run must survive parsing this, still succeed, and treat it as no
  // data.
  for (int i = 0; i < 60000; ++i) reply += "[";
  for (int i = 0; i < 60000; ++i) reply += "]";
  reply += "}";
  Server().SetHostList(reply);
  TGetHostProcessor worker;
  EXPECT_TRUE(Run(worker));
  EXPECT_EQ(Section("hosts"), hosts_before);
  EXPECT_NE(SenderLog().find("Нет данных о рабочих серверах"), std::string::npos);
}

TEST(NtpTimestamp, RoundTripAcrossEras) {
  const std::vector<Clock::time_point> points = {
      Clock::time_point(std::chrono::seconds(0)),
      Clock::time_point(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456)),
      // the last second of era 0 and the first of era 1 (2036-02-07 06:28:16 UTC)
      Clock::time_point(std::chrono::seconds(2085978495)),
      Clock::time_point(std::chrono::seconds(2085978496) + std::chrono::milliseconds(500)),
  };
  for (const auto& t : points) {
    // Each point must come back within 1 ns, including the half-second past the era wrap.
    const auto back = FromNtpTimestamp(ToNtpTimestamp(t));
    EXPECT_LE(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(back - t)).count(), 1)
        << t.time_since_epoch().count();
  }
  // The upper 32 bits hold NTP seconds counted from 1900. The Unix epoch sits at 2208988800 there,
  // and 2208988800 + 2085978496 = 2^32, so that Unix second wraps to 0 at the start of era 1.
  EXPECT_EQ(ToNtpTimestamp(Clock::time_point(std::chrono::seconds(0))) >> 32, 2208988800u);
  EXPECT_EQ(ToNtpTimestamp(Clock::time_point(std::chrono::seconds(2085978496))) >> 32, 0u);
}

class SyncTimeTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    responder_.Start();
    test::SetSenderIni("NTP", "Host", "127.0.0.1:" + std::to_string(responder_.Port()));
    // Records the requested time and the real time of the call under the mutex. The returned value
    // acts as an errno: 0 means success, and EPERM later yields "[1 - Operation not permitted]".
    platform::SetSystemClockOverride([this](Clock::time_point t) {
      std::lock_guard<std::mutex> lock(mu_);
      set_to_.push_back(t);
      set_at_.push_back(Clock::now());
      return setter_result_;
    });
  }
  void TearDown() override {
    // The override captures this, so it is cleared before the fixture goes away and before the
    // responder stops.
    platform::SetSystemClockOverride(nullptr);
    responder_.Stop();
    WorkerTest::TearDown();
  }
  bool Sync(int timeout_ms = 2000) {
    TSyncTimeProcessor worker;
    // Timeout is in milliseconds; the failure cases pass 300 so silent replies end quickly.
    worker.Timeout = timeout_ms;
    return Run(worker);
  }
  // Seconds the clock was moved by, per setting.
  std::vector<double> Corrections() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    for (std::size_t i = 0; i < set_to_.size(); ++i)
      out.push_back(std::chrono::duration<double>(set_to_[i] - set_at_[i]).count());
    return out;
  }

  sim::SntpResponder responder_;
  std::mutex mu_;
  std::vector<Clock::time_point> set_to_, set_at_;
  int setter_result_ = 0;
};

TEST_F(SyncTimeTest, OffsetAgainstTheResponder) {
  // 1000LL keeps 1000 hours (3.6e9 ms) out of int overflow. No MaxSyncDiff is set here, so even a
  // 1000-hour correction is applied.
  for (const auto offset : {std::chrono::milliseconds(5250), std::chrono::milliseconds(-3 * 3600 * 1000),
                            std::chrono::milliseconds(1000LL * 3600 * 1000)}) {
    responder_.SetOffset(offset);
    EXPECT_TRUE(Sync());
  }
  const auto c = Corrections();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NEAR(c[0], 5.25, 0.2);
  EXPECT_NEAR(c[1], -3 * 3600.0, 0.2);
  EXPECT_NEAR(c[2], 1000 * 3600.0, 0.2);
  // Matches the first sync's line: offset 5.xxxx and response delay 0.xxxx, each with four
  // decimals.
  const std::regex line(R"(Время успешно синхронизировано с \[127\.0\.0\.1:\d+\], смещение времени \[5\.\d{4}\] сек, )"
                        R"(задержка ответа сервера \[0\.\d{4}\] сек)");
  EXPECT_TRUE(std::regex_search(SenderLog(), line)) << SenderLog();
}

TEST_F(SyncTimeTest, ProxySkipsTheSynchronisation) {
  // With an HTTP proxy configured the worker returns true but sends nothing to the responder and
  // sets no time.
  test::SetSenderIni("proxy", "type", "HTTP");
  EXPECT_TRUE(Sync());
  EXPECT_EQ(responder_.RequestCount(), 0u);
  EXPECT_TRUE(Corrections().empty());
  EXPECT_NE(SenderLog().find("[Wrn] Синхронизация времени через пркси-сервер не возможна"), std::string::npos);
}

TEST_F(SyncTimeTest, FailuresLeaveTheClockAlone) {
  struct Case {
    sim::SntpResponder::Fault fault;
    std::string max_hours;
    std::chrono::milliseconds offset;
    int setter;
    std::string reason;
  };
  // Silence and WrongOrigin both end as a timeout, because a reply with the wrong origin is
  // ignored. Kiss-of-death and unsynchronised replies are refused with their own text. A 2 h
  // offset against MaxSyncDiff 1 hits the 3600 s limit, so the setting counts hours.
  const std::vector<Case> cases = {
      {sim::SntpResponder::Fault::Silence, "", 0ms, 0, "[110 - Connection timed out]"},
      {sim::SntpResponder::Fault::WrongOrigin, "", 0ms, 0, "[110 - Connection timed out]"},
      {sim::SntpResponder::Fault::KissOfDeath, "", 0ms, 0, "отказал в обслуживании"},
      {sim::SntpResponder::Fault::Unsynchronised, "", 0ms, 0, "не синхронизирован"},
      {sim::SntpResponder::Fault::None, "1", 2h, 0, "больше допустимого [3600] сек"},
  };
  for (const Case& c : cases) {
    responder_.SetFault(c.fault);
    responder_.SetOffset(c.offset);
    // MaxSyncDiff is set only for the last case, so the earlier cases run without a limit.
    if (!c.max_hours.empty()) test::SetSenderIni("NTP", "MaxSyncDiff", c.max_hours);
    EXPECT_FALSE(Sync(300)) << c.reason;
    EXPECT_NE(SenderLog().find("Не удалось синхронизировать время c [127.0.0.1:"), std::string::npos);
    EXPECT_NE(SenderLog().find(c.reason), std::string::npos) << c.reason;
  }
  EXPECT_TRUE(Corrections().empty());

  // the clock refuses: reported, not taken as done
  responder_.SetFault(sim::SntpResponder::Fault::None);
  responder_.SetOffset(0ms);
  // The responder is healthy but the clock setter refuses, so Sync must report failure with the
  // errno text.
  setter_result_ = EPERM;
  EXPECT_FALSE(Sync());
  EXPECT_NE(SenderLog().find("[1 - Operation not permitted]"), std::string::npos);
}

}  // namespace
}  // namespace tp
