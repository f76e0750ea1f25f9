# Cross-compiles for another of Debian's architectures with its g++ cross
# compiler, and runs what it builds under qemu-user, the runner hook the
# end-to-end tests use:
#   cmake -B build-aarch64 --toolchain cmake/linux-cross.cmake \
#     -DTOURNAMASTER_TARGET=aarch64-linux-gnu
# Debian: g++-aarch64-linux-gnu (or -i686-, -s390x-, ...) and qemu-user.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOURNAMASTER_TARGET)
if(NOT TOURNAMASTER_TARGET)
  message(FATAL_ERROR "Set TOURNAMASTER_TARGET to a triple, such as aarch64-linux-gnu")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${TOURNAMASTER_TARGET}")
set(CMAKE_C_COMPILER ${TOURNAMASTER_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${TOURNAMASTER_TARGET}-g++)

set(sysroot /usr/${TOURNAMASTER_TARGET})
set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu names the 32-bit x86 machine i386, whichever i?86 the triple names.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(qemu_machine i386)
else()
  set(qemu_machine ${CMAKE_SYSTEM_PROCESSOR})
endif()
find_program(TOURNAMASTER_QEMU qemu-${qemu_machine})
if(TOURNAMASTER_QEMU)
  # The target's own dynamic loader and libraries, from the cross packages.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOURNAMASTER_QEMU} -L ${sysroot})
endif()
