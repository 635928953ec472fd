/*
 * Sends one request through WinHTTP and collects the whole response body in memory. The session,
 * connection and request handles are opened in that order, each from the one before, and their
 * wrappers close them in reverse on return. The early returns leave ok false and put a reason in
 * error. Both ok and status are set only after the body has been read to its end, so a failure
 * halfway can leave part of it in body while ok stays false.
 */
#include "platform/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <cmath>
#include <vector>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

// Owns one WinHTTP handle and closes it on scope exit; copying is deleted because two owners would
// close it twice.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

std::string winhttp_error(const char* where) { return std::string(where) + ": " + win_error_text(GetLastError()); }

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds) {
  HttpResponse out;
  if (url.rfind("http://", 0) != 0) {
    out.error = "only http:// addresses are supported: " + url;
    return out;
  }
  std::wstring wurl = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into wurl instead of copying.
  // The parts are therefore not null-terminated and need their lengths, and wurl must stay alive
  // while they are read.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) {
    out.error = winhttp_error("WinHttpCrackUrl");
    return out;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info holds the query, so "/a" and "?b=1" join to "/a?b=1".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle session(WinHttpOpen(L"quelvar-launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    out.error = winhttp_error("WinHttpOpen");
    return out;
  }
  int ms = static_cast<int>(std::lround(timeout_seconds * 1000));
  WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) {
    out.error = winhttp_error("WinHttpConnect");
    return out;
  }
  InternetHandle request(WinHttpOpenRequest(connection.h, to_wide(method).c_str(), path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request.h) {
    out.error = winhttp_error("WinHttpOpenRequest");
    return out;
  }
  // Set on the request as well: not every WinHTTP passes the session's
  // time-outs down to its requests.
  WinHttpSetTimeouts(request.h, ms, ms, ms, ms);
  // WinHTTP times the wait for the response headers by a separate option with a default of its
  // own, so the same limit is set there too.
  DWORD receive_ms = static_cast<DWORD>(ms);
  WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms, sizeof receive_ms);
  std::wstring header_text;
  for (const auto& [k, v] : headers) header_text += to_wide(k) + L": " + to_wide(v) + L"\r\n";
  // A header length of -1 tells WinHTTP to measure the null-terminated text itself. The whole body
  // goes out with this call, so its size is also the total length.
  BOOL sent = WinHttpSendRequest(request.h, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
                                 header_text.empty() ? 0 : static_cast<DWORD>(-1),
                                 body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                                 static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  if (!sent) {
    out.error = winhttp_error("WinHttpSendRequest");
    return out;
  }
  if (!WinHttpReceiveResponse(request.h, nullptr)) {
    out.error = winhttp_error("WinHttpReceiveResponse");
    return out;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    out.error = winhttp_error("WinHttpQueryHeaders");
    return out;
  }
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) {
      out.error = winhttp_error("WinHttpQueryDataAvailable");
      return out;
    }
    // Zero available bytes marks the end of the body.
    if (available == 0) break;
    std::vector<char> buf(available);
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buf.data(), available, &got)) {
      out.error = winhttp_error("WinHttpReadData");
      return out;
    }
    out.body.append(buf.data(), got);
  }
  out.ok = true;
  out.status = static_cast<int>(status);
  return out;
}

}  // namespace quelvar::platform
