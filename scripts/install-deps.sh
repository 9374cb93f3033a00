#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, and only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and native libraries
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libssl-dev libsodium-dev libargon2-dev libzip-dev libzstd-dev libdeflate-dev zlib1g-dev libbz2-dev libbrotli-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev uuid-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # OCR adapter
  python3 python3-venv python3-pil tesseract-ocr tesseract-ocr-eng tesseract-ocr-osd poppler-utils
  # locale sources: tests generate a Latin-1 and a decimal-comma locale with localedef
  locales
  # archive tools used by tests
  zip unzip zstd bzip2
  # private desktop session for tests: display, bus, credential store, window manager, tray host
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl openbox tint2 xdotool x11-utils imagemagick
  webkit2gtk-driver chromium
  fonts-dejavu-core
  # packaging: the .deb's dependencies, and the checks a packager runs on it
  dpkg-dev lintian desktop-file-utils appstream
)

missing=()
# Node.js and npm come from this machine image or Debian; only ask for them when absent.
command -v npm >/dev/null || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The OCR adapter runs in a virtual environment of its own, made from Debian's interpreter (not one
# that happens to come first on the search path). It sees Debian's site packages, for Pillow; one
# that cannot load Pillow (made before the adapter needed it, say) is made again.
venv=ocr-adapter/venv_arm64
if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c 'import PIL.Image' 2>/dev/null; then
  /usr/bin/python3 -m venv --clear --system-site-packages "$venv"
fi

# npm projects: install from their lock files only when the lock changed since the last install.
for dir in third_party ui; do
  [[ -f $dir/package-lock.json ]] || continue
  stamp=$dir/node_modules/.lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
