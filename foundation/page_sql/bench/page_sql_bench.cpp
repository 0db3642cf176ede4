// Page SQL on a year of payments, through the pages' own path (SelectToJSON,
// in the pages' worker process, within the page's budget and limits): the
// site's service lookup and heavier reads a page could make of the
// payments, to set the budget above them; one of them also on the
// program's own connection, for the cost of the worker and its limits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDays = 365;
constexpr int kPaymentsPerDay = 500;
constexpr int kPagePayments = kDays * kPaymentsPerDay;
constexpr int kServices = 5000;

struct PageBenchDir {
  std::string path;
  PageBenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tp_pagesqlbench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl + "/";
  }
  ~PageBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void PageBindText(const tp::TSQLite3_API& api, sqlite3_stmt* st, int idx, const std::string& s) {
  api.bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

template <class Bind>
void PageFill(tp::TGConnection& c, const char* sql, int rows, Bind bind) {
  const tp::TSQLite3_API& api = c.DBCDriver().SQLite3_API;
  sqlite3_stmt* st = nullptr;
  if (api.prepare_v2(c.DBConn(), sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  for (int i = 0; i < rows; ++i) {
    bind(api, st, i);
    if (api.step(st) != SQLITE_DONE) std::abort();
    api.reset(st);
  }
  api.finalize(st);
}

std::string Account(int i) { return "9" + std::to_string(160000000 + (i * 7919LL) % 20000); }

// An installation's databases with a year of payments (500 a day, over 400
// services, 20,000 accounts) and a catalogue of 5,000 services; built once.
const std::string& Installation() {
  static PageBenchDir dir;
  static const std::string db = [] {
    tp::InitGlobalVars(dir.path + "Program/", {}, true);
    tp::TLog::GetInstance().SetAppLogPath(dir.path + "Log/");
    const std::string f = tp::GlobalVars().DatabasePath;
    fs::create_directories(f);
    if (!tp::db_schema::CreateInstallDatabases(f)) std::abort();

    tp::TGConnection pay;
    pay.SetDatabase(f + "payments.db");
    pay.Connect();
    pay.ExecSQL("ATTACH DATABASE '" + f + "payments_param.db' AS pp; PRAGMA journal_mode = OFF; "
                "PRAGMA pp.journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;");
    PageFill(pay,
             "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, server_id, "
             "person_id, server_status, price, kkm_receipt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?)",
             kPagePayments, [](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
               const int day = i / kPaymentsPerDay;
               char date[32];
               std::snprintf(date, sizeof date, "2025-%02d-%02d %02d:%02d:%02d", day / 31 % 12 + 1, day % 28 + 1,
                             8 + i % 12, i % 60, (i * 7) % 60);
               const double amount = 10 + (i % 9000) / 10.0;
               PageBindText(api, st, 1, std::to_string(100000000 + i));
               PageBindText(api, st, 2, "r" + std::to_string(i));
               api.bind_int64(st, 3, 100 + i % 400);
               PageBindText(api, st, 4, Account(i));
               PageBindText(api, st, 5, date);
               api.bind_double(st, 6, amount);
               api.bind_double(st, 7, amount);
               api.bind_int64(st, 8, day + 1);
               api.bind_int64(st, 9, 9000000000LL + i);
               api.bind_double(st, 10, amount);
               api.bind_int64(st, 11, i);
             });
    PageFill(pay, "INSERT INTO pp.payments_param VALUES (?, ?, ?, ?)", kPagePayments,
             [](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
               PageBindText(api, st, 1, std::to_string(100000000 + i));
               PageBindText(api, st, 2, "r" + std::to_string(i));
               PageBindText(api, st, 3,
                            "{\"acc\":\"" + Account(i) +
                                "\",\"fio\":\"Иванов Иван Иванович\",\"addr\":\"ул. "
                                "Ленина, д. " +
                                std::to_string(i % 200) + "\"}");
               PageBindText(api, st, 4,
                            "{\"check_param\":{\"service_name\":\"Услуга " + std::to_string(100 + i % 400) +
                                "\",\"amount\":" + std::to_string(10 + (i % 9000) / 10.0) + "}}");
             });
    pay.ExecSQL("COMMIT;");

    tp::TGConnection srv;
    srv.SetDatabase(f + "services.db");
    srv.Connect();
    srv.ExecSQL("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;");
    PageFill(srv, "INSERT INTO services (id, name, full_name, max_amount, enable) VALUES (?, ?, ?, 15000, 1)",
             kServices, [](const tp::TSQLite3_API& api, sqlite3_stmt* st, int i) {
               api.bind_int64(st, 1, i + 1);
               PageBindText(api, st, 2, "Услуга " + std::to_string(i + 1));
               PageBindText(api, st, 3, "ООО Поставщик услуги номер " + std::to_string(i + 1));
             });
    srv.ExecSQL("COMMIT;");
    return f;
  }();
  return db;
}

// One page query per iteration; an error reply ends the run.
void RunPageQuery(benchmark::State& state, const std::string& sql, const std::string& list) {
  Installation();
  for (auto _ : state) {
    const std::string reply = tp::SelectToJSON(sql, list);
    if (reply.find("\"error\":false") == std::string::npos) {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

// What the installed site runs: its service by id.
void BM_PageSiteServiceLookup(benchmark::State& state) {
  RunPageQuery(state, "SELECT id, name, full_name, max_amount FROM services WHERE id = 2345", "services.db");
}

// The year's payments of one account with their parameters.
void BM_PageAccountPaymentsOfTheYear(benchmark::State& state) {
  RunPageQuery(state,
               "SELECT p.id, p.service, p.date_pay, p.amount_pl, pp.acc_param FROM payments p JOIN pp.payments_param "
               "pp ON pp.id = p.id AND pp.receipt = p.receipt WHERE p.acc = '" +
                   Account(4242) + "' ORDER BY p.date_pay DESC",
               "payments.db;payments_param.db=pp");
}

// Totals of the year per service: every payment read.
void BM_PageYearTotalsPerService(benchmark::State& state) {
  RunPageQuery(state,
               "SELECT service, count(*) AS n, sum(amount_pl) AS total FROM payments WHERE date_pay >= '2025-01-01' "
               "AND date_pay < '2026-01-01' GROUP BY service ORDER BY total DESC",
               "payments.db");
}

// The same totals on the program's own connection (no budget, no limits).
void BM_ProgramYearTotalsPerService(benchmark::State& state) {
  tp::TSQLiteDB db(Installation() + "payments.db");
  for (auto _ : state) {
    if (!db.Select("SELECT service, count(*) AS n, sum(amount_pl) AS total FROM payments WHERE date_pay >= "
                   "'2025-01-01' AND date_pay < '2026-01-01' GROUP BY service ORDER BY total DESC") ||
        db.Query().RecordCount() != 400) {
      state.SkipWithError("the program's query failed");
      break;
    }
  }
}

// A search in the payments' parameters of the year: every parameter row read.
void BM_PageParamsSearchOfTheYear(benchmark::State& state) {
  RunPageQuery(state,
               "SELECT count(*) AS n FROM payments_param WHERE acc_param LIKE '%Ленина, д. 17\"%'",
               "payments_param.db");
}

BENCHMARK(BM_PageSiteServiceLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageAccountPaymentsOfTheYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageYearTotalsPerService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramYearTotalsPerService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageParamsSearchOfTheYear)->Unit(benchmark::kMillisecond);

}  // namespace
