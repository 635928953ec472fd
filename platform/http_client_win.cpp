// The HTTP client on Windows: WinHTTP for every exchange, plain http and
// https alike. With the system's proxy the session is WinHTTP's automatic
// one where the system has it (Windows 8.1 on), and each request goes
// through the proxy that the user's settings give for its address (WPAD or
// a configuration script when they ask for one, else the named proxy and
// its bypass list). A direct plain-http connection goes to the address the
// caller checked. An https server is verified by WinHTTP against the
// system's trusted roots (its name by the system's rules); an IP address is
// matched against the certificate's iPAddress entries here, by the same
// rules as on POSIX, before the request's body is sent.
#include "platform/http_client.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/common/base64.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p) GlobalFree(p);
  }
};

struct CertContext {
  PCCERT_CONTEXT p = nullptr;
  ~CertContext() {
    if (p) CertFreeCertificateContext(p);
  }
};

const char* winhttp_error_name(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "ERROR_WINHTTP_TIMEOUT";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "ERROR_WINHTTP_NAME_NOT_RESOLVED";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "ERROR_WINHTTP_CANNOT_CONNECT";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "ERROR_WINHTTP_CONNECTION_ERROR";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "ERROR_WINHTTP_INVALID_SERVER_RESPONSE";
    case ERROR_WINHTTP_INVALID_URL: return "ERROR_WINHTTP_INVALID_URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "ERROR_WINHTTP_UNRECOGNIZED_SCHEME";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "ERROR_WINHTTP_OPERATION_CANCELLED";
    case ERROR_WINHTTP_SECURE_FAILURE: return "ERROR_WINHTTP_SECURE_FAILURE";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "ERROR_WINHTTP_SECURE_CHANNEL_ERROR";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "ERROR_WINHTTP_SECURE_INVALID_CA";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "ERROR_WINHTTP_SECURE_CERT_CN_INVALID";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "ERROR_WINHTTP_SECURE_INVALID_CERT";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "ERROR_WINHTTP_SECURE_CERT_REVOKED";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "ERROR_WINHTTP_SECURE_CERT_REV_FAILED";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE";
    default: return nullptr;
  }
}

std::string winhttp_error(const char* where, DWORD code) {
  const char* name = winhttp_error_name(code);
  return std::string(where) + ": " +
         (name ? std::string(name) + " (" + std::to_string(code) + ")" : win_error_text(code));
}

// A refusal of the server's certificate that WinHTTP names as such.
bool certificate_code(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
    default: return false;
  }
}

// ---- the proxy --------------------------------------------------------------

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

// ---- the server's certificate ----------------------------------------------

// The bytes of an IP address literal; empty for a name.
std::string address_bytes(const std::string& host) {
  unsigned char buf[16];
  if (InetPtonA(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (InetPtonA(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

// The certificate against an IP address: one of its subjectAltName
// iPAddress entries is the address, whatever its CN; a certificate without
// any subjectAltName whose CN is the very address is still taken, as such
// servers always were. Empty when it matches, else why not.
std::string address_mismatch(PCCERT_CONTEXT cert, const std::string& host, const std::string& address) {
  const std::string refusal = "the certificate is not valid for " + host + " (IP address mismatch)";
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) {
    wchar_t cn[256] = {0};
    CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256);
    return to_utf8(cn) == host ? std::string() : refusal;
  }
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return "the certificate's subjectAltName cannot be read";
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == address.size() &&
            std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found ? std::string() : refusal;
}

// The server's certificate as a whole: its chain to the system's trusted
// roots for server authentication, and the name or address. Empty when it
// passes, else why not.
std::string certificate_problem(PCCERT_CONTEXT cert, const std::string& host) {
  const std::string address = address_bytes(host);
  LPSTR usage[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain))
    return "the certificate's chain cannot be built (" + win_error_text(GetLastError()) + ")";
  std::wstring name = to_wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  if (address.empty()) {
    ssl.pwszServerName = name.data();
  } else {
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;  // matched below
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  if (!checked) return "the certificate cannot be checked (" + win_error_text(GetLastError()) + ")";
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH))
    return "the certificate is not valid for " + host + " (hostname mismatch)";
  if (status.dwError != 0) return "the certificate is not trusted (" + win_error_text(status.dwError) + ")";
  return address.empty() ? std::string() : address_mismatch(cert, host, address);
}

std::string server_certificate_problem(HINTERNET request, const std::string& host, bool whole) {
  CertContext cert;
  DWORD size = sizeof cert.p;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert.p, &size) || !cert.p)
    return "the server's certificate cannot be read";
  if (whole) return certificate_problem(cert.p, host);
  return address_mismatch(cert.p, host, address_bytes(host));
}

// ---- one exchange -----------------------------------------------------------

// What one request's status callback saw.
struct Progress {
  std::atomic<bool> connected{false};
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && context)
    reinterpret_cast<Progress*>(context)->connected = true;
}

struct Target {
  std::wstring host;  // what WinHttpConnect is given
  INTERNET_PORT port = 0;
  std::wstring path;
  std::string name;  // the URL's host, without brackets
  bool https = false;
};

