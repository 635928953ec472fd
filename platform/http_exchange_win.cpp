// The exchange of the helper's time-stamp client on Windows: cpp-httplib
// over the helper's OpenSSL (servers verified against the trusted roots of
// the Windows certificate store, which cpp-httplib loads into OpenSSL), with
// the proxy that the user's settings give for the address: WPAD or a
// configuration script when they ask for one, else the named proxy and its
// bypass list, as WinHTTP reads them. Only the helper's builds compile it.
#include <httplib.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/tls_peer.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p) GlobalFree(p);
  }
};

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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when the bypass list (entries separated by ';' or blanks; "<local>"
// for names without a dot, "*" as a wildcard prefix) names `host`.
bool bypassed(const std::string& list, const std::string& host) {
  const std::string h = lower(host);
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of("; \t", at);
    const std::string entry = lower(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
      continue;
    }
    if (entry.front() == '*') {
      const std::string tail = entry.substr(1);
      if (h.size() >= tail.size() && h.compare(h.size() - tail.size(), tail.size(), tail) == 0) return true;
    } else if (entry == h) {
      return true;
    }
  }
  return false;
}

// "host:port" from a WinHTTP proxy list ("p:8080", "http=p:8080;https=q:8443").
bool pick_proxy(const std::string& list, bool https, std::string& host, int& port) {
  std::string chosen;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of("; ", at);
    std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (chosen.empty()) chosen = entry;
      continue;
    }
    const std::string scheme = lower(entry.substr(0, eq));
    if (scheme == (https ? "https" : "http")) {
      chosen = entry.substr(eq + 1);
      break;
    }
  }
  if (chosen.rfind("http://", 0) == 0) chosen = chosen.substr(7);
  if (const size_t slash = chosen.find('/'); slash != std::string::npos) chosen.resize(slash);
  if (chosen.empty()) return false;
  const size_t colon = chosen.rfind(':');
  host = chosen.substr(0, colon);
  port = 80;
  if (colon != std::string::npos) port = std::atoi(chosen.c_str() + colon + 1);
  return !host.empty() && port > 0 && port < 65536;
}

bool host_resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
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
    return fail(HttpFailure::bad_url, "WinHttpCrackUrl: " + win_error_text(GetLastError()));
  std::string host = to_utf8(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string path = to_utf8(std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                             std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength));
  if (path.empty()) path = "/";
  const int port = parts.nPort;

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  if (https) return fail(HttpFailure::tls, "this build has no TLS support");
#endif
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  httplib::Client cli((https ? "https://" : "http://") + bracketed + ":" + std::to_string(port));
  const auto connect = std::chrono::milliseconds(std::llround(ex.connect_timeout_seconds * 1000));
  const auto whole = std::chrono::milliseconds(std::llround(ex.total_timeout_seconds * 1000));
  cli.set_connection_timeout(connect);
  cli.set_read_timeout(whole);
  cli.set_write_timeout(whole);
  cli.set_keep_alive(false);
  if (!ex.user.empty()) cli.set_basic_auth(ex.user, ex.password);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // The server's certificate is checked by tls_peer.hpp's rules (an address
  // against the certificate's iPAddress entries, which the library's own
  // host check does not match on Windows) in its place.
  TlsPeerCheck peer;
  peer.host = host;
  if (https) {
    cli.enable_server_certificate_verification(false);
    if (!expect_tls_peer(cli.ssl_context(), peer)) return fail(HttpFailure::tls, "TLS verification cannot be set up");
  }
#endif
  // A direct connection goes to the address the caller checked.
  if (!ex.connect_to.empty()) cli.set_hostname_addr_map({{host, ex.connect_to}});
  if (ex.system_proxy) {
    HINTERNET session =
        WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session) {
      const ProxyChoice choice = user_proxy_for(session, wurl);
      WinHttpCloseHandle(session);
      std::string proxy_host;
      int proxy_port = 0;
      if (choice.named && !bypassed(to_utf8(choice.bypass), host) &&
          pick_proxy(to_utf8(choice.proxy), https, proxy_host, proxy_port))
        cli.set_proxy(proxy_host, proxy_port);
    }
  }

  httplib::Request request;
  request.method = ex.method;
  request.path = path;
  for (const auto& [k, v] : ex.headers) request.headers.emplace(k, v);
  request.body = ex.body;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + whole;
  std::atomic<bool> too_big{false};
  request.progress = [&](uint64_t current, uint64_t) {
    if (ex.max_reply_bytes && current > ex.max_reply_bytes) too_big = true;
    return !too_big && std::chrono::steady_clock::now() < deadline;
  };

  // The whole exchange is bounded: past the deadline the socket is shut.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) {
      stopped = true;
      cli.stop();
    }
  });
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool sent = cli.send(request, response, error);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  if (!sent || error != httplib::Error::Success) {
    if (too_big) return fail(HttpFailure::too_big, "the answer is too large");
    if (stopped || elapsed >= whole) return fail(HttpFailure::timeout, "the exchange timed out");
    switch (error) {
      case httplib::Error::ConnectionTimeout: return fail(HttpFailure::connect_timeout, httplib::to_string(error));
      case httplib::Error::Connection:
        if (!host_resolves(host)) return fail(HttpFailure::resolve, httplib::to_string(error));
        if (elapsed >= connect) return fail(HttpFailure::connect_timeout, httplib::to_string(error));
        return fail(HttpFailure::refused, httplib::to_string(error));
      case httplib::Error::SSLConnection:
      case httplib::Error::SSLServerVerification:
      case httplib::Error::SSLLoadingCerts:
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        if (peer.error != 0) return fail(HttpFailure::certificate, peer.describe());
#endif
        return fail(HttpFailure::tls, httplib::to_string(error));
      case httplib::Error::Read: return fail(HttpFailure::reset, httplib::to_string(error));
      default: return fail(HttpFailure::other, httplib::to_string(error));
    }
  }
  out.ok = true;
  out.status = response.status;
  out.body = std::move(response.body);
  return out;
}

}  // namespace quelvar::platform
