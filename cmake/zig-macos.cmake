# Cross-compiles for macOS on Linux with Zig's clang, which carries the C
# headers of the macOS 11-13 SDKs and libSystem's export list (no frameworks).
# Objects and static archives come out as Mach-O for the target; executables
# link against libSystem only.
#
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake
#   -DVENTORELLE_ZIG=/path/to/zig
#   -DVENTORELLE_MACOS_ARCH=x86_64|aarch64     (default x86_64)
#
# The target itself predefines __APPLE__, __MACH__ and the architecture's
# macros; nothing here defines them. Zig picks macOS 11 as the lowest
# version, so its SDK headers' availability marks apply.

set(CMAKE_SYSTEM_NAME Darwin)

if(NOT VENTORELLE_ZIG OR NOT EXISTS "${VENTORELLE_ZIG}")
  message(FATAL_ERROR "zig-macos.cmake: set VENTORELLE_ZIG to the zig executable")
endif()
if(NOT VENTORELLE_MACOS_ARCH)
  set(VENTORELLE_MACOS_ARCH x86_64)
endif()
if(VENTORELLE_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
elseif(VENTORELLE_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  message(FATAL_ERROR "zig-macos.cmake: VENTORELLE_MACOS_ARCH must be x86_64 or aarch64")
endif()

# CMake passes --target=<arch>-macos to every compile and link, and
# identifies the compiler by compiling alone (a C++ link would have Zig build
# libc++ for the target first, minutes on a fresh cache).
set(CMAKE_C_COMPILER "${VENTORELLE_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${VENTORELLE_ZIG}" c++)
set(CMAKE_C_COMPILER_TARGET ${VENTORELLE_MACOS_ARCH}-macos)
set(CMAKE_CXX_COMPILER_TARGET ${VENTORELLE_MACOS_ARCH}-macos)
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")

# Static archives with Mach-O symbol tables: `zig ar` and `zig ranlib`,
# through two small scripts in the build folder (CMAKE_AR takes no
# arguments).
foreach(_tool ar ranlib)
  set(_wrapper "${CMAKE_BINARY_DIR}/zig-${_tool}")
  file(WRITE "${_wrapper}" "#!/bin/sh\nexec '${VENTORELLE_ZIG}' ${_tool} \"$@\"\n")
  file(CHMOD "${_wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${CMAKE_BINARY_DIR}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${CMAKE_BINARY_DIR}/zig-ranlib" CACHE FILEPATH "" FORCE)

# No Xcode here: no SDK path to look up, no -arch or -isysroot to add.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Libraries and headers of the build machine are never the target's; only
# the roots given in CMAKE_FIND_ROOT_PATH are searched for them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# try_compile projects read this file again; they get these settings too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VENTORELLE_ZIG VENTORELLE_MACOS_ARCH)
