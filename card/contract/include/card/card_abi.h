#pragma once
// The plain-function interface of the card connector libraries
// ("PlasticPlg/Dualbridge.so", "PlasticPlg/Microbridge.so"), shared by the
// host and the connectors. Hosts bind "InitEx", "Exec" and "Deinit" by name.
//
// Conventions:
//  - text: (const char16_t* text, int32_t length in UTF-16 units); the callee
//    reads up to a zero unit and keeps at most `length` units;
//  - Exec writes its reply as compact JSON into the caller's buffer: at most
//    ResponseMax units followed by a zero unit (the buffer holds
//    ResponseMax + 1 units), and answers the number of units before the zero;
//  - InitEx answers a 32-bit value of which only the low byte counts
//    (non-zero: started).
#include <cstdint>

namespace tp {

extern "C" {

// Messages for the cashier while Exec runs (terminal display lines), on the
// thread that called Exec. The text is zero-terminated, at most Len units,
// and valid only during the call. Code is 0.
typedef void (*TOnPosMessage)(const char16_t* Msg, int32_t Len, int32_t Code);

// Settings: a JSON object with "SettFile", "Port", "Baud", "MMPath",
// "TerminalID" and "DebugLog". AppHandle is not used.
typedef uint32_t (*TCardInitEx)(uint32_t AppHandle, const char16_t* Settings, int32_t SettingsLen,
                                TOnPosMessage OnMsg);
// Request: a JSON object whose "method" names the operation. Response is the
// address of the caller's pointer to its buffer; the pointer is not changed.
typedef int32_t (*TCardExec)(const char16_t* Request, int32_t RequestLen, char16_t* const* Response,
                             int32_t ResponseMax);
// Frees the connector's objects; answers 1.
typedef uint8_t (*TCardDeinit)();

}  // extern "C"

// Request methods.
inline constexpr int kCardMethodCount = 9;
inline constexpr const char* kCardMethods[kCardMethodCount] = {
    "pay", "cancel", "return", "emergencycancel", "closeshift", "smallreport", "fullreport", "receiptcopy",
    "check_connect"};

// Reply codes shared by both connectors.
inline constexpr int kCardRcOk = 0;
inline constexpr int kCardRcBadRequest = -1;     // "Error parametrs"
inline constexpr int kCardRcUnknownMethod = -2;  // "Unknown method"
inline constexpr int kCardRcRefused = -10;

// A reply to a method that moves money ("pay", "cancel", "return",
// "emergencycancel") whose outcome the terminal did not tell (a time-out,
// a link lost after the request went out, a status not known, no answer)
// carries "outcome": "unknown" beside its usual members and its non-zero
// "rc": the money may or may not have moved, so the host takes it neither
// as done nor as refused. Any other reply is definite: "rc" 0 done, any
// other "rc" refused.
inline constexpr const char* kCardOutcomeMember = "outcome";
inline constexpr const char* kCardOutcomeUnknown = "unknown";

}  // namespace tp
