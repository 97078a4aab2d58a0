# 32-bit x86 Linux with SSE2 double arithmetic (-msse2 -mfpmath=sse): plain IEEE double
# like the 64-bit targets, so the same bits. Tests run under qemu-i386.
include(${CMAKE_CURRENT_LIST_DIR}/i386.cmake)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
