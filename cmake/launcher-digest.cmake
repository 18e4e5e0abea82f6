# cmake -DPROGRAM=<client.exe> -DTEMPLATE=<launcher_digest.hpp.in> -DOUT=<header> -P launcher-digest.cmake
# Writes the launcher's digest header from the client program as built.
file(SHA256 "${PROGRAM}" VELKORAN_LAUNCHER_DIGEST_TEXT)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
