# The version text and the build stamp are fixed when the program is built,
# from the git revision and its commit time. The header is regenerated on
# every build but only rewritten when its content changes.
set(YOT_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/cli/build_version.h)
add_custom_target(yot_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${YOT_VERSION_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/gen_version.cmake
  BYPRODUCTS ${YOT_VERSION_HEADER}
  COMMENT "Stamping the build version"
  VERBATIM)
