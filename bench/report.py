#!/usr/bin/env python3
"""Table of a benchmark run: each operation against its by-hand baseline from the same run.

Reads the JSON that brenquil_bench wrote (--benchmark_out) and prints one row per operation and
size: time and allocations per operation, the same for the by-hand baseline, their ratio against
its target, the ratio to the by-hand code run from a shared library of its own (what is left once
the cost of any library call is taken out), and where there is one the ratio to the physical
floor. Then the per-element growth
of the sequence operations, and last the worst ratio of the run. With --plot-data it also writes
time per element of the sequence operations against element count, for gnuplot.
"""
import argparse
import json
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# The getters' target is against a function returning a static address; everything else is held
# to its by-hand baseline.
GETTER_TARGET = 1.50
DEFAULT_TARGET = 1.10
# Time per element of these may grow at most this much from 100 elements up.
SCALING_TARGET = 1.30
SCALING_OPERATIONS = ("copy_grow", "copy_presized", "fini")
SCALING_FROM = 100


def load(path):
    """Returns {(operation, variant, size): sample} with time per operation in ns, in run order."""
    with open(path, encoding="utf-8") as stream:
        runs = json.load(stream)["benchmarks"]
    has_medians = any(run.get("aggregate_name") == "median" for run in runs)
    samples = {}
    spread = {}
    for run in runs:
        name = run["run_name"].removesuffix("/manual_time")
        operation, variant, size = name.split("/")
        key = (operation, variant, int(size))
        if run.get("aggregate_name") == "cv":
            spread[key] = run["real_time"]
        if has_medians:
            if run.get("aggregate_name") != "median":
                continue
        elif run.get("run_type") != "iteration":
            continue
        ops = run.get("ops", 1.0) or 1.0
        samples.setdefault(key, {"order": run["family_index"], "ns": [], "allocs": []})
        samples[key]["ns"].append(run["real_time"] * UNIT_NS[run["time_unit"]] / ops)
        samples[key]["allocs"].append(run.get("allocs", 0.0))
    # The coefficient of variation over the repetitions, when there were several: how far apart
    # the repetitions of this benchmark lay, a measure of how much a ratio can be trusted.
    return {
        key: {"order": s["order"], "ns": statistics.median(s["ns"]),
              "allocs": statistics.median(s["allocs"]), "cv": spread.get(key)}
        for key, s in samples.items()
    }


def show_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def show_allocs(allocs):
    return f"{allocs:.0f}" if abs(allocs - round(allocs)) < 1e-6 else f"{allocs:.3f}"


def show_spread(row):
    """The larger coefficient of variation of the two runs a ratio is made of."""
    spreads = [sample["cv"] for sample in (row["lib"], row["hand"]) if sample and sample["cv"] is not None]
    return f"{100 * max(spreads):.0f}%" if spreads else "-"


def rows_of(samples):
    rows = []
    for (operation, variant, size), lib in samples.items():
        if variant != "lib":
            continue
        hand = samples.get((operation, "hand", size))
        floor = samples.get((operation, "floor", size))
        dso = samples.get((operation, "dso", size))
        target = GETTER_TARGET if operation.endswith("_getter") else DEFAULT_TARGET
        rows.append({
            "operation": operation, "size": size, "order": lib["order"], "lib": lib,
            "hand": hand, "floor": floor, "dso": dso, "target": target,
            "ratio": lib["ns"] / hand["ns"] if hand else None,
            "dso_ratio": lib["ns"] / dso["ns"] if dso else None,
            "floor_ratio": lib["ns"] / floor["ns"] if floor else None,
        })
    rows.sort(key=lambda row: (row["order"], row["size"]))
    return rows


