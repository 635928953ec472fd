// Answers on the wire (see http_writer.cpp).
#pragma once

#include <cstddef>
#include <functional>

#include "helper/http/http_message.hpp"

namespace quelvar::http {

// The text of an answer's status line ("Not Found").
const char* status_reason(int status);

// Whether the handler asked for the connection to end after its answer.
bool wants_close(const Response& res);

// Writes the answer through `send` (false: the client is gone). The framing
// fields are the server's own: one Content-Length, one "Connection: close"
// when `close`, never a Keep-Alive field.
bool write_response(const RequestHead& req, Response& res, bool close,
                    const std::function<bool(const char*, size_t)>& send);

}  // namespace quelvar::http
