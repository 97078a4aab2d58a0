# 64-bit ARM Linux (g++-aarch64-linux-gnu); tests run under qemu-aarch64. GCC contracts
# a*b+c into fmadd by default here; the project's -ffp-contract=off keeps it from doing so.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SVDKIT_CROSS_TRIPLE aarch64-linux-gnu)
set(SVDKIT_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
