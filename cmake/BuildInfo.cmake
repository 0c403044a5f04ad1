# Run by the build (cmake -P) when the commit may have changed: writes the header with the
# commit the program is built from, touching it only when its text changes, so a build without
# a new commit recompiles nothing.
#   cmake -D SOURCE_DIR=<dir> -D BUILD_TYPE=<type> -D OUT=<file> -P BuildInfo.cmake
cmake_minimum_required(VERSION 3.25)

set(commit "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_PROGRAM}" describe --tags --always --dirty --abbrev=12
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE described
    ERROR_QUIET
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE
    TIMEOUT 10)
  if(status EQUAL 0 AND described MATCHES "^[A-Za-z0-9._+-]+$")
    set(commit "${described}")
  endif()
endif()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE "unknown")
endif()

set(text "// Written by cmake/BuildInfo.cmake at build time.\n#pragma once\n\n")
string(APPEND text "#define VELMOR_BUILD_COMMIT \"${commit}\"\n")
string(APPEND text "#define VELMOR_BUILD_TYPE \"${BUILD_TYPE}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
