#include "helper/pdfsign/verify_changes.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "helper/pdfsign/verify_read.hpp"

namespace quelvar::pdfsign::report {

// Where each object's latest version lies in the file: its own offset, or
// that of the object stream holding it.
std::map<QPDFObjGen, long long> object_offsets(QPDF& q) {
  std::map<QPDFObjGen, long long> out;
  auto table = q.getXRefTable();
  std::map<int, long long> stream_offsets;
  for (const auto& [og, entry] : table)
    if (entry.getType() == 1) {
      out[og] = entry.getOffset();
      if (og.getGen() == 0) stream_offsets[og.getObj()] = entry.getOffset();
    }
  for (const auto& [og, entry] : table)
    if (entry.getType() == 2) {
      auto it = stream_offsets.find(entry.getObjStreamNumber());
      if (it != stream_offsets.end()) out[og] = it->second;
    }
  return out;
}

// The type of the field a widget or field belongs to, inherited.
std::string field_type(QPDFObjectHandle field) {
  for (int depth = 0; depth < 64 && field.isDictionary(); ++depth) {
    if (auto ft = name_of(field.getKey("/FT"))) return *ft;
    field = field.getKey("/Parent");
  }
  return {};
}

namespace {

Change change_of_annotation(QPDFObjectHandle annot) {
  if (!annot.isDictionary()) return ANNOTATIONS;
  if (name_of(annot.getKey("/Subtype")).value_or("") == "/Widget")
    return field_type(annot) == "/Sig" ? SIGNATURES : FORM_FIELDS;
  return ANNOTATIONS;
}

// Compares the two versions of one dictionary key by key, leaving `skip` out;
// values are compared as written (a reference as "N G R").
bool same_dictionary(QPDFObjectHandle a, QPDFObjectHandle b, const std::set<std::string>& skip) {
  if (!a.isDictionary() || !b.isDictionary()) return false;
  auto ma = a.getDictAsMap(), mb = b.getDictAsMap();
  for (auto* m : {&ma, &mb})
    for (auto it = m->begin(); it != m->end();)
      it = (skip.count(it->first) || it->second.isNull()) ? m->erase(it) : std::next(it);
  if (ma.size() != mb.size()) return false;
  for (auto& [k, v] : ma) {
    auto it = mb.find(k);
    if (it == mb.end() || it->second.unparse() != v.unparse()) return false;
  }
  return true;
}

// What the revisions after offset `end` change, judged by the objects whose
// latest version lies at or after `end` against `before`, the document as it
// stood at `end`.
class ChangeJudge {
 public:
  ChangeJudge(QPDF& after, const std::map<QPDFObjGen, long long>& offsets, size_t end, QPDF* before)
      : after_(after), offsets_(offsets), end_(end), before_(before) {}

  Change judge() {
    Change worst = NONE;
    auto raise = [&](Change c) { worst = std::max(worst, c); };
    const auto& pages = after_.getAllPages();
    std::vector<QPDFObjectHandle> old_pages;
    if (before_) old_pages = before_->getAllPages();
    if (before_ && old_pages.size() != pages.size()) raise(PAGE_CONTENT);
    for (size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle page = pages[i];
      QPDFObjectHandle old = i < old_pages.size() ? old_pages[i] : QPDFObjectHandle::newNull();
      if (written_after(page) && !same_dictionary(page, old, {"/Annots"})) raise(PAGE_CONTENT);
      if (reaches_change(page.getKey("/Contents"), content_seen_) ||
          reaches_change(page.getKey("/Resources"), content_seen_))
        raise(PAGE_CONTENT);
      raise(judge_annotations(page, old));
    }
    raise(judge_fields());
    QPDFObjectHandle root = after_.getRoot();
    // Keys judged on their own (the form, the pages), or that change nothing
    // a reader sees (validation data, metadata, the version and extensions
    // the file declares, the structure tree a signature joins).
    const std::set<std::string> own_judges = {
        "/AcroForm", "/DSS", "/Extensions", "/Metadata", "/Pages", "/Perms", "/StructTreeRoot", "/Type", "/Version"};
    if (written_after(root) && before_ && !same_dictionary(root, before_->getRoot(), own_judges)) raise(PAGE_CONTENT);
    for (auto& [key, value] : root.getDictAsMap())
      if (!own_judges.count(key) && reaches_change(value, content_seen_)) raise(PAGE_CONTENT);
    return worst;
  }

 private:
  bool written_after(QPDFObjectHandle h) {
    if (!h.isIndirect()) return false;
    auto it = offsets_.find(h.getObjGen());
    return it != offsets_.end() && it->second >= static_cast<long long>(end_);
  }

  static bool is_page_node(QPDFObjectHandle h) {
    if (!h.isDictionary()) return false;
    auto type = name_of(h.getKey("/Type"));
    return type == "/Page" || type == "/Pages";
  }

