#!/usr/bin/env bash
# Installs every package needed to build and test zelkfs on Debian 12.
# Idempotent: packages already present are skipped, and apt-get runs only
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libgoogle-glog-dev libgflags-dev
  libhiredis-dev libssl-dev openssl
  libfuse-dev fuse
  libglib2.0-dev
  libcurl4-openssl-dev curl python3
  redis-server redis-sentinel redis-tools
  googletest libgtest-dev libgmock-dev
  procps psmisc
  rsync attr sqlite3 libsqlite3-dev
  libjsoncpp-dev
  clang
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The Debian packages start system-wide Redis services; tests and the
# quickstart run their own private instances, so the stock ones are not needed.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now redis-server redis-sentinel >/dev/null 2>&1 || true
fi
