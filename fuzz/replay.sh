#!/usr/bin/env bash
# Builds the fuzz target (clang, libFuzzer, ASan, UBSan: the CMake option
# BREVANTA_FUZZ) and replays the committed corpus and every regression input
# once. Exits non-zero on any crash, sanitizer report, leak, time-out or memory
# blow-up. Installs clang and its libFuzzer runtime with apt-get when missing
# (Debian, as root).
# Usage: fuzz/replay.sh [build dir]   (default: build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
out=${1:-build/fuzz}

install_system_packages
apt_install clang
# libFuzzer and the sanitizer runtimes of clang's own version.
apt_install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
ensure_venv .venv
install_build_requirements .venv

.venv/bin/cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBREVANTA_MODULE=OFF -DBREVANTA_SANITIZE=ON -DBREVANTA_FUZZ=ON -DBREVANTA_WERROR=ON >/dev/null
.venv/bin/cmake --build "$out" -j2 --target fuzz_ostrane >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
flags=(-rss_limit_mb=2048 -timeout=10 -max_len=1000000 "-artifact_prefix=$out/")
status=0
# The corpus and the hand-written seeds in one run; the regression inputs one
# by one, so that every one of them is replayed even after a failure.
if ! "$out/fuzz_ostrane" "${flags[@]}" -runs=0 fuzz/corpus fuzz/seeds >"$out/replay-corpus.log" 2>&1; then
  status=1
  echo "replay.sh: a corpus input failed:" >&2
  tail -n 60 "$out/replay-corpus.log" >&2
fi
for input in fuzz/regressions/*; do
  if ! "$out/fuzz_ostrane" "${flags[@]}" -runs=1 "$input" >"$out/replay-one.log" 2>&1; then
    status=1
    echo "replay.sh: regression input $input failed:" >&2
    tail -n 60 "$out/replay-one.log" >&2
  fi
done
if ((status == 0)); then
  echo "replay.sh: $(ls fuzz/corpus fuzz/seeds | grep -c '[^:]$') corpus inputs and" \
    "$(ls fuzz/regressions | wc -l) regression inputs replayed without a finding"
fi
exit "$status"
