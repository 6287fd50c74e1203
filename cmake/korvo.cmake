# korvo_module(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...]
#              [OWN_LIBRARY])
#
# One module = one CMake target named NAME (an object library), so that the link
# graph shows the architecture and `target_compile_options(NAME PRIVATE ...)` and
# the like apply to the module's own sources. Headers are included by their path
# from the source root ("platform/value/value.h"). Unit tests next to the code
# become one GoogleTest executable per module, registered with CTest.
#
# A clean forks one worker per device, and fork() copies every mapping of every
# shared library the parent holds: one library per module made the mappings most
# of a worker's cost. So the modules of each of the KORVO_LAYERS folders are
# linked into one shared library per layer (libkorvo_platform.so,
# libkorvo_purgo.so, ...), and the programs, tests, plug-ins and other libraries
# that link a module link its library instead (korvo_link_layers()). Plug-ins
# share that one copy of every registry with the program.
#
# A module that links a library the forking programs must not map (HTTP, TLS,
# compression: KORVO_OWN_LIBRARY_DEPS), one marked OWN_LIBRARY, and one outside
# the layer folders become a shared library of their own, lib<NAME>.so, for a
# program to dlopen() on demand. A layer that depends on such a module takes it
# in (with a warning): the layer and the module would otherwise depend on each
# other.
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

  add_library(${M_NAME} OBJECT ${M_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KORVO_MODULES ${M_NAME})
  set_target_properties(${M_NAME} PROPERTIES KORVO_FOLDER_LAYER "${layer}" KORVO_OWN "${own}")
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(M_TESTS AND KORVO_BUILD_TESTS)
    korvo_test(NAME ${M_NAME}_test SOURCES ${M_TESTS} DEPS ${M_NAME} ${M_TEST_DEPS})
  endif()
endfunction()

# Every test case has a time limit, so a hung one fails on its own, naming
# itself, instead of holding the suite until the CI job's limit.
set(KORVO_TEST_TIMEOUT 300 CACHE STRING "Seconds a single test case may run before it fails")

# korvo_test(NAME <target> SOURCES ... [DEPS ...])
function(korvo_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT KORVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Named by the parameters' names alone: a printed value holds addresses,
  # which change from one build to the next.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES
                       PROPERTIES ENVIRONMENT "KORVO_PLUGIN_PATH=${KORVO_PLUGIN_DIR}"
                                  TIMEOUT ${KORVO_TEST_TIMEOUT})
endfunction()

# korvo_test_costs(<target> <test name> <cost> [<test name> <cost> ...])
# Gives slow test cases of TARGET their COST (about their seconds), so that a
# parallel ctest starts them first instead of last, when nothing else is left
# to run beside them. The cases are found when the program is built
# (gtest_discover_tests), after this runs, so the costs are set by a file that
# ctest reads after the cases' own, named exactly as they were discovered.
function(korvo_test_costs target)
  if(NOT KORVO_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "korvo_test_costs: no test program ${target} here")
  endif()
  set(text "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name cost)
    string(APPEND text "set_tests_properties([=[${name}]=] PROPERTIES COST ${cost})\n")
  endwhile()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_costs.cmake")
  file(WRITE "${file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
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

# korvo_loads(<target> <module> ...): TARGET loads the libraries of these modules
# with dlopen() at run time, so they are built with it; no link.
function(korvo_loads target)
  set_property(GLOBAL APPEND PROPERTY KORVO_LOADS "${target}>${ARGN}")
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

# The modules named in TARGET's link libraries, other than TARGET itself.
function(_korvo_module_deps target modules out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(deps "")
  foreach(l ${libs})
    if(l MATCHES "^\\$<LINK_ONLY:([^<>]+)>$")
      set(l ${CMAKE_MATCH_1})
    endif()
    if(l IN_LIST modules AND NOT l STREQUAL target)
      list(APPEND deps ${l})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# Called once, after every folder was added: builds one shared library per layer
# (and one per module of its own) from the modules' objects, and makes every
# other target that links a module link that module's library instead, so that
# no object is linked twice.
function(korvo_link_layers)
  get_property(modules GLOBAL PROPERTY KORVO_MODULES)

  # Which library each module goes into.
  set(libraries "")
  foreach(m ${modules})
    get_target_property(layer ${m} KORVO_FOLDER_LAYER)
    get_target_property(own ${m} KORVO_OWN)
    if(own)
      set(library_of_${m} ${m}_library)
    else()
      set(library_of_${m} korvo_layer_${layer})
    endif()
  endforeach()
  set(changed ON)
  while(changed)
    set(changed OFF)
    foreach(m ${modules})
      if(NOT library_of_${m} MATCHES "^korvo_layer_")
        continue()
      endif()
      _korvo_module_deps(${m} "${modules}" deps)
      foreach(dep ${deps})
        get_target_property(dep_layer ${dep} KORVO_FOLDER_LAYER)
        if(library_of_${dep} MATCHES "_library$" AND dep_layer IN_LIST KORVO_LAYERS)
          message(WARNING "${m} depends on ${dep}, which links a library that the forking "
                          "programs must not map; ${dep} goes into the ${dep_layer} layer's "
                          "library. Load that library with dlopen() on first use instead.")
          set(library_of_${dep} korvo_layer_${dep_layer})
          set(changed ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
  foreach(m ${modules})
    list(APPEND libraries ${library_of_${m}})
    list(APPEND members_of_${library_of_${m}} ${m})
  endforeach()
  list(REMOVE_DUPLICATES libraries)

  foreach(lib ${libraries})
    set(members ${members_of_${lib}})
    # Object libraries linked directly give their objects; their usage
    # requirements (include folders, public dependencies) reach the library's users.
    add_library(${lib} SHARED ${CMAKE_SOURCE_DIR}/cmake/layer.cc)
    if(lib MATCHES "^korvo_layer_(.+)$")
      set_target_properties(${lib} PROPERTIES OUTPUT_NAME korvo_${CMAKE_MATCH_1})
    else()
      string(REGEX REPLACE "_library$" "" name ${lib})
      set_target_properties(${lib} PROPERTIES OUTPUT_NAME ${name})
    endif()
    target_link_libraries(${lib} PRIVATE ${members} INTERFACE ${members})
    # The members' dependencies on modules of other libraries are links of this one.
    set(outside "")
    foreach(m ${members})
      _korvo_module_deps(${m} "${modules}" deps)
      foreach(dep ${deps})
        if(NOT library_of_${dep} STREQUAL lib)
          list(APPEND outside ${library_of_${dep}})
        endif()
      endforeach()
    endforeach()
    if(outside)
      list(REMOVE_DUPLICATES outside)
      target_link_libraries(${lib} PUBLIC ${outside})
    endif()
  endforeach()

  get_property(loads GLOBAL PROPERTY KORVO_LOADS)
  foreach(entry ${loads})
    string(REPLACE ">" ";" entry "${entry}")
    list(POP_FRONT entry target)
    foreach(m ${entry})
      add_dependencies(${target} ${library_of_${m}})
    endforeach()
  endforeach()

  _korvo_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t IN_LIST modules OR t IN_LIST libraries)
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
