# The cross build for Windows on x86-64: mingw-w64 with posix threads (the win32 model has no std::thread),
# linked static into one .exe, with the libraries that scripts/install-windows-deps cross-builds.
# Programs built here run under Wine, so tests and test discovery run through it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

get_filename_component(VELMORIX_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(pkg_config_dirs)
foreach(library headers googletest openssl curl libsodium icu)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VELMORIX_WINDOWS_DEPS}/${library}")
  list(APPEND pkg_config_dirs "${VELMORIX_WINDOWS_DEPS}/${library}/lib/pkgconfig")
endforeach()
list(JOIN pkg_config_dirs ":" pkg_config_dirs)
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
# Nothing of the Linux system: its headers and libraries are for another platform.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One Wine prefix per build tree; Wine's own messages would land beside the program's on standard error.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" /usr/lib/wine/wine64)
