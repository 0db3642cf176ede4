#pragma once
// The plug-in side of the export contract: the register class registration,
// the callback adapter and the conversions the exports make.
#include <cstdint>
#include <string>

#include "fiscal/abstract_fiscal.h"
#include "fiscal/fiscal_abi.h"

namespace tp {

// The library's entry procedure, run when the library is loaded: stores the
// register class and gives the library's logger the plug-in form. The
// installation's folders are computed from the host program by the first
// export call.
void FiscalLibraryEntry(TAbstartctFiscalClass Class);
void SetFiscalDriverClass(TAbstartctFiscalClass Class);
// Set at load; a library that clears it makes LoadSettings read nothing and answer True.
void SetSettingsReady(bool Ready);

// Passes register messages to the host's callback.
class TErrMsgHandler {
 public:
  explicit TErrMsgHandler(TMsgCallback Callback) : ErrMsgCallback(Callback) {}
  // Calls the callback with the text (zero-terminated), its length in UTF-16 units and the code.
  void OnError(const std::string& Msg, int32_t Error) const;

  TMsgCallback ErrMsgCallback = nullptr;
};

// The file of the program that loaded the library: the environment variable
// TILLPOST_HOST_PROGRAM when it holds an absolute path (tests and hosts that
// stand in for another program), else /proc/self/exe.
std::string HostProgramPath();

// A text argument: at most Len units, up to the first zero; empty for a null
// pointer or Len <= 0.
std::string TextArg(const char16_t* Text, int32_t Len);
// A JSON argument: an object, or none for empty text, text that does not
// parse or a value that is not an object.
TJsonReply JsonArg(const char16_t* Text, int32_t Len);
// Copies the first min(length, BufLen) units of Text into Buf, without a
// terminating zero; answers that number (0 for a null Buf or BufLen <= 0).
int32_t CopyReplyText(const std::u16string& Text, char16_t* Buf, int32_t BufLen);
// A reply object as compact JSON with non-ASCII characters kept; 0 and
// nothing written for none.
int32_t CopyReply(const TJsonReply& Reply, char16_t* Buf, int32_t BufLen);

// Calendar helpers of TDateTime (days since 1899-12-30).
TDateTime EncodeFiscalDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MSec = 0);
// The parts of a date-time, rounded to the millisecond.
void DecodeFiscalDateTime(TDateTime Value, int* Year, int* Month, int* Day, int* Hour, int* Minute, int* Second,
                          int* MSec = nullptr);
// "yyyy-mm-dd hh:nn:ss".
std::string FormatFiscalDateTime(TDateTime Value);
// "yyyy-mm-dd" with an optional " hh:nn[:ss[.zzz]]"; false for text that does
// not parse or names no real date or time (30 February, 24:00).
bool ParseFiscalDateTime(const std::string& Text, TDateTime* Value);

}  // namespace tp
