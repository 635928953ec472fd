#include <algorithm>
#include <cmath>
#include <vector>

#include "helper/common/log_line.hpp"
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

// Automatic placement's rectangle for a style on l.page_idx, at the bottom
// right of the page as the reader sees it, clear of every annotation there:
// 30 points from the right and bottom edges of the visible box, stamps 8
// points apart. In a column the stamp goes to the lowest place that is
// free; a column that is full starts a new one to its left, and after the
// columns the lowest free place anywhere, scanning from the bottom right. A
// box too small for the style gets a smaller stamp of the same proportions
// and smaller edges. When the document cannot list the page's annotations,
// the stamps are stacked by the number of signature fields. False when the
// page has no free place.
bool place_on_page(appearance_layout& l, const std::string& style, const pdf::Document& doc) {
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
    common::log_line("[helper] Página de " + std::to_string(static_cast<int>(W)) + "x" +
                     std::to_string(static_cast<int>(H)) + " pt: sello reducido a " +
                     std::to_string(static_cast<int>(wd)) + "x" + std::to_string(static_cast<int>(ht)));
  }

  std::optional<std::vector<pdf::Rect>> occupied;
  if (l.page_idx >= 0) {
    try {
      occupied = doc.occupied_rects(static_cast<size_t>(l.page_idx));
    } catch (...) {
    }
  }
  if (!occupied) {
    const double n = static_cast<double>(_count_existing_signatures(doc));
    frame.place(l, W - wd - edge, edge + n * (ht + GAP), wd, ht);
    return true;
  }
  std::vector<pdf::Rect> taken;
  for (const auto& w : *occupied) taken.push_back(frame.display_rect(w));
  auto is_free = [&taken](const pdf::Rect& r) {
    for (const auto& t : taken)
      if (overlaps(r, t)) return false;
    return true;
  };

  // Column by column from the right: from the bottom up, past whatever the
  // stamp would cover.
  double right = W - edge;
  while (right - wd >= -1e-9) {
    const double x = right - wd;
    double y = edge;
    double left_of_column = x;
    for (bool moved = true; moved && y + ht <= H + 1e-9;) {
      moved = false;
      for (const auto& t : taken) {
        if (overlaps({x, y, x + wd, y + ht}, t)) {
          y = t.y2 + GAP;
          left_of_column = std::min(left_of_column, t.x1);
          moved = true;
        }
      }
    }
    if (y + ht <= H + 1e-9) {
      frame.place(l, x, y, wd, ht);
      return true;
    }
    right = left_of_column - GAP;
  }
  // At most about 200 places each way, whatever the page's size.
  const double step_x = std::max(GAP, W / 200), step_y = std::max(GAP, H / 200);
  for (double x = W - edge - wd; x >= -1e-9; x -= step_x) {
    for (double y = edge; y + ht <= H + 1e-9; y += step_y) {
      if (is_free({x, y, x + wd, y + ht})) {
        frame.place(l, x, y, wd, ht);
        return true;
      }
    }
  }
  return false;
}

void place_automatic(appearance_layout& l, const std::string& style, const pdf::Document& doc) {
  const long long wanted = l.page_idx;
  if (place_on_page(l, style, doc)) return;
  // The last page that has room, then none: an invisible signature (a zero
  // rectangle, as readers expect one), never a stamp over another.
  std::optional<size_t> pages;
  try {
    pages = doc.real_page_count();
  } catch (...) {
  }
  // The last hundred pages at most: a document whose pages are all full
  // costs no more than that.
  const long long last = pages ? static_cast<long long>(*pages) - 1 : -1;
  for (long long p = last; p >= 0 && p > last - 100; --p) {
    if (p == wanted) continue;
    l.page_idx = p;
    if (place_on_page(l, style, doc)) {
      common::log_line("[helper] La página " + std::to_string(wanted + 1) +
                       " no tiene lugar libre para el sello: va en la página " + std::to_string(p + 1));
      return;
    }
  }
  l.page_idx = wanted;
  l.x = l.y = l.wd = l.ht = 0;
  l.invisible = true;
  common::log_line("[helper] Ninguna página tiene lugar libre para el sello: la firma queda invisible");
}

bool sign_into_empty_field(appearance_layout& l, const pdf::Document& doc) {
  if (l.page_idx < 0) return false;
  std::vector<pdf::EmptySignatureField> fields;
  try {
    fields = doc.empty_signature_fields(static_cast<size_t>(l.page_idx));
  } catch (...) {
  }
  if (fields.empty()) return false;
  const pdf::EmptySignatureField& f = fields.front();
  l.field = f;
  l.x = f.rect.x1;
  l.y = f.rect.y1;
  l.wd = f.rect.x2 - f.rect.x1;
  l.ht = f.rect.y2 - f.rect.y1;
  l.rotation = frame_of(doc, l.page_idx).rotation;
  l.invisible = !(l.wd > 0 && l.ht > 0);
  common::log_line("[helper] Firma en el campo vacío \"" + f.name + "\" de la página " +
                   std::to_string(l.page_idx + 1));
  return true;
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
    common::log_line("[helper] El árbol de páginas declara /Count " + std::to_string(*count) + " pero tiene " +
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
