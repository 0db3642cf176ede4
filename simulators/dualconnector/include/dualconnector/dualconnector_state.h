#pragma once
// The DualConnector stand-in's state: a card terminal behind the
// "DualConnector.DCLink" and "DualConnector.SAPacket" objects. It keeps the
// approved sales and the day's totals, so a cancel, a return or an
// emergency cancel finds what it refers to; it records every request packet
// and every breach of what the real service expects. A test gets the
// library's one state through its export "DualConnectorState" (dlopen the
// same file the registry names, then dlsym).
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tp::sim {

// An answer scripted for the next request of one operation code.
struct TDCScript {
  int32_t ErrorCode = 0;           // 0: the exchange completed
  std::string ErrorDescription;    // the link's text for a non-zero code
  bool Acted = false;              // with a non-zero code: the terminal acted
                                   // before the answer was lost
  bool Throw = false;              // Exchange fails as a broken service does
  int32_t Status = -1;             // -1: the terminal decides; else forced
  std::string TextResponse;        // replaces the host's text when set
  nlohmann::json Override = nlohmann::json::object();  // response properties replaced as given
};

struct TDCSale {
  int32_t TrxID = 0;
  std::string ReferenceNumber, AuthorizationCode, PAN;
  int64_t Amount = 0;   // kopecks
  bool Cancelled = false;
  int64_t Refunded = 0;  // kopecks returned by refunds
};

struct TDualConnectorState {
  // Card presented at the next operation (the full number: the terminal's).
  std::string CardPAN = "4276380012345678";
  std::string CardOwner = "IVANOV/IVAN";
  std::string CardType = "VISA";
  std::string MerchantID = "MERCH0001";

  // Every request packet (property -> text of its value), in order.
  std::vector<nlohmann::json> Requests;
  // The time-out of each exchange (ms) and the port and baud rate set.
  std::vector<int32_t> Timeouts;
  int32_t Port = 0, Baud = 0;
  // Scripts by operation code, used in turn.
  std::map<int32_t, std::deque<TDCScript>> Scripts;
  // Faults injected at random ("[SIM] Faults"), by kind.
  std::map<std::string, int32_t> Faults;
  // Breaches of the service's rules (a test run with any fails).
  std::vector<std::string> Violations;

  // The terminal's books.
  std::vector<TDCSale> Sales;
  int64_t DayDebit = 0, DayCredit = 0;
  int32_t DayCount = 0;
  // The day's operations by kind, as the settlement reports them: sales,
  // refunds, cancels of sales.
  int32_t DayDebitCount = 0, DayCreditCount = 0, DayVoidDebitCount = 0;
  int32_t NextRRN = 1;
  int32_t Shifts = 0;

  // Objects alive and link resources held (both 0 between requests).
  int32_t LiveObjects = 0;
  int32_t OpenResources = 0;
};

using TDualConnectorStateFunc = TDualConnectorState* (*)();

}  // namespace tp::sim
