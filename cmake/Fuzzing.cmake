# The fuzz build: everything is compiled with libFuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers, so the
# code under test reports what the fuzzer finds; only the targets of
# tests/fuzz link libFuzzer's main().
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VENTORELLE_FUZZ needs clang: configure with "
                      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(VENTORELLE_SANITIZE)
  message(FATAL_ERROR "VENTORELLE_FUZZ brings its own sanitizers; leave VENTORELLE_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)

# Source-based coverage as well, for bench/fuzz/run's report of what each
# target's corpus reaches; it slows the targets, so CI leaves it off.
option(VENTORELLE_FUZZ_COVERAGE "With VENTORELLE_FUZZ: also source-based coverage (llvm-cov)" OFF)
if(VENTORELLE_FUZZ_COVERAGE)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()
