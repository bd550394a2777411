#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building, testing, the demo,
# the scene lab (--lab), model training (--train), the speed comparison
# (--bench) and the models' independent scenes (--eval) need. Nothing is downloaded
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
# The speed benchmark's reference (build/release/murmex_speed): WebRTC's audio
# processing module; without it the benchmark builds without the comparison.
bench_pkgs=(libwebrtc-audio-processing-dev)
# Recordings kept out of training and tuning, for the noise-reduction model's
# independent scenes (tools/models/independent.py), and the decoder they need.
eval_pkgs=(ffmpeg asterisk-core-sounds-en-g722 asterisk-core-sounds-fr-g722
  asterisk-core-sounds-it-g722 asterisk-core-sounds-ru-g722 lincity-ng-data)

want=("${build_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --train) want+=("${train_pkgs[@]}") ;;
    --lab) want+=("${lab_pkgs[@]}") ;;
    --bench) want+=("${bench_pkgs[@]}") ;;
    --eval) want+=("${eval_pkgs[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg (--train, --lab, --bench, --eval)" >&2; exit 2 ;;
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
