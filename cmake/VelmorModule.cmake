# The layers, lowest first. A module links only modules of its own layer or below it.
set(VELMOR_LAYERS base host services adapters commands app)

# The headers nearly every file parses (the standard library's common ones and the JSON
# value), compiled once per build and reused by every module: parsing them took a third of each
# file's compile time. None of them reads a definition that differs between modules (fmt's
# would), so one header serves them all; the compiler refuses it where that is not so
# (-Winvalid-pch). CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it.
set(VELMOR_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <exception> <filesystem>
  <functional> <limits> <map> <memory> <optional> <set> <span> <stdexcept> <string>
  <string_view> <system_error> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)
# One holder of the compiled header per kind of object: the modules (position-independent when
# shared) and the programs; each is made where the compile options of its users are known.
function(velmor_pch_holder name)
  file(WRITE "${CMAKE_BINARY_DIR}/${name}.cpp" "// Holds the precompiled header.\n")
  add_library(${name} OBJECT "${CMAKE_BINARY_DIR}/${name}.cpp")
  cmake_parse_arguments(H "" "" "HEADERS;LINKS" ${ARGN})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${H_LINKS})
  target_precompile_headers(${name} PRIVATE ${VELMOR_PCH_HEADERS} ${H_HEADERS})
endfunction()

