#!/bin/sh
# Builds the fuzz target (clang, libFuzzer, ASan, UBSan) and replays the
# committed corpus and every regression input once, quickly. Exits non-zero
# on any crash, sanitizer report, leak, time-out or memory blow-up.
# Installs clang, the libFuzzer runtime and yaml-cpp with apt-get when they
# are missing (run as root on Debian).
# Usage: fuzz/replay.sh [build dir]   (default: build/fuzz-replay)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/fuzz-replay"}

apt_install() {
  if [ "$(id -u)" != 0 ]; then
    echo "replay.sh: missing $*; install them or run as root" >&2
    exit 2
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >/dev/null; }
}

command -v clang++ >/dev/null 2>&1 || apt_install clang
[ -f /usr/include/yaml-cpp/yaml.h ] || apt_install libyaml-cpp-dev
# libFuzzer and the sanitizer runtimes come in libclang-rt-<major>-dev.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/t.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" 2>/dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  apt_install "libclang-rt-$major-dev"
fi

"$root/fuzz/build.sh" "$out" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
flags="-rss_limit_mb=2048 -timeout=10 -max_len=1000000 -artifact_prefix=$out/"
status=0
# The corpus and the hand-written seeds in one run; the regression inputs one
# by one, so that every one of them is replayed even after a failure.
"$out/fuzz_ostrane" $flags -runs=0 "$root/fuzz/corpus" "$root/fuzz/seeds" >"$out/replay-corpus.log" 2>&1 || {
  status=1
  echo "replay.sh: a corpus input failed:" >&2
  tail -n 60 "$out/replay-corpus.log" >&2
}
for input in "$root"/fuzz/regressions/*; do
  [ -f "$input" ] || continue
  if ! "$out/fuzz_ostrane" $flags -runs=1 "$input" >"$out/replay-one.log" 2>&1; then
    status=1
    echo "replay.sh: regression input $input failed:" >&2
    tail -n 60 "$out/replay-one.log" >&2
  fi
done
count=$(ls "$root/fuzz/corpus" "$root/fuzz/seeds" | grep -c '[^:]$' || true)
regressions=$(ls "$root/fuzz/regressions" | wc -l)
if [ "$status" = 0 ]; then
  echo "replay.sh: $count corpus inputs and $regressions regression inputs replayed without a finding"
fi
exit "$status"
