/*
 * Tests TConnect, the gateway client, against an in-process HTTPS gate simulator. Each fixture
 * test starts a GateServer with its own certificate directory and points the sender settings at
 * it. Connect() wires the client's callbacks to append to events_, so a test can compare the exact
 * sequence of auth, commands, error and success events. The cases cover the request envelope and
 * compression, reply codes, host rotation and failover, certificate trust settings, the host
 * domain filter, password stripping, hostile replies, encrypted request logs and a page's daily
 * budget, proxies, multipart uploads, the host list and ping, and the shared time-out across
 * hosts.
 */
#include "exchange/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "exchange_fixture.h"
#include "foundation/cashier_global_var.h"
#include "foundation/json_writer.h"
#include "gate/gate_server.h"
#include "gate/test_proxy.h"
#include "page_sql/page_budget.h"
#include "page_sql/page_calls.h"
#include "platform/ini.h"
#include "platform/process.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sim::GateReply;
using sim::GateServer;

// Inflates raw deflate data: window bits of -15 mean no zlib or gzip header. Output goes into a 1
// MiB buffer, and "<bad>" is returned unless the stream ends within it, so a truncated or
// oversized body never compares equal.
std::string ConnectInflate(const std::string& raw) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad>";
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t ClosedPort() {
  // Binding port 0 lets the kernel pick a free port. It is read back with getsockname and the
  // socket is closed without listening, so connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the log reader program; its standard output.
std::string RunReader(const std::string& file, const std::string& passphrase, const std::string& out_dir) {
  // out_dir is joined directly with the file name, so it must end with a separator. A reader that
  // did not exit with status 0 yields "<reader failed>".
  platform::StartOptions options;
  options.stdout_file = out_dir + "reader.txt";
  const platform::SpawnResult r = platform::SpawnAndWait({CRY2CAT_PATH, file, passphrase}, options, -1);
  return r.kind == platform::SpawnResult::Kind::Exited && r.exit_code == 0 ? test::ReadFileText(options.stdout_file)
                                                                           : "<reader failed>";
}

// Every byte of every file below a folder.
std::string AllBytes(const std::string& dir) {
  // A directory error stops the walk quietly and returns whatever was read so far.
  std::string all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) all += test::ReadFileText(it->path().string());
  return all;
}

std::unique_ptr<GateServer> StartServer(const std::string& cert_dir,
                                        std::shared_ptr<const sim::TestCA> ca = nullptr) {
  GateServer::Options o;
  o.cert_dir = cert_dir;
  o.ca = std::move(ca);
  // The stall limit exceeds every client time-out in these tests, so a stalled reply is always
  // ended by the client first.
  o.stall_limit = std::chrono::seconds(15 * test::kTimeScale);  // beyond the longest time-out and bound
  auto s = std::make_unique<GateServer>(o);
  s->Start();
  return s;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each server makes its own certificates under the installation's certs folder. UseGateServer
    // then directs the sender settings at it.
    server_ = StartServer(inst_.root() + "certs");
    test::UseGateServer(*server_);
    CashierVars().PersonID = 17;
    CashierVars().AppVersion = "1.2.3.4";
  }
  // Restores the PersonID and AppVersion changed in SetUp.
  void TearDown() override { ResetCashierVars(); }

  static void Ini(const std::string& section, const std::string& key, const std::string& value) {
    test::SetSenderIni(section, key, value);
  }
  static std::string Host(const GateServer& s) { return "127.0.0.1:" + std::to_string(s.HttpsPort()); }

  // A connection whose events are written into `events_`.
  std::unique_ptr<TConnect> Connect() {
    auto c = std::make_unique<TConnect>();
    // Later tests swap this text to change what CheckConnect(true) returns.
    c->ConnectionKind = [] { return std::string("Локальная сеть."); };
    c->OnErrorAuth = [this](const std::string& v) { events_.push_back("auth:" + v); };
    c->OnGetCommand = [this](const json& v) { events_.push_back("commands:" + v.dump()); };
    c->OnErrorConnect = [this] { events_.push_back("error"); };
    c->OnSuccessConnect = [this] { events_.push_back("success"); };
    return c;
  }

  test::ExchangeInstallation inst_;
  std::unique_ptr<GateServer> server_;
  std::vector<std::string> events_;
};

TEST_F(ConnectTest, EnvelopeIsSortedEscapedAndDeflated) {
  auto c = Connect();
  json req = {{"amount", 1.5}, {"name", "Иван \"q\"\n"}, {"connect_timeout", 5000}, {"soft", {{"extra", true}}}};
  json resp;
  ASSERT_TRUE(c->Post("services", req, resp, true));
  const std::string expected =
      R"({"amount":1.5,"config_name":"kz","name":"\u0418\u0432\u0430\u043d \"q\"\n","person_id":17,)"
      R"("point_login":"point1","soft":{"extra":true,"name":"Tillpost","version":{"main_programm":"1.2.3.4"}},)"
      R"("type":"services"})";
  const auto sent = server_->Requests().at(0);
  EXPECT_EQ(sent.body, expected);
  EXPECT_EQ(ConnectInflate(sent.raw_body), expected);
  EXPECT_EQ(sent.Header("Request-Encoding"), "gzip");
  EXPECT_EQ(sent.Header("Accept-Encoding"), "gzip,deflate");
  EXPECT_EQ(sent.path, "/gate/");
  EXPECT_EQ(sent.client_cn, "point1");
  // The caller's request now carries the envelope and no time-out.
  EXPECT_FALSE(req.contains("connect_timeout"));
  EXPECT_EQ(req["person_id"], 17);
  EXPECT_EQ(resp, json({{"rc", 0}}));
  EXPECT_EQ(events_, std::vector<std::string>{"success"});

  json plain = json::object();
  // With compression off, the raw and decoded bodies are identical and no Request-Encoding header
  // is sent.
  ASSERT_TRUE(c->Post("fee", plain, resp, false));
  const auto second = server_->Requests().at(1);
  EXPECT_EQ(second.raw_body, second.body);
  EXPECT_EQ(second.Header("Request-Encoding"), "");
  EXPECT_EQ(json::parse(second.body)["type"], "fee");
}

