#!/usr/bin/env python3
"""Table of a benchmark run: each operation against its by-hand baseline from the same run.

Reads the JSON that brenquil_bench wrote (--benchmark_out) and prints one row per operation and
size: time and allocations per operation, the same for the by-hand baseline inlined into the
benchmark, their ratio, the by-hand code run from a shared library of its own and the ratio to it
(like with like: both pay for being a library call, so this is the ratio held to the target), and
where there is one the ratio to the physical floor. With --callgrind, instructions per operation
from the counting run beside them. Then the per-element growth of the sequence operations; with
--service, the DDS round trips against each middleware's anchor from the same run (ddsperf for
Cyclone DDS, the Fast DDS anchor for Fast DDS), the size sweep and calls per second by clients;
and last the worst ratio of the run. With --plot-data it also writes time per element of the
sequence operations against element count, for gnuplot, and with --service-plot-data the data of
the two growth plots (round trip by size, calls per second by clients).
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
# Each middleware's round trip against the least the same middleware's round trip costs, in the
# run's matching mode: our server's spin waits on a thread of its own for the next request, as
# ddsperf in waitset mode and the Fast DDS anchor's waiting pong do. Beside it, the same anchor
# answering on the middleware's receive thread (a listener). The secured rows go against the same
# anchors secured over the same enclave.
# Each variant's anchor in its matching mode, then the anchor in the other mode: a spinning server
# (a thread of its own woken per sample) against ddsperf waitset and the anchor's waiting pong, a
# listener server (answering on the middleware's receive thread) against ddsperf's default and
# the anchor's listener pong.
ANCHORS = {"cyclonedds": ("ddsperf_waitset", "ddsperf"),
           "cyclonedds_listener": ("ddsperf", "ddsperf_waitset"),
           "fastdds": ("fastdds_anchor", "fastdds_anchor_listener"),
           "fastdds_listener": ("fastdds_anchor_listener", "fastdds_anchor")}
ANCHOR_NAMES = {"ddsperf": "ddsperf", "ddsperf_waitset": "ddsperf waitset",
                "fastdds_anchor": "Fast DDS anchor", "fastdds_anchor_listener":
                "Fast DDS anchor listener"}
SERVICE_TARGETS = {(operation, f"{middleware}{mode}"): target
                   for (operation, middleware), target in {
                       ("roundtrip", "cyclonedds"): 1.05, ("roundtrip", "fastdds"): 1.10,
                       ("roundtrip_secured", "cyclonedds"): 1.25,
                       ("roundtrip_secured", "fastdds"): 1.25}.items()
                   for mode in ("", "_listener")}
# Instructions per call of our Cyclone DDS client against ddsperf ping's per round trip.
INSTRUCTION_TARGETS = {("roundtrip", "cyclonedds"): 1.15}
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
    spreads = [sample["cv"] for sample in (row["lib"], row["hand"])
               if sample and sample["cv"] is not None]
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


def is_anchor(variant):
    return variant in ANCHOR_NAMES


def anchors_of(variant):
    """(the anchor a variant is held to, the anchor in the other mode) by its middleware."""
    return ANCHORS.get(variant) or ANCHORS.get(variant.split("_")[0]) or ("ddsperf", None)


def service_rows(service):
    """Each middleware's round trips against its anchor's of the same operation and size."""
    rows = []
    for (operation, variant, size), run in service.items():
        # Every timed operation but the sweep (its own table): the round trips held to an
        # anchor, and those with none, such as through a lossy link.
        if (operation in ("roundtrip_sweep", "handoffs") or is_anchor(variant) or
                "median_ns" not in run):
            continue
        matching, other = anchors_of(variant)
        baseline = service.get((operation, matching, size))
        other_run = service.get((operation, other, size)) if other else None
        ddsperf = service.get((operation, "ddsperf", size))
        cyclone = service.get((operation, "cyclonedds", size)) if variant != "cyclonedds" else None
        unsecured = unsecured_baseline = None
        if operation.endswith("_secured"):
            plain = operation.removesuffix("_secured")
            unsecured = service.get((plain, variant, size))
            unsecured_baseline = service.get((plain, matching, size))
        rows.append({
            "operation": operation, "variant": variant, "size": size, "run": run,
            "anchor": matching, "baseline": baseline,
            "target": SERVICE_TARGETS.get((operation, variant)),
            "ratio": ratio_of(run["median_ns"], baseline and baseline["median_ns"]),
            "p99_ratio": ratio_of(run["p99_ns"], baseline and baseline["p99_ns"]),
            "other_anchor": other, "other": other_run,
            "other_ratio": ratio_of(run["median_ns"], other_run and other_run["median_ns"]),
            "vs_cyclonedds": ratio_of(run["median_ns"], cyclone and cyclone["median_ns"]),
            # A listener server's caller still waits for its reply on a thread of its own, where
            # ddsperf's ping sends its next ping from its listener: held to ddsperf with one
            # side's hand-off, half-way between its two modes. (The Fast DDS anchor's ping waits
            # on a thread of its own in both modes, as our client does.)
            "vs_one_handoff": ratio_of(
                run["median_ns"], baseline and other_run and
                (baseline["median_ns"] + other_run["median_ns"]) / 2)
            if variant.endswith("_listener") and matching == "ddsperf" else None,
            "instruction_target": INSTRUCTION_TARGETS.get((operation, variant)),
            "instruction_ratio": ratio_of(run.get("instructions"),
                                          ddsperf and ddsperf.get("instructions")),
            "ddsperf": ddsperf,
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


def over(ratio, target):
    return target is not None and ratio is not None and ratio > target


def print_service(service, out):
    rows = service_rows(service)
    busy = [run["busy"] for (_, variant, _), run in service.items()
            if variant.startswith("ddsperf") and "busy" in run]
    print("", file=out)
    print("service round trips, client and server in two processes on loopback, each against the "
          "least a round trip of its middleware costs, in the same run: Cyclone DDS against "
          "ddsperf ping-pong of the same size, Fast DDS against the Fast DDS anchor (a ping-pong "
          "straight on Fast DDS with a plain byte type, our QoS and profile). anchor = the one in "
          "the server's mode: a spinning server (a thread of its own waits for each sample) "
          "against ddsperf waitset and the anchor's waiting pong, a listener server (M_listener, "
          "answering on the middleware's receive thread) against ddsperf's default and the "
          "anchor's listener pong; ratio = median / its median; other mode = the same anchor in "
          "the other mode; vs one hand-off (Cyclone DDS listener rows) = median / the mean of "
          "ddsperf's two modes, ddsperf with one side's wake-up, which a blocking call has over "
          "a ping sent from the listener.", file=out)
    checked = (f": its doubled mean round trips fill {min(busy):.3f} to {max(busy):.3f} of each "
               "second counted, as whole round trips one at a time must" if busy else "")
    print(f"ddsperf prints half round trips; doubled here{checked}.", file=out)
    header = ("operation", "middleware", "size", "median", "p99", "calls", "anchor", "median",
              "p99", "ratio", "p99 ratio", "target", "other mode", "vs other", "vs one hand-off",
              "vs cyclonedds",
              "")
    table = [header]
    for row in rows:
        run, baseline = row["run"], row["baseline"]
        notes = []
        if over(row["ratio"], row["target"]):
            notes.append(f"over target by {100 * (row['ratio'] / row['target'] - 1):.0f}%")
        if baseline is None:
            notes.append("no anchor run")
        table.append((
            row["operation"], row["variant"], str(row["size"]), show_time(run["median_ns"]),
            show_time(run["p99_ns"]), str(run.get("count", "-")),
            ANCHOR_NAMES.get(row["anchor"], row["anchor"]).replace(" ", "_") if baseline else "-",
            show_median(baseline), show_time(baseline["p99_ns"]) if baseline else "-",
            show_ratio(row["ratio"]), show_ratio(row["p99_ratio"]),
            f"{row['target']:.2f}" if row["target"] is not None else "-",
            show_median(row["other"]), show_ratio(row["other_ratio"]),
            show_ratio(row["vs_one_handoff"]), show_ratio(row["vs_cyclonedds"]),
            ", ".join(notes)))
    if rows:
        print_aligned(table, out)

    secured = [row for row in rows if row["operation"].endswith("_secured")]
    if secured:
        print("", file=out)
        print("secured against unsecured, from the rows above: every participant authenticated, "
              "messages signed and encrypted (ROS 2's default governance), the anchors secured "
              "the same way over the same enclave:", file=out)
        table = [("middleware", "size", "secured", "unsecured", "cost", "anchor secured",
                  "anchor", "anchor cost", "vs secured anchor", "target", "")]
        for row in secured:
            table.append((
                row["variant"], str(row["size"]), show_median(row["run"]),
                show_median(row["unsecured"]), show_ratio(row["vs_unsecured"]),
                show_median(row["baseline"]), show_median(row["unsecured_baseline"]),
                show_ratio(row["baseline_vs_unsecured"]), show_ratio(row["ratio"]),
                f"{row['target']:.2f}" if row["target"] is not None else "-",
                "over target" if over(row["ratio"], row["target"]) else ""))
        print_aligned(table, out)

    counted = [row for row in rows if row["run"].get("instructions") is not None]
    if counted:
        print("", file=out)
        print("instructions per round trip under callgrind, of the calling process (the client; "
              "ddsperf's ping):", file=out)
        table = [("operation", "middleware", "size", "instr/call", "ddsperf instr", "ratio",
                  "target", "")]
        for row in counted:
            ddsperf, target = row["ddsperf"], row["instruction_target"]
            table.append((
                row["operation"], row["variant"], str(row["size"]),
                show_count(row["run"].get("instructions")),
                show_count(ddsperf.get("instructions")) if ddsperf else "-",
                show_ratio(row["instruction_ratio"]),
                f"{target:.2f}" if target is not None else "-",
                "over target" if over(row["instruction_ratio"], target) else ""))
        print_aligned(table, out)

    floods = sorted((key, run) for key, run in service.items() if "share" in run)
    if floods:
        print("", file=out)
        print("one caller under a flood: its calls per second calling alone, then while the other "
              "callers (another process, each one client shared by 8 threads calling without "
              "pause) flood the server; ratio = under flood / alone, share = its part of all "
              "calls answered, fair = one caller's part when all take turns:", file=out)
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

    rates = sorted(((run["clients"], variant, operation, size), run)
                   for (operation, variant, size), run in service.items()
                   if "calls_per_second" in run and "share" not in run)
    if rates:
        rates.sort(key=lambda item: (item[0][1], item[0][0]))
        alone = {variant: run["calls_per_second"] for (clients, variant, _, _), run in rates
                 if clients == 1}
        print("", file=out)
        print("calls per second, several clients calling one server at once, each on a thread "
              "and a participant of its own; vs one = calls per second / one client's; no reply "
              "= calls that got none within 1 s (lost):", file=out)
        table = [("middleware", "size", "clients", "calls/s", "vs one", "calls", "no reply", "")]
        for (clients, variant, operation, size), run in rates:
            failed = run.get("failed", 0)
            table.append((variant, str(size), str(clients), f"{run['calls_per_second']:.0f}",
                          show_ratio(ratio_of(run["calls_per_second"], alone.get(variant))),
                          str(run["count"]), str(failed),
                          f"{failed} calls lost" if failed else ""))
        print_aligned(table, out)

    handoffs = [(variant, size, run) for (operation, variant, size), run in service.items()
                if operation == "handoffs"]
    if handoffs:
        print("", file=out)
        print("where a round trip's time goes between threads, one run each under perf stat: "
              "context switches and CPU time per round trip of the calling side (ddsperf ping, "
              "the anchor's ping, our client) and of the answering side (pong, our server). A "
              "sample taken on the thread that received it costs no switch; one handed to a "
              "thread that waits for it costs that thread's wake-up, a switch in and out:",
              file=out)
        table = [("program", "size", "median", "calling switches", "answering switches",
                  "calling cpu", "answering cpu")]
        for variant, size, run in handoffs:
            table.append((ANCHOR_NAMES.get(variant, variant).replace(" ", "_"), str(size),
                          show_time(run["median_ns"]), f"{run['ping_switches']:.2f}",
                          f"{run['pong_switches']:.2f}", show_time(run["ping_cpu_ns"]),
                          show_time(run["pong_cpu_ns"])))
        print_aligned(table, out)

    sweep = sweep_series(service)
    if sweep:
        print("", file=out)
        print("median round trip against payload size, one run of each per size (the plot's "
              "points), each anchor in the mode our server's spin matches; noisier than the "
              "rounds above, which the targets are held to; not carried = the write was refused "
              "or the run did not end within its bound at that size, failed = it went wrong "
              "otherwise, why beside:", file=out)
        variants = [variant for variant in SWEEP_ORDER if variant in sweep] + sorted(
            variant for variant in sweep if variant not in SWEEP_ORDER)
        sizes = sorted({size for points in sweep.values() for size in points})
        pairs = [(variant, anchors_of(variant)[0]) for variant in variants
                 if not is_anchor(variant)]
        table = [("size", *(ANCHOR_NAMES.get(v, v).replace(" ", "_") for v in variants),
                  *(f"{v}/{ANCHOR_NAMES.get(a, a).replace(' ', '_')}" for v, a in pairs), "")]
        for size in sizes:
            cells, notes = [], []
            for variant in variants:
                run = sweep[variant].get(size)
                if run is None:
                    cells.append("-")
                elif "cannot_carry" in run:
                    cells.append("not carried")
                    notes.append(f"{variant}: {run['cannot_carry']}")
                elif "failed" in run:
                    cells.append("failed")
                    notes.append(f"{variant}: {run['failed']}")
                else:
                    cells.append(show_time(run["median_ns"]))
            for variant, anchor in pairs:
                ours, theirs = sweep[variant].get(size), sweep.get(anchor, {}).get(size)
                cells.append(show_ratio(ratio_of(
                    ours and ours.get("median_ns"), theirs and theirs.get("median_ns"))))
            table.append((show_size(size), *cells, "; ".join(notes)))
        print_aligned(table, out)
    return rows


# The sweep's series in the order the plot and the table show them: each anchor before its own.
SWEEP_ORDER = ("ddsperf_waitset", "ddsperf", "cyclonedds", "fastdds_anchor", "fastdds")


def show_size(size):
    for suffix, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {suffix}"
    return f"{size} B"


def sweep_series(service):
    """{variant: {size: run}} of the size sweep."""
    series = {}
    for (operation, variant, size), run in service.items():
        if operation == "roundtrip_sweep":
            series.setdefault(variant, {})[size] = run
    return series


def write_service_plots(service, size_path, clients_path):
    """gnuplot data of the two growth plots, one block per series titled in a comment: payload
    bytes and median round trip in microseconds (sizes not carried left out: the table marks
    them); clients and calls per second. Returns the block titles of each, one word apiece."""
    sweep = sweep_series(service)
    variants = [variant for variant in SWEEP_ORDER if variant in sweep] + sorted(
        variant for variant in sweep if variant not in SWEEP_ORDER)
    size_titles = []
    with open(size_path, "w", encoding="utf-8") as stream:
        for variant in variants:
            points = sorted((size, run["median_ns"]) for size, run in sweep[variant].items()
                            if "median_ns" in run)
            stream.write(f"# {variant}\n")
            for size, ns in points:
                stream.write(f"{size} {ns / 1e3:.6g}\n")
            # A series with no point keeps its block, so that titles and blocks stay paired.
            if not points:
                stream.write("nan nan\n")
            stream.write("\n\n")
            size_titles.append(ANCHOR_NAMES.get(variant, variant).replace(" ", "-"))
    rates = {}
    for (_, variant, _), run in service.items():
        if "calls_per_second" in run and "share" not in run:
            rates.setdefault(variant, []).append((run["clients"], run["calls_per_second"]))
    clients_titles = []
    with open(clients_path, "w", encoding="utf-8") as stream:
        for variant in sorted(rates):
            stream.write(f"# {variant}\n")
            for clients, rate in sorted(rates[variant]):
                stream.write(f"{clients} {rate:.6g}\n")
            stream.write("\n\n")
            clients_titles.append(variant)
    return size_titles, clients_titles


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json")
    parser.add_argument("--plot-data", help="write sequence time per element here")
    parser.add_argument("--plot-titles", help="write the plot-data block titles here, one a line")
    parser.add_argument("--callgrind", nargs="*", default=[],
                        help="callgrind dumps (files or directories) of the counting run")
    parser.add_argument("--service", help="the DDS runs' JSON")
    parser.add_argument("--service-plot-data", nargs=2, metavar=("SIZES", "CLIENTS"),
                        help="write the growth plots' data here, their titles beside each "
                             "(.titles)")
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
    extra = [row for row in rated
             if row["hand"] and row["lib"]["allocs"] > row["hand"]["allocs"] + 1e-6]
    # One list of everything held to a target, each row by its like-with-like ratio.
    headline = [(row["headline"], row["target"], row["operation"], row["size"]) for row in rated]
    counted = [(row["instruction_ratio"], row["operation"], row["size"])
               for row in rated if row["instruction_ratio"] is not None]
    if args.service:
        service = load_service(args.service)
        for row in print_service(service, sys.stdout):
            name = f"{row['operation']} {row['variant']}"
            if row["target"] is not None and row["ratio"] is not None:
                headline.append((row["ratio"], row["target"], name, row["size"]))
            if row["instruction_target"] is not None and row["instruction_ratio"] is not None:
                counted.append((row["instruction_ratio"], name, row["size"]))
        if args.service_plot_data:
            for path, titles in zip(args.service_plot_data, write_service_plots(
                    service, *args.service_plot_data)):
                with open(path + ".titles", "w", encoding="utf-8") as stream:
                    stream.write(" ".join(titles) + "\n")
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
