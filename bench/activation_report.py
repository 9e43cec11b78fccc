#!/usr/bin/env python3
"""Turns a run of activation_bench (Google Benchmark JSON) into the line of bench/README.md
between its activation markers: the median time from the first connection to a socket-activated
connector until its first answer."""

import json
import platform
import statistics
import sys

from report import replace_section

BEGIN = "<!-- activation:begin -->"
END = "<!-- activation:end -->"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: activation_report.py ACTIVATION.json README.md")
    run_path, readme_path = sys.argv[1:]
    with open(run_path, encoding="utf-8") as run_file:
        run = json.load(run_file)
    times = [entry["real_time"] for entry in run["benchmarks"]
             if entry.get("run_type") == "iteration" and not entry.get("error_occurred")]
    if not times:
        sys.exit(f"{run_path} holds no successful repetition")
    iterations = run["benchmarks"][0].get("iterations", 0)
    context = run["context"]
    section = "\n".join([
        BEGIN,
        f"- First answer from a socket-activated connector: median {statistics.median(times):.1f} ms "
        f"(fastest repetition {min(times):.1f} ms, slowest {max(times):.1f} ms; {len(times)} "
        f"repetitions of {iterations} starts, {context.get('date', '')}, {context.get('num_cpus')} "
        f"cores, Linux {platform.release()}).",
        END])
    replace_section(readme_path, BEGIN, END, section)


if __name__ == "__main__":
    main()
