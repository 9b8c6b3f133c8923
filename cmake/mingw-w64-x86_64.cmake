# Cross-building tervak-mcp.exe for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix: its posix thread model gives std::thread).
# Programs the build runs (the tools/list generator, the tests) run under
# Wine; see the root CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TERVAK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TERVAK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERVAK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TERVAK_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw sysroot alone (zlib of
# libz-mingw-w64-dev among them), never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${TERVAK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
