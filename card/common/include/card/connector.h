#pragma once
// What both card connectors share behind the exports: the settings and
// request texts read from the host, the reply written into the host's buffer,
// and the connector object that the export layer drives.
//
// A connector library compiles card_exports.cpp and registers its connector
// once when it is loaded:
//   static const bool registered = tp::card::RegisterConnector(
//       [] { return std::make_unique<TMyConnector>(); });
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "card/card_abi.h"

namespace tp::card {

// The host's text: up to its zero unit, at most Len units, as UTF-8.
std::string TextArg(const char16_t* Text, int32_t Len);

// The reply as the contract writes it: compact, members by name, every
// non-ASCII character escaped.
std::string ReplyText(const nlohmann::json& Reply);

// Writes the reply into the caller's buffer: n = the smaller of its length
// and ResponseMax units, then a zero unit; answers n (0 without a buffer).
int32_t ResultToBuffer(const nlohmann::json& Reply, char16_t* const* Response, int32_t ResponseMax);

// A parsed request: a non-empty JSON object, or nothing.
std::optional<nlohmann::json> ParseRequest(const std::string& Text);

// Sets "rc" and "msg".
void SetResult(nlohmann::json& Reply, int32_t Rc, const std::string& Msg);

class TCardConnector {
 public:
  virtual ~TCardConnector() = default;
  // The start from the host's settings object (any JSON value).
  virtual bool InitLibrary(const nlohmann::json& Settings, TOnPosMessage OnMsg) = 0;
  // The older start from "Devices.ini".
  virtual bool InitFromDevices(TOnPosMessage OnMsg) = 0;
  // Before the request is parsed (its text as received).
  virtual void BeforeExec(const std::string& /*RequestText*/) {}
  // Runs one method (lower case); false when the method is not one of this
  // connector's.
  virtual bool Run(const std::string& Method, const nlohmann::json& Request, nlohmann::json& Reply) = 0;
  // After the reply was written (the text now in the host's buffer).
  virtual void AfterExec(const std::string& /*BufferText*/) {}
  // Frees the connector's objects and logs its farewell line.
  virtual void Deinit() = 0;
};

using TConnectorFactory = std::function<std::unique_ptr<TCardConnector>()>;
bool RegisterConnector(TConnectorFactory Factory);

// The installation's folders from the host program (TILLPOST_HOST_PROGRAM
// when it holds an absolute path, else the running program), once.
void StartCardLibrary();

}  // namespace tp::card
