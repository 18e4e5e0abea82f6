# Third-party libraries, all from Debian packages.
velkoran_header_only_includes(VELKORAN_HEADER_ONLY_DIR)
add_library(velkoran_header_only INTERFACE)
target_include_directories(velkoran_header_only SYSTEM INTERFACE ${VELKORAN_HEADER_ONLY_DIR})

if(WIN32)
  set(_prefix /usr/x86_64-w64-mingw32/lib)
  add_library(velkoran_gcrypt INTERFACE)
  target_link_libraries(velkoran_gcrypt INTERFACE ${_prefix}/libgcrypt.a ${_prefix}/libgpg-error.a
                                                  ws2_32)
  add_library(velkoran_zlib INTERFACE)
  target_link_libraries(velkoran_zlib INTERFACE ${_prefix}/libz.a)

  # GoogleTest from the Debian source package, built with the cross compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(velkoran_gtest INTERFACE)
  target_link_libraries(velkoran_gtest INTERFACE gtest_main gmock)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(velkoran_gcrypt INTERFACE)
  target_link_libraries(velkoran_gcrypt INTERFACE PkgConfig::GCRYPT)
  find_package(ZLIB REQUIRED)
  add_library(velkoran_zlib INTERFACE)
  target_link_libraries(velkoran_zlib INTERFACE ZLIB::ZLIB)
  if(NOT VELKORAN_FUZZ)
    find_package(GTest REQUIRED)
    add_library(velkoran_gtest INTERFACE)
    target_link_libraries(velkoran_gtest INTERFACE GTest::gtest_main GTest::gmock)
  endif()
  if(VELKORAN_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# GoogleTest and nlohmann/json are most of a test source's compile time, so the
# test programs share one precompiled header of them, made by this target.
if(NOT VELKORAN_FUZZ AND NOT VELKORAN_BENCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_pch.cpp
       CONTENT "// Compiles the test programs' precompiled header.\n")
  add_library(velkoran_test_pch OBJECT ${CMAKE_BINARY_DIR}/test_pch.cpp)
  target_link_libraries(velkoran_test_pch PRIVATE velkoran_gtest velkoran_header_only)
  target_compile_options(velkoran_test_pch PRIVATE $<$<CONFIG:Release>:-O1>)
  target_precompile_headers(velkoran_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <fstream> <functional>
    <map> <optional> <set> <string> <string_view> <vector>)
endif()

# One test executable per directory and kind; under Wine each runs as one CTest test.
function(velkoran_add_test name)
  if(VELKORAN_FUZZ OR VELKORAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velkoran_gtest)
  # Wine maps the Linux root to drive Z:.
  set(_testdata ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  if(WIN32)
    set(_testdata Z:${_testdata})
  endif()
  target_compile_definitions(${name} PRIVATE VELKORAN_TESTDATA_DIR="${_testdata}")
  target_precompile_headers(${name} REUSE_FROM velkoran_test_pch)
  # Test code needs no more than -O1, which compiles it in half the time;
  # the code under test keeps the build's own optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  # With the shared header first, GCC 12 at -O3 takes a moved std::string in
  # operator+ and its copies for accesses out of bounds (known false positives,
  # fixed in GCC 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                           -Wno-stringop-overread)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(WIN32)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "VELKORAN_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endfunction()

# A libFuzzer target; built only in the fuzz preset.
function(velkoran_add_fuzzer name)
  if(NOT VELKORAN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# A Google Benchmark program; built only in the bench preset.
function(velkoran_add_benchmark name)
  if(NOT VELKORAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# The service stand-in around the tests that talk to it (under Wine they find
# it through the ready file named by VELKORAN_DEVSERVICE_READY).
function(velkoran_devservice_fixture)
  set(ready ${CMAKE_BINARY_DIR}/devservice/ready.json)
  add_test(NAME devservice_start
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/devservice-fixture start ${ready}
                   ${CMAKE_BINARY_DIR}/devservice/ca)
  add_test(NAME devservice_stop COMMAND ${PROJECT_SOURCE_DIR}/cmake/devservice-fixture stop ${ready})
  set_tests_properties(devservice_start PROPERTIES FIXTURES_SETUP devservice)
  set_tests_properties(devservice_stop PROPERTIES FIXTURES_CLEANUP devservice)
  set(VELKORAN_DEVSERVICE_READY ${ready} PARENT_SCOPE)
endfunction()

# Marks a test as needing the stand-in. Such tests reset its state and set its
# faults, so they take turns while the other tests run beside them.
function(velkoran_uses_devservice test)
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED devservice RESOURCE_LOCK devservice)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "VELKORAN_DEVSERVICE_READY=Z:${CMAKE_BINARY_DIR}/devservice/ready.json")
endfunction()

# Gives a test a Wine prefix of its own, for a test that changes what the whole
# prefix sees (its shell folders, its system programs).
function(velkoran_own_wineprefix test)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT
    "VELKORAN_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-${test}")
endfunction()
