/*
 * Judges one stored setting at a time and turns it into a list of origins, a flag or an address,
 * or into nullopt so that a search through the layers moves on. The public readers check the kind
 * of the value, drop blanks and then test what is left. A refused value appends a line to the
 * caller's notes, whereas a blank one is passed over in silence. No state is kept between calls.
 */
#include "common/settings_layers.hpp"

#include "common/text.hpp"

namespace quelvar::common {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Walks the name once, with `label` counting the characters since the last dot; 63 per label and
// 253 in all are the DNS limits. An IPv4 address passes as a name whose labels are digits.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // Catches two dots in a row, as in "a..b"; a dot at either end was refused above.
      if (label == 0) return false;
      label = 0;
    } else if (is_lower_alnum(c) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool is_ipv6_literal(std::string_view host) {
  // Four characters is the length of "[::]", the shortest bracketed address.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
  return true;
}

// "", or digits of a port 1..65535 that is not the scheme's default.
bool is_port(std::string_view scheme, std::string_view port) {
  // At most five digits keep n at 99999 or below, so the sum cannot overflow before the range
  // test. Refusing a leading zero rules out port 0 and second spellings such as "08443".
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return false;
  // With https, 443 is refused and 80 accepted; with http it is the reverse. Other schemes have no
  // default here.
  return !((scheme == "https" && n == 443) || (scheme == "http" && n == 80));
}

std::string shown(const std::string& text) { return "\"" + text + "\""; }

bool all_blank(const LayerValue& value) {
  // A list without entries counts as blank too.
  for (const auto& t : value.texts)
    if (!trim(std::string_view(t)).empty()) return false;
  return true;
}

// One line for a value whose type the setting does not take.
void type_note(const LayerValue& value, const char* wanted, std::vector<std::string>& notes) {
  notes.push_back("Ignoro " + value.where + ": tipo " + value.type_name + " no admitido (" + wanted + ")");
}

// The one text of a Text value or of a list of one, trimmed.
std::optional<std::string> single_text(const LayerValue& value, const char* wanted, std::vector<std::string>& notes) {
  if (value.kind != LayerValue::Kind::Text && value.kind != LayerValue::Kind::List) {
    type_note(value, wanted, notes);
    return std::nullopt;
  }
  std::vector<std::string> items;
  // Blank entries go before the count, so a list of "" and " 1 " yields "1", while one of "0" and
  // "1" is refused with a note.
  for (const auto& t : value.texts)
    if (auto s = trim(t); !s.empty()) items.push_back(s);
  if (items.empty()) return std::nullopt;
  if (items.size() > 1) {
    notes.push_back("Ignoro " + value.where + ": tiene " + std::to_string(items.size()) + " valores y admite uno");
    return std::nullopt;
  }
  return items.front();
}

}  // namespace

bool is_origin_shape(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!(scheme.front() >= 'a' && scheme.front() <= 'z')) return false;
  for (char c : scheme)
    if (!(is_lower_alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest, port;
  // Brackets come first because an IPv6 address holds colons itself, and the split at the first
  // colon below would cut it.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!is_port(scheme, port)) return false;
    }
    return is_ipv6_literal(host);
  }
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!is_port(scheme, port)) return false;
  }
  return is_host_name(host);
}

std::optional<std::vector<std::string>> origins_of(const LayerValue& value, std::vector<std::string>& notes) {
  if (value.kind != LayerValue::Kind::Text && value.kind != LayerValue::Kind::List) {
    type_note(value, "REG_SZ o REG_MULTI_SZ", notes);
    return std::nullopt;
  }
  // Tested before splitting: afterwards a blank value and one of separators only would both leave
  // no items and could not be told apart.
  if (all_blank(value)) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& text : value.texts) {
    std::string item;
    auto flush = [&] {
      if (auto s = trim(item); !s.empty()) items.push_back(s);
      item.clear();
    };
    for (char c : text) {
      if (c == ',' || c == ';') flush();
      else item.push_back(c);
    }
    // Ends the last item, which has no separator behind it, and keeps an item from running on into
    // the next list entry.
    flush();
  }
  if (items.empty()) return items;  // separators only: nothing allowed
  std::vector<std::string> origins;
  for (const auto& item : items) {
    if (is_origin_shape(item)) origins.push_back(item);
    else
      notes.push_back("Descarto el origen " + shown(item) + " de " + value.where +
                      ": un origen es esquema://host[:puerto], en minúsculas, sin ruta ni barra final");
  }
  // An empty list returned here would count as a usable value that allows no origin, and would end
  // the search at this layer.
  if (origins.empty()) {
    notes.push_back("Ignoro " + value.where + ": ninguno de sus orígenes es válido");
    return std::nullopt;
  }
  return origins;
}

std::optional<bool> flag_of(const LayerValue& value, std::vector<std::string>& notes) {
  if (value.kind == LayerValue::Kind::Number) {
    // The optional says whether the layer decides and its content is the flag, so a stored 0
    // returns an engaged false, which first_usable accepts.
    if (value.number == 0 || value.number == 1) return value.number == 1;
    notes.push_back("Ignoro " + value.where + ": " + std::to_string(value.number) + " no es 0 ni 1");
    return std::nullopt;
  }
  auto text = single_text(value, "REG_DWORD o REG_SZ, 0 o 1", notes);
  if (!text) return std::nullopt;
  if (*text == "1" || *text == "0") return *text == "1";
  notes.push_back("Ignoro " + value.where + ": " + shown(*text) + " no es 0 ni 1");
  return std::nullopt;
}

std::optional<std::string> url_of(const LayerValue& value, std::vector<std::string>& notes) {
  auto text = single_text(value, "REG_SZ", notes);
  if (!text) return std::nullopt;
  // rfind from position 0 can match only at the start, which makes this a prefix test; it is
  // case-sensitive.
  const bool web = text->rfind("https://", 0) == 0 || text->rfind("http://", 0) == 0;
  if (web && text->find_first_of(" \t\r\n") == std::string::npos && text->size() > 8) return text;
  notes.push_back("Ignoro " + value.where + ": " + shown(*text) + " no es una dirección http(s)");
  return std::nullopt;
}

}  // namespace quelvar::common
