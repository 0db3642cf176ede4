/*
 * Builds one process-wide table of paths, file names and switches from the program directory and
 * command line, then adds a certificate password and body derived from key pieces kept in an ini
 * file. InitGlobalVars fills the table under a mutex. It then derives the password and reads the
 * certificate with the mutex released, because that derivation reaches the key file through
 * GlobalVars(), which takes the same mutex. The table is built in place in static storage, and
 * ReleaseGlobalVars destroys it and rebuilds it empty. Keys are assembled by reordering and
 * reversing checked pieces, then passed through hashes and AES modes.
 */
#include "foundation/global_vars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "foundation/crypto.h"
#include "platform/codepage.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace tp {
namespace {

// Guards g_vars and g_initialised; it is not recursive, so nothing run while it is held may call
// GlobalVars().
std::mutex g_mutex;
// Never destroyed: threads still logging while the process exits read it.
// Not on the heap either: a plug-in unloaded with it leaves nothing behind
// once ReleaseGlobalVars has emptied it.
alignas(TGlobalVars) unsigned char g_vars_storage[sizeof(TGlobalVars)];
// Placement new builds the table during static initialisation; the storage is a plain byte array,
// so no destructor runs at exit.
TGlobalVars& g_vars = *new (g_vars_storage) TGlobalVars;
// Set by InitGlobalVars and cleared by ReleaseGlobalVars; lets a repeated unforced initialisation
// return at once.
bool g_initialised = false;

const char* kKeySection = "Keys";
// Required lengths of Money1..Money5, 40 characters in all.
const size_t kMoneyPieceLen[5] = {7, 7, 6, 8, 12};
// Required lengths of Seed1..Seed4, 10 digits in all.
const size_t kSeedPieceLen[4] = {2, 2, 3, 3};

std::string Reverse(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// Reads and checks the pieces; false when the file is missing or a piece has
// the wrong length or characters.
bool ReadPieces(std::vector<std::string>* money, std::vector<std::string>* seed) {
  // Copies the path; the mutex is held only inside GlobalVars(), so the ini file below is read
  // unlocked.
  const std::string file = GlobalVars().KeyFile;
  if (file.empty() || !platform::FileExists(file)) return false;
  platform::IniFile ini(file);
  // Either output may be null to skip that group; a failure part-way leaves the vector holding the
  // pieces read so far.
  if (money) {
    money->clear();
    for (int i = 0; i < 5; ++i) {
      std::string p = ini.ReadString(kKeySection, "Money" + std::to_string(i + 1), "");
      // Each money piece must have exactly its listed length and contain only printable ASCII
      // other than space (0x21..0x7E); seeds below must be decimal digits only.
      if (p.size() != kMoneyPieceLen[i]) return false;
      for (char c : p)
        if (c < 0x21 || c > 0x7E) return false;
      money->push_back(p);
    }
  }
  if (seed) {
    seed->clear();
    for (int i = 0; i < 4; ++i) {
      std::string p = ini.ReadString(kKeySection, "Seed" + std::to_string(i + 1), "");
      if (p.size() != kSeedPieceLen[i]) return false;
      for (char c : p)
        if (c < '0' || c > '9') return false;
      seed->push_back(p);
    }
  }
  return true;
}

// Cipher feedback over whole blocks; a final partial block uses the leading
// bytes of the enciphered chaining value. `iv` is updated.
std::string Cfb(const AesBlock& aes, std::uint8_t iv[16], const std::string& in) {
  std::string out(in.size(), '\0');
  std::uint8_t ks[16];
  for (size_t off = 0; off < in.size(); off += 16) {
    aes.Encrypt(iv, ks);
    size_t n = std::min<size_t>(16, in.size() - off);
    for (size_t i = 0; i < n; ++i) out[off + i] = static_cast<char>(static_cast<std::uint8_t>(in[off + i]) ^ ks[i]);
    // Only a full block feeds its ciphertext back: for 20 bytes of input, the 4-byte tail is XORed
    // with the first 4 keystream bytes, and iv keeps the first block's ciphertext.
    if (n == 16) std::memcpy(iv, out.data() + off, 16);
  }
  return out;
}

// Output feedback: each pass enciphers iv in place and XORs the result into the input, so iv ends
// as the last keystream block and the same call both enciphers and deciphers.
std::string Ofb(const AesBlock& aes, std::uint8_t iv[16], const std::string& in) {
  std::string out(in.size(), '\0');
  for (size_t off = 0; off < in.size(); off += 16) {
    std::uint8_t next[16];
    aes.Encrypt(iv, next);
    std::memcpy(iv, next, 16);
    size_t n = std::min<size_t>(16, in.size() - off);
    for (size_t i = 0; i < n; ++i) out[off + i] = static_cast<char>(static_cast<std::uint8_t>(in[off + i]) ^ next[i]);
  }
  return out;
}

// Counter mode: the counter is enciphered for each block and then incremented, so on return it is
// one past the last block used.
std::string Ctr(const AesBlock& aes, std::uint8_t counter[16], const std::string& in) {
  std::string out(in.size(), '\0');
  for (size_t off = 0; off < in.size(); off += 16) {
    std::uint8_t ks[16];
    aes.Encrypt(counter, ks);
    size_t n = std::min<size_t>(16, in.size() - off);
    for (size_t i = 0; i < n; ++i) out[off + i] = static_cast<char>(static_cast<std::uint8_t>(in[off + i]) ^ ks[i]);
    // Big-endian increment carrying from byte 15 toward byte 0: ...00 FF becomes ...01 00, and
    // all-FF wraps to zero.
    for (int i = 15; i >= 0; --i)
      if (++counter[i] != 0) break;
  }
  return out;
}

// Drops every byte up to and including space from both ends, so surrounding CR, LF and tabs go
// while inner line breaks stay.
std::string TrimControl(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

// Matches -name or /name case-insensitively, so "-DEV" and "/dev" both match "dev"; a bare - or /
// and arguments with other prefixes are ignored.
bool HasSwitch(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    if (platform::LowerCase(a.substr(1)) == platform::LowerCase(name)) return true;
  }
  return false;
}

// Every path derives from app_path except HomePage, which Terminal.ini may set; nothing is
// created, and no other file is read.
TGlobalVars ComputeGlobalVars(const std::string& app_path, const std::vector<std::string>& args) {
  using platform::ExpandPath;
  TGlobalVars v;
  v.StartTime = std::chrono::system_clock::now();
  // The trailing slash is needed before "../" is appended to reach the sibling UserData, Tools and
  // Data folders.
  v.AppPath = platform::IncludeTrailingSlash(ExpandPath(app_path));
  v.UserDataPath = ExpandPath(v.AppPath + "../UserData/");
  v.ToolsPath = ExpandPath(v.AppPath + "../Tools/");
  v.ConfigPath = v.UserDataPath + "Config/";
  v.FlagsPath = v.UserDataPath + "Flags/";
  v.LogPath = v.UserDataPath + "Log/";
  v.PaysPath = v.UserDataPath + "Pays/";
  v.SMSPath = v.UserDataPath + "SMS/";
  v.DatabasePath = v.UserDataPath + "Database/";
  const std::string& db = v.DatabasePath;
  v.PaymentsDB = db + "payments.db";
  v.PaymentsParamDB = db + "payments_param.db";
  v.EncashmentsDB = db + "encashments.db";
  v.SMSDB = db + "SMS.db";
  v.FeeDB = db + "fee.db";
  v.ServicesDB = db + "services.db";
  v.ServicesTmplDB = db + "services_tmpl.db";
  v.ServicesFindDB = db + "services_find.db";
  v.DefDB = db + "def.db";
  v.AdDB = db + "ad.db";
  v.AdStatDB = db + "ad_stat.db";
  v.VipDB = db + "vip.db";
  v.SettingsDB = db + "settings.db";
  v.UsersDB = db + "users.db";
  v.SenderDB = db + "sender.db";
  v.CashDB = db + "cash.db";
  v.EncashmentsPath = v.UserDataPath + "Encashments/";
  v.ReceiptTemplatesPath = ExpandPath(v.AppPath + "../Data/ReceiptTemplates/");
  v.ReportsPath = ExpandPath(v.AppPath + "../Data/Reports/");
  const std::string& cfg = v.ConfigPath;
  v.TerminalIni = cfg + "Terminal.ini";
  v.SenderIni = cfg + "Sender.ini";
  v.HardwareIni = cfg + "Hardware.ini";
  v.ConnectionIni = cfg + "Connection.ini";
  v.UpdaterIni = cfg + "Updater.ini";
  v.DevicesIni = cfg + "Devices.ini";
  v.DialingIni = cfg + "Dialing.ini";
  v.MoneyIni = cfg + "Money.ini";
  v.FiscalIni = cfg + "Fiscal.ini";
  v.KeyFile = cfg + "Keys.ini";

  std::string home;
  // A missing or unreadable Terminal.ini falls back to the bundled site page instead of failing
  // initialisation.
  try {
    home = platform::IniFile(v.TerminalIni).ReadString("Terminal", "Homepage", "");
  } catch (...) {
    home.clear();
  }
  v.HomePage = ExpandPath(home.empty() ? v.AppPath + "../Site/index.html" : home);
  // SitePath is the home page's directory, so a configured Homepage moves the sound folder with
  // it.
  v.SitePath = platform::ExtractFilePath(v.HomePage);
  v.SoundPath = v.SitePath + "sound/";

  v.DevMode = HasSwitch(args, "dev");
  // The dev switch picks the test certificate and, through GetCertPassword, the seed-based
  // password.
  v.CertFile = v.UserDataPath + (v.DevMode ? "Cert/Certificate-test.pem" : "Cert/Certificate.pem");
  return v;
}

// The mutex covers only this call; callers read fields through the returned reference after it is
// released.
const TGlobalVars& GlobalVars() {
  std::lock_guard lock(g_mutex);
  return g_vars;
}

// Without force only the first call fills the table; with force the table and certificate data are
// derived again from the new arguments.
void InitGlobalVars(const std::string& app_path, const std::vector<std::string>& args, bool force) {
  {
    std::lock_guard lock(g_mutex);
    if (g_initialised && !force) return;
    // The fresh table has empty CertPassword and CertBody until the second locked block below
    // stores them, so a reader in between sees them empty.
    g_vars = ComputeGlobalVars(app_path, args);
    g_initialised = true;
  }
  // The password derivation reads the key file named above.
  std::string password = GetCertPassword(g_vars.DevMode);
  std::string body = ReadCertificateBody(g_vars.CertFile);
  // Taken again only to store the results.
  std::lock_guard lock(g_mutex);
  g_vars.CertPassword = password;
  g_vars.CertBody = body;
}

// Returns the table to its default-constructed state and lets the next InitGlobalVars run without
// force.
void ReleaseGlobalVars() {
  std::lock_guard lock(g_mutex);
  // Assigning empty texts would keep their buffers.
  g_vars.~TGlobalVars();
  new (g_vars_storage) TGlobalVars;
  g_initialised = false;
}

void InitGlobalVarsFromProcess() {
  InitGlobalVars(platform::ProgramDir(), platform::CommandLineArgs());
}

std::string GetVolumeSerial() { return platform::MachineSerial(); }

// For pieces A..E gives rev(B) + rev(A) + rev(C + rev(D) + E), 40 characters; empty when the key
// file is missing or any piece fails its checks.
std::string GetMoneyStorageKey() {
  std::vector<std::string> p;
  if (!ReadPieces(&p, nullptr)) return std::string();
  return Reverse(p[1]) + Reverse(p[0]) + Reverse(p[2] + Reverse(p[3]) + p[4]);
}

// The money key reversed, so both are empty together.
std::string GetStringCipherKey() { return Reverse(GetMoneyStorageKey()); }

// For seeds A..D gives rev(D + rev(C)) + rev(B) + rev(A), 10 digits; empty on any missing or
// malformed seed.
std::string GetTestCertSeed() {
  std::vector<std::string> s;
  if (!ReadPieces(nullptr, &s)) return std::string();
  return Reverse(s[3] + Reverse(s[2])) + Reverse(s[1]) + Reverse(s[0]);
}

std::string GetCertPassword() { return GetCertPassword(GlobalVars().DevMode); }

// In dev mode the result is the uppercase hex of the seed's MD5. Otherwise the volume serial
// enters both the AES key and the enciphered text, which ties the password to this machine.
std::string GetCertPassword(bool dev_mode) {
  if (dev_mode) {
    std::string seed = GetTestCertSeed();
    return seed.empty() ? std::string() : HexUpper(Md5(seed));
  }
  const std::string k = GetStringCipherKey();
  if (k.empty()) return std::string();
  const std::string s = GetVolumeSerial();
  AesBlock aes(AesKeyFromText(Sha1(s + k)));
  // The first chaining value is the encipherment of a zero block; Cfb changes iv, and Ctr
  // continues from that state as its counter.
  std::uint8_t iv[16] = {0};
  std::uint8_t zero[16] = {0};
  aes.Encrypt(zero, iv);
  std::string c = Cfb(aes, iv, k + s);
  // Input length is 2|s| + |k| + |c| with |c| = |k| + |s|; with a 40-character key that is 3|s| +
  // 80 bytes, and hex doubles it.
  std::string out = Ctr(aes, iv, s + k + s + c);
  return HexUpper(out);
}

// The login is uppercased and converted to the ANSI code page before hashing, so logins that
// differ only in case share a passphrase; empty when no key is available.
std::string GetLogPassphrase(const std::string& login) {
  const std::string k = GetStringCipherKey();
  if (k.empty()) return std::string();
  std::string m = Md5(platform::Utf8ToAnsi(platform::UpperCase(login)));
  std::string h1 = Sha1(m + k);
  std::string h2 = Sha1(h1 + k);
  AesBlock aes(AesKeyFromText(h2));
  std::uint8_t iv[16] = {0};
  std::string c = Cfb(aes, iv, k + h1);
  // Ofb starts again from a zero chaining value, not from the state Cfb left.
  std::memset(iv, 0, sizeof iv);
  std::string o = Ofb(aes, iv, h1 + c + k + h1);
  return HexUpper(o);
}

// Returns the text between the first BEGIN marker and the next END marker, trimmed at both ends;
// empty when the file cannot be opened, a marker is absent or reading throws.
std::string ReadCertificateBody(const std::string& cert_file) {
  try {
    std::ifstream in(cert_file, std::ios::binary);
    if (!in) return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    size_t b = text.find(begin);
    if (b == std::string::npos) return std::string();
    b += begin.size();
    size_t e = text.find(end, b);
    if (e == std::string::npos) return std::string();
    return TrimControl(text.substr(b, e - b));
  } catch (...) {
    return std::string();
  }
}

// Writes the layout ReadPieces reads, but checks only the piece counts, not their lengths or
// characters.
bool WriteKeyFile(const std::string& path, const std::vector<std::string>& money_pieces,
                  const std::vector<std::string>& seed_pieces) {
  if (money_pieces.size() != 5 || seed_pieces.size() != 4) return false;
  std::string text = "[Keys]\n";
  for (size_t i = 0; i < 5; ++i) text += "Money" + std::to_string(i + 1) + "=" + money_pieces[i] + "\n";
  for (size_t i = 0; i < 4; ++i) text += "Seed" + std::to_string(i + 1) + "=" + seed_pieces[i] + "\n";
  platform::ForceDirectories(platform::ExtractFilePath(path));
  // The mode given to open applies only to a new file, so the following fchmod also narrows an
  // existing file to owner-only access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // A short write counts as failure, and the file may then be left partly written.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace tp
