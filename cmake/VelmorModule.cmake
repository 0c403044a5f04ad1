# velmor_module(<name> SOURCES a.cpp ... [LINKS targets...])
# One library per module, named velmor_<name>: static, or shared with VELMOR_SHARED_MODULES.
# A module links only what it declares, so a reach into an undeclared module fails to link
# in its own test (shared: already when the module itself links).
function(velmor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
  if(VELMOR_SHARED_MODULES)
    add_library(velmor_${name} SHARED ${M_SOURCES})
    # One folder for all of them keeps the loader's search short at each start.
    set_target_properties(velmor_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    target_link_options(velmor_${name} PRIVATE -Wl,-z,defs)
  else()
    add_library(velmor_${name} STATIC ${M_SOURCES})
  endif()
  target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmor_${name} PUBLIC ${M_LINKS})
endfunction()

# velmor_test(<name> [E2E] SOURCES a.cpp ... [LINKS targets...])
# One GoogleTest executable per module test, discovered by CTest. E2E tests get the
# test harness (temporary folders and repositories, running the built binary).
function(velmor_test name)
  cmake_parse_arguments(T "E2E" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_E2E)
    target_link_libraries(${name} PRIVATE velmor_test_support)
    target_compile_definitions(${name} PRIVATE VELMOR_BINARY="$<TARGET_FILE:velmor>")
    add_dependencies(${name} velmor)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
