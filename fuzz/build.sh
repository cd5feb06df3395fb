#!/bin/sh
# Builds the libFuzzer target with clang, ASan and UBSan: the core is compiled
# with -fsanitize=fuzzer-no-link so that libFuzzer sees its coverage.
# Usage: fuzz/build.sh [build dir]   (default: build/fuzz)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/fuzz"}
CXX=${CXX:-clang++}
mkdir -p "$out/obj"
flags="-std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=all -I$root"
pids=""
for src in "$root"/kernels/*.cpp "$root"/sim/*.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  $CXX $flags -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  pids="$pids $!"
done
for pid in $pids; do wait "$pid"; done
$CXX $flags -fsanitize=fuzzer "$root/fuzz/fuzz_ostrane.cpp" "$out"/obj/*.o -lyaml-cpp -o "$out/fuzz_ostrane"
echo "$out/fuzz_ostrane"
