# 32-bit ARM (armhf) with Debian's cross compiler, inside the build root that
# scripts/cross/make-root.sh makes: the armhf libraries are installed there
# through multiarch, so the root is the system root and nothing needs a
# sysroot prefix. Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

find_program(SDM_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SDM_QEMU_ARM})

set(SDM_PACKAGE_ARCH armhf CACHE STRING "Architecture named in the package archive's file name")

# GCC's notes that the argument passing of some types changed in GCC 7.1 do
# not concern code built wholly with one newer compiler.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