// The cases show several rules. A reply without rc counts as success, and a positive rc still
// succeeds and delivers its commands. rc -12 raises the auth event with display_msg, delivers
// commands and then reports the error. Commands given as an object are not delivered. An rc given
// as the text "-12" is read as -12. The caller always receives the reply whole.
TEST_F(ConnectTest, ReplyCodesEventsAndCommands) {
  struct Case {
    json reply;
    bool result;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {{{"msg", "no rc"}}, true, {"success"}},
      {{{"rc", 3}, {"commands", json::array({{{"cmd", "x"}}})}}, true, {R"(commands:[{"cmd":"x"}])", "success"}},
      {{{"rc", -12}, {"display_msg", "X"}, {"msg", "m"}, {"commands", json::array({1})}},
       false,
       {"auth:X", "commands:[1]", "error"}},
      {{{"rc", -1}, {"commands", json::object()}}, false, {"error"}},
      {{{"rc", "-12"}, {"display_msg", "Y"}}, false, {"auth:Y", "error"}},
  };
  auto c = Connect();
  for (const auto& cs : cases) {
    events_.clear();
    server_->Queue("check_pays", GateReply::Json(cs.reply));
    json req = {{"pays", json::array()}}, resp;
    EXPECT_EQ(c->Post("check_pays", req, resp, true), cs.result) << cs.reply.dump();
    EXPECT_EQ(resp, cs.reply);
    EXPECT_EQ(events_, cs.events) << cs.reply.dump();
  }
  EXPECT_NE(inst_.LogText("Sender.log").find("Сервер ПС вернул ошибку при запросе [check_pays]. Код [-12]. Описание [m]"),
            std::string::npos);
}

TEST_F(ConnectTest, HostRotationMovesOnlyPastUnreachableHosts) {
  // The second server shares the first one's CA through a non-owning shared_ptr whose deleter does
  // nothing. One client trust file then covers both servers.
  auto second = StartServer(inst_.root() + "certs2", std::shared_ptr<const sim::TestCA>(&server_->CA(), [](auto*) {}));
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
  Ini("hosts", "a", dead);
  // The leading space is trimmed, as the expected Hosts() list shows.
  Ini("hosts", "b", " " + Host(*server_));
  Ini("hosts", "c", Host(*second));
  auto c = Connect();
  EXPECT_EQ(c->Hosts(), (std::vector<std::string>{dead, Host(*server_), Host(*second)}));
  json req, resp;
  ASSERT_TRUE(c->Post("services", req, resp, true));
  // The unreachable first host is logged as a warning and skipped, and the client remembers the
  // host that answered.
  EXPECT_EQ(c->CurHost(), Host(*server_));
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(second->RequestCount(), 0u);
  EXPECT_NE(inst_.LogText("Sender.log").find("[Wrn] Ошибка отправки запроса [services] на [" + dead + "]"),
            std::string::npos);
  // The next request of the same object starts at the third host, then wraps.
  ASSERT_TRUE(c->Post("services", req, resp, true));
  EXPECT_EQ(second->RequestCount(), 1u);
  // This third request starts after the third host and wraps to the dead first entry. That entry
  // fails again, so server_ takes the request and its count reaches 2.
  ASSERT_TRUE(c->Post("services", req, resp, true));
  EXPECT_EQ(server_->RequestCount(), 2u);

  // A 500 from the first host that answers ends the request.
  platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
  Ini("hosts", "a", Host(*server_));
  Ini("hosts", "b", Host(*second));
  server_->Queue("services", GateReply::Text(500, "down"));
  auto fresh = Connect();
  events_.clear();
  // An HTTP 500 is an answer, not a transport failure, so the second host is never tried and resp
  // stays an empty object.
  EXPECT_FALSE(fresh->Post("services", req, resp, true));
  EXPECT_EQ(resp, json::object());
  EXPECT_EQ(server_->RequestCount(), 3u);
  EXPECT_EQ(second->RequestCount(), 1u);
  EXPECT_EQ(events_, std::vector<std::string>{"error"});
  EXPECT_NE(inst_.LogText("Sender.log").find("Ошибка выполнения [services] запроса [500] [Internal Server Error]"),
            std::string::npos);
}

