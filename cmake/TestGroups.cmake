# Run as a script after a test program is linked:
#   cmake -D program=<file> -D prefix=<name> -D workdir=<dir> -D out=<file> [-D labels=<labels>]
#         [-D e2e_files=<sources>] -P TestGroups.cmake
# Lists the program's GoogleTest cases and writes one CTest entry for each group of at most
# GROUP_SIZE cases of one suite (E2E_GROUP_SIZE of an end-to-end suite), named <prefix>/<Suite>
# (or <prefix>/<Suite>/<k> when the suite needs several groups). A test program with the sanitizers takes most of a second just to
# start, so one process per case spent more time starting than testing. The groups of a suite
# written in one of e2e_files (the end-to-end tests' sources) also carry the label "e2e".
# <out>.tsv names each group's program and folder, one "group<TAB>program<TAB>folder" a line:
# scripts/test.sh runs single cases of a group from it.
cmake_minimum_required(VERSION 3.25)

set(GROUP_SIZE 8)
# An end-to-end case starts git and velmor dozens of times: eight of them took a loaded machine
# past CTest's five minutes, while four cost a start of the program more per four cases.
set(E2E_GROUP_SIZE 4)

set(json "${out}.json")
execute_process(
  COMMAND "${program}" --gtest_list_tests "--gtest_output=json:${json}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# The suites whose first case is written in an end-to-end test's source.
set(e2e_suites "")
if(e2e_files)
  file(READ "${json}" cases)
  string(JSON count LENGTH "${cases}" testsuites)
  set(i 0)
  while(i LESS count)
    string(JSON file GET "${cases}" testsuites ${i} testsuite 0 file)
    if(file IN_LIST e2e_files)
      string(JSON name GET "${cases}" testsuites ${i} name)
      list(APPEND e2e_suites "${name}")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
endif()
file(REMOVE "${json}")

set(script "")
set(index "")
function(flush_group)
  if(NOT group_cases)
    return()
  endif()
  list(JOIN group_cases ":" filter)
  set(test_name "${prefix}/${suite}")
  if(group_count GREATER 1)
    string(APPEND test_name "/${group_index}")
  endif()
  string(APPEND script
    "add_test([==[${test_name}]==] [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==])\n")
  set(group_labels ${labels})
  if(suite IN_LIST e2e_suites)
    list(APPEND group_labels e2e)
  endif()
  if(group_labels)
    string(APPEND script "set_tests_properties([==[${test_name}]==] PROPERTIES LABELS [==[${group_labels}]==])\n")
  endif()
  string(APPEND index "${test_name}\t${program}\t${workdir}\n")
  set(script "${script}" PARENT_SCOPE)
  set(index "${index}" PARENT_SCOPE)
endfunction()

# First pass: the cases of each suite, in order. Parameterised names carry a comment with the
# parameter ("  Case/0  # GetParam() = ..."); its text may hold anything, ";" and "[" included,
# so the comments go before the listing is split into a CMake list.
string(REGEX REPLACE "[ ]+#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)$")
    set(case "${CMAKE_MATCH_1}")
    # A disabled case runs only on request; in a group of its own it would pass without running.
    if(NOT suite_disabled AND NOT case MATCHES "^DISABLED_")
      list(APPEND "cases_${suite}" "${suite}.${case}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_disabled OFF)
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite_disabled ON)
    else()
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()

foreach(suite IN LISTS suites)
  set(size_limit ${GROUP_SIZE})
  if(suite IN_LIST e2e_suites)
    set(size_limit ${E2E_GROUP_SIZE})
  endif()
  list(LENGTH "cases_${suite}" case_count)
  math(EXPR group_count "(${case_count} + ${size_limit} - 1) / ${size_limit}")
  set(group_cases "")
  set(group_index 1)
  foreach(case IN LISTS "cases_${suite}")
    list(APPEND group_cases "${case}")
    list(LENGTH group_cases size)
    if(size EQUAL size_limit)
      flush_group()
      set(group_cases "")
      math(EXPR group_index "${group_index} + 1")
    endif()
  endforeach()
  flush_group()
endforeach()

if(NOT suites)
  message(FATAL_ERROR "${program} lists no tests")
endif()
file(WRITE "${out}" "${script}")
file(WRITE "${out}.tsv" "${index}")
