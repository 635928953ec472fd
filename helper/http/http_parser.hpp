// The parser of the helper's HTTP server: request heads and how their
// bodies are framed, strictly, from bytes as they come off the wire. Pure
// functions over their input (the fuzzing build calls them directly).
#pragma once

#include <cstddef>
#include <string_view>

#include "helper/http/http_message.hpp"

namespace quelvar::http {

// The request line, and the whole head (request line and header fields).
inline constexpr size_t MAX_REQUEST_LINE = 8 * 1024;
inline constexpr size_t MAX_REQUEST_HEAD = 32 * 1024;
inline constexpr size_t MAX_HEADER_FIELDS = 100;

// The head of a request, parsed; `status` is 0 when it is acceptable, else
// the status of the refusal (400, 414, 431, 501, 505).
struct ParsedHead {
  int status = 0;
  RequestHead req;
};
// Parses one request head (request line and header fields, without the empty
// line that ends it). Line ends may be CRLF or LF.
ParsedHead parse_request_head(std::string_view head);

// How the body of a parsed request is framed.
struct BodyFraming {
  int status = 0;  // 0, or the refusal (400, 415, 417, 501)
  bool chunked = false;
  size_t length = 0;  // with chunked false
  bool expect_continue = false;
  bool has_body() const { return chunked || length > 0; }
};
BodyFraming body_framing(const RequestHead& req);

// Where a request head stands in the bytes received so far (leading empty
// lines already skipped): not whole yet, whole (`length` bytes up to the
// empty line, `end` past it), or refused before it is whole (`status` 400
// when the first bytes cannot begin a request line, 414 or 431 over a limit).
struct HeadScan {
  bool complete = false;
  int status = 0;
  size_t length = 0;
  size_t end = 0;
  bool ready() const { return complete || status != 0; }
};
// `scanned` is where the previous look at the same bytes stopped; it is
// moved on, so that a head arriving a byte at a time is scanned once.
HeadScan scan_head(std::string_view data, size_t& scanned);

}  // namespace quelvar::http
