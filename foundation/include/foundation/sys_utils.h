#pragma once
// Operating-system services: connection state, command line, folders, flag
// files, running a program and waiting for it, GUIDs.
#include <string>
#include <vector>

#include "platform/system.h"

namespace tp {

// Special folders by their Windows identifiers, mapped to XDG folders.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;

// Results of RunAndWait beside an exit code.
constexpr int kRunWaitTimeout = 258 * 1000 + 259;

std::string GetConnectionKindText();
std::string GetCmdLineParam(const std::string& name);
std::string GetCmdLineParam(const std::vector<std::string>& args, const std::string& name);
// Path delimiters made native ('\' becomes '/').
std::string FixPathDelimiters(const std::string& text);
// Deletes a folder tree. Refuses (non-zero result, nothing deleted) an empty
// path, a path with "..", the root and top-level folders; never follows a
// symbolic link out of the folder. 0 on success, else an errno value.
int ShellDeleteDir(const std::string& folder);
bool DeleteDir(const std::string& folder);
// Adds the files of a folder whose names match the regular expression
// anywhere (every file for an empty filter). False for a bad expression.
bool GetFileList(const std::string& folder, const std::string& filter, std::vector<std::string>* list,
                 bool with_path, bool recursive);
std::string GetSpecialFolderPath(int csidl, bool create = true);
// Creates (or empties) GlobalVars().FlagsPath + name; a name with a path
// separator or ".." is refused. Never raises.
void SetFlag(const std::string& name);
// Runs a program (argument vector, never a shell) and waits at most
// timeout_ms: the exit code after a normal end, kRunWaitTimeout after a
// time-out (the process is then killed), the errno of a failed start (2 for a
// missing program). `show` is the window show mode (kept for callers; no effect here).
int RunAndWait(const std::vector<std::string>& argv, int show, int timeout_ms);
// A new sequential GUID; throws std::runtime_error on failure.
platform::Guid NewGUID();

}  // namespace tp
