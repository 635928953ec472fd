# Cross-compiling for Windows x64 with mingw-w64 (the -posix flavour: the
# -win32 one has no std::thread). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUELVAR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries built for the target (tools/windows/build-deps.sh): pkg-config
# and the find modules look there, never at the build machine's own.
if(QUELVAR_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUELVAR_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(OPENSSL_ROOT_DIR "${QUELVAR_MINGW_PREFIX}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # The prefix's static zlib, never the mingw package's import library
  # (libz.dll.a) beside it: both linked define every zlib symbol twice.
  set(ZLIB_LIBRARY "${QUELVAR_MINGW_PREFIX}/lib/libz.a" CACHE FILEPATH "" FORCE)
  set(ZLIB_LIBRARY_RELEASE "${QUELVAR_MINGW_PREFIX}/lib/libz.a" CACHE FILEPATH "" FORCE)
  set(ZLIB_INCLUDE_DIR "${QUELVAR_MINGW_PREFIX}/include" CACHE PATH "" FORCE)
endif()

# Windows 7 APIs and up (handle lists for child processes, final path names).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# No mingw runtime DLLs to ship beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
