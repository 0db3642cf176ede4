#include "page_functions.h"

#include <cstring>

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tp {
namespace {

// Steps (bytes or characters looked at) between two looks at the budget.
constexpr std::size_t kCheckEvery = std::size_t{1} << 16;
// Bytes searched at once between two looks at the budget.
constexpr std::size_t kSearchWindow = std::size_t{256} << 10;

// The library's own entry point, the same for every driver (one library).
std::atomic<Tsqlite3_user_data> g_user_data{nullptr};

class TCall {
 public:
  explicit TCall(sqlite3_context* ctx)
      : FCtx(ctx), FHost(*static_cast<TPageFunctionHost*>(g_user_data.load()(ctx))), Api(*FHost.api) {}

  // True, with the call's error set, once the budget is spent.
  bool TimeUp() {
    if (!FHost.time_up || !FHost.time_up()) return false;
    Api.result_error_code(FCtx, SQLITE_INTERRUPT);
    return true;
  }
  // Counts `n` steps; looks at the budget every kCheckEvery of them.
  bool Steps(std::size_t n) {
    FSteps += n;
    if (FSteps < kCheckEvery) return false;
    FSteps = 0;
    return TimeUp();
  }
  int Limit(int id) const { return Api.limit(FHost.db, id, -1); }
  bool LikeSkipsBlobs() const { return FHost.like_skips_blobs; }
  sqlite3_context* Ctx() const { return FCtx; }
  TPageFunctionHost& Host() const { return FHost; }
  void NoMemory() { Api.result_error_code(FCtx, SQLITE_NOMEM); }

 private:
  sqlite3_context* FCtx;
  TPageFunctionHost& FHost;
  std::size_t FSteps = 0;

 public:
  const TSQLite3_API& Api;
};

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// The first occurrence of `pat` (not empty) in s[from, n), in windows with a
// look at the budget between them (`stopped` then set).
std::size_t Find(TCall& call, std::string_view s, std::size_t from, std::string_view pat, bool& stopped) {
  const std::size_t np = pat.size();
  while (from <= s.size() && s.size() - from >= np) {
    const std::size_t end = std::min(s.size(), from + kSearchWindow + np - 1);
    if (const void* f = ::memmem(s.data() + from, end - from, pat.data(), np))
      return static_cast<std::size_t>(static_cast<const char*>(f) - s.data());
    if (end == s.size()) break;
    from = end - np + 1;
    if (call.TimeUp()) {
      stopped = true;
      return kNotFound;
    }
  }
  return kNotFound;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// instr(X, Y): the character position of the first Y in X (bytes for two
// blobs), 1 for an empty Y, 0 when absent, null when either is null.
void Instr(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  TCall call(ctx);
  if (call.TimeUp()) return;
  const TSQLite3_API& api = call.Api;
  const int th = api.value_type(argv[0]);
  const int tn = api.value_type(argv[1]);
  if (th == SQLITE_NULL || tn == SQLITE_NULL) return;
  const bool text = !(th == SQLITE_BLOB && tn == SQLITE_BLOB);
  auto bytes = [&](sqlite3_value* v, int type) -> std::optional<std::string_view> {
    const void* p = type == SQLITE_BLOB ? api.value_blob(v) : api.value_text(v);
    const int n = api.value_bytes(v);
    if (n <= 0) return std::string_view();
    if (!p) return std::nullopt;
    return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  const std::optional<std::string_view> needle = bytes(argv[1], tn);
  if (!needle) return call.NoMemory();
  if (needle->empty()) return api.result_int(ctx, 1);
  const std::optional<std::string_view> hay = bytes(argv[0], th);
  if (!hay) return call.NoMemory();
  std::size_t at = kNotFound;
  if (needle->size() <= hay->size()) {
    if (text && IsContinuation(static_cast<unsigned char>((*needle)[0]))) {
      // A text is searched character by character: such a needle can only
      // stand at the start.
      if (hay->compare(0, needle->size(), *needle) == 0) at = 0;
    } else {
      bool stopped = false;
      at = Find(call, *hay, 0, *needle, stopped);
      if (stopped) return;
    }
  }
  if (at == kNotFound) return api.result_int(ctx, 0);
  std::size_t n = at + 1;
  if (text) {
    n = 1;
    for (std::size_t i = 1; i <= at; ++i) n += IsContinuation(static_cast<unsigned char>((*hay)[i])) ? 0 : 1;
  }
  api.result_int(ctx, static_cast<int>(n));
}

// replace(X, Y, Z): every Y in X, left to right, replaced by Z (as texts).
void Replace(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  TCall call(ctx);
  if (call.TimeUp()) return;
  const TSQLite3_API& api = call.Api;
  const auto* s = reinterpret_cast<const char*>(api.value_text(argv[0]));
  if (!s) return;
  const std::string_view str(s, static_cast<std::size_t>(api.value_bytes(argv[0])));
  const auto* p = reinterpret_cast<const char*>(api.value_text(argv[1]));
  if (!p) return;
  if (p[0] == 0) return api.result_value(ctx, argv[0]);
  const std::string_view pat(p, static_cast<std::size_t>(api.value_bytes(argv[1])));
  const auto* r = reinterpret_cast<const char*>(api.value_text(argv[2]));
  if (!r) return;
  const std::string_view rep(r, static_cast<std::size_t>(api.value_bytes(argv[2])));
  const std::size_t limit = static_cast<std::size_t>(std::max(0, call.Limit(SQLITE_LIMIT_LENGTH)));
  std::string out;
  out.reserve(std::min(str.size(), limit));
  std::size_t i = 0;
  for (;;) {
    bool stopped = false;
    const std::size_t at = Find(call, str, i, pat, stopped);
    if (stopped) return;
    const std::size_t end = at == kNotFound ? str.size() : at;
    out.append(str, i, end - i);
    if (at == kNotFound) break;
    out.append(rep);
    if (out.size() > limit) return api.result_error_toobig(ctx);
    if (call.Steps(end - i + pat.size())) return;
    i = at + pat.size();
  }
  if (out.size() > limit) return api.result_error_toobig(ctx);
  api.result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// ---- LIKE and GLOB

// The library's reading of one character: a lead byte from 0xC0 takes the
// continuation bytes after it; overlong forms, surrogates and U+FFFE/U+FFFF
// read as U+FFFD; any other byte is itself. Ends at the text's zero byte.
std::uint32_t ReadChar(const unsigned char*& z) {
  static constexpr unsigned char kTrans1[64] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  std::uint32_t c = *z++;
  if (c >= 0xC0) {
    c = kTrans1[c - 0xC0];
    while (IsContinuation(*z)) c = (c << 6) + (0x3F & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

std::vector<std::uint32_t> ReadChars(const unsigned char* z) {
  std::vector<std::uint32_t> out;
  while (*z) out.push_back(ReadChar(z));
  return out;
}

std::uint32_t AsciiLower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

struct TToken {
  enum Kind { Any, One, Literal, Class } kind = Literal;
  std::uint32_t c = 0;
  bool invert = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

struct TPattern {
  std::vector<TToken> tokens;
  bool never = false;  // an escape or a "[" left open: nothing matches
  bool nocase = false;
};

TPattern ParseLike(const std::vector<std::uint32_t>& p, std::uint32_t escape) {
  TPattern out;
  out.nocase = true;
  const std::uint32_t all = escape == '%' ? 0 : '%';
  const std::uint32_t one = escape == '_' ? 0 : '_';
  for (std::size_t i = 0; i < p.size(); ++i) {
    TToken t;
    const std::uint32_t c = p[i];
    if (c == all) {
      t.kind = TToken::Any;
    } else if (escape && c == escape) {
      if (++i == p.size()) {
        out.never = true;
        return out;
      }
      t.c = p[i];
    } else if (one && c == one) {
      t.kind = TToken::One;
    } else {
      t.c = c;
    }
    out.tokens.push_back(std::move(t));
  }
  return out;
}

TPattern ParseGlob(const std::vector<std::uint32_t>& p) {
  TPattern out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    TToken t;
    const std::uint32_t c = p[i];
    if (c == '*') {
      t.kind = TToken::Any;
    } else if (c == '?') {
      t.kind = TToken::One;
    } else if (c == '[') {
      t.kind = TToken::Class;
      auto next = [&]() -> std::uint32_t { return ++i < p.size() ? p[i] : 0; };
      std::uint32_t c2 = next();
      if (c2 == '^') {
        t.invert = true;
        c2 = next();
      }
      if (c2 == ']') {
        t.ranges.emplace_back(']', ']');
        c2 = next();
      }
      std::uint32_t prior = 0;
      while (c2 && c2 != ']') {
        const bool more = i + 1 < p.size() && p[i + 1] != ']';
        if (c2 == '-' && more && prior > 0) {
          c2 = next();
          t.ranges.emplace_back(prior, c2);
          prior = 0;
        } else {
          t.ranges.emplace_back(c2, c2);
          prior = c2;
        }
        c2 = next();
      }
      if (!c2) {
        out.never = true;
        return out;
      }
    } else {
      t.c = c;
    }
    out.tokens.push_back(std::move(t));
  }
  return out;
}

bool MatchesOne(const TToken& t, std::uint32_t c, bool nocase) {
  switch (t.kind) {
    case TToken::One:
      return true;
    case TToken::Class: {
      bool seen = false;
      for (const auto& [lo, hi] : t.ranges) seen = seen || (c >= lo && c <= hi);
      return seen != t.invert;
    }
    case TToken::Literal:
      return c == t.c || (nocase && c < 0x80 && t.c < 0x80 && AsciiLower(c) == AsciiLower(t.c));
    default:
      return false;
  }
}

// The pattern against the text: "any" tokens take any run of characters,
// the others one character each; the last "any" is moved on one character
// at a time when the rest fails. Answers nothing when the budget ran out.
std::optional<bool> Match(TCall& call, const TPattern& pat, const std::vector<std::uint32_t>& s) {
  if (pat.never) return false;
  const std::vector<TToken>& t = pat.tokens;
  std::size_t si = 0, pi = 0, star = kNotFound, star_si = 0;
  while (si < s.size()) {
    if (call.Steps(1)) return std::nullopt;
    if (pi < t.size() && t[pi].kind == TToken::Any) {
      star = pi++;
      star_si = si;
    } else if (pi < t.size() && MatchesOne(t[pi], s[si], pat.nocase)) {
      ++pi;
      ++si;
    } else if (star != kNotFound) {
      pi = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (pi < t.size() && t[pi].kind == TToken::Any) ++pi;
  return pi == t.size();
}

// like(P, X [, E]) and glob(P, X), as the LIKE and GLOB operators call them.
template <bool kGlob>
void LikeOrGlob(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  TCall call(ctx);
  if (call.TimeUp()) return;
  const TSQLite3_API& api = call.Api;
  // As the library was built: a blob on either side may match nothing.
  if (call.LikeSkipsBlobs() && (api.value_type(argv[0]) == SQLITE_BLOB || api.value_type(argv[1]) == SQLITE_BLOB))
    return api.result_int(ctx, 0);
  if (api.value_bytes(argv[0]) > call.Limit(SQLITE_LIMIT_LIKE_PATTERN_LENGTH))
    return api.result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  std::uint32_t escape = 0;
  if (!kGlob && argc == 3) {
    const unsigned char* e = api.value_text(argv[2]);
    if (!e) return;
    std::size_t chars = 0;
    for (const unsigned char* z = e; *z; ++chars) {
      if (*z++ >= 0xC0)
        while (IsContinuation(*z)) ++z;
    }
    if (chars != 1) return api.result_error(ctx, "ESCAPE expression must be a single character", -1);
    escape = ReadChar(e);
  }
  const unsigned char* p = api.value_text(argv[0]);
  const unsigned char* s = api.value_text(argv[1]);
  if (!p || !s) return;
  const std::vector<std::uint32_t> pattern = ReadChars(p);
  const TPattern parsed = kGlob ? ParseGlob(pattern) : ParseLike(pattern, escape);
  const std::optional<bool> m = Match(call, parsed, ReadChars(s));
  if (m) api.result_int(ctx, *m ? 1 : 0);
}

// ---- trim with a set of characters

// trim(X, Y), ltrim(X, Y), rtrim(X, Y): the characters of Y (a character is
// a lead byte with the continuation bytes after it, or any other byte) taken
// off the start, the end or both; the first of Y that fits is taken each time.
template <int kFlags>
void TrimSet(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  TCall call(ctx);
  if (call.TimeUp()) return;
  const TSQLite3_API& api = call.Api;
  if (api.value_type(argv[0]) == SQLITE_NULL) return;
  const auto* in = reinterpret_cast<const char*>(api.value_text(argv[0]));
  if (!in) return;
  std::string_view rest(in, static_cast<std::size_t>(api.value_bytes(argv[0])));
  const auto* set = api.value_text(argv[1]);
  if (!set) return;
  // The set's characters in order, each once, by their first and last byte.
  std::vector<std::string_view> chars;
  std::unordered_set<std::string_view> seen;
  for (const unsigned char* z = set; *z;) {
    const unsigned char* start = z;
    if (*z++ >= 0xC0)
      while (IsContinuation(*z)) ++z;
    const std::string_view c(reinterpret_cast<const char*>(start), static_cast<std::size_t>(z - start));
    if (seen.insert(c).second) chars.push_back(c);
    if (call.Steps(c.size())) return;
  }
  std::array<std::vector<std::uint32_t>, 256> by_first, by_last;
  for (std::uint32_t i = 0; i < chars.size(); ++i) {
    by_first[static_cast<unsigned char>(chars[i].front())].push_back(i);
    by_last[static_cast<unsigned char>(chars[i].back())].push_back(i);
  }
  auto take = [&](bool front) -> std::optional<bool> {
    const unsigned char b = static_cast<unsigned char>(front ? rest.front() : rest.back());
    for (std::uint32_t i : (front ? by_first : by_last)[b]) {
      if (call.Steps(1)) return std::nullopt;
      const std::string_view c = chars[i];
      if (c.size() > rest.size()) continue;
      if (front ? rest.substr(0, c.size()) == c : rest.substr(rest.size() - c.size()) == c) {
        rest.remove_prefix(front ? c.size() : 0);
        rest.remove_suffix(front ? 0 : c.size());
        return true;
      }
    }
    return false;
  };
  if (!chars.empty()) {
    for (const bool front : {true, false}) {
      if (!(kFlags & (front ? 1 : 2))) continue;
      while (!rest.empty()) {
        const std::optional<bool> took = take(front);
        if (!took) return;
        if (!*took) break;
      }
    }
  }
  api.result_text(ctx, rest.data(), static_cast<int>(rest.size()), SQLITE_TRANSIENT);
}

// ---- printf and format

// The sum of a format's widths and precisions, written or taken by "*" from
// the arguments, as the library reads them: after '%' come flags, digits,
// '.', '*' and 'l' up to the conversion's letter; each '*' and each
// conversion but "%" and "n" take the next argument; an unknown letter ends
// the formatting. A width or precision costs the library a step per unit
// (%c repeats its character so), whatever the result's length.
std::uint64_t PrintfUnits(const TSQLite3_API& api, const unsigned char* f, int argc, sqlite3_value** argv) {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 40;
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t n) { total = std::min(kMost, total + std::min(n, kMost)); };
  int next = 1;
  while (*f) {
    if (*f++ != '%') continue;
    std::uint64_t run = 0;
    for (;; ++f) {
      const unsigned char c = *f;
      if (c >= '0' && c <= '9') {
        run = std::min(kMost, run * 10 + (c - '0'));
        continue;
      }
      add(run);
      run = 0;
      if (c == '*') {
        // As the library takes it: the argument's integer cut to an int.
        const std::int64_t v = next < argc ? static_cast<int>(api.value_int64(argv[next])) : 0;
        ++next;
        add(static_cast<std::uint64_t>(v < 0 ? -v : v));
        continue;
      }
      if (!c || !::strchr("-+ #!0,.l", c)) break;
    }
    const unsigned char conv = *f;
    if (!conv) break;
    ++f;
    if (::strchr("dsgzqQwcouxXfeEGipr", conv)) {
      ++next;
    } else if (conv != '%' && conv != 'n') {
      break;
    }
  }
  return total;
}

// printf(F, ...) and format(F, ...): a format whose widths and precisions
// together pass the length limit is refused; any other is formatted by the
// library's own function on the private handle, with the same length limit.
void Printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  TCall call(ctx);
  if (call.TimeUp()) return;
  const TSQLite3_API& api = call.Api;
  TPageFunctionHost& host = call.Host();
  const int limit = call.Limit(SQLITE_LIMIT_LENGTH);
  if (argc >= 1) {
    if (const unsigned char* f = api.value_text(argv[0])) {
      if (PrintfUnits(api, f, argc, argv) > static_cast<std::uint64_t>(std::max(0, limit))) {
        const std::string text = "printf: widths and precisions beyond " + std::to_string(limit) + " characters";
        api.result_error(ctx, text.c_str(), -1);
        return api.result_error_code(ctx, SQLITE_TOOBIG);
      }
    }
  }
  if (!host.plain) {
    sqlite3* db = nullptr;
    if (api.open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      if (db) api.close(db);
      return call.NoMemory();
    }
    host.plain = db;
  }
  api.limit(host.plain, SQLITE_LIMIT_LENGTH, limit);
  if (host.printf_stmts.size() <= static_cast<std::size_t>(argc)) host.printf_stmts.resize(argc + 1, nullptr);
  sqlite3_stmt*& st = host.printf_stmts[static_cast<std::size_t>(argc)];
  if (!st) {
    std::string sql = "SELECT printf(";
    for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sql += ")";
    if (api.prepare_v2(host.plain, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      if (st) api.finalize(st);
      st = nullptr;
      return api.result_error(ctx, api.errmsg(host.plain), -1);
    }
  }
  for (int i = 0; i < argc; ++i) api.bind_value(st, i + 1, argv[i]);
  const int rc = api.step(st);
  if (rc == SQLITE_ROW) {
    api.result_value(ctx, api.column_value(st, 0));
  } else {
    const int code = api.extended_errcode(host.plain);
    if ((code & 0xff) == SQLITE_TOOBIG) {
      api.result_error_toobig(ctx);
    } else {
      api.result_error(ctx, api.errmsg(host.plain), -1);
      api.result_error_code(ctx, code);
    }
  }
  // The bound copies are let go at once.
  api.reset(st);
  for (int i = 0; i < argc; ++i) api.bind_null(st, i + 1);
}

using TFunc = void (*)(sqlite3_context*, int, sqlite3_value**);

}  // namespace

void TPageFunctionHost::Release() {
  if (!api) return;
  for (sqlite3_stmt* st : printf_stmts)
    if (st) api->finalize(st);
  printf_stmts.clear();
  if (plain) api->close(plain);
  plain = nullptr;
}

// The library's NOCASE and RTRIM collations, the same order, looking at the
// budget every kCollationChunk bytes: a list of comparisons of long texts
// runs without a loop where the progress handler would look. Once the
// budget is spent they answer at once; the statement is then stopped and its
// answer never given.
constexpr int kCollationChunk = 1 << 16;

unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

int NoCaseCollation(void* arg, int n1, const void* k1, int n2, const void* k2) {
  auto& host = *static_cast<TPageFunctionHost*>(arg);
  const auto* a = static_cast<const unsigned char*>(k1);
  const auto* b = static_cast<const unsigned char*>(k2);
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  int n = n1 < n2 ? n1 : n2;
  for (int done = 0; n > 0; --n, ++a, ++b) {
    if (*a == 0 || FoldAscii(*a) != FoldAscii(*b)) {
      const int d = FoldAscii(*a) - FoldAscii(*b);
      return d != 0 ? d : n1 - n2;
    }
    if (++done == kCollationChunk) {
      done = 0;
      if (host.time_up && host.time_up()) return 0;
    }
  }
  return n1 - n2;
}

int RTrimCollation(void* arg, int n1, const void* k1, int n2, const void* k2) {
  auto& host = *static_cast<TPageFunctionHost*>(arg);
  const auto* a = static_cast<const unsigned char*>(k1);
  const auto* b = static_cast<const unsigned char*>(k2);
  int done = 0;
  auto spent = [&] {
    if (++done < kCollationChunk) return false;
    done = 0;
    return host.time_up && host.time_up();
  };
  while (n1 > 0 && a[n1 - 1] == ' ')
    if (--n1, spent()) return 0;
  while (n2 > 0 && b[n2 - 1] == ' ')
    if (--n2, spent()) return 0;
  const int n = n1 < n2 ? n1 : n2;
  const int r = n > 0 ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
  return r != 0 ? r : n1 - n2;
}

int RegisterPageFunctions(TPageFunctionHost& host) {
  g_user_data.store(host.api->user_data);
  host.like_skips_blobs = host.api->compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  struct Entry {
    const char* name;
    int args;
    TFunc f;
  };
  static const Entry kEntries[] = {
      {"instr", 2, &Instr},
      {"replace", 3, &Replace},
      {"like", 2, &LikeOrGlob<false>},
      {"like", 3, &LikeOrGlob<false>},
      {"glob", 2, &LikeOrGlob<true>},
      {"trim", 2, &TrimSet<3>},
      {"ltrim", 2, &TrimSet<1>},
      {"rtrim", 2, &TrimSet<2>},
      {"printf", -1, &Printf},
      {"format", -1, &Printf},
  };
  // As the library's own: the schema's triggers and views may call them.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const Entry& e : kEntries) {
    const int rc = host.api->create_function(host.db, e.name, e.args, flags, &host, e.f, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  for (const auto& [name, f] : {std::pair{"NOCASE", &NoCaseCollation}, std::pair{"RTRIM", &RTrimCollation}}) {
    const int rc = host.api->create_collation(host.db, name, SQLITE_UTF8, &host, f);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace tp
