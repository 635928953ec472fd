// The parts of the appearance layout that its sources share: reading the
// request's values (layout.cpp), the stamp texts (layout_texts.cpp) and the
// page geometry (layout_geometry.cpp). Not for use outside the layout.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "helper/pdfsign/layout.hpp"

namespace quelvar::pdfsign::layout_parts {

// ---- request values --------------------------------------------------------

// null, false, 0 and "": the values that count as an absent key.
bool is_absent_value(const nlohmann::json& v);
// The truth value of a JSON value, as "show_date" reads it.
bool truth(const nlohmann::json& v);
const nlohmann::json* find_key(const nlohmann::json& obj, const char* key);
// A text key, trimmed; none when absent or blank.
std::optional<std::string> read_text(const nlohmann::json& app, const char* key);

// ---- stamp texts -----------------------------------------------------------

struct Texts {
  std::optional<std::string> signer_name, reason, location, extra_text;
  bool any() const { return signer_name || reason || location || extra_text; }
};
Texts read_texts(const nlohmann::json& app);

// "%d/%m/%Y %H:%M" of the local clock.
std::string stamp_date();
std::string join_lines(const std::vector<std::string>& lines);
void add_if(std::vector<std::string>& lines, const std::string& line);
std::string signer_of(const Texts& t, const token::cert_info& cert);
std::string default_stamp_text(const std::string& signer);
std::string full_text(const Texts& t, const token::cert_info& cert, bool show_date);
std::string compact_text(const Texts& t, const token::cert_info& cert, bool show_date);
// The lines after the signer's in a LOGO stamp.
void logo_tail(std::vector<std::string>& lines, const Texts& t, bool show_date);

// ---- geometry --------------------------------------------------------------

// The page as the reader sees it: the visible box turned by /Rotate.
// Displayed coordinates (u, v) run right and up from the corner the reader
// sees as lower left.
struct PageFrame {
  pdf::Rect box{0, 0, A4_WIDTH, A4_HEIGHT};  // visible box, page space
  int rotation = 0;

  bool turned() const { return rotation == 90 || rotation == 270; }
  double width() const { return turned() ? box.y2 - box.y1 : box.x2 - box.x1; }
  double height() const { return turned() ? box.x2 - box.x1 : box.y2 - box.y1; }

  // A displayed point in page space.
  void to_page(double u, double v, double& x, double& y) const {
    switch (rotation) {
      case 90: x = box.x2 - v, y = box.y1 + u; break;
      case 180: x = box.x2 - u, y = box.y2 - v; break;
      case 270: x = box.x1 + v, y = box.y2 - u; break;
      default: x = box.x1 + u, y = box.y1 + v; break;
    }
  }
  // A page-space point in displayed coordinates.
  void to_display(double x, double y, double& u, double& v) const {
    switch (rotation) {
      case 90: u = y - box.y1, v = box.x2 - x; break;
      case 180: u = box.x2 - x, v = box.y2 - y; break;
      case 270: u = box.y2 - y, v = x - box.x1; break;
      default: u = x - box.x1, v = y - box.y1; break;
    }
  }
  // A displayed rectangle (u, v, w, h) in page space, as the layout's x, y,
  // wd, ht.
  void place(appearance_layout& l, double u, double v, double w, double h) const {
    double xa = 0, ya = 0, xb = 0, yb = 0;
    to_page(u, v, xa, ya);
    to_page(u + w, v + h, xb, yb);
    l.x = std::min(xa, xb);
    l.y = std::min(ya, yb);
    l.wd = std::fabs(xb - xa);
    l.ht = std::fabs(yb - ya);
    l.rotation = rotation;
  }
  pdf::Rect display_rect(const pdf::Rect& r) const {
    double ua = 0, va = 0, ub = 0, vb = 0;
    to_display(r.x1, r.y1, ua, va);
    to_display(r.x2, r.y2, ub, vb);
    return {std::min(ua, ub), std::min(va, vb), std::max(ua, ub), std::max(va, vb)};
  }
};

// The frame of a page; an A4 page upright when the document cannot say.
PageFrame frame_of(const pdf::Document& doc, long long page_idx);
// The last page of the document, 0 when its page count cannot be read.
long long last_page_idx(const pdf::Document& doc);
// Automatic placement of a stamp of the style on l.page_idx, or on the last
// page with room, or else an invisible signature.
void place_automatic(appearance_layout& l, const std::string& style, const pdf::Document& doc);
// The first empty signature field of l.page_idx as the layout's field and
// rectangle; false when the page has none.
bool sign_into_empty_field(appearance_layout& l, const pdf::Document& doc);

}  // namespace quelvar::pdfsign::layout_parts
