/*
 * Sends receipts out of the emulator. A preview is saved as an RTF file with a timestamped name in
 * FFolder. Printing turns the RTF into plain text in a temporary file, which TCupsSpooler prints
 * and which is then removed. The printer list and the default printer's position also come from
 * TCupsSpooler. PrintFailureText builds the message a cashier sees when printing fails.
 */
#include "emulator/receipt_output.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "emulator/rtf_document.h"
#include "platform/paths.h"

namespace tp {
namespace {

// A file in the temporary folder holding Text; "" when it cannot be written.
std::string WriteTempFile(const std::string& text, const char* suffix) {
  // mkstemps needs the six X directly before the suffix; TMPDIR is used when set, /tmp otherwise.
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/mockreg-XXXXXX" + suffix;
  // The suffix length tells mkstemps how many trailing characters to keep, so ".txt" (4) stays
  // after the random part.
  const int fd = ::mkstemps(path.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
  if (fd < 0) return std::string();
  // A short write counts as a failure, and the half-written file is removed.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::string();
  }
  return path;
}

}  // namespace

// "no printer" gets a two-line hint; any other error is shown under a fixed heading, e.g. "Чек не
// напечатан\r\nprinter offline".
std::string PrintFailureText(const std::string& Error) {
  if (Error == "no printer")
    return "Чек не напечатан: в системе нет принтера.\r\nУстановите принтер или выберите его в настройках эмулятора.";
  return "Чек не напечатан\r\n" + Error;
}

bool TFileReceiptOutput::ShowPreview(const std::string& Rtf) {
  // Cleared first, so a failure on the folder or the write leaves no stale name behind.
  FLastFile.clear();
  if (!platform::ForceDirectories(FFolder)) return false;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The name is date_time_ms_counter. The milliseconds are now modulo 1000, and FCount is raised
  // before use, so the first preview ends in _0001 and two previews in one millisecond still
  // differ.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char name[96];
  std::snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d%02d_%03d_%04d.rtf", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), ++FCount);
  const std::string path = platform::IncludeTrailingSlash(FFolder) + name;
  std::ofstream out(path, std::ios::binary);
  out << Rtf;
  out.close();
  // Set only when the write and the close both succeeded.
  if (out) FLastFile = path;
  return false;
}

bool TFileReceiptOutput::PrintDocument(const std::string& Rtf, const std::string& Printer, const std::string& Title,
                                       std::string* Error) {
  // The printer gets plain text, not RTF.
  const std::string file = WriteTempFile(RtfToPlainText(Rtf), ".txt");
  if (file.empty()) {
    if (Error) *Error = "the document could not be written";
    return false;
  }
  const bool ok = TCupsSpooler::PrintFile(Printer, file, Title, Error);
  ::unlink(file.c_str());
  return ok;
}

std::vector<std::string> TFileReceiptOutput::Printers() { return TCupsSpooler::Printers(); }

int TFileReceiptOutput::DefaultPrinterIndex() {
  const std::string def = TCupsSpooler::DefaultPrinter();
  const std::vector<std::string> all = Printers();
  // Gives the default's position in the list, or -1 when it is not listed.
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == def) return static_cast<int>(i);
  return -1;
}

}  // namespace tp
