/*
 * Builds text commands for an on-screen keyboard program and sends them over a Unix stream socket
 * in the user's runtime directory. Before a show/hide command is sent, the program is started if
 * no process with its file name is running. Messages are converted to the ANSI code page before
 * sending.
 */
#include "enroller/keyboard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "enroller/process_list.h"
#include "platform/codepage.h"

namespace tp {
namespace {

const char* const kProgram = "keyslate.exe";

}  // namespace

std::string KeyboardShowHideMessage(const TWindowRect& window) {
  // The keyboard is placed 10 below the window and centred on it: for top 100, height 300, left 50
  // and width 400, this gives y=410 and x=250.
  return platform::Utf8ToAnsi("command=showhide\r\ny=" + std::to_string(window.top + window.height + 10) +
                              "\r\nx=" + std::to_string(window.left + window.width / 2));
}

std::string KeyboardHideMessage() { return platform::Utf8ToAnsi("command=hide"); }

std::string KeyboardPipePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or empty variable falls back to /tmp, and exactly one slash is ensured before the
  // socket name.
  std::string dir = runtime && *runtime ? runtime : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "PipeKeyslate";
}

bool SendToKeyboard(const std::string& message, const std::string& pipe_path) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, so a path whose length equals its size is
  // refused.
  if (pipe_path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, pipe_path.c_str(), pipe_path.size() + 1);
  // Because the socket is non-blocking, a connect that cannot complete at once counts as failure
  // rather than waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  std::size_t done = 0;
  while (ok && done < message.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; short sends are
    // resumed from done.
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

void StartKeyboard(const std::string& app_path) {
  // The match is by file name and ignores case.
  if (!IsProcessRunning(kProgram, false)) StartProgram({app_path + kProgram});
}

void ShowHideKeyboard(const std::string& app_path, const TWindowRect& window) {
  StartKeyboard(app_path);
  // A failed send is ignored, for example when the just-started program is not listening yet.
  SendToKeyboard(KeyboardShowHideMessage(window));
}

void HideKeyboard() { SendToKeyboard(KeyboardHideMessage()); }

}  // namespace tp
