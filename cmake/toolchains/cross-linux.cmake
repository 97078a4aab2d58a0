# Shared part of the cross toolchains: Debian's cross compiler for SVDKIT_CROSS_TRIPLE, its
# target libraries in /usr/<triple> (the libc6-dev-*-cross packages), and programs run under
# qemu-user through the wrapper cmake/toolchains/qemu-<SVDKIT_CROSS_QEMU> (one executable
# path, so that tests which start programs themselves can put it in front of them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SVDKIT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SVDKIT_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SVDKIT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Libraries, headers and packages: the target's root first, then the paths given (so that a
# consumer finds an svdkit installed into a prefix of its own).
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-${SVDKIT_CROSS_QEMU}")
