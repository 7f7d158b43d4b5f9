#!/usr/bin/env python3
"""Prints the benchmark table: each figure of the client path beside its limit from the same
run, the ratio, the goal and whether it is met. Reads the JSON files parvolin_bench wrote."""
import json
import os
import sys
import time


def load(paths):
    runs = {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"].split("/iterations:")[0]
                if b.get("error_occurred"):
                    runs[name] = {"error": b.get("error_message", "failed")}
                else:
                    runs[name] = b
    return runs


def micros(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


def show_time(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.1f} us" if us >= 10 else f"{us * 1000:.0f} ns"


def show_bytes(n):
    return f"{n / 2**20:.2f} MiB"


rows = []


def row(figure, value, limit, ratio, goal=None, met=None):
    if goal is None:
        verdict = "-"
    else:
        verdict = "met" if met else "MISSED"
    rows.append((figure, value, limit, f"{ratio:.2f}" if ratio is not None else "-", goal or "-", verdict))


def missing(figure, runs, *names):
    for n in names:
        if n not in runs:
            rows.append((figure, "not run", "", "", "", "MISSED"))
            return True
        if "error" in runs[n]:
            rows.append((figure, "error: " + runs[n]["error"], "", "", "", "MISSED"))
            return True
    return False


def engine_rows(runs, e, label):
    t = {}
    for n in (1, 20, 200):
        figure = f"{label} SaveTemplate, {n} entries"
        c, h = f"{e}/save/client/{n}", f"{e}/save/hand/{n}"
        if missing(figure, runs, c, h):
            continue
        t[n] = micros(runs[c])
        ratio = micros(runs[c]) / micros(runs[h])
        if n == 20:
            row(figure, show_time(micros(runs[c])), show_time(micros(runs[h])), ratio, "<= 1.30", ratio <= 1.3)
        else:
            row(figure, show_time(micros(runs[c])), show_time(micros(runs[h])), ratio)
    if len(t) == 3:
        at20 = (t[20] - t[1]) / 19
        at200 = (t[200] - t[1]) / 199
        ratio = at200 / at20
        row(f"{label} SaveTemplate per-entry cost, 200 vs 20 entries", show_time(at200) + " /entry",
            show_time(at20) + " /entry", ratio, "<= 1.20 (flat)", ratio <= 1.2)
    for figure, key in ((f"{label} GetTplData, 10,000 headers read to the end", "read_headers"),
                        (f"{label} GetAllItems, 10,000 items (RecordsetToVector)", "read_items")):
        c, h = f"{e}/{key}/client", f"{e}/{key}/hand"
        if missing(figure, runs, c, h):
            continue
        ratio = micros(runs[c]) / micros(runs[h])
        row(figure, show_time(micros(runs[c])), show_time(micros(runs[h])), ratio, "<= 1.50", ratio <= 1.5)
    for figure, what in ((f"{label} peak memory, GetTplData 10,000 headers", "headers"),
                         (f"{label} peak memory, GetAllItems 10,000 items", "items")):
        c, h = f"{e}/peak_memory/{what}-client", f"{e}/peak_memory/{what}-hand"
        if missing(figure, runs, c, h):
            continue
        extra, data = runs[c]["extra_bytes"], runs[h]["data_bytes"]
        ratio = extra / data
        row(figure, show_bytes(extra) + " extra", show_bytes(data) + " data", ratio, "<= 2.00", ratio <= 2.0)
        hand = runs[h]["extra_bytes"]
        row(f"  (hand-written read loop, same read)", show_bytes(hand) + " extra", show_bytes(data) + " data",
            hand / data)
    c, h = f"{e}/concurrent_saves/client", f"{e}/concurrent_saves/hand"
    if e == "postgresql" and not missing(f"{label} 16 concurrent clients, saves/s (20 entries)", runs, c, h):
        cs, hs = runs[c]["saves_per_second"], runs[h]["saves_per_second"]
        ratio = hs / cs
        row(f"{label} 16 concurrent clients, saves/s (20 entries)", f"{cs:.0f} /s", f"{hs:.0f} /s", ratio,
            "<= 1.30 (time per save)", ratio <= 1.3)


def main(paths):
    runs = load(paths)
    engine_rows(runs, "sqlite", "SQLite")
    if any(n.startswith("postgresql/") for n in runs):
        engine_rows(runs, "postgresql", "PostgreSQL")
    else:
        rows.append(("PostgreSQL figures", "not run", "", "", "", "MISSED"))
    o = "overhead/"
    if not missing("late-bound call by name", runs, o + "late_bound_call", o + "vtable_call"):
        lb, vt = micros(runs[o + "late_bound_call"]), micros(runs[o + "vtable_call"])
        row("late-bound call by name (KeyedRecord.GetValue) vs vtable", show_time(lb), show_time(vt), lb / vt)
    if not missing("properties lookup", runs, o + "properties_lookup_300", o + "properties_find_300"):
        pl, pf = micros(runs[o + "properties_lookup_300"]), micros(runs[o + "properties_find_300"])
        row("GetConnectString, 300-character properties string, vs plain find", show_time(pl), show_time(pf),
            pl / pf)

    header = ("figure", "client path", "limit (same run)", "ratio", "goal", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(6)]
    line = lambda r: "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"
    print(f"Parvolin benchmarks, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))})")
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main(sys.argv[1:])
