// Prints the text of a rich-text document as the program's RTF reader sees
// it: one line per paragraph, table cells each ended by a tab.
//   rtftext FILE.rtf
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "print/rtf_document.h"

int main(int argc, char** argv) {
  ::umask(077);  // what the program creates is its owner's only
  if (argc != 2) {
    std::cerr << "usage: rtftext FILE.rtf\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "rtftext: cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rtf.rfind("{\\rtf", 0) != 0) {
    std::cerr << "rtftext: " << argv[1] << " is not a rich-text document\n";
    return 1;
  }
  std::cout << tp::RtfToPlainText(rtf);
  return 0;
}
