#!/usr/bin/python3
"""The service's memory and threads at idle, on a model without the screen
and on the screen model (PW84-R): RSS, PSS, private and shared memory from
/proc/<pid>/smaps_rollup, where the resident pages lie (the program, each
shared library, the fonts, heap and other anonymous memory, thread
stacks), and every thread with what it waits on.

Runs hallorn in the test sandbox (root, namespaces) with its own Redis, the
development configuration (docs/etc/) and the broadcast channel on, as
scripts/run.sh does; the screen model talks to a pseudo-terminal. Each model
is measured after its first start (which makes the token secret and the
default TLS identity) and after a restart that finds them stored, as a
device starts every day. Build with -DCMAKE_BUILD_TYPE=Release for figures.

    bench/idle_footprint.py [build-rel/bin] [seconds to settle]
"""
import collections
import os
import pathlib
import re
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
SCREEN = """
import os, pty
master, slave = pty.openpty()
os.symlink(os.ttyname(slave), "/dev/ttyS0")
while True:
    os.read(master, 4096)
"""


def conf(model):
    text = (ROOT / "docs" / "etc" / "speaker.conf").read_text()
    text = re.sub(r"(?m)^model=.*$", f"model={model}", text, count=1)
    return re.sub(r"(?m)^(\[broadcast-channel\][^\[]*?)^enable=.*$",
                  r"\1enable=yes", text)


def mappings(smaps):
    """(name, {field: kB}) per mapping of /proc/<pid>/smaps."""
    current = None
    for line in smaps.splitlines():
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$",
                        line)
        if head:
            if current:
                yield current
            current = (head.group(1) or "[anon]", {})
            continue
        field = re.match(r"^(\w+):\s+(\d+) kB$", line)
        if field and current:
            current[1][field.group(1)] = int(field.group(2))
    if current:
        yield current


def kind_of(name, program):
    if name == program:
        return "the program"
    if name.startswith("/usr/share/fonts") or name.startswith(
            "/usr/share/font"):
        return "fonts"
    if ".so" in name:
        return "library " + os.path.basename(name)
    if name.startswith("[stack"):
        return "main stack"
    if name in ("[heap]", "[anon]"):
        return "heap and anonymous"
    return name


def measure(sb, svc, program):
    pid = svc.pid
    rollup = {}
    for line in sb.read(f"/proc/{pid}/smaps_rollup").splitlines():
        m = re.match(r"^(\w+):\s+(\d+) kB$", line)
        if m:
            rollup[m.group(1)] = int(m.group(2))
    by_kind = collections.defaultdict(lambda: [0, 0, 0])
    for name, fields in mappings(sb.read(f"/proc/{pid}/smaps")):
        entry = by_kind[kind_of(name, program)]
        entry[0] += fields.get("Rss", 0)
        entry[1] += fields.get("Pss", 0)
        entry[2] += fields.get("Private_Clean", 0) + fields.get(
            "Private_Dirty", 0)
    threads = []
    for tid in sorted(sb.run(["ls", f"/proc/{pid}/task"]).stdout.split(),
                      key=int):
        comm = sb.read(f"/proc/{pid}/task/{tid}/comm").strip()
        wchan = sb.read(f"/proc/{pid}/task/{tid}/wchan").strip() or "-"
        threads.append((tid, comm, wchan))
    return rollup, by_kind, threads


def run(bin_dir, model, settle, restart):
    program = str(bin_dir / "hallorn")
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.start_redis()
        sb.stub_device_scripts()
        sb.write("/etc/speaker.conf", conf(model))
        for name in ("volctrl.conf", "schedule.conf"):
            sb.write("/oem/etc/" + name,
                     (ROOT / "docs" / "etc" / name).read_text())
        if model == "PW84-R":
            sb.run(["mkdir", "-p", "/usr/share/font"], check=True)
            for name in ("droidsans.ttf", "wqymicroheimono.ttf"):
                sb.run(["ln", "-s", FONT, "/usr/share/font/" + name],
                       check=True)
            sb.spawn(["/usr/bin/python3", "-c", SCREEN], name="screen")
            deadline = time.monotonic() + 10
            while not sb.exists("/dev/ttyS0"):
                assert time.monotonic() < deadline
                time.sleep(0.02)
        command = [program, "-configPath", "/etc/", "-embedStatic"]
        svc = sb.spawn(command)
        sb.wait_port(80, process=svc, timeout=30)
        if restart:
            svc.stop()
            svc = sb.spawn(command)
            sb.wait_port(80, process=svc, timeout=30)
        # A few requests, as a browser opening the front end would make.
        for path in ("/", "/api/get-model-info", "/api/logo"):
            conn = sb.http(80)
            conn.request("GET", path)
            conn.getresponse().read(1 << 20)
            conn.close()
        time.sleep(settle)
        rollup, by_kind, threads = measure(sb, svc, program)
        svc.stop()
    return rollup, by_kind, threads


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build-rel" / "bin").resolve()
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    for model, restart in (("X1", False), ("X1", True), ("PW84-R", False),
                           ("PW84-R", True)):
        rollup, by_kind, threads = run(bin_dir, model, settle, restart)
        private = rollup.get("Private_Clean", 0) + rollup.get(
            "Private_Dirty", 0)
        start = "restart" if restart else "first start"
        print(f"model {model}, {start}: RSS {rollup['Rss'] / 1024:.2f} MiB, "
              f"PSS {rollup['Pss'] / 1024:.2f} MiB, private "
              f"{private / 1024:.2f} MiB (dirty "
              f"{rollup.get('Private_Dirty', 0) / 1024:.2f}), anonymous "
              f"{rollup.get('Anonymous', 0) / 1024:.2f} MiB, "
              f"{len(threads)} threads")
        print("  resident by mapping (RSS / PSS / private, KiB):")
        for kind, (rss, pss, priv) in sorted(by_kind.items(),
                                             key=lambda kv: -kv[1][0]):
            if rss:
                print(f"    {rss:6d} {pss:6d} {priv:6d}  {kind}")
        print("  threads (name: waits in):")
        for tid, comm, wchan in threads:
            print(f"    {tid:>6} {comm:<16} {wchan}")


if __name__ == "__main__":
    main()
