#pragma once
// Waiting for send passes of the Printgate plug-in's queue from outside it:
// a receipt laid straight into its queue file goes only with a send pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_db.h"

namespace tp::test {

// Requests (from the `from`-th on) that carried the queue's receipt `id`.
inline std::size_t QueueDeliveries(const std::vector<nlohmann::json>& requests, const std::string& id,
                                   std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < requests.size(); ++i) {
    for (const auto& d : requests[i].value("receipts", nlohmann::json::array()))
      if (d.value("point_work_id", "") == id) ++n;
    if (requests[i].value("point_work_id", "") == id) ++n;
  }
  return n;
}

// The receipts SendPassesRan lays into the queue: the server's desk gets
// each (no sale and no return: it opens no receipt of a type).
inline constexpr std::size_t kPassReceipts = 2;

// Send passes of the queue in `queue_db` ran since this call: a receipt laid
// into the queue is delivered by a pass, then a second one, laid once the
// first was delivered, by a later pass, so the first one's pass had ended
// too, and the queue kept each one's answer. `seq` numbers the receipts of a
// test. The limit only catches a hang.
inline ::testing::AssertionResult SendPassesRan(const std::string& queue_db,
                                                const std::function<std::vector<nlohmann::json>()>& requests,
                                                int& seq) {
  for (std::size_t i = 0; i < kPassReceipts; ++i) {
    const std::string id = "PASS" + std::to_string(++seq);
    const nlohmann::json commands{
        {"type", "print_receipt"},
        {"commands",
         {{{"func", "RegisterOperation"}, {"params", {{"name", "Связь"}, {"price", 1}, {"quantity", 1}}}},
          {{"func", "CloseCheck"}, {"params", {{"amount", 1}}}}}}};
    TSQLiteDB db(queue_db);
    if (!db.ExecSQL("INSERT INTO [receipts] ([id], [commands], [status]) VALUES (?, ?, 0)", {id, commands.dump()}))
      return ::testing::AssertionFailure() << "not laid into the queue: " << db.LastError();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (QueueDeliveries(requests(), id) == 0) {
      if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << "no send pass took " << id;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Delivered is not yet taken: the queue keeps the server's answer (1: taken,
    // 3: taken with its print, 4: printed) before anything counts it as taken.
    for (;;) {
      if (!db.Select("SELECT [status] FROM [receipts] WHERE [id] = ?", {id}))
        return ::testing::AssertionFailure() << "queue not read: " << db.LastError();
      const auto status = db.Query().Fields(0).AsInteger();
      if (status == 1 || status == 3 || status == 4) break;
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "the queue never kept the answer for " << id << " (status " << status
                                             << ")";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tp::test
