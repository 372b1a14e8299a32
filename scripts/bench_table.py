#!/usr/bin/env python3
"""The fast-path table: each firmware row beside its host baseline from one
run of the benchmarks, with the ratio and its goal. Reads the JSON files the
benchmarks wrote (one per executable) in the directory given. A file named
EXE@TAG.json is a second run of EXE under other conditions (scripts/bench's
"soft": OpenSSL held to its software path); its names read TAG:NAME. After
the table come the benchmarks that failed: those that reported an error,
and the executables that scripts/bench noted in failed.txt (name and exit
status) for ending badly or outliving their time limit."""
import json
import pathlib
import sys

# path, firmware benchmark(s), baseline benchmark(s), goal. Several names
# make a range: the worst ratio among the pairs is the row's. NAME#COUNTER
# takes a counter of the benchmark (in ns) instead of its time; TAG:NAME a
# benchmark of the run tagged TAG.
ROWS = [
    ("NPA issue+complete, 3-node chain", ["BM_NpaIssueCompleteChain/real_time"], ["BM_DirectDriverChain"], 100),
    ("DSM 1500 B in 128-byte items", ["BM_DsmNewAppendFree/1/real_time"], ["BM_MallocMemcpyFree"], 10),
    ("DSM 1500 B in 1024-byte items", ["BM_DsmNewAppendFree/0/real_time"], ["BM_MallocMemcpyFree"], 5),
    ("sys_malloc+free 16-256 B", ["BM_SysMallocFree/%d/real_time" % n for n in (16, 64, 256)],
     ["BM_GlibcMallocFree/%d" % n for n in (16, 64, 256)], 5),
    # The same pairs timed in alternate blocks in the same moments, each
    # side's fastest block: free of the host's slow and fast spells.
    ("sys_malloc+free 16-256 B, side by side",
     ["BM_SysAndGlibcBestBlock/%d/real_time#sys_ns" % n for n in (16, 64, 256)],
     ["BM_SysAndGlibcBestBlock/%d/real_time#glibc_ns" % n for n in (16, 64, 256)], 5),
    ("F3 MSG_3 with drain", ["BM_F3SendIntoRingWithDrain/iterations:200000/real_time"], ["BM_SnprintfIntoBuffer"], 3),
    ("tessera AES-256-GCM 16 KiB", ["BM_SwAes256Gcm/16384"], ["BM_OpensslAes256Gcm/16384"], 6),
    ("tessera SHA-256 16 KiB", ["BM_SwSha256/16384"], ["BM_OpensslSha256/16384"], 3),
    # The module's Cortex-A7 has no AES, carry-less-multiply or SHA
    # instructions: the same pairs with OpenSSL held to its software path,
    # both sides from that run.
    ("tessera AES-256-GCM 16 KiB, OpenSSL software path", ["soft:BM_SwAes256Gcm/16384"],
     ["soft:BM_OpensslAes256Gcm/16384"], 6),
    ("tessera SHA-256 16 KiB, OpenSSL software path", ["soft:BM_SwSha256/16384"],
     ["soft:BM_OpensslSha256/16384"], 3),
    ("kernel call from an emulated module", ["BM_KernelCallFromEmulatedModule/real_time"],
     ["BM_KernelCallFromFirmwareThread/real_time"], 3),
    ("IPv4 echo over the stack's loopback", ["BM_StackLoopbackEcho/real_time"], ["BM_HostLoopbackEcho/real_time"], 3),
    ("mutex get+put", ["BM_KernelMutexPair/pinned:1/real_time"], ["BM_HostMutexPair/pinned:1"], 4),
]


def times(directory):
    """Benchmark name -> real time in ns (NAME#COUNTER -> that counter): the
    median of the repetitions when there were any, else the one run."""
    runs, medians = {}, {}
    for f in sorted(pathlib.Path(directory).glob("*.json")):
        try:
            data = json.loads(f.read_text())
        except (OSError, ValueError):
            continue
        tag = f.stem.partition("@")[2]
        prefix = tag + ":" if tag else ""
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            name = prefix + b.get("run_name", b["name"])
            values = {name: b["real_time"] * scale}
            for key in ("sys_ns", "glibc_ns"):
                if key in b:
                    values["%s#%s" % (name, key)] = b[key]
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians.update(values)
            else:
                for k, v in values.items():
                    runs.setdefault(k, v)
    runs.update(medians)
    return runs


def failures(directory):
    """Lines naming each failed benchmark: its error, or how its executable
    ended."""
    lines, seen = [], set()
    for f in sorted(pathlib.Path(directory).glob("*.json")):
        try:
            data = json.loads(f.read_text())
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if not b.get("error_occurred"):
                continue
            name = "%s %s" % (f.stem, b.get("run_name", b["name"]))
            if name not in seen:
                seen.add(name)
                lines.append("%s: %s" % (name, b.get("error_message", "error")))
    try:
        noted = (pathlib.Path(directory) / "failed.txt").read_text().split("\n")
    except OSError:
        noted = []
    for line in noted:
        parts = line.split()
        if len(parts) != 2:
            continue
        exe, rc = parts
        why = "outlived its time limit" if rc in ("124", "137") else "ended with status %s" % rc
        lines.append("%s: %s" % (exe, why))
    return lines


def show(ns):
    if ns >= 1e6:
        return "%.1f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def main():
    t = times(sys.argv[1])
    print("| path | firmware | host baseline | ratio | goal |")
    print("|---|---|---|---|---|")
    for path, firmware, baseline, goal in ROWS:
        pairs = [(t.get(f), t.get(b)) for f, b in zip(firmware, baseline)]
        if any(f is None or b is None or b <= 0 for f, b in pairs):
            print("| %s | - | - | not measured | <= %dx |" % (path, goal))
            continue
        ratios = [f / b for f, b in pairs]
        worst = max(range(len(pairs)), key=lambda i: ratios[i])
        fw = " - ".join(show(f) for f, _ in pairs) if len(pairs) > 1 else show(pairs[0][0])
        base = " - ".join(show(b) for _, b in pairs) if len(pairs) > 1 else show(pairs[0][1])
        mark = "" if ratios[worst] <= goal else " (over)"
        print("| %s | %s | %s | %.1fx%s | <= %dx |" % (path, fw, base, ratios[worst], mark, goal))
    failed = failures(sys.argv[1])
    if failed:
        print()
        print("Failed benchmarks:")
        for line in failed:
            print("- " + line)


if __name__ == "__main__":
    main()
