# Records the build values once, at configure time.
set(QMHUB_VERSION "0.5.0")
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE QMHUB_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR QMHUB_GIT_COMMIT STREQUAL "")
  set(QMHUB_GIT_COMMIT "unknown")
endif()
string(TIMESTAMP QMHUB_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${PROJECT_SOURCE_DIR}/src/version/build_info.cc.in
  ${PROJECT_BINARY_DIR}/generated/build_info.cc @ONLY)
