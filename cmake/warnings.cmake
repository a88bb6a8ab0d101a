add_library(yot_warnings INTERFACE)
target_compile_options(yot_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wextra-semi -Wformat=2 -Wimplicit-fallthrough)
if(YOT_WERROR)
  target_compile_options(yot_warnings INTERFACE -Werror)
endif()
target_compile_definitions(yot_warnings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
# GCC 12 at -O3 (Release) reports `"text" + std::to_string(n)` (the
# standard library's operator+ of a literal and a temporary string) as an
# overlapping memcpy: a known false positive of its -Wrestrict on the
# inlined string code, not a fault of ours. Only that compiler and build
# type lose the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(yot_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
