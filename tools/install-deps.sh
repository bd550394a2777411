#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building, testing, the demo,
# the scene lab (--lab) and model training (--train) need. Nothing is downloaded
# from anywhere but Debian.
set -euo pipefail

build_pkgs=(
  g++ cmake make pkg-config
  libspeexdsp-dev libcjson-dev libsndfile1-dev
  libopencv-dnn-dev libonnx-dev libprotobuf-dev
  libgtest-dev libbenchmark-dev
  # The single-threaded reference BLAS and LAPACK the library pins OpenCV to,
  # and OpenBLAS with threads, against which the thread test checks that pin.
  libblas3 liblapack3 libopenblas0-pthread
  # The fuzz targets: clang's libFuzzer with its sanitizers.
  clang libclang-rt-14-dev
)
# Only needed to retrain the models (tools/models); CI never trains. OpenBLAS
# becomes the BLAS that PyTorch calls, which makes its matrix products many
# times faster than the reference BLAS.
train_pkgs=(python3-torch python3-onnx python3-numpy python3-scipy libopenblas0-pthread)
# The uplink scene lab (tools/lab) and its tests.
lab_pkgs=(python3 python3-numpy python3-scipy)

want=("${build_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --train) want+=("${train_pkgs[@]}") ;;
    --lab) want+=("${lab_pkgs[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg (--train, --lab)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
