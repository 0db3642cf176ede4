/*
 * Builds TFiscalSettings for a driver from either an INI section or a JSON object and hands them
 * over with SetSettings. LoadFiscalSettings picks the source. A JSON object naming neither
 * PortName nor ini_file is replaced by the default Fiscal.ini beside the host program, an existing
 * ini_file is read as INI, and anything else is read as JSON. Malformed JSON members raise
 * std::runtime_error, which LoadFiscalSettings does not catch.
 */
#include "fiscal/fiscal_settings.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "foundation/json_writer.h"
#include "foundation/ini_helpers.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp {
namespace {

using nlohmann::json;

const char kDefaultPort[] = "COM5";
constexpr int32_t kDefaultBaudRate = 115200;

std::optional<int32_t> ParseIniInt(const std::string& raw) {
  int v = 0;
  if (!TryParseIniInteger(raw, &v)) return std::nullopt;
  return v;
}

// A missing key or a value that is not a number reads as the default.
int32_t IniInt(const platform::IniFile& ini, const std::string& section, const std::string& key, int32_t def) {
  return ParseIniInt(ini.ReadString(section, key, "")).value_or(def);
}

// 0 false, other numbers true.
bool IniBool(const platform::IniFile& ini, const std::string& section, const std::string& key, bool def) {
  const auto v = ParseIniInt(ini.ReadString(section, key, ""));
  return v ? *v != 0 : def;
}

[[noreturn]] void WrongKind(const std::string& key, const char* kind) {
  throw std::runtime_error("JSON member \"" + key + "\" is not " + kind);
}

std::string JsonText(const json& obj, const std::string& key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  // Numbers and Booleans come back as their JSON text, so 5 reads as "5" and true as "true";
  // arrays and objects raise.
  if (it->is_number() || it->is_boolean()) return JsonWrite(*it, JsonOrder::Hash, false);
  WrongKind(key, "a text");
}

int32_t JsonInt(const json& obj, const std::string& key, int32_t def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    // Unsigned values above the int32 maximum are rejected before the signed check, so 3000000000
    // raises. A float such as 12.5 is neither an integer nor text and raises below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      WrongKind(key, "a 32-bit integer");
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      WrongKind(key, "a 32-bit integer");
    return static_cast<int32_t>(v);
  }
  if (it->is_string()) {
    // A number written as text is taken as that number.
    const std::string s = TrimText(it->get<std::string>());
    size_t pos = 0;
    long long v = 0;
    try {
      v = std::stoll(s, &pos, 10);
    } catch (...) {
      // A string stoll cannot read at all, whether empty or out of range, is treated as having no
      // digits and raises. " 42 " reads as 42, and "42abc" raises.
      pos = 0;
    }
    if (pos == 0 || pos != s.size() || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
      WrongKind(key, "an integer");
    return static_cast<int32_t>(v);
  }
  WrongKind(key, "an integer");
}

bool JsonBool(const json& obj, const std::string& key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  // Any nonzero number is true and 0.0 is false. Only "true" and "false", in any case, pass as
  // text, so "yes" raises.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string s = platform::LowerCase(TrimText(it->get<std::string>()));
    if (s == "true") return true;
    if (s == "false") return false;
  }
  WrongKind(key, "a Boolean");
}

// Only 1 selects TCP; 0, 2 or any other value means COM.
TConnectType ConnectTypeOf(int32_t v) { return v == 1 ? ctTCP : ctCOM; }

void ReadIni(TAbstartctFiscal& Driver, const std::string& file, const std::string& section, TFiscalSettings& s) {
  const platform::IniFile ini(file);
  s.IniFile = file;
  s.IniSection = section;
  // The INI path asks for the driver's own, possibly overridden, default passwords, while ReadJson
  // uses the base class's.
  s.AdminPass = ini.ReadString(section, "AdminPass", Driver.GetDefaultAdminPass());
  s.CashierPass = ini.ReadString(section, "CashierPass", Driver.GetDefaultCashierPass());
  s.LeftMargin = IniInt(ini, section, "LeftMargin", 0);
  s.LinesFeed = IniInt(ini, section, "LineFeed", 3);
  s.PaperWidth = IniInt(ini, section, "PaperWidth", 40);
  s.Departament = IniInt(ini, section, "Department", 1);
  s.CutAfterCloseReceipt = IniBool(ini, section, "CutAfterCloseReceipt", true);
  s.UseAdminPassForOpreation = IniBool(ini, section, "UseAdminPassForOpreation", false);
  s.ModelID = IniInt(ini, section, "ModelID", -1);
  s.DriverLog = IniBool(ini, section, "DriverLog", false);
  // IsTerminal keeps the host-derived value unless the key is present.
  if (ini.ValueExists(section, "IsTerminal")) s.IsTerminal = IniBool(ini, section, "IsTerminal", s.IsTerminal);
  s.ConnectType = ConnectTypeOf(IniInt(ini, section, "ConnectType", 0));
  // Port settings live in a subsection named section plus ".Com". The JSON form uses the flat
  // PortName and BaudRate members instead.
  const std::string com = section + ".Com";
  s.ComPort.Port = ini.ReadString(com, "Name", kDefaultPort);
  s.ComPort.BaudRate = IniInt(ini, com, "BaudRate", kDefaultBaudRate);
}

