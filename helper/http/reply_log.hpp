// A test build's record of every answer the helper gives, so that a test can
// check them all against the API description (docs/openapi.yaml). Only when
// the test hook HELPER_TEST_REPLY_LOG names a folder; never in another build.
#pragma once

#include "helper/http/http_message.hpp"

namespace quelvar::http {

// Appends one JSON line for the answer `res` to `req` to
// "<folder>/replies-<pid>.jsonl": method, path, status, content type, the
// headers a page reads, and the body when it is JSON. Never fails.
void record_reply_for_tests(const RequestHead& req, const Response& res);

}  // namespace quelvar::http
