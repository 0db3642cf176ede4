#pragma once
// A fiscal plug-in loaded the way a host loads it: dlopen, dlsym by name,
// dlclose. Callback messages are collected for the test.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fiscal/fiscal_abi.h"
#include "platform/codepage.h"

namespace tp::test {

struct TPluginMessage {
  std::string text;
  int32_t length;
  int32_t code;
};

inline std::vector<TPluginMessage>& PluginMessages() {
  static std::vector<TPluginMessage> messages;
  return messages;
}

extern "C" inline void RecordPluginMessage(const char16_t* Msg, int32_t Len, int32_t Error) {
  PluginMessages().push_back({platform::Utf16ToUtf8(Msg, Len > 0 ? static_cast<size_t>(Len) : 0), Len, Error});
}

class TPluginHost {
 public:
  explicit TPluginHost(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    PluginMessages().clear();
  }
  ~TPluginHost() { Unload(); }
  TPluginHost(const TPluginHost&) = delete;
  TPluginHost& operator=(const TPluginHost&) = delete;

  void Unload() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
  }

  bool Has(const char* name) const { return ::dlsym(handle_, name) != nullptr; }

  template <typename F>
  F Fn(const char* name) const {
    void* p = ::dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(p);
  }

  // Calls an export, passing texts as (pointer, length) pairs.
  template <typename F, typename... A>
  auto Call(const char* name, A&&... args) const {
    return Fn<F>(name)(std::forward<A>(args)...);
  }

  bool Init(uint32_t app_handle = 0, bool with_callback = true) const {
    return Fn<TFiscalInit>("Init")(app_handle, with_callback ? &RecordPluginMessage : nullptr) != 0;
  }
  bool DeInit() const { return Fn<TFiscalDeInit>("DeInit")() != 0; }
  bool LoadSettings(const std::string& json) const {
    const std::u16string t = platform::Utf8ToUtf16(json);
    return Fn<TFiscalLoadSettings>("LoadSettings")(t.c_str(), static_cast<int32_t>(t.size())) != 0;
  }
  // A JSON reply export read through a buffer of buf_len units.
  std::string Reply(const char* name, int32_t buf_len = 65536) const {
    std::u16string buf(static_cast<size_t>(buf_len), u'\0');
    const int32_t n = Fn<TFiscalGetReply>(name)(buf.data(), buf_len);
    return platform::Utf16ToUtf8(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }

 private:
  void* handle_ = nullptr;
};

// A text argument as the host passes it.
struct TText {
  explicit TText(const std::string& utf8) : units(platform::Utf8ToUtf16(utf8)) {}
  const char16_t* p() const { return units.c_str(); }
  int32_t len() const { return static_cast<int32_t>(units.size()); }
  std::u16string units;
};

}  // namespace tp::test
