// Upload batches for 10,000 waiting payments: the whole run (select, items,
// signs, request text, marking), and its parts one by one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exchange/send_pays_processor.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"
#include "key_fixture.h"
#include "operations/pay_record.h"

namespace {

using nlohmann::json;
// The number of payments seeded, and also the total that every upload run must select before it
// counts as complete.
constexpr int kPayments = 10000;

// An installation with 10,000 waiting payments, their parameters and shifts.
class Payments {
 public:
  // A function-local static, so the 10,000 rows are built once, on first use, and shared by every
  // benchmark in the run.
  static Payments& Get() {
    static Payments p;
    return p;
  }

  // payments.db with [cash] and [param] attached.
  std::unique_ptr<tp::TSQLiteDB> Open() const {
    auto db = std::make_unique<tp::TSQLiteDB>(tp::GlobalVars().PaymentsDB);
    // Attaches the [cash] and [param] databases that the batch selection joins against.
    tp::TSendPaysProcessor::AttachDatabases(*db);
    return db;
  }

  void ResetStatuses(tp::TSQLiteDB& db) const {
    // Puts every payment back to ToSend, so each run or benchmark starts with all 10,000 waiting.
    db.ExecSQL("UPDATE payments SET server_status = ?", {tp::StatusCode(tp::TPayStatus::ToSend)});
  }

 private:
  Payments() {
    namespace fs = std::filesystem;
    // The log's second copy stays inside the installation.
    ::setenv("XDG_DATA_HOME", (inst_.root() + "xdg").c_str(), 1);
    fs::create_directories(tp::GlobalVars().DatabasePath);
    // A client certificate of the usual size: its body enters every sign.
    fs::create_directories(fs::path(tp::GlobalVars().CertFile).parent_path());
    std::ofstream cert(tp::GlobalVars().CertFile);
    cert << "-----BEGIN CERTIFICATE-----\n";
    // 20 lines of 64 letters, 'A' to 'T', between the PEM markers.
    for (int i = 0; i < 20; ++i) cert << std::string(64, static_cast<char>('A' + i)) << "\n";
    cert << "-----END CERTIFICATE-----\n";
    cert.close();
    const std::string app = tp::GlobalVars().AppPath;
    // Runs again with the same app path, now that the certificate file exists. BM_Sign later reads
    // GlobalVars().CertBody.
    tp::InitGlobalVars(app, {}, true);

    tp::db_schema::CreateInstallDatabases(tp::GlobalVars().DatabasePath);
    tp::TSQLiteDB cash(tp::GlobalVars().CashDB);
    // The only shift (id 1), which every seeded payment references through shift_id.
    cash.ExecSQL("INSERT INTO shifts (id, guid, date_open) VALUES (1, '{6F9619FF-8B86-D011-B42D-00C04FC964FF}', "
                 "'2024-05-01 08:00:00');");
    tp::TSQLiteDB param(tp::GlobalVars().PaymentsParamDB);
    tp::TSQLiteDB pays(tp::GlobalVars().PaymentsDB);
    // One transaction per database around all the inserts, committed once after the loop, instead
    // of one commit per row.
    pays.Connect().StartTransaction();
    param.Connect().StartTransaction();
    const std::string acc_param =
        R"({"fio":"Иванов Иван Иванович","address":"ул. Ленина, 1","pay_card_info":{"amount":1234.5,)"
        R"("pan":"4111****1111","ref_num":"123456789012","auth_code":"A1B2C3"}})";
    const std::string receipt_param =
        R"({"lines":["Оплата услуг связи","Лицевой счёт 79001234567"],"tax":0,"receipt_template":"default"})";
    for (int i = 0; i < kPayments; ++i) {
      // Ids run from "{100000000-...}" to "{100009999-...}". The receipt is i % 97, so it ranges
      // over 0 to 96.
      const std::string id = "{" + std::to_string(100000000 + i) + "-0000-0000-0000-000000000000}";
      const std::string receipt = std::to_string(i % 97);
      // Both amounts vary with i % 100, for example i = 150 gives amount_pl 1284.5 and amount_kl
      // 1250.
      pays.ExecSQL(
          "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, "
          "person_id, server_status, price) VALUES (?, ?, 15, '79001234567', '2024-05-01 10:00:00', ?, ?, 1, "
          "7, ?, 0)",
          {id, receipt, 1234.5 + i % 100, 1200.0 + i % 100, tp::StatusCode(tp::TPayStatus::ToSend)});
      param.ExecSQL("INSERT INTO payments_param VALUES (?, ?, ?, ?)", {id, receipt, acc_param, receipt_param});
      // Only even i get an ofd_param row, so 5,000 payments have one and 5,000 do not.
      if (i % 2 == 0)
        param.ExecSQL("INSERT INTO ofd_param VALUES (?, ?, ?)", {id, receipt, R"({"fn":"9999078900001234"})"});
    }
    pays.Connect().Commit();
    param.Connect().Commit();
  }

