#ifndef TP_CARD_CARD_ABI_H
#define TP_CARD_CARD_ABI_H
/*
 * The plain-function interface of the card connector libraries
 * ("PlasticPlg/Dualbridge.so", "PlasticPlg/Microbridge.so"), shared by the
 * host and the connectors. Plain C (C99 or later) and C++. Hosts bind
 * "InitEx", "Exec" and "Deinit" by name.
 *
 * Conventions:
 *  - text: (const char16_t* text, int32_t length in UTF-16 units); the callee
 *    reads up to a zero unit and keeps at most `length` units;
 *  - Exec writes its reply as compact JSON into the caller's buffer: at most
 *    ResponseMax units followed by a zero unit (the buffer holds
 *    ResponseMax + 1 units), and answers the number of units before the zero;
 *  - InitEx answers a 32-bit value of which only the low byte counts
 *    (non-zero: started);
 *  - neither side frees memory the other owns; no exception crosses an
 *    export.
 */
#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h> /* char16_t */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Messages for the cashier while Exec runs (terminal display lines), on the
 * thread that called Exec. The text is zero-terminated, at most Len units,
 * and valid only during the call. Code is 0. */
typedef void (*TOnPosMessage)(const char16_t* Msg, int32_t Len, int32_t Code);

/* "InitEx": starts the connector. Settings: a JSON object with "SettFile",
 * "Port", "Baud", "MMPath", "TerminalID" and "DebugLog". AppHandle is not
 * used. Low byte non-zero: started; 0: not started. */
typedef uint32_t (*TCardInitEx)(uint32_t AppHandle, const char16_t* Settings, int32_t SettingsLen,
                                TOnPosMessage OnMsg);
/* "Exec": runs one request, a JSON object whose "method" names the
 * operation, and blocks until the terminal answers. Response is the address
 * of the caller's pointer to its buffer; the pointer is not changed. Answers
 * the number of reply units written before the zero; 0: no reply (a failure
 * inside the connector), which the host reads as "{}". The reply's "rc"
 * tells the outcome (TP_CARD_RC_*, and TP_CARD_OUTCOME_* below). */
typedef int32_t (*TCardExec)(const char16_t* Request, int32_t RequestLen, char16_t* const* Response,
                             int32_t ResponseMax);
/* "Deinit": frees the connector's objects; always answers 1. */
typedef uint8_t (*TCardDeinit)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Request methods, as an initializer list. */
#define TP_CARD_METHOD_COUNT 9
#define TP_CARD_METHODS                                                                                   \
  "pay", "cancel", "return", "emergencycancel", "closeshift", "smallreport", "fullreport", "receiptcopy", \
      "check_connect"

/* Reply codes ("rc") shared by both connectors. */
#define TP_CARD_RC_OK 0
#define TP_CARD_RC_BAD_REQUEST (-1)    /* "Error parametrs" */
#define TP_CARD_RC_UNKNOWN_METHOD (-2) /* "Unknown method" */
#define TP_CARD_RC_REFUSED (-10)

/* A reply to a method that moves money ("pay", "cancel", "return",
 * "emergencycancel") whose outcome the terminal did not tell (a time-out,
 * a link lost after the request went out, a status not known, no answer)
 * carries "outcome": "unknown" beside its usual members and its non-zero
 * "rc": the money may or may not have moved, so the host takes it neither
 * as done nor as refused. Any other reply is definite: "rc" 0 done, any
 * other "rc" refused. */
#define TP_CARD_OUTCOME_MEMBER "outcome"
#define TP_CARD_OUTCOME_UNKNOWN "unknown"

#ifdef __cplusplus
namespace tp {

using ::TCardDeinit;
using ::TCardExec;
using ::TCardInitEx;
using ::TOnPosMessage;

inline constexpr int kCardMethodCount = TP_CARD_METHOD_COUNT;
inline constexpr const char* kCardMethods[kCardMethodCount] = {TP_CARD_METHODS};

inline constexpr int kCardRcOk = TP_CARD_RC_OK;
inline constexpr int kCardRcBadRequest = TP_CARD_RC_BAD_REQUEST;
inline constexpr int kCardRcUnknownMethod = TP_CARD_RC_UNKNOWN_METHOD;
inline constexpr int kCardRcRefused = TP_CARD_RC_REFUSED;

inline constexpr const char* kCardOutcomeMember = TP_CARD_OUTCOME_MEMBER;
inline constexpr const char* kCardOutcomeUnknown = TP_CARD_OUTCOME_UNKNOWN;

}  // namespace tp
#endif

#endif /* TP_CARD_CARD_ABI_H */
