#pragma once
// Folder and path services: the program folder, path expansion, XDG folders.
#include <string>

namespace tp::platform {

// Folder of the running program with a trailing '/'. Taken from /proc/self/exe
// unless a test or a host set an override.
std::string ProgramDir();
void SetProgramDirOverride(const std::string& dir);  // empty clears it

// Windows-style path text to ours: every '\' becomes '/'.
std::string ToNativeSeparators(const std::string& path);

// Absolute, lexically normalised path ("." and ".." resolved, separators made
// native, doubled slashes removed). A relative path is taken against the
// current folder. A trailing '/' of the input is kept.
std::string ExpandPath(const std::string& path);

// True when `path`, once expanded, is `base` itself or lies below it.
bool IsPathInside(const std::string& base, const std::string& path);

// The folder part of a path, with a trailing '/' ("" when there is none).
std::string ExtractFilePath(const std::string& path);
// The file name part of a path.
std::string ExtractFileName(const std::string& path);
// File name without its last extension.
std::string ChangeFileExt(const std::string& path, const std::string& ext);

std::string IncludeTrailingSlash(const std::string& dir);
std::string ExcludeTrailingSlash(const std::string& dir);

// $XDG_DATA_HOME or $HOME/.local/share, with a trailing '/'.
std::string XdgDataHome();
// $XDG_CONFIG_HOME or $HOME/.config, with a trailing '/'.
std::string XdgConfigHome();
// $XDG_CACHE_HOME or $HOME/.cache, with a trailing '/'.
std::string XdgCacheHome();

// Creates the folder and its parents; true when it exists afterwards.
bool ForceDirectories(const std::string& dir);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

}  // namespace tp::platform
