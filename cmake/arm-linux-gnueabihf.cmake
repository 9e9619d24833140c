# 32-bit ARM Linux with glibc (Debian armhf), built with Debian's cross
# compiler and run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The target's own libraries and headers: the cross toolchain's, then
# Debian's multiarch armhf packages (libboost1.81-dev:armhf, ...), whose
# libraries are in /usr/lib/arm-linux-gnueabihf. Host programs for the build.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindOpenSSL asks it first) for the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The multiarch headers sit in /usr/include beside the build machine's C
# library headers: searched after the cross compiler's own, never before.
set(dorva_multiarch_headers "-idirafter /usr/include/arm-linux-gnueabihf -idirafter /usr/include")
set(CMAKE_C_FLAGS_INIT "${dorva_multiarch_headers}")
# -Wno-psabi: GCC's notes that the ABI of some arguments changed in GCC 7.1;
# everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "${dorva_multiarch_headers} -Wno-psabi")
# The libraries those packages need in turn (libcrypto for libssl, ...).
set(dorva_multiarch_libraries "-Wl,-rpath-link,/usr/lib/arm-linux-gnueabihf:/lib/arm-linux-gnueabihf")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${dorva_multiarch_libraries}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${dorva_multiarch_libraries}")

# One C library for the emulator: the multiarch one in /, which the armhf
# packages were built against. (With -L /usr/arm-linux-gnueabihf a program
# linked to them mixed two and crashed.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm.sh)
