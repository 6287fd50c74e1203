# korvo_module(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One module = one shared library. Headers are included by their path from the
# source root ("platform/value/value.h"). Unit tests next to the code become one
# GoogleTest executable per module, registered with CTest.
function(korvo_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${M_NAME} ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(M_TESTS AND KORVO_BUILD_TESTS)
    korvo_test(NAME ${M_NAME}_test SOURCES ${M_TESTS} DEPS ${M_NAME} ${M_TEST_DEPS})
  endif()
endfunction()

# korvo_test(NAME <target> SOURCES ... [DEPS ...])
function(korvo_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT KORVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KORVO_PLUGIN_PATH=${KORVO_PLUGIN_DIR}")
endfunction()

# korvo_plugin(NAME <dotted.module.Name> SOURCES ... [DEPS ...])
# Builds a plug-in as build/plugins/<dotted/path>.so, where the registry's
# KORVO_PLUGIN_PATH lookup finds it ("examples.cleaner" -> examples/cleaner.so).
function(korvo_plugin)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "." "_" target "plugin_${P_NAME}")
  string(REPLACE "." "/" relpath "${P_NAME}")
  get_filename_component(subdir "${relpath}" DIRECTORY)
  get_filename_component(base "${relpath}" NAME)
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_DEPS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${base}"
    LIBRARY_OUTPUT_DIRECTORY "${KORVO_PLUGIN_DIR}/${subdir}")
endfunction()

# Adds every direct sub-folder of ROOT that has a CMakeLists.txt, in name order.
function(korvo_add_module_dirs root)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${root}
       ${CMAKE_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${root}/${child})
    endif()
  endforeach()
endfunction()
