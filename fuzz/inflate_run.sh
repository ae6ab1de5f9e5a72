#!/usr/bin/env bash
# Builds the inflate fuzz target with clang's libFuzzer, ASan and UBSan and
# runs it for the given number of seconds (default 60), starting from a
# few streams made by Python's zlib.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build-fuzz-inflate
mkdir -p "$out/corpus"
python3 - "$out/corpus" <<'PY'
import os, random, sys, zlib
rng = random.Random(1)
text = b"".join(rng.choice([b"the ", b"zip ", b"member ", b"window\n", b"of "]) for _ in range(3000))
for i, (level, strategy) in enumerate([(1, 0), (6, 0), (9, 0), (6, zlib.Z_HUFFMAN_ONLY),
                                       (6, zlib.Z_RLE), (6, zlib.Z_FIXED), (0, 0)]):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    with open(os.path.join(sys.argv[1], "seed%d" % i), "wb") as fh:
        fh.write(c.compress(text[: 200 + 1500 * i]) + c.flush())
PY
srcs=$(find src -name '*.cpp' ! -name main.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc $srcs fuzz/inflate_fuzz.cpp -lz -o "$out/inflate_fuzz"
ASAN_OPTIONS=detect_leaks=0 "$out/inflate_fuzz" -max_total_time="$secs" -max_len=20000 -timeout=10 "$out/corpus"
