#!/usr/bin/env python3
"""Table of a benchmark run: each operation against its by-hand baseline from the same run.

Reads the JSON that brenquil_bench wrote (--benchmark_out) and prints one row per operation and
size: time and allocations per operation, the same for the by-hand baseline inlined into the
benchmark, their ratio, the by-hand code run from a shared library of its own and the ratio to it
(like with like: both pay for being a library call, so this is the ratio held to the target), and
where there is one the ratio to the physical floor. With --callgrind, instructions per operation
from the counting run beside them. Then the per-element growth of the sequence operations; with
--service, the DDS round trips and calls per second beside ddsperf from the same run; and last the
worst ratio of the run. With --plot-data it also writes time per element of the sequence
operations against element count, for gnuplot.
"""
import argparse
import json
import os
import re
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
# The service's median round trip over Cyclone DDS against ddsperf's (the same DDS library, its
# ping-pong secured the same way for the secured rows); Fast DDS has none, and is shown against
# ddsperf and beside Cyclone DDS for scale.
SERVICE_TARGETS = {("roundtrip", "cyclonedds"): 1.25, ("roundtrip_secured", "cyclonedds"): 1.25}
# The benchmark the counting run uses to measure what switching collection costs per operation.
OVERHEAD_BENCHMARK = "instruction_overhead/empty/0"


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


def dump_instructions(text):
    """The instructions a callgrind dump counted: the sum of its cost lines, which it writes last
    as "totals:". Its "summary:" line agrees in a program of one thread, but not in the service
    client, zeroed by a client request while DDS threads run: there it does not follow the calls
    counted (21M, 36M and 48M for 200, 600 and 1800 calls) where the cost lines do (4.1M, 11.4M,
    31.2M)."""
    match = re.search(r"^totals: (\d+)$", text, re.M) or re.search(r"^summary: (\d+)$", text, re.M)
    return int(match.group(1)) if match else None


def load_callgrind(paths):
    """{label: instructions per operation} from callgrind dumps labelled "<name> operations=N".

    `paths` are files or directories of them. When the dumps hold the overhead benchmark, what it
    counted per operation (the switching of collection) is taken off every other label.
    """
    files = []
    for path in paths:
        if os.path.isdir(path):
            files.extend(os.path.join(path, name) for name in sorted(os.listdir(path)))
        elif os.path.exists(path):
            files.append(path)
    label_pattern = re.compile(r"^desc: Trigger: Client Request: (.*) operations=(\d+)$", re.M)
    counts = {}
    for file in files:
        with open(file, encoding="utf-8", errors="replace") as stream:
            text = stream.read()
        match = label_pattern.search(text)
        instructions = dump_instructions(text)
        if match and instructions is not None and int(match.group(2)):
            counts[match.group(1)] = instructions / int(match.group(2))
    overhead = counts.pop(OVERHEAD_BENCHMARK, None)
    if overhead is not None:
        for label in counts:
            counts[label] = max(counts[label] - overhead, 0.0)
    return counts


def attach_instructions(samples, counts):
    for (operation, variant, size), sample in samples.items():
        sample["instructions"] = counts.get(f"{operation}/{variant}/{size}")


def show_count(count):
    if count is None:
        return "-"
    for suffix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if count >= scale:
            return f"{count / scale:.3g}{suffix}"
    return f"{count:.3g}"


def show_ratio(ratio, digits=2):
    return f"{ratio:.{digits}f}" if ratio is not None else "-"


def ratio_of(numerator, denominator):
    if numerator is None or not denominator:
        return None
    return numerator / denominator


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
        ratio = lib["ns"] / hand["ns"] if hand else None
        dso_ratio = lib["ns"] / dso["ns"] if dso else None
        rows.append({
            "operation": operation, "size": size, "order": lib["order"], "lib": lib,
            "hand": hand, "floor": floor, "dso": dso, "target": target,
            "ratio": ratio, "dso_ratio": dso_ratio,
            "floor_ratio": lib["ns"] / floor["ns"] if floor else None,
            # Held to the target: against the by-hand code from a library of its own where there
            # is one, as the library itself is one.
            "headline": dso_ratio if dso_ratio is not None else ratio,
            "instructions": lib.get("instructions"),
            "instruction_ratio": ratio_of(lib.get("instructions"),
                                          (dso or hand or {}).get("instructions")),
        })
    rows.sort(key=lambda row: (row["order"], row["size"]))
    return rows


