#include <algorithm>
#include <cmath>
#include <vector>

#include "helper/core/log_line.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/layout_parts.hpp"

// Where a stamp lies: the page as the reader sees it and the automatic
// placement on it.
namespace quelvar::pdfsign {

namespace layout_parts {

PageFrame frame_of(const pdf::Document& doc, long long page_idx) {
  PageFrame f;
  if (page_idx < 0) return f;
  try {
    const pdf::Rect box = doc.visible_box(static_cast<size_t>(page_idx));
    if (std::isfinite(box.x1) && std::isfinite(box.y1) && std::isfinite(box.x2) && std::isfinite(box.y2) &&
        box.x2 - box.x1 > 0 && box.y2 - box.y1 > 0)
      f.box = box;
    f.rotation = doc.rotation(static_cast<size_t>(page_idx));
  } catch (...) {
  }
  return f;
}

constexpr double EDGE = 30;  // from the right and bottom edges of the visible box
constexpr double GAP = 8;    // between stacked stamps

bool overlaps(const pdf::Rect& a, const pdf::Rect& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// Automatic placement's rectangle for a style, at the bottom right of the
// page as the reader sees it, above the signature widgets already there:
// 30 points from the right and bottom edges of the visible box, 8 points
// apart. A column that is full starts a new one to its left. A box too
// small for the style gets a smaller stamp of the same proportions and
// smaller edges. When the document cannot list its widgets, the stamps are
// stacked by the number of signature fields.
void place_automatic(appearance_layout& l, const std::string& style, const pdf::Document& doc) {
  double wd = 250, ht = 58;
  if (style == "COMPACT") wd = 200, ht = 35;
  else if (style == "FULL") wd = 260, ht = 100;
  else if (style == "LOGO") wd = 220, ht = 80;

  const PageFrame frame = frame_of(doc, l.page_idx);
  const double W = frame.width(), H = frame.height();
  double edge = EDGE;
  if (wd + 2 * EDGE > W || ht + 2 * EDGE > H) {
    edge = std::min({EDGE, W / 10, H / 10});
    const double scale = std::min({1.0, (W - 2 * edge) / wd, (H - 2 * edge) / ht});
    wd *= scale;
    ht *= scale;
    core::log_line("[helper] Página de " + std::to_string(static_cast<int>(W)) + "x" +
                   std::to_string(static_cast<int>(H)) + " pt: sello reducido a " +
                   std::to_string(static_cast<int>(wd)) + "x" + std::to_string(static_cast<int>(ht)));
  }

  std::optional<std::vector<pdf::Rect>> widgets;
  if (l.page_idx >= 0) {
    try {
      widgets = doc.signature_widgets(static_cast<size_t>(l.page_idx));
    } catch (...) {
    }
  }
  if (!widgets) {
    const double n = static_cast<double>(_count_existing_signatures(doc));
    frame.place(l, W - wd - edge, edge + n * (ht + GAP), wd, ht);
    return;
  }
  std::vector<pdf::Rect> taken;
  for (const auto& w : *widgets) taken.push_back(frame.display_rect(w));

  // Column by column from the right: above the highest widget the column
  // meets.
  double right = W - edge;
  while (right - wd >= -1e-9) {
    const double x = right - wd;
    double y = edge;
    double left_of_column = x;
    for (const auto& t : taken) {
      if (t.x1 < x + wd && x < t.x2) {
        y = std::max(y, t.y2 + GAP);
        left_of_column = std::min(left_of_column, t.x1);
      }
    }
    if (y + ht <= H + 1e-9) {
      frame.place(l, x, y, wd, ht);
      return;
    }
    right = left_of_column - GAP;
  }
  // Every column is full up to the top: the lowest free place that overlaps
  // nothing, scanning from the bottom right.
  for (double x = W - edge - wd; x >= -1e-9; x -= GAP) {
    for (double y = edge; y + ht <= H + 1e-9; y += GAP) {
      const pdf::Rect r{x, y, x + wd, y + ht};
      bool free = true;
      for (const auto& t : taken) free = free && !overlaps(r, t);
      if (free) {
        frame.place(l, x, y, wd, ht);
        return;
      }
    }
  }
  core::log_line(
      "[helper] La página no tiene lugar libre para otro sello: lo pongo abajo a la derecha, sobre los demás");
  frame.place(l, W - edge - wd, edge, wd, ht);
}

long long last_page_idx(const pdf::Document& doc) {
  std::optional<long long> count;
  try {
    count = doc.declared_page_count();
  } catch (...) {
  }
  if (!count) return 0;
  std::optional<size_t> real;
  try {
    real = doc.real_page_count();
  } catch (...) {
  }
  // A page tree whose /Count disagrees with the pages it really holds: the
  // last real page.
  if (real && *real > 0 && static_cast<long long>(*real) != *count) {
    core::log_line("[helper] El árbol de páginas declara /Count " + std::to_string(*count) + " pero tiene " +
                   std::to_string(*real) + " página(s): uso la última");
    return static_cast<long long>(*real) - 1;
  }
  return *count - 1;
}

}  // namespace layout_parts

size_t _count_existing_signatures(const pdf::Document& doc) noexcept {
  try {
    return doc.signature_field_count();
  } catch (...) {
    return 0;
  }
}

}  // namespace quelvar::pdfsign
