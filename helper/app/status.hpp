// /status and /shutdown.
#pragma once

#include "helper/http/http_app.hpp"

namespace quelvar::core {

nlohmann::ordered_json status_report();
void status(Request& req, Response& res);
void shutdown_endpoint(Request& req, Response& res);
// Ends the process with code 0 after `delay_seconds`, without any clean-up.
void _delayed_exit(double delay_seconds = 0.3);

}  // namespace quelvar::core
