#!/usr/bin/env bash
# Builds OpenSSL for Windows x86-64 (static libraries and headers) from Debian's own source
# package with the MinGW-w64 cross compiler, once per machine: the result stays in a cache
# folder and later runs only print its path.
#   scripts/build-openssl-mingw.sh      prints the install prefix (the last line of output)
# EMAIL_WINDOWS_CACHE names the cache folder (default ~/.cache/email-service/windows).
# The source comes through apt (a deb-src entry for the machine's own archive is added when
# none is there); nothing is fetched from anywhere else.
set -euo pipefail

cache=${EMAIL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/email-service/windows}
prefix_tool=x86_64-w64-mingw32-
command -v "${prefix_tool}gcc" >/dev/null || { echo "${prefix_tool}gcc not found (package gcc-mingw-w64-x86-64)" >&2; exit 1; }
mkdir -p "$cache"

# A finished build writes its Debian version last; a run that broke off starts over.
if [[ -s $cache/openssl/DEBIAN-VERSION ]]; then
  echo "OpenSSL for mingw-w64: cached in $cache/openssl"
  echo "$cache/openssl"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# deb-src entries for the archives the machine already installs from.
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  echo "adding deb-src entries for the machine's Debian archives"
  sources=/etc/apt/sources.list.d/email-service-deb-src.sources
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    # deb822 files: copy each Types: deb stanza of a Debian archive as Types: deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/*.sources | "${sudo_cmd[@]}" tee "$sources" >/dev/null
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep debian | sed 's/^deb/deb-src/' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/email-service-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The archive may list a version its pool no longer (or not yet) serves: take the newest
# one that downloads.
fetched=
for version in $(apt-cache showsrc openssl | awk '/^Package: /{p=$2} /^Version: /{if (p=="openssl") print $2}' | sort -rV | uniq); do
  if apt-get source -qq --download-only "openssl=$version" >/dev/null 2>&1; then fetched=$version; break; fi
  rm -f openssl_*
done
[[ -n $fetched ]] || { echo "apt-get source openssl: no version could be fetched" >&2; exit 1; }
echo "OpenSSL for mingw-w64: building Debian's openssl $fetched (a few minutes, once per machine)"
dpkg-source -x --no-check openssl_*.dsc src >/dev/null
cd src
# Static libraries only: no shared build, no loadable modules (the legacy provider is
# linked in), no tests; only the libraries are built.
./Configure mingw64 --cross-compile-prefix="$prefix_tool" --prefix="$cache/openssl" \
  --openssldir="$cache/openssl/ssl" no-shared no-module no-tests no-docs 2>/dev/null ||
  ./Configure mingw64 --cross-compile-prefix="$prefix_tool" --prefix="$cache/openssl" \
    --openssldir="$cache/openssl/ssl" no-shared no-module no-tests >/dev/null
# The compiler's warnings about OpenSSL's own code go to a log, shown only on a failure.
if ! { make -s -j"$(nproc)" build_libs && rm -rf "$cache/openssl" && make -s install_dev; } >"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  echo "OpenSSL for mingw-w64: the build failed" >&2
  exit 1
fi
echo "$fetched" >"$cache/openssl/DEBIAN-VERSION"
echo "OpenSSL for mingw-w64: built in $cache/openssl"
echo "$cache/openssl"