// A cancel the server may have made is never sent to a second host: only a
// host that could not be reached passes it on. Other requests move on after
// any transport failure.
TEST_F(ConnectTest, ACancelMovesToTheNextHostOnlyWhenItCannotHaveLeft) {
  auto second = StartServer(inst_.root() + "certs2", std::shared_ptr<const sim::TestCA>(&server_->CA(), [](auto*) {}));
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  // The one-second (scaled) time-out makes the stalled case end quickly.
  Ini("main", "Timeout", std::to_string(1000 * test::kTimeScale));
  struct Case {
    const char* name;
    std::string type;
    bool first_dead;       // the first host refuses the connection
    GateReply::Fault fault;  // else the first host's fault after taking the request
    std::size_t first, second;  // requests each stand-in took
    bool answered;
  } cases[] = {
      {"cancel, reply dropped", "cancel_pay", false, GateReply::Fault::Drop, 1, 0, false},
      {"cancel, reply stalled", "cancel_pay", false, GateReply::Fault::Stall, 1, 0, false},
      {"cancel, host down", "cancel_pay", true, GateReply::Fault::Drop, 0, 1, true},
      {"services, reply dropped", "services", false, GateReply::Fault::Drop, 1, 1, true},
      {"services, host down", "services", true, GateReply::Fault::Drop, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    second->ClearRequests();
    platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
    Ini("hosts", "a", c.first_dead ? dead : Host(*server_));
    Ini("hosts", "b", Host(*second));
    // Without a queued fault, the server answers normally. This applies only in the cases where
    // the first host is up.
    if (!c.first_dead) server_->Queue(c.type, GateReply::WithFault(c.fault));
    auto conn = Connect();
    json req = json::object(), resp;
    if (c.type == "cancel_pay")
      req = {{"service", 101},
             {"server_id", "7001"},
             {"point_time", "05.03.2026 10:00:00"},
             {"shift_id", "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"}};
    EXPECT_EQ(conn->Post(c.type, req, resp, true), c.answered);
    EXPECT_EQ(server_->RequestCount(), c.first);
    EXPECT_EQ(second->RequestCount(), c.second);
  }
  // The warning that is logged when a cancel stays on the host that may have received it.
  EXPECT_NE(inst_.LogText("Sender.log").find("Запрос [cancel_pay] мог быть получен сервером"), std::string::npos);
}

TEST_F(ConnectTest, BuiltInHostsServeAnEmptyList) {
  platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
  platform::IniFile(GlobalVars().SenderIni).EraseSection("get_hosts");
  // An entry of blanks counts as no host, so the DefaultHost settings take over.
  Ini("hosts", "empty", "  ");
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  Ini("main", "DefaultHost1", dead);
  Ini("main", "DefaultHost2", Host(*server_));
  auto c = Connect();
  EXPECT_EQ(c->Hosts(), (std::vector<std::string>{dead, Host(*server_)}));
  // The host list request uses the same hosts as the gate requests.
  EXPECT_EQ(c->GetHostsHosts(), c->Hosts());
  json req, resp;
  EXPECT_TRUE(c->Post("users", req, resp, true));

  // Without settings the two built-in names are those of the network.
  platform::IniFile(GlobalVars().SenderIni).EraseSection("main");
  TConnect plain;
  EXPECT_EQ(plain.Hosts(), (std::vector<std::string>{"gate1.zarvex.ru", "gate2.zarvex.ru"}));
  EXPECT_EQ(plain.ConfigName(), "ru");
  EXPECT_EQ(plain.PointLogin(), "");
}

TEST_F(ConnectTest, ConnectTimeoutShortensTheWaitOnlyAsAnInteger) {
  // The configured 60 s wait must be cut short by the request's integer connect_timeout for the
  // test to finish under 5 s.
  Ini("main", "Timeout", "60000");
  server_->SetDefaultReply(GateReply::WithFault(GateReply::Fault::Stall));
  auto c = Connect();
  json req = {{"connect_timeout", 1000 * test::kTimeScale}}, resp;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Post("services", req, resp, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5 * test::kTimeScale));
  EXPECT_EQ(resp, json::object());
  EXPECT_EQ(server_->Requests().at(0).body.find("connect_timeout"), std::string::npos);

  // A text value is removed but leaves the configured time-out.
  Ini("main", "Timeout", std::to_string(1000 * test::kTimeScale));
  auto short_wait = Connect();
  // A text time-out is stripped from the request but ignored. The wait is bounded instead by the 1
  // s (scaled) configured time-out.
  json text = {{"connect_timeout", "600000"}};
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(short_wait->Post("services", text, resp, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5 * test::kTimeScale));
  EXPECT_FALSE(text.contains("connect_timeout"));
  EXPECT_EQ(server_->Requests().at(1).body.find("connect_timeout"), std::string::npos);
}

TEST_F(ConnectTest, MissingCertificateFileFailsEveryOperation) {
  // Without the client certificate file, nothing reaches the server. Post returns rc -100,
  // PostFiles leaves resp as it was, the host list is an empty object, and the connection check
  // fails.
  fs::remove(GlobalVars().CertFile);
  auto c = Connect();
  json req, resp;
  EXPECT_FALSE(c->Post("services", req, resp, true));
  EXPECT_EQ(resp, json({{"rc", -100}, {"msg", "Error init connection"}}));
  EXPECT_EQ(events_, std::vector<std::string>{"error"});
  json files_resp = "unset";
  EXPECT_FALSE(c->PostFiles("sendlog", req, files_resp, {GlobalVars().SenderIni}, false));
  EXPECT_EQ(files_resp, "unset");
  EXPECT_EQ(c->GetWorkingHosts(), json::object());
  EXPECT_FALSE(c->CheckConnect(false));
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_NE(inst_.LogText("Sender.log").find("[Err] Certificate file is not foud"), std::string::npos);
}

