#!/usr/bin/python3
"""Latency of the broadcast channel: from a FixedVolume datagram leaving the
sender to the amixer stub starting, over 1,000 packets (target p99 < 5 ms).

Runs hallorn in the test sandbox (root, namespaces). The stub is a small C
program (a shell script when no compiler is found) that writes its volume
argument into a FIFO read here as its first act; packets are sent one at a
time, each after the previous one reached amixer. Most of the figure is the
machine's cost of starting a process; the load average is printed with it.

    bench/broadcast_latency.py [build/bin] [count]
"""
import os
import pathlib
import socket
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402
from test_broadcast import packet  # noqa: E402

GROUP, PORT = "239.255.100.1", 8301


STUB_C = r"""
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int fd = open("/test/amixer.fifo", O_WRONLY);
  const char* v = argc > 4 ? argv[4] : "";
  write(fd, v, strlen(v));
  write(fd, "\n", 1);
  return 0;
}
"""


def install_stub(sb, work):
    cc = shutil.which("cc")
    if cc:
        src = pathlib.Path(work) / "amixer.c"
        src.write_text(STUB_C)
        out = pathlib.Path(work) / "amixer"
        subprocess.run([cc, "-O2", "-o", out, src], check=True)
        sb.write("/usr/bin/amixer", out.read_bytes(), mode=0o755)
        return "C program"
    sb.write("/usr/bin/amixer",
             "#!/bin/sh\necho \"$4\" > /test/amixer.fifo\n", mode=0o755)
    return "shell script"


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           "build/bin").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    reason = sandbox_mod.unavailable_reason()
    if reason:
        sys.exit(f"no sandbox: {reason}")
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.start_redis()
        fifo = sb.host_path("/test/amixer.fifo")
        os.mkfifo(fifo, 0o666)
        reader = os.open(fifo, os.O_RDWR)  # keeps the FIFO open for writers
        kind = install_stub(sb, work)
        sb.write("/etc/speaker.conf",
                 "[system]\nmodel=X1\n[broadcast-channel]\nenable=yes\n")
        svc = sb.spawn([bin_dir / "hallorn", "-configPath", "/etc/"])
        svc.wait_for(r"Listening on 239\.255\.100\.1:8301")
        sender = sb.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                          socket.inet_aton("127.0.0.1"))
        times = []
        for i in range(1, count + 1):
            data = packet(i, 5, i % 101)
            start = time.perf_counter_ns()
            sender.sendto(data, (GROUP, PORT))
            got = b""
            while not got.endswith(b"\n"):
                got += os.read(reader, 64)
            times.append((time.perf_counter_ns() - start) / 1e6)
            assert got == f"{i % 101}\n".encode(), got
        svc.stop()
    times.sort()
    p99 = times[int(len(times) * 0.99) - 1]
    print(f"stub: {kind}; load average {os.getloadavg()[0]:.2f} "
          f"on {os.cpu_count()} cores")
    print(f"packets {len(times)}: median {statistics.median(times):.3f} ms, "
          f"p99 {p99:.3f} ms, max {times[-1]:.3f} ms (target p99 < 5 ms)")


if __name__ == "__main__":
    main()
