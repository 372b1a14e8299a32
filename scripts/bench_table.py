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

# path, firmware benchmark(s), baseline benchmark(s), goal (None: no goal
# given, the ratio is shown for comparison). Several names make a range: the
# worst ratio among the pairs is the row's. NAME#COUNTER takes a counter of
# the benchmark instead of its time: one in ns as it stands, a rate (a
# counter ending in "per_second" or "_per_s", bytes or items) as the time of
# one unit, so that the ratio is the baseline's rate over the firmware's;
# TAG:NAME a benchmark of the run tagged TAG.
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
    # The data path beside the host tools a user would compare it with.
    ("TCP from a firmware thread through the data call, beside host TCP through libslirp",
     ["BM_DataCallTcpToHost/real_time#bytes_per_second"], ["BM_HostTcpThroughSlirp/real_time#bytes_per_second"], 3),
    ("FTP download through the data call, beside curl through the gateway",
     ["BM_FtpGetThroughTheDataCall/real_time#bytes_per_second"], ["BM_CurlFtpGetThroughTheGateway/real_time#bytes_per_second"], 3),
    ("TCP of a tethered host through NAT, beside nftables masquerade",
     ["BM_TetheredHostTcpThroughNat/real_time#bytes_per_second"],
     ["BM_LinuxTcpThroughNftablesMasquerade/real_time#bytes_per_second"], 5),
    ("MQTT QoS 1 publishes from a module through the call, beside mosquitto_pub through the gateway",
     ["BM_MqttQos1PublishesThroughTheDataCall/real_time#publishes_per_s"],
     ["BM_MosquittoPubThroughTheGateway/real_time#publishes_per_s"], 3),
    ("TLS handshakes from a module through the call, beside openssl through the gateway",
     ["BM_ModuleHandshakesThroughTheCall/iterations:2/manual_time#handshakes_per_s"],
     ["BM_HostOpensslHandshakes/iterations:1/manual_time#handshakes_per_s"], 2),
    ("TLS wrapper bulk (1024-byte fragments - a segment a record), beside openssl",
     ["BM_WrapperBulk/0/min_time:3.000/real_time#bytes_per_second", "BM_WrapperBulk/1/min_time:3.000/real_time#bytes_per_second"],
     ["BM_OpensslClientBulk/min_time:3.000/real_time#bytes_per_second"] * 2, 3),
    # The same with OpenSSL (the peer at both ends of its row, the server in
    # the wrapper's) held to the software path the module's processor has.
    ("TLS wrapper bulk (1024-byte fragments - a segment a record), beside openssl, OpenSSL software path",
     ["soft:BM_WrapperBulk/0/min_time:3.000/real_time#bytes_per_second",
      "soft:BM_WrapperBulk/1/min_time:3.000/real_time#bytes_per_second"],
     ["soft:BM_OpensslClientBulk/min_time:3.000/real_time#bytes_per_second"] * 2, 3),
    ("CoAP GET over the link, beside host CoAP over loopback", ["BM_EngineGetOverTheLink/min_time:2.000/real_time"],
     ["BM_HostGetOverLoopback/min_time:2.000/real_time"], 3),
    # A module's GET waits out the engine's 200 ms hold of its report, which
    # the description prescribes (docs/performance.md): the goal is out of
    # this row's reach by design.
    ("CoAP GET from a module through the call (each holds its report 200 ms, as prescribed), beside coap-client through the gateway",
     ["BM_CoapGetFromAModuleThroughTheDataCall/real_time"], ["BM_CoapClientGetThroughTheGateway/real_time"], 3),
    ("agent CoAP codec, decode a register - a 1 KiB notify, beside libcoap3",
     ["BM_DmCoapDecodeRegister", "BM_DmCoapDecodeNotify1K"], ["BM_LibcoapParseRegister", "BM_LibcoapParseNotify1K"], 2),
    ("agent CoAP codec, encode a register - a 1 KiB notify, beside libcoap3",
     ["BM_DmCoapEncodeRegister", "BM_DmCoapEncodeNotify1K"], ["BM_LibcoapBuildRegister", "BM_LibcoapBuildNotify1K"], 2),
    ("NEXO sync ping to the modem, beside a unix-socket round trip", ["BM_NexoSyncPingToModem/real_time"],
     ["BM_HostUnixSocketRoundTrip/real_time"], 3),
    ("SMD loopback 64 B, beside a unix-socket round trip", ["BM_SmdPacketLoopback/64/real_time"],
     ["BM_HostUnixSocketRoundTrip/real_time"], 3),
    ("G-Link loopback 64 B, beside a unix-socket round trip", ["BM_GlinkSmemLoopback/64/real_time"],
     ["BM_HostUnixSocketRoundTrip/real_time"], 3),
    ("AT echo over the USB ACM port, beside UART1", ["BM_AcmAtEchoRoundTrip/real_time"],
     ["BM_Uart1AtEchoRoundTrip/real_time"], 2),
    ("USB bulk loopback through USB/IP, beside a TCP loopback echo", ["BM_UsbipBulkLoopback/real_time"],
     ["BM_TcpLoopbackEcho/real_time"], None),
    # At least 30% of Linux over veth.
    ("TCP over the test link, stack to Linux - Linux to stack, beside Linux over veth",
     ["BM_StackToLinux/min_time:2.000/real_time#bytes_per_second", "BM_LinuxToStack/min_time:2.000/real_time#bytes_per_second"],
     ["BM_LinuxToLinuxVeth/min_time:2.000/real_time#bytes_per_second"] * 2, 3.3),
    ("RSA-2048 sign - verify, beside OpenSSL", ["BM_TesseraRsa2048Sign", "BM_TesseraRsa2048Verify"],
     ["BM_OpensslRsa2048Sign", "BM_OpensslRsa2048Verify"], None),
    ("ECDSA P-256 sign - verify - ECDH, beside OpenSSL",
     ["BM_TesseraEcdsaP256Sign", "BM_TesseraEcdsaP256Verify", "BM_TesseraEcdhP256"],
     ["BM_OpensslEcdsaP256Sign", "BM_OpensslEcdsaP256Verify", "BM_OpensslEcdhP256"], None),
]

