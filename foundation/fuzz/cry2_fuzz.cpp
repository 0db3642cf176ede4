// libFuzzer target: the ".cry2" reader over any file content (whole files
// and single records), with the passphrase the seed files were written with.
#include <cstdint>
#include <string>

#include "foundation/log_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string passphrase = "Log passphrase";
  try {
    std::size_t total = 0;
    tp::ReadCryptLog(content, passphrase, [&](const std::string& line) { total += line.size(); });
  } catch (const tp::ECipherError&) {
  }
  try {
    (void)tp::DecryptCryptRecord(content, passphrase);
  } catch (const tp::ECipherError&) {
  }
  // A record made of the input reads back as the input.
  const std::string line = content.substr(0, 512);
  const std::string record = tp::MakeCryptRecord(line, passphrase);
  if (record.size() > 4 && tp::DecryptCryptRecord(record.substr(4), passphrase) != line) __builtin_trap();
  return 0;
}
