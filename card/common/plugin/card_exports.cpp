// The exported functions of a card connector library. Compiled into each
// connector, so each holds its own connector object and logger. No exception
// leaves an export.
#include <cctype>
#include <exception>
#include <memory>
#include <utility>

#include "card/card_abi.h"
#include "card/connector.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"

#define TP_CARD_EXPORT __attribute__((visibility("default")))

namespace tp::card {
namespace {

// A function-local static, so the factory exists before any static initialiser of the connector
// library calls RegisterConnector, whatever the order of initialisation between files.
TConnectorFactory& Factory() {
  static TConnectorFactory f;
  return f;
}

// The library's one connector: empty until Start makes one, and reset by Deinit and at unload.
std::unique_ptr<TCardConnector>& Connector() {
  static std::unique_ptr<TCardConnector> c;
  return c;
}

// Logs a caught exception under the export's name and swallows anything the logger itself throws,
// so that failures while logging do not leave an export either.
void LogFailure(const char* where, const char* what) {
  try {
    TLog::GetInstance().Add(std::string("[") + where + "] [" + what + "]", lmError);
  } catch (...) {
  }
}

// Shared by InitEx and Init: sets up the folders, then makes a new connector from the registered
// factory and hands it to the given start. It answers 1 only when that start answers true, and 0
// when there is no factory, the start fails or anything throws.
uint32_t Start(const std::function<bool(TCardConnector&)>& run) {
  try {
    StartCardLibrary();
    if (!Factory()) return 0;
    // A library is started once per load; a second start replaces the first.
    if (Connector()) Connector()->Deinit();
    Connector() = Factory()();
    return run(*Connector()) ? 1u : 0u;
  } catch (const std::exception& e) {
    LogFailure("InitEx", e.what());
  } catch (...) {
    LogFailure("InitEx", "unknown exception");
  }
  return 0;
}

// Runs when the library is unloaded. It drops the connector without calling its Deinit, then
// releases the logger and the global variables. Any error is swallowed, because nothing may throw
// out of an unload destructor.
__attribute__((destructor)) void LibraryExit() {
  try {
    Connector().reset();
    TLog::DestroyInstance();
    ReleaseGlobalVars();
  } catch (...) {
  }
}

}  // namespace

// It also switches the logger to its library flavour. Because it runs from a static initialiser
// when the library loads, this happens before any export is called.
bool RegisterConnector(TConnectorFactory F) {
  TLog::SetFlavour(TLogFlavour::Library);
  Factory() = std::move(F);
  return true;
}

}  // namespace tp::card

using namespace tp;
using namespace tp::card;

extern "C" {

// The settings text is converted before anything starts. A text that cannot be converted answers 0
// at once, and no connector is made.
TP_CARD_EXPORT uint32_t InitEx(uint32_t /*AppHandle*/, const char16_t* Settings, int32_t SettingsLen,
                               TOnPosMessage OnMsg) {
  std::string text;
  try {
    text = TextArg(Settings, SettingsLen);
  } catch (...) {
    return 0;
  }
  return Start([&](TCardConnector& c) {
    bool ok = false;
    nlohmann::json settings = JsonParse(text, &ok);
    // A settings text that is not valid JSON reaches InitLibrary as JSON null, not as whatever
    // part of it was parsed.
    if (!ok) settings = nullptr;
    return c.InitLibrary(settings, OnMsg);
  });
}

TP_CARD_EXPORT uint32_t Init(uint32_t /*AppHandle*/, TOnPosMessage OnMsg) {
  return Start([&](TCardConnector& c) { return c.InitFromDevices(OnMsg); });
}

TP_CARD_EXPORT int32_t Exec(const char16_t* Request, int32_t RequestLen, char16_t* const* Response,
                            int32_t ResponseMax) {
  try {
    StartCardLibrary();
    TCardConnector* c = Connector().get();
    const std::string text = TextArg(Request, RequestLen);
    nlohmann::json reply = nlohmann::json::object();
    // BeforeExec sees the raw text even when it will fail to parse.
    if (c) c->BeforeExec(text);
    const auto request = ParseRequest(text);
    if (!request) {
      // When the text is not JSON, not an object or an empty object, the bad-request reply is
      // written and Run is never called.
      SetResult(reply, kCardRcBadRequest, "Error parametrs");
      return ResultToBuffer(reply, Response, ResponseMax);
    }
    std::string method = JsonGetString(*request, "method");
    // Lowered byte by byte as ASCII, so "Sale" and "SALE" both reach Run as "sale".
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    TLog::GetInstance().Add("Получена команда [" + method + "]");
    // With no connector (no successful Init) or a method the connector does not know, the reply is
    // replaced whole, so any members Run had already set are dropped.
    if (!c || !c->Run(method, *request, reply)) {
      reply = nlohmann::json::object();
      SetResult(reply, kCardRcUnknownMethod, "Unknown method");
    }
    const int32_t n = ResultToBuffer(reply, Response, ResponseMax);
    // AfterExec gets exactly what the host's buffer now holds, cut to the n units written.
    if (c) c->AfterExec(Response && *Response ? TextArg(*Response, n) : std::string());
    return n;
  } catch (const std::exception& e) {
    LogFailure("Exec", e.what());
  } catch (...) {
    LogFailure("Exec", "unknown exception");
  }
  return 0;
}

// Always answers 1, even when the connector's Deinit throws. Two clearing lines go to the log
// before the logger is destroyed.
TP_CARD_EXPORT uint8_t Deinit() {
  try {
    if (Connector()) {
      Connector()->Deinit();
      Connector().reset();
    }
    TLog& log = TLog::GetInstance();
    log.Add("", lmClear);
    log.Add("", lmClear);
    TLog::DestroyInstance();
  } catch (const std::exception& e) {
    LogFailure("Deinit", e.what());
  } catch (...) {
  }
  return 1;
}

}  // extern "C"
