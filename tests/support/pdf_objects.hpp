#pragma once
// A whole PDF built from its objects, for fixtures: object i+1 is objects[i]
// (object 1 must be the catalog), followed by a classic xref table and a
// trailer. Header-only, so the fuzz targets can use it without the test
// support library.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::testsupport {

inline std::string pdf_of_objects(const std::vector<std::string>& objects,
                                  std::string_view header = "%PDF-1.7\n") {
  std::string pdf(header);
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace quelvar::testsupport
