#pragma once
// Late-bound driver objects: what the vendors' automation servers are on
// Windows. A program creates an object by its class name ("Addin.DrvFR") and
// then reads and writes its properties and calls its methods by name, all
// through one small variant type.
//
// Client side
//   Object drv = CreateObject("Addin.DrvFR");   // throws Error when it cannot
//   drv.Set("Password", 30);
//   int32_t rc = drv.Invoke("Connect").ToInt32();
//   std::string d = drv.Get("ResultCodeDescription").ToText();
//   std::vector<Variant> args = {request, response, 30};  // objects travel as values
//   link.InvokeByRef("Exchange", args);                    // args[2] as the driver left it
// Names of classes and members compare without regard to ASCII letter case.
// Every failure (no such class, no such member, a value of the wrong kind, a
// driver that failed) throws Error with a code and a text; nothing crashes.
// A method name read as a property is called without arguments, and a
// property name called without arguments is read, as automation does.
//
// Class registry
// A file in INI form maps class names to the shared libraries that make them,
// as the system registry does on Windows. One section per class:
//   [Addin.DrvFR]
//   Library=drvfr-sim.so            ; relative to the registry file's folder, or absolute
//   ClassId={5C4A0B44-...}          ; optional, answered by FindClass
// The file is the first of: the path set by SetRegistryPath, the environment
// variable TILLPOST_AUTOMATION_REGISTRY, the program folder's "automation.ini".
// The installation (or a test) lays it out. The file is read on every
// creation, so a registration made while the program runs takes effect.
//
// Driver side
// A driver library exports
//   extern "C" tp::automation::IDispatchObject* TpAutomationCreateObject(const char* class_name);
// (declare it with TP_AUTOMATION_FACTORY, dispatch.h) that answers a new object
// for a class it makes, nullptr for a class it does not make, or throws.
// Objects are built on Dispatch (dispatch.h). A library, once loaded, stays
// loaded for the life of the process, as in-process servers do; its objects
// can keep device state between creations.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tp::automation {

// Money as a count of 1/10000 (the automation currency type).
struct Currency {
  int64_t units = 0;
  bool operator==(const Currency&) const = default;
};

// Date-time as days since 1899-12-30, the time of day as the fraction.
struct Date {
  double days = 0;
  bool operator==(const Date&) const = default;
};

enum class VarType { Empty, Bool, Int32, Int64, Double, Currency, Text, Date, Object };

class IDispatchObject;
class Object;

// Error codes, after the automation errors they stand for.
enum class ErrorCode {
  ClassNotRegistered,  // no such class in the registry
  ModuleNotFound,      // the class's library is missing or has no factory
  CreationFailed,      // the factory refused the class or threw
  UnknownName,         // the object has no member of that name
  ReadOnly,            // a write to a property without a setter, or to a method
  WriteOnly,           // a read of a property without a getter
  BadParamCount,       // wrong number of arguments
  TypeMismatch,        // a value that does not convert to the kind asked for
  Overflow,            // a number out of the range of the kind asked for
  Exception,           // the driver failed while serving the call
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& text) : std::runtime_error(text), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// Empty, Boolean, 32- and 64-bit integers, double, currency, text (UTF-8),
// date-time or an object (another driver object, shared). The To* conversions follow automation's rules: numbers convert
// between kinds (to an integer with rounding half to even, an out-of-range
// value throws Overflow), Booleans are -1 and 0 as numbers and "True" and
// "False" as text, text converts to a number only when it is one (in "."
// notation), empty is 0, False and "". An object converts to nothing else and
// nothing else to an object. Anything else throws TypeMismatch.
class Variant {
 public:
  Variant() = default;
  Variant(bool v) : v_(v) {}
  Variant(int32_t v) : v_(v) {}
  Variant(int64_t v) : v_(v) {}
  Variant(double v) : v_(v) {}
  Variant(Currency v) : v_(v) {}
  Variant(Date v) : v_(v) {}
  Variant(std::string v) : v_(std::move(v)) {}
  Variant(const char* v) : v_(std::string(v ? v : "")) {}
  // An object; a handle that holds nothing gives Empty.
  Variant(const Object& v);
  // Any other integer type is taken as 32 or 64 bits by its size.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int32_t> &&
             !std::is_same_v<T, int64_t>)
  Variant(T v) {
    if constexpr (sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed_v<T>))
      v_ = static_cast<int32_t>(v);
    else
      v_ = static_cast<int64_t>(v);
  }

  VarType type() const { return static_cast<VarType>(v_.index()); }
  bool IsEmpty() const { return type() == VarType::Empty; }

  bool ToBool() const;
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  Currency ToCurrency() const;
  std::string ToText() const;
  Date ToDate() const;
  Object ToObject() const;

  // Same kind and same value.
  bool operator==(const Variant&) const = default;

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, Currency, std::string, Date,
               std::shared_ptr<IDispatchObject>>
      v_;
};

