#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the service need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config git ca-certificates ccache
  libasio-dev libssl-dev openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  g++-mingw-w64-x86-64 wine wine64 dpkg-dev
  rabbitmq-server amqp-tools python3 python3-pika python3-aiosmtpd
  postfix dovecot-core
  spamassassin rspamd
  python3-dkim python3-nacl opendkim-tools
  rapidjson-dev
  procps iproute2 time bc tzdata systemd faketime
  prometheus
  podman runc debootstrap
)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  # Postfix and Dovecot serve the tests from private folders (scripts/postfix-rig.sh): the
  # packages must not set up a mail system for the machine itself.
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build compiles OpenSSL from Debian's own source package
# (scripts/build-openssl-mingw.sh): deb-src entries for the archives the machine already
# installs from, when it has none.
if ! apt-cache showsrc openssl 2>/dev/null | grep -c '^Package: openssl' >/dev/null; then
  echo "adding deb-src entries for the machine's Debian archives"
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    # deb822 files: each Types: deb stanza of a Debian archive again as Types: deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/*.sources | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/email-service-deb-src.sources >/dev/null
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    { grep -E '^deb[[:space:]]' /etc/apt/sources.list || true; } | grep debian | sed 's/^deb/deb-src/' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/email-service-deb-src.list >/dev/null || true
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

# The Debian package starts a system-wide broker; the project runs its own isolated ones.
if command -v systemctl >/dev/null && systemctl is-active --quiet rabbitmq-server 2>/dev/null; then
  systemctl stop rabbitmq-server || true
fi

# Mail services that this install brought and started are stopped and kept from starting
# at boot; ones that were there before are the machine's own and left alone.
for service in postfix dovecot prometheus rspamd; do
  package=$service
  [[ $service == dovecot ]] && package=dovecot-core
  [[ " ${missing[*]} " == *" $package "* ]] || continue
  if [[ -d /run/systemd/system ]]; then
    "${sudo_cmd[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || true
  elif [[ -x /etc/init.d/$service ]] && /etc/init.d/$service status >/dev/null 2>&1; then
    "${sudo_cmd[@]}" "/etc/init.d/$service" stop >/dev/null || true
  fi
done
