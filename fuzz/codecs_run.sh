#!/usr/bin/env bash
# Builds the newer methods' fuzz target with clang's libFuzzer, ASan and
# UBSan (and libbz2, liblzma, libzstd) and runs it for the given number of
# seconds (default 60), starting from a few members made by Python's bz2
# and lzma modules, the zstd tool and 7-Zip (for Deflate64, when present).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build-fuzz-codecs
mkdir -p "$out/corpus"
python3 - "$out/corpus" <<'PY'
import bz2, lzma, os, random, shutil, subprocess, sys, tempfile
sys.path.insert(0, "tests/cli")
import zipfix
rng = random.Random(1)
text = b"".join(rng.choice([b"the ", b"zip ", b"member ", b"window\n", b"of "]) for _ in range(4000))
seeds = {12: bz2.compress(text), 14: zipfix.lzma_member(text), 95: lzma.compress(text, format=lzma.FORMAT_XZ)}
if shutil.which("zstd"):
    seeds[93] = zipfix.zstd_frames(text)
if shutil.which("7zz"):
    with tempfile.TemporaryDirectory() as d:
        open(os.path.join(d, "t"), "wb").write(text * 20)
        subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "t.zip", "t"], cwd=d, check=True, capture_output=True)
        (info, payload), = zipfix.stored_payloads(open(os.path.join(d, "t.zip"), "rb").read())
        seeds[9] = payload
order = [9, 12, 14, 93, 95]
for method, payload in seeds.items():
    flag = 0x80 if method == 14 else 0
    with open(os.path.join(sys.argv[1], "seed%d" % method), "wb") as fh:
        fh.write(bytes([order.index(method) | flag]) + payload)
PY
srcs=$(find src -name '*.cpp' ! -name main.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DKELPA_HAVE_BZIP2=1 -DKELPA_HAVE_LZMA=1 -DKELPA_HAVE_ZSTD=1 \
    -Isrc $srcs fuzz/codecs_fuzz.cpp -lbz2 -llzma -lzstd -lpthread -o "$out/codecs_fuzz"
ASAN_OPTIONS=detect_leaks=0 "$out/codecs_fuzz" -max_total_time="$secs" -max_len=40000 -timeout=20 \
    -rss_limit_mb=2048 -artifact_prefix="$out/" "$out/corpus"
