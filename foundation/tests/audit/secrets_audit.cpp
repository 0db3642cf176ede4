// The secrets audit of the test suite: scans every file the tests wrote
// under the common root of their temporary folders (logs, support files,
// databases, settings) for the secrets of the test installations: the keys
// built from the key file's pieces, the certificate passwords, the log
// passphrases, the pieces themselves, private keys in the clear, full card
// numbers, magnetic tracks and PIN blocks. Encrypted logs (".cry2") are
// read with the passphrases of the test logins and their lines scanned.
// Settings files (".ini", ".cfg") holding a password ("*Pass*" key with a
// value) must be the owner's only.
//
//   secrets_audit ROOT [--keep]
//
// Exit status 0 and the root removed (unless --keep) when nothing is found;
// 1 with one line per finding (file, what, where) otherwise, the root kept.
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log_crypt.h"

namespace fs = std::filesystem;

namespace {

struct Secret {
  std::string what, text;
  bool token = false;  // found only between characters that are no digits or letters
};

struct Finding {
  std::string file, what;
  std::size_t offset;
};

// The pieces of the key file every test installation writes.
const std::vector<std::string> kMoneyPieces = {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("};
const std::vector<std::string> kSeedPieces = {"12", "34", "567", "890"};
// Logins of the test installations whose logs are encrypted with a passphrase of their own.
const std::vector<std::string> kLogins = {"point1", "Point7", "demo", "DrapKN", "point", "test", ""};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The secrets derived from the test key file, computed as the programs do.
std::vector<Secret> DerivedSecrets(std::vector<std::string>* passphrases) {
  std::string tmpl = (fs::temp_directory_path() / "secrets-audit-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  const std::string dir = tmpl + "/";
  tp::WriteKeyFile(dir + "UserData/Config/Keys.ini", kMoneyPieces, kSeedPieces);
  tp::InitGlobalVars(dir + "Program/", {}, true);
  std::vector<Secret> out = {
      {"the money storage key", tp::GetMoneyStorageKey()},
      {"the string cipher key", tp::GetStringCipherKey()},
      {"the certificate password", tp::GetCertPassword(false)},
      {"the test certificate password", tp::GetCertPassword(true)},
  };
  for (const std::string& login : kLogins) {
    const std::string pass = tp::GetLogPassphrase(login);
    if (pass.empty()) continue;
    passphrases->push_back(pass);
    out.push_back({"the log passphrase of \"" + login + "\"", pass});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::vector<Secret> kept;
  for (auto& s : out)
    if (s.text.size() >= 8) kept.push_back(std::move(s));
  return kept;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The ranges and lengths of the card networks taken here: Visa (16, 19),
// Mastercard (16), Mir (16 to 19).
bool CardRange(const std::string& d) {
  const int four = std::stoi(d.substr(0, 4));
  const std::size_t n = d.size();
  if (d[0] == '4') return n == 16 || n == 19;
  if ((four >= 5100 && four <= 5599) || (four >= 2221 && four <= 2720)) return n == 16;
  return four >= 2200 && four <= 2204;
}

bool Luhn(const std::string& digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Full card numbers (16 to 19 digits standing alone, of the card networks'
// ranges, with a valid check digit), and tracks: a card number followed by
// '=' and an expiry (track 2) or "%B" with a card number and '^' (track 1).
void ScanCards(const std::string& data, const std::string& file, std::vector<Finding>& found) {
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    if (!Digit(data[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && Digit(data[j])) ++j;
    const std::size_t len = j - i;
    // Not the fraction of a decimal number (random numbers of the pages' scripts).
    const bool alone = (i == 0 || (!std::isalnum(static_cast<unsigned char>(data[i - 1])) && data[i - 1] != '.')) &&
                       (j == n || !std::isalnum(static_cast<unsigned char>(data[j])) || data[j] == '=');
    if (alone && len >= 13 && len <= 19) {
      const std::string digits = data.substr(i, len);
      const bool track2 = j + 4 < n && data[j] == '=' && Digit(data[j + 1]) && Digit(data[j + 2]) &&
                          Digit(data[j + 3]) && Digit(data[j + 4]);
      const bool track1 = i >= 2 && data[i - 2] == '%' && data[i - 1] == 'B' && j < n && data[j] == '^';
      if (track2 || track1) found.push_back({file, track2 ? "a track 2" : "a track 1", i});
      else if (len >= 16 && CardRange(digits) && Luhn(digits))
        found.push_back({file, "a full card number " + digits.substr(0, 6) + "...", i});
    }
    i = j;
  }
}

void ScanText(const std::string& data, const std::string& file, const std::vector<Secret>& secrets,
              std::vector<Finding>& found) {
  auto alnum = [&](std::size_t i) { return i < data.size() && std::isalnum(static_cast<unsigned char>(data[i])); };
  for (const Secret& s : secrets) {
    for (std::size_t at = data.find(s.text); at != std::string::npos; at = data.find(s.text, at + 1)) {
      if (s.token && ((at > 0 && alnum(at - 1)) || alnum(at + s.text.size()))) continue;
      found.push_back({file, s.what, at});
      break;
    }
  }
  for (const char* marker : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----"}) {
    const std::size_t at = data.find(marker);
    if (at != std::string::npos) found.push_back({file, "a private key in the clear", at});
  }
  ScanCards(data, file, found);
}

// Where a settings text gives a key named like a password ("*Pass*", any
// case) a value; npos when it does not.
std::size_t PasswordLine(const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    const std::string line = data.substr(at, end - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t first = key.find_first_not_of(" \t");
      const bool comment = first == std::string::npos || key[first] == ';' || key[first] == '[';
      if (!comment && key.find("pass") != std::string::npos &&
          value.find_first_not_of(" \t\r\"") != std::string::npos)
        return at;
    }
    at = end + 1;
  }
  return std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: secrets_audit ROOT [--keep]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
  std::vector<std::string> passphrases;
  std::vector<Secret> secrets = DerivedSecrets(&passphrases);
  if (secrets.size() < 4) {
    std::fprintf(stderr, "secrets_audit: the keys of the test key file could not be built\n");
    return 2;
  }
  // The pieces of the key file, found outside the key file.
  for (const auto& p : kMoneyPieces) secrets.push_back({"a piece of the key file", p});
  // The card secrets the stand-ins and tests hand out (their numbers need not pass the check digit).
  for (const char* pan : {"4276123456785678", "4276380012345678"})
    secrets.push_back({"a full card number of the tests", pan, true});
  secrets.push_back({"the PIN block of the terminal stand-in", "9F1C4A7E22B0D3F1"});
  secrets.push_back({"the proxy password of the tests", "pw-Секрет"});
  // The point's one-time password of the enrolment tests.
  secrets.push_back({"the point's one-time password", "408163", true});

  std::vector<Finding> found;
  std::size_t files = 0, bytes = 0, cry2 = 0;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      // The key file and certificate files hold their secrets by design.
      if (name == "Keys.ini" || p.extension() == ".pem" || p.extension() == ".p12") continue;
      const std::string data = ReadAll(p);
      ++files;
      bytes += data.size();
      const std::string shown = fs::relative(p, root, ec).string();
      if (p.extension() == ".cry2") {
        bool read = false;
        for (const std::string& pass : passphrases) {
          std::string lines;
          try {
            tp::ReadCryptLog(data, pass, [&](const std::string& line) { lines += line; });
            read = true;
          } catch (const std::exception&) {
            if (lines.empty()) continue;
            read = true;
          }
          ++cry2;
          ScanText(lines, shown + " (decrypted)", secrets, found);
          break;
        }
        (void)read;
      }
      ScanText(data, shown, secrets, found);
      std::string ext = p.extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ext == ".ini" || ext == ".cfg") {
        const auto perms = it->status(ec).permissions();
        const std::size_t at = PasswordLine(data);
        if (!ec && at != std::string::npos &&
            (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
          found.push_back({shown, "a password in a settings file others can read", at});
      }
    }
  }
  for (const Finding& f : found)
    std::printf("secrets_audit: %s: %s at byte %zu\n", f.file.c_str(), f.what.c_str(), f.offset);
  std::printf("secrets_audit: %zu files (%zu bytes, %zu encrypted logs read) scanned for %zu secrets, %zu found\n",
              files, bytes, cry2, secrets.size(), found.size());
  if (!found.empty()) return 1;
  if (!keep) fs::remove_all(root, ec);
  return 0;
}
