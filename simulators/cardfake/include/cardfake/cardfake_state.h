#pragma once
// The script of the fake card connector: what InitEx answers, the reply of
// each request method, the messages sent through the host's callback during
// Exec, and the record of what the host sent. A test gets the library's one
// state through its export "CardfakeState" (dlopen the same file the host
// loads, then dlsym).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "card/card_abi.h"

namespace tp::sim {

// One callback call during Exec: the text (sent zero-terminated) and the
// length passed (-1: the text's length).
struct TCardMessage {
  std::u16string Text;
  int32_t Len = -1;
};

// The answer to one request.
struct TCardScript {
  std::string Reply;    // UTF-8 text copied into the host's buffer as it is
  int32_t Count = -1;   // Exec's answer; -1: the number of units written
  std::vector<TCardMessage> Messages;
};

struct TCardfakeState {
  // InitEx: the settings texts received (UTF-8, cut to SettingsLen).
  std::vector<std::string> Settings;
  // Members the settings must hold as non-empty texts.
  std::vector<std::string> Required = {"TerminalID"};
  // InitEx answers these upper bytes with the low byte 1 (started) or 0.
  uint32_t InitUpper = 0x5A5A5A00;
  bool InitFails = false;
  uint32_t AppHandle = 0;
  TOnPosMessage Callback = nullptr;
  int DeinitCalls = 0;

  // Exec: the request texts received in order (UTF-8) and their methods in
  // lower case ("" for a request that is no non-empty object).
  std::vector<std::string> Requests;
  std::vector<std::string> Methods;
  int32_t LastResponseMax = 0;
  // Replies by method, used in turn; the last one repeats. A known method
  // without a script answers {"msg":"Ok","rc":0}.
  std::map<std::string, std::vector<TCardScript>> Scripts;
  std::map<std::string, size_t> Used;

  // How many requests had this method.
  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& m : Methods)
      if (m == method) ++n;
    return n;
  }
};

using TCardfakeStateFunc = TCardfakeState* (*)();

}  // namespace tp::sim
