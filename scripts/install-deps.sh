#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages (run as root, or with sudo).
# --demo adds what the demo needs beyond the build: a small CJK font for drawing plate text.
# --train adds what retraining the demo models needs (tools/train/train_all.sh, a developer
# command, not CI): PyTorch, OpenCV and PIL for /usr/bin/python3, the plate fonts, and the
# wallpaper and sample-image packages whose photographs are backgrounds and negatives.
set -euo pipefail
packages=(
    cmake g++ make pkg-config git
    libopencv-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3-onnx python3-numpy
    libonnx-dev libprotobuf-dev
    pybind11-dev python3-dev python3-pytest python3-distributed python3-opencv
    nlohmann-json3-dev libcli11-dev
    clang-14 libclang-rt-14-dev clang-format
    ffmpeg
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
    gstreamer1.0-plugins-good gstreamer1.0-tools python3-gi gir1.2-gstreamer-1.0
    gir1.2-gst-plugins-base-1.0
    libmosquitto-dev libcurl4-openssl-dev libssl-dev libhiredis-dev libcpp-httplib-dev
    mosquitto redis-server
)
if [ "${1:-}" = "--demo" ]; then
    packages+=(fonts-wqy-microhei)
fi
if [ "${1:-}" = "--train" ]; then
    packages+=(python3-torch python3-opencv python3-pil python3-skimage
        fonts-dejavu-extra fonts-noto-cjk fonts-wqy-zenhei fonts-wqy-microhei fonts-arphic-ukai
        fonts-arphic-uming fonts-noto-cjk-extra fonts-arphic-gbsn00lp fonts-arphic-gkai00mp
        fonts-liberation fonts-freefont-ttf fonts-urw-base35
        mate-backgrounds plasma-workspace-wallpapers ukui-wallpapers lomiri-wallpapers
        gnome-backgrounds)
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
# Another install running at the same time holds dpkg's lock: wait for it, not fail.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}"
