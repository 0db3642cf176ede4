/*
 * Gives TAbstartctFiscal its default behaviour: optional operations that succeed without doing
 * anything, report calls that fall back to their small forms, error messages routed to an optional
 * handler, and helpers for operation names, bit tests and rounding.
 */
#include "fiscal/abstract_fiscal.h"

#include <cfenv>
#include <cmath>

namespace tp {
namespace {

// The base class's password for both roles.
const char kDefaultPass[] = "30";

// Scales, rounds to the nearest integer with ties to even, and scales back. Non-finite values and
// values too large for long long come back unchanged. Example: 0.125 times 100 is exactly 12.5,
// which rounds to 12, giving 0.12.
double RoundToScale(double x, long double scale) {
  if (!std::isfinite(x)) return x;
  // long double is the x87 extended format here: the product keeps a 64-bit mantissa.
  static_assert(sizeof(long double) >= 10, "extended precision expected");
  const long double scaled = static_cast<long double>(x) * scale;
  if (std::fabs(scaled) >= 9.2e18L) return x;
  // The caller's rounding mode is saved and restored, so only this conversion runs to nearest.
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long long n = std::llrintl(scaled);
  std::fesetround(saved);
  return static_cast<double>(static_cast<long double>(n) / scale);
}

}  // namespace

std::string TAbstartctFiscal::GetDefaultAdminPass() { return kDefaultPass; }

std::string TAbstartctFiscal::GetDefaultCashierPass() { return kDefaultPass; }

void TAbstartctFiscal::SetOnError(TOnFiscalError Handler) { FOnError = std::move(Handler); }

#ifndef TP_FISCAL_EARLIER_FORM
bool TAbstartctFiscal::OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                                 const std::string& ReceiptTitle) {
  // Wraps the older arguments into the JSON form OpenReceipt takes; param lives only for that
  // call.
  const nlohmann::json param = {{"ReceiptNo", ReceiptNo}, {"ReceiptTitle", ReceiptTitle}};
  return OpenReceipt(ReceiptFiscal, ReceiptType, MeanOfPayment, &param);
}
#endif

TJsonReply TAbstartctFiscal::GetXReport() { return GetSmallXReport(); }

TJsonReply TAbstartctFiscal::GetOFDData() { return GetSmallOFDData(); }

bool TAbstartctFiscal::ReceiptBufferOpen() { return true; }

bool TAbstartctFiscal::ReceiptBufferOpenEx(TJsonArg) { return true; }

bool TAbstartctFiscal::ReceiptBufferClose() { return true; }

bool TAbstartctFiscal::SetTerminlDefaultSettings() { return true; }

bool TAbstartctFiscal::SetDefaultFont(int32_t) { return true; }

#ifndef TP_FISCAL_EARLIER_FORM
TDateTime TAbstartctFiscal::GetDateTime() { return 0; }

bool TAbstartctFiscal::SetDateTime(TDateTime) { return false; }
#endif

// Without a handler the message is dropped.
void TAbstartctFiscal::DoError(const std::string& Msg, int32_t Code) {
  if (FOnError) FOnError(Msg, Code);
}

std::string TAbstartctFiscal::GetOperationTypeName(int32_t ReceiptType) {
  switch (ReceiptType) {
    case 1: return "ПРИХОД";
    case 2: return "РАСХОД";
    case 3: return "ВОЗВРАТ ПРИХОДА";
    case 4: return "ВОЗВРАТ РАСХОДА";
    // Any other type yields an empty name.
    default: return std::string();
  }
}

bool TAbstartctFiscal::IsBitSet(int32_t Value, int32_t Bit) {
  // Bit is taken modulo 32, so the shift stays in range; Bit 33 tests bit 1.
  const uint32_t mask = uint32_t{1} << (static_cast<uint32_t>(Bit) & 31u);
  return (static_cast<uint32_t>(Value) & mask) != 0;
}

double TAbstartctFiscal::RoundTo2(double X) { return RoundToScale(X, 100.0L); }

double TAbstartctFiscal::RoundTo3(double X) { return RoundToScale(X, 1000.0L); }

}  // namespace tp
