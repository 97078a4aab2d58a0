# IBM Z Linux, big-endian (g++-s390x-linux-gnu); tests run under qemu-s390x. Exercises every
# byte-order assumption of the .npy reader and writer and of the tests.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SVDKIT_CROSS_TRIPLE s390x-linux-gnu)
set(SVDKIT_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