def print_table(rows, out):
    header = ("operation", "size", "time/op", "allocs/op", "by hand", "allocs",
              "ratio", "spread", "hand in .so", "vs .so", "target", "floor", "vs floor",
              "instr/op", "instr vs .so", "")
    table = [header]
    for row in rows:
        notes = []
        if row["headline"] is not None and row["headline"] > row["target"]:
            notes.append("over target")
        if row["hand"] and row["lib"]["allocs"] > row["hand"]["allocs"] + 1e-6:
            notes.append("extra allocations")
        table.append((
            row["operation"], str(row["size"]), show_time(row["lib"]["ns"]),
            show_allocs(row["lib"]["allocs"]),
            show_time(row["hand"]["ns"]) if row["hand"] else "-",
            show_allocs(row["hand"]["allocs"]) if row["hand"] else "-",
            show_ratio(row["ratio"]),
            show_spread(row),
            show_time(row["dso"]["ns"]) if row["dso"] else "-",
            show_ratio(row["dso_ratio"]),
            f"{row['target']:.2f}" if row["headline"] is not None else "-",
            show_time(row["floor"]["ns"]) if row["floor"] else "-",
            show_ratio(row["floor_ratio"], 1),
            show_count(row["instructions"]),
            show_ratio(row["instruction_ratio"]),
            ", ".join(notes)))
    print_aligned(table, out)


def print_aligned(table, out):
    """Columns right-aligned but the first and the last (the notes)."""
    header = table[0]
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


def load_service(path):
    """{(operation, variant, size): row} of the DDS runs (bench/service_runs.py writes them)."""
    with open(path, encoding="utf-8") as stream:
        rows = json.load(stream)["rows"]
    return {(row["operation"], row["variant"], row["size"]): row for row in rows}


def service_rows(service):
    """Each middleware's round trips against ddsperf's of the same operation and size."""
    rows = []
    for (operation, variant, size), run in service.items():
        if variant.startswith("ddsperf") or "median_ns" not in run:
            continue
        baseline = service.get((operation, "ddsperf", size))
        waitset = service.get((operation, "ddsperf_waitset", size))
        cyclone = service.get((operation, "cyclonedds", size)) if variant != "cyclonedds" else None
        unsecured = unsecured_baseline = None
        if operation.endswith("_secured"):
            plain = operation.removesuffix("_secured")
            unsecured = service.get((plain, variant, size))
            unsecured_baseline = service.get((plain, "ddsperf", size))
        rows.append({
            "operation": operation, "variant": variant, "size": size, "run": run,
            "baseline": baseline, "target": SERVICE_TARGETS.get((operation, variant)),
            "ratio": ratio_of(run["median_ns"], baseline and baseline["median_ns"]),
            "waitset": waitset,
            "waitset_ratio": ratio_of(run["median_ns"], waitset and waitset["median_ns"]),
            "vs_cyclonedds": ratio_of(run["median_ns"], cyclone and cyclone["median_ns"]),
            "instruction_ratio": ratio_of(run.get("instructions"),
                                          baseline and baseline.get("instructions")),
            "unsecured": unsecured,
            "unsecured_baseline": unsecured_baseline,
            "vs_unsecured": ratio_of(run["median_ns"], unsecured and unsecured["median_ns"]),
            "baseline_vs_unsecured": ratio_of(
                baseline and baseline["median_ns"],
                unsecured_baseline and unsecured_baseline["median_ns"]),
        })
    rows.sort(key=lambda row: (row["operation"], row["size"], row["variant"]))
    return rows


def show_median(run):
    return show_time(run["median_ns"]) if run else "-"


