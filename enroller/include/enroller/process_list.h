#pragma once
// Running programs: the process list, and programs started without waiting.
#include <string>
#include <sys/types.h>
#include <vector>

namespace tp {

// The image paths of the running processes (the executable's path, or the
// program named by the first argument when it names one with a folder, as a
// program run under a Windows layer shows). Errors are swallowed.
void GetProcessList(std::vector<std::string>* list);

// True when a listed process matches `name`, compared upper-cased: the whole
// path with `full_path`, else the file name only ("\" and "/" both end a
// folder). False on any error.
bool IsProcessRunning(const std::string& name, bool full_path);

// Starts a program (argument vector, never a shell) in the folder `cwd`
// (empty: the current one) without waiting for it; -1 when it cannot start.
// The process is reaped by ReapStartedPrograms.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& cwd = std::string());
// Collects the programs started above that have ended.
void ReapStartedPrograms();

}  // namespace tp
