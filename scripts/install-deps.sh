#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git mold coreutils
  # the sanitizer builds (`ci`, `tsan` presets) compile with clang 16, in about two thirds of
  # g++'s time; clang 14 cannot compile std::expected against g++ 12's library, clang 16 can
  clang-16 libclang-rt-16-dev
  # their sanitizer reports name functions and lines through clang 16's symbolizer
  llvm-16
  # libraries
  libsodium-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libcpp-httplib-dev libcurl4-openssl-dev libboost1.81-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libsqlite3-dev libsqlitecpp-dev liblwip-dev libpugixml-dev libcli11-dev
  libgoogle-perftools-dev uuid-dev libmnl-dev libglib2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real third-party peers and tools for end-to-end tests
  iproute2 nftables conntrack iperf3 tcpdump socat miniupnpd miniupnpc coturn curl
  stun-server stun-client
  python3 python3-cryptography python3-yaml python3-websockets
  golang-go golang-github-hashicorp-yamux-dev golang-google-grpc-dev
  procps iputils-ping
  # test certificate authorities (the update tests) made with the openssl tool
  openssl
  # third-party S3 clients the network disk's S3 face is tested with
  awscli s3cmd rclone python3-boto3
  # the drag library (XCB and its extensions) and its tests under Xvfb (GTK windows, xdotool)
  libxcb1-dev libxcb-xfixes0-dev libxcb-xinput-dev libxcb-res0-dev libxcb-xtest0-dev libgtk-3-dev
  xvfb xdotool x11-utils imagemagick
  # the desktop shell: the page view (WebKitGTK 4.1), the tray icon (Ayatana indicator), Xlib
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # the client's tests: an independent SQLite reader, a private D-Bus session bus
  sqlite3 dbus-daemon
  # the client's windows: a CJK font for the Chinese interface texts
  fonts-noto-cjk
  # the web UI: node builds it (vite), chromium runs its browser tests (playwright-core)
  nodejs chromium
)

# `install-deps.sh bench` adds the other VPNs bench/tunnel.sh compares against.
if [ "${1:-}" = "bench" ]; then
  PACKAGES+=(wireguard-go wireguard-tools nebula nginx)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # miniupnpd's maintainer scripts ask questions and try to start a service; neither is wanted here.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI's npm packages, exactly as frontend/package-lock.json pins them. Debian's nodejs
# comes without npm (other builds of nodejs carry their own); `npm ci` runs again only when the
# lock file changed, so the CMake build of the UI can stay offline.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi
frontend="$(cd "$(dirname "$0")/.." && pwd)/frontend"
stamp="$frontend/node_modules/.install-deps.sha256"
want="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "install-deps: npm ci in frontend/"
  (cd "$frontend" && npm ci --no-audit --no-fund)
  echo "$want" > "$stamp"
fi
