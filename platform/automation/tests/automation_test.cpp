/*
 * Runs the automation layer against a test driver library, checking class lookup, creation
 * failures, member calls and Variant conversions. Before each test the fixture writes a registry
 * into a temporary directory and points the override at it. TearDown clears the override so the
 * next test starts from the environment and default path. Failure runs a call that must throw and
 * returns its Error so the test can check its code and text. Driver libraries stay loaded between
 * tests, so driver-wide state carries over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "automation/automation.h"
#include "automation/dispatch.h"
#include "temp_dir.h"

namespace tp::automation {
namespace {

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string driver = TEST_DRIVER_PATH;
    // One section per creation path: a working class, a throwing factory, a refused name, a
    // library without the factory, a relative library that does not exist, and a section with no
    // Library key.
    Register("[Tillpost.Echo]\nLibrary=" + driver + "\nClassId={0A1B2C3D-0000-4000-8000-000000000001}\n" +
             "[Tillpost.Throwing]\nLibrary=" + driver + "\n" +
             "[Tillpost.Refused]\nLibrary=" + driver + "\n" +
             "[Tillpost.NoFactory]\nLibrary=" + TEST_NOFACTORY_PATH + "\n" +
             "[Tillpost.NoLibrary]\nLibrary=missing/driver.so\n"
             "[Tillpost.NoEntry]\n");
  }
  void TearDown() override { SetRegistryPath(""); }

  void Register(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before the override
    // points at the file.
    std::ofstream(dir_ / "automation.ini") << text;
    SetRegistryPath(dir_ / "automation.ini");
  }

  // The error code and text of a call that must fail.
  static Error Failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& e) {
      return e;
    }
    // No throw records a nonfatal test failure, and the placeholder Error lets the caller carry
    // on.
    ADD_FAILURE() << "no error";
    return Error(ErrorCode::Exception, "");
  }

  test::TempDir dir_;
};

TEST_F(AutomationTest, NamesOfClassesAndMembersIgnoreLetterCase) {
  Object echo = CreateObject("tillpost.ECHO");
  // The registry's spelling comes back, not the one asked for.
  EXPECT_EQ(echo.ClassName(), "Tillpost.Echo");
  echo.Set("int32value", 42);
  EXPECT_EQ(echo.Get("INT32VALUE").ToInt32(), 42);
  EXPECT_EQ(echo.Invoke("eChO", {Variant("x")}).ToText(), "x");
  // A method read as a property runs without arguments; a property called
  // without arguments is read.
  const int32_t before = echo.Get("bump").ToInt32();
  EXPECT_EQ(echo.Invoke("Bumps").ToInt32(), before);
}

TEST_F(AutomationTest, EveryKindRoundTripsThroughALoadedDriver) {
  const std::vector<std::pair<std::string, Variant>> cases = {
      {"Empty", Variant()},
      {"BoolValue", Variant(true)},
      {"BoolValue", Variant(false)},
      {"Int32Value", Variant(std::numeric_limits<int32_t>::min())},
      {"Int64Value", Variant(int64_t{9007199254740993})},
      {"DoubleValue", Variant(-0.1)},
      {"CurrencyValue", Variant(Currency{-123456789012345})},
      {"DateValue", Variant(Date{46000.75})},
      {"TextValue", Variant(std::string("Касса №1 \"тест\""))},
  };
  Object echo = CreateObject("Tillpost.Echo");
  for (const auto& [property, value] : cases) {
    SCOPED_TRACE(property + " " + value.ToText());
    EXPECT_EQ(echo.Invoke("Echo", {value}), value);
    echo.Set("Value", value);
    EXPECT_EQ(echo.Get("Value"), value);
    // Empty has no typed property of its own, so it goes only through Echo and Value.
    if (property != "Empty") {
      echo.Set(property, value);
      EXPECT_EQ(echo.Get(property), value);
    }
  }
}

TEST_F(AutomationTest, ConversionsFollowAutomationRules) {
  EXPECT_EQ(Variant(true).ToInt32(), -1);
  EXPECT_EQ(Variant(false).ToInt32(), 0);
  EXPECT_EQ(Variant(2.5).ToInt32(), 2);  // half to even
  EXPECT_EQ(Variant(3.5).ToInt32(), 4);
  EXPECT_EQ(Variant(-2.5).ToInt64(), -2);
  EXPECT_EQ(Variant(Currency{25000}).ToInt32(), 2);
  // Currency -1.5 is a tie, and half to even gives -2.
  EXPECT_EQ(Variant(Currency{-15000}).ToInt32(), -2);
  EXPECT_EQ(Variant(" 120 ").ToInt32(), 120);
  EXPECT_EQ(Variant("+7").ToInt64(), 7);
  EXPECT_EQ(Variant("12.5").ToDouble(), 12.5);
  EXPECT_EQ(Variant("12.3456").ToCurrency(), Currency{123456});
  // 0.1 + 0.2 is slightly above 0.3 as a double, but scaling and rounding still give 3000 units.
  EXPECT_EQ(Variant(0.1 + 0.2).ToCurrency(), Currency{3000});
  EXPECT_EQ(Variant(Currency{1234500}).ToText(), "123.45");
  EXPECT_EQ(Variant(Currency{-5}).ToText(), "-0.0005");
  EXPECT_EQ(Variant(Currency{70000}).ToText(), "7");
  EXPECT_EQ(Variant(Currency{1234500}).ToDouble(), 123.45);
  EXPECT_EQ(Variant(2).ToCurrency(), Currency{20000});
  EXPECT_EQ(Variant(0.25).ToText(), "0.25");
  EXPECT_EQ(Variant(true).ToText(), "True");
  EXPECT_EQ(Variant("true").ToBool(), true);
  EXPECT_EQ(Variant("0").ToBool(), false);
  EXPECT_EQ(Variant(-1).ToBool(), true);
  EXPECT_EQ(Variant().ToText(), "");
  EXPECT_EQ(Variant().ToInt32(), 0);
  EXPECT_EQ(Variant(Date{2.25}).ToText(), "1900-01-01 06:00:00");
  EXPECT_EQ(Variant(Date{46003.5}).ToText(), "2025-12-12 12:00:00");
  // -1.5 lands on day -1 at noon, one day before the 1899-12-30 epoch.
  EXPECT_EQ(Variant(Date{-1.5}).ToText(), "1899-12-29 12:00:00");
  EXPECT_EQ(Variant(45000).ToDate(), Date{45000});
  // Unsigned values are stored in a kind wide enough for them: uint8_t as Int32, and a uint32_t
  // beyond int32 as Int64.
  EXPECT_EQ(Variant(uint8_t{200}).type(), VarType::Int32);
  EXPECT_EQ(Variant(uint32_t{4000000000u}).type(), VarType::Int64);

  struct Bad {
    std::function<void()> convert;
    ErrorCode code;
  };
  // Text dates are not parsed, NaN counts as Overflow rather than a mismatch, and 1e16 overflows
  // Currency because it scales to 1e20 units.
  const std::vector<Bad> bad = {
      {[] { (void)Variant("abc").ToInt32(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant("12abc").ToDouble(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant("").ToInt32(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant("yes").ToBool(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant("2025-01-01").ToDate(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant(true).ToDate(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant(Date{1}).ToBool(); }, ErrorCode::TypeMismatch},
      {[] { (void)Variant(int64_t{1} << 40).ToInt32(); }, ErrorCode::Overflow},
      {[] { (void)Variant(3e9).ToInt32(); }, ErrorCode::Overflow},
      {[] { (void)Variant(1e300).ToInt64(); }, ErrorCode::Overflow},
      {[] { (void)Variant(std::nan("")).ToInt32(); }, ErrorCode::Overflow},
      {[] { (void)Variant("99999999999999999999").ToInt64(); }, ErrorCode::Overflow},
      {[] { (void)Variant(1e16).ToCurrency(); }, ErrorCode::Overflow},
      {[] { (void)Variant(std::numeric_limits<int64_t>::max()).ToCurrency(); }, ErrorCode::Overflow},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Failure(bad[i].convert).code(), bad[i].code);
  }
}

TEST_F(AutomationTest, CreationFailuresAreClearErrors) {
  struct Case {
    std::string class_name;
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Addin.DrvFR", ErrorCode::ClassNotRegistered, "Недопустимая строка с указанием класса [Addin.DrvFR]"},
      {"", ErrorCode::ClassNotRegistered, "Недопустимая строка с указанием класса []"},
      {"Tillpost.NoLibrary", ErrorCode::ModuleNotFound, "Не найден указанный модуль ["},
      {"Tillpost.NoEntry", ErrorCode::ModuleNotFound, "Не найден указанный модуль [Tillpost.NoEntry]"},
      {"Tillpost.NoFactory", ErrorCode::ModuleNotFound, "Не найдена указанная процедура ["},
      {"Tillpost.Throwing", ErrorCode::CreationFailed,
       "Ошибка создания объекта [Tillpost.Throwing] [устройство занято]"},
      {"Tillpost.Refused", ErrorCode::CreationFailed, "Класс не зарегистрирован [Tillpost.Refused]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    Error e = Failure([&] { CreateObject(c.class_name); });
    EXPECT_EQ(e.code(), c.code);
    // Compared as a prefix, since some messages go on to name a full path or the loader's reason.
    EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
  }
  // The missing library is named by its full path beside the registry file.
  EXPECT_NE(std::string(Failure([] { CreateObject("Tillpost.NoLibrary"); }).what())
                .find(dir_.path() + "missing/driver.so"),
            std::string::npos);
  // After all that the layer still creates objects.
  EXPECT_EQ(CreateObject("Tillpost.Echo").Invoke("Add", {2, 3}).ToInt32(), 5);
}

// A registry path that does not exist gives ClassNotRegistered, not a file error, and FindClass
// returns nothing.
TEST_F(AutomationTest, MissingRegistryFileMeansNoClass) {
  SetRegistryPath(dir_ / "nowhere.ini");
  EXPECT_EQ(Failure([] { CreateObject("Tillpost.Echo"); }).code(), ErrorCode::ClassNotRegistered);
  EXPECT_FALSE(FindClass("Tillpost.Echo"));
}

TEST_F(AutomationTest, MemberFailuresAreClearErrorsAndTheObjectGoesOn) {
  // Every case runs on this one object, which must still work at the end.
  Object echo = CreateObject("Tillpost.Echo");
  struct Case {
    std::function<void()> call;
    ErrorCode code;
    std::string text;
  };
  // Member names match in any case, but the driver's messages use the declared spelling, as
  // "secret" reported as 'Secret' shows. Set rejects both a getter-only property and a method as
  // read-only. A std::runtime_error from Fail arrives as Exception with its own text.
  const std::vector<Case> cases = {
      {[&] { echo.Get("NoSuch"); }, ErrorCode::UnknownName,
       "Метод 'NoSuch' не поддерживается объектом автоматизации"},
      {[&] { echo.Set("NoSuch", 1); }, ErrorCode::UnknownName,
       "Метод 'NoSuch' не поддерживается объектом автоматизации"},
      {[&] { echo.Invoke("NoSuch"); }, ErrorCode::UnknownName,
       "Метод 'NoSuch' не поддерживается объектом автоматизации"},
      {[&] { echo.Set("Bumps", 1); }, ErrorCode::ReadOnly, "Свойство 'Bumps' доступно только для чтения"},
      {[&] { echo.Set("Echo", 1); }, ErrorCode::ReadOnly, "Свойство 'Echo' доступно только для чтения"},
      {[&] { echo.Get("secret"); }, ErrorCode::WriteOnly, "Свойство 'Secret' доступно только для записи"},
      {[&] { echo.Invoke("Add", {1}); }, ErrorCode::BadParamCount, "Неверное число параметров [Add] [1 вместо 2]"},
      {[&] { echo.Invoke("Int32Value", {1}); }, ErrorCode::BadParamCount,
       "Неверное число параметров [Int32Value] [1 вместо 0]"},
      {[&] { echo.Invoke("Add", {"a", 1}); }, ErrorCode::TypeMismatch, "Несовпадение типов (String -> Integer)"},
      {[&] { echo.Set("Int32Value", "many"); }, ErrorCode::TypeMismatch, "Несовпадение типов (String -> Integer)"},
      {[&] { echo.Set("Int32Value", int64_t{1} << 33); }, ErrorCode::Overflow, "Переполнение (Integer)"},
      {[&] { echo.Invoke("Fail", {"нет связи с ККМ"}); }, ErrorCode::Exception, "нет связи с ККМ"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Error e = Failure(cases[i].call);
    EXPECT_EQ(e.code(), cases[i].code);
    EXPECT_EQ(std::string(e.what()), cases[i].text);
  }
  echo.Set("Int32Value", 7);
  EXPECT_EQ(echo.Get("Int32Value").ToInt32(), 7);
}

TEST_F(AutomationTest, AnEmptyHandleFailsClearly) {
  Object none;
  // A default Object tests false, and every member call fails with TypeMismatch instead of
  // touching a null pointer.
  EXPECT_FALSE(none);
  EXPECT_EQ(Failure([&] { none.Get("ResultCode"); }).code(), ErrorCode::TypeMismatch);
  EXPECT_EQ(Failure([&] { none.Invoke("Connect"); }).code(), ErrorCode::TypeMismatch);
}

TEST_F(AutomationTest, TheLibraryKeepsItsStateBetweenObjects) {
  int32_t first = 0;
  {
    Object a = CreateObject("Tillpost.Echo");
    // The counter lives in the driver library rather than in the object, so the later object reads
    // the same value.
    first = a.Invoke("Bump").ToInt32();
    Object copy = a;  // copies share the object
    copy.Set("TextValue", "общий");
    EXPECT_EQ(a.Get("TextValue").ToText(), "общий");
  }
  Object b = CreateObject("Tillpost.Echo");
  EXPECT_EQ(b.Get("Bumps").ToInt32(), first);
  EXPECT_EQ(b.Get("TextValue").ToText(), "");  // a new object has its own properties
}

TEST_F(AutomationTest, RegistryFromTheEnvironmentAndRelativeLibraries) {
  // A relative library path is taken beside the registry file.
  test::TempDir other;
  std::filesystem::copy_file(TEST_DRIVER_PATH, other / "echo.so");
  std::ofstream(other / "reg.ini") << "[Tillpost.Echo]\nLibrary=echo.so\nClassId={X}\n";
  // The fixture's override is cleared first, or it would hide the environment variable.
  SetRegistryPath("");
  ::setenv("TILLPOST_AUTOMATION_REGISTRY", (other / "reg.ini").c_str(), 1);
  EXPECT_EQ(RegistryPath(), other / "reg.ini");
  std::optional<ClassEntry> entry = FindClass("TILLPOST.echo");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Tillpost.Echo");
  // Library=echo.so was relative, so the entry holds it joined to reg.ini's directory.
  EXPECT_EQ(entry->library, other / "echo.so");
  EXPECT_EQ(entry->class_id, "{X}");
  EXPECT_EQ(CreateObject("Tillpost.Echo").Invoke("Add", {40, 2}).ToInt32(), 42);
  ::unsetenv("TILLPOST_AUTOMATION_REGISTRY");
}

TEST_F(AutomationTest, ObjectsTravelAsValuesAndArgumentsByReferenceComeBack) {
  Object a = CreateObject("Tillpost.Echo");
  Object b = CreateObject("Tillpost.Echo");
  a.Set("TextValue", "пакет");
  // A Variant holding an Object crosses into the driver as an argument, and Peek reads the other
  // object's property through it.
  EXPECT_EQ(b.Invoke("Peek", {Variant(a), "TextValue"}).ToText(), "пакет");
  // An object stored in a property stays alive while the property holds it.
  {
    Object c = CreateObject("Tillpost.Echo");
    c.Set("Int32Value", 9);
    b.Set("Value", Variant(c));
  }
  // c went out of scope, but the Value property still shares ownership, so its object is alive and
  // keeps its 9.
  EXPECT_EQ(b.Get("Value").type(), VarType::Object);
  EXPECT_EQ(b.Get("Value").ToObject().Get("Int32Value").ToInt32(), 9);
  Object child = a.Invoke("MakeChild").ToObject();
  child.Set("Int64Value", int64_t{1} << 40);
  EXPECT_EQ(child.Get("Int64Value").ToInt64(), int64_t{1} << 40);

  std::vector<Variant> args = {21};
  // Twice doubles its argument in place, and only InvokeByRef lets that write reach args.
  a.Invoke("Twice", args);
  EXPECT_EQ(args[0].ToInt32(), 21);  // by value
  a.InvokeByRef("Twice", args);
  EXPECT_EQ(args[0].ToInt32(), 42);  // by reference

  EXPECT_EQ(Variant(Object()).type(), VarType::Empty);
  EXPECT_EQ(Failure([] { (void)Variant(5).ToObject(); }).code(), ErrorCode::TypeMismatch);
  EXPECT_EQ(Failure([&] { (void)Variant(a).ToText(); }).code(), ErrorCode::TypeMismatch);
  // Peek's ToObject on 5 throws inside the driver, and the mismatch reaches the caller as
  // TypeMismatch.
  EXPECT_EQ(Failure([&] { b.Invoke("Peek", {5, "TextValue"}); }).code(), ErrorCode::TypeMismatch);
}

}  // namespace
}  // namespace tp::automation