# The fields every benchmark has; any other number is a counter.
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time"}


def is_rate(counter):
    return counter.endswith("per_second") or counter.endswith("_per_s")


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
            for key, v in b.items():
                if key in STANDARD or isinstance(v, bool) or not isinstance(v, (int, float)):
                    continue
                if not is_rate(key):
                    values["%s#%s" % (name, key)] = v
                elif v > 0:
                    values["%s#%s" % (name, key)] = 1e9 / v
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


def show_value(name, ns):
    """A time as it stands; a rate counter's unit time as its rate."""
    counter = name.partition("#")[2]
    if not is_rate(counter):
        return show(ns)
    rate = 1e9 / ns
    if counter.startswith("bytes"):
        return "%.1f MB/s" % (rate / 1e6)
    return "%.1f/s" % rate


def show_goal(goal):
    return "-" if goal is None else "<= %gx" % goal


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
            print("| %s | - | - | not measured | %s |" % (path, show_goal(goal)))
            continue
        ratios = [f / b for f, b in pairs]
        worst = max(range(len(pairs)), key=lambda i: ratios[i])
        fw = " - ".join(show_value(n, f) for n, (f, _) in zip(firmware, pairs))
        base = " - ".join(show_value(n, b) for n, (_, b) in zip(baseline, pairs))
        mark = "" if goal is None or ratios[worst] <= goal else " (over)"
        print("| %s | %s | %s | %.1fx%s | %s |" % (path, fw, base, ratios[worst], mark, show_goal(goal)))
    failed = failures(sys.argv[1])
    if failed:
        print()
        print("Failed benchmarks:")
        for line in failed:
            print("- " + line)


if __name__ == "__main__":
    main()
