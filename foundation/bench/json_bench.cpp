/*
 * Times the JSON writer, the tree parser and the tree-free walk, with nlohmann's own dump as the
 * baseline. A 200-row reply is written under two option sets, with Hash order and the flag on, and
 * with Name order and the flag off. That reply's written text is then parsed and walked. A 4 MB
 * array of empty objects is walked and parsed. Each input is built before its timing loop, so only
 * the call inside the loop is measured.
 */
#include <benchmark/benchmark.h>

#include "foundation/json_census.h"
#include "foundation/json_writer.h"

namespace {

// A query reply of the size the payment pages ask for: 200 rows of 8 fields.
nlohmann::json Reply() {
  // 200 rows, each with seven scalar fields and one nested object.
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
  // The records sit under "records" beside an "info" object.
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
  // The text is made once, outside the loop, so only parsing is timed.
  const std::string text = tp::JsonWrite(Reply(), tp::JsonOrder::Hash, true);
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonParse(text));
}
BENCHMARK(BM_Parse);

// A page's document: the reply above, counted without a tree and read into one.
void BM_WalkReply(benchmark::State& state) {
  const std::string text = tp::JsonWrite(Reply(), tp::JsonOrder::Hash, true);
  const auto count = [](const tp::TJsonPlace&, tp::TJsonKind) { return true; };
  // A limit of 2^30 values and the library depth limit; the callback always returns true, so the
  // walk never stops early.
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonWalk(text, 1u << 30, tp::kJsonMaxDepth, count));
  // Bytes per iteration times iterations gives the walk's throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WalkReply);

// 4 MB of empty objects, as a page may send: counted whole, and read into a tree.
std::string EmptyObjects() {
  std::string text = "[";
  // 1,400,000 "{}," plus the final "{}" make 1,400,001 objects, about 4.2 MB.
  for (int i = 0; i < 1'400'000; ++i) text += "{},";
  return text + "{}]";
}

void BM_WalkEmptyObjects(benchmark::State& state) {
  const std::string text = EmptyObjects();
  const auto count = [](const tp::TJsonPlace&, tp::TJsonKind) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonWalk(text, 1u << 30, tp::kJsonMaxDepth, count));
}
BENCHMARK(BM_WalkEmptyObjects)->Unit(benchmark::kMillisecond);

void BM_ParseEmptyObjects(benchmark::State& state) {
  const std::string text = EmptyObjects();
  for (auto _ : state) benchmark::DoNotOptimize(tp::JsonParse(text));
}
BENCHMARK(BM_ParseEmptyObjects)->Unit(benchmark::kMillisecond);

}  // namespace