// The client trusts only a CA that did not sign the server's certificate. The handshake fails, no
// request is counted, and resp is an empty object.
TEST_F(ConnectTest, UnknownServerCertificateFails) {
  sim::TestCA other("Other CA");
  sim::TestCA::WriteFile(inst_.root() + "other-ca.pem", other.CACertPem());
  Ini("main", "CAFile", inst_.root() + "other-ca.pem");
  auto c = Connect();
  json req, resp;
  EXPECT_FALSE(c->Post("services", req, resp, true));
  EXPECT_EQ(resp, json::object());
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// Each case builds a fresh client, so it picks up the trust settings written just before it.
TEST_F(ConnectTest, OnlyTheNetworksAuthorityVouchesForTheServer) {
  auto post = [this] {
    auto c = Connect();
    json req, resp;
    return c->Post("services", req, resp, true);
  };
  const std::string installed = GlobalVars().UserDataPath + "Cert/ServerCA.pem";
  platform::IniFile(GlobalVars().SenderIni).DeleteKey("main", "CAFile");
  // no "CAFile" and no authority laid out: refused, never the system's store
  ASSERT_FALSE(fs::exists(installed));
  EXPECT_FALSE(post());
  // the system's store only when asked for, and the test authority is not in it
  Ini("main", "SystemCA", "1");
  EXPECT_FALSE(post());
  EXPECT_EQ(server_->RequestCount(), 0u);
  Ini("main", "SystemCA", "0");
  // the network's authority where the installation lays it out
  sim::TestCA::WriteFile(installed, server_->CA().CACertPem());
  EXPECT_TRUE(post());
  EXPECT_EQ(server_->RequestCount(), 1u);
  // another authority there: refused again
  sim::TestCA::WriteFile(installed, sim::TestCA("Other CA").CACertPem());
  EXPECT_FALSE(post());
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_NE(inst_.LogText("Sender.log").find("[Wrn] Ошибка отправки запроса [services]"), std::string::npos);
}

// The table shows how trust settings resolve. An empty CAFile means the file under UserDataPath,
// unless SystemCA is "1", which gives the system store and no file. A relative CAFile resolves
// under ConfigPath. An absolute CAFile is used as it stands and turns the system store off even
// when SystemCA is "1".
TEST(ServerTrust, Settings) {
  test::ExchangeInstallation inst;
  const std::string ini = GlobalVars().SenderIni;
  const struct {
    const char* ca_file;
    const char* system;
    std::string want_file;
    bool want_system;
  } cases[] = {
      {"", "", GlobalVars().UserDataPath + "Cert/ServerCA.pem", false},
      {"", "0", GlobalVars().UserDataPath + "Cert/ServerCA.pem", false},
      {"", "1", "", true},
      {"net.pem", "", GlobalVars().ConfigPath + "net.pem", false},
      {"/etc/net.pem", "1", "/etc/net.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca_file) + "|" + c.system);
    test::SetSenderIni("main", "CAFile", c.ca_file);
    test::SetSenderIni("main", "SystemCA", c.system);
    const TServerTrust t = ReadServerTrust(ini);
    EXPECT_EQ(t.CAFile, c.want_file);
    THTTPS h;
    ApplyServerTrust(h, t);
    EXPECT_EQ(h.Sock.CAFile, c.want_file);
    EXPECT_EQ(h.Sock.SystemCA, c.want_system);
  }
}

// Per the table, an entry matches a listed domain or any subdomain of it, ignoring case, an
// optional port and a trailing dot. An IP matches only exactly, and an IPv6 address may be
// bracketed with a port. An entry holding "/", "?", "#", "\", "@" or a non-numeric port never
// matches.
TEST(NetworkHosts, DomainsTable) {
  const std::vector<std::string> domains = {"zarvex.ru", "10.1.2.3", "::1"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zarvex.ru", true},          {"gate1.zarvex.ru", true},      {"GATE2.Zarvex.RU:10543", true},
      {"a.b.zarvex.ru.", true},     {"evilzarvex.ru", false},       {"zarvex.ru.evil.com", false},
      {"gate.example.com", false},  {"10.1.2.3", true},             {"10.1.2.3:8443", true},
      {"10.1.2.4", false},          {"x.10.1.2.3", false},          {"[::1]:9000", true},
      {"[::2]", false},             {"", false},                    {"ru", false},
      // whatever a URL would read as user information, a path, a query or a fragment
      {"evil.test/x.zarvex.ru", false},   {"evil.test?.zarvex.ru", false}, {"evil.test#.zarvex.ru", false},
      {"evil.test\\.zarvex.ru", false},  {"gate.zarvex.ru@evil.test", false},
      {"[gate.zarvex.ru]@evil.test", false}, {"[::1]@evil.test", false}, {"gate.zarvex.ru:1@evil.test", false},
      {"gate.zarvex.ru:http", false},
  };
  for (const auto& [entry, ok] : cases) EXPECT_EQ(IsNetworkHost(entry, domains), ok) << entry;

  test::ExchangeInstallation inst;
  // The installation's default is a single domain. A set value is split at commas and semicolons,
  // trimmed, lowercased, and stripped of a leading dot.
  EXPECT_EQ(ReadHostDomains(GlobalVars().SenderIni), std::vector<std::string>{"zarvex.ru"});
  test::SetSenderIni("main", "HostDomains", " Example.com, .net.example.org;127.0.0.1 ");
  EXPECT_EQ(ReadHostDomains(GlobalVars().SenderIni),
            (std::vector<std::string>{"example.com", "net.example.org", "127.0.0.1"}));
}

// A value nested `depth` deep of objects with a password and a member "n".
json DeepWithPasswords(int depth) {
  // Builds the nesting in a loop through a pointer, so building the test value does not itself
  // recurse. The result has depth-1 levels that carry "pass", "l" and "n", and an empty innermost
  // object.
  json root = json::object();
  json* cur = &root;
  for (int i = 1; i < depth; ++i) {
    (*cur)["pass"] = "x";
    (*cur)["l"] = json::array({1});
    // cur moves to the new child. The parent is not changed after this, so the pointer stays
    // valid.
    cur = &((*cur)["n"] = json::object());
  }
  return root;
}

TEST(WithoutPasswordsTest, AnyDepthWithoutExhaustingTheStack) {
  const int depth = 100000;
  // 100000 levels is far deeper than a recursive walk could go on a normal thread stack.
  const json clean = WithoutPasswords(DeepWithPasswords(depth));
  std::string want;
  // With "pass" removed, each level writes as {"l":[1],"n": followed by the next one. There are
  // depth-1 such openers, then {}, then depth-1 closing braces.
  for (int i = 1; i < depth; ++i) want += "{\"l\":[1],\"n\":";
  want += "{}";
  want += std::string(depth - 1, '}');
  EXPECT_EQ(JsonWrite(clean, JsonOrder::Name, true), want);
  // Keys such as "Password" and "old_pass" are removed at any depth, including inside arrays. A
  // string value "pass" stays.
  EXPECT_EQ(WithoutPasswords(json::parse(R"([{"Password":1,"a":[{"old_pass":2,"b":null}]},"pass",3])")),
            json::parse(R"([{"a":[{"b":null}]},"pass",3])"));
}

TEST_F(ConnectTest, DeeplyNestedRepliesAreRefused) {
  // 120 KB of nesting in the host list (plain HTTP) and in a gate reply
  std::string nested = "{\"hosts\":";
  // 60000 opening and 60000 closing brackets make the 120 KB nested value.
  for (int i = 0; i < 60000; ++i) nested += "[";
  for (int i = 0; i < 60000; ++i) nested += "]";
  nested += "}";
  server_->SetHostList(nested);
  auto c = Connect();
  EXPECT_EQ(c->GetWorkingHosts(), json::object());
  server_->Queue("services", GateReply::Text(200, nested));
  json req, resp;
  EXPECT_FALSE(c->Post("services", req, resp, true));
  EXPECT_EQ(resp, json::object());
  const std::string log = inst_.LogText("Sender.log");
  // Both the host list and the gate reply are rejected as not being a JSON object, and each
  // rejection is logged.
  EXPECT_NE(log.find("[GetHosts] The server's reply is not a JSON object"), std::string::npos);
  EXPECT_NE(log.find("[services] The server's reply is not a JSON object"), std::string::npos);
}

TEST_F(ConnectTest, BadRepliesFailWithoutHanging) {
  GateReply big;
  // The filler makes a 100 MiB body, sent uncompressed.
  big.filler = 100u << 20;
  big.encoding = GateReply::Encoding::Identity;
  const std::vector<GateReply> redirects(7, GateReply::Redirect("/gate/"));
  const std::vector<std::pair<std::string, std::vector<GateReply>>> cases = {
      {"not JSON", {GateReply::Text(200, "<html>oops</html>")}},
      {"JSON array", {GateReply::Text(200, "[1,2]")}},
      {"truncated gzip", {GateReply::WithFault(GateReply::Fault::TruncatedGzip)}},
      {"corrupt gzip", {GateReply::WithFault(GateReply::Fault::CorruptGzip)}},
      {"100 MB", {big}},
      {"dropped", {GateReply::WithFault(GateReply::Fault::Drop)}},
      {"stalled", {GateReply::WithFault(GateReply::Fault::Stall)}},
      {"7 redirects", redirects},
  };
  Ini("main", "Timeout", std::to_string(1000 * test::kTimeScale));
  for (const auto& [name, replies] : cases) {
    events_.clear();
    server_->ClearRequests();
    for (const auto& r : replies) server_->Queue("services", r);
    auto c = Connect();
    // resp starts as "unset", so each case also shows the client reset it to an empty object on
    // failure.
    json req, resp = "unset";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->Post("services", req, resp, true)) << name;
    // Each case must end within 10 scaled seconds: malformed, huge, dropped, stalled and looping
    // replies alike.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * test::kTimeScale)) << name;
    EXPECT_EQ(resp, json::object()) << name;
    EXPECT_EQ(events_, std::vector<std::string>{"error"}) << name;
  }
  // The redirects: the first request and six re-sends, then the 302 counts as a failure.
  EXPECT_EQ(server_->RequestCount(), 7u);
  EXPECT_NE(inst_.LogText("Sender.log").find("Ошибка выполнения [services] запроса [302] [Found]"), std::string::npos);
}

TEST_F(ConnectTest, RequestRecordsAreEncryptedAndCarryNoPassword) {
  const std::string secret_req = "S3cr3t-Request", secret_reply = "S3cr3t-Reply";
  server_->Queue("users", GateReply::Json({{"rc", 0}, {"users", {{{"login", "ivanov"}, {"password", secret_reply}}}}}));
  auto c = Connect();
  json req = {{"login", "ivanov"}, {"password", secret_req}, {"nested", {{"old_pass", secret_req}}}}, resp;
  ASSERT_TRUE(c->Post("users", req, resp, true));
  // Passwords are stripped only from what is logged. The reply handed to the caller is not
  // altered.
  EXPECT_EQ(resp["users"][0]["password"], secret_reply);  // the caller gets the reply whole
  json pay;
  // An "encash" request is recorded in payments.cry2 rather than in the client's own log.
  ASSERT_TRUE(c->Post("encash", pay, resp, true));

  const std::string passphrase = GetLogPassphrase("point1");
  const std::string out = RunReader(inst_.LogDir() + c->LogName() + ".cry2", passphrase, inst_.root());
  EXPECT_NE(out.find("[Host] https://" + Host(*server_) + "/gate/"), std::string::npos) << out;
  EXPECT_NE(out.find("[Request Type] users"), std::string::npos);
  // The logged request has its password removed and its nested object emptied, since old_pass was
  // its only key.
  EXPECT_NE(out.find("[Request]\r\n{\"config_name\":\"kz\",\"login\":\"ivanov\",\"nested\":{},"), std::string::npos);
  EXPECT_NE(out.find("[Response]\r\n{\"rc\":0,\"users\":[{\"login\":\"ivanov\"}]}"), std::string::npos);
  EXPECT_EQ(out.find("S3cr3t"), std::string::npos);
  const std::string payments = RunReader(inst_.LogDir() + "payments.cry2", passphrase, inst_.root());
  EXPECT_NE(payments.find("[Request Type] encash"), std::string::npos);

  // Nothing secret in clear in any log file (both copies).
  const std::string everything = AllBytes(GlobalVars().LogPath) + AllBytes(inst_.SysLogDir());
  // The login, the certificate password and the log passphrase must not appear in clear in any
  // byte of either log tree, encrypted files included.
  for (const std::string& s : {std::string("S3cr3t"), GlobalVars().CertPassword, passphrase, std::string("ivanov")})
    EXPECT_EQ(everything.find(s), std::string::npos) << s.substr(0, 8);
  // No plain-text log is written for the client's requests.
  EXPECT_FALSE(fs::exists(inst_.LogDir() + c->LogName() + ".log"));
}

// A page's request (ForPage): its type is quoted cut in every line of the
// log, and in the exchange log's record of its type.
TEST_F(ConnectTest, APagesTypeIsCutInEveryLine) {
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
  Ini("hosts", "a", dead);
  Ini("hosts", "b", Host(*server_));
  auto c = Connect();
  c->ForPage = true;
  // A 100000-character type has to be cut in the warning, in the error line and in the encrypted
  // record.
  const std::string type(100000, 'q');
  server_->Queue(type, GateReply::Json({{"rc", -1}, {"msg", "m"}}));
  json req = {{"acc", "1"}}, resp;
  EXPECT_FALSE(c->Post(type, req, resp, true));
  const std::string sender = inst_.LogText("Sender.log");
  EXPECT_NE(sender.find("[Wrn] Ошибка отправки запроса [qqqq"), std::string::npos);
  EXPECT_NE(sender.find("Сервер ПС вернул ошибку при запросе [qqqq"), std::string::npos);
  const std::string record =
      RunReader(inst_.LogDir() + c->LogName() + ".cry2", GetLogPassphrase("point1"), inst_.root());
  EXPECT_NE(record.find("[Request Type] qqqq"), std::string::npos) << record.substr(0, 2000);
  // No run longer than kPageQuoteBytes may appear, which shows every quote was cut to that limit.
  const std::string longer(kPageQuoteBytes + 1, 'q');
  EXPECT_EQ(sender.find(longer), std::string::npos);
  EXPECT_EQ(record.find("[Request Type] " + longer), std::string::npos);
  // The request's record is the page's text, cut as such.
  EXPECT_LT(record.size(), std::size_t{64} << 10);
}

// A page looping on requests to a gateway that answers at once: its lines in
// the encrypted request log are within the day's page budget in each copy,
// and those dropped past it are counted in the main log.
TEST_F(ConnectTest, APagesEncryptedRequestLinesStayWithinTheDaysBudget) {
  // A 48 KiB daily log budget for pages. today is fixed, so all requests fall on one day.
  constexpr std::int64_t kBudget = 48 << 10;
  TPageBudgetSettings settings;
  settings.log_bytes = kBudget;
  settings.today = [] { return 20261216; };
  SetPageBudgetSettings(settings);
  ForgetPageBudgets();
  // The destructor restores the default budget settings even if an assertion leaves the test
  // early.
  struct Restore {
    ~Restore() {
      SetPageBudgetSettings(TPageBudgetSettings{});
      ForgetPageBudgets();
    }
  } restore;
  // Values that do not compress, so each record spends its share.
  std::string noise;
  std::uint32_t seed = 7;
  for (int i = 0; i < 2000; ++i) {
    // A linear congruential step makes 2000 pseudo-random letters. Such text barely compresses, so
    // 60 round trips of it exceed the budget many times over.
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (seed >> 16) % 26);
  }
  constexpr int kRequests = 60;
  auto c = Connect();
  c->ForPage = true;
  for (int i = 0; i < kRequests; ++i) {
    server_->Queue("online_check", GateReply::Json({{"rc", 0}, {"echo", noise}}));
    json req = {{"acc", "1"}, {"note", noise}}, resp;
    EXPECT_TRUE(c->Post("online_check", req, resp, true)) << i;
  }
  // Buffered page log lines are written out before the file sizes are read.
  FlushPageLogs();
  for (const std::string& dir : {inst_.LogDir(), inst_.SysLogDir()}) {
    std::error_code ec;
    const auto size = fs::file_size(dir + c->LogName() + ".cry2", ec);
    ASSERT_FALSE(ec) << dir;
    // Each copy may exceed the budget by at most 64 bytes.
    EXPECT_LE(static_cast<std::int64_t>(size), kBudget + 64) << dir;
  }
  const std::vector<std::string> lines = inst_.CryLines(c->LogName(), GetLogPassphrase("point1"));
  std::size_t requests = 0;
  for (const std::string& line : lines)
    if (line.find("[Request]\r\n") != std::string::npos) ++requests;
  EXPECT_GT(requests, 0u);
  // Some request records fit within the budget and the rest are dropped. The main log records a
  // count of the dropped lines.
  EXPECT_LT(requests, static_cast<std::size_t>(kRequests));
  EXPECT_NE(inst_.LogText(TLog::GetInstance().LogName() + ".log").find("log lines of the payment pages"),
            std::string::npos);
}

