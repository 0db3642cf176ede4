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
// A database (any file starting with the SQLite header, whatever its name)
// is read field by field through the library, opened immutable, every row of
// every table (the schema's own too), texts and blobs alike: a secret counts
// within one field, so the bytes of neighbouring fields never join into a
// card number by chance (a time ending "54", an empty card number, the
// reference "000000000005" and the code "00" stored side by side), and a
// value split over overflow pages is read whole. Its bytes, and those of its
// journal, are scanned only for the secrets that no neighbours make: the ones
// holding a character that is no digit, and private keys (deleted rows stay
// in free pages). A rollback journal left by a killed process is laid over a
// copy of its database, as the library's rollback would, and the pages it
// keeps read field by field too. A database the library cannot read is
// scanned as bytes, as any other file.
//
//   secrets_audit ROOT [--keep]
//
// Exit status 0 and the root removed (unless --keep) when nothing is found;
// 1 with one line per finding (file, what, where) otherwise, the root kept.
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/global_vars.h"
#include "foundation/log_crypt.h"
#include "foundation/sqlite_api.h"
#include "foundation/sqlite_connection.h"

namespace fs = std::filesystem;

namespace {

struct Secret {
  std::string what, text;
  bool token = false;  // found only between characters that are no digits or letters
};

struct Finding {
  std::string file, what, where;
  std::string field;  // a field's finding: what, table, column and value
};

// A secret found in a text: what, and its byte in the text.
struct Hit {
  std::string what;
  std::size_t at;
};

// How a text is scanned.
enum class Scan {
  Bytes,  // a file's bytes: every secret; card numbers standing alone
  Field,  // one field of a database: every secret; card numbers as whole runs of digits
  Pages,  // a database's or journal's bytes: only the secrets no neighbouring fields make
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

bool WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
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
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The ranges and lengths of the card networks taken here: Visa (16, 19),
// Mastercard (16), Mir (16 to 19).
bool CardRange(std::string_view d) {
  const int four = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  const std::size_t n = d.size();
  if (d[0] == '4') return n == 16 || n == 19;
  if ((four >= 5100 && four <= 5599) || (four >= 2221 && four <= 2720)) return n == 16;
  return four >= 2200 && four <= 2204;
}

bool Luhn(std::string_view digits) {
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

// Full card numbers (16 to 19 digits of the card networks' ranges, with a
// valid check digit), and tracks: a card number followed by '=' and an
// expiry (track 2) or "%B" with a card number and '^' (track 1).
// In a file's bytes a run of digits counts only standing alone (no letter or
// digit beside it): the bytes around it may be other data. Within one field
// a run counts whatever stands beside it ("n/a5400000000000500ABC"), but
// always the whole run of digits, never a window of a longer one: each
// 16-digit window of a long reference passes the check digit one time in ten
// and a range one time in five, so windows would find numbers by chance.
// Nor a run inside hexadecimal data (kHexData characters or more of 0-9,
// A-F: hashes, keys, ciphertext): a megabyte of it holds some hundreds of
// 16-digit runs. Either way a run after a point is the fraction of a
// decimal number (the random numbers of the pages' scripts).
constexpr std::size_t kHexData = 32;

bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void ScanCards(std::string_view data, bool field, std::vector<Hit>& hits) {
  const std::size_t n = data.size();
  std::size_t hex_from = 0, hex_to = 0;  // the stretch of hexadecimal characters last measured
  std::size_t i = 0;
  while (i < n) {
    if (!Digit(data[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && Digit(data[j])) ++j;
    const std::size_t len = j - i;
    const bool fraction = i > 0 && data[i - 1] == '.';
    const bool alone = field || ((i == 0 || !Alnum(data[i - 1])) && (j == n || !Alnum(data[j]) || data[j] == '='));
    if (field && len >= 13 && len <= 19 && i >= hex_to) {
      // Each character is measured once: the last stretch ended before this run.
      for (hex_from = i; hex_from > 0 && Hex(data[hex_from - 1]);) --hex_from;
      for (hex_to = j; hex_to < n && Hex(data[hex_to]);) ++hex_to;
    }
    const bool hex = field && i >= hex_from && j <= hex_to && hex_to - hex_from >= kHexData;
    if (!fraction && alone && !hex && len >= 13 && len <= 19) {
      const std::string_view digits = data.substr(i, len);
      const bool track2 = j + 4 < n && data[j] == '=' && Digit(data[j + 1]) && Digit(data[j + 2]) &&
                          Digit(data[j + 3]) && Digit(data[j + 4]);
      const bool track1 = i >= 2 && data[i - 2] == '%' && data[i - 1] == 'B' && j < n && data[j] == '^';
      if (track2 || track1)
        hits.push_back({track2 ? "a track 2" : "a track 1", i});
      else if (len >= 16 && CardRange(digits) && Luhn(digits))
        hits.push_back({"a full card number " + std::string(digits.substr(0, 6)) + "...", i});
    }
    i = j;
  }
}

std::vector<Hit> ScanText(std::string_view data, const std::vector<Secret>& secrets, Scan scan) {
  std::vector<Hit> hits;
  auto alnum = [&](std::size_t i) { return i < data.size() && Alnum(data[i]); };
  for (const Secret& s : secrets) {
    // Runs of digits are what neighbouring fields make.
    if (scan == Scan::Pages && s.text.find_first_not_of("0123456789") == std::string::npos) continue;
    for (std::size_t at = data.find(s.text); at != std::string_view::npos; at = data.find(s.text, at + 1)) {
      if (s.token && ((at > 0 && alnum(at - 1)) || alnum(at + s.text.size()))) continue;
      hits.push_back({s.what, at});
      break;
    }
  }
  for (const char* marker : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----"}) {
    const std::size_t at = data.find(marker);
    if (at != std::string_view::npos) hits.push_back({"a private key in the clear", at});
  }
  if (scan != Scan::Pages) ScanCards(data, scan == Scan::Field, hits);
  return hits;
}

void ScanBytes(const std::string& data, const std::string& file, const std::vector<Secret>& secrets, Scan scan,
               std::vector<Finding>& found) {
  for (Hit& h : ScanText(data, secrets, scan))
    found.push_back({file, std::move(h.what), "at byte " + std::to_string(h.at), ""});
}

bool IsDatabase(const std::string& data) { return data.compare(0, 16, std::string_view("SQLite format 3\0", 16)) == 0; }

bool StartsAsDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  return in.read(head.data(), 16) && IsDatabase(head);
}

// The URI that opens `path` immutable: read only, no lock taken, no journal
// rolled back, nothing written beside it.
std::string ImmutableURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// Every field of every table of the database `path`, scanned one by one;
// false when the library cannot read it all (nothing added then, the
// library's message in `error`).
bool ScanFields(tp::TGSQLiteDriver& lib, const std::string& path, const std::string& file,
                const std::vector<Secret>& secrets, std::vector<Finding>& found, std::string* error) {
  const tp::TSQLite3_API& api = lib.SQLite3_API;
  sqlite3* db = nullptr;
  if (api.open_v2(ImmutableURI(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    *error = db ? lib.LastErrMsg(db) : "cannot open";
    if (db) api.close_v2(db);
    return false;
  }
  std::vector<Finding> hits;
  bool ok = true;
  // The tables with rows of their own (not views, nor virtual tables, whose
  // rows lie in tables of their own), and the schema itself.
  std::vector<std::string> tables = {"sqlite_master"};
  sqlite3_stmt* st = nullptr;
  ok = lib.Prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND rootpage <> 0", nullptr, &st) ==
       SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = lib.Step(st)) == SQLITE_ROW) tables.push_back(lib.ColumnText(st, 0));
  ok = ok && rc == SQLITE_DONE;
  lib.Finalize(st);
  for (const std::string& table : tables) {
    if (!ok) break;
    st = nullptr;
    if (lib.Prepare(db, "SELECT * FROM " + tp::QuoteSQLIdent(table), nullptr, &st) != SQLITE_OK) {
      ok = false;
      lib.Finalize(st);
      break;
    }
    const int columns = lib.ColumnCount(st);
    for (std::size_t row = 1; (rc = lib.Step(st)) == SQLITE_ROW; ++row) {
      for (int c = 0; c < columns; ++c) {
        if (lib.ColumnType(st, c) == SQLITE_NULL) continue;
        // Numbers come as their text.
        const char* p = static_cast<const char*>(lib.ColumnBlob(st, c));
        const std::string_view value(p ? p : "", p ? static_cast<std::size_t>(lib.ColumnSize(st, c)) : 0);
        for (Hit& h : ScanText(value, secrets, Scan::Field)) {
          const std::string column = table + "." + lib.ColumnName(st, c);
          std::string field = h.what + "\n" + column + "\n";
          field.append(value);
          hits.push_back(
              {file, std::move(h.what), "in " + column + " of row " + std::to_string(row), std::move(field)});
        }
      }
    }
    ok = rc == SQLITE_DONE;
    lib.Finalize(st);
  }
  if (!ok) *error = lib.LastErrMsg(db);
  api.close_v2(db);
  if (ok) found.insert(found.end(), hits.begin(), hits.end());
  return ok;
}

std::uint32_t BigEndian32(const std::string& d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// The database as it stood before the transaction a rollback journal keeps:
// the journal's pages laid over a copy of the database, its size cut back,
// as the library's rollback does (records up to the first whose checksum
// fails). Empty when the journal keeps no page.
std::string RolledBack(const std::string& database, const std::string& journal) {
  static const char kMagic[8] = {'\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7'};
  std::string out = database;
  bool any = false;
  std::uint64_t size = 0;
  std::size_t header = 0;
  while (header + 28 <= journal.size() && std::memcmp(journal.data() + header, kMagic, 8) == 0) {
    const std::uint32_t records = BigEndian32(journal, header + 8), nonce = BigEndian32(journal, header + 12),
                        pages = BigEndian32(journal, header + 16), sector = BigEndian32(journal, header + 20),
                        page = BigEndian32(journal, header + 24);
    auto power = [](std::uint32_t v, std::uint32_t lo) { return v >= lo && v <= 65536 && (v & (v - 1)) == 0; };
    if (!power(page, 512) || !power(sector, 32)) break;
    if (header == 0) size = std::uint64_t{pages} * page;
    std::size_t at = header + sector;
    const std::size_t record = std::size_t{page} + 8;
    std::uint64_t left = records == 0xffffffffu ? (journal.size() - std::min(at, journal.size())) / record : records;
    bool broken = false;
    for (; left > 0 && at + record <= journal.size(); --left, at += record) {
      const std::uint32_t number = BigEndian32(journal, at);
      std::uint32_t sum = nonce;
      for (std::size_t i = page - 200; i > 0 && i < page; i -= 200)
        sum += static_cast<unsigned char>(journal[at + 4 + i]);
      if (number == 0 || sum != BigEndian32(journal, at + 4 + page)) {
        broken = true;
        break;
      }
      // A page past the size before the transaction is cut off anyway.
      const std::uint64_t offset = std::uint64_t{number - 1} * page;
      if (offset + page > size) continue;
      if (out.size() < offset + page) out.resize(offset + page);
      out.replace(offset, page, journal, at + 4, page);
      any = true;
    }
    if (broken || records == 0) break;
    header = (at + sector - 1) / sector * sector;
  }
  if (!any) return std::string();
  if (size < out.size()) out.resize(size);
  return out;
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
      if (!comment && key.find("pass") != std::string::npos && value.find_first_not_of(" \t\r\"") != std::string::npos)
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

  tp::TGSQLiteDriver lib;
  if (!lib.LoadApi()) {
    std::fprintf(stderr, "secrets_audit: the SQLite library could not be loaded\n");
    return 2;
  }

  std::vector<Finding> found;
  std::size_t files = 0, bytes = 0, cry2 = 0, databases = 0, rolled_back = 0;
  // The findings in fields of each database read field by field, by path,
  // and the journals beside databases.
  std::map<std::string, std::set<std::string>> shown_in;
  std::vector<fs::path> journals;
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
        for (const std::string& pass : passphrases) {
          std::string lines;
          try {
            tp::ReadCryptLog(data, pass, [&](const std::string& line) { lines += line; });
          } catch (const std::exception&) {
            if (lines.empty()) continue;
          }
          ++cry2;
          ScanBytes(lines, shown + " (decrypted)", secrets, Scan::Bytes, found);
          break;
        }
      }
      // A database's journal, write-ahead log or its index: pages of the database.
      std::string database;
      for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
          database = p.string().substr(0, p.string().size() - n);
      }
      if (!database.empty() && StartsAsDatabase(database)) {
        ScanBytes(data, shown, secrets, Scan::Pages, found);
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0) journals.push_back(p);
      } else if (IsDatabase(data)) {
        const std::size_t before = found.size();
        std::string error;
        if (ScanFields(lib, p.string(), shown, secrets, found, &error)) {
          ++databases;
          std::set<std::string>& keys = shown_in[p.string()];
          std::set<std::string> whats;
          for (std::size_t i = before; i < found.size(); ++i) {
            keys.insert(found[i].field);
            whats.insert(found[i].what);
          }
          // The bytes add what no field holds (deleted rows).
          std::vector<Finding> pages;
          ScanBytes(data, shown, secrets, Scan::Pages, pages);
          for (Finding& f : pages)
            if (!whats.count(f.what)) found.push_back(std::move(f));
        } else {
          std::printf("secrets_audit: %s: not readable as a database (%s), scanned as bytes\n", shown.c_str(),
                      error.c_str());
          ScanBytes(data, shown, secrets, Scan::Bytes, found);
        }
      } else {
        ScanBytes(data, shown, secrets, Scan::Bytes, found);
      }
      std::string ext = p.extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ext == ".ini" || ext == ".cfg") {
        const auto perms = it->status(ec).permissions();
        const std::size_t at = PasswordLine(data);
        if (!ec && at != std::string::npos &&
            (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
          found.push_back(
              {shown, "a password in a settings file others can read", "at byte " + std::to_string(at), ""});
      }
    }
  }
  // The rows a journal keeps, read from a copy of its database rolled back
  // in a folder of the audit's own; what the database itself showed is not
  // told twice.
  if (!journals.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "secrets-audit-XXXXXX").string();
    const bool made = ::mkdtemp(tmpl.data()) != nullptr;
    for (const fs::path& j : journals) {
      const std::string database = j.string().substr(0, j.string().size() - 8);
      const std::string restored = RolledBack(ReadAll(database), ReadAll(j));
      const std::string copy = tmpl + "/rolled-back.db";
      if (!made || restored.empty() || !WriteAll(copy, restored)) continue;
      std::vector<Finding> rows;
      const std::string shown = fs::relative(j, root, ec).string() + " (its pages over the database)";
      std::string error;
      if (ScanFields(lib, copy, shown, secrets, rows, &error)) {
        ++rolled_back;
        const std::set<std::string>& keys = shown_in[database];
        for (Finding& f : rows)
          if (!keys.count(f.field)) found.push_back(std::move(f));
      } else {
        std::printf("secrets_audit: %s: not readable as a database (%s), its bytes scanned\n", shown.c_str(),
                    error.c_str());
      }
      fs::remove(copy, ec);
    }
    if (made) fs::remove_all(tmpl, ec);
  }
  for (const Finding& f : found)
    std::printf("secrets_audit: %s: %s %s\n", f.file.c_str(), f.what.c_str(), f.where.c_str());
  std::printf(
      "secrets_audit: %zu files (%zu bytes, %zu encrypted logs read, %zu databases and %zu journals read field by "
      "field) scanned for %zu secrets, %zu found\n",
      files, bytes, cry2, databases, rolled_back, secrets.size(), found.size());
  if (!found.empty()) return 1;
  if (!keep) fs::remove_all(root, ec);
  return 0;
}
