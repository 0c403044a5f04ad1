# Every library comes from a Debian package that scripts/setup.sh installs.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
find_library(CMARK_EXT_LIB cmark-gfm-extensions REQUIRED)
if(VELMOR_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()

# Agents start velmor around every tool call: ICU's shared libraries alone cost about a
# millisecond per start (they also pull in the shared libstdc++). Static archives load only
# the pages that are read; every archive Debian ships for our libraries is used. Sanitizer builds keep the shared ones: faster to link.
add_library(velmor_spdlog INTERFACE)
if(NOT VELMOR_STATIC_DEPS)
  target_link_libraries(velmor_spdlog INTERFACE spdlog::spdlog)
endif()

if(VELMOR_STATIC_DEPS)
  # spdlog and fmt compiled once into our own objects (base/log_backend.cpp) instead of
  # their shared libraries.
  target_compile_definitions(velmor_spdlog INTERFACE SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_link_libraries(velmor_spdlog INTERFACE Threads::Threads)
  # The archives linked in, for the package to name (scripts/package.sh: Static-Built-Using).
  set_property(GLOBAL PROPERTY VELMOR_STATIC_ARCHIVES "")
  function(velmor_use_static_archive target archive)
    find_library(_archive NAMES ${archive} NO_CACHE REQUIRED)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_archive}"
                          IMPORTED_LOCATION_RELEASE "${_archive}"
                          IMPORTED_LOCATION_DEBUG "${_archive}"
                          INTERFACE_LINK_LIBRARIES "")
    set_property(GLOBAL APPEND PROPERTY VELMOR_STATIC_ARCHIVES "${_archive}")
  endfunction()
  velmor_use_static_archive(ICU::data libicudata.a)
  velmor_use_static_archive(ICU::uc libicuuc.a)
  velmor_use_static_archive(ICU::i18n libicui18n.a)
  set_property(TARGET ICU::uc PROPERTY INTERFACE_LINK_LIBRARIES ICU::data ${CMAKE_DL_LIBS})
  set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

  foreach(pkg UTF8PROC:libutf8proc.a YAML:libyaml.a PCRE2:libpcre2-8.a)
    string(REPLACE ":" ";" pair ${pkg})
    list(GET pair 0 name)
    list(GET pair 1 archive)
    find_library(${name}_ARCHIVE NAMES ${archive} REQUIRED)
    set_property(TARGET PkgConfig::${name} PROPERTY INTERFACE_LINK_LIBRARIES "${${name}_ARCHIVE}")
    set_property(GLOBAL APPEND PROPERTY VELMOR_STATIC_ARCHIVES "${${name}_ARCHIVE}")
  endforeach()
  find_library(CMARK_ARCHIVE NAMES libcmark-gfm.a REQUIRED)
  find_library(CMARK_EXT_ARCHIVE NAMES libcmark-gfm-extensions.a REQUIRED)
  set_property(GLOBAL APPEND PROPERTY VELMOR_STATIC_ARCHIVES "${CMARK_ARCHIVE}" "${CMARK_EXT_ARCHIVE}")
  # The extensions call into the core: their archive must come first.
  set_property(TARGET PkgConfig::CMARK PROPERTY INTERFACE_LINK_LIBRARIES
               "${CMARK_EXT_ARCHIVE};${CMARK_ARCHIVE}")
  set(CMARK_EXT_LIB "")

  # libcrypto's own start-up relocations cost more than the rest of velmor's start together.
  velmor_use_static_archive(OpenSSL::Crypto libcrypto.a)
  velmor_use_static_archive(OpenSSL::SSL libssl.a)
  set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
  set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  velmor_use_static_archive(SQLite::SQLite3 libsqlite3.a)
  set_property(TARGET SQLite::SQLite3 PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads m)
  # -static-libstdc++ (CMakeLists.txt).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE _libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_property(_static_archives GLOBAL PROPERTY VELMOR_STATIC_ARCHIVES)
  list(APPEND _static_archives "${_libstdcxx}")
  list(JOIN _static_archives "\n" _static_archives)
  file(WRITE ${CMAKE_BINARY_DIR}/static-libraries.txt "${_static_archives}\n")
else()
  file(REMOVE ${CMAKE_BINARY_DIR}/static-libraries.txt)
endif()

# simdjson's headers only: its shared library (which needs the shared libstdc++) is opened
# by the JSON-lines reader on its first parse, so that no other start of velmor loads it.
add_library(velmor_simdjson INTERFACE)
get_target_property(_simdjson_includes simdjson::simdjson INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_simdjson_definitions simdjson::simdjson INTERFACE_COMPILE_DEFINITIONS)
get_target_property(_simdjson_configs simdjson::simdjson IMPORTED_CONFIGURATIONS)
set(_simdjson_soname "")
foreach(_config IN LISTS _simdjson_configs)
  get_target_property(_simdjson_soname simdjson::simdjson IMPORTED_SONAME_${_config})
  if(_simdjson_soname)
    break()
  endif()
endforeach()
if(NOT _simdjson_soname)
  message(FATAL_ERROR "cannot tell the file name of the simdjson library")
endif()
target_include_directories(velmor_simdjson SYSTEM INTERFACE ${_simdjson_includes})
target_compile_definitions(velmor_simdjson INTERFACE ${_simdjson_definitions}
                           VELMOR_SIMDJSON_SONAME="${_simdjson_soname}")
target_link_libraries(velmor_simdjson INTERFACE ${CMAKE_DL_LIBS})
# The libraries velmor opens itself, one file name a line: scripts/package.sh adds their packages
# to what the binary links.
file(WRITE ${CMAKE_BINARY_DIR}/opened-libraries.txt "${_simdjson_soname}\n")