TEST_F(ConnectTest, ProxiesAreUsedWithTheirCredentials) {
  struct Case {
    std::string type;
    sim::TestProxy::Kind kind;
  };
  // An empty host list still parses as a non-empty object, so GetWorkingHosts below is not empty.
  server_->SetHostList(R"({"hosts":[]})");
  // The "SOCKS5 " type with a trailing space shows that the type text is trimmed.
  for (const Case& cs : {Case{"http", sim::TestProxy::Kind::Http}, Case{"SOCKS5 ", sim::TestProxy::Kind::Socks5}}) {
    sim::TestProxy proxy(cs.kind, "agent", "pw");
    proxy.Start();
    Ini("proxy", "type", cs.type);
    Ini("proxy", "host", "127.0.0.1");
    Ini("proxy", "port", std::to_string(proxy.Port()));
    Ini("proxy", "user", "agent");
    Ini("proxy", "pass", "pw");
    auto c = Connect();
    json req, resp;
    EXPECT_TRUE(c->Post("services", req, resp, true)) << cs.type;
    EXPECT_FALSE(c->GetWorkingHosts().empty()) << cs.type;
    const auto records = proxy.Records();
    // Each proxy carries two connections: the HTTPS gate request first, then the plain HTTP host
    // list request to HttpPort.
    ASSERT_EQ(records.size(), 2u) << cs.type;
    EXPECT_EQ(records[0].target, Host(*server_));
    EXPECT_EQ(records[0].user, "agent");
    EXPECT_TRUE(records[0].accepted);
    EXPECT_EQ(records[1].target, "127.0.0.1:" + std::to_string(server_->HttpPort()));
  }
  // Two requests per proxy kind reach the server, four in all.
  EXPECT_EQ(server_->RequestCount(), 4u);
}

