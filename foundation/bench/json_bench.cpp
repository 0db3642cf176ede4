#include <benchmark/benchmark.h>

#include "foundation/json_writer.h"

namespace {

// A query reply of the size the payment pages ask for: 200 rows of 8 fields.
nlohmann::json Reply() {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    records.push_back({{"id", i},
                       {"service_id", 1000 + i},
                       {"name", "Оплата услуг связи"},
                       {"account", "408"},
                       {"sum", 1234.5 + i},
                       {"fee", 12.35},
                       {"date_time", 1577869200000 + i},
                       {"params_json", {{"phone", "9001234567"}, {"comment", "тест"}}}});
  }
  return {{"info", {{"error", false}, {"msg", "Ok"}}}, {"records", records}};
}

void BM_WriteHashEscaped(benchmark::State& state) {
  const nlohmann::json v = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonWrite(v, tp::JsonOrder::Hash, true));
}
BENCHMARK(BM_WriteHashEscaped);

void BM_WriteNameKept(benchmark::State& state) {
  const nlohmann::json v = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonWrite(v, tp::JsonOrder::Name, false));
}
BENCHMARK(BM_WriteNameKept);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json v = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(BM_NlohmannDump);

void BM_Parse(benchmark::State& state) {
  const std::string text = tp::JsonWrite(Reply(), tp::JsonOrder::Hash, true);
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonParse(text));
}
BENCHMARK(BM_Parse);

}  // namespace
