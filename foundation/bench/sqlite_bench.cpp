// 100,000 rows of mixed column types read through Select and through the
// bare library calls, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100000;
const char* kSelect = "SELECT id, acc, amount, date_pay, note, server_id, paid FROM bench";

// A folder removed when the run ends.
struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tp_sqlbench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl + "/";
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The bench database, built once per run.
const std::string& BenchFile() {
  static BenchDir dir;
  static const std::string file = [] {
    const std::string f = dir.path + "bench.db";
    tp::TGConnection c;
    c.SetDatabase(f);
    c.Connect();
    c.ExecSQL(
        "CREATE TABLE bench (id INTEGER, acc VARCHAR(50), amount DECIMAL(18,2), date_pay TIMESTAMP, note TEXT,"
        " server_id BIGINT, paid BOOLEAN)");
    c.StartTransaction();
    for (int i = 0; i < kRows; ++i) {
      char date[32];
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

void BM_SQLiteBareApi(benchmark::State& state) {
  tp::TGConnection conn;  // only for the bound entry points and the handle
  conn.SetDatabase(BenchFile());
  conn.Connect();
  const tp::TSQLite3_API& api = conn.DBCDriver().SQLite3_API;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    api.prepare_v2(conn.DBConn(), kSelect, -1, &st, nullptr);
    std::int64_t rows = 0;
    while (api.step(st) == SQLITE_ROW) {
      std::int64_t id = api.column_int64(st, 0);
      std::string acc(reinterpret_cast<const char*>(api.column_text(st, 1)), api.column_bytes(st, 1));
      double amount = api.column_double(st, 2);
      std::string date(reinterpret_cast<const char*>(api.column_text(st, 3)), api.column_bytes(st, 3));
      const unsigned char* n = api.column_text(st, 4);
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
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

struct Opened {
  tp::TSQLiteDB db{BenchFile()};
  tp::TGQuery& query = db.Query();
  bool Select() { return db.Select(kSelect) && query.RecordCount() == kRows; }
};

// Select alone: the whole result into the row store.
void BM_SQLiteSelect(benchmark::State& state) {
  Opened db;
  for (auto _ : state) {
    if (!db.Select()) state.SkipWithError("select failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Select, then every field of every row read through the dataset.
void BM_SQLiteSelectAndRead(benchmark::State& state) {
  Opened db;
  for (auto _ : state) {
    if (!db.Select()) state.SkipWithError("select failed");
    tp::TGQuery& q = db.query;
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
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SQLiteBareApi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSelectAndRead)->Unit(benchmark::kMillisecond);

}  // namespace

