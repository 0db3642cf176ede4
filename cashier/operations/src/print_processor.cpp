/*
 * Prints a receipt from a template through callbacks to a fiscal device. PrintCheckFromShablon
 * merges the payment's parameters with terminal rows from settings.db and the cashier name.
 * PrintCheck then picks a template (a .chk file from the templates folder, cached per thread, or
 * the built-in one), fills check_param defaults and opens the check. Each template line goes
 * through PrintLine, which either registers sale items or substitutes <#key#> placeholders and
 * wraps the text to paper width. PrintCheck then sends agent data, closes and cuts. FParametrs,
 * FTemplate and FPaperWidth carry state between these steps, and BindPrintProcessor wires the
 * callbacks to a TFiscalPluginConnector.
 */
#include "operations/print_processor.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "operations/fiscal_connector.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp {
namespace {

// The log name passed to FLog.Add so entries also go to a separate print log; LogBoth writes to it
// and to the main log.
const char kPrintLog[] = "Print";

// Characters as code points, so widths count what the paper shows.
std::u32string U32(const std::string& utf8) {
  // A high surrogate followed by a low one joins into a single code point; for example D83D DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is kept as it is.
  const std::u16string u16 = platform::Utf8ToUtf16(utf8);
  std::u32string out;
  out.reserve(u16.size());
  for (size_t i = 0; i < u16.size(); ++i) {
    char32_t c = u16[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      ++i;
    }
    out += c;
  }
  return out;
}

// The inverse of U32: code points at or above 0x10000 are split back into a surrogate pair, and
// all others are cast directly.
std::string U8(const std::u32string& text) {
  std::u16string u16;
  u16.reserve(text.size());
  for (char32_t c : text) {
    if (c >= 0x10000) {
      c -= 0x10000;
      u16 += static_cast<char16_t>(0xD800 + (c >> 10));
      u16 += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      u16 += static_cast<char16_t>(c);
    }
  }
  return platform::Utf16ToUtf8(u16);
}

// A zero or negative count gives an empty string, so a line wider than the paper gets no padding.
std::u32string Spaces(long n) { return n > 0 ? std::u32string(static_cast<size_t>(n), U' ') : std::u32string(); }

// A flag: a Boolean, a number other than 0 or the text "true"; else Def.
bool Flag(const nlohmann::json& root, const std::string& path, bool def = false) {
  // The text is trimmed and lower-cased, so " TRUE " counts. "false" gives false even when def is
  // true, and other text such as "1" gives def.
  const nlohmann::json* v = JsonPath(root, path);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string s = platform::LowerCase(TrimText(v->get<std::string>()));
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return def;
}

// The member when it is a Boolean.
const nlohmann::json* BooleanMember(const nlohmann::json& root, const std::string& path) {
  const nlohmann::json* v = JsonPath(root, path);
  return v && v->is_boolean() ? v : nullptr;
}

// The value as the receipt prints it: texts as they are, other values as
// their JSON text, nothing for null or a missing member.
std::string ValueText(const nlohmann::json& root, const std::string& key) {
  // An empty key returns nothing without a lookup. Numbers and Booleans come out as JSON text, for
  // example 12.5 gives "12.5" and true gives "true".
  if (key.empty()) return std::string();
  const nlohmann::json* v = JsonPath(root, key);
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  return JsonWrite(*v, JsonOrder::Hash, false);
}

// A shallow merge: each top-level member of from overwrites the one in into, and nested objects
// are replaced whole. A null or non-object source is ignored.
void Merge(nlohmann::json& into, const nlohmann::json* from) {
  if (!from || !from->is_object()) return;
  for (const auto& [k, v] : from->items()) into[k] = v;
}

std::string JsonText(const nlohmann::json& v) { return JsonWrite(v, JsonOrder::Hash, false); }

// Each "*" of the mask takes the next character of the value, other mask
// characters are copied, until the value runs out; what the mask did not
// take follows.
std::string ApplyMask(const std::string& value, const std::string& mask) {
  // Example: value "1234567890" with mask "***-***" gives "123-456", then the remaining "7890",
  // for "123-4567890". Mask characters left after the value runs out are dropped, so "12" with
  // "*-*-*" gives "1-2".
  const std::u32string v = U32(value);
  const std::u32string m = U32(mask);
  std::u32string out;
  size_t taken = 0;
  for (char32_t c : m) {
    if (taken >= v.size()) break;
    if (c == U'*')
      out += v[taken++];
    else
      out += c;
  }
  out.append(v, taken, std::u32string::npos);
  return U8(out);
}

// Lines the short receipt drops or shortens.
const std::map<std::string, std::string>& ShortReceiptLines() {
  // Keys must match the template text exactly. An empty replacement makes PrintLine skip the line,
  // because its text then reads as empty.
  static const std::map<std::string, std::string> lines = {
      {"Квитанция: <#receipt_id#>", ""},
      {"Терминал: <#point_kkm#> Адрес: <#point_address#>", ""},
      {"Сохраняйте чек до зачисления денег!", ""},
      {"Кассир: <#cashier_name#>", ""},
      {"Служба поддержки: <#service_phone#>", ""},
      {"<#service_info#>", ""},
      {"Дата: <#date_pay#>", ""},
      {"КВИТАНЦИЯ", ""},
      {"Номер терминала: <#point_kkm#>", ""},
      {"Адрес: <#point_address#>", ""},
      {"Платежный агент: <#operator_name#>, ИНН: <#operator_inn#>, адрес: <#operator_address#>",
       "Платежный агент: <#operator_name#>, ИНН: <#operator_inn#>"},
      {"Платежный субагент: <#agent_name#>, ИНН: <#agent_inn#>, адрес: <#agent_address#>, тел.: <#agent_phone#>, "
       "договор #<#agent_doc_num#> от <#agent_doc_date#>",
       "Платежный субагент: <#agent_name#>, ИНН: <#agent_inn#>, договор #<#agent_doc_num#>"},
  };
  return lines;
}

// Splits at CR LF.
std::vector<std::string> SplitCrLf(const std::string& text) {
  // The result has at least one element: empty text gives one empty string, and a trailing CR LF
  // adds a trailing empty string. A lone CR or LF is not a split point.
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find("\r\n", pos);
    if (at == std::string::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + 2;
  }
}

// CR LF and LF become CR, then every CR becomes CR LF.
std::string NormaliseBreaks(const std::string& text) {
  // Example: "a\nb\r\nc\rd" becomes "a\r\nb\r\nc\r\nd", so SplitCrLf afterwards splits at every
  // kind of break.
  std::string cr;
  cr.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      cr += '\r';
      ++i;
    } else if (text[i] == '\n') {
      cr += '\r';
    } else {
      cr += text[i];
    }
  }
  std::string out;
  out.reserve(cr.size() + 8);
  for (char c : cr) {
    out += c;
    if (c == '\r') out += '\n';
  }
  return out;
}

}  // namespace

