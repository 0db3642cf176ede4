// libFuzzer target: a receipt template file (".chk") of any content printed
// with a payment's parameters. The first byte is the register's paper width.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "operations/print_processor.h"

namespace {

// Root of the per-process temporary tree with a trailing slash; stays empty when mkdtemp fails.
std::string g_dir;

void RemoveDir() {
  // The error_code overload keeps remove_all from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "chk-fuzz-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place inside tmpl's buffer.
  if (char* p = ::mkdtemp(tmpl.data())) g_dir = std::string(p) + "/";
  std::atexit(RemoveDir);
  ::setenv("XDG_DATA_HOME", (g_dir + "xdg").c_str(), 1);
  tp::WriteKeyFile(g_dir + "UserData/Config/Keys.ini", {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("},
                   {"12", "34", "567", "890"});
  tp::InitGlobalVars(g_dir + "Program/", {}, true);
  // Created here so each input's template write below lands in an existing directory.
  std::filesystem::create_directories(tp::GlobalVars().ReceiptTemplatesPath);
  tp::TLog::GetInstance().SetUseSysLogPath(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 is needed for the paper width; the remaining bytes, possibly none, form the template.
  if (size < 1) return 0;
  {
    // Truncating keeps bytes from the previous input out of this template. The inner scope closes
    // the stream before printing reads the file.
    std::ofstream out(tp::GlobalVars().ReceiptTemplatesPath + "fuzz.chk", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  tp::TPrintProcessor p;
  std::size_t printed = 0;
  p.OnPrintString = [&](const std::string& line, bool) {
    printed += line.size();
    return true;
  };
  // Every register callback reports success so the run gets past them into template processing.
  p.OnOpenCheck = [](bool, int32_t, int32_t, int32_t, const std::string&) { return true; };
  p.OnPrintReady = [] { return true; };
  p.OnCloseCheck = [](double) { return true; };
  p.OnRegisterOpration = [](const std::string&, double, double, int32_t, const nlohmann::json&) { return true; };
  // Width is data[0] - 8, so from -8 to 247; for example byte 48 gives 40, and bytes below 8 feed
  // negative widths.
  p.OnGetPaperWidth = [w = static_cast<int32_t>(data[0]) - 8] { return w; };
  p.OnCutCheck = [] { return true; };
  p.OnAddBankAgentData = [](const nlohmann::json&) { return true; };
  p.OnCutPaperAfterPrint = [] { return true; };
  // The template name "fuzz" refers to the fuzz.chk file written above.
  nlohmann::json params = {{"receipt_template", "fuzz"},
                           {"service_full_name", "Оплата услуг связи"},
                           {"acc", "9161234567"},
                           {"receipt", "120"},
                           {"amount_pl", 150.5},
                           {"amount_kl", 152.0},
                           {"fee", 1.5},
                           {"items", nlohmann::json::array({{{"name", "Услуга"}, {"price", 150.5}, {"quantity", 1}}})}};
  (void)p.PrintCheckFromShablon(&params);
  return 0;
}
