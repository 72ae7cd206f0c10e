#!/usr/bin/python3
"""The quennet package's costs, each beside what a Python user has without it: card.get and
card.set per call against the four calls through ctypes, and wait_edge's latency (the
tool's monitor is measured by bench_rig in the same run). Prints "name value" lines.

    python_bench.py LIBQUENNET QUENNET_TOOL     (QUENNET_BANK set; the package importable)
"""
import ctypes
import random
import statistics
import subprocess
import sys
import threading
import time

import quennet

library, tool = sys.argv[1], sys.argv[2]
card_number = int(subprocess.run([tool, "sim", "add", "--loopback", "Python bench"], check=True,
                                 capture_output=True, text=True).stdout)
calls = ctypes.CDLL(library)
calls.RelInPortL.restype = ctypes.c_uint32
calls.RelInPortL.argtypes = [ctypes.c_int32, ctypes.c_uint32]
calls.RelOutPortL.restype = ctypes.c_uint32
calls.RelOutPortL.argtypes = [ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32]


def per_call_ns(call, count=20000, rounds=7):
    """The median over rounds of the time per call, in nanoseconds."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for _ in range(count):
            call()
        times.append((time.perf_counter_ns() - start) / count)
    return statistics.median(times)


def ctypes_get():  # the inputs and the outputs: what card.get() reads
    return calls.RelInPortL(card_number, 4), calls.RelInPortL(card_number, 0)


def ctypes_set():  # read, change output 5, write: what card.set(out5=True) does
    calls.RelOutPortL(card_number, 0, calls.RelInPortL(card_number, 0) | 0x20)


card = quennet.Card(card_number)
print("get_ns", per_call_ns(lambda: card.get("in3")))
print("get_all_ns", per_call_ns(card.get))
print("ctypes_get_ns", per_call_ns(ctypes_get))
print("set_ns", per_call_ns(lambda: card.set(out5=True)))
print("ctypes_set_ns", per_call_ns(ctypes_set))

# wait_edge at 1 ms: another thread flips input 0 through the bank 2 to 6 ms after the wait
# began; lateness is from just before that write to the edge's time stamp and to the return.
stamped, returned, missed = [], [], 0
level = 0
for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 500):
    level ^= 1
    written = []

    def flip(to=level):
        time.sleep(random.uniform(0.002, 0.006))
        written.append(time.monotonic())
        calls.RelOutPortL(card_number, 4, to)

    writer = threading.Thread(target=flip)
    writer.start()
    try:
        edge = card.wait_edge("in0", edge="both", timeout=0.5)
        back = time.monotonic()
        stamped.append((edge.monotonic - written[0]) * 1e3)
        returned.append((back - written[0]) * 1e3)
    except TimeoutError:
        missed += 1  # the write came before the wait's first reading
    writer.join()


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


for name, values in (("stamped", stamped), ("returned", returned)):
    print(f"wait_edge_{name}_ms_p50", f"{quantile(values, 0.5):.3f}")
    print(f"wait_edge_{name}_ms_p99", f"{quantile(values, 0.99):.3f}")
print("wait_edge_samples", len(stamped))
print("wait_edge_missed", missed)