// "Empty", "Boolean", "Integer", ... for messages.
const char* VarTypeName(VarType t);

// Case-insensitive comparison of ASCII names (class and member names).
bool SameName(const std::string& a, const std::string& b);

// What a call reports back across the library boundary.
struct ErrorInfo {
  ErrorCode code = ErrorCode::Exception;
  std::string text;
};

// The interface a driver library hands out. Its calls never throw: a failure
// answers false and fills ErrorInfo. Invoke may write back into its arguments
// (arguments by reference). Release destroys the object inside the library
// that made it.
class IDispatchObject {
 public:
  virtual bool GetProperty(const std::string& name, Variant& value, ErrorInfo& error) noexcept = 0;
  virtual bool PutProperty(const std::string& name, const Variant& value, ErrorInfo& error) noexcept = 0;
  virtual bool Invoke(const std::string& name, std::vector<Variant>& args, Variant& result,
                      ErrorInfo& error) noexcept = 0;
  virtual void Release() noexcept = 0;

 protected:
  ~IDispatchObject() = default;
};

// A client's handle of one driver object; copies share the object, which is
// released with the last copy. A default-constructed handle holds nothing
// (the Null of automation) and throws Error on use.
class Object {
 public:
  Object() = default;
  // Takes ownership of a driver object.
  explicit Object(IDispatchObject* object, std::string class_name = {});

  explicit operator bool() const { return static_cast<bool>(object_); }
  const std::string& ClassName() const { return class_name_; }

  Variant Get(const std::string& name) const;
  void Set(const std::string& name, const Variant& value) const;
  // Arguments by value: the caller's values stay as they are.
  Variant Invoke(const std::string& name, const std::vector<Variant>& args = {}) const;
  // Arguments by reference: args holds what the driver left in them.
  Variant InvokeByRef(const std::string& name, std::vector<Variant>& args) const;

 private:
  friend class Variant;
  IDispatchObject& Target(const std::string& member) const;

  std::shared_ptr<IDispatchObject> object_;
  std::string class_name_;
};

// Creates a new object of the class. Errors: ClassNotRegistered ("Недопустимая
// строка с указанием класса"), ModuleNotFound ("Не найден указанный модуль"),
// CreationFailed (the factory answered nothing or threw; its text is kept).
Object CreateObject(const std::string& class_name);

struct ClassEntry {
  std::string name;     // as the registry spells it
  std::string library;  // full path of the library
  std::string class_id; // empty when the registry gives none
};

// The registry's entry of a class, or nothing when it is not registered.
std::optional<ClassEntry> FindClass(const std::string& class_name);

// The registry file in use (see above).
std::string RegistryPath();
// Overrides the registry file for this copy of the layer; empty clears it.
void SetRegistryPath(const std::string& path);

// The factory every driver library exports.
inline constexpr const char* kFactorySymbol = "TpAutomationCreateObject";
using FactoryFunction = IDispatchObject* (*)(const char* class_name);

}  // namespace tp::automation