def print_service(service, out):
    rows = service_rows(service)
    busy = [run["busy"] for (_, variant, _), run in service.items()
            if variant.startswith("ddsperf") and "busy" in run]
    print("", file=out)
    print("service round trips, client and server in two processes on loopback, beside ddsperf "
          "ping-pong of the same size in the same run. ratio = median / ddsperf's median; "
          "ddsperf waitset: both ddsperf sides take their samples on a thread of their own, as "
          "our server and client do.", file=out)
    checked = (f": its doubled mean round trips fill {min(busy):.3f} to {max(busy):.3f} of each "
               "second counted, as whole round trips one at a time must" if busy else "")
    print(f"ddsperf prints half round trips; doubled here{checked}.", file=out)
    header = ("operation", "middleware", "size", "median", "p99", "calls", "ddsperf", "p99",
              "ratio", "target", "ddsperf waitset", "vs waitset", "vs cyclonedds", "")
    table = [header]
    for row in rows:
        run, baseline = row["run"], row["baseline"]
        notes = []
        if row["target"] is not None and row["ratio"] is not None and row["ratio"] > row["target"]:
            notes.append("over target")
        if baseline is None:
            notes.append("no ddsperf run")
        table.append((
            row["operation"], row["variant"], str(row["size"]), show_time(run["median_ns"]),
            show_time(run["p99_ns"]), str(run.get("count", "-")),
            show_median(baseline), show_time(baseline["p99_ns"]) if baseline else "-",
            show_ratio(row["ratio"]),
            f"{row['target']:.2f}" if row["target"] is not None else "-",
            show_median(row["waitset"]), show_ratio(row["waitset_ratio"]),
            show_ratio(row["vs_cyclonedds"]),
            ", ".join(notes)))
    print_aligned(table, out)

    secured = [row for row in rows if row["operation"].endswith("_secured")]
    if secured:
        print("", file=out)
        print("secured against unsecured, from the rows above: every participant authenticated, "
              "messages signed and encrypted (ROS 2's default governance), ddsperf secured the "
              "same way over the same enclave:", file=out)
        table = [("middleware", "size", "secured", "unsecured", "cost", "ddsperf secured",
                  "ddsperf", "ddsperf cost", "vs secured ddsperf", "target", "")]
        for row in secured:
            over = (row["target"] is not None and row["ratio"] is not None and
                    row["ratio"] > row["target"])
            table.append((
                row["variant"], str(row["size"]), show_median(row["run"]),
                show_median(row["unsecured"]), show_ratio(row["vs_unsecured"]),
                show_median(row["baseline"]), show_median(row["unsecured_baseline"]),
                show_ratio(row["baseline_vs_unsecured"]), show_ratio(row["ratio"]),
                f"{row['target']:.2f}" if row["target"] is not None else "-",
                "over target" if over else ""))
        print_aligned(table, out)

    counted = [row for row in rows if row["run"].get("instructions") is not None]
    if counted:
        print("", file=out)
        print("instructions per round trip under callgrind, of the calling process (the client; "
              "ddsperf's ping):", file=out)
        table = [("operation", "middleware", "size", "instr/call", "ddsperf instr", "ratio", "")]
        for row in counted:
            baseline = row["baseline"]
            table.append((
                row["operation"], row["variant"], str(row["size"]),
                show_count(row["run"].get("instructions")),
                show_count(baseline.get("instructions")) if baseline else "-",
                show_ratio(row["instruction_ratio"]), ""))
        print_aligned(table, out)

    floods = sorted((key, run) for key, run in service.items() if "share" in run)
    if floods:
        print("", file=out)
        print("one caller under a flood: its calls per second calling alone, then while the other "
              "callers (another process, each one client shared by 8 threads calling without "
              "pause) flood the server; ratio = under flood / alone, share = its part of all calls answered, fair "
              "= one caller's part when all take turns:", file=out)
        table = [("middleware", "callers", "alone calls/s", "under flood", "ratio", "flood calls/s",
                  "share", "fair", "no reply", "")]
        for (_, variant, _), run in floods:
            table.append((
                variant, str(run["clients"]), f"{run['alone_calls_per_second']:.0f}",
                f"{run['calls_per_second']:.0f}",
                show_ratio(ratio_of(run["calls_per_second"], run["alone_calls_per_second"])),
                f"{run['flood_calls_per_second']:.0f}", f"{run['share']:.3f}",
                f"{1 / run['clients']:.3f}", str(run.get("failed", 0)),
                "its calls without a reply within 1 s" if run.get("failed") else ""))
        print_aligned(table, out)

    rates = sorted((key, run) for key, run in service.items()
                   if "calls_per_second" in run and "share" not in run)
    if rates:
        print("", file=out)
        print("calls per second, several clients calling one server at once:", file=out)
        table = [("operation", "middleware", "size", "clients", "calls/s", "calls", "no reply",
                  "")]
        for (operation, variant, size), run in rates:
            failed = run.get("failed", 0)
            table.append((operation, variant, str(size), str(run["clients"]),
                          f"{run['calls_per_second']:.0f}", str(run["count"]), str(failed),
                          "calls without a reply within 1 s" if failed else ""))
        print_aligned(table, out)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--plot-data", help="write sequence time per element here")
    parser.add_argument("--plot-titles", help="write the plot-data block titles here, one a line")
    parser.add_argument("--callgrind", nargs="*", default=[],
                        help="callgrind dumps (files or directories) of the counting run")
    parser.add_argument("--service", help="the DDS runs' JSON")
    args = parser.parse_args()

    samples = load(args.json)
    attach_instructions(samples, load_callgrind(args.callgrind))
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
    rated = [row for row in rows if row["headline"] is not None]
    extra = [row for row in rated if row["hand"] and row["lib"]["allocs"] > row["hand"]["allocs"] + 1e-6]
    # One list of everything held to a target, each row by its like-with-like ratio.
    headline = [(row["headline"], row["target"], row["operation"], row["size"]) for row in rated]
    counted = [(row["instruction_ratio"], row["operation"], row["size"])
               for row in rated if row["instruction_ratio"] is not None]
    if args.service:
        for row in print_service(load_service(args.service), sys.stdout):
            name = f"{row['operation']} {row['variant']}"
            if row["target"] is not None and row["ratio"] is not None:
                headline.append((row["ratio"], row["target"], name, row["size"]))
            if row["target"] is not None and row["instruction_ratio"] is not None:
                counted.append((row["instruction_ratio"], name, row["size"]))
    over = [entry for entry in headline if entry[0] > entry[1]]
    print("", file=sys.stdout)
    print(f"over target: {len(over)} of {len(headline)} rows; "
          f"allocations above the by-hand baseline: {len(extra)} rows")
    if counted:
        ratio, operation, size = max(counted)
        print(f"worst instruction ratio: {ratio:.2f} ({operation}, {size})")
    ratio, _, operation, size = max(headline)
    print(f"worst ratio: {ratio:.2f} ({operation}, {size})")


if __name__ == "__main__":
    main()
