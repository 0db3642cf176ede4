#pragma once
// The driver side of late-bound objects: a base class whose members are
// declared in a table of names, and the factory export of a driver library.
//
//   class Drawer : public tp::automation::Dispatch {
//    public:
//     Drawer() {
//       BindProperty("DrawerNumber", number_);            // read and write
//       DefineProperty("IsOpen", [this] { return Variant(open_); });  // read only
//       DefineMethod("OpenDrawer", [this](const Args&) { open_ = true; return Variant(0); });
//     }
//    private:
//     int32_t number_ = 0;
//     bool open_ = false;
//   };
//   TP_AUTOMATION_FACTORY(name) {
//     if (tp::automation::SameName(name, "Shop.Drawer")) return new Drawer;
//     return nullptr;
//   }
//
// Names compare without regard to ASCII letter case. A member throws Error
// (or any exception) to fail a call; the text reaches the client. A method
// checks its argument count with RequireArgs.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automation/automation.h"

#define TP_AUTOMATION_FACTORY(param)                                                                 \
  extern "C" __attribute__((visibility("default"))) tp::automation::IDispatchObject* TpAutomationCreateObject( \
      const char* param)

namespace tp::automation {

using Args = std::vector<Variant>;
using Getter = std::function<Variant()>;
using Setter = std::function<void(const Variant&)>;
// A method may write back into its arguments (by reference).
using Method = std::function<Variant(Args&)>;

// Throws BadParamCount unless args holds exactly `count` values.
void RequireArgs(const Args& args, size_t count, const std::string& method);

class Dispatch : public IDispatchObject {
 public:
  Dispatch() = default;
  virtual ~Dispatch() = default;
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  bool GetProperty(const std::string& name, Variant& value, ErrorInfo& error) noexcept override;
  bool PutProperty(const std::string& name, const Variant& value, ErrorInfo& error) noexcept override;
  bool Invoke(const std::string& name, std::vector<Variant>& args, Variant& result,
              ErrorInfo& error) noexcept override;
  void Release() noexcept override { delete this; }

 protected:
  // A getter or a setter may be empty (write-only or read-only property).
  void DefineProperty(const std::string& name, Getter get, Setter set = {});
  void DefineMethod(const std::string& name, Method method);
  // A read-write property over a field; values convert to the field's kind.
  void BindProperty(const std::string& name, bool& field);
  void BindProperty(const std::string& name, int32_t& field);
  void BindProperty(const std::string& name, int64_t& field);
  void BindProperty(const std::string& name, double& field);
  void BindProperty(const std::string& name, Currency& field);
  void BindProperty(const std::string& name, Date& field);
  void BindProperty(const std::string& name, std::string& field);

 private:
  struct Member {
    std::string name;
    Getter get;
    Setter set;
    Method method;
  };
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  Member* Find(const std::string& name);

  std::map<std::string, Member, NameLess> members_;
};

}  // namespace tp::automation
