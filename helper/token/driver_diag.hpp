// Telling the user which token driver to install when no module of the
// catalogue exists on disk: the plugged token is recognised by its USB vendor
// id, which needs no driver. None of these functions fails.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/common/reason.hpp"
#include "helper/token/catalogue.hpp"

namespace quelvar::token {

// Vendor id of the switched-off Feitian family.
inline constexpr const char* EPASS_USB_ID = "096E";

// Providers of `tokens` whose "VID_" + id (upper case) occurs in the upper-
// cased probe text, in catalogue order, each at most once.
std::vector<provider> providers_in_usb_text(const std::string& probe_text, const std::vector<provider>& tokens);
// Whether "VID_" + id occurs in the upper-cased probe text.
bool usb_text_has_vendor(const std::string& probe_text, const std::string& id);

std::vector<provider> detect_usb_tokens();
bool _epass_plugged_but_disabled();
// One of the four missing-driver error objects ("ok" false).
nlohmann::ordered_json missing_driver_error();

// The code of a missing-driver failure object: token_not_supported for a
// token family this build does not take, driver_not_found otherwise.
Reason missing_driver_reason(const nlohmann::ordered_json& failure);

// The sentence a failure reports for a missing-driver object: its help
// message and its download address; without an address the help's closing
// ":" (which would lead to nothing) becomes a full stop.
std::string missing_driver_sentence(const nlohmann::ordered_json& missing);

// The members of a missing-driver object that a failure reply passes on
// beside its own "error": "error_code", "help_message", "download_url",
// "token_detected" and "options", those the object has.
nlohmann::ordered_json missing_driver_details(const nlohmann::ordered_json& missing);

namespace testing {
// Replaces the USB probe (tests only); nullptr restores the system's.
void set_usb_probe(std::function<std::optional<std::string>()> probe);
}  // namespace testing

}  // namespace quelvar::token
