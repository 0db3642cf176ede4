// The transport-card reader "ATMInteraction.SBSKInteraction" as a driver
// library of the automation layer.
//   processMessage(text) -> text  "OK;<port>;<reader>;<message>" once the
//                                 reader is set up, "ERROR: reader not set up"
//                                 before; a message "FAIL:<why>" fails the call
//                                 with <why>
//   sbskComPort(integer)          the reader's port (1..255)
//   smReaderName(text)            the reader's name (not empty)
// A call with another count or kind of arguments is refused and written to
// the journal as "violation: ...", so a test sees a caller that breaks the
// contract. Every accepted call is written as "<method> <argument>".
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "automation/dispatch.h"

namespace {

using tp::automation::Args;
using tp::automation::Error;
using tp::automation::ErrorCode;
using tp::automation::Variant;
using tp::automation::VarType;

std::mutex g_journal_mutex;

void Journal(const std::string& line) {
  const char* path = std::getenv("TILLPOST_SBSK_JOURNAL");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> lock(g_journal_mutex);
  std::ofstream(path, std::ios::app) << line << "\n";
}

[[noreturn]] void Refuse(const std::string& what, ErrorCode code) {
  Journal("violation: " + what);
  throw Error(code, what);
}

// One argument of the kind the reader's interface declares.
const Variant& Single(const Args& args, VarType kind, const std::string& method) {
  if (args.size() != 1)
    Refuse(method + " called with " + std::to_string(args.size()) + " arguments", ErrorCode::BadParamCount);
  if (args[0].type() != kind)
    Refuse(method + " called with " + tp::automation::VarTypeName(args[0].type()) + " instead of " +
               tp::automation::VarTypeName(kind),
           ErrorCode::TypeMismatch);
  return args[0];
}

class SbskInteraction : public tp::automation::Dispatch {
 public:
  SbskInteraction() {
    Journal("created");
    DefineMethod("processMessage", [this](const Args& a) {
      const std::string message = Single(a, VarType::Text, "processMessage").ToText();
      Journal("processMessage " + message);
      if (message.rfind("FAIL:", 0) == 0) throw std::runtime_error(message.substr(5));
      if (port_ == 0 || reader_.empty()) return Variant("ERROR: reader not set up");
      return Variant("OK;" + std::to_string(port_) + ";" + reader_ + ";" + message);
    });
    DefineMethod("sbskComPort", [this](const Args& a) {
      const int32_t port = Single(a, VarType::Int32, "sbskComPort").ToInt32();
      if (port < 1 || port > 255) Refuse("sbskComPort " + std::to_string(port) + " out of range", ErrorCode::Exception);
      port_ = port;
      Journal("sbskComPort " + std::to_string(port));
      return Variant();
    });
    DefineMethod("smReaderName", [this](const Args& a) {
      const std::string name = Single(a, VarType::Text, "smReaderName").ToText();
      if (name.empty()) Refuse("smReaderName empty", ErrorCode::Exception);
      reader_ = name;
      Journal("smReaderName " + name);
      return Variant();
    });
  }

 private:
  int32_t port_ = 0;
  std::string reader_;
};

}  // namespace

TP_AUTOMATION_FACTORY(name) {
  if (tp::automation::SameName(name, "ATMInteraction.SBSKInteraction")) return new SbskInteraction;
  return nullptr;
}
