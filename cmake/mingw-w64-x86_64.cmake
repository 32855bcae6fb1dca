# Cross-building the Windows programs on Debian with MinGW-w64 (the posix-threads compilers:
# std::thread and std::mutex need them).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DLUMITROVE_MINGW_DEPS=<prefix written by scripts/windows-deps>
# Without LUMITROVE_MINGW_DEPS it is the bare toolchain scripts/windows-deps builds the libraries with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects re-read this file without the cache, so the prefix is handed on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMITROVE_MINGW_DEPS)
if(NOT LUMITROVE_MINGW_DEPS AND DEFINED ENV{LUMITROVE_MINGW_DEPS})
  set(LUMITROVE_MINGW_DEPS "$ENV{LUMITROVE_MINGW_DEPS}")
endif()

# Libraries and headers come only from the MinGW sysroot and the cross-built prefix, never from
# the host; programs (code generators, node, npm) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(LUMITROVE_MINGW_DEPS)
  foreach(_lt_part headers gtest expat date openssl libarchive)
    list(APPEND CMAKE_FIND_ROOT_PATH ${LUMITROVE_MINGW_DEPS}/${_lt_part})
  endforeach()
  # Test programs run under Wine, each run of the suite in a throw-away Wine prefix.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
