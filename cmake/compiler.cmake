# Compiler settings shared by every target of both builds.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Each target compiles its sources four to a unit, so the heavy headers' templates
# (nlohmann, GoogleTest, the Win32 and C++ libraries) are instantiated and
# optimised once per four sources: a clean build in less than half the time.
# A developer may turn it off (-DCMAKE_UNITY_BUILD=OFF) for one-file rebuilds.
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 4)
endif()

option(VELKORAN_WERROR "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
# GCC 12 reports std::string assignments at -O3 as overlapping copies
# (a known false positive, fixed in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(VELKORAN_WERROR)
  add_compile_options(-Werror)
endif()

if(WIN32)
  # The test build and the release builds share most objects (the number and
  # the test periods live in one generated source).
  find_program(VELKORAN_CCACHE ccache)
  if(VELKORAN_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/compiler-cache)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/compiler-cache)
  endif()
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX
                          WIN32_LEAN_AND_MEAN)
  # No link time in the header: a program's bytes depend on its sources alone, so
  # a release built again is the same release.
  add_link_options(-static -Wl,--no-insert-timestamp)
  # The static mingw libraries bring DWARF sections (4.5 MB of the client) that
  # a loader without file-backed images (Wine) reads into private memory, and
  # with sections aligned to pages in the file Wine maps code from the file as
  # Windows does, instead of copying it.
  # A release carries no symbol table either; tests keep it for their stack
  # traces. (gcc hands -s to the linker before any -Wl option, where a later
  # --strip-debug would win, so the release asks the linker itself.)
  option(VELKORAN_STRIP "Strip every symbol from the programs (release builds)" OFF)
  if(VELKORAN_STRIP)
    add_link_options(-Wl,--strip-all -Wl,--file-alignment=0x1000)
  else()
    add_link_options(-Wl,--strip-debug -Wl,--file-alignment=0x1000)
  endif()
else()
  option(VELKORAN_SANITIZE "AddressSanitizer and UndefinedBehaviorSanitizer" ON)
  option(VELKORAN_FUZZ "Build the libFuzzer targets (clang)" OFF)
  option(VELKORAN_BENCH "Build the benchmarks" OFF)
  if(VELKORAN_FUZZ)
    # libstdc++ 12 offers std::expected only to compilers whose concepts are
    # complete, which clang 16 is not; libc++ 16 has it. The libFuzzer runtime
    # itself is built against libstdc++, hence both at link time.
    add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined
                        -fno-omit-frame-pointer)
    add_link_options(-stdlib=libc++ -fsanitize=address,undefined -Wl,-lstdc++)
  elseif(VELKORAN_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# A directory of links so that the cross build sees the header-only libraries
# without /usr/include, whose libc headers would shadow mingw's.
function(velkoran_header_only_includes out_var)
  set(_dir ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${_dir})
  foreach(_lib nlohmann boost)
    if(NOT EXISTS ${_dir}/${_lib})
      file(CREATE_LINK /usr/include/${_lib} ${_dir}/${_lib} SYMBOLIC)
    endif()
  endforeach()
  set(${out_var} ${_dir} PARENT_SCOPE)
endfunction()
