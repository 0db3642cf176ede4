/*
 * Exercises the THTTPS client against a local GateServer that serves HTTPS with a test authority
 * and requires a client certificate, and also serves plain HTTP. The fixture writes one file
 * holding both certificate and key, and Client() builds a request with that identity, the server's
 * CA file and a JSON body. Cases check gzip request encoding, reply decoding and the size
 * counters, and Content-Encoding handling. They also check redirect limits, relative locations and
 * cookies, refusal of cross-host or plain-HTTP redirects, and certificate checks. The rest covers
 * damaged or oversized bodies, stalls and deadlines, and the static header, server-root and gzip
 * helpers.
 */
#include "exchange/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "gate/gate_server.h"
#include "temp_dir.h"

namespace tp {
namespace {

using sim::GateReply;
using sim::GateServer;

std::string HttpsInflate(const std::string& raw) {
  z_stream z{};
  // windowBits -15 selects raw deflate with no zlib or gzip wrapper, which is what the client
  // sends for Request-Encoding gzip.
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Output is capped by the 1 MiB buffer; anything that does not reach a complete stream end
  // returns "<bad>".
  return rc == Z_STREAM_END ? out : "<bad>";
}

// A gzip member with the optional header fields chosen by `flags`.
std::string MakeGzip(const std::string& text, unsigned char flags) {
  // Ten header bytes: the 1f 8b magic, method 8 (deflate), the flag byte, a zero four-byte mtime,
  // XFL 0 and OS 3. Optional fields follow in the flag order FEXTRA 0x04 (two-byte length 3),
  // FNAME 0x08, FCOMMENT 0x10 and FHCRC 0x02.
  std::string g = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  if (flags & 0x04) g += std::string("\x03\x00xyz", 5);
  if (flags & 0x08) g += std::string("name.txt\0", 9);
  if (flags & 0x10) g += std::string("comment\0", 8);
  if (flags & 0x02) g += std::string("\x12\x34", 2);
  g += THTTPS::RawDeflate(text);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  // The trailer is the CRC-32 of the text and then its length, each four bytes little-endian.
  for (int i = 0; i < 4; ++i) g += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) g += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return g;
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GateServer::Options o;
    o.cert_dir = dir_ / "certs";
    // The server stops a stalled reply after 10 s, well beyond the 1 s and 500 ms client timeouts
    // used below.
    o.stall_limit = std::chrono::seconds(10);
    o.check_protocol = false;  // the transport carries bodies of its own
    server_ = std::make_unique<GateServer>(o);
    server_->Start();
    cert_ = server_->WriteClientCertificate(dir_ / "Certificate.pem", "point", "PASS1");
  }

  // A client set up as the server connection sets it up.
  THTTPS Client(const std::string& json = R"({"type":"t"})") const {
    THTTPS h;
    h.Protocol = "1.1";
    h.KeepAlive = false;
    h.Timeout = 60000;  // catches a hang only; the time-out cases set their own
    h.Sock.CertificateFile = cert_;
    h.Sock.PrivateKeyFile = cert_;
    h.Sock.KeyPassword = "PASS1";
    h.Sock.CAFile = server_->CAFile();
    h.Document = json;
    return h;
  }
  // Root is the scheme, host and port with a trailing slash, which is what ServerRoot() must
  // report; Gate is the endpoint every request posts to.
  std::string Root() const { return "https://127.0.0.1:" + std::to_string(server_->HttpsPort()) + "/"; }
  std::string Gate() const { return Root() + "gate/"; }

  test::TempDir dir_;
  std::unique_ptr<GateServer> server_;
  std::string cert_;
};