void ReadJson(TAbstartctFiscal& Driver, const json& obj, TFiscalSettings& s) {
  // The base class's password whatever the register class.
  const std::string pass = Driver.TAbstartctFiscal::GetDefaultAdminPass();
  s.AdminPass = JsonText(obj, "AdminPass", pass);
  s.CashierPass = JsonText(obj, "CashierPass", pass);
  s.LeftMargin = JsonInt(obj, "LeftMargin", 0);
  s.LinesFeed = JsonInt(obj, "LineFeed", 3);
  s.PaperWidth = JsonInt(obj, "PaperWidth", 40);
  s.Departament = JsonInt(obj, "Department", 1);
  s.CutAfterCloseReceipt = JsonBool(obj, "CutAfterCloseReceipt", true);
  s.ModelID = JsonInt(obj, "ModelID", -1);
  s.DriverLog = JsonBool(obj, "DriverLog", false);
  s.IsTerminal = JsonBool(obj, "IsTerminal", s.IsTerminal);
  s.ConnectType = ConnectTypeOf(JsonInt(obj, "ConnectType", 0));
  s.ComPort.Port = JsonText(obj, "PortName", kDefaultPort);
  s.ComPort.BaudRate = JsonInt(obj, "BaudRate", kDefaultBaudRate);
  s.UseAdminPassForOpreation = JsonBool(obj, "UseAdminPassForOpreation", false);
}

}  // namespace

bool IsKioskHost(const std::string& HostProgram) {
  // Matches the name anywhere in the path, ignoring case.
  return platform::LowerCase(HostProgram).find("kioskview") != std::string::npos;
}

std::string DefaultFiscalIni(const std::string& HostProgram) {
  return platform::ExpandPath(platform::ExtractFilePath(HostProgram) + "../UserData/Config/Fiscal.ini");
}

bool LoadFiscalSettings(TAbstartctFiscal& Driver, const std::string& Json, const std::string& HostProgram) {
  TFiscalSettings s;
  s.IsTerminal = IsKioskHost(HostProgram);

  json obj;
  bool have_obj = false;
  const std::string text = TrimText(Json);
  if (!text.empty()) {
    bool ok = false;
    obj = JsonParse(text, &ok);
    have_obj = ok && obj.is_object();
  }

  // A JSON object with neither key, such as one holding only PaperWidth, is discarded in favour of
  // the default INI. Without that file or the driver's section, loading fails before any settings
  // are set.
  if (!have_obj || (!obj.contains("PortName") && !obj.contains("ini_file"))) {
    const std::string file = DefaultFiscalIni(HostProgram);
    const std::string section = Driver.GetIniSection();
    if (!platform::FileExists(file) || !platform::IniFile(file).SectionExists(section)) return false;
    obj = json{{"ini_file", file}, {"ini_section", section}};
  }

  const std::string ini_file = JsonText(obj, "ini_file", "");
  std::string ini_section = JsonText(obj, "ini_section", "");
  if (ini_section.empty()) ini_section = Driver.GetIniSection();

  // An ini_file that names a missing file falls back to reading the remaining JSON members. Only
  // the INI path fills s.IniFile.
  if (!ini_file.empty() && platform::FileExists(ini_file)) {
    ReadIni(Driver, ini_file, ini_section, s);
  } else {
    ReadJson(Driver, obj, s);
  }

  Driver.SetSettings(s);

  // The log name is written back only for terminals loaded from an INI file. A failing write is
  // ignored and loading still succeeds.
  if (s.IsTerminal && !s.IniFile.empty() && platform::FileExists(s.IniFile)) {
    try {
      platform::IniFile(s.IniFile).WriteString("Fiscal", "LogName", Driver.GetLogName());
    } catch (...) {
    }
  }
  return true;
}

}  // namespace tp
