#pragma once
// The states of a receipt in the queue, as stored in [receipts].[status] of
// "Printgate.db". The numbers are what the files hold: never renumber.
//
// A receipt the server refuses is new again and goes again, however often
// it is refused. An earlier form of the queue gave such receipts up and
// answered the desk that no receipt stood under their numbers, so the desk
// may have taken their payments again on new receipts: a given-up row is
// held, never sent and told to the cashier until the cashier, after
// checking the desk's payments, settles it: sent now (new again) or not sent.
#include <concepts>
#include <cstdint>
#include <string>

namespace tp::printgate {

enum class TReceiptStatus : int {
  NotSent = -3,   // given up, then settled by the cashier not to be sent; kept for the record until its days pass
  GivenUp = -2,   // given up after refusals by an earlier form of the queue: held, never sent, told to the cashier
  Invalid = -1,   // no id, no valid document or no work id to fetch by: never sent or fetched again
  New = 0,        // not yet accepted by the server: the send pass takes it
  Accepted = 1,   // accepted by the server, no rendered receipt yet
  Processed = 2,  // processed by the server: the rendered receipt is to be fetched
  Rendered = 3,   // rendered receipt stored, to be printed
  Printed = 4,    // printed
  Held = 5,       // closed into the open packet: waits until the packet is closed
  InFlight = 6,   // being sent: until the server's answer is stored
};

// The stored number, for binding and for comparing a row's [status].
constexpr std::int64_t Stored(TReceiptStatus s) { return static_cast<std::int64_t>(s); }

// States as SQL text: "3", or "1, 2, 3, 4" for an IN list.
template <std::same_as<TReceiptStatus>... More>
std::string StatusSQL(TReceiptStatus first, More... more) {
  std::string sql = std::to_string(Stored(first));
  ((sql += ", " + std::to_string(Stored(more))), ...);
  return sql;
}

}  // namespace tp::printgate
