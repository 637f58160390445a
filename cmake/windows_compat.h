// What ENDSNIP's shared code uses of C17 that the Microsoft C runtime does not have.
#pragma once

#include <cstdlib>

namespace std {
// The runtime has no aligned_alloc that std::free can release; ENDSNIP asks alignment only for
// speed, and malloc's own 16 bytes serve every access it makes.
inline void* aligned_alloc(size_t /*alignment*/, size_t size) { return malloc(size); }
}  // namespace std
