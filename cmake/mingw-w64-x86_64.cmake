# Cross build for 64-bit Windows with Debian's mingw-w64.
# The -posix compilers are used on purpose: the default win32-thread flavour of GCC 12
# has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELORA_MINGW_PREFIX x86_64-w64-mingw32)
find_program(velora_mingw_gcc ${VELORA_MINGW_PREFIX}-gcc-posix)
if(NOT velora_mingw_gcc)
  message(FATAL_ERROR "${VELORA_MINGW_PREFIX}-gcc-posix not found: install the Debian packages "
    "g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64")
endif()
set(CMAKE_C_COMPILER ${VELORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${VELORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${VELORA_MINGW_PREFIX}-windres)
# CMake cannot derive the binutils prefix from a compiler name ending in -posix.
set(CMAKE_AR ${VELORA_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELORA_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VELORA_MINGW_PREFIX}-objdump CACHE FILEPATH "")

# Look for libraries and headers only in the target's sysroot; host programs stay usable.
set(CMAKE_FIND_ROOT_PATH /usr/${VELORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under wine through a wrapper that prepares a wine prefix on first use.
get_filename_component(velora_wine_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${velora_wine_run} CACHE FILEPATH "Runs a Windows program on this host")
