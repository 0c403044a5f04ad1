# Checks that every function of a list lies in one section of a linked program, and names those
# that do not. A stale list costs only the order of those functions, so the program is kept: a
# change to the code must not stop a user's build.
#   cmake -D PROGRAM=<file> -D NAMES=<list> -D OBJDUMP=<objdump> -D SECTION=<section> -P check_hook_layout.cmake
# The list holds a function's name a line; lines starting with # are comments.
file(STRINGS "${NAMES}" wanted REGEX "^[^#]")
execute_process(COMMAND "${OBJDUMP}" -t -j "${SECTION}" "${PROGRAM}"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${PROGRAM}")
  message(FATAL_ERROR "cannot read the symbols of ${PROGRAM}: ${error}")
endif()
# One symbol a line, its name last.
string(REGEX MATCHALL "[^ \t\n]+\n" placed "${symbols}")
list(TRANSFORM placed STRIP)
list(REMOVE_ITEM wanted ${placed})
if(wanted)
  list(LENGTH wanted count)
  list(JOIN wanted "\n  " gone)
  message(WARNING "${count} functions of ${NAMES} are not in ${SECTION} of the program: "
                  "renamed, removed or inlined since the list was written. Write their new "
                  "names in their place or drop their lines:\n  ${gone}")
endif()
