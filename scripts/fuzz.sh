#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, coverage over the
# libraries) in build-fuzz and runs the query decoder's target, then the frame
# reader's, then the serial link parser's, then the configuration loader's,
# each for a bounded time over its seed corpus. Exits non-zero on any crash,
# leak, hang or sanitizer report; the input that caused it is left in
# build-fuzz/fuzz/artifacts/.
#
#   FUZZ_SECONDS   run time in seconds (default 60)
#   FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz)
#   FUZZ_JOBS      parallel compile jobs (default 6)
#   FUZZ_ARGS      extra libFuzzer options, e.g. "-max_len=8192"
#   FUZZ_CXXFLAGS  extra compile flags
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-6}

mkdir -p "$build"
cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTVK_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link ${FUZZ_CXXFLAGS:-}" \
  -DTVK_BUILD_FUZZERS=ON -DTVK_BUILD_TESTS=OFF -DTVK_BUILD_BENCHMARKS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_query_unmarshal fuzz_make_corpus fuzz_frame_reader fuzz_link_parser \
  fuzz_configuration_load -- -j"$jobs"

work=$build/fuzz
seed=$work/seed/query_unmarshal
corpus=$work/corpus/query_unmarshal
artifacts=$work/artifacts/
rm -rf "$seed"
mkdir -p "$seed" "$corpus" "$artifacts"
"$build/bin/fuzz_make_corpus" "$seed"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# New inputs go to the first directory; the seeds stay as they were generated.
# shellcheck disable=SC2086
"$build/bin/fuzz_query_unmarshal" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts" ${FUZZ_ARGS:-} "$corpus" "$seed"
echo "fuzz_query_unmarshal: no crash, leak or sanitizer report in ${seconds} s"

# The frame reader, for as long again. Its seeds are the query seeds framed:
# two selector bytes (largest maximum, a cutting), the header, the content.
frame_seed=$work/seed/frame_reader
frame_corpus=$work/corpus/frame_reader
rm -rf "$frame_seed"
mkdir -p "$frame_seed" "$frame_corpus"
for f in "$seed"/*; do
  n=$(stat -c %s "$f")
  {
    printf '\x05\x2a\xeb\x02\x00\x00'
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))"
    cat "$f"
  } >"$frame_seed/$(basename "$f")"
done
# shellcheck disable=SC2086
"$build/bin/fuzz_frame_reader" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts" ${FUZZ_ARGS:-} "$frame_corpus" "$frame_seed"
echo "fuzz_frame_reader: no crash, leak or sanitizer report in ${seconds} s"

# The serial link parser, for as long again. Seeds: a few framed blocks under
# settings that frame them (three selector bytes, then the line).
link_seed=$work/seed/link_parser
link_corpus=$work/corpus/link_parser
rm -rf "$link_seed"
mkdir -p "$link_seed" "$link_corpus"
printf '\x05\x00\x00\x02\x31\x32\x03\x02\xff\x01\xff\x02' >"$link_seed/lrc-block"
printf '\x15\x00\x00\x02A\x17\x56\x02B\x03\x43\xff\x02' >"$link_seed/etb-etx"
printf '\x45\x20\x00\x02\x30onezz\x03\xff\x01\x02\x31twoaz\x03\x02\x32threeba\x03' >"$link_seed/embh"
printf '\x65\x02\x00\x02\x30\x10\x03\x10\x10x\x03\x00\x00\xff\x03\xff\x01\x06' >"$link_seed/dle-seq-crc"
printf '\x00\x07\x60scan\xff\x00\xff\x02' >"$link_seed/silence"
# shellcheck disable=SC2086
"$build/bin/fuzz_link_parser" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts" ${FUZZ_ARGS:-} "$link_corpus" "$link_seed"
echo "fuzz_link_parser: no crash, leak or sanitizer report in ${seconds} s"

# The configuration loader, for as long again: bytes as the configuration
# file, the grammar beside it. Seeds: the shipped configuration and the
# examples, naming the grammar beside them. The dictionary holds the
# grammar's element and attribute names, read from the grammar itself, and
# the XML that frames them.
conf_seed=$work/seed/configuration_load
conf_corpus=$work/corpus/configuration_load
conf_dict=$work/configuration.dict
rm -rf "$conf_seed"
mkdir -p "$conf_seed" "$conf_corpus"
for f in "$root"/conf/tarvik_conf.xml "$root"/conf/examples/*.xml; do
  sed 's|noNamespaceSchemaLocation="[^"]*"|noNamespaceSchemaLocation="tarvik_conf.xsd"|' "$f" >"$conf_seed/$(basename "$f")"
done
grammar_tags() { tr '\n' ' ' <"$root/conf/tarvik_conf.xsd" | grep -o "<xs:$1[[:space:]][^>]*" |
  grep -o ' name="[^"]*"' | sed 's/ name="\(.*\)"/\1/' | sort -u; }
{
  for token in '<?xml version=\"1.0\" encoding=\"UTF-8\"?>' '<!--' '-->' '<![CDATA[' ']]>' '/>' '&amp;' '&#x' \
    '<!DOCTYPE' '<!ENTITY' 'xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"' \
    'xsi:noNamespaceSchemaLocation=\"tarvik_conf.xsd\"' '=\"true\"' '=\"false\"' '=\"0x'; do
    printf '"%s"\n' "$token"
  done
  grammar_tags element | while read -r name; do printf '"<%s"\n"</%s>"\n' "$name" "$name"; done
  grammar_tags attribute | while read -r name; do printf '"%s=\\""\n' "$name"; done
} >"$conf_dict"
# shellcheck disable=SC2086
"$build/bin/fuzz_configuration_load" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 \
  -dict="$conf_dict" -artifact_prefix="$artifacts" ${FUZZ_ARGS:-} "$conf_corpus" "$conf_seed"
echo "fuzz_configuration_load: no crash, leak, hang or sanitizer report in ${seconds} s"
