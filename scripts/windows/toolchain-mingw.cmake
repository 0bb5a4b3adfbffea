# Cross-compiling for 64-bit Windows with mingw-w64 (the -posix thread model,
# which the C++ standard library's threads need).
#
# RELAY_DEPS_PREFIX names the directory holding the Windows builds of the
# libraries (and an include/boost link to the Boost headers): libraries,
# headers and CMake packages are looked up there only, never among the build
# machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# try_compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RELAY_DEPS_PREFIX)
if(NOT RELAY_DEPS_PREFIX AND DEFINED ENV{RELAY_DEPS_PREFIX})
  set(RELAY_DEPS_PREFIX "$ENV{RELAY_DEPS_PREFIX}")
endif()
if(NOT RELAY_DEPS_PREFIX)
  message(FATAL_ERROR "Set RELAY_DEPS_PREFIX to the Windows libraries' install prefix")
endif()
set(CMAKE_FIND_ROOT_PATH "${RELAY_DEPS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (used by some find modules) must see the prefix's .pc files, not
# the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${RELAY_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
