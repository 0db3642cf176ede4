#pragma once
// Texts of the card micro module: commands built and answer lines read.
// Standard library only, so the parser builds under the fuzzer alone.
#include <cstdint>
#include <string>
#include <vector>

namespace tp::microbridge {

struct TAuthResult {
  std::string OpretionType;
  double Amount = 0;  // rubles
  std::string CurrencyCode, DateTime, MerchantID, RRN, RespCode, AuthCode, PAN, CardExpiryDate, CardType, Msg,
      AdditionalInfo;
  bool operator==(const TAuthResult&) const = default;
};

struct TCloseShiftResult {
  char Code = 0;
  std::string Name, NameRus;
  bool IsFinance = false;
  int32_t Count = 0;
  double Amount = 0;  // rubles
  bool operator==(const TCloseShiftResult&) const = default;
};

// One answer line cut into its parts.
struct TMicroAnswer {
  std::string Code;    // trimmed characters 1-2; empty: nothing to read
  int32_t Length = -1; // characters 13-14 as hexadecimal, -1 when not a number
  std::string Data;    // Length characters from position 15
  std::string Logged;  // the first Length + 14 characters
};

// "0000000123" from "123": the first 10 characters, left-padded with "0".
std::string TerminalIdText(const std::string& Text);
// Kopecks as 12 decimal digits; Kopecks must lie in 0 ... 999999999999.
std::string AmountText(int64_t Kopecks);

std::string LoginCommand(const std::string& Tid);
std::string SaleCommand(const std::string& Tid, int64_t Kopecks);
std::string RefundCommand(const std::string& Tid, int64_t Kopecks);
std::string CancelCommand(const std::string& Tid, const std::string& Rrn, int64_t Kopecks);
std::string SlipCopyCommand(const std::string& Tid, const std::string& Rrn);
std::string ShiftCloseCommand(const std::string& Tid);
std::string ReportCommand(const std::string& Tid, bool Full);

TMicroAnswer SplitAnswer(const std::string& Line);
// The data of an authorisation result "60".
TAuthResult ParseAuthResult(const std::string& Data);
// The data of shift totals "22": records of 18 characters.
std::vector<TCloseShiftResult> ParseShiftTotals(const std::string& Data);
// What the shift settled, in kopecks: the financial records' amounts with
// the refunds ("Credit", "Online Credit") taken off, the net the terminal
// pays out, as a settlement's total reads.
int64_t SettledKopecks(const std::vector<TCloseShiftResult>& Totals);
// The operations counted in the financial records.
int64_t FinanceCount(const std::vector<TCloseShiftResult>& Totals);
// The English description of a module error code; empty when unknown.
std::string ErrorDescription(const std::string& Code);
// The text of an eftp_do result; empty for 0, 9 and unknown results.
std::string ResultText(int32_t Result);
// The line with the card number of a "60" answer masked (first 4, last 4).
std::string MaskAnswerLine(const std::string& Line);

}  // namespace tp::microbridge
