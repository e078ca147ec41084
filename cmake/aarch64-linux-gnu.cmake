# Cross build for arm64 with Debian's aarch64-linux-gnu compiler. The compiler
# brings its own C library and C++ runtime headers; Boost and GoogleTest come
# from ARM64_SYSROOT (scripts/make/arm64-sysroot.sh unpacks Debian's arm64
# packages there), where every find_package and find_library looks, and only
# there. Tests run under qemu's user-mode emulator, with the sysroot as the
# root of the programs' dynamic loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ARM64_SYSROOT "" CACHE PATH "Debian's arm64 libraries unpacked (scripts/make/arm64-sysroot.sh)")
if(NOT ARM64_SYSROOT)
  message(FATAL_ERROR "set ARM64_SYSROOT to the folder that scripts/make/arm64-sysroot.sh made")
endif()
# try_compile reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ARM64_EMULATOR qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ARM64_EMULATOR} -L ${ARM64_SYSROOT})
