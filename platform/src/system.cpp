/*
 * Holds process-wide identity data and random helpers. One mutex guards both the machine-id file
 * override and the stored command-line arguments. MachineSerial reads the override or the usual
 * machine-id files, and GUID creation draws on OpenSSL's RAND_bytes.
 */
#include "platform/system.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace tp::platform {
namespace {
std::mutex g_mutex;
std::string g_machine_id_file;
std::vector<std::string> g_args;
}  // namespace

void SetMachineIdFileOverride(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_machine_id_file = path;
}

std::string MachineSerial() {
  std::vector<std::string> files;
  {
    std::lock_guard lock(g_mutex);
    // When an override is set, only that file is tried and the system files are not consulted.
    if (!g_machine_id_file.empty()) files.push_back(g_machine_id_file);
  }
  if (files.empty()) files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string id;
    // Reads the first whitespace-separated token; unreadable or empty files are skipped.
    if (!(in >> id)) continue;
    std::string hex;
    for (char c : id)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Keeps the first eight hex digits, uppercased, so "ab12cd34ef" gives "AB12CD34"; files with
    // fewer are skipped, and if none qualifies the fixed fallback below is returned.
    if (hex.size() >= 8) return hex.substr(0, 8);
  }
  return "00000000";
}

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is dropped and null entries become empty strings.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(args);
}

void SetCommandLine(const std::vector<std::string>& args) {
  std::lock_guard lock(g_mutex);
  g_args = args;
}

std::vector<std::string> CommandLineArgs() {
  std::lock_guard lock(g_mutex);
  return g_args;
}

bool RandomBytes(void* buf, size_t len) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1;
}

Guid NewSequentialGuid() {
  Guid g{};
  if (!RandomBytes(g.data(), g.size())) throw std::runtime_error("Cannot create a GUID: no random source");
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // Bytes 0 to 5 hold the 48-bit millisecond time, most significant first, so GUIDs from later
  // milliseconds compare higher byte by byte.
  for (int i = 0; i < 6; ++i) g[static_cast<size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // These set the version nibble to 7 and the variant bits to 10, the version 7 UUID layout; the
  // remaining bits stay random.
  g[6] = static_cast<std::uint8_t>((g[6] & 0x0F) | 0x70);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

std::string GuidToString(const Guid& g) {
  char buf[40];
  // Bytes are printed in order as uppercase hex inside braces, 38 characters plus the terminator
  // in the 40-byte buffer.
  std::snprintf(buf, sizeof buf,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

}  // namespace tp::platform