  // Whether any object reachable from `h` (not through parents, pages or
  // annotations, which are judged on their own) was written after `end`.
  // `seen` is shared by the walks of one kind, so each object is read once.
  bool reaches_change(QPDFObjectHandle h, std::set<QPDFObjGen>& seen) {
    std::vector<std::pair<QPDFObjectHandle, int>> todo{{h, 0}};
    while (!todo.empty()) {
      auto [node, depth] = todo.back();
      todo.pop_back();
      if (depth > 64) continue;
      if (node.isIndirect()) {
        if (!seen.insert(node.getObjGen()).second) continue;
        if (depth > 0 && is_page_node(node)) continue;
        if (written_after(node)) return true;
      }
      if (node.isArray()) {
        for (auto& item : node.getArrayAsVector()) todo.emplace_back(item, depth + 1);
      } else if (node.isDictionary() || node.isStream()) {
        QPDFObjectHandle dict = node.isStream() ? node.getDict() : node;
        for (auto& [k, v] : dict.getDictAsMap())
          if (k != "/Parent" && k != "/P" && k != "/Annots") todo.emplace_back(v, depth + 1);
      }
    }
    return false;
  }

  static std::string annotation_key(QPDFObjectHandle a) {
    return a.isIndirect() ? a.getObjGen().unparse(' ') : a.unparse();
  }

  // The object as the document stood at `end`; null when it did not exist
  // then (or that document cannot be read).
  QPDFObjectHandle before_version(QPDFObjectHandle h) {
    if (!before_ || !h.isIndirect()) return QPDFObjectHandle::newNull();
    return before_->getObjectByObjGen(h.getObjGen());
  }

  // The field a widget belongs to: itself when it is the field (merged), or
  // its /Parent.
  static QPDFObjectHandle field_of(QPDFObjectHandle widget) {
    if (!widget.isDictionary() || widget.hasKey("/FT") || widget.hasKey("/V") || !widget.hasKey("/Parent"))
      return widget;
    return widget.getKey("/Parent");
  }

  // A signature field or widget that a later revision wrote: a new one, or
  // an empty field being signed, is a signature; any other change to one
  // that was there (its value, appearance, rectangle, flags) alters it.
  Change signature_change(QPDFObjectHandle field_or_widget) {
    if (!before_) return SIGNATURES;  // the earlier document cannot be read: nothing to compare
    QPDFObjectHandle old = before_version(field_or_widget);
    if (!old.isDictionary()) return SIGNATURES;
    QPDFObjectHandle field = field_of(field_or_widget);
    QPDFObjectHandle old_field = field.isIndirect() ? before_version(field) : field_of(old);
    const bool was_empty = !old_field.isDictionary() || !old_field.getKey("/V").isDictionary();
    const bool signed_now = field.isDictionary() && field.getKey("/V").isDictionary();
    return was_empty && signed_now ? SIGNATURES : SIGNATURE_FIELDS_ALTERED;
  }

  Change judge_annotations(QPDFObjectHandle page, QPDFObjectHandle old_page) {
    Change worst = NONE;
    std::map<std::string, QPDFObjectHandle> old_annotations;
    std::set<std::string> new_keys;
    QPDFObjectHandle old_annots = old_page.isDictionary() ? old_page.getKey("/Annots") : QPDFObjectHandle::newNull();
    if (old_annots.isArray())
      for (auto& a : old_annots.getArrayAsVector()) old_annotations.emplace(annotation_key(a), a);
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (annots.isArray()) {
      for (auto& a : annots.getArrayAsVector()) {
        std::string key = annotation_key(a);
        new_keys.insert(key);
        bool changed = (before_ && !old_annotations.count(key)) || written_after(a) ||
                       (a.isDictionary() && reaches_change(a.getKey("/AP"), annotation_seen_));
        if (!changed) continue;
        Change c = change_of_annotation(a);
        worst = std::max(worst, c == SIGNATURES ? signature_change(a) : c);
      }
    }
    for (auto& [key, old] : old_annotations)
      if (!new_keys.count(key))
        worst = std::max(worst, change_of_annotation(old) == SIGNATURES ? SIGNATURE_FIELDS_ALTERED : ANNOTATIONS);
    return worst;
  }

  Change judge_fields() {
    Change worst = NONE;
    QPDFObjectHandle form = after_.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return worst;
    std::set<QPDFObjGen> seen;
    std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle f, int depth) {
      if (depth > 64 || !f.isDictionary()) return;
      if (f.isIndirect() && !seen.insert(f.getObjGen()).second) return;
      if (written_after(f) || written_after(f.getKey("/V")))
        worst = std::max(worst, field_type(f) == "/Sig" ? signature_change(f) : FORM_FIELDS);
      QPDFObjectHandle kids = f.getKey("/Kids");
      if (kids.isArray())
        for (auto& k : kids.getArrayAsVector()) visit(k, depth + 1);
    };
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (fields.isArray())
      for (auto& f : fields.getArrayAsVector()) visit(f, 0);
    return worst;
  }

  QPDF& after_;
  const std::map<QPDFObjGen, long long>& offsets_;
  size_t end_;
  QPDF* before_;
  std::set<QPDFObjGen> content_seen_, annotation_seen_;
};

}  // namespace

Change changes_after(QPDF& after, const std::map<QPDFObjGen, long long>& offsets, size_t end, QPDF* before) {
  return ChangeJudge(after, offsets, end, before).judge();
}

}  // namespace quelvar::pdfsign::report
