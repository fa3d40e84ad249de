#!/usr/bin/env bash
# Compiles the platform files and the process log for Windows x86-64 with the MinGW-w64
# cross compiler, so that the Windows branches cannot rot unseen on a Linux machine.
# Compile only: nothing is linked or run. Exits non-zero when any file fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The posix thread model is the one whose libstdc++ has std::mutex.
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || { echo "$compiler not found (package g++-mingw-w64-x86-64)"; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Standalone Asio sits in /usr/include beside the Linux C library's headers, which must
# not reach the cross compiler; a directory of links exposes Asio alone.
mkdir "$out/include"
ln -s /usr/include/asio "$out/include/asio"
ln -s /usr/include/asio.hpp "$out/include/asio.hpp"

status=0
for source in lib/base/platform.cpp lib/base/stop_signals.cpp lib/base/log.cpp; do
  object="$out/$(basename "$source" .cpp).o"
  if "$compiler" -std=c++23 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
       -isystem "$out/include" -I lib -c "$source" -o "$object"; then
    echo "windows build: $source ok"
  else
    echo "windows build: $source FAILED"
    status=1
  fi
done
exit "$status"
