#!/usr/bin/env python3
"""Turns runs of connector_comparison_bench (Google Benchmark JSON, one file a run) into tables
of medians, the connector's ratios against the gpg command line and direct GPGME with their
targets, its peak memory and its footprint, and puts them into bench/README.md between its markers. A target
counts as met only when every run meets it."""

import json
import platform
import re
import statistics
import subprocess
import sys
from collections import defaultdict

BEGIN = "<!-- last-run:begin -->"
END = "<!-- last-run:end -->"
WAYS = ("connector", "gpgme", "gpg-cli")
# Highest acceptable median time through the connector over the gpg command line, which is
# what a user would otherwise run, and over GPGME called in-process, the limit.
CLI_TARGETS = {
    **{(operation, size): 1.3
       for operation in ("encrypt", "decrypt", "sign", "verify") for size in ("1KiB", "1MiB")},
    ("listKeys", "1000keys"): 1.1,
    ("encrypt", "64MiB"): 1.15,
    ("decrypt", "64MiB"): 2.0,
}
GPGME_TARGETS = {("decrypt", "64MiB"): 1.25}
PEAK_TARGETS = {("encrypt", "64MiB"): 3.0, ("decrypt", "64MiB"): 3.0}


def command_output(arguments):
    try:
        return subprocess.run(arguments, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def cpu_model():
    for line in open("/proc/cpuinfo", encoding="utf-8"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def machine_lines(contexts, repetitions):
    gpg = command_output(["gpg", "--version"]).splitlines()
    gpgme = command_output(["pkg-config", "--modversion", "gpgme"]).strip()
    memory = command_output(["free", "-g"]).splitlines()
    total = memory[1].split()[1] + " GiB" if len(memory) > 1 else "unknown"
    dates = ", ".join(context.get("date", "") for context in contexts)
    return [
        f"- Runs: {len(contexts)} ({dates}), {repetitions} repetitions of every case in each, "
        "in random interleaved order; times are medians of wall-clock time per call.",
        f"- Machine: {cpu_model()}, {contexts[0].get('num_cpus')} cores, {total} memory, "
        f"Linux {platform.release()}.",
        f"- {gpg[0] if gpg else 'gpg unknown'}, GPGME {gpgme or 'unknown'}; one ed25519/cv25519 "
        "key for the payloads (incompressible bytes; binary ciphertext, armored signatures), "
        "1,000 imported public keys besides it.",
    ]


FOOTPRINT = (("mappings", "mappings", "{:.0f}"),
             ("idle_resident_MiB", "resident when idle, MiB", "{:.1f}"),
             ("resident_after_MiB", "resident 2.5 s after a 64 MiB decryption, MiB", "{:.1f}"))


def collect(benchmarks):
    """The times of every case, the peaks of the large ones, and the footprint measures."""
    times = defaultdict(list)
    peaks = defaultdict(list)
    footprint = defaultdict(list)
    for entry in benchmarks:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        if entry["run_name"].startswith("footprint/"):
            for counter, _, _ in FOOTPRINT:
                footprint[counter].append(entry[counter])
            continue
        name = entry["run_name"].removesuffix("/real_time")
        operation, size, way = name.split("/")
        times[(operation, size, way)].append(entry["real_time"])
        if "peak_over_payload" in entry:
            peaks[(operation, size)].append(
                (entry["connector_peak_MiB"], entry["peak_over_payload"]))
    return times, peaks, footprint


def format_time(milliseconds):
    return f"{milliseconds:.3f}" if milliseconds < 1 else f"{milliseconds:.1f}"


def verdict(values, target):
    if target is None:
        return ""
    return f"≤ {target:.2f}: " + ("met" if all(value <= target for value in values)
                                   else "**missed**")


OPERATION_ORDER = ("status", "listKeys", "encrypt", "decrypt", "sign", "verify")


def case_order(case):
    operation, size = case
    digits = "".join(character for character in size if character.isdigit())
    scale = 1 << 20 if "MiB" in size else 1 << 10 if "KiB" in size else 1
    rank = OPERATION_ORDER.index(operation) if operation in OPERATION_ORDER else len(OPERATION_ORDER)
    return (rank, int(digits or 0) * scale)


def medians_of(times):
    cases = sorted({(operation, size) for (operation, size, _) in times}, key=case_order)
    result = {}
    for case in cases:
        medians = {way: statistics.median(times[(*case, way)])
                   for way in WAYS if times[(*case, way)]}
        if len(medians) == len(WAYS):
            result[case] = medians
    return result


def run_table(number, medians_by_case):
    lines = [
        f"Run {number}:",
        "",
        "| Work | Connector ms | GPGME ms | gpg CLI ms | Connector ÷ gpg CLI "
        "| Connector ÷ GPGME |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for (operation, size), medians in medians_by_case.items():
        work = operation if size == "-" else f"{operation} {size}"
        lines.append(
            f"| {work} | {format_time(medians['connector'])} | {format_time(medians['gpgme'])} "
            f"| {format_time(medians['gpg-cli'])} "
            f"| {medians['connector'] / medians['gpg-cli']:.2f} "
            f"| {medians['connector'] / medians['gpgme']:.2f} |")
    return lines + [""]


def ratio_rows(run_medians, against, targets):
    rows = []
    for case, target in sorted(targets.items(), key=lambda item: case_order(item[0])):
        ratios = [medians[case]["connector"] / medians[case][against]
                  for medians in run_medians if case in medians]
        if ratios:
            way = "gpg CLI" if against == "gpg-cli" else "GPGME"
            rows.append(f"| {' '.join(case)} | connector ÷ {way} | "
                        + " | ".join(f"{ratio:.2f}" for ratio in ratios)
                        + f" | {verdict(ratios, target)} |")
    return rows


def targets_table(runs, run_medians):
    header = " | ".join(f"Run {number}" for number in range(1, len(runs) + 1))
    lines = ["| Work | Measure | " + header + " | Target, every run |",
             "|---|---|" + "---:|" * len(runs) + "---|"]
    lines += ratio_rows(run_medians, "gpg-cli", CLI_TARGETS)
    lines += ratio_rows(run_medians, "gpgme", GPGME_TARGETS)
    for case, target in sorted(PEAK_TARGETS.items(), key=lambda item: case_order(item[0])):
        multiples = [max(value[1] for value in peaks[case]) for _, peaks, _ in runs
                     if case in peaks]
        if multiples:
            lines.append(f"| {' '.join(case)} | peak memory × payload | "
                         + " | ".join(f"{multiple:.2f}" for multiple in multiples)
                         + f" | {verdict(multiples, target)} |")
    return lines + [""]


def footprint_table(runs):
    """The connector's footprint, medians of each run."""
    if not any(footprint for _, _, footprint in runs):
        return []
    header = " | ".join(f"Run {number}" for number in range(1, len(runs) + 1))
    lines = ["The connector's footprint (medians):", "",
             "| Measure | " + header + " |", "|---|" + "---:|" * len(runs)]
    for counter, label, shape in FOOTPRINT:
        values = [shape.format(statistics.median(footprint[counter])) if footprint[counter]
                  else "–" for _, _, footprint in runs]
        lines.append(f"| {label} | " + " | ".join(values) + " |")
    return lines + [""]


def replace_section(readme_path, begin, end, section):
    """Puts section, which starts with begin and ends with end, where those markers stand in
    the README, and prints it."""
    with open(readme_path, encoding="utf-8") as readme_file:
        readme = readme_file.read()
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.DOTALL)
    if not pattern.search(readme):
        sys.exit(f"{readme_path} has no {begin} … {end} section")
    with open(readme_path, "w", encoding="utf-8") as readme_file:
        readme_file.write(pattern.sub(lambda _: section, readme))
    print(section)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: report.py RUN.json [RUN.json ...] README.md")
    *run_paths, readme_path = sys.argv[1:]
    runs, contexts = [], []
    for run_path in run_paths:
        with open(run_path, encoding="utf-8") as run_file:
            run = json.load(run_file)
        runs.append(collect(run["benchmarks"]))
        contexts.append(run["context"])
    repetitions = max((len(values) for times, _, _ in runs for values in times.values()),
                      default=0)
    run_medians = [medians_of(times) for times, _, _ in runs]
    tables = [line for number, medians in enumerate(run_medians, 1)
              for line in run_table(number, medians)]
    section = "\n".join([BEGIN, *machine_lines(contexts, repetitions), "",
                         *targets_table(runs, run_medians), *footprint_table(runs),
                         *tables]).rstrip("\n") + "\n" + END
    replace_section(readme_path, BEGIN, END, section)


if __name__ == "__main__":
    main()
