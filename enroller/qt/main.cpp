// Enroller: enrols the point with the network's server.
//
//   Enroller [-dev] [-unattended]
//
// With -unattended the point login and the one-time password are read from
// the first two lines of standard input and the wizard goes through its pages
// by itself: in its window when a display is there, else without one. Boxes
// then go to standard error, and the exit status tells the result (0: the
// point is enrolled).
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <QApplication>

#include "enroller/wizard.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "platform/system.h"
#include "wizard_form.h"

namespace {

// The wizard without a window.
class TConsoleView : public tp::IEnrolView {
 public:
  void ShowError(const std::string& text, const std::string& caption) override {
    std::string t = text;
    for (std::size_t p; (p = t.find("\r\n")) != std::string::npos;) t.replace(p, 2, "\n");
    std::fprintf(stderr, "Enroller: %s: %s\n", caption.c_str(), t.c_str());
  }
  void PageChanged(tp::TWizardPage) override {}
};

bool HasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

std::string Line() {
  std::string s;
  std::getline(std::cin, s);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);  // what the program creates is its owner's only
  tp::platform::SetCommandLine(argc, argv);
  tp::InitGlobalVarsFromProcess();
  std::signal(SIGPIPE, SIG_IGN);
  tp::TLog::SetFlavour(tp::TLogFlavour::Enroller);
  tp::TLog::GetInstance();
  const std::vector<std::string> args = tp::platform::CommandLineArgs();
  const bool unattended = tp::HasSwitch(args, "unattended");

  std::string login, password;
  if (unattended) {
    login = Line();
    password = Line();
    if (!HasDisplay()) {
      TConsoleView view;
      tp::TEnrolWizard wizard(&view);
      wizard.PointLogin = login;
      wizard.TempPassword = password;
      wizard.Next();
      wizard.Next();
      wizard.RunEnrolment();
      std::string notice = wizard.Finish().Notice;
      for (std::size_t p; (p = notice.find("\r\n")) != std::string::npos;) notice.replace(p, 2, " ");
      std::printf("Enroller: %s\n", notice.c_str());
      return wizard.EnrolResult() && wizard.Page() == tp::TWizardPage::pFinish ? 0 : 1;
    }
  }

  QApplication app(argc, argv);
  tp::TEnrolForm form(unattended);
  form.show();
  if (unattended) form.StartUnattended(login, password);
  return app.exec();
}
