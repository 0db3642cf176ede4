#pragma once
// The rule file of the point's firewall ("wipfw.conf" in Tools/Firewall/):
// rules 60001 to 60004 let traffic to and from the proxy host through.
#include <functional>
#include <string>

namespace tp {

// True for a host name (letters, digits, "-" and "." in labels of 1 to 63
// characters, at most 253 in all) or an IPv4 or IPv6 address.
bool IsValidProxyHost(const std::string& host);

struct TFirewallRewrite {
  bool changed = false;
  std::string text;  // the new file when changed
};

// The file's new text for the proxy ("type" and "host" of "Sender.ini"
// [proxy]). The file is left alone (changed false) unless it holds more than
// nine user rules (numbered 200 to 299), and when the proxy host is not a
// valid host.
TFirewallRewrite RewriteFirewallRules(const std::string& conf_text, const std::string& proxy_type,
                                      const std::string& proxy_host);

// Brings the rule file up to date before an enrolment request: only while a
// process "ipfw.exe" runs and the firewall folder exists; after a change the
// folder's "config.cmd" is started there (without waiting) while the
// firewall still runs. Errors are logged, never shown.
using TProcessCheck = std::function<bool(const std::string& name)>;
void UpdateFirewallRules(const std::string& firewall_dir, const std::string& sender_ini,
                         const TProcessCheck& is_running);

}  // namespace tp
