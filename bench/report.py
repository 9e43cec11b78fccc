#!/usr/bin/env python3
"""Turns a run of connector_comparison_bench (Google Benchmark JSON) into the table of
medians, ratios against direct GPGME, targets and the connector's peak memory, and puts it
into bench/README.md between its markers."""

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
# Highest acceptable median time through the connector over direct GPGME.
RATIO_TARGETS = {
    ("encrypt", "1MiB"): 1.10,
    ("encrypt", "64MiB"): 1.10,
    ("decrypt", "1MiB"): 1.10,
    ("decrypt", "64MiB"): 1.25,
    ("listKeys", "1000keys"): 1.25,
}
PEAK_TARGETS = {("encrypt", "64MiB"): 4.0}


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


def machine_lines(context, repetitions):
    gpg = command_output(["gpg", "--version"]).splitlines()
    gpgme = command_output(["pkg-config", "--modversion", "gpgme"]).strip()
    memory = command_output(["free", "-g"]).splitlines()
    total = memory[1].split()[1] + " GiB" if len(memory) > 1 else "unknown"
    return [
        f"- Run: {context.get('date', '')}, {repetitions} repetitions of every case, "
        "in random interleaved order; times are medians of wall-clock time per call.",
        f"- Machine: {cpu_model()}, {context.get('num_cpus')} cores, {total} memory, "
        f"Linux {platform.release()}.",
        f"- {gpg[0] if gpg else 'gpg unknown'}, GPGME {gpgme or 'unknown'}; one ed25519/cv25519 "
        "key for the payloads (incompressible bytes; binary ciphertext, armored signatures), "
        "1,000 imported public keys besides it.",
    ]


def collect(benchmarks):
    times = defaultdict(list)
    peaks = defaultdict(list)
    for entry in benchmarks:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        name = entry["run_name"].removesuffix("/real_time")
        operation, size, way = name.split("/")
        times[(operation, size, way)].append(entry["real_time"])
        if "peak_over_payload" in entry:
            peaks[(operation, size)].append(
                (entry["connector_peak_MiB"], entry["peak_over_payload"]))
    return times, peaks


def format_time(milliseconds):
    return f"{milliseconds:.3f}" if milliseconds < 1 else f"{milliseconds:.1f}"


def verdict(value, target):
    if target is None:
        return ""
    return f"≤ {target:.2f}: " + ("met" if value <= target else "**missed**")


OPERATION_ORDER = ("status", "listKeys", "encrypt", "decrypt", "sign", "verify")


def case_order(case):
    operation, size = case
    digits = "".join(character for character in size if character.isdigit())
    scale = 1 << 20 if "MiB" in size else 1 << 10 if "KiB" in size else 1
    rank = OPERATION_ORDER.index(operation) if operation in OPERATION_ORDER else len(OPERATION_ORDER)
    return (rank, int(digits or 0) * scale)


def table(times, peaks):
    cases = sorted({(operation, size) for (operation, size, _) in times}, key=case_order)
    lines = [
        "| Work | Connector ms | GPGME ms | gpg CLI ms | Connector ÷ GPGME | Target | "
        "gpg CLI ÷ GPGME |",
        "|---|---:|---:|---:|---:|---|---:|",
    ]
    for operation, size in cases:
        medians = {way: statistics.median(times[(operation, size, way)])
                   for way in WAYS if times[(operation, size, way)]}
        if len(medians) != len(WAYS):
            continue
        work = operation if size == "-" else f"{operation} {size}"
        ratio = medians["connector"] / medians["gpgme"]
        cli_ratio = medians["gpg-cli"] / medians["gpgme"]
        lines.append(
            f"| {work} | {format_time(medians['connector'])} | {format_time(medians['gpgme'])} "
            f"| {format_time(medians['gpg-cli'])} | {ratio:.2f} "
            f"| {verdict(ratio, RATIO_TARGETS.get((operation, size)))} | {cli_ratio:.2f} |")
    lines += ["", "| Connector's peak resident memory | MiB | × payload | Target |",
              "|---|---:|---:|---|"]
    for (operation, size), values in sorted(peaks.items(), key=lambda item: case_order(item[0])):
        highest_mib = max(value[0] for value in values)
        highest_multiple = max(value[1] for value in values)
        lines.append(
            f"| {operation} {size} | {highest_mib:.0f} | {highest_multiple:.2f} "
            f"| {verdict(highest_multiple, PEAK_TARGETS.get((operation, size)))} |")
    return lines


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py RUN.json README.md")
    run_path, readme_path = sys.argv[1:]
    with open(run_path, encoding="utf-8") as run_file:
        run = json.load(run_file)
    times, peaks = collect(run["benchmarks"])
    repetitions = max((len(values) for values in times.values()), default=0)
    section = "\n".join([BEGIN, *machine_lines(run["context"], repetitions), "",
                         *table(times, peaks), END])
    with open(readme_path, encoding="utf-8") as readme_file:
        readme = readme_file.read()
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.DOTALL)
    if not pattern.search(readme):
        sys.exit(f"{readme_path} has no {BEGIN} … {END} section")
    with open(readme_path, "w", encoding="utf-8") as readme_file:
        readme_file.write(pattern.sub(lambda _: section, readme))
    print(section)


if __name__ == "__main__":
    main()
