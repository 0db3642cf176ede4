// The system printer against a real CUPS scheduler that the test starts on
// a private port with its own folders and raw queues backed by a file.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/process.h"
#include "print/print_spooler.h"
#include "printgate/win_printer.h"
#include "printgate_fixture.h"
#include "temp_dir.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;
using printgate::TRarOrovaer;

constexpr const char* kCupsd = "/usr/sbin/cupsd";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int Run(const std::vector<std::string>& args) {
  const platform::SpawnResult r = platform::SpawnAndWait(args, -1);  // looked up in PATH
  return r.kind == platform::SpawnResult::Kind::Exited && r.signal == 0 ? r.exit_code : -1;
}

// Who the scheduler's jobs run as: root's scheduler hands them to nobody;
// an unprivileged one runs them as its user, whose group administers it.
std::string Identity() {
  if (::geteuid() == 0) return "User nobody\nGroup nogroup\nSystemGroup root\n";
  const group* g = ::getgrgid(::getegid());
  return std::string("SystemGroup ") + (g ? g->gr_name : "nogroup") + "\n";
}

// A scheduler of the test's own: its configuration, spool and logs in a
// temporary folder, listening on a free loopback port. The port may be
// taken by another process between its choice and the scheduler's start
// (another suite beside this one): that scheduler ends, and another is
// started on another port.
class PrivateScheduler {
 public:
  PrivateScheduler() {
    const std::string d = dir_.path();
    for (const char* sub : {"spool", "tmp", "state", "cache", "log", "ppd", "out"})
      platform::ForceDirectories(d + sub);
    ::chmod((d + "out").c_str(), 0777);
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) Start(FreePort());
    server_ = "127.0.0.1:" + std::to_string(port_);
    ::setenv("CUPS_SERVER", server_.c_str(), 1);
    cupsSetServer(server_.c_str());
  }
  ~PrivateScheduler() {
    Stop();
    ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
  }
  bool Running() const { return running_; }
  int Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {args[0], "-h", server_});
    args.erase(args.begin() + 3);
    return Run(args);
  }
  std::string Out(const std::string& name) const { return dir_.path() + "out/" + name; }
  std::string ErrorLog() const { return ReadWholeFile(dir_.path() + "log/error_log"); }

 private:
  void Start(int port) {
    port_ = port;
    const std::string d = dir_.path();
    std::ofstream(d + "cupsd.conf") << "Listen 127.0.0.1:" << port_ << "\n"
                                    << "LogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                    << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                    << "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n"
                                    << "  </Limit>\n</Policy>\n";
    std::ofstream(d + "cups-files.conf") << "ServerRoot " << d << "\nRequestRoot " << d << "spool\nTempDir " << d
                                         << "tmp\nStateDir " << d << "state\nCacheDir " << d << "cache\nErrorLog "
                                         << d << "log/error_log\nAccessLog " << d << "log/access_log\nPageLog " << d
                                         << "log/page_log\nFileDevice Yes\n" << Identity();
    const std::string conf = d + "cupsd.conf", files = d + "cups-files.conf";
    if (platform::Start({kCupsd, "-f", "-c", conf, "-s", files}, {}, &pid_) != 0) {
      pid_ = 0;
      return;
    }
    // Listening, or ended: one that could not take the port ends.
    bool gone = false;
    running_ = WaitUntil(
                   [&] {
                     gone = platform::Wait(pid_, 0).kind != platform::SpawnResult::Kind::TimedOut;
                     return gone || Accepts(port_);
                   },
                   10s) &&
               !gone;
    if (gone) pid_ = 0;
    if (!running_) Stop();
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      platform::Wait(pid_, -1);
    }
    pid_ = 0;
  }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool running_ = false;
  std::string server_;
};

// Sets the printer's state reasons the way a backend reports them.
bool SetReasons(const std::string& printer, const char* reasons) {
  ipp_t* request = ippNewRequest(static_cast<ipp_op_t>(IPP_OP_CUPS_ADD_MODIFY_PRINTER));
  char uri[256];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   printer.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, reasons);
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

class CupsSchedulerTest : public PrintgateTest {};

TEST_F(CupsSchedulerTest, QueuesStateJobsAndSubmission) {
  if (::access(kCupsd, X_OK) != 0) GTEST_SKIP() << "no CUPS scheduler on this machine";
  PrivateScheduler cups;
  ASSERT_TRUE(cups.Running()) << cups.ErrorLog();
  ASSERT_EQ(cups.Admin({"lpadmin", "-p", "Office", "-E", "-v", "file://" + cups.Out("office.prn")}), 0)
      << cups.ErrorLog();
  ASSERT_EQ(cups.Admin({"lpadmin", "-p", "Receipt", "-E", "-v", "file://" + cups.Out("receipt.prn")}), 0);
  ASSERT_EQ(cups.Admin({"lpadmin", "-d", "Office"}), 0);

  EXPECT_EQ(TCupsSpooler::Printers(), (std::vector<std::string>{"Office", "Receipt"}));
  EXPECT_EQ(TCupsSpooler::DefaultPrinter(), "Office");
  EXPECT_EQ(printgate::CurrentPrinterIndex(), 0);

  // "printer_model" 1: the second printer, idle and without jobs.
  SetSetting("PrintgatePrinterSettings", R"({"printer_model":1})");
  TRarOrovaer printer;
  ASSERT_TRUE(printer.Connect());
  EXPECT_TRUE(printer.IsReady()) << printer.GetLastErrorText();
  EXPECT_EQ(printgate::CurrentPrinterIndex(), 1);

  // A stopped printer keeps its jobs.
  ASSERT_EQ(cups.Admin({"cupsdisable", "Receipt"}), 0);
  printgate::SetRtfRenderer(nullptr);
  ASSERT_TRUE(printer.PrintNonFiscal(nlohmann::json::parse(R"([{"line":"Чек 1","bold":true}])")));
  ASSERT_TRUE(printer.Print("{\\rtf1\\ansi Чек 2\\par}"));
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Есть документы в очереди [2]");
  EXPECT_TRUE(LogHas("[Printer status] [PRINTER_STATUS_PAUSED]"));

  // Reasons as a backend reports them.
  ASSERT_TRUE(SetReasons("Receipt", "media-empty-error")) << cupsLastErrorString();
  EXPECT_FALSE(printer.IsReady());
  EXPECT_EQ(printer.GetLastErrorText(), "Нет бумаги");
  ASSERT_TRUE(SetReasons("Receipt", "none"));

  // Started again, the queue sends its jobs on and the printer is ready again.
  ASSERT_EQ(cups.Admin({"cupsenable", "Receipt"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return printer.IsReady(); }, 10s)) << printer.GetLastErrorText();
}

}  // namespace
}  // namespace tp::test
