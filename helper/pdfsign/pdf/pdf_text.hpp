// Small text encodings used inside a PDF: literal and hex strings, text
// strings (PDFDocEncoding-compatible ASCII or UTF-16BE), dates, Latin-1.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quelvar::pdf {

// "(...)" with \, ( and ) escaped and bytes outside printable ASCII as octal.
std::string pdf_literal(std::string_view bytes);
// "<...>" in upper-case hex.
std::string pdf_hex(std::string_view bytes);
// A text string for /Reason, /Location, /T: plain ASCII stays a literal; any
// other UTF-8 text becomes UTF-16BE with a byte-order mark, as a hex string.
std::string pdf_text_string(std::string_view utf8);

// UTF-8 to Latin-1 bytes; nullopt for malformed UTF-8. Characters above
// U+00FF are dropped.
std::optional<std::string> utf8_to_latin1(std::string_view utf8);

// Local time as D:YYYYMMDDHHmmSS+HH'mm'.
std::string pdf_date(std::time_t when);
// Local time as dd/mm/YYYY HH:MM.
std::string stamp_date(std::time_t when);

// Number without exponent, at most four decimals, trailing zeros removed.
std::string pdf_number(double v);

}  // namespace quelvar::pdf
