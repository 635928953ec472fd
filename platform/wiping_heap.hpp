// The helper's C++ heap wipes every block before it goes back to the system
// allocator. The libraries the helper reads requests and documents with
// (the JSON reader's token buffers, qpdf's line and tokenizer buffers, the
// standard library's strings as they grow) free copies of what they read
// without wiping them; with every block wiped, no PIN, key or document text
// they held stays behind in freed memory.
//
// Linked into the helper's executables only (the object library
// quelvar_wiping_heap): it replaces the global operator new and delete.
// Memory from malloc() in C libraries is not covered; OpenSSL clears its own
// secrets, and the helper's own large buffers wipe themselves.
#pragma once
