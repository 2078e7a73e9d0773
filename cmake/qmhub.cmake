# qmhub_component(<name> SOURCES ... [DEPS ...])
#   Builds the static library qmhub_<name> from sources under src/<name>.
#   Headers are included as "<component>/<file>.h" relative to src/.
function(qmhub_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qmhub_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qmhub_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qmhub_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL qmhub_unity [[qmhub_${name}]])")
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
  cmake_language(EVAL CODE "cmake_language(DEFER CALL qmhub_unity [[${name}_test]])")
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

# Batched compilation ("unity" build): the .cc files of a library or test
# program are compiled a few at a time, each batch one unit that includes its
# members. Every header, the standard library's and gRPC's and GoogleTest's
# among them, is then parsed and its inline code compiled once per batch
# instead of once per file; on two cores this halves a cold build.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch files, so a
# clone of the tree in another folder would miss the compiler cache on every
# batch. These batch files name their members relative to the checkout
# (through -I<checkout>, which ccache's base_dir makes relative), so they are
# the same bytes in every clone.
#
# A file that cannot share a unit with its neighbours (a name of its own in an
# anonymous namespace that another member also defines, a macro it leaves
# behind) opts out with the SKIP_UNITY_BUILD_INCLUSION source property; a file
# with its own compile definitions or options is compiled alone as well.
option(QMHUB_UNITY "Compile the sources of each target in batches" ON)
set(QMHUB_UNITY_BATCH_SIZE 8 CACHE STRING "Most .cc files in one batch of a batched target")

function(qmhub_unity target)
  if(NOT QMHUB_UNITY)
    return()
  endif()
  get_target_property(skip_target ${target} QMHUB_UNITY_SKIP)
  if(skip_target)
    return()
  endif()
  get_target_property(batch_size ${target} QMHUB_UNITY_BATCH_SIZE)
  if(NOT batch_size)
    set(batch_size ${QMHUB_UNITY_BATCH_SIZE})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  set(members)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cc$" OR src MATCHES "\\$<")
      list(APPEND kept ${src})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE in_tree)
    set(alone OFF)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS
                 COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT in_tree OR alone)
      list(APPEND kept ${src})
    else()
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      list(APPEND members ${rel})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    set(members)
    set(count 0)
  endif()
  # Batches of even size: 9 files in batches of at most 8 are 5 + 4, not 8 + 1.
  set(batch_files)
  set(per_batch 1)
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set(index 0)
  set(batch 0)
  set(text "")
  foreach(rel ${members})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR fill "${index} % ${per_batch}")
    if(fill EQUAL 0 OR index EQUAL count)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/batch/${target}_${batch}.cc)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND batch_files ${file})
      math(EXPR batch "${batch} + 1")
      set(text "")
    endif()
  endforeach()
  # Batches of an earlier configuration that are no longer used.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/batch/${target}_*.cc)
  if(batch_files)
    list(REMOVE_ITEM stale ${batch_files})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  if(NOT batch_files)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  # Last in the search order, so that nothing found before is shadowed.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
