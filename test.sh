#!/usr/bin/env bash
# Builds Tidewarden from nothing and runs every test: the host build, the
# AddressSanitizer+UBSan and ThreadSanitizer builds, the 32-bit ARM cross build
# under qemu-arm, and short fuzzing runs. Installs missing Debian packages.
#   ./test.sh            everything (what CI runs)
#   ./test.sh --quick    the host build and its tests only
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

need=(cmake ninja-build g++ libgtest-dev python3 chromium tzdata)
[ $quick = 1 ] || need+=(g++-arm-linux-gnueabihf qemu-user clang-14 libclang-rt-14-dev)
"$here/cmake/install-deps.sh" "${need[@]}"

jobs=$(nproc)
ctest_args=()
build_and_test() {  # name, extra cmake arguments... (ctest_args: extra ctest arguments)
  local name=$1; shift
  local start=$SECONDS
  echo "== $name: build"
  cmake -S "$here" -B "$here/out/$name" -G Ninja "$@" >/dev/null
  ninja -C "$here/out/$name" -j"$jobs" >/dev/null
  echo "== $name: test"
  ctest --test-dir "$here/out/$name" -j"$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}"
  echo "== $name: done in $((SECONDS - start)) s"
}

build_and_test host -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ $quick = 1 ] && exit 0

build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=address
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build_and_test tsan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=thread
# Under qemu-arm the unit tests run; the whole-system runs (capture cases, fault
# tests) are timing-bound and stay with the host and sanitizer builds.
ctest_args=(-E "^capture[.]|^Faults")
# Built for size, as for the controller (and without debug information, which
# would triple the build time of the cross build).
build_and_test arm -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/arm-linux-gnueabihf.cmake"
ctest_args=()
if [ -x "$here/fuzz/run.sh" ]; then
  "$here/fuzz/run.sh" short
fi
echo "== all test runs passed"
