// multipart/form-data forms, read in place: the request body is held once
// (reserved from Content-Length, wiped when it goes), and every part is a view
// into it. Nothing of a part is copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/http/http_app.hpp"

namespace quelvar::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present when the part carries one (a file part)
  std::string content_type;             // empty when the part names none
  std::string_view data;                // view into the request body
  // A part is a file part when its Content-Disposition carries a filename or
  // the part carries a Content-Type.
  bool is_file() const { return filename.has_value() || !content_type.empty(); }
};

class Form {
 public:
  // Parses `body` as multipart/form-data with the boundary of `content_type`.
  // A body that is not multipart, or that cannot be parsed, gives an empty
  // form (so handlers answer their "Sin archivo"). The views point into
  // `body`, which must outlive the form.
  static Form parse(std::string_view body, std::string_view content_type);
  // Reads the request's body through the body limit (throws BodyTooLarge)
  // and parses it.
  static Form read(Request& req);

  // The first file part of that name, or null.
  const FormPart* file(std::string_view name) const;
  // The first part of that name that is not a file part; nullopt when absent.
  std::optional<std::string_view> text(std::string_view name) const;
  // text(name), or "" when absent.
  std::string_view text_or_empty(std::string_view name) const;

  const std::vector<FormPart>& parts() const { return parts_; }

 private:
  std::vector<FormPart> parts_;
};

}  // namespace quelvar::http
