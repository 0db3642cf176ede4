// A driver library for the automation layer's tests.
//   "Tillpost.Echo"      properties of every kind, methods that echo, add and fail
//   "Tillpost.Throwing"  its creation throws
// Any other class name is refused (nullptr).
#include <stdexcept>

#include "automation/dispatch.h"

namespace {

using tp::automation::Args;
using tp::automation::Variant;

// Library-wide state, kept between objects as a device's state is.
int32_t g_bumps = 0;

class Echo : public tp::automation::Dispatch {
 public:
  Echo() {
    BindProperty("BoolValue", b_);
    BindProperty("Int32Value", i32_);
    BindProperty("Int64Value", i64_);
    BindProperty("DoubleValue", d_);
    BindProperty("CurrencyValue", c_);
    BindProperty("DateValue", t_);
    BindProperty("TextValue", s_);
    DefineProperty("Value", [this] { return any_; }, [this](const Variant& v) { any_ = v; });
    DefineProperty("Bumps", [] { return Variant(g_bumps); });
    DefineProperty("Secret", {}, [this](const Variant& v) { secret_ = v.ToText(); });
    DefineMethod("Echo", [](const Args& a) {
      tp::automation::RequireArgs(a, 1, "Echo");
      return a[0];
    });
    DefineMethod("Add", [](const Args& a) {
      tp::automation::RequireArgs(a, 2, "Add");
      return Variant(a[0].ToInt32() + a[1].ToInt32());
    });
    DefineMethod("Fail", [](const Args& a) -> Variant {
      throw std::runtime_error(a.empty() ? std::string("failed") : a[0].ToText());
    });
    DefineMethod("Bump", [](const Args&) { return Variant(++g_bumps); });
    // Reads a property of another object handed in.
    DefineMethod("Peek", [](const Args& a) {
      tp::automation::RequireArgs(a, 2, "Peek");
      return a[0].ToObject().Get(a[1].ToText());
    });
    // Doubles its argument in place (an argument by reference).
    DefineMethod("Twice", [](Args& a) {
      tp::automation::RequireArgs(a, 1, "Twice");
      a[0] = a[0].ToInt32() * 2;
      return Variant();
    });
    // A new object of this class, handed out as a value.
    DefineMethod("MakeChild", [](const Args&) { return Variant(tp::automation::Object(new Echo, "Tillpost.Echo")); });
  }

 private:
  bool b_ = false;
  int32_t i32_ = 0;
  int64_t i64_ = 0;
  double d_ = 0;
  tp::automation::Currency c_;
  tp::automation::Date t_;
  std::string s_;
  Variant any_;
  std::string secret_;
};

}  // namespace

#ifndef TEST_DRIVER_NO_FACTORY
TP_AUTOMATION_FACTORY(name) {
  if (tp::automation::SameName(name, "Tillpost.Echo")) return new Echo;
  if (tp::automation::SameName(name, "Tillpost.Throwing")) throw std::runtime_error("устройство занято");
  return nullptr;
}
#else
// A library that loads but makes no objects.
extern "C" __attribute__((visibility("default"))) int TestDriverWithoutFactory() { return 0; }
#endif
