// The monthly split of 1,000,000 payments (with their parameters) over
// twelve months: the archive thread's work against a hand-written SQL
// baseline doing the same moves (attach, INSERT ... SELECT, DELETE, one
// transaction per month, VACUUM at the end), in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_query.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

// Payment rows in the template; Verify expects two of the twelve months to stay, about 166,666
// rows.
constexpr int kSplitPayments = 1000000;
constexpr int kMonths = 12;
// 12 × 30 gives 360 shifts, and each shift gets 20 cash rows, so 7,200 cash rows in all.
constexpr int kShiftsPerMonth = 30;
constexpr int kCashPerShift = 20;
// The files copied from the template for every run and, in the hand-written baseline, vacuumed at
// its end.
const char* const kFiles[] = {"cash.db", "payments.db", "payments_param.db"};

// A folder removed when the run ends.
struct SplitBenchDir {
  std::string path;
  SplitBenchDir() {
    // mkdtemp fills the XXXXXX in place inside the string's buffer, and the run aborts if no
    // folder can be made.
    std::string tmpl = (fs::temp_directory_path() / "tp_splitbench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    // The trailing slash lets callers append file and folder names directly.
    path = tmpl + "/";
  }
  ~SplitBenchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path, ec);
  }
};

SplitBenchDir& Dir() {
  // A function-local static is made on first use and destroyed at exit, so the folder and
  // everything built in it go away then.
  static SplitBenchDir dir;
  return dir;
}

// Date text in the month `offset` months from now; the hour is day % 24 and the minute day % 60.
// Callers pass days 1..28, so the date exists in every month, e.g. offset -11, day 5 gives
// "YYYY-MM-05 05:05:00".
std::string MonthDate(int offset, int day) {
  int y, m;
  tp::DecodeYearMonth(tp::IncMonth(tp::NowDateTime(), offset), y, m);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:00", y, m, day, day % 24, day % 60);
  return buf;
}

