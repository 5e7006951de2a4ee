#!/usr/bin/python3
"""HTTPS certificate management in figures: full TLS handshakes a second
(openssl s_time -new) on the default identity, against a reference build
when one is given, in alternating rounds; the time of set-certificate
(check, atomic write, hand-over to the server); handshakes a second on an
installed EC P-256 certificate and on the default identity after a reset;
the service's RSS idle, after get-certificate over plain HTTP, after
installs and after handshakes.

Runs hallorn in the test sandbox (root, namespaces); build with
-DCMAKE_BUILD_TYPE=Release for figures.

    bench/certificate_bench.py [build/bin] [reference/bin]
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
from test_certificates import Pki  # noqa: E402

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
ROUNDS = 4
INSTALLS = 20


def start(sb, bin_dir):
    svc = sb.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sb.wait_port(80, process=svc, timeout=30)
    sb.wait_port(443, process=svc, timeout=30)
    return svc


def call(sb, method, path, token="", body=None):
    conn = sb.http(80)
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Authorization": token})
    reply = conn.getresponse()
    out = reply.status, json.loads(reply.read())
    conn.close()
    return out


def login(sb):
    return call(sb, "POST", "/api/login", "",
                {"username": "boss", "password": "pw"})[1]["data"]["token"]


def cpu_seconds(sb, svc) -> float:
    """User and system time the service has used."""
    fields = sb.read(f"/proc/{svc.pid}/stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # USER_HZ


def rate(sb, svc, seconds=3) -> tuple[float, float]:
    """Full handshakes a second, and the service's CPU time per handshake
    in microseconds (the steadier figure on a busy machine)."""
    cpu = cpu_seconds(sb, svc)
    got = sb.run(["openssl", "s_time", "-connect", "127.0.0.1:443", "-new",
                  "-time", str(seconds)], timeout=seconds + 30)
    cpu = cpu_seconds(sb, svc) - cpu
    for line in got.stdout.splitlines():
        words = line.split()
        if "real" in words and words[1:3] == ["connections", "in"]:
            count = int(words[0])
            return count / float(words[3]), cpu * 1e6 / max(count, 1)
    return 0.0, 0.0


def show(figures) -> str:
    return f"{figures[0]:.0f}/s, {figures[1]:.0f} µs CPU each"


def rss_kib(sb, svc) -> int:
    for line in sb.read(f"/proc/{svc.pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build" / "bin").resolve()
    reference = (pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2
                 else None)
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[b for b in (bin_dir, reference)
                                       if b]) as sb:
        sb.write("/etc/speaker.conf", CONF)
        pki = Pki(pathlib.Path(work) / "pki")
        ec_cert, ec_key = pki.server("ec", "ec:P-256")
        rsa_cert, rsa_key = pki.server("rsa", "rsa:2048")

        builds = [("this build", bin_dir)]
        if reference:
            builds.append(("reference", reference))
        default_rates = {name: [] for name, _ in builds}
        for round_number in range(ROUNDS):
            # ABBA order, so that a drift of the machine's load evens out.
            ordered = builds if round_number % 2 == 0 else builds[::-1]
            for name, directory in ordered:
                svc = start(sb, directory)
                default_rates[name].append(rate(sb, svc))
                svc.stop()

        svc = start(sb, bin_dir)
        idle = rss_kib(sb, svc)
        token = login(sb)
        after_login = rss_kib(sb, svc)
        call(sb, "GET", "/api/get-certificate", token)
        after_get = rss_kib(sb, svc)
        times = []
        for n in range(INSTALLS):
            cert, key = (ec_cert, ec_key) if n % 2 == 0 else (rsa_cert,
                                                               rsa_key)
            began = time.monotonic()
            status, body = call(sb, "POST", "/api/set-certificate", token,
                                {"certificate": cert, "private_key": key})
            times.append((time.monotonic() - began) * 1000)
            assert status == 200, body
        call(sb, "POST", "/api/set-certificate", token,
             {"certificate": ec_cert, "private_key": ec_key})
        after_installs = rss_kib(sb, svc)
        ec_rate = rate(sb, svc)
        after_ec = rss_kib(sb, svc)
        call(sb, "POST", "/api/reset-certificate", token)
        reset_rate = rate(sb, svc)
        after_reset = rss_kib(sb, svc)
        svc.stop()

        if reference:
            svc = start(sb, reference)
            ref_idle = rss_kib(sb, svc)
            rate(sb, svc)
            ref_after = rss_kib(sb, svc)
            svc.stop()

    print("full TLS handshakes on the default identity (RSA 2048), "
          f"{ROUNDS} alternating rounds of 3 s:")
    for name, runs in default_rates.items():
        print(f"  {name:10} median {statistics.median(r for r, _ in runs):.0f}"
              f"/s, {statistics.median(c for _, c in runs):.0f} µs CPU each "
              f"({'; '.join(show(r) for r in runs)})")
    print(f"set-certificate, {INSTALLS} installs (EC P-256 and RSA 2048 in "
          f"turn): median {statistics.median(times):.1f} ms, max "
          f"{max(times):.1f} ms")
    print(f"handshakes on an installed EC P-256 certificate: {show(ec_rate)}; "
          f"on the default identity after a reset: {show(reset_rate)}")
    print(f"RSS KiB: idle {idle}, after login {after_login}, after "
          f"get-certificate over HTTP "
          f"{after_get}, after {INSTALLS + 1} installs {after_installs}, "
          f"after EC handshakes {after_ec}, after reset and RSA handshakes "
          f"{after_reset}")
    if reference:
        print(f"reference RSS KiB: idle {ref_idle}, after RSA handshakes "
              f"{ref_after}")


if __name__ == "__main__":
    main()
