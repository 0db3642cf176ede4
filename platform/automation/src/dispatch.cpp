/*
 * Implements the driver-side Dispatch. Members live in a map ordered by the case-blind NameLess,
 * so Find matches any spelling. DefineProperty, DefineMethod and BindProperty fill the table. Each
 * interface call runs its lookup and member inside Guarded, so any throw becomes false plus
 * ErrorInfo at the noexcept boundary.
 */
#include "automation/dispatch.h"

#include <algorithm>

namespace tp::automation {
namespace {

// Runs one member call, turning whatever it throws into ErrorInfo.
template <typename F>
bool Guarded(ErrorInfo& error, F&& call) noexcept {
  // Error is caught first so its code survives; other standard exceptions keep their text under
  // Exception; anything else gets a fixed text.
  try {
    call();
    return true;
  } catch (const Error& e) {
    error.code = e.code();
    error.text = e.what();
  } catch (const std::exception& e) {
    error.code = ErrorCode::Exception;
    error.text = e.what();
  } catch (...) {
    error.code = ErrorCode::Exception;
    error.text = "Исключение в объекте автоматизации";
  }
  return false;
}

[[noreturn]] void Unknown(const std::string& name) {
  // The same message is used whether a property or a method was asked for.
  throw Error(ErrorCode::UnknownName, "Метод '" + name + "' не поддерживается объектом автоматизации");
}

}  // namespace

void RequireArgs(const Args& args, size_t count, const std::string& method) {
  if (args.size() != count)
    throw Error(ErrorCode::BadParamCount, "Неверное число параметров [" + method + "] [" +
                                              std::to_string(args.size()) + " вместо " + std::to_string(count) + "]");
}

// Only A–Z are folded, and other bytes compare unsigned. A prefix sorts first: "Ab" and "abc"
// agree on two bytes, so the shorter is less.
bool Dispatch::NameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

Dispatch::Member* Dispatch::Find(const std::string& name) {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

void Dispatch::DefineProperty(const std::string& name, Getter get, Setter set) {
  // Redefining a name in any letter case replaces the whole member, so a property redefined as a
  // method loses its getter and setter.
  members_[name] = Member{name, std::move(get), std::move(set), {}};
}

void Dispatch::DefineMethod(const std::string& name, Method method) {
  members_[name] = Member{name, {}, {}, std::move(method)};
}

void Dispatch::BindProperty(const std::string& name, bool& f) {
  // The lambdas hold a reference to the field, so it must outlive calls on the object; a value
  // that does not convert throws from the To* call, and Guarded reports it.
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToBool(); });
}
void Dispatch::BindProperty(const std::string& name, int32_t& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToInt32(); });
}
void Dispatch::BindProperty(const std::string& name, int64_t& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToInt64(); });
}
void Dispatch::BindProperty(const std::string& name, double& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToDouble(); });
}
void Dispatch::BindProperty(const std::string& name, Currency& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToCurrency(); });
}
void Dispatch::BindProperty(const std::string& name, Date& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToDate(); });
}
void Dispatch::BindProperty(const std::string& name, std::string& f) {
  DefineProperty(name, [&f] { return Variant(f); }, [&f](const Variant& v) { f = v.ToText(); });
}

bool Dispatch::GetProperty(const std::string& name, Variant& value, ErrorInfo& error) noexcept {
  return Guarded(error, [&] {
    Member* m = Find(name);
    if (!m) Unknown(name);
    // Reading a method calls it with no arguments, as automation does.
    if (m->get) {
      value = m->get();
    } else if (m->method) {
      Args none;
      value = m->method(none);
    } else {
      throw Error(ErrorCode::WriteOnly, "Свойство '" + m->name + "' доступно только для записи");
    }
  });
}

bool Dispatch::PutProperty(const std::string& name, const Variant& value, ErrorInfo& error) noexcept {
  return Guarded(error, [&] {
    Member* m = Find(name);
    if (!m) Unknown(name);
    // Method entries have no setter, so writing to a method also reports ReadOnly.
    if (!m->set) throw Error(ErrorCode::ReadOnly, "Свойство '" + m->name + "' доступно только для чтения");
    m->set(value);
  });
}

bool Dispatch::Invoke(const std::string& name, std::vector<Variant>& args, Variant& result,
                      ErrorInfo& error) noexcept {
  return Guarded(error, [&] {
    Member* m = Find(name);
    if (!m) Unknown(name);
    if (m->method) {
      // The method gets the caller's vector by reference, so it can write results back into the
      // arguments.
      result = m->method(args);
    } else {
      // Calling a property is a read and takes no arguments.
      RequireArgs(args, 0, m->name);
      if (!m->get) throw Error(ErrorCode::WriteOnly, "Свойство '" + m->name + "' доступно только для записи");
      result = m->get();
    }
  });
}

}  // namespace tp::automation
