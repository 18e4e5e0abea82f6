# Build settings: the one place where what is fixed at build time is chosen.
set(VELKORAN_VERSION "0.8.1" CACHE STRING "Program version")
set(VELKORAN_BUILD "11" CACHE STRING "Build number")
set(VELKORAN_SERVICE_BASE "http://127.0.0.1:8787/mirvesta/" CACHE STRING
    "Base address of the service API (a release build names the real https host)")
set(VELKORAN_YOUTUBE_HOST "www.youtube.com" CACHE STRING "YouTube web host")
set(VELKORAN_RELEASE_PUBKEY_PEM "" CACHE FILEPATH
    "Release public key (RSA-3072 SPKI PEM); empty: a development key pair is generated in the build tree")
set(VELKORAN_KNOWN_BUILD_DIGESTS
    "0000000000000000000000000000000000000000000000000000000000000001;0000000000000000000000000000000000000000000000000000000000000002;0000000000000000000000000000000000000000000000000000000000000003;0000000000000000000000000000000000000000000000000000000000000004;0000000000000000000000000000000000000000000000000000000000000005;0000000000000000000000000000000000000000000000000000000000000006;0000000000000000000000000000000000000000000000000000000000000007;0000000000000000000000000000000000000000000000000000000000000008"
    CACHE STRING "SHA-256 digests of the eight earlier published builds, separated by semicolons")
option(VELKORAN_CRASH_STOPS
       "End the process at the file step named by VELKORAN_STOP_AFTER (crash tests only)" OFF)
set(VELKORAN_OLD_CLIENT_WAIT_MS "30000" CACHE STRING
    "How long the update helper waits for the old window to close, in milliseconds")
set(VELKORAN_VERIFY_WINDOW_MS "90000" CACHE STRING
    "How long the update monitor gives the new program to prove itself, in milliseconds")
set(VELKORAN_LAUNCHER_DIGEST "" CACHE STRING
    "SHA-256 of the client program that the administrator launcher starts; empty: the built client's")

list(LENGTH VELKORAN_KNOWN_BUILD_DIGESTS _velkoran_digest_count)
if(NOT _velkoran_digest_count EQUAL 8)
  message(FATAL_ERROR "VELKORAN_KNOWN_BUILD_DIGESTS must hold exactly eight digests")
endif()
foreach(_digest IN LISTS VELKORAN_KNOWN_BUILD_DIGESTS)
  string(LENGTH "${_digest}" _len)
  if(NOT _len EQUAL 64 OR NOT _digest MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "known-build digest '${_digest}' is not 64 lowercase hex characters")
  endif()
endforeach()
if(NOT VELKORAN_OLD_CLIENT_WAIT_MS MATCHES "^[1-9][0-9]*$" OR NOT VELKORAN_VERIFY_WINDOW_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "the update periods must be whole numbers of milliseconds")
endif()
if(NOT VELKORAN_BUILD MATCHES "^[0-9]+$" OR NOT VELKORAN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VELKORAN_VERSION must be N.N.N and VELKORAN_BUILD a whole number")
endif()

# Renders the settings as a header for the program, what differs between builds
# of the same sources as a source of its own, and the crash-stop switch as a
# header of its own (one of each per build tree).
function(velkoran_write_settings_header out)
  set(_digests "")
  foreach(_digest IN LISTS VELKORAN_KNOWN_BUILD_DIGESTS)
    string(APPEND _digests "    \"${_digest}\",\n")
  endforeach()
  set(VELKORAN_KNOWN_BUILD_DIGESTS_INIT "${_digests}")
  if(VELKORAN_CRASH_STOPS)
    set(VELKORAN_CRASH_STOPS_INIT true)
  else()
    set(VELKORAN_CRASH_STOPS_INIT false)
  endif()
  velkoran_release_key_pem(VELKORAN_RELEASE_PUBKEY_PEM_TEXT)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in ${out} @ONLY)
  get_filename_component(_dir ${out} DIRECTORY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_values.cpp.in ${_dir}/build_values.cpp @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/crash_stops.hpp.in ${_dir}/crash_stops.hpp @ONLY)
endfunction()

# The development release key pair, made once and shared by every build tree
# of this checkout (never committed), so that a release built in one tree is
# accepted by the programs and tests of the others.
set(VELKORAN_DEV_RELEASE_KEY_DIR ${PROJECT_SOURCE_DIR}/build/release-key)

# The release public key's PEM text: the named file's, or else the
# development pair's.
function(velkoran_release_key_pem out_var)
  set(_pem_file "${VELKORAN_RELEASE_PUBKEY_PEM}")
  if(_pem_file STREQUAL "")
    execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/release-key
                            ${VELKORAN_DEV_RELEASE_KEY_DIR}
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not make the development release key pair in ${VELKORAN_DEV_RELEASE_KEY_DIR}")
    endif()
    set(_pem_file ${VELKORAN_DEV_RELEASE_KEY_DIR}/public.pem)
  endif()
  if(NOT EXISTS "${_pem_file}")
    message(FATAL_ERROR "VELKORAN_RELEASE_PUBKEY_PEM: no file '${_pem_file}'")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pem_file}")
  file(READ "${_pem_file}" _pem)
  # The text goes into a raw string literal closed by )pem".
  if(_pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "VELKORAN_RELEASE_PUBKEY_PEM: '${_pem_file}' is not plain PEM text")
  endif()
  set(${out_var} "${_pem}" PARENT_SCOPE)
endfunction()
