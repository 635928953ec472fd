/*
 * Looks up and replaces header fields without regard to case, decodes percent-escapes, and manages
 * who owns an answer's content. A Response holds either a body or one of two providers, with an
 * optional release step. Every setter of content first goes through release_provider(), as do move
 * assignment and the destructor, so each release step runs once, with the success flag recorded by
 * then.
 */
#include "helper/http/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace quelvar::http {

namespace {
// The inner cast is needed because std::tolower is undefined for negative char values.
unsigned char fold(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string first_value(const Headers& headers, std::string_view name, const std::string& fallback) {
  auto it = headers.find(name);
  return it == headers.end() ? fallback : it->second;
}
}  // namespace

// Names differing only in case are equivalent keys, so "Host" and "host" fall into one
// equal_range.
bool FieldNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

std::string RequestHead::get_header_value(std::string_view name, const std::string& fallback) const {
  return first_value(headers, name, fallback);
}

Response::Response(Response&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      provider_(std::move(other.provider_)),
      stream_(std::move(other.stream_)),
      release_(std::move(other.release_)),
      provider_length_(other.provider_length_),
      provider_success_(other.provider_success_) {
  // A moved-from std::function has an unspecified state. Without these resets the destructor of
  // `other` could run the release step a second time.
  other.provider_ = nullptr;
  other.stream_ = nullptr;
  other.release_ = nullptr;
}

Response& Response::operator=(Response&& other) noexcept {
  if (this == &other) return *this;
  // The old answer's release step must run before its members are overwritten, or it would be
  // lost.
  release_provider();
  status = other.status;
  headers = std::move(other.headers);
  body = std::move(other.body);
  provider_ = std::move(other.provider_);
  stream_ = std::move(other.stream_);
  release_ = std::move(other.release_);
  provider_length_ = other.provider_length_;
  provider_success_ = other.provider_success_;
  other.provider_ = nullptr;
  other.stream_ = nullptr;
  other.release_ = nullptr;
  return *this;
}

Response::~Response() { release_provider(); }

void Response::release_provider() {
  if (release_) {
    // Emptied before the call, so that the step cannot run twice. Exceptions stop here because the
    // destructor and the noexcept move assignment call this.
    auto release = std::move(release_);
    release_ = nullptr;
    try {
      release(provider_success_);
    } catch (...) {
    }
  }
  provider_ = nullptr;
  stream_ = nullptr;
  provider_length_ = 0;
  provider_success_ = false;
}

std::string Response::get_header_value(std::string_view name, const std::string& fallback) const {
  return first_value(headers, name, fallback);
}

void Response::set_header(std::string_view name, std::string_view value) {
  // Refusing line breaks keeps a value from starting a new header line. The return comes before
  // the erase, so an existing field survives.
  if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
    return;
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
  headers.emplace(std::string(name), std::string(value));
}

void Response::set_content(std::string content, const std::string& content_type) {
  release_provider();
  body = std::move(content);
  set_header("Content-Type", content_type);
}

void Response::set_content(const char* data, size_t n, const std::string& content_type) {
  set_content(std::string(data, n), content_type);
}

void Response::set_content_provider(size_t length, const std::string& content_type, ContentProvider provider,
                                    ProviderRelease release) {
  release_provider();
  body.clear();
  set_header("Content-Type", content_type);
  provider_ = std::move(provider);
  release_ = std::move(release);
  provider_length_ = length;
}

void Response::set_content_provider(const std::string& content_type, StreamProvider provider,
                                    ProviderRelease release) {
  release_provider();
  body.clear();
  set_header("Content-Type", content_type);
  // provider_length_ stays 0, as release_provider() left it.
  stream_ = std::move(provider);
  release_ = std::move(release);
}

bool Response::provide(size_t offset, size_t length, DataSink& sink) {
  if (stream_) return stream_(offset, sink);
  if (provider_) return provider_(offset, length, sink);
  return false;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash; "%4" is too short and stays. Output is not decoded
    // again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace quelvar::http
