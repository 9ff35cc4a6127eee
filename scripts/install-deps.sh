#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages (run as root, or with sudo).
# --demo adds what the demo needs beyond the build: a small CJK font for drawing plate text.
set -euo pipefail
packages=(
    cmake g++ make pkg-config git
    libopencv-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3-onnx python3-numpy
    pybind11-dev python3-dev python3-pytest python3-distributed
    nlohmann-json3-dev libcli11-dev
    clang-14 libclang-rt-14-dev clang-format
)
if [ "${1:-}" = "--demo" ]; then
    packages+=(fonts-wqy-microhei)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