TEST_F(ConnectTest, ProxyTypeSettings) {
  // The type text is trimmed and matched ignoring case. An unknown type such as "ftp" falls back
  // to pNone.
  const std::vector<std::pair<std::string, TProxyType>> cases = {
      {"none", TProxyType::pNone}, {" HTTP ", TProxyType::pHttp}, {"socks4", TProxyType::pSocks4},
      {"Socks5", TProxyType::pSocks5}, {"ftp", TProxyType::pNone}};
  for (const auto& [text, type] : cases) {
    Ini("proxy", "type", text);
    EXPECT_EQ(TConnect().ProxyType(), type) << text;
  }
}

TEST_F(ConnectTest, PostFilesBodyMatchesTheGoldenFile) {
  const std::string dir = inst_.root() + "upload/";
  fs::create_directories(dir);
  fs::copy_file(std::string(EXCHANGE_GOLDEN_DIR) + "/postfiles_file.bin", dir + "b.bin");
  fs::create_directories(GlobalVars().AppPath);
  std::ofstream(GlobalVars().AppPath + "Kioskview.exe") << "x";
  std::uint32_t numbers[] = {0x12345678, 0x0ABCDEF0};
  int next = 0;
  auto c = Connect();
  // The client draws two numbers, which appear in the boundary as eight hex digits each: 12345678
  // and 0ABCDEF0.
  c->RandomNumber = [&] { return numbers[next++ % 2]; };
  server_->Queue("sendlog", GateReply::Json({{"rc", 0}, {"commands", json::array({"again"})}}));
  json req = {{"x", "ж"}}, resp;
  ASSERT_TRUE(c->PostFiles("sendlog", req, resp, {dir + "a.bin", dir + "b.bin"}, true));
  EXPECT_EQ(resp["rc"], 0);
  // PostFiles passes on reply commands but raises no success or error events.
  EXPECT_EQ(events_, std::vector<std::string>{R"(commands:["again"])"});  // no connect events

  std::string golden = test::ReadFileText(std::string(EXCHANGE_GOLDEN_DIR) + "/postfiles_body.bin");
  // The golden body holds @DIR@ wherever the upload folder's path goes.
  for (std::size_t p; (p = golden.find("@DIR@")) != std::string::npos;) golden.replace(p, 5, dir);
  const auto sent = server_->Requests().at(0);
  EXPECT_EQ(sent.raw_body, golden);
  EXPECT_EQ(sent.path, "/files/");
  EXPECT_EQ(sent.Header("Content-Type"), "multipart/form-data, boundary=------123456780ABCDEF0_sender_boundary");
  ASSERT_EQ(sent.parts.size(), 3u);
  EXPECT_EQ(sent.parts[2].name, "file_1");
  // Without the dev flag, no copy of the upload body is written to the log folder.
  EXPECT_FALSE(fs::exists(GlobalVars().LogPath + "test.txt"));  // only with "dev"
  const std::string passphrase = GetLogPassphrase("point1");
  EXPECT_NE(RunReader(inst_.LogDir() + "Sender.cry2", passphrase, inst_.root()).find("[Host] https://"),
            std::string::npos);
  EXPECT_NE(RunReader(inst_.LogDir() + "files.cry2", passphrase, inst_.root()).find("[Request Type] sendlog"),
            std::string::npos);

  // Nothing to send: true without a request.
  EXPECT_TRUE(c->PostFiles("sendlog", req, resp, {}, true));
  // A refused upload.
  server_->Queue("sendlog", GateReply::Json({{"rc", -5}, {"msg", "bad"}}));
  EXPECT_FALSE(c->PostFiles("sendlog", req, resp, {dir + "b.bin"}, true));
  EXPECT_NE(inst_.LogText("Sender.log").find("Сервер ПС вернул ошибку при выгрузке фалов на сервер. Код [-5]"),
            std::string::npos);
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST(ConnectDevTest, UploadBodyIsCopiedToTheLogFolderOnlyWithDev) {
  // The "-dev" argument sets DevMode, and in that mode the multipart body is also written to
  // test.txt in the log folder.
  test::ExchangeInstallation inst({"-dev"});
  auto server = StartServer(inst.root() + "certs");
  test::UseGateServer(*server);
  ASSERT_TRUE(GlobalVars().DevMode);
  const std::string file = inst.root() + "a.log";
  std::ofstream(file) << "log text";
  TConnect c;
  json req, resp;
  ASSERT_TRUE(c.PostFiles("sendlog", req, resp, {file}, false));
  EXPECT_EQ(test::ReadFileText(GlobalVars().LogPath + "test.txt"), server->Requests().at(0).raw_body);
}

TEST_F(ConnectTest, WorkingHostsAndPing) {
  // The host list is served over plain HTTP. Its hosts are returned, but its commands are only
  // logged, since the client never runs commands from it.
  server_->SetHostList(R"({"hosts":["h1","h2"],"commands":[{"c":1}]})");
  auto c = Connect();
  const json hosts = c->GetWorkingHosts();
  EXPECT_EQ(hosts["hosts"], json::array({"h1", "h2"}));
  // The list travels over plain HTTP: its commands are logged, never run.
  EXPECT_TRUE(events_.empty());
  EXPECT_NE(inst_.LogText("Sender.log").find("Команды из ответа [GetHosts] не выполняются [1]"), std::string::npos);
  const std::string passphrase = GetLogPassphrase("point1");
  const std::string records = RunReader(inst_.LogDir() + "Hosts.cry2", passphrase, inst_.root());
  // The host list exchange is recorded in Hosts.cry2 under its http address.
  EXPECT_NE(records.find("[Host] http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/"), std::string::npos);
  EXPECT_NE(records.find("[Response]\r\n{\"hosts\""), std::string::npos);

  server_->On("/", [](const sim::GateRequest&) { return GateReply::Text(503, "busy"); });
  // A 503 from the host list gives an empty object and a logged error line.
  EXPECT_EQ(c->GetWorkingHosts(), json::object());
  EXPECT_NE(inst_.LogText("Sender.log").find("Ошибка выполнения [GetHosts] запроса [503]"), std::string::npos);

  // The connection check pings /ping.php on the plain HTTP listener.
  EXPECT_TRUE(c->CheckConnect(false));
  EXPECT_EQ(server_->Requests().back().path, "/ping.php");
  EXPECT_EQ(server_->Requests().back().listener, "http");
  events_.clear();
  c->ConnectionKind = [] { return std::string("Отсутствует."); };
  // With the check option set, the result follows the ConnectionKind text: false for one value,
  // true for another.
  EXPECT_FALSE(c->CheckConnect(true));
  c->ConnectionKind = [] { return std::string("Модем."); };
  EXPECT_TRUE(c->CheckConnect(true));
  server_->On("/ping.php", [](const sim::GateRequest&) { return GateReply::Text(500, "no"); });
  EXPECT_FALSE(c->CheckConnect(false));
  // None of the connection checks raised a connect event.
  EXPECT_TRUE(events_.empty());  // no connect events
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

// Listeners on 127.0.0.1, 127.0.0.2, ... that take connections and never
// answer, all on one port; each tells whether a connection reached it.
class SilentHosts {
 public:
  // The first listener takes a free port; the port may be taken on another
  // address by then, so a refused address starts again on a new one.
  explicit SilentHosts(int count) {
    // Up to 50 attempts are made. CloseAll resets port_ to 0, so the first listener of each
    // attempt binds a kernel-chosen port and the rest bind that same port. Any failed bind, listen
    // or getsockname closes every socket and starts a new attempt.
    for (int attempt = 0; attempt < 50 && static_cast<int>(fds_.size()) < count; ++attempt) {
      CloseAll();
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("no silent listener");
        fds_.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i));
        a.sin_port = htons(port_);
        socklen_t len = sizeof a;
        // With a backlog of 16, the kernel completes handshakes without any accept. A client
        // connects and then waits for a reply that never comes.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          CloseAll();
          break;
        }
        port_ = ntohs(a.sin_port);
      }
    }
    if (static_cast<int>(fds_.size()) < count) throw std::runtime_error("no silent listener");
  }
  ~SilentHosts() { CloseAll(); }
  std::uint16_t Port() const { return port_; }
  std::string Host(int i) const { return "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port_); }
  // Which listeners a connection reached ("1" or "0" each); taken connections
  // are closed, so the next case starts clean.
  std::string Reached() {
    std::string text;
    for (int fd : fds_) {
      bool any = false;
      // A poll with a zero time-out accepts and closes every pending connection, and revents is
      // reset on each pass. A listener reads "1" if at least one connection was waiting.
      for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1; p.revents = 0) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
        any = true;
      }
      text += any ? '1' : '0';
    }
    return text;
  }

 private:
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    port_ = 0;
  }

  std::uint16_t port_ = 0;
  std::vector<int> fds_;
};