TEST_F(HttpsTest, RequestEncodingGzipSendsRawDeflateAndGzipReplyIsDecoded) {
  const std::string json = R"({"type":"t","text":"long long long long long long long"})";
  server_->Queue("t", GateReply::Json({{"rc", 0}, {"msg", "готово"}}));
  THTTPS h = Client(json);
  // Request-Encoding gzip sends the body as raw deflate labelled application/gzip.
  // CompressedRequestSize is the wire size, which UploadContentSize equals for a single send, and
  // DecompressedRequestSize is the JSON length.
  h.Headers = {"Accept-Encoding: gzip,deflate", "Request-Encoding: gzip"};
  ASSERT_TRUE(h.HTTPMethod("post", Gate()));
  EXPECT_EQ(h.ResultCode(), 200);
  EXPECT_EQ(h.Document, R"({"msg":"готово","rc":0})");

  const auto req = server_->Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(HttpsInflate(req.raw_body), json);
  EXPECT_EQ(req.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(req.Header("Request-Encoding"), "gzip");
  EXPECT_EQ(h.DecompressedRequestSize(), static_cast<long long>(json.size()));
  EXPECT_EQ(h.CompressedRequestSize(), static_cast<long long>(req.raw_body.size()));
  EXPECT_EQ(h.UploadContentSize(), h.CompressedRequestSize());
  EXPECT_EQ(h.DecompressedResponseSize(), static_cast<long long>(h.Document.size()));
  EXPECT_EQ(h.DownloadContentSize(), h.CompressedResponseSize());
  EXPECT_GT(h.CompressedResponseSize(), 0);
  // HeaderValue matches the name case-insensitively and returns the text after the colon with its
  // leading space.
  EXPECT_EQ(THTTPS::HeaderValue(h.RequestHeaders(), "request-encoding"), " gzip");
  EXPECT_EQ(THTTPS::HeaderValue(h.ResponseHeaders(), "Content-Encoding"), " gzip");
  EXPECT_EQ(h.ServerRoot(), Root());
  EXPECT_GT(h.RequestTime(), 0.0);
  EXPECT_LT(h.RequestTime(), 1.0 / 24);
}

TEST_F(HttpsTest, PlainBodyAndContentEncodingValues) {
  struct Case {
    std::string encoding;
    bool decoded;
  };
  // Content-Encoding is trimmed and compared case-insensitively, and only gzip is decoded. A
  // deflate or missing encoding passes the body through, and -1 marks the counters of a body that
  // was not decoded; 8 is the length of {"rc":1}.
  const Case cases[] = {{"gzip", true}, {" GZIP ", true}, {"Gzip", true}, {"deflate", false}, {"", false}};
  for (const auto& c : cases) {
    GateReply r;
    r.encoding = GateReply::Encoding::Identity;
    r.body = c.decoded ? MakeGzip("{\"rc\":1}", 0) : "{\"rc\":1}";
    if (!c.encoding.empty()) r.headers.emplace_back("Content-Encoding", c.encoding);
    server_->Queue("t", r);
    THTTPS h = Client();
    ASSERT_TRUE(h.HTTPMethod("post", Gate())) << c.encoding;
    EXPECT_EQ(h.Document, "{\"rc\":1}") << c.encoding;
    EXPECT_EQ(h.CompressedResponseSize() >= 0, c.decoded) << c.encoding;
    EXPECT_EQ(h.DecompressedResponseSize(), c.decoded ? 8 : -1) << c.encoding;
    EXPECT_EQ(h.CompressedRequestSize(), -1);
    EXPECT_EQ(h.DecompressedRequestSize(), -1);
  }
  // Without Request-Encoding the body goes out as it is.
  for (const auto& req : server_->Requests()) EXPECT_EQ(req.raw_body, R"({"type":"t"})");
}

TEST_F(HttpsTest, SevenRedirectsStopAfterSixResends) {
  // Seven queued redirects: the client follows six and stops with 302 as the result. Each resend
  // carries the same body and custom header, so the upload total is seven times one body.
  for (int i = 0; i < 7; ++i) server_->Queue("t", GateReply::Redirect(Gate()));
  THTTPS h = Client();
  h.Headers = {"Request-Encoding: gzip", "X-Mark: 1"};
  ASSERT_TRUE(h.HTTPMethod("post", Gate()));
  EXPECT_EQ(h.ResultCode(), 302);
  EXPECT_EQ(h.RedirectCount(), 6);
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.raw_body, reqs[0].raw_body);
    EXPECT_EQ(r.Header("X-Mark"), "1");
    EXPECT_EQ(r.type, "t");
  }
  EXPECT_EQ(h.UploadContentSize(), 7 * static_cast<long long>(reqs[0].raw_body.size()));
}

TEST_F(HttpsTest, RelativeAndAbsoluteLocationsAndCookiesOfTheFirstRequest) {
  std::vector<std::string> paths;
  server_->On("/elsewhere/x", [](const sim::GateRequest&) { return GateReply::Json({{"rc", 0}, {"at", "x"}}); });
  // The relative "gate/" resolves against the server root to /gate/. The Set-Cookie on this
  // redirect is not sent onward, since every request carries only the caller's point=7 cookie. The
  // final 301 to another path on the same host is followed and still carries the body.
  GateReply first = GateReply::Redirect("gate/");
  first.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server_->Queue("t", first);
  server_->Queue("t", GateReply::Redirect("/gate/"));
  server_->Queue("t", GateReply::Redirect(Root() + "elsewhere/x", 301));
  THTTPS h = Client();
  h.Cookies = {"point=7"};
  ASSERT_TRUE(h.HTTPMethod("post", Gate()));
  EXPECT_EQ(h.ResultCode(), 200);
  EXPECT_EQ(h.RedirectCount(), 3);
  EXPECT_EQ(h.Document, R"({"at":"x","rc":0})");
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/gate/");
  EXPECT_EQ(reqs[2].target, "/gate/");
  EXPECT_EQ(reqs[3].target, "/elsewhere/x");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Cookie"), "point=7");
  EXPECT_EQ(reqs[3].raw_body, R"({"type":"t"})");
  EXPECT_EQ(h.ServerRoot(), Root());
}

