#!/usr/bin/env python3
"""What an 8-byte read costs from Python through the kx_client package, beside the C++ client.

    KX_CLIENT_LIBRARY=build/dev/client/libkx_client.so.1 PYTHONPATH=python/src \\
        python3 bench/python_read_bench.py [--cpp build/dev/bench/kx_host_bench] [--rounds N]

Reads this process's own memory: one read per round trip, with and without polling for replies,
as read_memory_into() into a buffer and as read_memory() returning bytes; and 10,000 reads
pipelined with read_many(), 64 in flight, with the requests built once (ReadRequests) and built
from a list of tuples each time. With --cpp, each round also runs kx_host_bench --reads once,
so that the C++ client's figures come from the same minutes of a busy machine. Medians of N
rounds (default 7), in microseconds per read.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import re
import statistics
import subprocess
import time
from collections.abc import Callable

import kx_client

SINGLE_READS = 20000
PIPELINED_READS = 10000


def per_read(reads: int, run: Callable[[], object]) -> tuple[float, float]:
    """Microseconds per read: wall-clock time, and this process's CPU time (the host's side of
    the work; the helper's is its own)."""
    wall, cpu = time.perf_counter(), time.process_time()
    run()
    return (time.perf_counter() - wall) * 1e6 / reads, (time.process_time() - cpu) * 1e6 / reads


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cpp", help="kx_host_bench, for the C++ client's figures beside")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    pid = os.getpid()
    source = ctypes.c_uint64(0x0123456789ABCDEF)
    address = ctypes.addressof(source)
    buffer = bytearray(8)
    requests = kx_client.ReadRequests.same_length(pid, [address] * PIPELINED_READS, 8)
    triples = [(pid, address, 8)] * PIPELINED_READS
    into = bytearray(requests.total_length)

    plain = kx_client.start(launcher=None)
    polled = kx_client.start(launcher=None, poll_for_replies=True)

    def one_at_a_time(helper: kx_client.Helper) -> None:
        read = helper.read_memory_into
        for _ in range(SINGLE_READS):
            read(pid, address, buffer)

    def as_bytes() -> None:
        read = plain.read_memory
        for _ in range(SINGLE_READS):
            read(pid, address, 8)

    contenders: dict[str, Callable[[], tuple[float, float]]] = {
        "one at a time, read_memory_into": lambda: per_read(
            SINGLE_READS, lambda: one_at_a_time(plain)
        ),
        "one at a time, polling for replies": lambda: per_read(
            SINGLE_READS, lambda: one_at_a_time(polled)
        ),
        "one at a time, read_memory (bytes)": lambda: per_read(SINGLE_READS, as_bytes),
        "pipelined, 64 in flight, ReadRequests": lambda: per_read(
            PIPELINED_READS, lambda: plain.read_many(requests, into)
        ),
        "pipelined, requests from tuples": lambda: per_read(
            PIPELINED_READS, lambda: plain.read_many(triples, into)
        ),
    }
    figures: dict[str, list[tuple[float, float]]] = {name: [] for name in contenders}
    cpp: dict[str, list[tuple[float, float]]] = {}
    for _ in range(args.rounds):
        for name, run in contenders.items():
            figures[name].append(run())
        if args.cpp:
            shown = subprocess.run(
                [args.cpp, "--reads", "--rounds", "1"], capture_output=True, text=True, check=True
            ).stdout
            for line in shown.splitlines():
                found = re.match(r"\s+(\S.*?)\s+([\d.]+)\s+([\d.]+)\s+per read", line)
                if found:
                    figure = (float(found.group(2)), float(found.group(3)))
                    cpp.setdefault(found.group(1), []).append(figure)
    plain.close()
    polled.close()
    assert buffer == source.value.to_bytes(8, "little")

    def show(name: str, values: list[tuple[float, float]]) -> None:
        wall = statistics.median(v[0] for v in values)
        cpu = statistics.median(v[1] for v in values)
        print(f"  {name:<40} {wall:10.3f} {cpu:10.3f}  per read")

    print(f"8-byte reads of this process, median of {args.rounds} rounds:")
    print(f"  {'Python (kx_client over libkx_client.so.1)':<40} {'wall us':>10} {'host CPU us':>10}")
    for name, values in figures.items():
        show(name, values)
    if cpp:
        print("  C++ client (kx_host_bench, in the same rounds)")
        for name, values in cpp.items():
            show(name, values)


if __name__ == "__main__":
    main()
