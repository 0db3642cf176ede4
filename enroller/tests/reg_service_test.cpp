// The stand-in's enrolment checks what it receives as the real server does,
// and the program enrols a point without a display as the demo desk runs it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "enrol_fixture.h"
#include "enroller/key_request.h"
#include "exchange/https.h"
#include "platform/ini.h"
#include "platform/process.h"

namespace tp {
namespace {

using test::EnrolDesk;
using test::ReadFileText;

struct Posted {
  int status = 0;
  nlohmann::json reply;
};

// Posts a body; the client deflates it when the headers ask for it.
Posted Post(EnrolDesk& desk, const std::string& body, std::vector<std::string> headers, bool with_cert = false) {
  THTTPS h;
  h.Protocol = "1.1";
  h.Headers = std::move(headers);
  h.Sock.CAFile = desk.server().CAFile();
  if (with_cert) {
    const std::string cert = desk.server().WriteClientCertificate(GlobalVars().UserDataPath + "c.pem", "x", "pw");
    h.Sock.CertificateFile = cert;
    h.Sock.KeyPassword = "pw";
  }
  h.Document = body;
  Posted p;
  if (h.HTTPMethod("post", "https://127.0.0.1:" + std::to_string(desk.server().HttpsPort()) + "/reg/")) {
    p.status = h.ResultCode();
    p.reply = nlohmann::json::parse(h.Document, nullptr, false);
  }
  return p;
}

TEST(RegServiceTest, RequestsOutsideTheProtocolAreAnsweredAndRecorded) {
  EnrolDesk desk;
  const std::string good =
      R"({"config_name":"ru","point_login":"Point7","point_pass":"408163","soft":{"name":"Enroller 6.2","version":"1.0.0.0"},"type":"point_param"})";
  const std::vector<std::string> headers = {"Accept-Encoding: gzip,deflate", "Request-Encoding: gzip"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    bool with_cert = false;
  };
  const std::vector<Case> bad = {
      {"not deflated", good, {"Accept-Encoding: gzip"}},
      {"blanks", R"({"config_name": "ru","point_login":"Point7","point_pass":"408163","soft":{"name":"Enroller 6.2","version":"1"},"type":"point_param"})",
       headers},
      {"member order",
       R"({"point_login":"Point7","config_name":"ru","point_pass":"408163","soft":{"name":"Enroller 6.2","version":"1"},"type":"point_param"})",
       headers},
      {"upper-case escape",
       R"({"config_name":"\u044F","point_login":"Point7","point_pass":"408163","soft":{"name":"Enroller 6.2","version":"1"},"type":"point_param"})",
       headers},
      {"missing member", R"({"config_name":"ru","point_login":"Point7","soft":{"name":"Enroller 6.2","version":"1"},"type":"point_param"})",
       headers},
      {"register without csr", R"({"config_name":"ru","point_login":"Point7","point_pass":"408163","soft":{"name":"Enroller 6.2","version":"1"},"type":"point_register"})",
       headers},
      {"a client certificate", good, headers, true},
  };
  for (const Case& c : bad) {
    const std::string& body = c.body;
    const std::size_t before = desk.reg().Violations().size();
    const Posted p = Post(desk, body, c.headers, c.with_cert);
    EXPECT_EQ(p.status, 200) << c.name;
    EXPECT_EQ(p.reply.value("rc", 0), -2) << c.name;
    EXPECT_EQ(desk.reg().Violations().size(), before + 1) << c.name;
  }
  const Posted ok = Post(desk, good, headers);
  EXPECT_EQ(ok.reply.value("rc", 1), 0);
  EXPECT_EQ(ok.reply.value("CommonName", ""), test::kLogin);

  // A request of a weak key, or of another subject, is refused.
  TCertSubject subject{"RU", "Московская область", "Подольск", "ООО «Демо Агент»", "Точки приема платежей",
                       test::kLogin, "point@demo.example"};
  struct KeyCase {
    const char* name;
    TCertSubject subject;
    int bits;
  };
  TCertSubject other = subject;
  other.CommonName = "Point8";
  for (const KeyCase& k : {KeyCase{"1024 bits", subject, 1024}, KeyCase{"other subject", other, 2048}}) {
    const TKeyAndRequest kr = GenerateKeyAndRequest(k.subject, "pw", k.bits);
    nlohmann::json j = nlohmann::json::parse(good);
    j["type"] = "point_register";
    j["csr"] = kr.CsrPem;
    const Posted p = Post(desk, j.dump(-1, ' ', true), headers);
    EXPECT_EQ(p.reply.value("rc", 0), -2) << k.name;
  }
  EXPECT_TRUE(desk.reg().IssuedCertificate(test::kLogin).empty());

  // The workstation's path needs a client certificate on the same port.
  THTTPS gate;
  gate.Sock.CAFile = desk.server().CAFile();
  gate.Document = "{}";
  ASSERT_TRUE(gate.HTTPMethod("post", "https://127.0.0.1:" + std::to_string(desk.server().HttpsPort()) + "/gate/"));
  EXPECT_EQ(gate.ResultCode(), 403);
}

// Runs a program with a file as its standard input; answers its exit status.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input_file,
                 const std::vector<std::string>& env) {
  platform::StartOptions options;
  options.stdin_file = input_file;
  options.environment = env;
  const platform::SpawnResult r = platform::SpawnAndWait(argv, options, -1);
  return r.kind == platform::SpawnResult::Kind::Exited && r.signal == 0 ? r.exit_code : -1;
}

// Enrols the point "demo" with a gate-sim started as the demo desk starts it.
void EnrolWithProgram(const std::vector<std::string>& extra_env) {
  // The programs start with a umask that lets others read what they create.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  test::TempDir dir;
  const std::string prog = dir / "Program/";
  std::filesystem::create_directories(prog);
  std::filesystem::copy_file(ENROLLER_PATH, prog + "Enroller");
  WriteKeyFile(dir / "UserData/Config/Keys.ini", test::kMoneyPieces, test::kSeedPieces);
  std::vector<std::string> env = {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path() + "xdg",
                                  "XDG_RUNTIME_DIR=" + dir.path(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  const std::string sim = dir / "sim/";
  pid_t gate = 0;
  ASSERT_EQ(platform::Start({GATE_SIM_PATH, "--dir", sim, "--install", prog, "--login", "demo"}, {}, &gate), 0);
  // The stand-in makes its keys first: the limit only catches a hang.
  for (int i = 0; i < 2400 && !std::filesystem::exists(sim + "ports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(sim + "ports"));
  const std::string enrol = ReadFileText(sim + "enrol");  // "login=" and "pass=" lines
  const std::string pass = enrol.substr(enrol.find("pass=") + 5, 6);

  std::ofstream(dir / "wrong") << "demo\n000000\n";
  EXPECT_EQ(RunWithInput({prog + "Enroller", "-unattended"}, dir / "wrong", env), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "UserData/Cert/Certificate.pem"));

  std::ofstream(dir / "input") << "demo\n" << pass << "\n";
  EXPECT_EQ(RunWithInput({prog + "Enroller", "-unattended"}, dir / "input", env), 0);
  ::kill(gate, SIGTERM);
  platform::Wait(gate, -1);
  EXPECT_TRUE(std::filesystem::exists(dir / "UserData/Cert/Certificate.pem"));
  EXPECT_EQ(platform::IniFile(dir / "UserData/Config/Sender.ini").ReadString("Main", "Login", ""), "demo");
  // What it created is its owner's only, though it started with the test's
  // umask (the log files keep the logger's own mode, owner and group).
  std::vector<std::string> made = {dir / "UserData/Cert/Certificate.pem", dir / "UserData/Log"};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "UserData/Log"))
    if (e.is_directory()) made.push_back(e.path().string());
  for (const std::string& path : made) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
}

TEST(EnrollerProgramTest, EnrolsTheDemoPointWithoutAWindow) { EnrolWithProgram({}); }

TEST(EnrollerProgramTest, EnrolsTheDemoPointThroughTheWizardWindow) {
  EnrolWithProgram({"QT_QPA_PLATFORM=offscreen"});
}

}  // namespace
}  // namespace tp
