# The Windows build, cross-compiled with mingw-w64 and run under Wine:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The libraries Debian has no mingw build of come from scripts/mingw-deps
# (run by scripts/setup), in the sysroot below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QERNO_MINGW_HOST x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex need its threads.
set(CMAKE_C_COMPILER ${QERNO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QERNO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QERNO_MINGW_HOST}-windres)

# The same folder scripts/mingw-deps builds into.
if(DEFINED ENV{QERNO_MINGW_ROOT})
  set(QERNO_MINGW_ROOT "$ENV{QERNO_MINGW_ROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(QERNO_MINGW_ROOT "$ENV{XDG_CACHE_HOME}/qerno/mingw-w64")
else()
  set(QERNO_MINGW_ROOT "$ENV{HOME}/.cache/qerno/mingw-w64")
endif()
set(QERNO_MINGW_SYSROOT "${QERNO_MINGW_ROOT}/sysroot")
if(NOT EXISTS "${QERNO_MINGW_SYSROOT}/lib/libsodium.a")
  message(FATAL_ERROR "No cross-built libraries in ${QERNO_MINGW_SYSROOT}: run scripts/setup "
                      "(or scripts/mingw-deps) first.")
endif()

# Headers and libraries of the target only: nothing of this machine's own
# (glibc's above all) may be found.
set(CMAKE_FIND_ROOT_PATH /usr/${QERNO_MINGW_HOST} ${QERNO_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QERNO_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Static programs: Wine (and a bare Windows) has no libstdc++ or
# winpthread DLL to load.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every program that CTest starts runs under Wine, in a prefix of the build
# tree's own (made on first use).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine")
