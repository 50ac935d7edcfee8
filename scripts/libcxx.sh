#!/usr/bin/env bash
# Builds the core and its unit tests with clang and libc++ (the compiler and C++ library of
# the macOS build) without the desktop backend, with the core on its portable system calls
# (platform/system.h) as a system without a set of its own would run it, and runs the unit
# tests, which also hold those calls against Linux's. Then checks that the core's objects
# call nothing and its sources use no flag that only GNU or Linux has
# (scripts/portable_core_check.sh). Debian's GoogleTest is built for libstdc++, so its
# sources are built here too, into the same folder. No optimisation and no debug info: the
# build is there to show what compiles and passes.
#   scripts/libcxx.sh [jobs]    (build folder: build-libcxx)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
dir=build-libcxx

toolchain=(
  -G Ninja
  -DCMAKE_CXX_COMPILER=clang++-15
  -DCMAKE_CXX_FLAGS=-stdlib=libc++
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
  -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++
  -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++
  -DCMAKE_BUILD_TYPE=None
)

gtest="$PWD/$dir/googletest"
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$dir/googletest-build" "${toolchain[@]}" -DCMAKE_C_COMPILER=clang-15 \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest"
  cmake --build "$dir/googletest-build" -j "$jobs"
  cmake --install "$dir/googletest-build"
fi

cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$gtest" \
  -DTARNWICK_BUILD_DESKTOP=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_PORTABLE_SYSTEM=ON
cmake --build "$dir" -j "$jobs"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L unit || status=1
scripts/portable_core_check.sh "$dir" || status=1
exit $status
