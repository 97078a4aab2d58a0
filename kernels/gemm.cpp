// gemm(): argument checks, the workspace, the choice of path; the portable path's
// microkernel.
#include "gemm.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "gemm_driver.hpp"
#include "gemm_paths.hpp"

namespace svdkit::kernels {

namespace detail {
namespace {

// Scalars; std::fma is the hardware instruction where the target has one and a correctly
// rounded software routine elsewhere (the same bits).
struct Scalar {
  using type = double;
  static constexpr int kLanes = 1;
  static type load(const double* p) { return *p; }
  static type loadu(const double* p) { return *p; }
  static void storeu(double* p, type x) { *p = x; }
  static type zero() { return 0.0; }
  static type broadcast(const double* p) { return *p; }
  static type fma(type a, type b, type c) { return std::fma(a, b, c); }
};

}  // namespace

void gemm_portable(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
                   double a_scale, const executor& exec) {
  run_gemm<Microkernel<Scalar, 4, 4>>(u, a, b, c, workspace, a_scale, exec);
}

}  // namespace detail

bool isa_supported(isa path) noexcept {
  switch (path) {
    case isa::automatic:
    case isa::portable:
      return true;
#if defined(SVDKIT_KERNELS_X86_64)
    case isa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    case isa::avx2:
    case isa::avx512:
      return false;
#endif
  }
  return false;
}

isa isa_selected(isa path) noexcept {
  isa want = path == isa::automatic ? isa::avx512 : path;
  if (want == isa::avx512 && !isa_supported(isa::avx512)) want = isa::avx2;
  if (want == isa::avx2 && !isa_supported(isa::avx2)) want = isa::portable;
  return want;
}

std::size_t gemm_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, int workers) noexcept {
  if (m <= 0 || n <= 0 || k <= 0) return 0;
  const std::size_t w = static_cast<std::size_t>(workers < 1 ? 1 : workers);
  return (w * detail::worker_doubles(m, n, k) + detail::kAlignDoubles) * sizeof(double);
}

void gemm(update u, const_matrix_view a, const_matrix_view b, matrix_view c, void* workspace,
          std::size_t workspace_bytes, const run_options& options) {
  const std::ptrdiff_t m = c.rows(), n = c.cols(), k = a.cols();
  if (a.rows() != m || b.rows() != k || b.cols() != n || m < 0 || n < 0 || k < 0)
    throw std::invalid_argument("gemm: extents do not match");
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (u == update::assign)
      for (std::ptrdiff_t i = 0; i < m; ++i)
        for (std::ptrdiff_t j = 0; j < n; ++j) c(i, j) = 0.0;
    return;
  }
  if (workspace_bytes < gemm_workspace_size(m, n, k, options.exec.workers) || workspace == nullptr)
    throw std::invalid_argument("gemm: workspace too small");
  // 64-byte alignment for the packed panels' aligned loads.
  const auto address = reinterpret_cast<std::uintptr_t>(workspace);
  const std::uintptr_t skip = (64 - address % 64) % 64;
  double* const ws = reinterpret_cast<double*>(address + skip);
  switch (isa_selected(options.path)) {
#if defined(SVDKIT_KERNELS_X86_64)
    case isa::avx512:
      detail::gemm_avx512(u, a, b, c, ws, options.a_scale, options.exec);
      return;
    case isa::avx2:
      detail::gemm_avx2(u, a, b, c, ws, options.a_scale, options.exec);
      return;
#endif
    default:
      detail::gemm_portable(u, a, b, c, ws, options.a_scale, options.exec);
  }
}

}  // namespace svdkit::kernels
