// The stand-in checked with a plain libcurl client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "gate/gate_faults.h"
#include "gate/gate_point.h"
#include "gate/gate_server.h"
#include "gate/protocol_check.h"
#include "gate/test_proxy.h"
#include "temp_dir.h"

namespace tp::sim {
namespace {

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

struct Call {
  std::string url, body, cert, pass, ca, proxy;
  std::vector<std::string> headers;
  bool gzip = false;  // let curl decode the reply
};

Result Perform(const Call& c) {
  CURL* h = curl_easy_init();
  Result r;
  curl_slist* list = nullptr;
  for (const auto& s : c.headers) list = curl_slist_append(list, s.c_str());
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_PROXY, c.proxy.c_str());
  if (!c.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  if (c.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!c.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.ca.c_str());
  if (!c.cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, c.cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, c.cert.c_str());
    curl_easy_setopt(h, CURLOPT_KEYPASSWD, c.pass.c_str());
  }
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

class GateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GateServer::Options o;
    o.cert_dir = dir_ / "certs";
    o.check_protocol = false;  // these send bodies of their own; the checks have their own tests
    server_ = std::make_unique<GateServer>(o);
    server_->Start();
    cert_ = server_->WriteClientCertificate(dir_ / "client.pem", "point-7", "secret");
  }
  std::string Gate() const { return "https://127.0.0.1:" + std::to_string(server_->HttpsPort()) + "/gate/"; }
  Call GateCall(const std::string& body) const {
    Call c;
    c.url = Gate();
    c.body = body;
    c.cert = cert_;
    c.pass = "secret";
    c.ca = server_->CAFile();
    return c;
  }

  test::TempDir dir_;
  std::unique_ptr<GateServer> server_;
  std::string cert_;
};

TEST_F(GateServerTest, DeflatedRequestIsDecodedRecordedAndAnsweredByType) {
  server_->Queue("services", GateReply::Json({{"rc", 0}, {"n", 1}}));
  const std::string json = R"({"type":"services","x":"\u0434"})";
  Call c = GateCall(RawDeflate(json));
  c.headers = {"Request-Encoding: gzip", "Accept-Encoding: gzip"};
  c.gzip = true;
  const Result r = Perform(c);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"rc", 0}, {"n", 1}}));
  // The queue is used up: the default reply follows.
  EXPECT_EQ(Perform(c).body, "{\"rc\":0}");

  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, json);
  EXPECT_TRUE(reqs[0].body_ok);
  EXPECT_EQ(reqs[0].type, "services");
  EXPECT_EQ(reqs[0].client_cn, "point-7");
  EXPECT_EQ(reqs[0].listener, "https");
}

TEST_F(GateServerTest, ClientCertificateIsRequiredAndServerCertificateVerifies) {
  Call c = GateCall("{}");
  c.cert.clear();
  EXPECT_NE(Perform(c).code, CURLE_OK);
  Call wrong_pass = GateCall("{}");
  wrong_pass.pass = "other";
  EXPECT_NE(Perform(wrong_pass).code, CURLE_OK);
  EXPECT_EQ(server_->RequestCount(), 0u);
  // The server certificate names localhost as well.
  Call by_name = GateCall("{}");
  by_name.url = "https://localhost:" + std::to_string(server_->HttpsPort()) + "/gate/";
  EXPECT_EQ(Perform(by_name).code, CURLE_OK);
}

TEST_F(GateServerTest, FaultsAndPlainHttpRoutes) {
  server_->SetHostList(R"({"hosts":["a"]})");
  Call list;
  list.url = "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/";
  EXPECT_EQ(Perform(list).body, R"({"hosts":["a"]})");
  list.url += "ping.php";
  EXPECT_EQ(Perform(list).body, "OK");

  server_->Queue("t", GateReply::Text(500, "boom"));
  server_->Queue("t", GateReply::WithFault(GateReply::Fault::Drop));
  server_->Queue("t", GateReply::WithFault(GateReply::Fault::CorruptGzip));
  Call c = GateCall(R"({"type":"t"})");
  c.gzip = true;
  EXPECT_EQ(Perform(c).status, 500);
  EXPECT_EQ(Perform(c).code, CURLE_GOT_NOTHING);
  EXPECT_EQ(Perform(c).code, CURLE_BAD_CONTENT_ENCODING);
}