TPrintProcessor::TPrintProcessor() : FLog(TLog::GetInstance()) {}

// Used when no readable template file exists. Rows marked const print even when none of their
// placeholders has a value, and the add_pay row marks where sale items are registered.
nlohmann::json TPrintProcessor::BuiltInTemplate() {
  struct Row {
    const char* line;
    const char* align;
    bool is_const;
    bool add_pay;
  };
  static const Row rows[] = {
      {"КАССОВЫЙ ЧЕК", "center", true, false},
      {"Система «Зарвекс»", "center", true, false},
      {"<#error_info#>", "center", false, false},
      {"Платежный агент: <#operator_name#>, ИНН: <#operator_inn#>, адрес: <#operator_address#>", "left", true, false},
      {"Платежный субагент: <#agent_name#>, ИНН: <#agent_inn#>, адрес: <#agent_address#>, тел.: <#agent_phone#>, "
       "договор #<#agent_doc_num#> от <#agent_doc_date#>",
       "left", true, false},
      {"Квитанция: <#receipt_id#>", "left", true, false},
      {"Терминал: <#point_kkm#> Адрес: <#point_address#>", "left", true, false},
      {"Дата: <#date_pay#>", "left", true, false},
      {"Провайдер: <#service_name#>", "left", true, false},
      {"<#acc_name#>: <#account#>", "left", true, false},
      {"Принято: ", "left", true, true},
      {"Зачислено: <#amount_kl#> руб. Комиссия: <#amount_fee#> руб.", "left", true, false},
      {"Сохраняйте чек до зачисления денег!", "center", true, false},
      {"Служба поддержки: <#service_phone#>", "left", false, false},
      {"<#service_info#>", "left", false, false},
      {"-----", "center", true, false},
      {"<#receipt_end#>", "center", false, false},
  };
  nlohmann::json lines = nlohmann::json::array();
  for (const Row& r : rows) {
    nlohmann::json line = {{"line", r.line}, {"align", r.align}, {"const", r.is_const}};
    if (r.add_pay) line["add_pay"] = true;
    lines.push_back(std::move(line));
  }
  return {{"Fiscal", true}, {"lines", std::move(lines)}};
}

