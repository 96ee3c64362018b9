# Cross build for armhf with Debian's cross compiler arm-linux-gnueabihf-g++.
# Libraries and headers come from the target's tree (/usr/arm-linux-gnueabihf) only;
# packages also from CMAKE_PREFIX_PATH, where GoogleTest built for the
# target is installed. Programs built for the target (the tests, and the
# test discovery at build time) run under qemu-user's qemu-arm, which loads
# the target's C library from /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /usr/arm-linux-gnueabihf)
# GCC notes that the way some arguments are passed changed in GCC 7.1; the
# programs are built with one compiler throughout, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