TEST_F(GateServerTest, FaultPlanAnswersEachKindAndCountsIt) {
  int served = 0;
  const GateHandler handler = [&served](const GateRequest&) {
    ++served;
    return GateReply::Json({{"rc", 0}, {"n", served}});
  };
  struct Case {
    GateFault fault;
    CURLcode code;
    long status;
    int served_after;  // the handler's runs after the request
  };
  const std::vector<Case> cases = {
      {GateFault::Drop, CURLE_GOT_NOTHING, 0, 0},
      {GateFault::DropAfterWork, CURLE_GOT_NOTHING, 0, 1},
      {GateFault::ServerError, CURLE_OK, 500, 1},
      {GateFault::Garbage, CURLE_OK, 200, 1},
      {GateFault::CorruptGzip, CURLE_BAD_CONTENT_ENCODING, 200, 1},
      {GateFault::Redirect, CURLE_OK, 302, 1},
      {GateFault::Slow, CURLE_OK, 200, 2},
      {GateFault::OtherBatch, CURLE_OK, 200, 3},
  };
  Call call = GateCall(R"({"type":"t"})");
  call.gzip = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(GateFaultName(c.fault));
    server_->On("t", handler);
    GateFaultPlan::Options po;
    po.percent = 100;
    po.kinds = {c.fault};
    GateFaultPlan plan(po);
    plan.Wrap(*server_, "t");
    if (c.fault == GateFault::OtherBatch) {  // a reply of an earlier batch first
      plan.SetEnabled(false);
      EXPECT_EQ(nlohmann::json::parse(Perform(call).body)["n"], 3);
      plan.SetEnabled(true);
    }
    const Result r = Perform(call);
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(r.status, c.status);
    }
    if (c.fault == GateFault::Garbage) {
      EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_discarded());
    }
    if (c.fault == GateFault::OtherBatch) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["n"], 3);
    }
    EXPECT_EQ(served, c.served_after);
    EXPECT_EQ(plan.InjectedTotal(), 1);
  }
  server_->On("t", handler);
  // A limit of a kind: no more of it than that.
  GateFaultPlan::Options po;
  po.percent = 100;
  po.kinds = {GateFault::ServerError};
  po.limits = {{GateFault::ServerError, 1}};
  GateFaultPlan plan(po);
  plan.Wrap(*server_, "u");
  Call u = GateCall(R"({"type":"u"})");
  EXPECT_EQ(Perform(u).status, 500);
  EXPECT_EQ(Perform(u).status, 200);
  EXPECT_EQ(plan.Injected().at(GateFault::ServerError), 1);
}

TEST_F(GateServerTest, MultipartUploadIsSplitIntoParts) {
  const std::string b = "XYZ";
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=JSON\r\n\r\n{\"type\":\"sendlog\"}\r\n--XYZ\r\n"
                           "\r\n--XYZ\r\ncontent-disposition: form-data; name=\"file_0\";filename=\"/a/b.7z\"\r\n"
                           "Content-Type: Application/octet-string\r\n\r\n\x01\x02\r\n--XYZ--\r\n";
  Call c = GateCall(body);
  c.url = "https://127.0.0.1:" + std::to_string(server_->HttpsPort()) + "/files/";
  c.headers = {"Content-Type: multipart/form-data, boundary=" + b};
  ASSERT_EQ(Perform(c).status, 200);
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].type, "sendlog");
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[1].data, "");
  EXPECT_EQ(reqs[0].parts[2].name, "file_0");
  EXPECT_EQ(reqs[0].parts[2].filename, "/a/b.7z");
  EXPECT_EQ(reqs[0].parts[2].data, "\x01\x02");
}