// A page's request and connection check have one time-out for all the hosts
// they try: silent hosts give the first host the whole time and never reach
// the others. The program's own try each host for the whole time-out.
TEST_F(ConnectTest, APagesRequestHasOneTimeOutForAllHosts) {
  constexpr int kHosts = 3;
  SilentHosts silent(kHosts);
  const int timeout_ms = 1000 * test::kTimeScale;
  Ini("main", "Timeout", std::to_string(timeout_ms));
  Ini("main", "HostsPort", std::to_string(silent.Port()));
  platform::IniFile(GlobalVars().SenderIni).EraseSection("hosts");
  for (int i = 0; i < kHosts; ++i) Ini("hosts", "h" + std::to_string(i), silent.Host(i));
  const struct {
    const char* what;
    bool page, check;
    const char* reached;
  } kCases[] = {
      {"a page's request", true, false, "100"},
      {"a page's connection check", true, true, "100"},
      {"the program's request", false, false, "111"},
      {"the program's connection check", false, true, "111"},
  };
  // The program's plain log lines written since the last call (a new day's
  // folder included).
  std::map<std::string, std::size_t> log_from;
  // Remembers each .log file's size, so a call returns only the text added since the last call.
  // std::min guards a file that became shorter.
  const auto new_log_lines = [&log_from] {
    std::string lines;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(GlobalVars().LogPath, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() != ".log") continue;
      const std::string text = test::ReadFileText(it->path().string());
      lines += text.substr(std::min(text.size(), log_from[it->path().string()]));
      log_from[it->path().string()] = text.size();
    }
    return lines;
  };
  // The first call just records the current sizes, so earlier lines are not counted in the first
  // case.
  new_log_lines();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto conn = Connect();
    conn->ForPage = c.page;
    json req = {{"acc", "1"}, {"connect_timeout", 120000}}, resp;
    const auto start = std::chrono::steady_clock::now();
    // The connection check and the request use the same host list and time-out settings.
    const bool ok = c.check ? conn->CheckConnect(false) : conn->Post("online_check", req, resp, true);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The printed time is informational and is never checked.
    std::printf("[ figures  ] %s, %d silent hosts, a time-out of %d ms: %.2f s\n", c.what, kHosts, timeout_ms, took);
    EXPECT_FALSE(ok);
    // "100" means only the first listener got a connection before the single shared time-out ran
    // out. "111" means each host was tried for its own full time-out.
    EXPECT_EQ(silent.Reached(), c.reached);
    // A host is named in the case's lines (its failure logged) only when it
    // was tried.
    const std::string logged = new_log_lines();
    // A host's address in brackets should appear in the new log lines exactly when that host was
    // reached, as a logged failure.
    for (int i = 0; i < kHosts; ++i)
      EXPECT_EQ(logged.find("[" + silent.Host(i) + "]") != std::string::npos, c.reached[i] == '1')
          << silent.Host(i) << " in:\n" << logged;
  }
}

}  // namespace
}  // namespace tp
