/*
 * Supplies the shared plumbing behind the exports: reading the host's UTF-16 texts, writing the
 * JSON reply into the host's UTF-16 buffer, parsing requests and setting the installation's
 * folders once from where the host program lives.
 */
#include "card/connector.h"

#include <algorithm>
#include <filesystem>

#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tp::card {

std::string TextArg(const char16_t* Text, int32_t Len) {
  if (!Text || Len <= 0) return std::string();
  size_t n = 0;
  while (n < static_cast<size_t>(Len) && Text[n] != 0) ++n;
  return platform::Utf16ToUtf8(Text, n);
}

std::string ReplyText(const nlohmann::json& Reply) { return JsonWrite(Reply, JsonOrder::Name, true); }

int32_t ResultToBuffer(const nlohmann::json& Reply, char16_t* const* Response, int32_t ResponseMax) {
  // A negative maximum, a null pointer or a null buffer writes nothing and answers 0.
  if (!Response || !*Response || ResponseMax < 0) return 0;
  // The text is ASCII, so each byte is one unit.
  const std::string text = ReplyText(Reply);
  // The buffer must hold ResponseMax+1 units, because the zero unit goes after n. For example, a
  // 25-byte text with ResponseMax 10 writes 10 units and then a zero at out[10].
  const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), static_cast<size_t>(ResponseMax)));
  char16_t* out = *Response;
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
  out[n] = 0;
  return n;
}

std::optional<nlohmann::json> ParseRequest(const std::string& Text) {
  bool ok = false;
  nlohmann::json v = JsonParse(Text, &ok);
  if (!ok || !v.is_object() || v.empty()) return std::nullopt;
  return v;
}

void SetResult(nlohmann::json& Reply, int32_t Rc, const std::string& Msg) {
  Reply["rc"] = Rc;
  Reply["msg"] = Msg;
}

void StartCardLibrary() {
  static bool started = false;
  if (started) return;
  // The flag is set before any work, so a setup that throws is not tried again on the next call.
  started = true;
  std::string host;
  const char* env = std::getenv("TILLPOST_HOST_PROGRAM");
  // Only an absolute path is taken from the environment. Otherwise /proc/self/exe is read. If both
  // fail, host stays empty and the process-based setup runs instead.
  if (env && env[0] == '/') {
    host = env;
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) host = exe.string();
  }
  const std::string dir = platform::ExtractFilePath(host);
  if (!dir.empty()) {
    platform::SetProgramDirOverride(dir);
    InitGlobalVars(dir, platform::CommandLineArgs());
  } else {
    InitGlobalVarsFromProcess();
  }
}

}  // namespace tp::card
