/*
 * Puts the CUPS destination and job calls behind the IPrintSpooler interface. Each static
 * TCupsSpooler method fetches the destination list with cupsGetDests2 and frees it before
 * returning. TSystemSpooler only forwards to those methods. PrintSpooler() hands out an installed
 * spooler, or that system one when none is installed.
 */
#include "print/print_spooler.h"

#include <cups/cups.h>

#include <atomic>
#include <cstdlib>

namespace tp {

std::vector<std::string> TCupsSpooler::Printers() {
  std::vector<std::string> names;
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < n; ++i)
    if (!dests[i].instance) names.emplace_back(dests[i].name);
  cupsFreeDests(n, dests);
  return names;
}

std::string TCupsSpooler::DefaultPrinter() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::string name;
  // A null name makes cupsGetDest pick the default destination. The name is copied out before
  // cupsFreeDests because d points into dests.
  if (cups_dest_t* d = cupsGetDest(nullptr, nullptr, n, dests)) name = d->name;
  cupsFreeDests(n, dests);
  return name;
}

bool TCupsSpooler::PrintFile(const std::string& Printer, const std::string& File, const std::string& Title,
                             std::string* Error) {
  // An empty Printer means the default printer; when there is no default either, the call fails
  // with "no printer".
  const std::string printer = Printer.empty() ? DefaultPrinter() : Printer;
  if (printer.empty()) {
    if (Error) *Error = "no printer";
    return false;
  }
  // cupsPrintFile2 answers job id 0 on failure, and cupsLastErrorString then gives the reason.
  const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.c_str(), File.c_str(), Title.c_str(), 0, nullptr);
  if (job == 0) {
    if (Error) *Error = cupsLastErrorString();
    return false;
  }
  return true;
}

bool TCupsSpooler::QueryPrinter(const std::string& Printer, TPrinterState* State, std::string* Error) {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  cups_dest_t* d = cupsGetDest(Printer.c_str(), nullptr, n, dests);
  if (!d) {
    cupsFreeDests(n, dests);
    if (Error) *Error = "no printer \"" + Printer + "\"";
    return false;
  }
  TPrinterState st;
  if (const char* v = cupsGetOption("printer-state", d->num_options, d->options)) st.State = std::atoi(v);
  if (const char* v = cupsGetOption("printer-state-reasons", d->num_options, d->options)) {
    std::string all(v), word;
    // The loop runs up to i == size so the last word is flushed too. For example, "media-empty,
    // none,paused" yields media-empty and paused.
    for (size_t i = 0; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == ',') {
        if (!word.empty() && word != "none") st.Reasons.push_back(word);
        word.clear();
      } else if (all[i] != ' ') {
        word.push_back(all[i]);
      }
    }
  }
  // Freed only after the options are read, since v and d point into dests.
  cupsFreeDests(n, dests);
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, Printer.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  if (count > 0) cupsFreeJobs(count, jobs);
  // A count of zero or less, which includes failure, becomes Jobs 0.
  st.Jobs = count > 0 ? count : 0;
  if (State) *State = st;
  return true;
}

namespace {

class TSystemSpooler : public IPrintSpooler {
 public:
  std::vector<std::string> Printers() override { return TCupsSpooler::Printers(); }
  std::string DefaultPrinter() override { return TCupsSpooler::DefaultPrinter(); }
  bool PrintFile(const std::string& Printer, const std::string& File, const std::string& Title,
                 std::string* Error) override {
    return TCupsSpooler::PrintFile(Printer, File, Title, Error);
  }
  bool QueryPrinter(const std::string& Printer, TPrinterState* State, std::string* Error) override {
    return TCupsSpooler::QueryPrinter(Printer, State, Error);
  }
};

TSystemSpooler g_system;
// Atomic, so SetPrintSpooler and PrintSpooler may run on different threads; the installer keeps
// ownership.
std::atomic<IPrintSpooler*> g_installed{nullptr};

}  // namespace

IPrintSpooler& PrintSpooler() {
  IPrintSpooler* s = g_installed.load();
  return s ? *s : g_system;
}

void SetPrintSpooler(IPrintSpooler* spooler) { g_installed.store(spooler); }

int DefaultPrinterIndex(IPrintSpooler& spooler) {
  const std::string def = spooler.DefaultPrinter();
  // Answers -1 when there is no default, and also when the default is not among the printers.
  if (def.empty()) return -1;
  const std::vector<std::string> all = spooler.Printers();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == def) return static_cast<int>(i);
  return -1;
}

}  // namespace tp
