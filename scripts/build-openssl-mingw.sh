#!/usr/bin/env bash
# Builds OpenSSL for Windows x86-64 (static libraries and headers) from Debian's own source
# package with the MinGW-w64 cross compiler, once per machine: the result stays in a cache
# folder and later runs only print its path.
#   scripts/build-openssl-mingw.sh      prints the install prefix (the last line of output)
# The folder is ${XDG_CACHE_HOME:-~/.cache}/email-service/openssl-mingw-<Debian version>-<key>,
# the key a digest of the configure options below, so a change of either builds afresh.
# EMAIL_OPENSSL_CACHE names another parent folder. The build works in a temporary folder
# beside it and renames its result into place at the end: a run that broke off leaves no
# folder that could be taken for a finished build.
# The source comes through apt (scripts/install-deps.sh adds the deb-src entries); nothing
# is fetched from anywhere else.
set -euo pipefail

cache=${EMAIL_OPENSSL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/email-service}
cross=x86_64-w64-mingw32-
command -v "${cross}gcc" >/dev/null || { echo "${cross}gcc not found (package gcc-mingw-w64-x86-64)" >&2; exit 1; }
jobs=$(nproc)

# Static libraries only: no DLLs, no loadable modules (the default provider is linked into
# libcrypto), no tests, and none of what the service's TLS clients never use: engines, the
# legacy provider and ciphers, DTLS, SRP, CMS, CMP, time stamps, OCSP, certificate
# transparency, DSA, binary curves, the Chinese national algorithms. RSA, EC, DH, AES,
# ChaCha20-Poly1305 and the SHA family stay. This leaves about three quarters of the
# sources to compile. The assembler routines stay: they cost a few files and keep TLS at
# its usual speed.
options=(no-shared no-module no-tests
  no-engine no-legacy no-comp no-srp no-cms no-cmp no-ts no-ocsp no-ct no-dtls no-srtp
  no-idea no-seed no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-bf no-cast no-des
  no-camellia no-aria no-sm2 no-sm3 no-sm4 no-siphash no-scrypt no-dsa no-ec2m no-ui-console)
key=$(printf '%s\n' mingw64 "${options[@]}" | sha256sum | cut -c1-12)

# The versions the archive lists, newest first.
candidates() {
  apt-cache showsrc openssl 2>/dev/null |
    awk '/^Package: /{p=$2} /^Version: /{if (p=="openssl") print $2}' | sort -rV | uniq
}

# A finished build of a version the archive still lists.
for version in $(candidates); do
  if [[ -f $cache/openssl-mingw-$version-$key/lib64/libssl.a ]]; then
    echo "OpenSSL for mingw-w64: cached in $cache/openssl-mingw-$version-$key"
    echo "$cache/openssl-mingw-$version-$key"
    exit 0
  fi
done

[[ -n $(candidates) ]] ||
  { echo "apt-cache showsrc openssl: no source package listed (scripts/install-deps.sh adds deb-src entries)" >&2; exit 1; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.openssl-mingw-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The archive may list a version its pool no longer (or not yet) serves: take the newest
# one that downloads.
fetched=
for version in $(candidates); do
  if apt-get source -qq --download-only "openssl=$version" >/dev/null 2>&1; then fetched=$version; break; fi
  rm -f openssl_*
done
[[ -n $fetched ]] || { echo "apt-get source openssl: no version could be fetched" >&2; exit 1; }
prefix=$cache/openssl-mingw-$fetched-$key
echo "OpenSSL for mingw-w64: building Debian's openssl $fetched ($jobs jobs, once per machine)"
dpkg-source -x --no-check openssl_*.dsc src >/dev/null
cd src
./Configure mingw64 --cross-compile-prefix="$cross" --prefix="$prefix" --openssldir="$prefix/ssl" \
  "${options[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
# The libraries alone (no command-line tool), installed into a staging folder under the
# final prefix's name, then renamed into place. The compiler's warnings about OpenSSL's
# own code go to a log, shown only on a failure.
if ! { make -s -j"$jobs" build_libs && make -s install_dev DESTDIR="$work/stage"; } >"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  echo "OpenSSL for mingw-w64: the build failed" >&2
  exit 1
fi
echo "$fetched ${options[*]}" >"$work/stage$prefix/BUILD-INFO"
# Another run may have finished the same build meanwhile: then its folder stays.
mv -T "$work/stage$prefix" "$prefix" 2>/dev/null || [[ -f $prefix/lib64/libssl.a ]]
echo "OpenSSL for mingw-w64: built in $prefix"
echo "$prefix"
