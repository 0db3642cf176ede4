// 100,000 rows of mixed column types read through Select and through the
// bare library calls, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <string>

#include "foundation/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100000;
// All seven columns in table order; ReadBare and ReadDataset both index them 0..6.
const char* kSelect = "SELECT id, acc, amount, date_pay, note, server_id, paid FROM bench";

// A folder removed when the run ends.
struct SQLiteBenchDir {
  std::string path;
  SQLiteBenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tp_sqlbench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    // The trailing slash lets BenchFile append the file name directly.
    path = tmpl + "/";
  }
  ~SQLiteBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The bench database, built once per run.
const std::string& BenchFile() {
  // Both statics are made on the first call and kept for the run; the folder is removed at exit.
  static SQLiteBenchDir dir;
  static const std::string file = [] {
    const std::string f = dir.path + "bench.db";
    tp::TGConnection c;
    c.SetDatabase(f);
    c.Connect();
    c.ExecSQL(
        "CREATE TABLE bench (id INTEGER, acc VARCHAR(50), amount DECIMAL(18,2), date_pay TIMESTAMP, note TEXT,"
        " server_id BIGINT, paid BOOLEAN)");
    // A single transaction around the 100,000 inserts.
    c.StartTransaction();
    for (int i = 0; i < kRows; ++i) {
      char date[32];
      // Month i % 12 + 1 and day i % 28 + 1 always give a valid date, e.g. i = 13 gives
      // "2024-02-14 13:13:31".
      std::snprintf(date, sizeof date, "2024-%02d-%02d %02d:%02d:%02d", i % 12 + 1, i % 28 + 1, i % 24, i % 60,
                    (i * 7) % 60);
      c.ExecSQL("INSERT INTO bench VALUES (?, ?, ?, ?, ?, ?, ?)",
                {std::int64_t{i}, "40817810" + std::to_string(1000000 + i), (i % 10000) / 100.0, std::string(date),
                 i % 3 == 0 ? tp::TSQLParam{nullptr} : tp::TSQLParam{"Оплата услуг связи, квитанция " + std::to_string(i)},
                 std::int64_t{9000000000LL + i}, std::int64_t{i % 2}});
    }
    c.Commit();
    tp::TRecords warm;  // every page read once before the first measurement
    c.FetchAll(kSelect, warm);
    return f;
  }();
  return file;
}

// Every column of every row into a string, an integer or a double.
void ReadBare(benchmark::State& state, const tp::TSQLite3_API& api, sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  api.prepare_v2(db, kSelect, -1, &st, nullptr);
  std::int64_t rows = 0;
  while (api.step(st) == SQLITE_ROW) {
    std::int64_t id = api.column_int64(st, 0);
    // Text is fetched before its byte count, so the count is that of the text returned.
    std::string acc(reinterpret_cast<const char*>(api.column_text(st, 1)), api.column_bytes(st, 1));
    double amount = api.column_double(st, 2);
    std::string date(reinterpret_cast<const char*>(api.column_text(st, 3)), api.column_bytes(st, 3));
    const unsigned char* n = api.column_text(st, 4);
    // A NULL note gives a null pointer, which becomes an empty string.
    std::string note = n ? std::string(reinterpret_cast<const char*>(n), api.column_bytes(st, 4)) : std::string();
    std::int64_t server_id = api.column_int64(st, 5);
    std::int64_t paid = api.column_int64(st, 6);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(acc);
    benchmark::DoNotOptimize(amount);
    benchmark::DoNotOptimize(date);
    benchmark::DoNotOptimize(note);
    benchmark::DoNotOptimize(server_id);
    benchmark::DoNotOptimize(paid);
    ++rows;
  }
  api.finalize(st);
  // Any other row count marks the benchmark as errored.
  if (rows != kRows) state.SkipWithError("wrong row count");
}

// Every field of every row through the dataset.
void ReadDataset(tp::TGQuery& q) {
  // The field references are taken once and read for every row as q moves.
  tp::TField& id = q.Fields(0);
  tp::TField& acc = q.Fields(1);
  tp::TField& amount = q.Fields(2);
  tp::TField& date = q.Fields(3);
  tp::TField& note = q.Fields(4);
  tp::TField& server_id = q.Fields(5);
  tp::TField& paid = q.Fields(6);
  for (; !q.Eof(); q.Next()) {
    benchmark::DoNotOptimize(id.AsInteger());
    benchmark::DoNotOptimize(acc.AsString());
    benchmark::DoNotOptimize(amount.AsFloat());
    benchmark::DoNotOptimize(date.AsDateTime());
    benchmark::DoNotOptimize(note.AsString());
    benchmark::DoNotOptimize(server_id.AsLargeInt());
    benchmark::DoNotOptimize(paid.AsBoolean());
  }
}

