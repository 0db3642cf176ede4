// libFuzzer target: an INI file of any content read through every reader,
// then one key written and read back.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ini.h"

namespace {

// The private temporary folder, with a trailing '/'. It stays empty when mkdtemp fails, and the
// file then lands in the current folder.
std::string g_dir;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ini-fuzz-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of tmpl.
  if (char* p = ::mkdtemp(tmpl.data())) g_dir = std::string(p) + "/";
  // Registered even when mkdtemp failed; with g_dir empty, the removal has no folder to remove.
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_dir + "fuzz.ini";
  {
    // The inner block closes the stream so every byte is flushed before IniFile reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tp::platform::IniFile ini(path);
  for (const std::string& section : ini.ReadSections()) {
    (void)ini.SectionExists(section);
    for (const std::string& key : ini.ReadSection(section)) {
      (void)ini.ValueExists(section, key);
      (void)ini.ReadString(section, key, "");
    }
    (void)ini.ReadSectionValues(section);
  }
  try {
    ini.WriteString("Fuzz", "Key", "value");
    // The names differ from the write only in case, so this checks that name lookup ignores ASCII
    // case.
    if (ini.ReadString("fuzz", "KEY", "") != "value") __builtin_trap();
    ini.DeleteKey("Fuzz", "Key");
    if (ini.ValueExists("Fuzz", "Key")) __builtin_trap();
    ini.EraseSection("Fuzz");
  } catch (const tp::platform::IniError&) {
  }
  return 0;
}
