// Settings that come in layers (an administrator's policy, the environment,
// the user's and the machine's deployed values, a file): one value as the
// place that holds it gave it, and the checks that decide whether a layer's
// value can be used. A value that is blank, of a type the setting does not
// take or of the wrong shape counts as unset, and the layer after it is
// looked at; each layer passed over leaves a line for the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::common {

struct LayerValue {
  enum class Kind { Text, List, Number, Unsupported };
  std::string where;    // for the log: "HKLM\Software\Policies\Quelvar\AllowedOrigins"
  bool policy = false;  // when usable, no layer after it is looked at
  Kind kind = Kind::Text;
  std::vector<std::string> texts;  // Text: one; List: each entry (REG_MULTI_SZ)
  std::uint32_t number = 0;        // Number (REG_DWORD)
  std::string type_name;           // Unsupported: the stored type, as its store names it
};

// An origin as browsers send it in the Origin header: a lower-case scheme,
// "://", a lower-case host (a name, an IPv4 address or an IPv6 address in
// brackets) and ":" with a port other than the scheme's default, nothing
// else (no path, no trailing "/", no user, no blanks).
bool is_origin_shape(std::string_view origin);

// The origins of one layer's value: items split at "," and ";" (and each
// entry of a list), trimmed, empty ones dropped; an item of the wrong shape
// is dropped with a line in `notes` naming it. nullopt when the layer counts
// as unset: blank, of a type that holds no texts, or with items none of
// which is an origin (each with its line). A value of separators only (",")
// is an empty list: no origin is allowed.
std::optional<std::vector<std::string>> origins_of(const LayerValue& value, std::vector<std::string>& notes);

// A flag: REG_DWORD 0 or 1, or the text "0" or "1" (blanks around it
// allowed). nullopt, with a line in `notes` unless blank, otherwise.
std::optional<bool> flag_of(const LayerValue& value, std::vector<std::string>& notes);

// An address to open: one text (or a list of one) starting with "https://"
// or "http://", with no blanks inside. nullopt, with a line unless blank.
std::optional<std::string> url_of(const LayerValue& value, std::vector<std::string>& notes);

// The first layer `pick` accepts, and the rest as `pick` judges them: when
// a policy layer is used, one line says that the layers after it are not
// looked at.
template <typename Pick>
auto first_usable(const std::vector<LayerValue>& layers, std::vector<std::string>& notes, Pick pick)
    -> decltype(pick(layers.front(), notes)) {
  for (const auto& layer : layers)
    if (auto v = pick(layer, notes)) {
      if (layer.policy)
        notes.push_back("Valor fijado por la directiva " + layer.where + ": no se miran los demás ajustes");
      return v;
    }
  return std::nullopt;
}

}  // namespace quelvar::common
