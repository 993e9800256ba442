# Cross-compiling Korvo for 64-bit Windows with Debian's mingw-w64 (the
# POSIX-threads variant, which std::thread needs). Test programs run under
# Wine. The dependencies (PCRE2, GoogleTest) are cross-built by
# scripts/deps-windows.sh into KORVO_WIN_DEPS (default: build-win-deps in the
# source tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVO_MINGW}-windres)

if(NOT DEFINED KORVO_WIN_DEPS)
  if(DEFINED ENV{KORVO_WIN_DEPS})
    set(KORVO_WIN_DEPS $ENV{KORVO_WIN_DEPS})
  else()
    get_filename_component(KORVO_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win-deps" ABSOLUTE)
  endif()
endif()
set(KORVO_WIN_DEPS ${KORVO_WIN_DEPS} CACHE PATH "prefix of the cross-built dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${KORVO_MINGW} ${KORVO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${KORVO_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static zlib, so that korvo.exe needs no zlib1.dll beside it.
set(ZLIB_LIBRARY /usr/${KORVO_MINGW}/lib/libz.a CACHE FILEPATH "static zlib")
set(ZLIB_INCLUDE_DIR /usr/${KORVO_MINGW}/include CACHE PATH "zlib headers")
set(GTest_DIR ${KORVO_WIN_DEPS}/lib/cmake/GTest CACHE PATH "cross-built GoogleTest")

set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "runs the test programs")
