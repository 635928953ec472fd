// /status and /shutdown.
#pragma once

#include "helper/http/http_app.hpp"

namespace quelvar::app {

nlohmann::ordered_json status_report();
void status_endpoint(http::Request& req, http::Response& res);
void shutdown_endpoint(http::Request& req, http::Response& res);
// Ends the process with code 0 after `delay_seconds`, without any clean-up.
void _delayed_exit(double delay_seconds = 0.3);

}  // namespace quelvar::app
