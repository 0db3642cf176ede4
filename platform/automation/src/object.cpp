/*
 * Finds classes in an INI registry, loads their driver libraries and wraps the objects they make
 * so callers can read, write and call members by name. RegistryPath picks the file, FindClass
 * reads the class's section, and CreateObject loads the library through LoadFactory and hands the
 * factory's pointer to an Object. The override path and the library table share one mutex. Each
 * member call goes through Target and turns a driver's failure report into a thrown Error.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "automation/automation.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp::automation {
namespace {

std::mutex g_mutex;
std::string g_registry_override;
// Loaded driver libraries by full path; they stay loaded for the process's life.
std::map<std::string, void*> g_libraries;

// The cache is keyed by the exact path string. The lock is held through dlopen and dlsym, and the
// symbol is looked up again even for a cached handle.
FactoryFunction LoadFactory(const std::string& library) {
  std::lock_guard lock(g_mutex);
  void* handle = nullptr;
  auto it = g_libraries.find(library);
  if (it != g_libraries.end()) {
    handle = it->second;
  } else {
    if (!platform::FileExists(library))
      throw Error(ErrorCode::ModuleNotFound, "Не найден указанный модуль [" + library + "]");
    // RTLD_NOW makes unmet dependencies fail here rather than on a later call, and RTLD_LOCAL
    // keeps the drivers' identical factory symbols apart.
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      throw Error(ErrorCode::ModuleNotFound,
                  "Не найден указанный модуль [" + library + "] [" + (why ? why : "") + "]");
    }
    // Only successful loads are cached, so a failed one is retried next time.
    g_libraries.emplace(library, handle);
  }
  void* symbol = ::dlsym(handle, kFactorySymbol);
  if (!symbol)
    throw Error(ErrorCode::ModuleNotFound,
                "Не найдена указанная процедура [" + library + "] [" + kFactorySymbol + "]");
  return reinterpret_cast<FactoryFunction>(symbol);
}

}  // namespace

std::string RegistryPath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_registry_override.empty()) return g_registry_override;
  }
  const char* env = std::getenv("TILLPOST_AUTOMATION_REGISTRY");
  // An empty variable counts as unset.
  if (env && *env) return platform::ExpandPath(env);
  return platform::ProgramDir() + "automation.ini";
}

void SetRegistryPath(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_registry_override = path.empty() ? std::string() : platform::ExpandPath(path);
}

// Rereads the file on every call. An empty name or a missing file gives no class rather than an
// error, and the first case-insensitive match wins.
std::optional<ClassEntry> FindClass(const std::string& class_name) {
  const std::string path = RegistryPath();
  if (class_name.empty() || !platform::FileExists(path)) return std::nullopt;
  platform::IniFile ini(path);
  for (const std::string& section : ini.ReadSections()) {
    if (!SameName(section, class_name)) continue;
    ClassEntry entry;
    entry.name = section;
    std::string library = platform::ToNativeSeparators(ini.ReadString(section, "Library", ""));
    // A relative path is joined to the registry's directory, so Library=missing/driver.so beside
    // /tmp/r/automation.ini becomes /tmp/r/missing/driver.so.
    if (!library.empty() && library[0] != '/') library = platform::ExtractFilePath(path) + library;
    entry.library = library.empty() ? library : platform::ExpandPath(library);
    entry.class_id = ini.ReadString(section, "ClassId", "");
    return entry;
  }
  return std::nullopt;
}

Object CreateObject(const std::string& class_name) {
  std::optional<ClassEntry> entry = FindClass(class_name);
  if (!entry)
    throw Error(ErrorCode::ClassNotRegistered, "Недопустимая строка с указанием класса [" + class_name + "]");
  if (entry->library.empty())
    throw Error(ErrorCode::ModuleNotFound, "Не найден указанный модуль [" + entry->name + "]");
  FactoryFunction factory = LoadFactory(entry->library);
  IDispatchObject* made = nullptr;
  // Anything the factory throws becomes CreationFailed, with a std::exception's text appended.
  try {
    made = factory(entry->name.c_str());
  } catch (const std::exception& e) {
    throw Error(ErrorCode::CreationFailed, "Ошибка создания объекта [" + entry->name + "] [" + e.what() + "]");
  } catch (...) {
    throw Error(ErrorCode::CreationFailed, "Ошибка создания объекта [" + entry->name + "]");
  }
  if (!made) throw Error(ErrorCode::CreationFailed, "Класс не зарегистрирован [" + entry->name + "]");
  return Object(made, entry->name);
}

// Copies share the pointer, so Release runs once, when the last Object or Variant holding it goes.
Object::Object(IDispatchObject* object, std::string class_name)
    : object_(object, [](IDispatchObject* o) {
        if (o) o->Release();
      }),
      class_name_(std::move(class_name)) {}

IDispatchObject& Object::Target(const std::string& member) const {
  if (!object_)
    throw Error(ErrorCode::TypeMismatch, "Вариант не ссылается на объект автоматизации [" + member + "]");
  return *object_;
}

Variant Object::Get(const std::string& name) const {
  Variant value;
  ErrorInfo error;
  if (!Target(name).GetProperty(name, value, error)) throw Error(error.code, error.text);
  return value;
}

void Object::Set(const std::string& name, const Variant& value) const {
  ErrorInfo error;
  if (!Target(name).PutProperty(name, value, error)) throw Error(error.code, error.text);
}

// Works on a copy, so values the method writes into its arguments are dropped; InvokeByRef returns
// them.
Variant Object::Invoke(const std::string& name, const std::vector<Variant>& args) const {
  std::vector<Variant> copy = args;
  return InvokeByRef(name, copy);
}

Variant Object::InvokeByRef(const std::string& name, std::vector<Variant>& args) const {
  Variant result;
  ErrorInfo error;
  if (!Target(name).Invoke(name, args, result, error)) throw Error(error.code, error.text);
  return result;
}

Variant::Variant(const Object& v) {
  if (v.object_) v_ = v.object_;
}

Object Variant::ToObject() const {
  if (type() != VarType::Object)
    throw Error(ErrorCode::TypeMismatch, std::string("Несовпадение типов (") + VarTypeName(type()) + " -> Object)");
  Object o;
  // Shares the stored object; no class name is set here.
  o.object_ = std::get<std::shared_ptr<IDispatchObject>>(v_);
  return o;
}

}  // namespace tp::automation
