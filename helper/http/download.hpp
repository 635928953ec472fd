// The Content-Disposition of a download, safe for any stored file name.
#pragma once

#include <string>
#include <string_view>

namespace quelvar::core {

// RFC 6266: attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>.
// Only the base name is kept (after the last "/" or "\"); control characters
// are dropped, bytes that are not UTF-8 are dropped, and in the fallback every
// non-ASCII character, quote, backslash and "%" becomes "_". A name that is
// empty, "." or ".." after that becomes "descarga". CR, LF, quotes and path
// separators never reach the header as such. A name that starts with a dot
// after that gets "descarga" in front (".pdf" becomes "descarga.pdf"), so
// that no download is a hidden file.
std::string content_disposition(std::string_view filename);

}  // namespace quelvar::core
