#pragma once
// What a scan gives as text, payment QR codes (name=value fields separated
// by "|") and the text their payment page reads. Standard library and JSON
// only: the fuzz target builds it alone.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tp {

// The bytes without leading and trailing spaces and control characters.
std::string TrimScan(const std::string& bytes);
// Number of characters of UTF-8 text.
std::size_t Utf8Length(const std::string& text);

// The text of a scan: its tag "ST0001<d>" picks the decoding (1 CP1251,
// 3 KOI8-R, anything else UTF-8); trimmed.
std::string DecodeScan(const std::string& bytes);

// The payment QR object of a text: Latin capitals lower-cased, fields split on
// "|" and line breaks, the first as "CodeType", the others as members (name
// before the first "=", value after it; a field without "=" is skipped; a
// later field of a name replaces an earlier one).
nlohmann::json ParseQRCode(const std::string& text);

// `text` with "\", "%" and "_" escaped by "\" for LIKE ... ESCAPE '\'.
std::string EscapeLike(const std::string& text);

struct TQRService {
  std::int64_t Id = 0;
  std::string ParamsJson;
};
// The text handed to the payment page: {"qr_barcode": QR, "service_id": id},
// indented, non-ASCII as it is; "persacc" cut to the service's
// "qr_barcode_params.qr_acc_length" last characters; an id of 1 goes as 0.
// `page_id` gets the id the page is opened for.
std::string QRDublicatPay(nlohmann::json qr, const TQRService& service, std::int64_t* page_id = nullptr);

}  // namespace tp
