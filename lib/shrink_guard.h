// Shared mappings of files that another process may shrink. Touching a page past the end of
// a mapped file raises SIGBUS; for a guarded mapping the library's handler puts a page of
// zeros in its place instead, marks the mapping damaged and lets the access go on. Any other
// SIGBUS goes to the handler that was there before.
#pragma once

#include <cstddef>

namespace quennet {

// Guards the mapping; returns its slot, or -1 when every slot is taken.
[[nodiscard]] int guardMapping(void* address, std::size_t length);

// Call before the mapping is unmapped.
void unguardMapping(int slot);

// True once a page of the mapping was replaced: it no longer shows the whole file.
bool mappingDamaged(int slot);

}  // namespace quennet
