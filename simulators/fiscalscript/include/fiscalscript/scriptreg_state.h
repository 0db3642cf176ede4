#pragma once
// The script of the Scriptreg plug-ins: what each export answers, which
// messages it sends through the host's callback, and the record of the calls.
// A test gets the library's one state through its export "ScriptregState"
// (dlopen the same file the host loads, then dlsym).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fiscal/fiscal_abi.h"

namespace tp::sim {

// One callback call: the text (sent zero-terminated), the length passed and the code.
struct TScriptMessage {
  std::u16string Text;
  int32_t Len = 0;
  int32_t Code = 0;
};

struct TScriptregState {
  // Every export call in order: "<export>" and its arguments separated by
  // blanks, texts as "[utf-8]" followed by the length passed.
  std::vector<std::string> Calls;
  // Answers by export name. Boolean exports answer 1 and integer exports 0
  // unless set; IsConnected answers the connection state unless set.
  std::map<std::string, int32_t> Answers;
  // Replies of the buffer exports (the JSON replies and GetDateTime) by name:
  // copied into the host's buffer up to its size. The answer is the number
  // of units copied unless ReplyCounts gives another.
  std::map<std::string, std::u16string> Replies;
  std::map<std::string, int32_t> ReplyCounts;
  // Sent through the callback, in order, during the named export.
  std::map<std::string, std::vector<TScriptMessage>> Messages;

  // A register that counts its documents (when LastDoc >= 0): a CloseCheck
  // that answers success adds one, and GetLastDocNumber answers LastDoc
  // unless an answer is set for it.
  int32_t LastDoc = -1;
  // The link drops during this export ("CloseCheck" or "CutPaper"), after the
  // register did its work: that call answers failure, and every call after
  // it fails (Boolean exports 0, GetLastDocNumber -1, replies nothing) until
  // Connect.
  std::string DropLinkAt;
  bool LinkDown = false;

  TMsgCallback Callback = nullptr;
  uint32_t AppHandle = 0;
  bool Connected = false;

  // Calls of one export (the first word of a record).
  int CallCount(const std::string& name) const {
    int n = 0;
    for (const auto& c : Calls)
      if (c == name || c.rfind(name + " ", 0) == 0) ++n;
    return n;
  }
  // The last record of an export; "" when it was not called.
  std::string LastCall(const std::string& name) const {
    for (auto it = Calls.rbegin(); it != Calls.rend(); ++it)
      if (*it == name || it->rfind(name + " ", 0) == 0) return *it;
    return std::string();
  }
};

using TScriptregStateFunc = TScriptregState* (*)();

}  // namespace tp::sim
