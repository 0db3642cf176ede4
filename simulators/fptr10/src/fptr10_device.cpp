/*
 * Maps the driver's constant names to integer values and back, and gives the register's device its
 * helper queries: shift sales totals, the newest request for a method, and armed faults. A name's
 * value comes from its place in kNames, so Fptr10Constant and Fptr10ConstantName must use the same
 * base and step. Reset assigns a device built with Fptr10Device(0) over this one and then reads
 * the environment, which decides whether the fiscal document link is offered. Fail stores each
 * fault under a lower-cased key, and the driver's methods look it up the same way.
 */
#include "fptr10sim/fptr10_device.h"

#include <cstdlib>
#include <stdexcept>

namespace tp::sim {
namespace {

// The index of a name fixes its value, so the order of this list is part of the mapping.
const std::vector<std::string> kNames = {
    "LIBFPTR_PARAM_DATA_TYPE", "LIBFPTR_PARAM_FN_DATA_TYPE", "LIBFPTR_PARAM_SETTING_ID",
    "LIBFPTR_PARAM_SETTING_VALUE", "LIBFPTR_PARAM_MODEL", "LIBFPTR_PARAM_MODEL_NAME",
    "LIBFPTR_PARAM_SERIAL_NUMBER", "LIBFPTR_PARAM_DEVICE_FFD_VERSION", "LIBFPTR_PARAM_FN_STATE",
    "LIBFPTR_PARAM_FN_FISCAL", "LIBFPTR_PARAM_UNIT_VERSION", "LIBFPTR_PARAM_MODE", "LIBFPTR_PARAM_SUBMODE",
    "LIBFPTR_PARAM_SHIFT_STATE", "LIBFPTR_PARAM_RECEIPT_PAPER_PRESENT", "LIBFPTR_PARAM_COVER_OPENED",
    "LIBFPTR_PARAM_RECEIPT_NUMBER", "LIBFPTR_PARAM_SHIFT_NUMBER", "LIBFPTR_PARAM_RECEIPT_TYPE",
    "LIBFPTR_PARAM_RECEIPT_SUM", "LIBFPTR_PARAM_DOCUMENT_CLOSED", "LIBFPTR_PARAM_DOCUMENT_PRINTED",
    "LIBFPTR_PARAM_RECEIPT_LINE_LENGTH", "LIBFPTR_PARAM_PAYMENT_SUM", "LIBFPTR_PARAM_COMMODITY_NAME",
    "LIBFPTR_PARAM_PRICE", "LIBFPTR_PARAM_QUANTITY", "LIBFPTR_PARAM_TAX_TYPE", "LIBFPTR_PARAM_TAX_SUM",
    "LIBFPTR_PARAM_TEXT", "LIBFPTR_PARAM_PAYMENT_TYPE", "LIBFPTR_PARAM_PRINT_FOOTER", "LIBFPTR_PARAM_SUM",
    "LIBFPTR_PARAM_REPORT_TYPE", "LIBFPTR_PARAM_DOCUMENTS_COUNT", "LIBFPTR_PARAM_DOCUMENT_NUMBER",
    "LIBFPTR_PARAM_DATE_TIME", "LIBFPTR_PARAM_FISCAL_SIGN", "LIBFPTR_PARAM_REGISTRATIONS_REMAIN",
    "LIBFPTR_PARAM_REGISTRATIONS_COUNT",
    "LIBFPTR_DT_STATUS", "LIBFPTR_DT_CASH_SUM", "LIBFPTR_DT_SHIFT_STATE", "LIBFPTR_DT_PAYMENT_SUM",
    "LIBFPTR_DT_CASHIN_SUM", "LIBFPTR_DT_CASHIN_COUNT", "LIBFPTR_DT_CASHOUT_SUM", "LIBFPTR_DT_RECEIPT_STATE",
    "LIBFPTR_DT_DATE_TIME", "LIBFPTR_DT_RECEIPT_LINE_LENGTH",
    "LIBFPTR_FNDT_REG_INFO", "LIBFPTR_FNDT_FN_INFO", "LIBFPTR_FNDT_FFD_VERSIONS", "LIBFPTR_FNDT_SHIFT",
    "LIBFPTR_FNDT_LAST_RECEIPT", "LIBFPTR_FNDT_OFD_EXCHANGE_STATUS", "LIBFPTR_FNDT_VALIDITY",
    "LIBFPTR_FNDT_LAST_REGISTRATION",
    "LIBFPTR_RT_SELL", "LIBFPTR_RT_BUY", "LIBFPTR_RT_SELL_RETURN", "LIBFPTR_RT_BUY_RETURN", "LIBFPTR_RT_X",
    "LIBFPTR_RT_CLOSE_SHIFT",
    "LIBFPTR_PT_CASH", "LIBFPTR_PT_ELECTRONICALLY", "LIBFPTR_PT_PREPAID", "LIBFPTR_PT_CREDIT", "LIBFPTR_PT_OTHER",
    "LIBFPTR_TAX_DEPARTMENT", "LIBFPTR_TAX_VAT20", "LIBFPTR_TAX_VAT10", "LIBFPTR_TAX_VAT120",
    "LIBFPTR_TAX_VAT110", "LIBFPTR_TAX_VAT0", "LIBFPTR_TAX_NO",
    "LIBFPTR_PORT_COM", "LIBFPTR_PORT_TCPIP",
    "LIBFPTR_SETTING_PORT", "LIBFPTR_SETTING_COM_FILE", "LIBFPTR_SETTING_BAUDRATE", "LIBFPTR_SETTING_MODEL",
    "LIBFPTR_SETTING_IPADDRESS", "LIBFPTR_SETTING_IPPORT",
    // Appended, so the values above stay as they were.
    "LIBFPTR_PARAM_FN_DOCUMENT_NUMBER",
};

// Spread apart (step 7) from 65536 + 101 so neighbours are not consecutive.
constexpr int32_t kBase = 65536 + 101;
// Example: index 0 is 65637 and index 2, LIBFPTR_PARAM_SETTING_ID, is 65651. Every value lies
// above 65535, so no constant collides with a raw tag number given to setParam.
constexpr int32_t kStep = 7;

}  // namespace

// The list in value order; the driver walks it to define each constant as a property.
const std::vector<std::string>& Fptr10ConstantNames() { return kNames; }

// Linear search with automation::SameName. An unknown name throws std::invalid_argument rather
// than returning a sentinel, so a caller that gets a value back always gets a real one.
int32_t Fptr10Constant(const std::string& name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (automation::SameName(kNames[i], name)) return kBase + kStep * static_cast<int32_t>(i);
  throw std::invalid_argument("unknown driver constant " + name);
}

// Inverse of Fptr10Constant. Values below kBase, off the step grid or past the end give an empty
// string. Example: 65640 is 3 past the base, which is not a multiple of 7, so it has no name; 0
// has none either.
std::string Fptr10ConstantName(int32_t value) {
  if (value < kBase || (value - kBase) % kStep != 0) return std::string();
  const size_t i = static_cast<size_t>((value - kBase) / kStep);
  return i < kNames.size() ? kNames[i] : std::string();
}

// Throws std::out_of_range, naming the method and the id, when the request did not carry that
// parameter.
const automation::Variant& Fptr10Request::Param(int32_t id) const {
  auto it = params.find(id);
  if (it == params.end()) throw std::out_of_range(method + ": no parameter " + std::to_string(id));
  return it->second;
}

// Default construction goes through Reset, so it also reads TILLPOST_FPTR10_NO_FN_LINK.
Fptr10Device::Fptr10Device() { Reset(); }

void Fptr10Device::Reset() {
  *this = Fptr10Device(0);
  // fn_link is set after the assignment, so it follows the environment at each reset: set and
  // non-empty turns the link off, while unset or empty leaves it on.
  const char* no_link = std::getenv("TILLPOST_FPTR10_NO_FN_LINK");
  fn_link = !(no_link && *no_link);
}

std::time_t Fptr10Device::Now() const { return std::time(nullptr) + clock_offset; }

// payment_sums is keyed by (payment type, receipt type); this adds the kopecks of every payment
// type counted for LIBFPTR_RT_SELL receipts.
int64_t Fptr10Device::ShiftSales() const {
  int64_t s = 0;
  for (const auto& [k, v] : payment_sums)
    if (k.second == Fptr10Constant("LIBFPTR_RT_SELL")) s += v;
  return s;
}

// The same sum for LIBFPTR_RT_SELL_RETURN receipts.
int64_t Fptr10Device::ShiftSaleReturns() const {
  int64_t s = 0;
  for (const auto& [k, v] : payment_sums)
    if (k.second == Fptr10Constant("LIBFPTR_RT_SELL_RETURN")) s += v;
  return s;
}

// Walks requests from the newest, so a method called several times yields its latest call. Returns
// nullptr when the method was never called; otherwise the pointer points into requests.
const Fptr10Request* Fptr10Device::LastRequest(const std::string& method) const {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (automation::SameName(it->method, method)) return &*it;
  return nullptr;
}

// Arms a fault for a method. As the driver reads it, times 2 with after 1 lets the next call run,
// fails the two after it with code and description, then runs normally. A negative times keeps
// failing once after is used up.
void Fptr10Device::Fail(const std::string& method, int32_t code, const std::string& description, int times,
                        int after) {
  std::string key;
  // ASCII-only lower-casing, the same as Lower in the driver, so the key does not depend on how
  // the method name is cased. A later Fail for the same method replaces the earlier one.
  for (char c : method) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  faults[key] = {code, description, times, after};
}

}  // namespace tp::sim
