// Random bytes from the kernel, for secrets the programs generate.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

/// Fills `out` with `size` random bytes from the kernel's generator. False when it fails.
bool RandomBytes(void* out, size_t size);

/// A random text of `length` letters and digits (about 5.95 bits each); empty on failure.
std::string RandomPassword(size_t length);

}  // namespace qx
