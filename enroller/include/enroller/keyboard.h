#pragma once
// The link to the on-screen keyboard program "keyslate.exe" of the program
// folder: its socket "PipeKeyslate" (in $XDG_RUNTIME_DIR, else /tmp) takes
// messages of name=value lines separated by CR LF, in the system's ANSI code
// page. Every failure is silent.
#include <string>

namespace tp {

struct TWindowRect {
  int left = 0, top = 0, width = 0, height = 0;
};

// "command=showhide", "y=" top + height + 10, "x=" left + width div 2.
std::string KeyboardShowHideMessage(const TWindowRect& window);
// "command=hide".
std::string KeyboardHideMessage();

std::string KeyboardPipePath();
// Connects without waiting, sends, disconnects; false when nothing listens.
bool SendToKeyboard(const std::string& message, const std::string& pipe_path = KeyboardPipePath());

// Starts the keyboard program when it is not running.
void StartKeyboard(const std::string& app_path);
// The keyboard button: starts the program when needed, then asks it to show
// or hide itself under the window.
void ShowHideKeyboard(const std::string& app_path, const TWindowRect& window);
// The window closes: the keyboard hides.
void HideKeyboard();

}  // namespace tp
