#pragma once
// The check before every register document other than a payment's receipt
// (cash in and out, reports, the correction receipt, copies, shift opening
// and closing): while the receipt of an interrupted payment waits for the
// register's answer, no other document may take the number it expects.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tp {

class TCashProcessor;
class TFiscalPluginConnector;

// Runs the check of interrupted receipts (the register is connected for it
// and disconnected again unless the caller had connected it). False while a
// receipt stays open, Message naming the waiting payments (service, account,
// amount); true otherwise, Message telling what the check did (empty when
// it did nothing). DBFolder holds "payments.db"; CashDB is cash.db (that of
// the folder when empty); Cash registers the money of a receipt found.
bool RegisterDocumentAllowed(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                             const std::string& CashDB, std::string* Message);

// The same with the cashier told in a box: the refusal, or what the check did.
bool CheckBeforeRegisterDocument(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                                 const std::string& CashDB = std::string());

// A page's receipt: the check (with the program's own lines: it settles
// payments), then the receipt with the page's lines (page_budget.h). False
// when the page's lines are spent (nothing is checked or printed), the check
// refuses or the print fails.
bool PrintPageReceipt(TFiscalPluginConnector& Fiscal, const nlohmann::json& Receipt, const std::string& DBFolder,
                      const std::string& CashDB);

// Runs the check, then answers whether a receipt of the stored payment (id,
// receipt) still waits for the register's answer; true also when the open
// receipts cannot be read.
bool PayReceiptWaits(TFiscalPluginConnector& Fiscal, TCashProcessor* Cash, const std::string& DBFolder,
                     const std::string& CashDB, const std::string& Id, const std::string& Receipt);

}  // namespace tp
