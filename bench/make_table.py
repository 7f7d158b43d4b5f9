#!/usr/bin/env python3
"""Prints the benchmark table: each figure of the client path beside its two hand-written
limits from the same run (the limit, the data tier's own statements; the floor, the least work
that stores or reads the same data with the same durability), the ratios, the goal and whether
it is met. Reads the JSON files parvolin_bench wrote; every figure is the median of its
repetitions, and "±" gives half the range of the repetitions around it."""
import json
import os
import statistics
import sys
import time


def load(paths):
    runs, context = {}, {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            data = json.load(f)
        context.update({k: v for k, v in data.get("context", {}).items() if isinstance(v, str)})
        for b in data["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = b.get("run_name", b["name"]).split("/iterations:")[0]
            if b.get("error_occurred"):
                runs[name] = {"error": b.get("error_message", "failed")}
            elif "error" not in runs.get(name, {}):
                runs.setdefault(name, {"samples": []})["samples"].append(b)
    return runs, context


SCALE = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def values(run, counter=None):
    if counter:
        return [b[counter] for b in run["samples"]]
    return [b["real_time"] * SCALE[b["time_unit"]] for b in run["samples"]]


def cpu_values(run):
    return [b["cpu_time"] * SCALE[b["time_unit"]] for b in run["samples"]]


class Figure:
    """The median of a benchmark's repetitions and their spread."""

    def __init__(self, samples):
        self.median = statistics.median(samples)
        self.spread = (max(samples) - min(samples)) / 2 / self.median if self.median else 0.0
        self.count = len(samples)

    def show(self, unit):
        return f"{unit(self.median)} ±{self.spread * 100:.0f}%"


def show_time(us):
    if us >= 1e6:
        return f"{us / 1e6:.2f} s"
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.1f} us" if us >= 10 else f"{us * 1000:.0f} ns"


def show_bytes(n):
    return f"{n / 2**20:.2f} MiB"


def show_rate(n):
    return f"{n:.0f} /s"


HEADER = ("figure", "client path", "limit", "floor", "x limit", "x floor", "goal", "verdict")
rows = []
verdicts = []


def row(figure, client, limit="", floor="", to_limit=None, to_floor=None, goal=None, met=None):
    verdict = "-" if goal is None else ("NOT RUN" if met is None else "met" if met else "MISSED")
    if goal is not None:
        verdicts.append(verdict)
    ratio = lambda r: f"{r:.2f}" if r is not None else "-"
    rows.append((figure, client, limit, floor, ratio(to_limit), ratio(to_floor), goal or "-", verdict))


def missing(figure, runs, *names):
    for n in names:
        if n not in runs:
            row(figure, "not run", goal="-")
            return True
        if "error" in runs[n]:
            row(figure, "error: " + runs[n]["error"], goal="-")
            return True
    return False


def fig(runs, name, counter=None):
    return Figure(values(runs[name], counter))


def save_rows(runs, e, label, sizes, goal20, per_entry_goal):
    """goal20: the most the 20-entry save may take, times the floor's (None for no goal);
    per_entry_goal: the most the cost per entry beyond 20 may be, times the floor's, or "flat"."""
    t = {}
    for n in sizes:
        figure = f"{label} SaveTemplate, {n:,} entr{'y' if n == 1 else 'ies'}"
        c, l, f = (f"{e}/save/{p}/{n}" for p in ("client", "limit", "floor"))
        if missing(figure, runs, c, l, f):
            continue
        fc, fl, ff = fig(runs, c), fig(runs, l), fig(runs, f)
        t[n] = (fc.median, fl.median, ff.median)
        to_floor = fc.median / ff.median
        goal = f"<= {goal20:.2f}" if n == 20 and goal20 else None
        row(figure, fc.show(show_time), fl.show(show_time), ff.show(show_time), fc.median / fl.median,
            to_floor, goal, goal is not None and to_floor <= goal20)
        if n == 20:
            # The calling thread's processor time: what the path itself costs, without the
            # waits for the disk or the server that dominate and scatter the wall time.
            cc, cl, cf = (Figure(cpu_values(runs[x])) for x in (c, l, f))
            row("  its processor time in the calling process", cc.show(show_time), cl.show(show_time),
                cf.show(show_time), cc.median / cl.median, cc.median / cf.median)
    if len(t) != len(sizes):
        return
    # The cost of each entry beyond the first 20: what a save of many entries adds per entry.
    per = lambda n, k: (t[n][k] - t[20][k]) / (n - 20) if n > 20 else (t[20][k] - t[1][k]) / 19
    big = sizes[-1]
    cost = [show_time(per(big, k)) + " /entry" for k in range(3)]
    if per_entry_goal != "flat":
        ratio = per(big, 0) / per(big, 2)
        goal = f"<= {per_entry_goal:.2f} x floor's" if per_entry_goal else None
        row(f"{label} per-entry cost, 20 to {big:,} entries", cost[0], cost[1], cost[2],
            per(big, 0) / per(big, 1), ratio, goal, per_entry_goal and ratio <= per_entry_goal)
    else:
        # Flat: the client path's cost per entry from 20 to the largest size against its cost
        # per entry up to 20.
        growth = per(big, 0) / per(20, 0)
        row(f"{label} per-entry cost, 20 to {big:,} / 1 to 20 entries (client path)",
            f"{show_time(per(big, 0))} vs {show_time(per(20, 0))}", cost[1], cost[2],
            per(big, 0) / per(big, 1), per(big, 0) / per(big, 2), "<= 1.20 (flat)", growth <= 1.2)
        row(f"  its growth, 20 to {big:,} entries", f"{growth:.2f}x")


def read_rows(runs, e, label, sizes, goal, limit):
    for n in sizes:
        figure = f"{label} GetTplData, {n:,} headers read to the end"
        c, h = f"{e}/read_headers/client/{n}", f"{e}/read_headers/hand/{n}"
        if missing(figure, runs, c, h):
            continue
        fc, fh = fig(runs, c), fig(runs, h)
        ratio = fc.median / fh.median
        row(figure, fc.show(show_time), fh.show(show_time), "= limit", ratio, ratio, goal, ratio <= limit)
    figure = f"{label} GetAllItems, 10,000 items (RecordsetToVector)"
    c, h = f"{e}/read_items/client", f"{e}/read_items/hand"
    if not missing(figure, runs, c, h):
        fc, fh = fig(runs, c), fig(runs, h)
        ratio = fc.median / fh.median
        row(figure, fc.show(show_time), fh.show(show_time), "= limit", ratio, ratio, "<= 3.00", ratio <= 3.0)


def memory_rows(runs, e, label, cases):
    for figure, what, limit in cases:
        figure = f"{label} peak memory, {figure}"
        c, h = f"{e}/peak_memory/{what}-client", f"{e}/peak_memory/{what}-hand"
        if missing(figure, runs, c, h):
            continue
        extra, data = fig(runs, c, "extra_bytes"), fig(runs, h, "data_bytes").median
        ratio = extra.median / data
        row(figure, extra.show(show_bytes) + " extra", show_bytes(data) + " data", "", None, ratio,
            f"<= {limit:.2f} x data", ratio <= limit)
        hand = fig(runs, h, "extra_bytes")
        row("  (hand-written read loop, same read)", hand.show(show_bytes) + " extra",
            show_bytes(data) + " data", "", None, hand.median / data)


def one_client_row(runs, e, label):
    """One client saving one template after the other: the rate is one over a save's time."""
    figure = f"{label} 1 client, saves/s (20 entries)"
    c, l, f = (f"{e}/save/{p}/20" for p in ("client", "limit", "floor"))
    if missing(figure, runs, c, l, f):
        return
    fc, fl, ff = fig(runs, c), fig(runs, l), fig(runs, f)
    rate = lambda x: show_rate(1e6 / x.median)
    row(figure, rate(fc), rate(fl), rate(ff), fc.median / fl.median, fc.median / ff.median,
        ">= 0.30 x floor's rate", ff.median / fc.median >= 0.3)


def concurrency_row(runs, e, label):
    figure = f"{label} 16 clients, saves/s (20 entries, 150 each)"
    c, l, f = (f"{e}/concurrent_saves/{p}" for p in ("client", "limit", "floor"))
    if missing(figure, runs, c, l, f):
        return
    fc, fl, ff = (fig(runs, n, "saves_per_second") for n in (c, l, f))
    # Ratios of time per save, as everywhere else in the table.
    row(figure, fc.show(show_rate), fl.show(show_rate), ff.show(show_rate), fl.median / fc.median,
        ff.median / fc.median, ">= 0.60 x floor's rate", fc.median >= 0.6 * ff.median)


def main(paths):
    runs, context = load(paths)
    save_rows(runs, "sqlite", "SQLite (FULL)", (1, 20, 200, 20_000), 1.3, 3.0)
    save_rows(runs, "sqlite_normal", "SQLite (NORMAL)", (1, 20, 200, 20_000), 2.0, 3.0)
    read_rows(runs, "sqlite", "SQLite", (10_000, 100_000), "<= 1.20", 1.2)
    memory_rows(runs, "sqlite", "SQLite", (("GetTplData 100,000 headers", "large-headers", 1.5),
                                          ("GetTplData 10,000 headers", "headers", 1.5),
                                          ("GetAllItems 10,000 items", "items", 3.0)))
    if any(n.startswith("postgresql/") for n in runs):
        save_rows(runs, "postgresql", "PostgreSQL", (1, 20, 200, 30_000), None, "flat")
        one_client_row(runs, "postgresql", "PostgreSQL")
        concurrency_row(runs, "postgresql", "PostgreSQL")
        read_rows(runs, "postgresql", "PostgreSQL", (10_000,), None, 1.3)
        memory_rows(runs, "postgresql", "PostgreSQL", (("GetAllItems 10,000 items", "items", 3.0),))
    else:
        row("PostgreSQL figures", "not run", goal="-")
    o = "overhead/"
    if not missing("late-bound call by name", runs, o + "late_bound_call", o + "vtable_call"):
        lb, vt = fig(runs, o + "late_bound_call"), fig(runs, o + "vtable_call")
        row("late-bound call by name (KeyedRecord.GetValue) vs vtable", lb.show(show_time),
            vt.show(show_time), "", lb.median / vt.median)
    if not missing("properties lookup", runs, o + "properties_lookup_300", o + "properties_find_300"):
        pl, pf = fig(runs, o + "properties_lookup_300"), fig(runs, o + "properties_find_300")
        row("GetConnectString, 300-character properties string, vs plain find", pl.show(show_time),
            pf.show(show_time), "", pl.median / pf.median)

    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    line = lambda r: "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"
    repetitions = max((len(r["samples"]) for r in runs.values() if "samples" in r), default=0)
    print(f"Parvolin benchmarks, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs "
          f"(nproc {len(os.sched_getaffinity(0))}), medians of {repetitions} repetitions")
    print("Durability: SQLite synchronous " + context.get("sqlite_synchronous", "?") +
          "; PostgreSQL " + context.get("postgresql_version", "?") + " synchronous_commit=" +
          context.get("postgresql_synchronous_commit", "?") + " fsync=" +
          context.get("postgresql_fsync", "?") + " (client path and limits alike)")
    print(line(HEADER))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print(f"Goals: {verdicts.count('met')} met, {verdicts.count('MISSED')} missed, "
          f"{verdicts.count('NOT RUN')} not run")


if __name__ == "__main__":
    main(sys.argv[1:])
