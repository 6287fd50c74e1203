# korvo_module(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...]
#              [OWN_LIBRARY])
#
# One module = one CMake target named NAME, so that the link graph shows the
# architecture and `target_compile_options(NAME PRIVATE ...)` and the like apply
# to the module's own sources. Headers are included by their path from the
# source root ("platform/value/value.h"). Unit tests next to the code become one
# GoogleTest executable per module, registered with CTest.
#
# A clean forks one worker per device, and fork() copies every mapping of every
# shared library the parent holds: one library per module made the mappings
# most of a worker's cost. So a module under one of the KORVO_LAYERS folders is
# an object library, and the modules of a layer are linked into one shared
# library per layer (libkorvo_platform.so, libkorvo_purgo.so, ...), which the
# programs, tests and plug-ins link in the module's place (korvo_link_layers()).
# Plug-ins share that one copy of every registry with the program.
#
# A module that links a library the forking process must not map (HTTP, TLS,
# compression: see KORVO_OWN_LIBRARY_DEPS), or one marked OWN_LIBRARY, stays a
# shared library of its own (lib<NAME>.so), for a program to dlopen() on demand.
# Nothing in a layer may depend on such a module: it would pull the library back
# in, and the layer and the module would depend on each other.
set(KORVO_LAYERS platform purgo bringup clean)
set(KORVO_OWN_LIBRARY_DEPS
    PkgConfig::HTTPLIB PkgConfig::LIBZIP CURL::libcurl ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto)

function(korvo_module)
  cmake_parse_arguments(M "OWN_LIBRARY" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${folder}")
  set(own ${M_OWN_LIBRARY})
  if(NOT layer IN_LIST KORVO_LAYERS)
    set(own ON)
  endif()
  foreach(dep ${M_DEPS} ${M_PRIVATE_DEPS})
    if(dep IN_LIST KORVO_OWN_LIBRARY_DEPS)
      set(own ON)
    endif()
  endforeach()

  if(own)
    add_library(${M_NAME} SHARED ${M_SOURCES})
  else()
    add_library(${M_NAME} OBJECT ${M_SOURCES})
    set_property(GLOBAL APPEND PROPERTY KORVO_LAYER_NAMES ${layer})
    set_property(GLOBAL APPEND PROPERTY KORVO_LAYER_MODULES_${layer} ${M_NAME})
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVO_MODULES ${M_NAME})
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

# Every target defined in DIR and the folders below it.
function(_korvo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _korvo_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, after every folder was added: builds one shared library per layer
# from its modules' objects, and makes every other target that links a layered
# module (programs, tests, plug-ins, modules with a library of their own) link
# that module's layer library instead, so that no object is linked twice.
function(korvo_link_layers)
  get_property(layers GLOBAL PROPERTY KORVO_LAYER_NAMES)
  get_property(modules GLOBAL PROPERTY KORVO_MODULES)
  if(layers)
    list(REMOVE_DUPLICATES layers)
  endif()
  foreach(layer ${layers})
    get_property(members GLOBAL PROPERTY KORVO_LAYER_MODULES_${layer})
    foreach(m ${members})
      set(library_of_${m} korvo_layer_${layer})
    endforeach()
  endforeach()

  foreach(layer ${layers})
    set(lib korvo_layer_${layer})
    get_property(members GLOBAL PROPERTY KORVO_LAYER_MODULES_${layer})
    # Object libraries linked directly give their objects; their usage
    # requirements (include folders, public dependencies) reach the layer's users.
    add_library(${lib} SHARED ${CMAKE_SOURCE_DIR}/cmake/layer.cc)
    set_target_properties(${lib} PROPERTIES OUTPUT_NAME korvo_${layer})
    target_link_libraries(${lib} PRIVATE ${members} INTERFACE ${members})
    # A module's dependencies on modules outside its layer are links of the layer.
    set(outside "")
    foreach(m ${members})
      get_target_property(deps ${m} LINK_LIBRARIES)
      if(NOT deps)
        continue()
      endif()
      foreach(dep ${deps})
        if(NOT dep IN_LIST modules OR dep IN_LIST members)
          continue()
        endif()
        if(DEFINED library_of_${dep})
          list(APPEND outside ${library_of_${dep}})
        else()
          list(APPEND outside ${dep})
        endif()
      endforeach()
    endforeach()
    if(outside)
      list(REMOVE_DUPLICATES outside)
      target_link_libraries(${lib} PUBLIC ${outside})
    endif()
  endforeach()

  _korvo_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(DEFINED library_of_${t} OR t MATCHES "^korvo_layer_")
      continue()
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(NOT libs)
        continue()
      endif()
      set(changed OFF)
      set(rewritten "")
      foreach(l IN LISTS libs)
        if(DEFINED library_of_${l})
          set(l ${library_of_${l}})
          set(changed ON)
        elseif(l MATCHES "^\\$<LINK_ONLY:([^<>]+)>$" AND DEFINED library_of_${CMAKE_MATCH_1})
          set(l "$<LINK_ONLY:${library_of_${CMAKE_MATCH_1}}>")
          set(changed ON)
        endif()
        list(APPEND rewritten "${l}")
      endforeach()
      if(changed)
        set_property(TARGET ${t} PROPERTY ${prop} "${rewritten}")
      endif()
    endforeach()
  endforeach()
endfunction()
