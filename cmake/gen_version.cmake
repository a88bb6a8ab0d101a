# Writes OUTPUT with kVersionText and kBuildStamp taken from the git checkout
# at SOURCE_DIR. Outside a checkout the version reads v0.0.0-unknown and the
# stamp is empty, which makes the engine identify the build by the content
# hash of its own executable instead.
set(version "v0.0.0-unknown")
set(stamp "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(LENGTH "${rev}" rev_len)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                            ${GIT_EXECUTABLE} -C ${SOURCE_DIR} show -s --format=%cd
                            --date=format-local:%Y%m%d%H%M%S HEAD
                    OUTPUT_VARIABLE when RESULT_VARIABLE rc2 ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rev_len EQUAL 40 AND rc2 EQUAL 0 AND when MATCHES "^[0-9]+$")
      string(SUBSTRING "${rev}" 0 12 short)
      set(version "v0.0.0-${when}-${short}")
      set(stamp "${rev}")
    endif()
  endif()
endif()
set(content "// Generated at build time; do not edit.\n#pragma once\nnamespace yot {\ninline constexpr char kVersionText[] = \"${version}\";\ninline constexpr char kBuildStamp[] = \"${stamp}\";\n}  // namespace yot\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
