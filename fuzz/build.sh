#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (not part of the CMake build):
#   bash fuzz/build.sh            -> build/fuzz/json_fuzz
#   build/fuzz/json_fuzz -max_total_time=60 build/fuzz/corpus
# The library sources the targets need are compiled in with the fuzzer's
# instrumentation, ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_OUT:-build/fuzz}
mkdir -p "$out/obj" "$out/corpus" "$out/generated/core"
CXX=${CXX:-clang++}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -Isrc -I"$out/generated")

# The errno name table that core/Exception needs, as the CMake build makes it.
cmake -DCXX="$CXX" -DOUT="$out/generated/core/errno_names.inc" -P cmake/gen_errno_names.cmake

sources=(src/files/JSON.cpp src/files/JSONCodec.cpp src/files/Write.cpp src/files/Autodie.cpp
         src/files/Open.cpp src/files/Readlink.cpp src/files/Fcntl.cpp src/files/Chattr.cpp
         src/files/Umask.cpp src/util/UTF8Strict.cpp src/util/Encoder.cpp $(ls src/core/*.cpp))
objs=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  "$CXX" "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done
"$CXX" "${flags[@]}" -fsanitize=fuzzer fuzz/json_fuzz.cpp "${objs[@]}" \
  $(pkg-config --libs libpcre2-8 yaml-0.1) -lfmt -o "$out/json_fuzz"
# Seed the corpus with the parsing suite when it is there.
for suite in ../shared ../../shared; do
  suite=$suite/testdata/json-test-suite/test_parsing
  [[ -d $suite ]] && { cp -n "$suite"/*.json "$out/corpus/" 2>/dev/null || true; break; }
done
echo "built $out/json_fuzz"
