/*
 * Rebuilds the firewall rule file from a fixed header plus the old file's rules numbered 200 to
 * 64999, making rules 60001 to 60004 match the proxy host from Sender.ini. RewriteFirewallRules
 * only works on text. UpdateFirewallRules reads the file and the ini, calls RewriteFirewallRules,
 * and replaces the file through a temporary copy. It then starts config.cmd.
 */
#include "enroller/firewall.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "enroller/process_list.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace tp {
namespace {

std::string FirewallLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the trimmed text as a number when it has at most nine digits, else 0. Nine digits cannot
// overflow an int, and 0 fails the range check in RewriteFirewallRules, so such lines are dropped.
int RuleNumber(const std::string& text) {
  const std::string t = TrimText(text);
  if (t.empty() || t.size() > 9) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Written before the kept rules. Rules 100, 110 and 65534 come only from here, because numbers
// outside 200 to 64999 are not carried over from the old file.
const char* const kHeader[] = {
    "# First flush the firewall rules",
    "-f flush",
    "",
    "# Localhost rules",
    "add 100 allow all from any to any via lo*",
    "# Prevent any traffic to 127.0.0.1, common in localhost spoofing",
    "add 110 deny log all from any to 127.0.0.0/8 in",
    "add 110 deny log all from 127.0.0.0/8 to any in",
    "",
    "add 65534 deny log logamount 1000000 all from any to any",
    "",
    "#User rules",
    "",
};

}  // namespace

bool IsValidProxyHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  unsigned char addr[16];
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) return true;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    const std::string label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

TFirewallRewrite RewriteFirewallRules(const std::string& conf_text, const std::string& proxy_type,
                                      const std::string& proxy_host) {
  std::vector<std::pair<int, std::string>> rules;
  int user_rules = 0;
  std::istringstream in(conf_text);
  std::string line;
  // A line counts when it holds "add" anywhere; the rule number is the text CopyBetween cuts after
  // "add ", and the rule text is what follows that number.
  while (std::getline(in, line)) {
    const std::string t = FirewallLower(TrimText(line));
    if (t.find("add") == std::string::npos) continue;
    const std::string number_text = CopyBetween(t, "add ", " ");
    const int number = RuleNumber(number_text);
    if (number < 200 || number >= 65000) continue;
    const std::string rule = CopyAfter(t, "add " + number_text + " ");
    bool replaced = false;
    // A repeated number replaces the earlier rule's text in place and is counted once, so the
    // output keeps first-appearance order without duplicates.
    for (auto& r : rules)
      if (r.first == number) {
        r.second = rule;
        replaced = true;
      }
    if (!replaced) {
      rules.emplace_back(number, rule);
      if (number <= 299) ++user_rules;
    }
  }
  TFirewallRewrite out;
  // With nine or fewer distinct user rules (200 to 299), the file is left untouched.
  if (user_rules <= 9) return out;

  const std::string type = FirewallLower(TrimText(proxy_type));
  const std::string host = FirewallLower(TrimText(proxy_host));
  // Type and host are lower-cased, so "HTTP" with "Proxy.Local" yields rule 60001 "allow tcp from
  // any to proxy.local". Any other type, such as the default "none", or an empty host removes
  // rules 60001 to 60004 instead.
  const bool proxy = !host.empty() && (type == "http" || type == "socks4" || type == "socks5");
  if (proxy && !IsValidProxyHost(host)) return out;
  if (!proxy) {
    for (auto it = rules.begin(); it != rules.end();) {
      if (it->first >= 60001 && it->first <= 60004) {
        it = rules.erase(it);
        out.changed = true;
      } else {
        ++it;
      }
    }
  } else {
    // Existing rules 60001 to 60004 are rewritten in place when their text differs; missing ones
    // are appended after all the kept rules.
    const std::pair<int, std::string> wanted[] = {
        {60001, "allow tcp from any to " + host},
        {60002, "allow tcp from " + host + " to any"},
        {60003, "allow udp from any to " + host},
        {60004, "allow udp from " + host + " to any"},
    };
    for (const auto& w : wanted) {
      bool found = false;
      for (auto& r : rules)
        if (r.first == w.first) {
          found = true;
          if (r.second != w.second) {
            r.second = w.second;
            out.changed = true;
          }
        }
      if (!found) {
        rules.push_back(w);
        out.changed = true;
      }
    }
  }
  // Output is built only after a change, with CR LF line ends.
  if (!out.changed) return out;
  for (const char* h : kHeader) out.text += std::string(h) + "\r\n";
  for (const auto& r : rules) out.text += "add " + std::to_string(r.first) + " " + r.second + "\r\n";
  return out;
}

void UpdateFirewallRules(const std::string& firewall_dir, const std::string& sender_ini,
                         const TProcessCheck& is_running) {
  try {
    // Nothing happens unless the firewall process runs and its folder exists; a file that cannot
    // be opened is skipped without a log entry.
    if (!is_running("ipfw.exe") || !platform::DirectoryExists(firewall_dir)) return;
    const std::string dir = platform::IncludeTrailingSlash(firewall_dir);
    const std::string conf = dir + "wipfw.conf";
    std::ifstream in(conf, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const platform::IniFile ini(sender_ini);
    const TFirewallRewrite r =
        RewriteFirewallRules(text, ini.ReadString("proxy", "type", "none"), ini.ReadString("proxy", "host", ""));
    if (!r.changed) return;
    // The new rules replace the file whole or not at all.
    const std::string temp = conf + ".new";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << r.text;
      out.flush();
      if (!out) {
        std::remove(temp.c_str());
        throw std::runtime_error("cannot write " + temp);
      }
    }
    if (std::rename(temp.c_str(), conf.c_str()) != 0) {
      std::remove(temp.c_str());
      throw std::runtime_error("cannot replace " + conf);
    }
    // The process is checked again after the write, so config.cmd starts only while the firewall
    // still runs; it runs in the firewall folder and is not waited for.
    if (is_running("ipfw.exe") && StartProgram({dir + "config.cmd"}, dir) < 0)
      TLog::GetInstance().Add("[UpdateFirewallRules] Не удалось запустить " + dir + "config.cmd", lmError);
  } catch (const std::exception& e) {
    // Write, rename and other failures end up here: they are logged and never rethrown.
    TLog::GetInstance().Add("[UpdateFirewallRules] " + std::string(e.what()), lmError);
  }
}

}  // namespace tp
