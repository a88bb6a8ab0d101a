add_library(yot_warnings INTERFACE)
target_compile_options(yot_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wextra-semi -Wformat=2 -Wimplicit-fallthrough)
if(YOT_WERROR)
  target_compile_options(yot_warnings INTERFACE -Werror)
endif()
target_compile_definitions(yot_warnings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
