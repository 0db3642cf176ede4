/*
 * Supplies test helpers for the enrolment wizard. RecordingView keeps, in call order, the errors
 * and page changes the wizard reports. EnrolDesk builds an installation, starts a simulated gate
 * server with a registration service for one demo point, and points Sender.ini's host and CA file
 * at it. Enrol walks a fresh wizard through its pages, and the static helpers inspect the
 * certificate folder and file modes.
 */
#pragma once
// An installation, the server stand-in answering "/reg/" for one point, and a
// view that records what the wizard shows.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "enroller/wizard.h"
#include "exchange_fixture.h"
#include "gate/gate_reg.h"
#include "gate/gate_server.h"

namespace tp::test {

class RecordingView : public IEnrolView {
 public:
  struct Box {
    std::string text, caption;
  };
  void ShowError(const std::string& text, const std::string& caption) override { boxes.push_back({text, caption}); }
  void PageChanged(TWizardPage page) override { pages.push_back(page); }
  std::vector<Box> boxes;
  std::vector<TWizardPage> pages;
};

inline const char* const kLogin = "Point7";
inline const char* const kOneTimePass = "408163";

class EnrolDesk {
 public:
  // Install comes before Start, so the routes exist before the server accepts connections. The
  // host is written with its port so ServerUrl keeps it. An optional client certificate lets
  // "/reg/" answer without one.
  explicit EnrolDesk(const std::vector<std::string>& args = {}) : inst_(args) {
    sim::GateServer::Options o;
    o.cert_dir = inst_.root() + "sim";
    o.client_cert_optional = true;
    server_ = std::make_unique<sim::GateServer>(o);
    reg_.Install(*server_);
    server_->Start();
    reg_.SetPoint(sim::DemoRegPoint(kLogin, kOneTimePass));
    SetSenderIni("main", "DefaultHost1", "127.0.0.1:" + std::to_string(server_->HttpsPort()));
    SetSenderIni("main", "CAFile", server_->CAFile());
  }

  // Runs the wizard's pages with the two fields; answers the enrolment result.
  static bool Enrol(TEnrolWizard& w, const std::string& login = kLogin, const std::string& pass = kOneTimePass) {
    w.PointLogin = login;
    w.TempPassword = pass;
    // Two Next calls go from the welcome page to the wait page, so the wizard must start on the
    // welcome page.
    w.Next();
    w.Next();
    w.RunEnrolment();
    return w.EnrolResult();
  }

  // Names of the files in the certificate folder.
  static std::vector<std::string> CertFolderFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form makes a missing folder give an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(GlobalVars().UserDataPath + "Cert", ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  static int Mode(const std::string& path) {
    struct stat st{};
    // Only the permission bits are returned, or -1 when stat fails, for example when the file is
    // absent.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  ExchangeInstallation& inst() { return inst_; }
  sim::GateServer& server() { return *server_; }
  sim::RegService& reg() { return reg_; }

 private:
  // Members are built in declaration order, so the installation exists before the server. server_
  // is destroyed first, while reg_, which it was given in Install, still exists.
  ExchangeInstallation inst_;
  sim::RegService reg_;
  std::unique_ptr<sim::GateServer> server_;
};

}  // namespace tp::test