# velmor_module(<name> LAYER <layer> SOURCES a.cpp ... [LINKS targets...])
# One library per module, named velmor_<name>: static, or shared with VELMOR_SHARED_MODULES.
# With VELMOR_JUMBO (the default) the module is a name for the library of its folder
# (velmor_jumbo_<folder>), which compiles the sources of all the folder's modules; what a module
# adds after velmor_module() goes through velmor_module_sources, velmor_module_links and
# velmor_module_definitions. A folder's library links what any of its modules link, so the
# linker no longer tells when a module reaches into one it does not declare: the target
# velmor_check_includes does (cmake/CheckIncludes.cmake).
function(velmor_module name)
  cmake_parse_arguments(M "" "LAYER" "SOURCES;LINKS" ${ARGN})
  if(NOT M_LAYER IN_LIST VELMOR_LAYERS)
    message(FATAL_ERROR "velmor_module(${name}): LAYER must be one of: ${VELMOR_LAYERS} (got '${M_LAYER}')")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELMOR_MODULES velmor_${name})
  if(VELMOR_JUMBO)
    velmor_jumbo_library(jumbo)
    add_library(velmor_${name} INTERFACE)
    target_link_libraries(velmor_${name} INTERFACE ${jumbo})
    set_target_properties(velmor_${name} PROPERTIES VELMOR_LAYER ${M_LAYER} VELMOR_JUMBO_TARGET ${jumbo}
                                                    VELMOR_ROOM "${VELMOR_ROOM}")
    velmor_module_sources(${name} ${M_SOURCES})
    velmor_module_links(${name} ${M_LINKS})
    return()
  endif()
  if(VELMOR_SHARED_MODULES)
    add_library(velmor_${name} SHARED ${M_SOURCES})
    # One folder for all of them keeps the loader's search short at each start.
    set_target_properties(velmor_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    target_link_options(velmor_${name} PRIVATE -Wl,-z,defs)
  else()
    add_library(velmor_${name} STATIC ${M_SOURCES})
  endif()
  velmor_record_sources(${name} ${M_SOURCES})
  target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  velmor_module_links(${name} ${M_LINKS})
  target_precompile_headers(velmor_${name} REUSE_FROM velmor_pch_modules)
  # A module's files compile as one: each template its files share is instantiated and
  # optimised once. So two files of a module cannot both define a name of their own in an
  # unnamed namespace (the build says so); VELMOR_UNITY=OFF compiles them one by one.
  set_target_properties(velmor_${name} PROPERTIES UNITY_BUILD ${VELMOR_UNITY} UNITY_BUILD_BATCH_SIZE 0)
  if(VELMOR_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Included into the unity file, a source file looks like a header to g++, which then warns
    # of every unnamed-namespace type a lambda or class of the file holds.
    target_compile_options(velmor_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  set_target_properties(velmor_${name} PROPERTIES VELMOR_LAYER ${M_LAYER} VELMOR_ROOM "${VELMOR_ROOM}")
endfunction()

# velmor_rooms(<room>...): the rooms of the current folder (subfolders of one layer, a subsystem
# each), lowest first, and each room's folder added in that order. A module of a room links
# modules of its own room and of the rooms before it only; velmor_check_layers says where not.
function(velmor_rooms)
  file(RELATIVE_PATH house "${PROJECT_SOURCE_DIR}/src/velmor" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(room IN LISTS ARGN)
    set(VELMOR_ROOM ${house}/${room})
    set_property(GLOBAL APPEND PROPERTY VELMOR_ROOMS ${VELMOR_ROOM})
    add_subdirectory(${room})
  endforeach()
endfunction()

# The library of the current folder's modules in a jumbo build, made at its first module: its
# sources compile as one (VELMOR_JUMBO_BATCH at a time), and its links are those of its modules
# (velmor_jumbo_links).
function(velmor_jumbo_library out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^velmor/" "" folder "${folder}")
  string(REPLACE "/" "_" folder "${folder}")
  set(jumbo velmor_jumbo_${folder})
  if(NOT TARGET ${jumbo})
    if(VELMOR_SHARED_MODULES)
      add_library(${jumbo} SHARED)
      # One folder for all of them keeps the loader's search short at each start.
      set_target_properties(${jumbo} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
      target_link_options(${jumbo} PRIVATE -Wl,-z,defs)
    else()
      add_library(${jumbo} STATIC)
    endif()
    target_include_directories(${jumbo} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_precompile_headers(${jumbo} REUSE_FROM velmor_pch_modules)
    set_target_properties(${jumbo} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMOR_JUMBO_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${jumbo} PRIVATE -Wno-subobject-linkage)
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMOR_JUMBOS ${jumbo})
  endif()
  set(${out} ${jumbo} PARENT_SCOPE)
endfunction()

# More source files of a module.
function(velmor_module_sources name)
  velmor_module_target(${name} target)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    target_sources(${target} PRIVATE ${source})
  endforeach()
  velmor_record_sources(${name} ${ARGN})
endfunction()

# The files a module is made of, for the include check.
function(velmor_record_sources name)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    set_property(TARGET velmor_${name} APPEND PROPERTY VELMOR_SOURCES ${source})
  endforeach()
endfunction()

# More links of a module: modules (checked against the layers) and other libraries.
function(velmor_module_links name)
  set_property(TARGET velmor_${name} APPEND PROPERTY VELMOR_LINKS ${ARGN})
  if(NOT VELMOR_JUMBO)
    target_link_libraries(velmor_${name} PUBLIC ${ARGN})
    return()
  endif()
  get_target_property(jumbo velmor_${name} VELMOR_JUMBO_TARGET)
  set_property(TARGET ${jumbo} APPEND PROPERTY VELMOR_LINKS ${ARGN})
endfunction()

# The target that compiles a module's files: its own library, or in a jumbo build its folder's.
function(velmor_module_target name out)
  if(VELMOR_JUMBO)
    get_target_property(target velmor_${name} VELMOR_JUMBO_TARGET)
  else()
    set(target velmor_${name})
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Compile definitions of a module's own files (in a jumbo build, of its folder's).
function(velmor_module_definitions name)
  velmor_module_target(${name} target)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()

# A folder's library links what its modules link: another folder's module through that
# folder's library, a module of its own folder not at all. Runs at the end of the
# configuration, when every module's folder is known.
function(velmor_jumbo_links)
  get_property(jumbos GLOBAL PROPERTY VELMOR_JUMBOS)
  foreach(jumbo IN LISTS jumbos)
    get_target_property(links ${jumbo} VELMOR_LINKS)
    if(NOT links)
      continue()
    endif()
    set(resolved "")
    foreach(link IN LISTS links)
      set(target ${link})
      if(TARGET ${link})
        get_target_property(other ${link} VELMOR_JUMBO_TARGET)
        if(other)
          set(target ${other})
        endif()
      endif()
      if(NOT target STREQUAL jumbo)
        list(APPEND resolved ${target})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES resolved)
    target_link_libraries(${jumbo} PUBLIC ${resolved})
  endforeach()
endfunction()
if(VELMOR_JUMBO)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_jumbo_links)
endif()

# Checks every module's links against the layers, and within a layer's rooms against their order
# (velmor_rooms). Links may name a module declared later, and target_link_libraries() may add
# some after velmor_module(), so this runs once at the end of the configuration.
function(velmor_check_layers)
  get_property(modules GLOBAL PROPERTY VELMOR_MODULES)
  get_property(rooms GLOBAL PROPERTY VELMOR_ROOMS)
  set(problems "")
  set(room_problems "")
  foreach(module IN LISTS modules)
    get_target_property(layer ${module} VELMOR_LAYER)
    list(FIND VELMOR_LAYERS ${layer} rank)
    get_target_property(links ${module} VELMOR_LINKS)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      if(NOT TARGET ${link})
        # A misspelt module would otherwise reach the linker as a plain library name.
        if(link MATCHES "^velmor_")
          string(APPEND problems "\n  ${module} (${layer}) links ${link}, which is no module")
        endif()
        continue()
      endif()
      get_target_property(link_layer ${link} VELMOR_LAYER)
      if(NOT link_layer)
        continue()
      endif()
      list(FIND VELMOR_LAYERS ${link_layer} link_rank)
      if(link_rank GREATER rank)
        string(APPEND problems "\n  ${module} (${layer}) links ${link} (${link_layer})")
      endif()
      get_target_property(room ${module} VELMOR_ROOM)
      get_target_property(link_room ${link} VELMOR_ROOM)
      if(room AND link_room)
        get_filename_component(house ${room} DIRECTORY)
        get_filename_component(link_house ${link_room} DIRECTORY)
        list(FIND rooms ${room} room_rank)
        list(FIND rooms ${link_room} link_room_rank)
        if(house STREQUAL link_house AND link_room_rank GREATER room_rank)
          string(APPEND room_problems "\n  ${module} (${room}) links ${link} (${link_room})")
        endif()
      endif()
    endforeach()
  endforeach()
  set(message "")
  if(problems)
    string(REPLACE ";" " < " order "${VELMOR_LAYERS}")
    string(APPEND message "Module links that break the layers (${order}):${problems}\n")
  endif()
  if(room_problems)
    string(REPLACE ";" " < " order "${rooms}")
    string(APPEND message "Module links that break the rooms' order (${order}):${room_problems}\n")
  endif()
  if(message)
    message(FATAL_ERROR "${message}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_check_layers)

# Writes each module's files and module links for cmake/CheckIncludes.cmake, and the target
# velmor_check_includes that runs it before the modules compile, again whenever a module's file
# changes. Runs at the end of the configuration, when every module's links are known.
function(velmor_write_module_table)
  get_property(modules GLOBAL PROPERTY VELMOR_MODULES)
  set(table "set(VELMOR_MODULES ${modules})\n")
  set(depends "")
  foreach(module IN LISTS modules)
    get_target_property(links ${module} VELMOR_LINKS)
    set(module_links "")
    foreach(link IN LISTS links)
      if(link IN_LIST modules)
        list(APPEND module_links ${link})
      endif()
    endforeach()
    get_target_property(sources ${module} VELMOR_SOURCES)
    list(APPEND depends ${sources})
    string(APPEND table "set(${module}_LINKS ${module_links})\nset(${module}_SOURCES [[${sources}]])\n")
  endforeach()
  set(table_file ${CMAKE_BINARY_DIR}/velmor_modules.cmake)
  file(CONFIGURE OUTPUT ${table_file} CONTENT "${table}")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/velmor/*.hpp ${PROJECT_SOURCE_DIR}/src/velmor/*.h)
  set(script ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/velmor_check_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -D TABLE=${table_file} -D ROOT=${PROJECT_SOURCE_DIR}/src -D STAMP=${stamp}
            -P ${script}
    DEPENDS ${script} ${table_file} ${depends} ${headers}
    COMMENT "Checking that each module includes only what it links"
    VERBATIM)
  add_custom_target(velmor_check_includes ALL DEPENDS ${stamp})
  # Before any module compiles, so a build of one target is checked too.
  if(VELMOR_JUMBO)
    get_property(libraries GLOBAL PROPERTY VELMOR_JUMBOS)
  else()
    set(libraries ${modules})
  endif()
  foreach(library IN LISTS libraries)
    add_dependencies(${library} velmor_check_includes)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_write_module_table)

# With shared modules, each module library (in a jumbo build each folder's) also gets an archive
# of the same objects, <library>_static, linking the archives of the libraries it links. The
# velmor executable of such a build links those: the tests start it thousands of times, and
# loading the shared libraries costs each start millions of relocations under the sanitizers.
# Runs at the end of the configuration, when every library's links are known.
function(velmor_add_module_archives)
  # Thin archives name the modules' objects instead of copying them (some 650 MB).
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" PARENT_SCOPE)
  if(VELMOR_JUMBO)
    get_property(libraries GLOBAL PROPERTY VELMOR_JUMBOS)
  else()
    get_property(libraries GLOBAL PROPERTY VELMOR_MODULES)
  endif()
  foreach(library IN LISTS libraries)
    add_library(${library}_static STATIC $<TARGET_OBJECTS:${library}>)
    set_target_properties(${library}_static PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    get_target_property(links ${library} LINK_LIBRARIES)
    set(static_links "")
    foreach(link IN LISTS links)
      if(link IN_LIST libraries)
        list(APPEND static_links ${link}_static)
      elseif(link)
        list(APPEND static_links ${link})
      endif()
    endforeach()
    target_link_libraries(${library}_static PUBLIC ${static_links})
  endforeach()
endfunction()
if(VELMOR_SHARED_MODULES)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmor_add_module_archives)
endif()

# What every test program compiles and links with: position-dependent (a position-independent
# program carries a relocation for each pointer in its data, a quarter of its size under the
# sanitizers; the thread sanitizer wants one all the same), and, in the address sanitizer's
# build, without the sanitizers' instrumentation of the test code itself: it is not the code
# under test (the modules and the program keep theirs, and the runtime still checks every
# allocation), and instrumented it took half of the build's compile time.
function(velmor_test_program_options target)
  if(NOT VELMOR_TSAN)
    target_compile_options(${target} PRIVATE -fno-pie)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
  if(VELMOR_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  if(VELMOR_SANITIZE OR VELMOR_TSAN)
    # The test code itself needs no optimising: unoptimised it compiles in less time.
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# velmor_test(<name> [E2E] [THREADS] [OWN] SOURCES a.cpp ... [LINKS targets...])
# The tests of one module. They join the one GoogleTest program of their folder (test_<folder>,
# its files compiled as one: the templates they share are instantiated once,
# which took a third of the tests' compile time, and a folder links once). THREADS marks the
# tests of code that starts threads: they keep a program of their own, carry the CTest label
# "threads", and the target threaded_tests builds them, which is what the thread-sanitizer run
# builds and runs. OWN keeps a program named <name> for tests that set more on their target.
# E2E tests get the test harness (temporary folders and repositories, running the built
# binary), and their suites the CTest label "e2e": scripts/test.sh runs those once more against
# the shipped program. A program's cases are listed once it is linked and reach CTest in small
# groups of one suite each (cmake/TestGroups.cmake); two files of a folder cannot both define a
# name of their own in an unnamed namespace, nor the same test.
function(velmor_test name)
  cmake_parse_arguments(T "E2E;THREADS;OWN" "" "SOURCES;LINKS" ${ARGN})
  if(T_THREADS OR T_OWN OR CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/tests")
    set(program ${name})
    velmor_test_program(${program} "${T_THREADS}")
  else()
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" folder "${folder}")
    set(program test_${folder})
    if(NOT TARGET ${program})
      velmor_test_program(${program} OFF)
    endif()
  endif()
  target_sources(${program} PRIVATE ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_LINKS})
  if(T_E2E)
    list(TRANSFORM T_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    set_property(TARGET ${program} APPEND PROPERTY VELMOR_E2E_SOURCES ${T_SOURCES})
    get_target_property(harnessed ${program} VELMOR_E2E)
    if(NOT harnessed)
      set_target_properties(${program} PROPERTIES VELMOR_E2E ON)
      target_link_libraries(${program} PRIVATE velmor_test_support)
      target_compile_definitions(${program} PRIVATE VELMOR_BINARY="$<TARGET_FILE:velmor>")
      add_dependencies(${program} velmor)
    endif()
  endif()
endfunction()

# A GoogleTest program, and the CTest groups of its cases.
function(velmor_test_program name threads)
  add_executable(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM velmor_pch_tests)
  velmor_test_program_options(${name})
  if(VELMOR_UNITY)
    # A program's files compile as one (a program of its own too: its files share GoogleTest's
    # templates all the same).
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake")
  string(REGEX REPLACE "^test_" "" prefix "${name}")
  set(label_args "")
  set(label_line "")
  if(threads)
    set(label_args -D "labels=threads")
    set(label_line "  set_tests_properties([==[${prefix}_NOT_BUILT]==] PROPERTIES LABELS threads)\n")
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${name})
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "program=$<TARGET_FILE:${name}>" -D "prefix=${prefix}"
            -D "workdir=${CMAKE_CURRENT_BINARY_DIR}" -D "out=${groups_file}" ${label_args}
            -D "e2e_files=$<TARGET_PROPERTY:${name},VELMOR_E2E_SOURCES>"
            -P "${PROJECT_SOURCE_DIR}/cmake/TestGroups.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${groups_file}]==])\n"
    "  include([==[${groups_file}]==])\n"
    "else()\n"
    "  add_test([==[${prefix}_NOT_BUILT]==] [==[${prefix}_NOT_BUILT]==])\n"
    "${label_line}"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
