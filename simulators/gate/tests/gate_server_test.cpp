// The stand-in checked with a plain libcurl client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "gate/gate_server.h"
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

}  // namespace
}  // namespace tp::sim
