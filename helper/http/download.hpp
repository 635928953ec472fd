// The Content-Disposition of a download, safe for any stored file name.
#pragma once

#include <string>
#include <string_view>

namespace quelvar::http {

// RFC 6266: attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>.
// The name is cleaned first, the same for every download: only the base name
// (after the last "/" or "\"); bytes that are not UTF-8, control characters
// and invisible ones (format characters such as U+202E, zero-width spaces,
// fillers) dropped; other spaces as blanks and runs of blanks as one; no
// blank or dot at the end; the characters Windows forbids (< > : " | ? *) as
// "_"; at most 255 bytes, cut on a character and keeping its extension. An
// empty name becomes "descarga", one that starts with a dot gets "descarga"
// in front (".pdf" becomes "descarga.pdf": no hidden file), a device name of
// Windows ("CON", "nul.txt", "COM1") gets "_". In the fallback every
// non-ASCII character, quote, backslash and "%" becomes "_". CR, LF, quotes
// and path separators never reach the header as such.
std::string content_disposition(std::string_view filename);

}  // namespace quelvar::http