namespace {

// Templates read before, per thread, with the identity of the file each was
// read from: a file replaced, rewritten or touched since is read again, and
// one changed within the last seconds is not kept (its time stamp could
// still repeat for another content).
struct TTemplateStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // A cached template is reused only when device, inode, size and both time stamps, down to
  // nanoseconds, all match.
  bool operator==(const TTemplateStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct TKeptTemplate {
  TTemplateStamp stamp;
  nlohmann::json value;
};

std::map<std::string, TKeptTemplate>& KeptTemplates() {
  // thread_local gives each thread its own cache, keyed by the full file path, so no locking is
  // needed.
  thread_local std::map<std::string, TKeptTemplate> kept;
  return kept;
}

// How many whole seconds both time stamps must lie in the past before a template is cached.
constexpr time_t kSettledSeconds = 2;

}  // namespace

void TPrintProcessor::SetTemplateName(const std::string& Name) {
  FTemplateName = Name;
  // The path is built before the name is checked. A rejected name still ends with FTemplateFile
  // cleared and the built-in template in place.
  FTemplateFile = GlobalVars().ReceiptTemplatesPath + Name + ".chk";
  // The name comes with the payment's data: it may not leave the folder.
  const bool plain_name = Name.find('/') == std::string::npos && Name.find('\\') == std::string::npos &&
                          Name.find("..") == std::string::npos;
  struct stat st {};
  auto& kept = KeptTemplates();
  // Only a regular file is read. A missing file, a directory or a rejected name falls back to the
  // built-in template without a warning.
  if (plain_name && ::stat(FTemplateFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const TTemplateStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (auto it = kept.find(FTemplateFile); it != kept.end() && it->second.stamp == stamp) {
      FTemplate = it->second.value;
      return;
    }
    std::ifstream in(FTemplateFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Strips a UTF-8 byte-order mark so the parser sees plain JSON.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    bool ok = false;
    nlohmann::json v = JsonParse(text, &ok);
    // The stream must still be good after reading, and the text must parse to a non-empty object.
    // Otherwise the cache entry is dropped, a warning is logged and the built-in template is used.
    if (in && ok && v.is_object() && !v.empty()) {
      const time_t now = ::time(nullptr);
      struct stat after {};
      // The file is stat'ed again after reading. If it changed in the meantime, or a stamp is too
      // recent, the parsed template is used this once but not cached. With now = 100, stamps of 97
      // are kept and stamps of 98 are not.
      const bool settled = ::stat(FTemplateFile.c_str(), &after) == 0 &&
                           TTemplateStamp{after.st_dev, after.st_ino, after.st_size, after.st_mtim, after.st_ctim} ==
                               stamp &&
                           st.st_mtim.tv_sec + kSettledSeconds < now && st.st_ctim.tv_sec + kSettledSeconds < now;
      if (settled)
        kept[FTemplateFile] = TKeptTemplate{stamp, v};
      else
        kept.erase(FTemplateFile);
      FTemplate = std::move(v);
      return;
    }
    kept.erase(FTemplateFile);
    FLog.Add("[TPrintProcessor.SetTemplateName] [" + FTemplateFile + " is no receipt template]", lmWarning);
  }
  FTemplateFile.clear();
  FTemplate = BuiltInTemplate();
}

int TPrintProcessor::GetAlign(const std::string& AlignText) {
  // Case and surrounding blanks are ignored; unknown or empty text means left.
  const std::string a = platform::LowerCase(TrimText(AlignText));
  if (a == "center") return kAlignCenter;
  if (a == "right") return kAlignRight;
  if (a == "both") return kAlignBoth;
  return kAlignLeft;
}

// Returns the wrapped lines joined by CR LF, each padded to the paper width, or an empty string on
// any exception.
std::string TPrintProcessor::FormatPrinterLine(const std::string& Str, int Align, const std::string& Separator) const {
  try {
    const long w = FPaperWidth < 1 ? kDefaultPaperWidth : FPaperWidth;
    const std::u32string text = U32(TrimText(Str));

    // Words at single blanks; each cut into pieces of at most w characters
    // (a word of exactly w characters leaves an empty last piece).
    std::vector<std::u32string> pieces;
    size_t start = 0;
    while (true) {
      const size_t blank = text.find(U' ', start);
      const std::u32string word = text.substr(start, blank == std::u32string::npos ? std::u32string::npos : blank - start);
      // Example with w = 32: a 70-character word gives 70/32+1 = 3 pieces of 32, 32 and 6, and a
      // 64-character word gives 32, 32 and an empty piece. An empty word from doubled blanks gives
      // one empty piece.
      const size_t count = word.size() / static_cast<size_t>(w) + 1;
      for (size_t i = 0; i < count; ++i) pieces.push_back(word.substr(std::min(word.size(), i * w), w));
      if (blank == std::u32string::npos) break;
      start = blank + 1;
    }

    std::vector<std::u32string> lines;
    std::u32string current;
    bool open = false;
    // Greedy filling. A piece of full width gets its own line. A line that is still empty is
    // replaced by the next piece rather than joined with a blank. Pieces are joined by single
    // blanks while they fit. Empty text yields one empty line, which prints as w blanks.
    for (const std::u32string& piece : pieces) {
      if (static_cast<long>(piece.size()) >= w) {
        if (open) lines.push_back(current);
        lines.push_back(piece);
        current.clear();
        open = false;
      } else if (!open) {
        current = piece;
        open = true;
      } else if (current.empty()) {
        current = piece;
      } else if (static_cast<long>(current.size() + 1 + piece.size()) <= w) {
        current += U' ';
        current += piece;
      } else {
        lines.push_back(current);
        current = piece;
      }
    }
    if (open) lines.push_back(current);

    const std::u32string sep = U32(Separator.empty() ? ": " : Separator);
    std::string result;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::u32string& l = lines[i];
      const long len = static_cast<long>(l.size());
      std::u32string out;
      switch (Align) {
        case kAlignRight:
          out = Spaces(w - len) + l;
          break;
        case kAlignCenter: {
          // Example with w = 32: a 10-character line gets 16-5 = 11 blanks before it and 11 after.
          // An 11-character line also gets 11 before it but only 10 after.
          const long pad = w / 2 - len / 2;
          out = Spaces(pad) + l;
          out += Spaces(w - static_cast<long>(out.size()));
          break;
        }
        case kAlignBoth: {
          // Text before the first separator goes flush left and text after it flush right; the
          // separator itself is not printed. With w = 20, "Итого: 100" gives "Итого", 12 blanks,
          // then "100". Without a separator the line is padded like a left-aligned one.
          const size_t at = l.find(sep);
          const std::u32string left = at == std::u32string::npos ? l : l.substr(0, at);
          const std::u32string right = at == std::u32string::npos ? std::u32string() : l.substr(at + sep.size());
          out = left + Spaces(w - static_cast<long>(left.size() + right.size())) + right;
          break;
        }
        default:
          out = l + Spaces(w - len);
          break;
      }
      if (i > 0) result += "\r\n";
      result += U8(out);
    }
    return result;
  } catch (const std::exception& e) {
    FLog.Add("TPrintProcessor.FormatPrinterLine: " + std::string(e.what()), lmError);
    return std::string();
  }
}

bool TPrintProcessor::DoPrintString(const std::string& Str, bool Bold) {
  FLog.Add("PrintString [" + Str + "]", kPrintLog);
  // Without the callback, the line is logged but reported as not printed.
  return OnPrintString ? OnPrintString(Str, Bold) : false;
}

void TPrintProcessor::LogBoth(const std::string& Text, TLogMsgType Kind) {
  FLog.Add(Text, Kind);
  FLog.Add(Text, Kind, kPrintLog);
}

namespace {

// settings.db for the terminal's information of every receipt: one
// connection per thread, opened anew when the path or the file changes.
TSQLiteDB& TerminalSettingsDB(const std::string& path) {
  // One state per thread: the connection together with the path and file identity it was opened
  // for.
  thread_local struct {
    std::unique_ptr<TSQLiteDB> db;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  } kept;
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  // Reopens when there is no connection yet, when the file is missing, when the path differs, or
  // when device or inode changed because the file was replaced. The old connection is released
  // before the new one opens.
  if (!kept.db || !found || kept.path != path || st.st_dev != kept.dev || st.st_ino != kept.ino) {
    kept.db.reset();
    kept.db = std::make_unique<TSQLiteDB>(path);
    kept.path = path;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
  }
  return *kept.db;
}

}  // namespace

void TPrintProcessor::AddTerminalInformation() {
  try {
    TSQLiteDB& db = TerminalSettingsDB(GlobalVars().SettingsDB);
    // A failed select returns quietly; exceptions are logged and swallowed, so printing goes on
    // without terminal data.
    if (!db.Select("SELECT * FROM information_terminal")) return;
    TGQuery& q = db.Query();
    for (q.First(); !q.Eof(); q.Next()) {
      const std::string key = platform::LowerCase(TrimText(q.FieldByName("key").AsString()));
      // The payment's own parameters win over terminal rows, and the first row wins among
      // duplicate keys. Keys are trimmed and lower-cased.
      if (!key.empty() && !FParametrs.contains(key)) FParametrs[key] = q.FieldByName("value").AsString();
    }
  } catch (const std::exception& e) {
    FLog.Add("[TPrintProcessor.PrintCheckFromShablon] [" + std::string(e.what()) + "]", lmError);
  }
}

bool TPrintProcessor::PrintCheckFromShablon(const nlohmann::json* Params) {
  // The width is reset on each call, and only then taken from the device when a callback is set.
  FPaperWidth = kDefaultPaperWidth;
  if (OnGetPaperWidth) SetPaperWidth(OnGetPaperWidth());
  if (!Params || !Params->is_object()) {
    FLog.Add("Параметры печати не определены", lmError);
    return false;
  }
  if (Params->empty()) {
    FLog.Add("Параметры печати пусты", lmError);
    return false;
  }
  FParametrs = *Params;
  AddTerminalInformation();
  // Set after the terminal rows, so the current cashier replaces any cashier_name the parameters
  // or settings carried.
  FParametrs["cashier_name"] = CashierVars().CashierName;
  // A copy is passed because PrintCheck assigns its argument to FParametrs.
  const nlohmann::json params = FParametrs;
  return PrintCheck(params);
}

bool TPrintProcessor::PrintCheck(const nlohmann::json& Params) {
  // Printing is refused only when all four callbacks are missing; a single missing one fails
  // later, for example at opening.
  if (!OnOpenCheck && !OnPrintString && !OnCloseCheck && !OnRegisterOpration) {
    FLog.Add("Печать чека не возможна, не инициализирована библиотека печати", lmWarning);
    return false;
  }
  if (!Params.is_object() || Params.empty()) {
    FLog.Add("Печать чека не возможна, нет параметров чека", lmWarning);
    return false;
  }
  FParametrs = Params;
  const std::string name = JsonGetString(FParametrs, "receipt_template");
  // Without a name, the template from an earlier call is kept when it is a non-empty object;
  // otherwise "default" is loaded.
  if (!name.empty()) SetTemplateName(name);
  if (!FTemplate.is_object() || FTemplate.empty()) SetTemplateName("default");

  const nlohmann::json* lines = JsonPath(FTemplate, "lines");
  if (!lines || !lines->is_array() || lines->empty()) {
    FLog.Add("Печать чека не возможна, шаблон чека пуст", lmWarning);
    return false;
  }

  // Only missing members get defaults, and values already present are kept whatever their type.
  if (!FParametrs.contains("check_param") || !FParametrs["check_param"].is_object())
    FParametrs["check_param"] = nlohmann::json::object();
  nlohmann::json& cp = FParametrs["check_param"];
  if (!cp.contains("fiscal")) cp["fiscal"] = true;
  if (!cp.contains("type")) cp["type"] = 1;
  if (!cp.contains("means_of_payment")) cp["means_of_payment"] = 1;
  if (!cp.contains("number")) cp["number"] = 0;
  if (!cp.contains("title")) cp["title"] = "";
  if (!cp.contains("department")) cp["department"] = -1;

  const int64_t means = JsonGetInt(cp, "means_of_payment", 1);
  // Means 1 is logged as cash, and any other value is logged with its number.
  const std::string means_text = means == 1 ? "НАЛИЧНЫЕ" : "Безналичный тип оплаты: " + std::to_string(means);

  // A template whose Fiscal is Boolean false turns a fiscal check into a non-fiscal one; it cannot
  // make a non-fiscal check fiscal.
  if (Flag(cp, "fiscal", true)) {
    const nlohmann::json* fiscal = BooleanMember(FTemplate, "Fiscal");
    if (fiscal && !fiscal->get<bool>()) cp["fiscal"] = false;
  }
  const bool fiscal = Flag(cp, "fiscal", true);
  // not_print only skips non-fiscal checks, and the skip counts as success.
  if (!fiscal && Flag(FTemplate, "not_print")) {
    LogBoth("В шаблоне чека отключена печать, платеж без печати чека", lmInfo);
    return true;
  }

  FLog.Add("Начата печать чека [" + means_text + "]");
  FLog.Add("==========Начата печать чека [" + means_text + "]==========", kPrintLog);

  bool result = false;
  // A missing OnOpenCheck counts as failure to open.
  const bool opened = OnOpenCheck &&
                      OnOpenCheck(fiscal, static_cast<int32_t>(JsonGetInt(cp, "type", 1)), static_cast<int32_t>(means),
                                  static_cast<int32_t>(JsonGetInt(cp, "number", 0)), JsonGetString(cp, "title"));
  if (!opened) {
    LogBoth("Не удалось открыть чек", lmError);
  } else {
    nlohmann::json& template_lines = FTemplate["lines"];
    // These copy lines are inserted into FTemplate itself, at the start and the end of its lines.
    if (!fiscal && Flag(cp, "PrintCopyString")) {
      const nlohmann::json copy = {{"line", "КОПИЯ "}, {"const", true}, {"align", "center"}, {"fill", true}};
      template_lines.insert(template_lines.begin(), copy);
      template_lines.push_back(copy);
    }
    bool printed = true;
    // Printing stops at the first line that fails, and the check is then not closed.
    for (nlohmann::json& line : template_lines) {
      if (!PrintLine(&line)) {
        printed = false;
        break;
      }
    }
    if (!printed) {
      LogBoth("Не удалось напечатать строку", lmError);
    } else {
      SendAgentData();
      result = OnCloseCheck && OnCloseCheck(0);
      if (!result) LogBoth("Не удалось закрыть чек", lmError);
    }
  }

  // The cut callback and the closing log entries run whether or not printing succeeded.
  if (OnCutCheck) OnCutCheck();
  FLog.Add("Закончена печать чека");
  FLog.Add("=========Закончена печать чека========", kPrintLog);
  FLog.Add("", lmClear, kPrintLog);
  return result;
}

void TPrintProcessor::SendAgentData() {
  const nlohmann::json& cp = FParametrs["check_param"];
  bool agent = true;
  // Agent data is sent by default. A Boolean is_ffd_agent in the template overrides that, and one
  // in check_param overrides both; non-Boolean values are ignored.
  if (const nlohmann::json* v = BooleanMember(FTemplate, "is_ffd_agent")) agent = v->get<bool>();
  if (const nlohmann::json* v = BooleanMember(cp, "is_ffd_agent")) agent = v->get<bool>();
  if (!agent || !OnAddBankAgentData) return;

  // Parameter names paired with the agent-data keys they are sent under; only operator_INN changes
  // its name, to operator_inn.
  static const std::pair<const char*, const char*> kFields[] = {
      {"operator_address", "operator_address"}, {"operator_INN", "operator_inn"},
      {"operator_name", "operator_name"},       {"agent_operation_name", "agent_operation_name"},
      {"agent_phone", "agent_phone"},           {"operator_phone", "operator_phone"}};
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [from, to] : kFields) {
    const std::string v = TrimText(ValueText(FParametrs, from));
    if (!v.empty()) data[to] = v;
  }
  // Parameter values come first, then the template's ffd_operator_data, then the check's; later
  // members override earlier ones.
  Merge(data, JsonPath(FTemplate, "ffd_operator_data"));
  Merge(data, JsonPath(cp, "ffd_operator_data"));
  OnAddBankAgentData(data);
}

bool TPrintProcessor::PrintLine(nlohmann::json* Line) {
  // A line that is not an object is skipped and counted as printed.
  if (!Line || !Line->is_object()) return true;
  // Only text that matches a map key exactly is replaced; lines emptied this way are skipped by
  // the empty-text check below.
  if (CashierVars().SmallCheck) {
    const nlohmann::json* text = JsonPath(*Line, "line");
    if (text && text->is_string()) {
      const auto& shorter = ShortReceiptLines();
      auto it = shorter.find(text->get<std::string>());
      if (it != shorter.end()) (*Line)["line"] = it->second;
    }
  }
  // This line registers the sale items in place of printing text.
  if (Flag(*Line, "add_pay")) return RegisterItems();
  // When check_param.fiscal is missing the check counts as fiscal, so not_print_in_fiscal lines
  // are skipped.
  if (Flag(FParametrs, "check_param.fiscal", true) && Flag(*Line, "not_print_in_fiscal")) return true;
  if (ValueText(*Line, "line").empty()) return true;
  return PrintText(*Line);
}

bool TPrintProcessor::RegisterItems() {
  // add_pay_1 is used in preference to add_pay when it is an array. Having neither registers
  // nothing and succeeds.
  const nlohmann::json* items = JsonPath(FParametrs, "add_pay_1");
  if (!items || !items->is_array()) items = JsonPath(FParametrs, "add_pay");
  if (!items || !items->is_array()) return true;

  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* cp = JsonPath(FParametrs, "check_param");
  if (!cp) cp = &empty;
  const nlohmann::json* cp_register = JsonPath(*cp, "register_param");
  const int32_t department = static_cast<int32_t>(JsonGetInt(*cp, "department", -1));

  for (const nlohmann::json& item : *items) {
    // An item that is not an object reads as empty, so its price is 0 and registration fails.
    const nlohmann::json& it = item.is_object() ? item : empty;
    double quantity = JsonGetDouble(it, "quantity", 0);
    // A missing, zero, negative or NaN quantity becomes 1.
    if (!(quantity > 0)) quantity = 1;
    const double price = JsonGetDouble(it, "price", 0);

    // The base parameters are overwritten member by member, first by check_param.register_param,
    // then by the item's register_param, or registar_param when register_param is absent.
    nlohmann::json reg = {{"ItemType", 10}, {"PaymentMode", 4}};
    FLog.Add("RegisterParam 1\r\n" + JsonText(reg), lmDebug);
    FLog.Add("FParametrs.O['check_param']\r\n" + JsonText(*cp), lmInfo);
    FLog.Add("FParametrs.O['check_param.register_param']\r\n" + (cp_register ? JsonText(*cp_register) : std::string()),
             lmInfo);
    Merge(reg, cp_register);
    FLog.Add("RegisterParam 2\r\n" + JsonText(reg), lmDebug);
    Merge(reg, it.contains("register_param") ? JsonPath(it, "register_param") : JsonPath(it, "registar_param"));
    FLog.Add("RegisterParam 3\r\n" + JsonText(reg), lmDebug);

    // A zero, negative or NaN price stops at this item and fails the line; items registered before
    // it remain registered.
    if (!(price > 0)) {
      LogBoth("Стоимость продукта не может быть нулевой или отрицательной", lmError);
      return false;
    }
    // The name comes from the item's name member, trimmed; a non-string name is sent as its JSON
    // text.
    const bool ok = OnRegisterOpration &&
                    OnRegisterOpration(TrimText(ValueText(it, "name")), price, quantity, department, reg);
    if (!ok) {
      LogBoth("Ошибка добавления фискального платежа", lmError);
      return false;
    }
  }
  return true;
}

bool TPrintProcessor::PrintText(const nlohmann::json& Line) {
  const long w = FPaperWidth < 1 ? kDefaultPaperWidth : FPaperWidth;
  std::string text = ValueText(Line, "line");
  bool filled = false;

  // Example with w = 32 and "КОПИЯ " (6 characters): the text repeats until it is longer than 32,
  // reaching 36, and is then cut to 31 characters. Empty text stays empty.
  if (Flag(Line, "fill")) {
    const std::u32string unit = U32(text);
    std::u32string repeated;
    while (!unit.empty() && static_cast<long>(repeated.size()) <= w) repeated += unit;
    repeated.resize(std::min(repeated.size(), static_cast<size_t>(w - 1)));
    text = U8(repeated);
    filled = true;
  } else {
    // Every placeholder is replaced in one pass over the line's own text, so
    // a value is printed as it is. Keys that differ only in letter case take
    // the value of the first of them.
    std::map<std::string, std::string> values;
    std::string out;
    size_t pos = 0;
    size_t search = 0;
    while (true) {
      // The key is looked up as a path in FParametrs. A "<#" whose "#>" lies beyond a line break
      // stays as plain text, and the search resumes one character later.
      const size_t open = text.find("<#", search);
      if (open == std::string::npos) break;
      const size_t close = text.find("#>", open + 2);
      if (close == std::string::npos) break;
      const size_t brk = text.find_first_of("\r\n", open + 2);
      if (brk != std::string::npos && brk < close) {
        search = open + 1;
        continue;
      }
      const std::string key = text.substr(open + 2, close - open - 2);
      const std::string lower = platform::LowerCase(key);
      auto found = values.find(lower);
      if (found == values.end()) {
        std::string value = ValueText(FParametrs, key);
        // filled is set only when some placeholder has a value; the mask comes from the line's
        // masks.<key> member.
        if (!value.empty()) {
          filled = true;
          const std::string mask = key.empty() ? std::string() : TrimText(ValueText(Line, "masks." + key));
          if (!mask.empty()) value = ApplyMask(value, mask);
        }
        found = values.emplace(lower, std::move(value)).first;
      }
      out.append(text, pos, open - pos);
      out += found->second;
      pos = close + 2;
      search = pos;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }

  // A line that is not const and has no placeholder with a value is skipped; for example
  // "<#service_info#>" without service_info prints nothing.
  if (!filled && !Flag(Line, "const")) return true;

  text = TrimText(text);
  // Text that trims to empty prints as a full line of w blanks.
  if (text.empty()) text.assign(static_cast<size_t>(w), ' ');
  const int align = GetAlign(ValueText(Line, "align"));
  const std::string separator = ValueText(Line, "both_separator");
  const bool bold = Flag(Line, "bold");
  bool result = true;
  // Each line break starts a new part, and each part is wrapped to width. A failed print marks the
  // result false, but the remaining lines are still sent.
  for (const std::string& part : SplitCrLf(NormaliseBreaks(text))) {
    for (const std::string& out : SplitCrLf(FormatPrinterLine(part, align, separator))) {
      if (!DoPrintString(out, bold)) result = false;
    }
  }
  return result;
}

// Each callback forwards to the connector operation of the same purpose. The lambdas capture the
// connector's address, so it must outlive any use of the callbacks.
void BindPrintProcessor(TPrintProcessor& Processor, TFiscalPluginConnector& Connector) {
  TFiscalPluginConnector* c = &Connector;
  Processor.OnPrintString = [c](const std::string& Line, bool Bold) { return c->PrintString(Line, Bold); };
  Processor.OnOpenCheck = [c](bool Fiscal, int32_t Type, int32_t Mean, int32_t No, const std::string& Title) {
    return c->OpenCheck(Fiscal, Type, Mean, No, Title);
  };
  Processor.OnPrintReady = [c] { return c->IsFiscalReady(); };
  Processor.OnCloseCheck = [c](double CashIn) { return c->CloseCheck(CashIn); };
  Processor.OnRegisterOpration = [c](const std::string& Name, double Price, double Quantity, int32_t Department,
                                     const nlohmann::json& Param) {
    return c->RegisterOperation(Name, Price, Quantity, Department, &Param);
  };
  Processor.OnCutCheck = [c] { return c->CutPaper(); };
  Processor.OnGetPaperWidth = [c] { return c->GetPaperWidth(); };
  Processor.OnCutPaperAfterPrint = [c] { return c->CutPaperAfterClose(); };
  Processor.OnAddBankAgentData = [c](const nlohmann::json& Data) { return c->AddBankAgentData(&Data); };
}

}  // namespace tp
