# Settings of the Windows (MinGW-w64) build, included by the top-level CMakeLists.txt.

if(NOT LUMITROVE_MINGW_DEPS)
  message(FATAL_ERROR "The Windows build needs the cross-built libraries: run scripts/windows-deps and "
    "pass -DLUMITROVE_MINGW_DEPS=$(cat .mingw-prefix-path) (make windows does both)")
endif()

enable_language(RC)

# Fuzz targets and the stand-ins run natively on the development host; of the benchmarks, only
# those marked WINDOWS are built (lt_add_bench).
set(LUMITROVE_BUILD_FUZZ OFF CACHE BOOL "" FORCE)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
# A Beast translation unit has too many sections for a COFF object below -O1 (even with big
# objects the string table overflows), so every configuration gets at least -O1; -O2 of Release
# comes later on the command line and wins.
string(APPEND CMAKE_C_FLAGS " -O1 -Wa,-mbig-obj")
string(APPEND CMAKE_CXX_FLAGS " -O1 -Wa,-mbig-obj")

# Windows 10 API level; the static libraries' users must say they are static.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  XML_STATIC LIBARCHIVE_STATIC)

# Static programs need only Windows' own DLLs beside them. The system libraries go last on
# every link line, after the static libraries that use them.
add_link_options(-static)
string(APPEND CMAKE_C_STANDARD_LIBRARIES
  " -lws2_32 -lmswsock -lcrypt32 -lbcrypt -liphlpapi -lole32 -lshell32 -ladvapi32 -luserenv -luuid")
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES
  " -lws2_32 -lmswsock -lcrypt32 -lbcrypt -liphlpapi -lole32 -lshell32 -ladvapi32 -luserenv -luuid")

# Header-only Boost and nlohmann-json from the Debian packages, seen through the prefix's own
# folder of links so that /usr/include never reaches the cross compiler.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${LUMITROVE_MINGW_DEPS}/headers/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${LUMITROVE_MINGW_DEPS}/headers/include)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${LUMITROVE_MINGW_DEPS}/openssl)
set(LT_MINGW_ZLIB /usr/x86_64-w64-mingw32/lib/libz.a)

# The zone data the programs read (date::set_install), copied beside them as tzdata/.
set(LUMITROVE_TZDATA_DIR ${LUMITROVE_MINGW_DEPS}/tzdata)
file(COPY ${LUMITROVE_TZDATA_DIR}/ DESTINATION ${CMAKE_BINARY_DIR}/bin/tzdata)

# Tests that stay on the native build (lt_add_test registers them as skipped, with the reason).
include(${CMAKE_CURRENT_LIST_DIR}/../tests/windows_skips.cmake)
