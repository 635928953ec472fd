// What a file's cross-reference streams declare, weighed against the file's
// bytes before qpdf reads them: qpdf allocates for every entry a section
// declares (about 220 bytes each), and a compressed stream of a few kilobytes
// can declare millions of entries that no object in the file backs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvar::pdf {

// The entries the cross-reference streams of a file of `size` bytes may
// declare in all: what keeps reading it within 3 x its size + 64 MiB.
size_t xref_entry_budget(size_t size);

// Walks the chain of cross-reference sections from the last startxref
// (/Prev, and /XRefStm of a hybrid file) and reads each cross-reference
// stream's entries, without keeping them. Returns why the file cannot back
// what it declares: more entries than the budget, or compressed entries that
// name an object stream with fewer objects (/N) than they claim; "" when it
// can, or when the chain cannot be followed (qpdf then judges the file).
std::string unbacked_xref(std::string_view bytes);

}  // namespace quelvar::pdf
