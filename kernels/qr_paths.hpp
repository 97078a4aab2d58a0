// The QR's panel factorisation, one per instruction-set path (qr_panel.inc). Internal.
#pragma once

#include <cstddef>

namespace svdkit::kernels::detail {
namespace portable {
void factor_panel(double* p, std::ptrdiff_t mp, std::ptrdiff_t w, double* tau, double* work);
}
#if defined(SVDKIT_KERNELS_X86_64)
namespace avx2 {
void factor_panel(double* p, std::ptrdiff_t mp, std::ptrdiff_t w, double* tau, double* work);
}
namespace avx512 {
void factor_panel(double* p, std::ptrdiff_t mp, std::ptrdiff_t w, double* tau, double* work);
}
#endif
}  // namespace svdkit::kernels::detail
