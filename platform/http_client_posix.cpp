/*
 * Runs each HTTP or HTTPS exchange on a libcurl handle of its own. http_exchange turns the request
 * into options, write_body gathers the reply in the response through a Sink, and failure_of maps
 * libcurl's error code to an HttpFailure. http_request is a narrower entry for plain http that
 * fills in an HttpExchange and leaves the proxy off. The header list, Sink, error buffer and
 * request body are handed over by pointer, so they must stay alive until curl_easy_perform
 * returns.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quelvar::platform {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Exchanges may start on several threads; call_once makes the others wait until the global set-up
// is finished, before a handle is created.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What write_body needs between calls: where to append, the bound (0 for none), and whether the
// bound ended the transfer.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_big = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the bound: with a limit of 100 and 90
  // bytes held, a chunk of 10 is taken and one of 11 is refused.
  if (sink->limit && sink->body->size() + n > sink->limit) {
    sink->too_big = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Rounds to the nearest millisecond, 0.25 giving 250. A result of 0 does not mean at once: libcurl
// then uses its default connect time-out, or no limit for the whole transfer.
long millis(double seconds) { return static_cast<long>(std::lround(seconds * 1000)); }

HttpFailure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailure::bad_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::resolve;
    case CURLE_COULDNT_CONNECT: return HttpFailure::refused;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::timeout;
    // The server's certificate: not trusted, or not for the host or the
    // address (libcurl matches an address against the certificate's
    // iPAddress entries).
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR: return HttpFailure::certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE: return HttpFailure::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return HttpFailure::reset;
    // write_body refuses data only when the bound would be passed, so a write error is read as a
    // reply that is too big.
    case CURLE_WRITE_ERROR: return HttpFailure::too_big;
    default: return HttpFailure::other;
  }
}

}  // namespace

HttpResponse http_exchange(const HttpExchange& ex) {
  HttpResponse out;
  global_init_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.error = "cannot start an HTTP client";
    out.failure = HttpFailure::other;
    return out;
  }
  CURL* c = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  Sink sink{&out.body, ex.max_reply_bytes};
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::vector<std::string> lines;
  for (const auto& [k, v] : ex.headers) lines.push_back(k + ": " + v);
  lines.emplace_back("Expect:");  // no 100-continue wait before a small body
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (!more) {
      out.error = "cannot build the request headers";
      out.failure = HttpFailure::other;
      return out;
    }
    // curl_slist_append returns the head of the list, usually the pointer already owned. Ownership
    // is given up first, or reset would free the list it is being handed. When appending fails,
    // the old list is still owned and freed on return.
    static_cast<void>(headers.release());
    headers.reset(more);
  }
  // Every connection is direct unless the system's proxy is wanted; then
  // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself.
  if (!ex.system_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary response with its 3xx status; the caller decides whether
  // to go on to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which does not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(ex.connect_timeout_seconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(ex.total_timeout_seconds));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The trusted roots where OpenSSL's default paths look: SSL_CERT_FILE and
  // SSL_CERT_DIR when set, the system's bundle otherwise.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!ex.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, ex.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, ex.password.c_str());
  }
  if (ex.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this body. Its size is set separately, so a body with null bytes is
    // sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  } else if (ex.method != "GET") {
    out.error = "unsupported method " + ex.method;
    // There is no failure value for a bad method, so it shares bad_url; the error text tells them
    // apart.
    out.failure = HttpFailure::bad_url;
    return out;
  }

  // A direct connection goes to the address the caller checked.
  std::unique_ptr<curl_slist, SlistFree> pinned;
  // Builds a "host:port:address" entry that replaces name resolution for this handle. The URL
  // keeps its host name, so the Host header and the certificate check still use it.
  // CURLU_DEFAULT_PORT supplies 80 or 443 when the URL names no port, and an address with a colon
  // is IPv6 and gets brackets: ::1 becomes [::1].
  if (!ex.connect_to.empty()) {
    std::unique_ptr<CURLU, UrlFree> parts(curl_url());
    char* host = nullptr;
    char* port = nullptr;
    if (parts && curl_url_set(parts.get(), CURLUPART_URL, ex.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      const std::string address =
          ex.connect_to.find(':') != std::string::npos ? "[" + ex.connect_to + "]" : ex.connect_to;
      pinned.reset(curl_slist_append(nullptr, (std::string(host) + ":" + port + ":" + address).c_str()));
    }
    // Both pointers are still null if parsing stopped early, which curl_free accepts.
    curl_free(host);
    curl_free(port);
    // Without the pin the name would be resolved again and might lead to another address than the
    // one given, so the exchange ends here.
    if (!pinned) {
      out.error = "cannot pin the address of " + ex.url;
      out.failure = HttpFailure::bad_url;
      return out;
    }
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Part of the reply may have arrived before the failure; a failed exchange returns no body.
    out.body.clear();
    out.failure = sink.too_big ? HttpFailure::too_big : failure_of(rc);
    if (out.failure == HttpFailure::timeout) {
      // Still connecting when the time ran out: a connection time-out.
      curl_off_t connect_time = 0;
      // The connect time covers TCP only, so a TLS handshake that stalls after connecting stays a
      // plain time-out.
      if (curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK && connect_time == 0)
        out.failure = HttpFailure::connect_timeout;
    }
    // The buffer has the more specific message but can be empty; the general text for the code
    // stands in then.
    out.error = error_text[0] ? error_text : curl_easy_strerror(rc);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.ok = true;
  out.status = static_cast<int>(status);
  return out;
}

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          double timeout_seconds) {
  // The comparison is exact and case-sensitive, so https and an upper-case scheme are both refused
  // before libcurl is involved.
  if (url.compare(0, 7, "http://") != 0) {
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
  // Both limits run from the start of the transfer: with 5 seconds, a connection that takes 3
  // leaves 2 for the rest.
  ex.connect_timeout_seconds = timeout_seconds;
  ex.total_timeout_seconds = timeout_seconds;
  return http_exchange(ex);
}

}  // namespace quelvar::platform
