#pragma once
// Machine identity, command line, GUIDs.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tp::platform {

// Eight upper-case hexadecimal digits identifying this machine (from
// /etc/machine-id); "00000000" when the machine has no identity file.
std::string MachineSerial();
void SetMachineIdFileOverride(const std::string& path);  // for tests; empty clears

// The program's command line (argv[1..]); set once by the program's entry.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(const std::vector<std::string>& args);
std::vector<std::string> CommandLineArgs();

using Guid = std::array<std::uint8_t, 16>;
// A time-ordered GUID (48-bit Unix milliseconds, then random bits, version 7).
// Throws std::runtime_error when the random source fails.
Guid NewSequentialGuid();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case (38 characters).
std::string GuidToString(const Guid& g);

// Fills the buffer from the operating system's cryptographic source; false on failure.
bool RandomBytes(void* buf, size_t len);

}  // namespace tp::platform
