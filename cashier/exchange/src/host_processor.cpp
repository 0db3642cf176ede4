/*
 * Checks server addresses and runs two network housekeeping jobs. IsValidHostEntry accepts an IPv4
 * address, a bracketed IPv6 address or a host name, each with an optional port, and
 * IsValidHostAddress applies the same checks without a port. TGetHostProcessor filters the
 * working-server list fetched through FConnect with the entry check and the network's domains,
 * writes the survivors to the settings file and reloads the connection settings.
 * TSyncTimeProcessor sets the clock from the NTP server named in the settings unless a proxy is
 * configured.
 */
#include "exchange/host_processor.h"

#include <arpa/inet.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "exchange/connect.h"
#include "exchange/sntp.h"
#include "exchange/sql_script.h"
#include "foundation/str_utils.h"

namespace tp {
namespace {

using nlohmann::json;

// ASCII-only lowering, independent of the locale.
std::string HostLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Labels must be 1 to 63 letters, digits, hyphens or underscores, not starting or ending with a
// hyphen, and the name at most 253 characters; "a..b" fails on its empty label, "host.example."
// passes.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
    if (start == name.size()) break;  // one trailing dot: the root
  }
  return true;
}

// One to five digits with a value from 1 to 65535: "0" and "65536" fail, "00080" reads as 80 and
// passes.
bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

bool IsValidHostAddress(const std::string& text) {
  // A bracketed address must end with ']' and an unbracketed one must hold no colon, so both
  // refuse the port IsValidHostEntry would accept.
  if (!text.empty() && text[0] == '[') return text.back() == ']' && IsValidHostEntry(text);
  return text.find(':') == std::string::npos && IsValidHostEntry(text);
}

bool IsValidHostEntry(const std::string& text) {
  std::string host = text, port;
  // "[::1]:443" splits into host "::1" and port "443"; whatever follows ']' must be empty or a
  // colon and a valid port.
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) return false;
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  }
  const std::size_t colon = text.find(':');
  // Unbracketed text splits at its first colon, so an IPv6 address without brackets fails the port
  // check.
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    if (!IsPort(text.substr(colon + 1))) return false;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  // Digits and dots only that are no address are no host name either.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return false;
  return IsHostName(host);
}

TGetHostProcessor::TGetHostProcessor(TSendType type, const std::string& params, std::int64_t thread_id)
    : TCustomProcessor(thread_id) {
  FSendType = type;
  FParametrs = params;
}

bool TGetHostProcessor::WriteHosts(const json& hosts, const std::string& section,
                                   const std::vector<std::string>& domains) {
  // Returns false, leaving the section untouched, when the list is absent, empty or has no entry
  // passing both checks.
  if (!hosts.is_array() || hosts.empty()) return false;
  std::vector<std::string> kept;
  for (const json& h : hosts) {
    const std::string text = TrimText(JsonValueText(h));
    if (text.empty()) continue;
    if (!IsValidHostEntry(text)) {
      FLog.Add("[TGetHostProcessor.Execute] [Неверное имя сервера [" + text + "] в списке [" + section + "]]",
               lmWarning);
      continue;
    }
    if (!IsNetworkHost(text, domains)) {
      FLog.Add("[TGetHostProcessor.Execute] [Сервер [" + text + "] в списке [" + section +
                   "] вне доменов сети; не принят]",
               lmWarning);
      continue;
    }
    kept.push_back(text);
  }
  if (kept.empty()) return false;
  // The old section is erased only once there is something to replace it; entries are renumbered
  // from 1 in reply order.
  FSndIni.EraseSection(section);
  for (std::size_t i = 0; i < kept.size(); ++i) FSndIni.WriteString(section, std::to_string(i + 1), kept[i]);
  return true;
}

void TGetHostProcessor::Execute() {
  try {
    FLog.Add("Начат запрос рабочих серверов...");
    SendStart();
    const json lists = FConnect.GetWorkingHosts();
    SendEnd();
    const std::vector<std::string> domains = ReadHostDomains(FSndIni.FileName());
    const json empty;
    const json& hosts = lists.is_object() && lists.contains("hosts") ? lists["hosts"] : empty;
    const bool changed = WriteHosts(hosts, "hosts", domains);
    // The get_hosts list is only reported, never written.
    if (lists.is_object() && lists.contains("get_hosts") && lists["get_hosts"].is_array() &&
        !lists["get_hosts"].empty())
      FLog.Add("[TGetHostProcessor.Execute] [Список [get_hosts] из ответа не принимается]", lmWarning);
    if (changed) {
      FConnect.ReloadSettings();
      FLog.Add("Рабочие сервера обновлены");
    } else {
      FLog.Add("Нет данных о рабочих серверах");
    }
    // A run that found no usable hosts still succeeds; only an exception fails it.
    FResult = true;
  } catch (const std::exception& e) {
    FLog.Add("[TGetHostProcessor.Execute] [" + std::string(e.what()) + "]", lmError);
    FResult = false;
  }
}

TSyncTimeProcessor::TSyncTimeProcessor(TSendType type, const std::string& params, std::int64_t thread_id)
    : TCustomProcessor(thread_id) {
  FSendType = type;
  FParametrs = params;
}

void TSyncTimeProcessor::Execute() {
  // Set first so the proxy case below returns success without syncing.
  FResult = true;
  try {
    const std::string proxy = HostLower(TrimText(FSndIni.ReadString("proxy", "type", "none")));
    if (proxy == "http" || proxy == "socks4" || proxy == "socks5") {
      FLog.Add("Синхронизация времени через пркси-сервер не возможна", lmWarning);
      return;
    }
    TSNTPSend sntp;
    sntp.TargetHost = TrimText(FSndIni.ReadString("NTP", "Host", "pool.ntp.org"));
    const std::string max_text = FSndIni.ReadString("NTP", "MaxSyncDiff", "262800");
    const auto max_hours = ParseInteger(max_text);
    // MaxSyncDiff is read in hours and turned into seconds; an unparseable value falls back to
    // 262800 hours.
    sntp.MaxSyncDiff = static_cast<double>(max_hours.value_or(262800)) * 3600.0;
    sntp.SyncTime = true;
    sntp.Timeout = Timeout;
    SendStart();
    FResult = sntp.GetNTP();
    SendEnd();
    if (FResult) {
      char offset[64], delay[64];
      std::snprintf(offset, sizeof offset, "%.4f", sntp.NTPOffset());
      std::snprintf(delay, sizeof delay, "%.4f", sntp.NTPDelay());
      FLog.Add("Время успешно синхронизировано с [" + sntp.TargetHost + "], смещение времени [" + offset +
               "] сек, задержка ответа сервера [" + delay + "] сек");
    } else {
      FLog.Add("Не удалось синхронизировать время c [" + sntp.TargetHost + "] [" + std::to_string(sntp.LastError()) +
                   " - " + sntp.LastErrorDesc() + "]",
               lmWarning);
    }
  } catch (const std::exception& e) {
    FLog.Add("Произошла ошибка при синхронизации времени [" + std::string(e.what()) + "]", lmError);
    FResult = false;
  }
}

}  // namespace tp
