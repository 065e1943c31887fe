# Warnings are errors for our own code only; third-party headers come in as
# system includes.
add_library(ventorelle_warnings INTERFACE)
target_compile_options(ventorelle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wformat=2 -Wnon-virtual-dtor -Wold-style-cast -Wcast-qual -Werror)
