#!/usr/bin/python3
"""Paging the call detail records on a generated 100 MB record file: the
first page (the index is built), pages with the index in place, a later
page after 1,000 records were appended, and the service's RSS before and
its peak after; then a page of every record (limit=100000000), alone and
20 at once, with the service's peak RSS during each.

Runs hallorn in the test sandbox (root, namespaces); build with
-DCMAKE_BUILD_TYPE=Release for figures.

    bench/records_paging.py [build/bin] [megabytes]
"""
import json
import pathlib
import statistics
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402

CDR = "/userdata/cdr.csv"
CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
# Writes `count` records numbered from `first`, about 72 bytes each; every
# 100th has a quoted field with a comma and a line break.
GENERATOR = r"""
import sys
path, first, count, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(path, mode) as f:
    out = []
    for n in range(first, first + count):
        reason = '"hangup, then\nbye"' if n % 100 == 0 else "normal_clearing"
        out.append(f"2024-03-05,14:{n // 60 % 60:02d}:{n % 60:02d},sip,"
                   f"{1000 + n % 9000},{2000 + n % 7000},{n % 600},outgoing,"
                   f"answered,{reason}\n")
        if len(out) == 10000:
            f.write("".join(out))
            out = []
    f.write("".join(out))
"""


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build" / "bin").resolve()
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    records = megabytes * 1_000_000 // 72
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.stub_device_scripts()
        sb.write("/etc/speaker.conf", CONF)
        sb.write("/test/gen.py", GENERATOR)
        sb.run(["/usr/bin/python3", "/test/gen.py", CDR, "0", str(records),
                "w"], check=True, timeout=600)
        size = int(sb.run(["stat", "-c", "%s", CDR]).stdout)
        svc = sb.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
        sb.wait_port(80, process=svc, timeout=30)

        def call(path, body=None, token=None):
            conn = sb.http(80, timeout=600)
            headers = {"Authorization": token} if token else {}
            start = time.perf_counter()
            conn.request("POST" if body else "GET", path, body=body,
                         headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            took = time.perf_counter() - start
            conn.close()
            assert reply.status == 200, (reply.status, data[:200])
            return json.loads(data), took

        login, _ = call("/api/login", json.dumps({"username": "boss",
                                                   "password": "pw"}))
        token = login["data"]["token"]
        idle_kib = sandbox_mod.status_kib(svc, "VmRSS")

        def page(n, limit=10, repeat=1):
            times = []
            for _ in range(repeat):
                reply, took = call(f"/api/get-cdr?page={n}&limit={limit}",
                                   token=token)
                times.append(took)
            return reply["data"], statistics.median(times) * 1000

        later = records // 20  # with limit 10: the middle of the file
        data, first_ms = page(1)
        assert data["count"] == records, data["count"]
        _, warm_first_ms = page(1, repeat=20)
        _, warm_later_ms = page(later, repeat=20)
        start = time.perf_counter()
        sb.run(["sh", "-c", f"cat {CDR} >/dev/null"], check=True,
               timeout=600)
        cat_ms = (time.perf_counter() - start) * 1000

        sb.run(["/usr/bin/python3", "/test/gen.py", CDR, str(records),
                "1000", "a"], check=True)
        data, grown_later_ms = page(later)
        assert data["count"] == records + 1000, data["count"]
        _, grown_first_ms = page(1, repeat=20)
        peak_kib = sandbox_mod.status_kib(svc, "VmHWM")
        rss_kib = sandbox_mod.status_kib(svc, "VmRSS")

        def everything(sizes):
            conn = sb.http(80, timeout=600)
            conn.request("GET", "/api/get-cdr?page=1&limit=100000000",
                         headers={"Authorization": token})
            reply = conn.getresponse()
            size = 0
            while piece := reply.read(1 << 16):
                size += len(piece)
            conn.close()
            sizes.append((reply.status, size))

        def huge_pages(n):
            # The peak is measured from here on.
            sb.write(f"/proc/{svc.pid}/clear_refs", "5")
            sizes = []
            start = time.perf_counter()
            threads = [threading.Thread(target=everything, args=(sizes,))
                       for _ in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.perf_counter() - start
            assert len(sizes) == n and all(s == 200 for s, _ in sizes), sizes
            return (sizes[0][1], took,
                    sandbox_mod.status_kib(svc, "VmHWM"),
                    sandbox_mod.status_kib(svc, "VmRSS"))

        one = huge_pages(1)
        twenty = huge_pages(20)
        svc.stop()

        print(f"record file: {size / 1e6:.1f} MB, {records:,} records")
        print(f"first page, index built:            {first_ms:9.1f} ms")
        print(f"first page, index in place:         {warm_first_ms:9.2f} ms"
              " (median of 20)")
        print(f"page {later:,} (limit 10), index in place: "
              f"{warm_later_ms:9.2f} ms (median of 20)")
        print(f"page {later:,} after 1,000 appended records: "
              f"{grown_later_ms:9.2f} ms")
        print(f"first page after the append, then: {grown_first_ms:9.2f} ms"
              " (median of 20)")
        print(f"reference: cat of the whole file:   {cat_ms:9.1f} ms"
              " (from the page cache)")
        print(f"hallorn RSS: {idle_kib / 1024:.1f} MiB idle, "
              f"{rss_kib / 1024:.1f} MiB after, peak {peak_kib / 1024:.1f} "
              "MiB")
        for n, (size, took, peak, after) in ((1, one), (20, twenty)):
            print(f"{n:2d} page(s) of every record at once ({size / 1e6:.0f} "
                  f"MB each): {took:6.1f} s, peak RSS {peak / 1024:.1f} MiB, "
                  f"{after / 1024:.1f} MiB after")


if __name__ == "__main__":
    main()
