# Read by CMake after its Apple compiler rules (CMAKE_USER_MAKE_RULES_OVERRIDE,
# set by zig-macos.cmake): Zig's linker does not take -v, which CMake's
# compiler checks pass with -Wl for Apple's clang.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_VERBOSE_FLAG "-v")
endforeach()