// Runs `sql` once per row through one prepared statement; `bind` fills the row.
template <class Bind>
void SplitFill(tp::TGConnection& c, const char* sql, int rows, Bind bind) {
  const tp::TSQLite3_API& api = c.DBCDriver().SQLite3_API;
  sqlite3_stmt* st = nullptr;
  // One statement prepared for all rows; any prepare error, or a step that is not SQLITE_DONE,
  // aborts the run.
  if (api.prepare_v2(c.DBConn(), sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  for (int i = 0; i < rows; ++i) {
    bind(api, st, i);
    if (api.step(st) != SQLITE_DONE) std::abort();
    // Reset makes the statement reusable for the next row; `bind` sets every parameter again each
    // time.
    api.reset(st);
  }
  api.finalize(st);
}

void SplitBindText(const tp::TSQLite3_API& api, sqlite3_stmt* st, int idx, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the text, since callers pass temporary strings.
  api.bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The working files of an installation, built once: twelve months of shifts
// ending with the current month, the payments spread evenly over them.
const std::string& Template() {
  // An immediately called lambda initialises the static, so the template is built once, on the
  // first call, and later calls reuse it.
  static const std::string folder = [] {
    const std::string f = Dir().path + "template/";
    tp::TLog::GetInstance().SetAppLogPath(Dir().path + "Log/");
    if (!tp::db_schema::CreateInstallDatabases(f)) std::abort();
    constexpr int shifts = kMonths * kShiftsPerMonth;
    std::vector<std::string> dates;
    // Shift s falls in month offset s / 30 − 11 on day s % 28 + 1: shifts 0–29 are eleven months
    // back and 330–359 are in the current month; s = 31 gives offset −10, day 4.
    for (int s = 0; s < shifts; ++s) dates.push_back(MonthDate(s / kShiftsPerMonth - (kMonths - 1), s % 28 + 1));

    tp::TGConnection cash;
    cash.SetDatabase(f + "cash.db");
    cash.Connect();
    // No journal, no sync and a single transaction keep the bulk load fast; a crash would only
    // lose this scratch template.
    cash.ExecSQL("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;");
    cash.ExecSQL("INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Карта', 0)");
    // Shift ids run 1..360 in date order, which the baseline relies on when it takes MIN(id) and
    // MAX(id) per month.
    SplitFill(cash, "INSERT INTO shifts (id, guid, date_open, closed) VALUES (?, ?, ?, 1)", shifts,
              [&](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
                api.bind_int64(st, 1, i + 1);
                SplitBindText(api, st, 2, "{guid-" + std::to_string(i) + "}");
                SplitBindText(api, st, 3, dates[i]);
              });
    SplitFill(cash, "INSERT INTO cash (shift_id, date_cash, amount, account) VALUES (?, ?, ?, '408')",
              shifts * kCashPerShift, [&](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
                // Cash row i belongs to shift i / 20 + 1 and takes that shift's date; amounts are
                // (i % 5000) / 100, within 0..49.99.
                api.bind_int64(st, 1, i / kCashPerShift + 1);
                SplitBindText(api, st, 2, dates[i / kCashPerShift]);
                api.bind_double(st, 3, (i % 5000) / 100.0);
              });
    cash.ExecSQL("COMMIT;");

    tp::TGConnection pay;
    pay.SetDatabase(f + "payments.db");
    pay.Connect();
    // Attaching the param file as pp lets one connection and one transaction fill both payment
    // files.
    pay.ExecSQL("ATTACH DATABASE '" + f + "payments_param.db' AS pp; PRAGMA journal_mode = OFF; "
                "PRAGMA pp.journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;");
    pay.ExecSQL("INSERT INTO payments_statuses (status, description, is_final) VALUES (0, 'Новый', 0), (1, 'Проведён', 1)");
    SplitFill(pay,
              "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, server_id, "
              "person_id, server_status, price, kkm_receipt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?)",
              kSplitPayments, [&](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
                // Spreads payments evenly, about 2,778 per shift: i = 500,000 gives 500,000 × 360
                // / 1,000,000 = 180, a shift five months back.
                const int shift = static_cast<int>(static_cast<long long>(i) * shifts / kSplitPayments);
                const double amount = 10 + (i % 9000) / 10.0;
                SplitBindText(api, st, 1, std::to_string(100000000 + i));
                // Receipt is i / 2, so each pair of payments shares a receipt; kkm_receipt at
                // index 11 uses the same value.
                SplitBindText(api, st, 2, "r" + std::to_string(i / 2));
                api.bind_int64(st, 3, 100 + i % 400);
                SplitBindText(api, st, 4, "9" + std::to_string(160000000 + (i * 7919LL) % 9999999));
                SplitBindText(api, st, 5, dates[shift]);
                api.bind_double(st, 6, amount);
                api.bind_double(st, 7, amount);
                // shift_id is shift + 1, matching the 1-based ids written to the shifts table.
                api.bind_int64(st, 8, shift + 1);
                api.bind_int64(st, 9, 9000000000LL + i);
                api.bind_double(st, 10, amount);
                api.bind_int64(st, 11, i / 2);
              });
    // Each param row carries the id and receipt of payment i, the pair the chain links these
    // tables by.
    SplitFill(pay, "INSERT INTO pp.payments_param VALUES (?, ?, ?, '{}')", kSplitPayments,
              [&](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
                SplitBindText(api, st, 1, std::to_string(100000000 + i));
                SplitBindText(api, st, 2, "r" + std::to_string(i / 2));
                SplitBindText(api, st, 3, "{\"acc\":\"" + std::to_string(i) + "\"}");
              });
    pay.ExecSQL("COMMIT;");
    return f;
  }();
  return folder;
}

// A fresh copy of the working files; any archives of an earlier run are gone.
std::string FreshCopy(const std::string& name) {
  // Removing the folder first also drops the Backup archives of an earlier run, and copy_file does
  // not overwrite files that already exist.
  const std::string dst = Dir().path + name + "/";
  std::error_code ec;
  fs::remove_all(dst, ec);
  fs::create_directories(dst);
  for (const char* f : kFiles) fs::copy_file(Template() + f, dst + f);
  return dst;
}

// The chain as the start-up routine builds it.
std::unique_ptr<tp::TDBSplitManager> Chain(const std::string& folder) {
  // The date one month back is passed here; Verify then expects only the current and previous
  // months to stay in the working files.
  auto m = std::make_unique<tp::TDBSplitManager>(folder + "cash.db", "shifts", "shift_id", "", folder,
                                                 tp::IncMonth(tp::NowDateTime(), -1), 0);
  m->SetTable("shifts", "date_open");
  m->AddDependedDB(folder + "payments.db", "payments", "[shift_id]");
  // payments_param is tied to payments.db by [id] and [receipt], not to cash.db directly.
  m->AddDependedDBToDB(folder + "payments.db", folder + "payments_param.db", "payments_param", "[id], [receipt]");
  return m;
}

void Verify(benchmark::State& state, const std::string& folder) {
  tp::TSQLiteDB p(folder + "payments.db");
  p.Select("SELECT COUNT(*) FROM payments");
  const auto left = p.Query().Fields(0).AsInteger();
  // The current and the previous month stay.
  const auto expected = static_cast<std::int64_t>(kSplitPayments) * 2 / kMonths;
  if (left < expected - kSplitPayments / 100 || left > expected + kSplitPayments / 100)
    state.SkipWithError(("payments left: " + std::to_string(left)).c_str());
  // The counter is reported even when the count falls out of range.
  state.counters["left"] = static_cast<double>(left);
}

// The archive thread's work: the split of every old month and the VACUUM.
void BM_SplitArchiveThread(benchmark::State& state) {
  // Only Execute is timed. The copy and chain build happen while paused, and the manager is
  // destroyed and the result checked while paused too, so its teardown does not count.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = FreshCopy("ours");
    auto manager = Chain(folder);
    state.ResumeTiming();
    manager->Execute();
    state.PauseTiming();
    manager.reset();
    Verify(state, folder);
    state.ResumeTiming();
  }
}

// Building the chain as the start-up routine does (integrity check of each file included).
void BM_SplitChainOpen(benchmark::State& state) {
  // Times only building the chain; the fresh copy is made while paused.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = FreshCopy("open");
    state.ResumeTiming();
    auto manager = Chain(folder);
    benchmark::DoNotOptimize(manager.get());
  }
}

void Exec(tp::TGConnection& c, const std::string& sql) { c.ExecSQL(sql); }

// The rows of a select, each as its column texts.
std::vector<std::vector<std::string>> SplitSelect(tp::TGConnection& c, const std::string& sql) {
  // Every column of every row is read back as text; used for the sqlite_master SQL and for the
  // month ranges.
  tp::TGQuery q;
  q.SetDatabase(&c);
  q.SetSQL(sql);
  q.Open();
  std::vector<std::vector<std::string>> rows;
  for (; !q.Eof(); q.Next()) {
    rows.emplace_back();
    for (int i = 0; i < q.FieldCount(); ++i) rows.back().push_back(q.Fields(i).AsString());
  }
  return rows;
}

std::string CreateIn(tp::TGConnection& c, const std::string& schema, const std::string& table,
                     const std::string& source) {
  // Takes the stored CREATE TABLE text of `table` from the `source` schema, first row and first
  // column.
  const std::string sql = SplitSelect(
      c, "SELECT sql FROM " + source + ".sqlite_master WHERE type = 'table' AND name = '" + table + "'")[0][0];
  // Keeps the text from the first '['. For example "CREATE TABLE [cash] (...)" becomes "CREATE
  // TABLE IF NOT EXISTS ac.[cash] (...);".
  return "CREATE TABLE IF NOT EXISTS " + schema + "." + sql.substr(sql.find('[')) + ";";
}

// The same moves written by hand.
void BM_SplitHandWrittenSQL(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = FreshCopy("baseline");
    state.ResumeTiming();
    {
      tp::TGConnection c;
      c.SetDatabase(folder + "cash.db");
      c.Connect();
      // With both payment files attached to the cash connection, each month's transaction spans
      // all three working files.
      Exec(c, "ATTACH DATABASE '" + folder + "payments.db' AS p; ATTACH DATABASE '" + folder +
                  "payments_param.db' AS pp;");
      int y, m;
      tp::DecodeYearMonth(tp::IncMonth(tp::NowDateTime(), -1), y, m);
      char bound[16];
      // Bound "YYYY-MM-00" for the previous month: day 00 sorts before every real day, so `<`
      // selects only months before it. That is ten months, leaving two.
      std::snprintf(bound, sizeof bound, "%04d-%02d-00", y, m);
      const auto months = SplitSelect(
          c, std::string("SELECT strftime('%Y%m', date_open), MIN(id), MAX(id) FROM shifts WHERE date_open < '") +
                 bound + "' GROUP BY 1 ORDER BY 1");
      for (const auto& month : months) {
        const std::string ym = month[0], lo = month[1], hi = month[2];
        // Each old month gets Backup/YYYYMM/ holding three archive files named after the working
        // files plus the month key.
        const std::string dir = folder + "Backup/" + ym + "/";
        fs::create_directories(dir);
        Exec(c, "ATTACH DATABASE '" + dir + "cash" + ym + ".db' AS ac; ATTACH DATABASE '" + dir + "payments" + ym +
                    ".db' AS ap; ATTACH DATABASE '" + dir + "payments_param" + ym + ".db' AS app;");
        std::string create;
        for (const char* t : {"shifts", "cash", "encash", "shifts_amount", "cash_means", "cash_operation_type",
                              "encash_type", "encash_send_to", "amount_changes"})
          create += CreateIn(c, "ac", t, "main");
        create += CreateIn(c, "ap", "payments", "p") + CreateIn(c, "ap", "payments_statuses", "p");
        create += CreateIn(c, "app", "payments_param", "pp") + CreateIn(c, "app", "ofd_param", "pp");
        Exec(c, create);
        // Shifts move by id range. Their child rows move if their shift_id is now in ac.shifts.
        // Params move if their (id, receipt) pair is in ap.payments.
        const std::string range = " WHERE id BETWEEN " + lo + " AND " + hi;
        const std::string of_shifts = " WHERE shift_id IN (SELECT id FROM ac.shifts)";
        const std::string of_payments = " WHERE (id, receipt) IN (SELECT id, receipt FROM ap.payments)";
        // Order matters: shifts go first so the later subqueries find them in ac.shifts, and
        // payments go before params, which are chosen from ap.payments. Lookup tables are copied
        // but not deleted.
        Exec(c,
             "BEGIN;"
             "INSERT INTO ac.shifts SELECT * FROM main.shifts" + range + "; DELETE FROM main.shifts" + range + ";"
             "INSERT INTO ac.cash SELECT * FROM main.cash" + of_shifts + "; DELETE FROM main.cash" + of_shifts + ";"
             "INSERT INTO ac.encash SELECT * FROM main.encash" + of_shifts + "; DELETE FROM main.encash" + of_shifts + ";"
             "INSERT INTO ac.shifts_amount SELECT * FROM main.shifts_amount" + of_shifts +
             "; DELETE FROM main.shifts_amount" + of_shifts + ";"
             "INSERT INTO ac.cash_means SELECT * FROM main.cash_means;"
             "INSERT INTO ac.cash_operation_type SELECT * FROM main.cash_operation_type;"
             "INSERT INTO ap.payments SELECT * FROM p.payments" + of_shifts + "; DELETE FROM p.payments" + of_shifts + ";"
             "INSERT INTO ap.payments_statuses SELECT * FROM p.payments_statuses;"
             "INSERT INTO app.payments_param SELECT * FROM pp.payments_param" + of_payments +
             "; DELETE FROM pp.payments_param" + of_payments + ";"
             "INSERT INTO app.ofd_param SELECT * FROM pp.ofd_param" + of_payments +
             "; DELETE FROM pp.ofd_param" + of_payments + ";"
             "COMMIT;");
        // Detaching frees the names ac, ap and app for the next month's attach.
        Exec(c, "DETACH DATABASE ac; DETACH DATABASE ap; DETACH DATABASE app;");
      }
    }
    // The cash connection closed at the end of the block above. Each file is then vacuumed through
    // its own connection, inside the timing.
    for (const char* f : kFiles) {
      tp::TGConnection v;
      v.SetDatabase(folder + f);
      v.Connect();
      Exec(v, "VACUUM");
    }
    state.PauseTiming();
    Verify(state, folder);
    state.ResumeTiming();
  }
}

// One iteration per repetition and three repetitions, since every iteration does a full
// million-row split.
BENCHMARK(BM_SplitHandWrittenSQL)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SplitArchiveThread)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SplitChainOpen)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