TEST_F(HttpsTest, RedirectToAnotherHostOrToPlainHttpIsRefused) {
  const std::string port = std::to_string(server_->HttpsPort());
  // A different host name on the same port and a switch to plain HTTP are both refused. The 302
  // stays the result, RedirectCount stays 0 and no second request reaches the server.
  for (const std::string& location :
       {"https://localhost:" + port + "/gate/", "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/"}) {
    server_->ClearRequests();
    server_->Queue("t", GateReply::Redirect(location));
    THTTPS h = Client();
    ASSERT_TRUE(h.HTTPMethod("post", Gate()));
    EXPECT_EQ(h.ResultCode(), 302) << location;
    EXPECT_EQ(h.RedirectCount(), 0);
    EXPECT_NE(h.LastError().find("refused"), std::string::npos);
    EXPECT_EQ(server_->RequestCount(), 1u) << location;
  }
}

TEST_F(HttpsTest, WithoutAnAuthorityHttpsIsRefusedUnlessTheSystemStoreIsAsked) {
  THTTPS none = Client();
  // With no CA file the call fails before connecting. It either returns false with a fixed message
  // or, when RaiseExcept is set, throws EHTTPSError.
  none.Sock.CAFile.clear();
  EXPECT_FALSE(none.HTTPMethod("post", Gate()));
  EXPECT_EQ(none.LastError(), "No certificate authority is set for the server");
  none.RaiseExcept = true;
  EXPECT_THROW(none.HTTPMethod("post", Gate()), EHTTPSError);
  EXPECT_EQ(server_->RequestCount(), 0u);
  // the system's store does not know the test authority
  THTTPS system = Client();
  system.Sock.CAFile.clear();
  // Asking the system store reaches verification instead, which fails with a different error since
  // the store lacks the test authority.
  system.Sock.SystemCA = true;
  EXPECT_FALSE(system.HTTPMethod("post", Gate()));
  EXPECT_NE(system.LastError(), "No certificate authority is set for the server");
  EXPECT_EQ(server_->RequestCount(), 0u);
  // plain HTTP needs no authority
  THTTPS plain;
  plain.Timeout = 5000;
  EXPECT_TRUE(plain.HTTPMethod("get", "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/ping.php"));
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(HttpsTest, UnknownServerCertificateOrMissingClientCertificateFails) {
  // An unknown server authority, a missing client certificate and a wrong key password each fail
  // before any request reaches the gate.
  sim::TestCA other("Other CA");
  sim::TestCA::WriteFile(dir_ / "other.pem", other.CACertPem());
  THTTPS unknown = Client();
  unknown.Sock.CAFile = dir_ / "other.pem";
  EXPECT_FALSE(unknown.HTTPMethod("post", Gate()));
  EXPECT_FALSE(unknown.LastError().empty());

  THTTPS no_cert = Client();
  no_cert.Sock.CertificateFile.clear();
  no_cert.RaiseExcept = true;
  EXPECT_THROW(no_cert.HTTPMethod("post", Gate()), EHTTPSError);

  THTTPS wrong_pass = Client();
  wrong_pass.Sock.KeyPassword = "nope";
  EXPECT_FALSE(wrong_pass.HTTPMethod("post", Gate()));
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(HttpsTest, DamagedOrOversizedRepliesFail) {
  for (auto fault : {GateReply::Fault::CorruptGzip, GateReply::Fault::TruncatedGzip}) {
    server_->Queue("t", GateReply::WithFault(fault));
    THTTPS h = Client();
    EXPECT_THROW(h.HTTPMethod("post", Gate()), EGzipError);
    // Damaged gzip throws EGzipError even without RaiseExcept, and Document keeps the received
    // compressed bytes.
    EXPECT_EQ(h.Document.substr(0, 2), "\x1f\x8b");  // left as received
  }

  GateReply big;
  // A 100 MiB plain body is refused with an error mentioning "larger" under the default limit.
  big.filler = 100u << 20;
  big.encoding = GateReply::Encoding::Identity;
  server_->Queue("t", big);
  THTTPS plain = Client();
  EXPECT_FALSE(plain.HTTPMethod("post", Gate()));
  EXPECT_NE(plain.LastError().find("larger"), std::string::npos);

  GateReply bomb;
  bomb.filler = 64u << 20;  // about 64 KB on the wire
  bomb.encoding = GateReply::Encoding::Gzip;
  server_->Queue("t", bomb);
  THTTPS zipped = Client();
  // The compressed reply is small, but its 64 MiB of decoded filler exceeds the 1 MiB
  // MaxResponseSize, so decoding throws.
  zipped.MaxResponseSize = 1u << 20;
  EXPECT_THROW(zipped.HTTPMethod("post", Gate()), EGzipError);
}

TEST_F(HttpsTest, StalledOrDroppedConnectionEndsWithinTheTimeout) {
  // The stall reply goes to the first client, which has a 1 s timeout and must give up well inside
  // 5 s; the drop reply goes to the second.
  server_->Queue("t", GateReply::WithFault(GateReply::Fault::Stall));
  server_->Queue("t", GateReply::WithFault(GateReply::Fault::Drop));
  THTTPS h = Client();
  h.Timeout = 1000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.HTTPMethod("post", Gate()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  THTTPS dropped = Client();
  EXPECT_FALSE(dropped.HTTPMethod("post", Gate()));
}

// A call with a deadline says the deadline passed only when its time was
// spent: not for a host's own time-out, nor for a refused connection.
TEST_F(HttpsTest, ADeadlineIsSpentOnlyByItsOwnTimeOut) {
  // Bound and not listening: a connection is refused.
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding port 0 lets the system choose a port, and getsockname reads it back. Since the socket
  // never listens, connecting to it is refused.
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/gate/";
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    bool stalled;
    milliseconds deadline;
    int timeout_ms;
    bool passed;
    const char* error;
  } kCases[] = {
      {"a stalled reply within the deadline", true, milliseconds(500), 60000, true,
       "No reply within the request's time"},
      {"a stalled reply within the host's time-out", true, milliseconds(60000), 500, false, nullptr},
      {"a refused connection", false, milliseconds(60000), 60000, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.stalled) server_->Queue("t", GateReply::WithFault(GateReply::Fault::Stall));
    THTTPS h = Client();
    h.Timeout = c.timeout_ms;
    h.Deadline = std::chrono::steady_clock::now() + c.deadline;
    EXPECT_FALSE(h.HTTPMethod("post", c.stalled ? Gate() : refused));
    EXPECT_EQ(h.DeadlinePassed(), c.passed);
    if (c.error) {
      EXPECT_EQ(h.LastError(), c.error);
    }
    EXPECT_FALSE(h.LastError().empty());
  }
  ::close(refusing);
}

TEST(HttpsHelpers, HeaderConversionAndServerRoot) {
  // Only the first colon of a name without '=' becomes '='. "X=y: z", whose name already holds
  // '=', and a line with no colon stay as they are.
  EXPECT_EQ(THTTPS::ConvertHeaders({"Location: https://a/b?x=1", "X=y: z", "NoColon"}),
            (std::vector<std::string>{"Location= https://a/b?x=1", "X=y: z", "NoColon"}));
  const auto list = THTTPS::ConvertHeaders({"Content-Encoding:  gzip ", "location: /x"});
  // HeaderValue keeps the value's surrounding whitespace and returns empty for a missing name.
  EXPECT_EQ(THTTPS::HeaderValue(list, "content-encoding"), "  gzip ");
  EXPECT_EQ(THTTPS::HeaderValue(list, "Location"), " /x");
  EXPECT_EQ(THTTPS::HeaderValue(list, "Missing"), "");

  // Keeps the scheme, host and any port plus a trailing slash; a relative path gives an empty
  // root.
  EXPECT_EQ(THTTPS::ServerRootOf("https://h.example:10543/gate/x"), "https://h.example:10543/");
  EXPECT_EQ(THTTPS::ServerRootOf("http://h"), "http://h/");
  EXPECT_EQ(THTTPS::ServerRootOf("gate/"), "");
}

TEST(HttpsHelpers, GzipMembersWithOptionalFieldsAndDamage) {
  const std::string text = "Привет, gzip!";
  // 0x1E sets all four optional header fields at once.
  for (unsigned char flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E})
    EXPECT_EQ(THTTPS::GzipDecode(MakeGzip(text, flags), 1 << 20), text) << int(flags);

  const std::string good = MakeGzip(text, 0x08);
  std::string bad_magic = good;
  bad_magic[1] = 'x';
  std::string bad_method = good;
  bad_method[2] = 7;
  std::string bad_crc = good;
  // size()-8 is the first CRC byte of the trailer and size()-1 the top length byte. Truncating 3
  // bytes cuts the length, 20 bytes stops inside the data, and the empty string has no header.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  for (const auto& d : {bad_magic, bad_method, bad_crc, bad_len, good.substr(0, good.size() - 3),
                        good.substr(0, 20), std::string()})
    EXPECT_THROW(THTTPS::GzipDecode(d, 1 << 20), EGzipError);
  // A limit one byte short of the decoded size must throw.
  EXPECT_THROW(THTTPS::GzipDecode(good, text.size() - 1), EGzipError);
}

}  // namespace
}  // namespace tp
