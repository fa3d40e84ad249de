#!/usr/bin/env bash
# Makes the certificates the real-peer tests use, under DIR:
#   ca.pem, ca.key          a self-signed test CA
#   server.pem, server.key  serverAuth for localhost, 127.0.0.1 and ::1
#   other.pem, other.key    serverAuth for wrong.example only: a valid certificate for the wrong host
#   client.pem, client.key  clientAuth
# Usage: scripts/test-ca.sh DIR
#
# Idempotent and quick: files that still verify against the CA, match their key and stay
# valid for another day are kept. Several rigs may share one DIR at the same time, so the
# whole check-and-make runs under a lock in DIR.
set -euo pipefail

readonly DAY_SECONDS=86400
readonly CA_DAYS=3650
readonly LEAF_DAYS=825

usage() {
  echo "usage: $0 DIR" >&2
  exit 2
}

# key_matches_cert CERT KEY: the certificate carries the key's public half.
key_matches_cert() {
  local cert_pub key_pub
  cert_pub=$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null) || return 1
  key_pub=$(openssl pkey -in "$2" -pubout 2>/dev/null) || return 1
  [[ -n $cert_pub && $cert_pub == "$key_pub" ]]
}

# still_valid CERT: parses and does not expire within a day.
still_valid() {
  openssl x509 -in "$1" -noout -checkend "$DAY_SECONDS" >/dev/null 2>&1
}

ca_is_usable() {
  [[ -s ca.pem && -s ca.key ]] && still_valid ca.pem && key_matches_cert ca.pem ca.key
}

# leaf_is_usable NAME: NAME.pem chains to ca.pem, matches NAME.key and is not about to expire.
leaf_is_usable() {
  local name=$1
  [[ -s $name.pem && -s $name.key ]] || return 1
  still_valid "$name.pem" && key_matches_cert "$name.pem" "$name.key" &&
    openssl verify -CAfile ca.pem "$name.pem" >/dev/null 2>&1
}

# new_key PATH: a P-256 key, private to its owner (the broker runs as the same user).
new_key() {
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null)
}

make_ca() {
  new_key ca.key.tmp
  openssl req -x509 -new -key ca.key.tmp -sha256 -days "$CA_DAYS" -set_serial "0x$(openssl rand -hex 16)" \
    -subj "/O=Email service tests/CN=Email service test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out ca.pem.tmp
  mv ca.key.tmp ca.key
  mv ca.pem.tmp ca.pem
}

# make_leaf NAME COMMON_NAME EXTENDED_USAGE [SUBJECT_ALT_NAMES]
make_leaf() {
  local name=$1 common_name=$2 usage=$3 alt_names=${4:-}
  local extensions="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=$usage
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always"
  [[ -n $alt_names ]] && extensions+=$'\n'"subjectAltName=$alt_names"

  new_key "$name.key.tmp"
  openssl req -new -key "$name.key.tmp" -subj "/O=Email service tests/CN=$common_name" -out "$name.csr.tmp"
  openssl x509 -req -in "$name.csr.tmp" -CA ca.pem -CAkey ca.key -sha256 -days "$LEAF_DAYS" \
    -set_serial "0x$(openssl rand -hex 16)" -extfile <(printf '%s\n' "$extensions") \
    -out "$name.pem.tmp" 2>/dev/null
  rm -f "$name.csr.tmp"
  mv "$name.key.tmp" "$name.key"
  mv "$name.pem.tmp" "$name.pem"
}

# ensure_leaf NAME COMMON_NAME EXTENDED_USAGE [SUBJECT_ALT_NAMES]
ensure_leaf() {
  leaf_is_usable "$1" || make_leaf "$@"
}

main() {
  [[ $# -eq 1 && -n $1 ]] || usage
  mkdir -p "$1"
  cd "$1"

  exec 9>.lock
  flock 9

  if ! ca_is_usable; then
    # A new CA invalidates every certificate the old one signed.
    rm -f server.pem other.pem client.pem
    make_ca
  fi
  ensure_leaf server localhost serverAuth "DNS:localhost,IP:127.0.0.1,IP:::1"
  ensure_leaf other wrong.example serverAuth "DNS:wrong.example"
  ensure_leaf client email-service-test-client clientAuth
}

main "$@"
