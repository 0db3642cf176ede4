// libFuzzer target: the payment pages' native calls with any arguments.
// The first byte picks the native; the rest are its arguments, split at
// NUL bytes: "#n" an integer, "!" undefined, "?" a Boolean, else a string.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "web/cef_processor.h"

namespace {

// The fuzzer's temporary directory with a trailing slash. It stays empty if mkdtemp failed.
std::string g_dir;

// Runs at exit. Errors are ignored, so a cleanup that fails does not end the process abnormally.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// The window's side, answering every handler with fixed values.
class Host : public tp::ICefHost {
 public:
  std::string HTTPRequest(const std::string& s) override { return s.substr(0, 16); }
  std::string GetHomePage() override { return "file:///index.html"; }
  std::string SelectFromDBName(const std::string&, const std::string&) override { return "[]"; }
  bool CheckInternet(bool) override { return true; }
  std::string GetSoftVersion() override { return "1.0"; }
  bool SavePayToQueue(const std::string&) override { return true; }
  std::string GetDublcate() override { return "{}"; }
  std::string GenPayID() override { return "{ID}"; }
  std::string GenPayReceipt() override { return "7"; }
  void CancelPay() override {}
  std::string GetScreenInfo() override { return "{}"; }
  bool SetBrowserPosition(const std::string&) override { return true; }
  std::string ReadBarCode() override { return ""; }
  std::string ReadBarCodeBase64() override { return ""; }
  bool IsBarcodeEnabled() override { return false; }
  bool PrintNonFiscalReceipt(const std::string&) override { return true; }
  bool CreateReport(const std::string&) override { return true; }
  std::string GetAccuringFee() override { return "{}"; }
};

// "#" must be followed by 1 to 8 digits. The size limit under 10 keeps the value at most
// 99,999,999, so stoi cannot overflow an int. "#" alone or "#1a" stays text.
tp::TCefArg Arg(const std::string& s) {
  if (s == "!") return tp::TCefArg::Undefined();
  if (s == "?") return tp::TCefArg::Bool(true);
  if (s.size() > 1 && s.size() < 10 && s[0] == '#' && s.find_first_not_of("0123456789", 1) == std::string::npos)
    return tp::TCefArg::Int(std::stoi(s.substr(1)));
  return tp::TCefArg::Text(s);
}

}  // namespace

// Runs once before any input. It builds a whole installation under the temporary directory: data
// home, key file, global paths, databases and a small site with a page and an image for the
// natives that read site files.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "natives-fuzz-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) g_dir = std::string(p) + "/";
  std::atexit(RemoveDir);
  ::setenv("XDG_DATA_HOME", (g_dir + "xdg").c_str(), 1);
  tp::WriteKeyFile(g_dir + "UserData/Config/Keys.ini", {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("},
                   {"12", "34", "567", "890"});
  tp::InitGlobalVars(g_dir + "Program/", {}, true);
  // With no retry delay, a locked database fails at once instead of slowing each run.
  tp::TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  tp::TLog::GetInstance().SetUseSysLogPath(false);
  // Without databases no input could be tested, so setup stops the process.
  if (!tp::db_schema::CreateInstallDatabases(tp::GlobalVars().DatabasePath)) std::abort();
  std::filesystem::create_directories(g_dir + "Site/img");
  std::ofstream(g_dir + "Site/index.html") << "<html></html>";
  std::ofstream(g_dir + "Site/img/logo.png") << "png";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& natives = tp::CefNatives();
  // The first byte, taken modulo the number of natives, chooses the native.
  const tp::TCefNative& native = natives[data[0] % natives.size()];
  tp::TCefArgs args;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t start = 0;
  // Up to six arguments. Because the loop also runs at start == size, an empty rest gives one
  // empty text argument and a trailing NUL gives an empty last argument. For example, "a\0#12"
  // becomes Text "a" and Int 12.
  while (start <= rest.size() && args.size() < 6) {
    std::size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    args.push_back(Arg(rest.substr(start, end - start)));
    start = end + 1;
  }
  Host host;
  tp::TCefProcessor processor;
  processor.BindHost(host);
  processor.SitePath = g_dir + "Site/";
  // A fresh processor for each input, bound to the host above and to the temporary site.
  const tp::TCefResult r = processor.Execute(std::string(native.Native), args);
  (void)tp::CefValueText(r.Value);
  (void)tp::TCefProcessor::ValidFile(g_dir + "Site/", rest);
  return 0;
}
