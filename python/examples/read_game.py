"""Finds the game (or takes its pid), and prints the first bytes of its first memory region."""

import sys

import kx_client

with kx_client.start() as helper:
    scan = helper.find_processes()
    if len(sys.argv) < 2 and not scan.pids:
        sys.exit(f"no game running among {scan.scanned} processes")
    pid = int(sys.argv[1]) if len(sys.argv) > 1 else scan.pids[0]
    region = helper.list_regions(pid)[0]
    data = helper.read_memory(pid, region.start, 32)
    print(f"process {pid}, prefix {helper.get_wine_prefix(pid)}")
    print(f"{region.start:#x}: {data.hex(' ')}")
