# qmhub_component(<name> SOURCES ... [DEPS ...])
#   Builds the static library qmhub_<name> from sources under src/<name>.
#   Headers are included as "<component>/<file>.h" relative to src/.
function(qmhub_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qmhub_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qmhub_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qmhub_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qmhub_test(<name> SOURCES ... [DEPS ...])
#   One GoogleTest executable per component, registered with CTest as <name>.
function(qmhub_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# Adds every immediate subdirectory of the current source directory that has
# its own CMakeLists.txt; the list comes sorted so the build is stable.
function(qmhub_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
