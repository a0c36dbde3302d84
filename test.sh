#!/usr/bin/env bash
# Builds Tidewarden from nothing and runs every test: the host build, the
# AddressSanitizer+UBSan and ThreadSanitizer builds, the 32-bit ARM cross build
# under qemu-arm, and short fuzzing runs. Installs missing Debian packages.
# Warnings are errors here (TW_WERROR), though not in a user's build. The
# README's installing commands run word for word, and the ARM programs are
# linked static (TW_STATIC), as the README builds them for the controller.
#   ./test.sh            everything (what CI runs)
#   ./test.sh --quick    the host build and its tests only
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

need=(cmake ninja-build g++ libgtest-dev python3 chromium tzdata groff-base libfaketime clang-tidy clang-format
      libpaho-mqtt-dev libssl-dev libsqlite3-dev libc-ares-dev nlohmann-json3-dev mosquitto mosquitto-clients openssl
      systemd libcpp-httplib-dev)
[ $quick = 1 ] || need+=(g++-arm-linux-gnueabihf qemu-user clang-14 libclang-rt-14-dev
                         libpaho-mqtt-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf libc-ares-dev:armhf)
"$here/cmake/install-deps.sh" "${need[@]}"

# The subsystems in layers: no module folder includes one above it, and each
# links exactly the modules it includes.
echo "== layers"
python3 "$here/cmake/check_layers.py" "$here"
# The code as .clang-format lays it out (tables kept by hand are fenced).
echo "== format"
find "$here" \( -path "$here/out" -o -path "$here/.git" \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 "$(command -v clang-format-14 || command -v clang-format)" --dry-run --Werror

jobs=$(nproc)
# The tests mostly wait for what they watch (daemons, timers, the broker): run
# side by side, several per core; the sanitizers and the emulator give each
# test more CPU, so fewer of them.
test_jobs=$((4 * jobs))
ctest_args=()
build_and_test() {  # name, extra cmake arguments... (ctest_args: extra ctest arguments; test_jobs)
  local name=$1; shift
  local start=$SECONDS
  echo "== $name: build"
  cmake -S "$here" -B "$here/out/$name" -G Ninja -DTW_WERROR=ON "$@" >/dev/null
  # Ninja prints a failed command's diagnostics on standard output: kept, and
  # shown when the build fails.
  if ! ninja -C "$here/out/$name" -j"$jobs" >"$here/out/$name/build.log"; then
    grep -v "^\[[0-9]*/[0-9]*\] " "$here/out/$name/build.log" | tail -n 60
    echo "== $name: build failed"
    return 1
  fi
  echo "== $name: test"
  ctest --test-dir "$here/out/$name" -j"$test_jobs" --output-on-failure --timeout 300 "${ctest_args[@]}"
  echo "== $name: done in $((SECONDS - start)) s"
}

build_and_test host -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$here/cmake/run_tidy.sh" "$here/out/host"
[ $quick = 1 ] && exit 0

# The commands of the README's first indented block under a heading.
readme_block() {  # heading
  awk -v heading="$1" '$0 == heading { on = 1; next }
                       on && /^    / { print substr($0, 5); seen = 1; next }
                       on && seen { exit }' "$here/README.md"
}

# The README's installing commands, word for word, from a fresh build
# directory, installed with the DESTDIR that the README documents; the build
# must not warn, and the installed tree must be complete.
readme_install() {
  local start=$SECONDS
  echo "== readme-install: build and install"
  local commands build stage log="$here/out/readme-install.log"
  commands=$(readme_block "### Installing")
  build=$(printf '%s\n' "$commands" | sed -n 's/^cmake .*-B \([^ ]*\).*/\1/p')
  [ -n "$build" ] || { echo "README: no installing commands found"; return 1; }
  printf '%s\n' "$commands" | sed 's/^/   /'
  rm -rf "${here:?}/$build"
  stage=$(mktemp -d /tmp/twstage.XXXXXX)
  if ! (cd "$here" && DESTDIR=$stage bash -euo pipefail -c "$commands") >"$log" 2>&1; then
    tail -n 30 "$log"; rm -rf "$stage"; return 1
  fi
  if grep -q "warning:" "$log"; then
    echo "the README's build warns:"; grep -A3 "warning:" "$log" | head -n 40; rm -rf "$stage"; return 1
  fi
  echo "== readme-install: test"
  local prefix
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$here/$build/CMakeCache.txt")
  sh "$here/tests/system/install_test.sh" --staged "$stage" "$prefix" || { rm -rf "$stage"; return 1; }
  rm -rf "$stage"
  echo "== readme-install: done in $((SECONDS - start)) s"
}
readme_install

# The README's controller build, word for word, as a new user runs it on a
# fresh machine: it installs the cross compiler and the armhf libraries itself,
# builds the static programs in a fresh directory (no tests: a build of the
# programs alone) and stages them. No warning but the linker's notes on the C
# library's functions that static programs carry and never call (dlopen,
# gethostbyname, getservbyname), and every staged program is a static ARM file.
readme_controller() {
  local start=$SECONDS
  echo "== readme-controller: install, build and stage"
  local commands build stage log="$here/out/readme-controller.log"
  commands=$(readme_block "### For the controller (32-bit ARM)")
  build=$(printf '%s\n' "$commands" | sed -n 's/^cmake .*-B \([^ ]*\).*/\1/p')
  stage=$(printf '%s\n' "$commands" | sed -n 's/.*DESTDIR=\$PWD\/\([^ ]*\) .*/\1/p')
  [ -n "$build" ] && [ -n "$stage" ] || { echo "README: no controller build found"; return 1; }
  printf '%s\n' "$commands" | sed 's/^/   /'
  rm -rf "${here:?}/$build" "${here:?}/$stage"
  if ! (cd "$here" && bash -euo pipefail -c "$commands") >"$log" 2>&1; then
    tail -n 30 "$log"; return 1
  fi
  if grep "warning:" "$log" | grep -qv "in statically linked applications requires at runtime"; then
    echo "the README's controller build warns:"; grep -A3 "warning:" "$log" | head -n 40; return 1
  fi
  local progs=("$here/$stage"/usr/local/bin/*)
  [ -e "${progs[0]}" ] || { echo "README: the controller build staged no program"; return 1; }
  local p
  for p in "${progs[@]}"; do
    arm-linux-gnueabihf-readelf -hW "$p" | grep -q "Machine: *ARM$" || { echo "$p: not an ARM program"; return 1; }
  done
  sh "$here/tests/system/static_test.sh" arm-linux-gnueabihf-readelf "${progs[@]}" >/dev/null ||
    { sh "$here/tests/system/static_test.sh" arm-linux-gnueabihf-readelf "${progs[@]}"; return 1; }
  echo "== readme-controller: ${#progs[@]} static ARM programs staged, done in $((SECONDS - start)) s"
  rm -rf "${here:?}/$stage"
}
readme_controller

test_jobs=$((3 * jobs))
build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=address
test_jobs=$((2 * jobs))
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/tsan.supp" \
  build_and_test tsan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=thread
# Under qemu-arm the unit tests run; the whole-system runs (capture cases, fault
# tests) are timing-bound and stay with the host and sanitizer builds.
ctest_args=(-E "^capture[.]|^Faults")
# Built for size and static, as for the controller (and without debug
# information, which would triple the build time of the cross build); the
# emulator runs without the ARM libraries, so every program must be static.
build_and_test arm -DCMAKE_BUILD_TYPE=MinSizeRel -DTW_STATIC=ON \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/arm-linux-gnueabihf.cmake"
ctest_args=()
# The sizes of the static programs as the controller gets them (stripped).
arm_stage=$(mktemp -d /tmp/twarm.XXXXXX)
cmake --install "$here/out/arm" --prefix "$arm_stage" --strip >/dev/null
echo "== arm: static programs, stripped:" \
  "$(cd "$arm_stage/bin" && for p in *; do printf '%s %s KiB  ' "$p" $(( $(stat -c %s "$p") / 1024 )); done)"
rm -rf "$arm_stage"
if [ -x "$here/fuzz/run.sh" ]; then
  "$here/fuzz/run.sh" short
fi
echo "== all test runs passed"