  tp::test::Installation inst_;
};

// Marks the items of a request as taken, in one statement.
void MarkSent(tp::TSQLiteDB& db, const json& request) {
  // One transaction around one UPDATE per item. Each UPDATE sets a payment to Accepted by matching
  // both its id and its receipt.
  db.Connect().StartTransaction();
  for (const auto& item : request["pays"])
    db.ExecSQL(
        "UPDATE payments SET server_status = ? WHERE id = ? AND receipt = ?",
        {tp::StatusCode(tp::TPayStatus::Accepted), item["id"].get<std::string>(), item["receipt"].get<std::string>()});
  db.Connect().Commit();
}

// The whole upload of 10,000 payments in batches; items per second.
void BM_UploadAllInBatches(benchmark::State& state) {
  Payments& p = Payments::Get();
  auto db = p.Open();
  // The batch size comes from Arg(10) or Arg(100).
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Resetting the statuses and building the worker are kept out of the measured time.
    state.PauseTiming();
    p.ResetStatuses(*db);
    tp::TSendPaysProcessor worker(0);
    state.ResumeTiming();
    int sent = 0;
    // Marking each batch as Accepted lets the next selection move on to payments still waiting.
    // With batch 100 this takes 100 passes.
    while (sent < kPayments) {
      worker.GetAcceptedPays(*db, batch);
      benchmark::DoNotOptimize(tp::JsonWrite(worker.Request(), tp::JsonOrder::Name, true));
      MarkSent(*db, worker.Request());
      sent += worker.SendedPaysCount();
      // An empty batch ends the loop, so a selection that stops returning rows cannot spin
      // forever. The shortfall is then reported below.
      if (worker.SendedPaysCount() == 0) break;
    }
    if (sent != kPayments) state.SkipWithError("not every payment was selected");
  }
  // Counts all 10,000 payments per iteration, so the rate is reported as payments per second.
  state.SetItemsProcessed(state.iterations() * kPayments);
}
BENCHMARK(BM_UploadAllInBatches)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Parts of one batch, per payment.

// SQL: the selection of a batch with its joins, rows fetched.
void BM_SqlSelectBatch(benchmark::State& state) {
  auto db = Payments::Get().Open();
  Payments::Get().ResetStatuses(*db);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Nothing is marked between iterations, so each iteration selects and fetches the same batch
    // again.
    db->Select(tp::TSendPaysProcessor::AcceptedPaysSQL(), {static_cast<std::int64_t>(batch)});
    benchmark::DoNotOptimize(db->Query().RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SqlSelectBatch)->Arg(10)->Arg(100);

// SQL: marking a batch as taken.
void BM_SqlMarkBatch(benchmark::State& state) {
  auto db = Payments::Get().Open();
  Payments::Get().ResetStatuses(*db);
  tp::TSendPaysProcessor worker(0);
  // The request is built once. Every iteration then re-marks the same rows as Accepted.
  worker.GetAcceptedPays(*db, static_cast<int>(state.range(0)));
  const json request = worker.Request();
  for (auto _ : state) MarkSent(*db, request);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqlMarkBatch)->Arg(10)->Arg(100);

// Select, items and signs of one batch (the worker's step).
void BM_BuildBatch(benchmark::State& state) {
  auto db = Payments::Get().Open();
  Payments::Get().ResetStatuses(*db);
  tp::TSendPaysProcessor worker(0);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The worker's full step runs repeatedly without marking, so it builds the same payments each
    // time.
    worker.GetAcceptedPays(*db, batch);
    benchmark::DoNotOptimize(worker.Request());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BuildBatch)->Arg(10)->Arg(100);

// Signing: one MD5 over the key fields and the certificate body.
void BM_Sign(benchmark::State& state) {
  // Called only so the installation, including the certificate, exists before CertBody is read.
  Payments::Get();
  const std::string& body = tp::GlobalVars().CertBody;
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter gives each call a different id, so no two signed inputs are the same.
    benchmark::DoNotOptimize(tp::TSendPaysProcessor::PaySign("{" + std::to_string(n++) + "}", "12", "79001234567",
                                                             1234.5, "2024-05-01 10:00:00",
                                                             "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", body));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

// JSON: the request text of a batch.
void BM_JsonRequestText(benchmark::State& state) {
  auto db = Payments::Get().Open();
  Payments::Get().ResetStatuses(*db);
  tp::TSendPaysProcessor worker(0);
  worker.GetAcceptedPays(*db, static_cast<int>(state.range(0)));
  const json request = worker.Request();
  // Only the text writing is timed. The request was selected and built once, outside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonWrite(request, tp::JsonOrder::Name, true));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonRequestText)->Arg(10)->Arg(100);

}  // namespace
