# 32-bit x86 Linux (g++-i686-linux-gnu) with the platform's default x87 arithmetic, where
# intermediate results are carried in extended precision: results are correct but their
# last bits differ from the other builds. Tests run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SVDKIT_CROSS_TRIPLE i686-linux-gnu)
set(SVDKIT_CROSS_QEMU i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
# Linked statically: under qemu-i386 7.2 a program linked against the cross C library
# hangs in a forked child before it reaches exec (the tests start the tool and probes that
# way); static programs do not.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
