#pragma once
// Secrets kept out of the plain logs. The logger passes every ".log" line
// through MaskSecrets; callers that wrap outside text in quotes of their own
// (so that its JSON no longer reads as JSON) mask the text before wrapping it.
#include <string>
#include <string_view>

namespace tp {

// False when the text holds nothing MaskSecrets could change: no secret or
// card-like name in any letter case, no JSON "\u" escape, no encoded letter,
// no URL with a "user:password@", no run of 12 or more digits. A quick scan, so that ordinary lines cost next to nothing.
bool MayHoldSecrets(std::string_view text);

// The text with
// - the value of every member or "name=value" / "name: value" pair whose name
//   is secret replaced by "***" (in the value's quotes when it had them):
//   JSON members at any depth, also inside a JSON text carried in a string,
//   and pairs in plain text (query strings, also URL-encoded, "pin: 1234");
//   blanks and line breaks may stand between a name, its ":" or "=" and the
//   value; an unquoted "name=value" value runs to the next "&", ";", ",",
//   quote, bracket, line end or next pair, a "name: value" one to a blank;
//   a name may be two words when the first is secret ("пароль кассира:");
//   "Authorization: <scheme> <credentials>" keeps the scheme; a cookie
//   header's value runs to the line's end; "name => value" as well; the
//   sign, the quotes and the letters of a name may be percent-encoded once
//   or twice ("%22pin%22%3A%221%22", "pin%253D1", "p%61ssword=");
// - the value of a pair written as an object whose "name" or "key" (also
//   "field", "param", "id", ...) member names a secret, before or after it
//   ({"name":"password","value":"..."}), and as an XML element
//   (<param name="password" value="..."/>, its text as well);
// - a URL's password ("https://user:***@host");
// - the text of an XML element named like a secret, CDATA and all, and its
//   attributes;
// - in SQL rows after VALUES, the values of columns named like a secret
//   (card numbers of columns named like a card cut), and with no column
//   list the password of a row of "users"; in the rows of a key/value table
//   (columns "key" and "value") and in "SET value = '...' WHERE key =
//   '<name>'", the value of a setting whose name is a secret's;
// - card numbers cut to "****" and their last four digits: a value of 12 to
//   19 digits (blanks, no-break or zero-width spaces or dashes between
//   groups allowed) of a member named like a card ("card_number", "pan"),
//   and such a number standing anywhere when its check digit is right and
//   its first digits and length are a card network's (12 digits: Maestro's;
//   so receipt numbers and millisecond times stay readable); groups of four
//   may also stand between points, underscores, slashes or two blanks.
// A name is taken after its JSON escapes are decoded, in any letter case:
// secret when it contains "pass" (not of "passport"), "pwd", "secret",
// "token", "пароль", "cvv", "cvc", "apikey", "pincode", "pinblock",
// "authorization" or "пинкод", when any of its words, digits at its end
// aside, is "pin", "пин", "otp", "totp", "hotp", "csc" or a PIN with whose
// it is ("newpin", "userpin"; not of a PIN pad: "pin_pad", "пин-пад"), when
// it has the words "sms code" or "session id" ("sms_code", "sessionId",
// "PHPSESSID"), when its last word is "cookie", or when its last word is
// "key" or "ключ" after a word that does not make it a table's, an order's
// or a public key ("api_key", "terminalKey"; "sort_key", "primary_key",
// "public_key" are not). "key" and "ключ" alone are secret as a quoted
// member's or an XML element's name; as a bare word "key" only after "API",
// "private" and the like ("API key: ..."), "ключ" only before "=", since
// elsewhere they are the column of the key/value tables or prose ("WHERE
// key = 'point_num'", "primary key: id", "Ключ: шаблон чека"). Words
// are split at "_", "-", ".", blanks, other signs and camelCase steps
// ("api_key", "apiKey", "card_pin", "otp_code"; "monkey" and "hotkey" are
// not).
std::string MaskSecrets(std::string_view text);

}  // namespace tp
