#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (not part of the CMake build):
#   bash fuzz/build.sh            -> build/fuzz/json_fuzz
#   build/fuzz/json_fuzz -max_total_time=60 build/fuzz/corpus
# The library sources are compiled with the fuzzer's instrumentation, ASan
# and UBSan into one archive, so that the target pulls in only what it uses.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_OUT:-build/fuzz}
jobs=${FUZZ_JOBS:-3}
mkdir -p "$out/obj" "$out/corpus" "$out/generated/core"
export CXX=${CXX:-clang++}
export FLAGS="-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -Isrc -I$out/generated"
export OBJ="$out/obj"

# The errno name table that core/Exception needs, as the CMake build makes it.
cmake -DCXX="$CXX" -DOUT="$out/generated/core/errno_names.inc" -P cmake/gen_errno_names.cmake

# A source this clang cannot compile is left out of the archive; the link
# below then says so if the target needs it.
rm -f "$OBJ"/*.o
find src -name '*.cpp' ! -name vanterd_main.cpp -print0 |
  xargs -0 -P "$jobs" -I{} bash -c 'o="$OBJ/$(echo "{}" | tr / _).o"
    $CXX $FLAGS -c "{}" -o "$o" 2>/dev/null || echo "left out {}: $CXX cannot compile it" >&2'
rm -f "$out/liborvane_fuzz.a"
ar rcs "$out/liborvane_fuzz.a" "$out"/obj/*.o
# shellcheck disable=SC2086
$CXX $FLAGS -fsanitize=fuzzer fuzz/json_fuzz.cpp "$out/liborvane_fuzz.a" \
  $(pkg-config --libs libpcre2-8 yaml-0.1) -lfmt -o "$out/json_fuzz"
# Seed the corpus with the parsing suite when it is there.
for shared in ../shared ../../shared; do
  suite=$shared/testdata/json-test-suite/test_parsing
  if [[ -d $suite ]]; then
    cp -n "$suite"/*.json "$out/corpus/" 2>/dev/null || true
    break
  fi
done
echo "built $out/json_fuzz"