// True only if the select succeeds and the dataset holds all 100,000 rows.
bool SelectAll(tp::TSQLiteDB& db) { return db.Select(kSelect) && db.Query().RecordCount() == kRows; }

// One connection or one TSQLiteDB for the whole run.
void BM_SQLiteBareApi(benchmark::State& state) {
  tp::TGConnection conn;  // only for the bound entry points and the handle
  conn.SetDatabase(BenchFile());
  conn.Connect();
  for (auto _ : state) ReadBare(state, conn.DBCDriver().SQLite3_API, conn.DBConn());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLiteSelect(benchmark::State& state) {
  tp::TSQLiteDB db(BenchFile());
  for (auto _ : state) {
    if (!SelectAll(db)) state.SkipWithError("select failed");
    // ClobberMemory keeps the select's result from being treated as unused.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLiteSelectAndRead(benchmark::State& state) {
  tp::TSQLiteDB db(BenchFile());
  for (auto _ : state) {
    if (!SelectAll(db)) state.SkipWithError("select failed");
    ReadDataset(db.Query());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A new connection or TSQLiteDB for every query, as the program uses them.
void BM_SQLiteBareApiOneShot(benchmark::State& state) {
  for (auto _ : state) {
    tp::TGConnection conn;
    conn.SetDatabase(BenchFile());
    conn.Connect();
    ReadBare(state, conn.DBCDriver().SQLite3_API, conn.DBConn());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLiteSelectAndReadOneShot(benchmark::State& state) {
  for (auto _ : state) {
    tp::TSQLiteDB db(BenchFile());
    if (!SelectAll(db)) state.SkipWithError("select failed");
    ReadDataset(db.Query());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SQLiteBareApi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSelectAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteBareApiOneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSelectAndReadOneShot)->Unit(benchmark::kMillisecond);

// The select runs once, outside the timing; each iteration only rewinds with First and reads every
// row.
void BM_SQLiteReadOnly(benchmark::State& state) {
  tp::TSQLiteDB db(BenchFile());
  SelectAll(db);
  for (auto _ : state) {
    db.Query().First();
    ReadDataset(db.Query());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SQLiteReadOnly)->Unit(benchmark::kMillisecond);

// Bare and Select + read one after the other in each iteration, so that a
// busy machine slows both alike; reports both times and their ratio.
// Argument 0: one connection and one TSQLiteDB for the run; 1: new ones for
// every query.
void BM_SQLitePaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Argument 0 reuses one connection and one TSQLiteDB for the run; 1 opens new ones inside each
  // iteration.
  const bool one_shot = state.range(0) != 0;
  tp::TGConnection conn;
  conn.SetDatabase(BenchFile());
  conn.Connect();
  // The kept TSQLiteDB exists only for argument 0.
  std::unique_ptr<tp::TSQLiteDB> kept = one_shot ? nullptr : std::make_unique<tp::TSQLiteDB>(BenchFile());
  Clock::duration bare{}, ours{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (one_shot) {
      tp::TGConnection c;
      c.SetDatabase(BenchFile());
      c.Connect();
      ReadBare(state, c.DBCDriver().SQLite3_API, c.DBConn());
    } else {
      ReadBare(state, conn.DBCDriver().SQLite3_API, conn.DBConn());
    }
    const auto t1 = Clock::now();
    if (one_shot) {
      tp::TSQLiteDB db(BenchFile());
      if (!SelectAll(db)) state.SkipWithError("select failed");
      ReadDataset(db.Query());
    } else {
      if (!SelectAll(*kept)) state.SkipWithError("select failed");
      ReadDataset(kept->Query());
    }
    const auto t2 = Clock::now();
    // The two phases are summed separately, and the counters report their mean per iteration.
    bare += t1 - t0;
    ours += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["select_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  // Select time over bare time: bare 40 ms and select 60 ms give 1.5, so values above 1 mean the
  // dataset path is slower.
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(bare).count();
}
// One run for each argument, so both modes appear side by side.
BENCHMARK(BM_SQLitePaired)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