def print_table(rows, out):
    header = ("operation", "size", "time/op", "allocs/op", "by hand", "allocs",
              "ratio", "target", "spread", "hand in .so", "vs .so", "floor", "vs floor", "")
    table = [header]
    for row in rows:
        notes = []
        if row["ratio"] is not None and row["ratio"] > row["target"]:
            notes.append("over target")
        if row["hand"] and row["lib"]["allocs"] > row["hand"]["allocs"] + 1e-6:
            notes.append("extra allocations")
        table.append((
            row["operation"], str(row["size"]), show_time(row["lib"]["ns"]),
            show_allocs(row["lib"]["allocs"]),
            show_time(row["hand"]["ns"]) if row["hand"] else "-",
            show_allocs(row["hand"]["allocs"]) if row["hand"] else "-",
            f"{row['ratio']:.2f}" if row["ratio"] is not None else "-",
            f"{row['target']:.2f}",
            show_spread(row),
            show_time(row["dso"]["ns"]) if row["dso"] else "-",
            f"{row['dso_ratio']:.2f}" if row["dso_ratio"] is not None else "-",
            show_time(row["floor"]["ns"]) if row["floor"] else "-",
            f"{row['floor_ratio']:.1f}" if row["floor_ratio"] is not None else "-",
            ", ".join(notes)))
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    for index, line in enumerate(table):
        cells = [cell.ljust(widths[i]) if i in (0, len(line) - 1) else cell.rjust(widths[i])
                 for i, cell in enumerate(line)]
        print("  ".join(cells).rstrip(), file=out)
        if index == 0:
            print("  ".join("-" * width for width in widths).rstrip(), file=out)


def sequence_series(samples):
    """{(kind, operation, variant): [(count, ns per element)]} for the sequence operations."""
    series = {}
    for (operation, variant, size), sample in samples.items():
        kind, marker, rest = operation.partition("_sequence_")
        if not marker or size == 0:
            continue
        if variant in ("lib", "hand"):
            series.setdefault((kind, rest, variant), []).append((size, sample["ns"] / size))
    for points in series.values():
        points.sort()
    return series


def print_scaling(series, out):
    print("", file=out)
    print(f"time per element, largest over smallest from {SCALING_FROM} elements up "
          f"(target {SCALING_TARGET:.2f} for {', '.join(SCALING_OPERATIONS)}):", file=out)
    for (kind, operation, variant), points in sorted(series.items()):
        if variant != "lib":
            continue
        spread = [ns for count, ns in points if count >= SCALING_FROM]
        if len(spread) < 2:
            continue
        growth = max(spread) / min(spread)
        hand = series.get((kind, operation, "hand"), [])
        hand_spread = [ns for count, ns in hand if count >= SCALING_FROM]
        hand_growth = max(hand_spread) / min(hand_spread) if len(hand_spread) >= 2 else None
        per_count = "  ".join(f"{count}: {show_time(ns)}" for count, ns in points)
        verdict = ""
        if operation in SCALING_OPERATIONS:
            verdict = "  over target" if growth > SCALING_TARGET else "  within target"
        baseline = f", baseline {hand_growth:.2f}" if hand_growth is not None else ""
        print(f"  {kind}_sequence_{operation}: {growth:.2f}{baseline}{verdict}  ({per_count})",
              file=out)


def write_plot_data(series, path):
    """One block per series (gnuplot index), each titled in a comment: count, ns per element."""
    with open(path, "w", encoding="utf-8") as stream:
        for (kind, operation, variant), points in sorted(series.items()):
            if kind != "request":
                continue
            stream.write(f"# {operation} {variant}\n")
            for count, ns in points:
                stream.write(f"{count} {ns:.6g}\n")
            stream.write("\n\n")
    # Single words, as gnuplot's word() splits them, and no underscores, which it would set as
    # subscripts.
    return [f"{operation.replace('_', '-')}:{'by-hand' if variant == 'hand' else 'library'}"
            for (kind, operation, variant) in sorted(series) if kind == "request"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--plot-data", help="write sequence time per element here")
    parser.add_argument("--plot-titles", help="write the plot-data block titles here, one a line")
    args = parser.parse_args()

    samples = load(args.json)
    rows = rows_of(samples)
    if not rows:
        sys.exit(f"report: no library runs in {args.json}")
    print_table(rows, sys.stdout)
    series = sequence_series(samples)
    print_scaling(series, sys.stdout)
    if args.plot_data:
        titles = write_plot_data(series, args.plot_data)
        if args.plot_titles:
            with open(args.plot_titles, "w", encoding="utf-8") as stream:
                stream.write("\n".join(titles) + "\n")
    rated = [row for row in rows if row["ratio"] is not None]
    over = [row for row in rated if row["ratio"] > row["target"]]
    extra = [row for row in rated if row["lib"]["allocs"] > row["hand"]["allocs"] + 1e-6]
    print("", file=sys.stdout)
    print(f"over target: {len(over)} of {len(rated)} rows; "
          f"allocations above the by-hand baseline: {len(extra)} rows")
    worst = max(rated, key=lambda row: row["ratio"])
    print(f"worst ratio: {worst['ratio']:.2f} ({worst['operation']}, {worst['size']})")


if __name__ == "__main__":
    main()
