// Does anything accept a TCP connection at host:port? No data is exchanged.
#pragma once

#include <string>

namespace quelvar::platform {

// True when a connection to the IPv4 address `host` and `port` is established
// within `timeout_ms`; the connection is closed at once. Any failure is false.
bool tcp_port_open(const std::string& host, int port, int timeout_ms);

}  // namespace quelvar::platform