TEST_F(GateServerTest, ProxiesReachTheServer) {
  TestProxy http(TestProxy::Kind::Http, "u", "p");
  TestProxy socks(TestProxy::Kind::Socks5);
  http.Start();
  socks.Start();
  Call c = GateCall(R"({"type":"x"})");
  c.proxy = "http://u:p@127.0.0.1:" + std::to_string(http.Port());
  EXPECT_EQ(Perform(c).status, 200);
  c.proxy = "socks5h://127.0.0.1:" + std::to_string(socks.Port());
  EXPECT_EQ(Perform(c).status, 200);
  c.proxy = "http://u:wrong@127.0.0.1:" + std::to_string(http.Port());
  EXPECT_NE(Perform(c).status, 200);
  ASSERT_EQ(http.Records().size(), 2u);
  EXPECT_TRUE(http.Records()[0].accepted);
  EXPECT_EQ(http.Records()[0].user, "u");
  EXPECT_FALSE(http.Records()[1].accepted);
  ASSERT_EQ(socks.Records().size(), 1u);
  EXPECT_EQ(socks.Records()[0].target, "127.0.0.1:" + std::to_string(server_->HttpsPort()));
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// The stand-in as strict as the server: every request checked.
class StrictGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GateServer::Options o;
    o.cert_dir = dir_ / "certs";
    server_ = std::make_unique<GateServer>(o);
    server_->Start();
    cert_ = server_->WriteClientCertificate(dir_ / "client.pem", "point-7", "secret");
    std::ifstream in(cert_);
    cert_body_ = CertificateBody(std::string(std::istreambuf_iterator<char>(in), {}));
    // Violations are expected here: caught instead of failing the test.
    previous_ = SetViolationReporter([this](const std::string& v) {
      std::lock_guard<std::mutex> lock(mu_);
      reported_.push_back(v);
    });
  }
  void TearDown() override { SetViolationReporter(previous_); }

  static nlohmann::json Envelope(const std::string& type) {
    return {{"config_name", "kz"},
            {"person_id", -1},
            {"point_login", "point-7"},
            {"soft", {{"name", "Tillpost"}, {"version", {{"main_programm", "1.0.0.0"}}}}},
            {"type", type}};
  }
  nlohmann::json PayItem() const {
    nlohmann::json item = {{"acc", "79001234567"},     {"acc_param", nlohmann::json::object()},
                           {"amount_fee", 1.5},        {"amount_kl", 98.5},
                           {"amount_pl", 100},         {"date_pay", "2024-05-01 10:00:00"},
                           {"encash_guid", "{G1}"},    {"id", "p1"},
                           {"person_id", "7"},         {"receipt", "r1"},
                           {"receipt_param", nlohmann::json::object()},
                           {"service", 15},            {"settlement_account", "408"}};
    item["sign"] = PointServer::ExpectedSign(item, cert_body_);
    return item;
  }
  // The compact text with members by name, as the point writes it.
  static std::string Text(const nlohmann::json& j) { return j.dump(); }

  test::TempDir dir_;
  std::unique_ptr<GateServer> server_;
  std::string cert_, cert_body_;
  ViolationReporter previous_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

