#include "platform/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/common/base64.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p) GlobalFree(p);
  }
};

std::string winhttp_error(const char* where, DWORD code) { return std::string(where) + ": " + win_error_text(code); }

HttpFailure failure_of(DWORD code, bool connecting) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return HttpFailure::resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT: return HttpFailure::refused;
    case ERROR_WINHTTP_TIMEOUT: return connecting ? HttpFailure::connect_timeout : HttpFailure::timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return HttpFailure::tls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return HttpFailure::reset;
    default: return HttpFailure::other;
  }
}

// The proxy the user's settings give for `url`: WPAD or a configuration
// script when the settings ask for one, else the named proxy with its
// bypass list; nothing when the connection is direct. The lists are
// WinHTTP's own strings, handed to WINHTTP_OPTION_PROXY.
struct ProxyChoice {
  bool named = false;
  std::wstring proxy, bypass;
};

ProxyChoice user_proxy_for(HINTERNET session, const std::wstring& url) {
  ProxyChoice choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  const bool have_ie = WinHttpGetIEProxyConfigForCurrentUser(&ie) != FALSE;
  GlobalText auto_url{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
  const bool detect = !have_ie || ie.fAutoDetect;  // no settings at all: ask WPAD
  if (detect || auto_url.p) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_url.p) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = auto_url.p;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
      GlobalText found{info.lpszProxy}, found_bypass{info.lpszProxyBypass};
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && found.p) {
        choice.named = true;
        choice.proxy = found.p;
        if (found_bypass.p) choice.bypass = found_bypass.p;
      }
      return choice;
    }
  }
  if (proxy.p) {
    choice.named = true;
    choice.proxy = proxy.p;
    if (bypass.p) choice.bypass = bypass.p;
  }
  return choice;
}

}  // namespace

HttpResponse http_exchange(const HttpExchange& ex) {
  HttpResponse out;
  const auto fail = [&](HttpFailure why, std::string text) {
    out.failure = why;
    out.error = std::move(text);
    out.body.clear();
    return out;
  };
  const bool https = ex.url.rfind("https://", 0) == 0;
  if (!https && ex.url.rfind("http://", 0) != 0) return fail(HttpFailure::bad_url, "not an http(s) address: " + ex.url);
  if (ex.method != "GET" && ex.method != "POST") return fail(HttpFailure::bad_url, "unsupported method " + ex.method);
  const std::wstring wurl = to_wide(ex.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts))
    return fail(HttpFailure::bad_url, winhttp_error("WinHttpCrackUrl", GetLastError()));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle session(
      WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return fail(HttpFailure::other, winhttp_error("WinHttpOpen", GetLastError()));
  const int connect_ms = static_cast<int>(std::lround(ex.connect_timeout_seconds * 1000));
  const int total_ms = static_cast<int>(std::lround(ex.total_timeout_seconds * 1000));
  WinHttpSetTimeouts(session.h, connect_ms, connect_ms, total_ms, total_ms);
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return fail(HttpFailure::other, winhttp_error("WinHttpConnect", GetLastError()));
  HINTERNET request =
      WinHttpOpenRequest(connection.h, to_wide(ex.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(HttpFailure::other, winhttp_error("WinHttpOpenRequest", GetLastError()));
  // Set on the request as well: not every WinHTTP passes the session's
  // time-outs down to its requests.
  WinHttpSetTimeouts(request, connect_ms, connect_ms, total_ms, total_ms);
  DWORD receive_ms = static_cast<DWORD>(total_ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms, sizeof receive_ms);
  if (ex.system_proxy) {
    ProxyChoice choice = user_proxy_for(session.h, wurl);
    if (choice.named) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = choice.proxy.data();
      info.lpszProxyBypass = choice.bypass.empty() ? nullptr : choice.bypass.data();
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
  }

  // The whole exchange is bounded: past the deadline another thread closes
  // the request, which ends the call that waits on it.
  std::mutex m;
  std::condition_variable cv;
  bool done = false, cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) {
      cancelled = true;
      WinHttpCloseHandle(request);
    }
  });
  const auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (!cancelled) WinHttpCloseHandle(request);
  };

  std::wstring header_text;
  for (const auto& [k, v] : ex.headers) header_text += to_wide(k) + L": " + to_wide(v) + L"\r\n";
  if (!ex.user.empty())
    header_text += L"Authorization: Basic " + to_wide(common::base64_encode(ex.user + ":" + ex.password)) + L"\r\n";
  DWORD code = ERROR_SUCCESS;
  const char* where = nullptr;
  bool connecting = true;
  if (!WinHttpSendRequest(request, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
                          header_text.empty() ? 0 : static_cast<DWORD>(-1),
                          ex.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(ex.body.data()),
                          static_cast<DWORD>(ex.body.size()), static_cast<DWORD>(ex.body.size()), 0)) {
    code = GetLastError();
    where = "WinHttpSendRequest";
  } else {
    connecting = false;
    if (!WinHttpReceiveResponse(request, nullptr)) {
      code = GetLastError();
      where = "WinHttpReceiveResponse";
    }
  }
  DWORD status = 0;
  if (!where) {
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      code = GetLastError();
      where = "WinHttpQueryHeaders";
    }
  }
  bool too_big = false;
  while (!where) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      code = GetLastError();
      where = "WinHttpQueryDataAvailable";
      break;
    }
    if (available == 0) break;
    if (ex.max_reply_bytes && out.body.size() + available > ex.max_reply_bytes) {
      too_big = true;
      break;
    }
    std::vector<char> buf(available);
    DWORD got = 0;
    if (!WinHttpReadData(request, buf.data(), available, &got)) {
      code = GetLastError();
      where = "WinHttpReadData";
      break;
    }
    out.body.append(buf.data(), got);
  }
  finish();
  if (too_big) return fail(HttpFailure::too_big, "the answer is too large");
  if (cancelled && (where || code != ERROR_SUCCESS)) return fail(HttpFailure::timeout, "the exchange timed out");
  if (where) return fail(failure_of(code, connecting), winhttp_error(where, code));
  out.ok = true;
  out.status = static_cast<int>(status);
  return out;
}

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          double timeout_seconds) {
  if (url.rfind("http://", 0) != 0) {
    HttpResponse out;
    out.error = "only http:// addresses are supported: " + url;
    out.failure = HttpFailure::bad_url;
    return out;
  }
  HttpExchange ex;
  ex.method = method;
  ex.url = url;
  ex.headers = headers;
  ex.body = body;
  ex.connect_timeout_seconds = timeout_seconds;
  ex.total_timeout_seconds = timeout_seconds;
  return http_exchange(ex);
}

}  // namespace quelvar::platform
