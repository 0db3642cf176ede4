// Cardfake: a card connector without a terminal. InitEx checks the settings
// JSON, Exec answers each request method as scripted (after sending the
// scripted messages through the host's callback), Deinit forgets the
// callback. Every request is recorded.
#include <algorithm>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "card/card_abi.h"
#include "cardfake/cardfake_state.h"
#include "platform/codepage.h"

#define CARDFAKE_EXPORT __attribute__((visibility("default")))

namespace tp::sim {
namespace {

// The library's one state, built on first use. CardfakeState hands out its address, so whatever a
// test sets there is what InitEx, Exec and Deinit read and record into.
TCardfakeState& State() {
  static TCardfakeState state;
  return state;
}

// Up to the first zero unit, at most Len units.
std::string Text(const char16_t* text, int32_t len) {
  // Null text or a length of zero or less gives an empty string. Otherwise conversion stops at the
  // first zero unit or at len units, whichever comes first. For example, "ab\0cd" with len 5 gives
  // "ab".
  if (!text || len <= 0) return std::string();
  int32_t n = 0;
  while (n < len && text[n] != 0) ++n;
  return platform::Utf16ToUtf8(text, static_cast<size_t>(n));
}

// The JSON is dumped with no indentation and with ensure_ascii set, so non-ASCII text is escaped.
// nlohmann orders object keys by name, so the reply reads {"msg":...,"rc":...}.
std::string Reply(int rc, const char* msg) { return nlohmann::json{{"rc", rc}, {"msg", msg}}.dump(-1, ' ', true); }

// Compares exactly against each entry of kCardMethods, so callers must lower-case the method
// first.
bool KnownMethod(const std::string& method) {
  return std::any_of(std::begin(kCardMethods), std::end(kCardMethods),
                     [&](const char* m) { return method == m; });
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The script for a method: its entries in turn, the last one repeating.
TCardScript Next(TCardfakeState& s, const std::string& method) {
  auto it = s.Scripts.find(method);
  // With no scripts for the method, or an empty list, the default Ok reply is answered with Count
  // -1, and Used is left untouched.
  if (it == s.Scripts.end() || it->second.empty()) return TCardScript{Reply(0, "Ok"), -1, {}};
  size_t& used = s.Used[method];
  // The index is clamped to the last entry. With two scripts, the calls take entries 0, 1, 1, 1
  // and so on, while used keeps counting up.
  const TCardScript& script = it->second[std::min(used, it->second.size() - 1)];
  ++used;
  return script;
}

}  // namespace
}  // namespace tp::sim

using tp::sim::State;

extern "C" {

CARDFAKE_EXPORT tp::sim::TCardfakeState* CardfakeState() { return &State(); }

CARDFAKE_EXPORT uint32_t InitEx(uint32_t AppHandle, const char16_t* Settings, int32_t SettingsLen,
                                tp::TOnPosMessage OnMsg) {
  try {
    tp::sim::TCardfakeState& s = State();
    // The settings text and the handle are recorded before any check, so a refused InitEx still
    // shows up in Settings.
    const std::string text = tp::sim::Text(Settings, SettingsLen);
    s.Settings.push_back(text);
    s.AppHandle = AppHandle;
    // Parsing without exceptions turns malformed text into a discarded value, which is_object
    // rejects.
    const nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
    bool ok = settings.is_object() && !s.InitFails;
    // Once ok is false, later names are not looked up. Each required name must be present as a
    // non-empty string.
    for (const std::string& name : s.Required) {
      auto it = ok ? settings.find(name) : settings.end();
      ok = ok && it != settings.end() && it->is_string() && !it->get<std::string>().empty();
    }
    // A refusal answers the upper bytes with low byte 0 and keeps the previous callback.
    if (!ok) return s.InitUpper;
    s.Callback = OnMsg;
    return s.InitUpper | 1u;
  } catch (...) {
    return 0;
  }
}

CARDFAKE_EXPORT int32_t Exec(const char16_t* Request, int32_t RequestLen, char16_t* const* Response,
                             int32_t ResponseMax) {
  try {
    tp::sim::TCardfakeState& s = State();
    const std::string text = tp::sim::Text(Request, RequestLen);
    s.Requests.push_back(text);
    s.LastResponseMax = ResponseMax;

    tp::sim::TCardScript script;
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    // A non-object or an empty object records the method as "" and is answered as a bad request
    // without consulting Scripts.
    if (!request.is_object() || request.empty()) {
      s.Methods.push_back("");
      script.Reply = tp::sim::Reply(tp::kCardRcBadRequest, "Error parametrs");
    } else {
      auto m = request.find("method");
      // An absent or non-string method becomes "", which is then checked against the known methods
      // like any other name.
      const std::string method = tp::sim::Lower(m != request.end() && m->is_string() ? m->get<std::string>() : "");
      s.Methods.push_back(method);
      if (tp::sim::KnownMethod(method))
        script = tp::sim::Next(s, method);
      else
        script.Reply = tp::sim::Reply(tp::kCardRcUnknownMethod, "Unknown method");
    }

    // Scripted messages are sent before the reply is written. They are skipped once no callback is
    // held, that is, before a successful InitEx or after Deinit.
    for (const tp::sim::TCardMessage& msg : script.Messages) {
      if (!s.Callback) break;
      s.Callback(msg.Text.c_str(), msg.Len < 0 ? static_cast<int32_t>(msg.Text.size()) : msg.Len, 0);
    }

    const std::u16string reply = tp::platform::Utf8ToUtf16(script.Reply);
    // The reply is cut to ResponseMax units, and a negative ResponseMax copies nothing.
    const int32_t n = std::min(static_cast<int32_t>(reply.size()), std::max(ResponseMax, 0));
    if (Response && *Response) {
      std::copy(reply.begin(), reply.begin() + n, *Response);
      (*Response)[n] = 0;
    }
    // A scripted Count of 0 or more replaces the number of units written.
    return script.Count >= 0 ? script.Count : n;
  } catch (...) {
    return 0;
  }
}

// Forgets the callback, so later Exec calls send no messages, and counts the call. It always
// answers 1.
CARDFAKE_EXPORT uint8_t Deinit() {
  State().Callback = nullptr;
  ++State().DeinitCalls;
  return 1;
}

}  // extern "C"