TEST_F(StrictGateTest, EveryBreachOfTheProtocolIsAnsweredWithAnErrorRecordedAndReported) {
  server_->SetDefaultReply(GateReply::Json({{"rc", 0}, {"ok", true}}));
  const std::string good = Text(Envelope("users"));
  nlohmann::json pays = Envelope("pays");
  pays["pays"] = nlohmann::json::array({PayItem()});
  nlohmann::json bad_sign = pays;
  bad_sign["pays"][0]["sign"] = std::string(32, 'A');
  nlohmann::json null_acc = pays;
  null_acc["pays"][0]["acc_param"] = nullptr;
  nlohmann::json check = Envelope("check_pays");
  check["pays"] = nlohmann::json::array({{{"server_id", 5}}, {{"server_id", 3}}});
  nlohmann::json other_point = Envelope("users");
  other_point["point_login"] = "point-8";
  nlohmann::json no_person = Envelope("users");
  no_person.erase("person_id");
  nlohmann::json auth = Envelope("auth");
  auth["login"] = "ivanov";
  auth["password"] = "0CC175B9C0F1B6A831C399E269772661";  // upper-case digest
  nlohmann::json services = Envelope("services");
  services["last_request"] = "01.01.2000";
  services["hashes_bin"] = "AQAAAA==";  // 4 bytes: no whole entry
  nlohmann::json timeout = Envelope("users");
  timeout["connect_timeout"] = 5000;
  nlohmann::json cancel = Envelope("cancel_pay");
  cancel["point_time"] = "05.03.2026 07:08:09";
  cancel["server_id"] = "7001";
  cancel["service"] = 101;
  cancel["shift_id"] = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
  nlohmann::json cancel_number = cancel;
  cancel_number["server_id"] = 7001;
  nlohmann::json cancel_time = cancel;
  cancel_time["point_time"] = "2026-03-05 07:08:09";
  nlohmann::json cancel_shift = cancel;
  cancel_shift["shift_id"] = "17";
  nlohmann::json balance_extra = Envelope("balance");
  balance_extra["acc"] = "1";

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    bool deflate;
    const char* violation;  // nullptr: keeps the protocol
  };
  const std::vector<std::string> zipped = {"Request-Encoding: gzip", "Content-Type: application/gzip"};
  const Case cases[] = {
      {"envelope", good, zipped, true, nullptr},
      {"payment", Text(pays), zipped, true, nullptr},
      {"plain body", good, {"Content-Type: text/html"}, false, nullptr},
      {"said deflated, is not", good, zipped, false, "does not inflate"},
      {"deflated under another type", good, {"Request-Encoding: gzip", "Content-Type: text/html"}, true,
       "Content-Type [text/html] of a deflated body"},
      {"blank after a colon", R"({"config_name": "kz"})", zipped, true, "not compact"},
      {"order", R"({"person_id":-1,"config_name":"kz"})", zipped, true, "ascending name order"},
      {"repeated member", R"({"type":"a","type":"b"})", zipped, true, "repeated member name"},
      {"upper-case escape",
       std::string(good).replace(good.find("\"kz\""), 4, "\"\\u041A\""), zipped, true, "upper-case hexadecimal"},
      {"raw Cyrillic", std::string(good).replace(good.find("\"kz\""), 4, "\"кз\""), zipped, true, "outside ASCII"},
      {"no person id", Text(no_person), zipped, true, "\"person_id\" is missing"},
      {"another point", Text(other_point), zipped, true, "not the point of the client certificate"},
      {"time-out member", Text(timeout), zipped, true, "\"connect_timeout\" reached the server"},
      {"bad sign", Text(bad_sign), zipped, true, "sign does not match"},
      {"null acc_param", Text(null_acc), zipped, true, "\"acc_param\" is not an object"},
      {"check_pays order", Text(check), zipped, true, "server ids not ascending"},
      {"password digest", Text(auth), zipped, true, "32 lower-case hexadecimal digits"},
      {"catalogue digests", Text(services), zipped, true, "not a list of 8-byte entries"},
      {"balance", Text(Envelope("balance")), zipped, true, nullptr},
      {"balance with a member", Text(balance_extra), zipped, true, "\"acc\" in a balance request"},
      {"not JSON", "{\"type\":", zipped, true, "unexpected end"},
      {"cancel", Text(cancel), zipped, true, nullptr},
      {"cancel of a numeric server id", Text(cancel_number), zipped, true, "\"server_id\" is not"},
      {"cancel time", Text(cancel_time), zipped, true, "\"point_time\" is not dd.mm.yyyy hh:nn:ss"},
      {"cancel shift", Text(cancel_shift), zipped, true, "\"shift_id\" is not a GUID in braces"},
  };
  for (const Case& c : cases) {
    reported_.clear();
    const std::size_t before = server_->Violations().size();
    const Result r = Perform([&] {
      Call call;
      call.url = "https://127.0.0.1:" + std::to_string(server_->HttpsPort()) + "/gate/";
      call.body = c.deflate ? RawDeflate(c.body) : c.body;
      call.cert = cert_;
      call.pass = "secret";
      call.ca = server_->CAFile();
      call.headers = c.headers;
      return call;
    }());
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    const nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
    const auto violations = server_->Violations();
    const auto last = server_->Requests().back();
    if (!c.violation) {
      EXPECT_EQ(reply, (nlohmann::json{{"rc", 0}, {"ok", true}})) << c.name << ": " << r.body;
      EXPECT_EQ(violations.size(), before) << c.name << ": " << (violations.empty() ? "" : violations.back());
      EXPECT_TRUE(last.violations.empty()) << c.name;
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_TRUE(reported_.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(reply.value("rc", 0), -1) << c.name << ": " << r.body;
    ASSERT_GT(violations.size(), before) << c.name;
    bool found = false;
    for (const auto& v : last.violations) found = found || v.find(c.violation) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << (last.violations.empty() ? "none" : last.violations.front());
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_FALSE(reported_.empty()) << c.name;
  }
}

// The server cancels a payment once: a cancel of one already cancelled, or
// waiting for its cancel, is refused and recorded as a violation; the
// status poll tells the cancel's state; an answer lost on its way leaves
// the payment cancelled.
TEST_F(StrictGateTest, ACancelIsMadeOnceAndThePollTellsItsState) {
  PointServer point;
  point.Install(*server_);
  PointServer::Payment held;
  held.id = "p1";
  held.receipt = "r1";
  held.server_id = 5001;
  held.status = 10;
  PointServer::Payment other = held;
  other.id = "p2";
  other.server_id = 5002;
  PointServer::Payment third = held;
  third.id = "p3";
  third.server_id = 5003;
  point.Restore({held, other, third}, 6000);
  auto post = [&](const nlohmann::json& body) {
    Call call;
    call.url = "https://127.0.0.1:" + std::to_string(server_->HttpsPort()) + "/gate/";
    call.body = Text(body);
    call.cert = cert_;
    call.pass = "secret";
    call.ca = server_->CAFile();
    const Result r = Perform(call);
    return r.code == CURLE_OK ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
  };
  auto cancel = [&](const char* server_id) {
    nlohmann::json c = Envelope("cancel_pay");
    c["point_time"] = "05.03.2026 07:08:09";
    c["server_id"] = server_id;
    c["service"] = 101;
    c["shift_id"] = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
    return post(c);
  };
  auto status = [&](std::int64_t server_id) {
    nlohmann::json c = Envelope("check_pays");
    c["pays"] = nlohmann::json::array({{{"server_id", server_id}}});
    const nlohmann::json reply = post(c);
    return reply.is_object() && reply["pays"].size() == 1 ? reply["pays"][0].value("server_status", 0) : -1;
  };
  using R = PointServer::CancelReply;
  point.SetCancelReplies({R::Wait, R::Cancel, R::CancelLost});

  // Waiting for the provider: the poll says 115, a second cancel is a repeat.
  EXPECT_EQ(cancel("5001"), (nlohmann::json{{"rc", 0}, {"error", 0}, {"server_status", 115}}));
  EXPECT_EQ(status(5001), 115);
  nlohmann::json again = cancel("5001");
  EXPECT_EQ(again.value("error", 0), 4);
  EXPECT_FALSE(again.value("display_msg", std::string()).empty());
  ASSERT_EQ(point.CancelRepeats().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(reported_.size(), 1u);
    EXPECT_NE(reported_[0].find("5001"), std::string::npos);
  }
  // The provider refused: the payment is final again and may be cancelled.
  point.SetServerStatus(5001, 10);
  EXPECT_EQ(status(5001), 10);
  const nlohmann::json done = cancel("5001");
  EXPECT_EQ(done.value("server_status", 0), 105);
  EXPECT_EQ(status(5001), 105);
  EXPECT_EQ(cancel("5001").value("display_msg", std::string()), "Платеж уже отменен");
  EXPECT_EQ(point.CancelRepeats().size(), 2u);

  // Cancelled, the answer lost: no reply, the poll says 105.
  EXPECT_TRUE(cancel("5002").is_null());
  EXPECT_EQ(status(5002), 105);
  const auto requests = point.CancelRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[1].repeat);
  EXPECT_TRUE(requests[3].repeat);
  EXPECT_FALSE(requests[4].repeat);
  EXPECT_GT(requests[4].new_server_id, 0);
  // Repeats took no scripted reply.
  EXPECT_EQ(requests[4].reply, R::CancelLost);

  // Waiting, then cancelled by the provider: the repeat after the final
  // status is the protocol's own and tells the cancellation's id, once.
  point.SetCancelReplies({R::Wait});
  EXPECT_EQ(cancel("5003").value("server_status", 0), 115);
  point.SetServerStatus(5003, 105);
  const nlohmann::json told = cancel("5003");
  EXPECT_EQ(told.value("error", -1), 0);
  EXPECT_EQ(told.value("server_status", 0), 105);
  EXPECT_GT(told.value("server_id", std::int64_t{0}), 0);
  EXPECT_EQ(point.CancelRepeats().size(), 2u);
  EXPECT_EQ(cancel("5003").value("display_msg", std::string()), "Платеж уже отменен");
  EXPECT_EQ(point.CancelRepeats().size(), 3u);

  // A payment the server never took: refused, as the real server does.
  const nlohmann::json unknown = cancel("7777");
  EXPECT_NE(unknown.value("error", 0), 0);
  EXPECT_FALSE(unknown.value("display_msg", std::string()).empty());
  EXPECT_EQ(point.CancelRepeats().size(), 3u);
  EXPECT_TRUE(server_->Violations().empty());  // every request kept the protocol
}

TEST_F(StrictGateTest, PlainRoutesAreGets) {
  Call c;
  c.url = "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/ping.php";
  EXPECT_EQ(Perform(c).status, 200);
  c.body = "x";  // a POST
  EXPECT_EQ(Perform(c).status, 400);
  ASSERT_EQ(server_->Violations().size(), 1u);
  EXPECT_NE(server_->Violations()[0].find("instead of GET"), std::string::npos);
}

}  // namespace
}  // namespace tp::sim
