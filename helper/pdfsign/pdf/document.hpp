// The qpdf-backed Document: the lenient reading, the refusals, and what the
// writer needs to know about the file's last cross-reference section.
#pragma once

#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

// How the file's last cross-reference section is written, read from its tail.
enum class XrefForm { table, stream, unknown };

struct FileTail {
  long long startxref = -1;  // offset named by the last startxref, -1 when none
  XrefForm form = XrefForm::unknown;
};

// Reads the last startxref and what stands at its offset.
FileTail read_file_tail(std::string_view bytes);
// The same for a file whose last bytes are `piece`, starting at offset
// `piece_at`: the last section must stand within the piece.
FileTail read_file_tail(std::string_view piece, size_t piece_at);

// A file as qpdf reads it from two pieces one after the other, the first
// not copied (it must outlive the input): a signed file's original and its
// update, read again without joining them into one buffer.
class JoinedInput final : public InputSource {
 public:
  JoinedInput(std::string_view first, std::string second);
  qpdf_offset_t findAndSkipNextEOL() override;
  const std::string& getName() const override { return name_; }
  qpdf_offset_t tell() override { return offset_; }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { offset_ = 0; }
  size_t read(char* into, size_t length) override;
  void unreadCh(char ch) override;

 private:
  char at(qpdf_offset_t offset) const;
  std::string_view first_;
  std::string second_;
  qpdf_offset_t size_;
  qpdf_offset_t offset_ = 0;
  std::string name_ = "signed.pdf";
};

class QpdfDocument final : public Document {
 public:
  explicit QpdfDocument(std::string_view bytes, Purpose purpose = Purpose::update);

  std::optional<long long> declared_page_count() const override;
  size_t signature_field_count() const override;
  Rect page_box(size_t page_idx) const override;
  std::optional<std::string> certification_refusal() const override;
  std::optional<size_t> real_page_count() const override { return pages_.size(); }
  Rect visible_box(size_t page_idx) const override;
  int rotation(size_t page_idx) const override;
  std::optional<std::vector<Rect>> signature_widgets(size_t page_idx) const override;
  std::optional<std::vector<Rect>> occupied_rects(size_t page_idx) const override;
  std::vector<EmptySignatureField> empty_signature_fields(size_t page_idx) const override;

  QPDF& qpdf() const { return *qpdf_; }
  std::string_view bytes() const { return bytes_; }
  const FileTail& tail() const { return tail_; }
  const std::vector<QPDFObjectHandle>& pages() const { return pages_; }
  // Objects whose state in qpdf differs from the file after the page tree was
  // normalised (pages made indirect, their holders); the writer rewrites them.
  const std::set<QPDFObjGen>& normalised_objects() const { return normalised_; }
  // The highest object number in use: in the cross-reference table, or
  // given by qpdf to a page it made indirect.
  int highest_object_number() const { return highest_object_; }
  // Whether qpdf had to rebuild the cross-reference table, up to now.
  bool xref_reconstructed() const;

 private:
  void find_normalised_pages();
  void refuse_if_certified_against_changes();
  void find_signed_fields();
  // The page's own or inherited value of `key`; null when none.
  QPDFObjectHandle inherited(size_t page_idx, const char* key) const;

  std::string_view bytes_;
  std::unique_ptr<QPDF> qpdf_;
  FileTail tail_;
  std::vector<QPDFObjectHandle> pages_;
  std::set<QPDFObjGen> normalised_;
  mutable bool reconstructed_ = false;
  bool has_docmdp_ = false;
  bool has_signed_field_ = false;
  int highest_object_ = 0;
  bool suspicious_xref_ = false;
};

// Turns what qpdf throws while reading into the layer's refusal texts.
[[noreturn]] void throw_unreadable(const std::string& detail);

}  // namespace quelvar::pdf
