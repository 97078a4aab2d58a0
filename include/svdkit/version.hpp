#pragma once

namespace svdkit {

// The library's version, "major.minor.patch".
const char* version() noexcept;

}  // namespace svdkit
