#!/usr/bin/env bash
# Renders the confirmation e-mail for a request, with the service's own decoder and template
# (email-preview), and photographs it in headless Chromium at 1200 px and 400 px wide, in
# the light and the dark colour scheme, so a person can check how it looks. The default
# request is the sample that scripts/publish-sample.sh sends, so the pictures show what the
# local run's mail catcher shows.
#   scripts/render-sample.sh [OUTDIR [REQUEST.json]]
#       (default build-render/sample and examples/email-request.json; paths from the project's folder)
# Writes OUTDIR/email.html and OUTDIR/email-{wide,narrow}-{light,dark}.png; the README's
# pictures are email-narrow-{light,dark}.png.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-render/sample}
request=${2:-examples/email-request.json}
build=build-render

# Chromium, and a colour emoji font for the header, card and footer glyphs.
missing=()
command -v chromium >/dev/null || missing+=(chromium)
dpkg-query -W -f='${Status}' fonts-noto-color-emoji 2>/dev/null | grep -q 'install ok installed' ||
  missing+=(fonts-noto-color-emoji)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -DEMAIL_BUILD_TESTS=OFF -DEMAIL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target email-preview -j"$(nproc)" >/dev/null

mkdir -p "$out"
"$build/cmd/email-preview/email-preview" "$request" -o "$out/email.html"
out=$(cd "$out" && pwd)

# shoot NAME WIDTH HEIGHT SCHEME: one screenshot. The height is the window's; the page is
# taller than the e-mail at both widths, so the whole card is in the picture.
shoot() {
  local name=$1 width=$2 height=$3 scheme=$4
  local profile
  profile=$(mktemp -d)
  # Blink's preferredColorScheme setting: 0 is dark, 1 is light.
  local preferred=1
  [ "$scheme" = dark ] && preferred=0
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --user-data-dir="$profile" --hide-scrollbars --force-device-scale-factor=1 \
    --blink-settings=preferredColorScheme=$preferred \
    --window-size="$width,$height" --screenshot="$out/$name.png" \
    "file://$out/email.html" >/dev/null 2>&1
  rm -rf "$profile"
  echo "$out/$name.png"
}

shoot email-wide-light 1200 1800 light
shoot email-wide-dark 1200 1800 dark
shoot email-narrow-light 400 2100 light
shoot email-narrow-dark 400 2100 dark
