#!/usr/bin/python3
"""What accounts cost the service: the login time (it runs the password
hash), and the resident memory fresh, with 64 live sessions and 32 API keys
each used once, and after 2,000 requests spread over them.

Runs hallorn in the test sandbox with the development configuration. Build
with -DCMAKE_BUILD_TYPE=Release for figures.

    bench/accounts_footprint.py [build-rel/bin]
"""
import json
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402


def rss_kb(sb, pid):
    for line in sb.read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def call(sb, method, path, body=None, token=None):
    conn = sb.http(80)
    headers = {"Authorization": token} if token else {}
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    assert reply.status == 200, (path, reply.status, data)
    return json.loads(data) if data.startswith(b"{") else None


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build" / "bin").resolve()
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.start_redis()
        sb.stub_device_scripts()
        for name in ("speaker.conf",):
            sb.write("/etc/" + name,
                     (ROOT / "docs" / "etc" / name).read_text())
        for name in ("volctrl.conf", "schedule.conf"):
            sb.write("/oem/etc/" + name,
                     (ROOT / "docs" / "etc" / name).read_text())
        svc = sb.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
        sb.wait_port(80, process=svc, timeout=30)
        call(sb, "GET", "/api/get-model-info")
        time.sleep(1)
        fresh = rss_kb(sb, svc.pid)
        # A stored password, as on a device in use: the login then runs the
        # PBKDF2 hash (the default password is compared as it is).
        first = call(sb, "POST", "/api/login",
                     {"username": "admin", "password": "admin"})
        call(sb, "POST", "/api/change-password",
             {"old_password": "", "new_password": "bench-pw"},
             first["data"]["token"])
        login = {"username": "admin", "password": "bench-pw"}
        times, tokens = [], []
        for _ in range(64):
            start = time.perf_counter()
            tokens.append(call(sb, "POST", "/api/login", login)["data"]["token"])
            times.append((time.perf_counter() - start) * 1000)
        keys = [call(sb, "POST", "/api/create-api-key",
                     {"name": f"k{i}", "role": "viewer"},
                     tokens[-1])["data"]["key"] for i in range(32)]
        for key in keys:
            call(sb, "GET", "/api/version", token=key)
        time.sleep(1)
        loaded = rss_kb(sb, svc.pid)
        credentials = tokens + keys
        for i in range(2000):
            call(sb, "GET", "/api/version", token=credentials[i % 96])
        time.sleep(1)
        after = rss_kb(sb, svc.pid)
        svc.stop()
    times.sort()
    print(f"login: median {statistics.median(times):.1f} ms, "
          f"p90 {times[int(len(times) * 0.9)]:.1f} ms over {len(times)}")
    print(f"RSS fresh {fresh} kB; with 64 sessions and 32 keys {loaded} kB "
          f"(+{loaded - fresh}); after 2,000 requests over them {after} kB")


if __name__ == "__main__":
    main()
