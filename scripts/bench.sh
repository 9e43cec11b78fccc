#!/usr/bin/env bash
# Runs the same work through the connector, through GPGME in-process and with the gpg command
# line, interleaved, several times over (a target counts only when every run meets it), and
# writes the tables of these runs into bench/README.md. Then times admitting one connection with
# about 500 processes running (build-bench/admission.json), and the first answer of a connector
# started through its activation socket, which goes into bench/README.md too.
# bench.sh [repetitions] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh python3
repetitions=${1:-7}
runs=${2:-3}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DONDRIK_WERROR=OFF </dev/null >&2
cmake --build build-bench -j"$(nproc)" --target connector_comparison_bench </dev/null >&2
results=()
for run in $(seq 1 "$runs"); do
    results+=("build-bench/comparison-$run.json")
    build-bench/bin/connector_comparison_bench --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="build-bench/comparison-$run.json" --benchmark_out_format=json </dev/null
done
python3 bench/report.py "${results[@]}" bench/README.md

cmake --build build-bench -j"$(nproc)" --target admission_bench </dev/null >&2
build-bench/bin/admission_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out=build-bench/admission.json --benchmark_out_format=json </dev/null

cmake --build build-bench -j"$(nproc)" --target activation_bench </dev/null >&2
build-bench/bin/activation_bench --benchmark_repetitions=5 \
    --benchmark_out=build-bench/activation.json --benchmark_out_format=json </dev/null 2>/dev/null
python3 bench/activation_report.py build-bench/activation.json bench/README.md
