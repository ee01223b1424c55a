# Cross-building for the appliance: 32-bit ARM, hard-float, Debian's
# arm-linux-gnueabihf toolchain (crossbuild-essential-armhf) with the armhf
# libraries installed side by side with the machine's own (multiarch).
#
# The armhf development files of the MariaDB client library (and of
# OpenSSL, which the programs initialise themselves) are not installed next
# to the amd64 ones: scripts/armhf unpacks them into
# VEMO_ARMHF_SYSROOT (default build/armhf/sysroot) and pkg-config is pointed
# there; GoogleTest and every run-time library come from the multiarch
# directories. Programs built this way run on the appliance or, here, under
# qemu-arm (see scripts/armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT VEMO_ARMHF_SYSROOT)
  get_filename_component(VEMO_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf/sysroot" ABSOLUTE)
endif()
set(VEMO_ARMHF_SYSROOT "${VEMO_ARMHF_SYSROOT}" CACHE PATH "Unpacked armhf development files of the MariaDB client library")
# try_compile projects read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEMO_ARMHF_SYSROOT)

set(ENV{PKG_CONFIG_LIBDIR} "${VEMO_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VEMO_ARMHF_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# OpenSSL's headers for armhf (configuration.h) sit in the multiarch folder
# of the unpacked files, which the cross compiler does not search by itself.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${VEMO_ARMHF_SYSROOT}/usr/include/arm-linux-gnueabihf")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${VEMO_ARMHF_SYSROOT}/usr/include/arm-linux-gnueabihf")

# Shared libraries that libmariadb needs (libssl, libz) are found by the
# linker in the multiarch directory.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,/usr/lib/arm-linux-gnueabihf:/lib/arm-linux-gnueabihf")

# ctest starts the test programs through qemu where the kernel does not do
# it by itself; programs that the tests exec themselves need binfmt_misc.
find_program(VEMO_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(VEMO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VEMO_QEMU_ARM}")
endif()

# A package made from this build (cpack) is for the appliance, not for the
# machine that built it.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