DWORD millis_left(Clock::time_point deadline, double cap_seconds) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const auto cap = static_cast<long long>(std::llround(cap_seconds * 1000));
  return static_cast<DWORD>(std::max<long long>(1, std::min<long long>(left, cap)));
}

// Why the TLS session with `t` failed, found out on a connection of its
// own that takes any certificate and sends no body and no credentials:
// Wine's WinHTTP reports every refused certificate as a channel error, and
// Windows' does the same for some. Empty when the certificate would pass.
std::string diagnose_certificate(const Target& t, const std::wstring& method, const ProxyChoice& proxy,
                                 DWORD timeout_ms) {
  InternetHandle session(
      proxy.named
          ? WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                        proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0)
          : WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return {};
  const int ms = static_cast<int>(timeout_ms);
  WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  InternetHandle connection(WinHttpConnect(session.h, t.host.c_str(), t.port, 0));
  if (!connection.h) return {};
  InternetHandle request(WinHttpOpenRequest(connection.h, method.c_str(), t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request.h) return {};
  DWORD any = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
              SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &any, sizeof any);
  // Headers only, a body announced but never sent: the handshake is done
  // and the certificate is there to read.
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 1, 0)) return {};
  return server_certificate_problem(request.h, t.name, true);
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
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(std::llround(ex.total_timeout_seconds * 1000));
  Target t;
  t.https = ex.url.rfind("https://", 0) == 0;
  if (!t.https && ex.url.rfind("http://", 0) != 0)
    return fail(HttpFailure::bad_url, "not an http(s) address: " + ex.url);
  if (ex.method != "GET" && ex.method != "POST") return fail(HttpFailure::bad_url, "unsupported method " + ex.method);
  const std::wstring wurl = to_wide(ex.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts))
    return fail(HttpFailure::bad_url, winhttp_error("WinHttpCrackUrl", GetLastError()));
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (t.host.size() >= 2 && t.host.front() == L'[' && t.host.back() == L']')
    t.host = t.host.substr(1, t.host.size() - 2);
  t.name = to_utf8(t.host);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  const std::wstring method = to_wide(ex.method);

  // The proxy the user's settings give for the URL, then the session: named
  // with that proxy (WinHTTP honours a proxy set on the session, where some
  // builds ignore one set on a request), else WinHTTP's automatic proxy
  // where the system has one (it knows the machine's and the policies'
  // settings too), else direct.
  ProxyChoice proxy;
  if (ex.system_proxy) {
    InternetHandle lookup(
        WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (lookup.h) {
      // Looking for a configuration script (WPAD) counts against the deadline too.
      const int ms = static_cast<int>(millis_left(deadline, ex.connect_timeout_seconds));
      WinHttpSetTimeouts(lookup.h, ms, ms, ms, ms);
      proxy = user_proxy_for(lookup.h, wurl);
    }
    if (proxy.named && bypassed(to_utf8(proxy.bypass), t.name)) proxy = ProxyChoice{};
  }
  HINTERNET opened = nullptr;
  if (proxy.named)
    opened = WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                         proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0);
  else if (ex.system_proxy)
    opened =
        WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!opened)
    opened = WinHttpOpen(L"quelvar", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  InternetHandle session(opened);
  if (!session.h) return fail(HttpFailure::other, winhttp_error("WinHttpOpen", GetLastError()));
  // A direct plain-http connection goes to the address the caller checked,
  // with the URL's host in the Host header. Over https the name is kept
  // (the server is checked against it), and a proxy resolves it itself.
  std::wstring host_header;
  std::wstring connect_host = t.host;
  if (!proxy.named && !t.https && !ex.connect_to.empty() && ex.connect_to != t.name) {
    connect_host = to_wide(ex.connect_to);
    std::wstring shown = t.host.find(L':') != std::wstring::npos ? L"[" + t.host + L"]" : t.host;
    host_header = L"Host: " + shown + L":" + std::to_wstring(t.port) + L"\r\n";
  }

  const DWORD connect_ms = millis_left(deadline, ex.connect_timeout_seconds);
  const DWORD total_ms = millis_left(deadline, ex.total_timeout_seconds);
  WinHttpSetTimeouts(session.h, static_cast<int>(connect_ms), static_cast<int>(connect_ms), static_cast<int>(total_ms),
                     static_cast<int>(total_ms));
  InternetHandle connection(WinHttpConnect(session.h, connect_host.c_str(), t.port, 0));
  if (!connection.h) return fail(HttpFailure::bad_url, winhttp_error("WinHttpConnect", GetLastError()));
  HINTERNET request = WinHttpOpenRequest(connection.h, method.c_str(), t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, t.https ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(HttpFailure::other, winhttp_error("WinHttpOpenRequest", GetLastError()));
  // Set on the request as well: not every WinHTTP passes the session's
  // time-outs down to its requests.
  WinHttpSetTimeouts(request, static_cast<int>(connect_ms), static_cast<int>(connect_ms), static_cast<int>(total_ms),
                     static_cast<int>(total_ms));
  DWORD receive_ms = total_ms;
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms, sizeof receive_ms);
  // One exchange as asked: no redirect followed, no cookie kept, the
  // connection closed after it.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  const bool by_address = t.https && !address_bytes(t.name).empty();
  if (by_address) {
    // The system's name check does not match addresses against iPAddress
    // entries everywhere (Wine's never does): the address is matched here.
    DWORD flags = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  Progress progress;
  WinHttpSetStatusCallback(request, on_status, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);

  // The whole exchange is bounded: each step waits no longer than what is
  // left; should one wait longer all the same, another thread closes the
  // request a moment past the deadline, which ends the call that waits on
  // it, and no step starts on the closed handle after that.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cancelled{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_until(lock, deadline + std::chrono::milliseconds(250), [&] { return done; })) {
      cancelled = true;
      WinHttpCloseHandle(request);
    }
  });
  DWORD code = ERROR_SUCCESS;
  const char* where = nullptr;  // the step that failed
  const auto step = [&](const char* name, const auto& call) {
    if (where) return;
    if (cancelled || Clock::now() >= deadline) {
      where = name;
      code = ERROR_WINHTTP_TIMEOUT;
      return;
    }
    const int left = static_cast<int>(millis_left(deadline, ex.total_timeout_seconds));
    const int connecting = std::min(left, static_cast<int>(connect_ms));
    WinHttpSetTimeouts(request, connecting, connecting, left, left);
    if (!call()) {
      code = GetLastError();
      where = name;
    }
  };

  std::wstring header_text = host_header;
  for (const auto& [k, v] : ex.headers) header_text += to_wide(k) + L": " + to_wide(v) + L"\r\n";
  if (!ex.user.empty())
    header_text += L"Authorization: Basic " + to_wide(common::base64_encode(ex.user + ":" + ex.password)) + L"\r\n";
  std::string refused;  // the certificate's problem, found here
  // The body goes once the server has passed the address check.
  const DWORD body_size = static_cast<DWORD>(ex.body.size());
  const bool body_later = by_address && body_size > 0;
  step("WinHttpSendRequest", [&] {
    return WinHttpSendRequest(
               request, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
               header_text.empty() ? 0 : static_cast<DWORD>(-1),
               ex.body.empty() || body_later ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(ex.body.data()),
               body_later ? 0 : body_size, body_size, reinterpret_cast<DWORD_PTR>(&progress)) != FALSE;
  });
  if (!where && by_address && !cancelled && !(refused = server_certificate_problem(request, t.name, false)).empty())
    where = "the server's certificate";
  if (body_later) {
    step("WinHttpWriteData", [&] {
      DWORD written = 0;
      return WinHttpWriteData(request, ex.body.data(), body_size, &written) && written == body_size;
    });
  }
  step("WinHttpReceiveResponse", [&] { return WinHttpReceiveResponse(request, nullptr) != FALSE; });
  DWORD status = 0;
  step("WinHttpQueryHeaders", [&] {
    DWORD size = sizeof status;
    return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) != FALSE;
  });
  // The answer's body, bounded as it comes in.
  bool too_big = false;
  std::vector<char> buf;
  while (!where) {
    DWORD available = 0;
    step("WinHttpQueryDataAvailable", [&] { return WinHttpQueryDataAvailable(request, &available) != FALSE; });
    if (where || available == 0) break;
    if (ex.max_reply_bytes && out.body.size() + available > ex.max_reply_bytes) {
      too_big = true;
      break;
    }
    buf.resize(std::min<DWORD>(available, 1 << 16));
    DWORD got = 0;
    step("WinHttpReadData",
         [&] { return WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got) != FALSE; });
    if (!where) out.body.append(buf.data(), got);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  if (!cancelled) WinHttpCloseHandle(request);

  if (too_big) return fail(HttpFailure::too_big, "the answer is too large");
  if (!refused.empty()) return fail(HttpFailure::certificate, refused);
  if (!where) {
    out.ok = true;
    out.status = static_cast<int>(status);
    return out;
  }
  const std::string text = winhttp_error(where, code);
  if (cancelled || Clock::now() >= deadline || code == ERROR_WINHTTP_OPERATION_CANCELLED)
    return fail(progress.connected ? HttpFailure::timeout : HttpFailure::connect_timeout,
                std::string(where) + ": the exchange timed out");
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return fail(HttpFailure::bad_url, text);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return fail(HttpFailure::resolve, text);
    case ERROR_WINHTTP_CANNOT_CONNECT: return fail(HttpFailure::refused, text);
    // Some WinHTTP builds (Wine's) pass the socket's own error on.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return fail(progress.connected ? HttpFailure::timeout : HttpFailure::connect_timeout, text);
    case WSAECONNREFUSED: return fail(HttpFailure::refused, text);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNABORTED: return fail(HttpFailure::reset, text);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      const std::string problem =
          diagnose_certificate(t, method, proxy, millis_left(deadline, ex.connect_timeout_seconds));
      if (!problem.empty()) return fail(HttpFailure::certificate, problem);
      return fail(HttpFailure::tls, text);
    }
    default:
      if (certificate_code(code)) return fail(HttpFailure::certificate, text);
      return fail(HttpFailure::other, text);
  }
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
