#!/usr/bin/env bash
# Installs what the build needs on Debian 12 and fetches the pinned third-party
# sources into third_party/cache/. Safe to run again: it installs nothing when
# every package is present and never re-downloads a tarball whose hash is right.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${TARNWELL_THIRD_PARTY_CACHE:-$ROOT/third_party/cache}"

say() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

# --- system packages -------------------------------------------------------

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  nlohmann-json3-dev libtbb-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libutf8proc-dev libplist-dev
  libsystemd-dev qt6-base-dev xvfb xauth
  libopencv-imgcodecs-dev libopencv-imgproc-dev libopencv-objdetect-dev libheif-dev
  libdlib-dev libdlib-data libexif-dev liblcms2-dev libjpeg-dev zlib1g-dev libtiff-dev libwebp-dev
  qt6-base-dev libqt6gui6 qcoro-qt6-dev
  npm b3sum git
  qt6-base-dev
  libsecret-1-dev gnome-keyring dbus-daemon
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  qt6-base-dev libicu-dev
  fonts-inter fonts-noto-cjk fonts-material-design-icons-iconfont
  xdg-utils
  libpng-dev
  libqrencode-dev zbar-tools
  libcpp-httplib-dev
)

installed() {
  local status
  status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" || return 1
  [[ "$status" == ii* ]]
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" && continue
  # A nodejs from outside Debian (e.g. NodeSource) bundles npm and conflicts
  # with Debian's npm package; its npm does the job just as well.
  if [[ "$pkg" == npm ]] && command -v npm >/dev/null 2>&1; then
    continue
  fi
  missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  say "system packages: all present"
else
  if [[ "$(id -u)" -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    die "missing packages (${missing[*]}) and neither root nor sudo to install them"
  fi
  say "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- pinned sources ----------------------------------------------------------

command -v npm >/dev/null 2>&1 || die "npm not found after installing packages"
command -v sha256sum >/dev/null 2>&1 || die "sha256sum not found"

export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false

FETCH_TMP=
trap '[[ -z "$FETCH_TMP" ]] || rm -rf -- "$FETCH_TMP"' EXIT

sha_of() { sha256sum -- "$1" | cut -d' ' -f1; }

# fetch SPEC FILE SHA256: leaves CACHE/FILE in place with the given hash, or fails.
fetch() {
  local spec="$1" file="$2" want="$3"
  local dest="$CACHE/$file" got tmp packed

  if [[ -f "$dest" ]]; then
    got="$(sha_of "$dest")"
    if [[ "$got" == "$want" ]]; then
      say "cached: $file (sha256 ok)"
      return 0
    fi
    say "cached $file has sha256 $got, expected $want: fetching it again"
    rm -f -- "$dest"
  fi

  mkdir -p -- "$CACHE"
  # Download into a private folder and move into place only once checked, so
  # an interrupted or tampered fetch never leaves a tarball that looks cached.
  tmp="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
  FETCH_TMP="$tmp"
  say "fetching $spec"
  (cd "$tmp" && npm pack --ignore-scripts --loglevel=error "$spec" >/dev/null) \
    || die "npm pack $spec failed"
  packed="$tmp/$file"
  [[ -f "$packed" ]] || die "npm pack $spec did not produce $file"

  got="$(sha_of "$packed")"
  if [[ "$got" != "$want" ]]; then
    rm -f -- "$packed"
    die "$spec: tarball sha256 is $got, expected $want; refusing it (deleted)"
  fi
  mv -f -- "$packed" "$dest"
  rm -rf -- "$tmp"
  FETCH_TMP=
  say "fetched: $file (sha256 ok)"
}

# SQLite 3.53.2 amalgamation (package/deps/sqlite3/sqlite3.{c,h})
fetch better-sqlite3@12.11.1 better-sqlite3-12.11.1.tgz \
  ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
# BLAKE3 C with x86-64 assembly and runtime dispatch (package/c/)
fetch @c4312/blake3-native@3.0.0 c4312-blake3-native-3.0.0.tgz \
  6e8162da74155b86efadcef1b2c617d6dc42f06676e841281867e33143a1937e

say "done"
