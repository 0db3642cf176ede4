// Prints the lines of an encrypted log file: cry2cat <file.cry2> <passphrase>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/log_crypt.h"

int main(int argc, char** argv) {
  ::umask(077);  // what the program creates is its owner's only
  if (argc != 3) {
    std::fprintf(stderr, "usage: cry2cat <file.cry2> <passphrase>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cry2cat: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    tp::ReadCryptLog(content, argv[2], [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
