# Cross-builds the service for Windows x86-64 with Debian's MinGW-w64 toolchain:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DEMAIL_OPENSSL_ROOT=$(scripts/build-openssl-mingw.sh | tail -1)
# Release by default; the C and C++ runtimes are linked in, so each .exe stands alone.
# OpenSSL is the static build of scripts/build-openssl-mingw.sh. Test programs run under
# Wine (CMAKE_CROSSCOMPILING_EMULATOR), as scripts/windows.sh runs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model is the one whose libstdc++ has std::thread and std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(EMAIL_OPENSSL_ROOT "" CACHE PATH "OpenSSL built for mingw-w64 (scripts/build-openssl-mingw.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${EMAIL_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${EMAIL_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Windows 10 and later; Asio needs the version to pick its Windows APIs.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "")
endif()

find_program(EMAIL_WINE NAMES wine64 wine)
if(EMAIL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EMAIL_WINE})
endif()

# Standalone Asio is header-only and sits in /usr/include beside the Linux C library's
# headers, which must not reach the cross compiler: a folder of links exposes Asio alone.
if(NOT ASIO_INCLUDE_DIR)
  set(asio_links ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${asio_links})
  file(CREATE_LINK /usr/include/asio ${asio_links}/asio SYMBOLIC)
  file(CREATE_LINK /usr/include/asio.hpp ${asio_links}/asio.hpp SYMBOLIC)
  set(ASIO_INCLUDE_DIR ${asio_links} CACHE PATH "Standalone Asio's headers alone")
endif()
