"""Programs the running service starts get nothing of it but standard
input, output and error: no listening socket, no ignored or blocked signal.
A slow /bin/sync that held the ports once kept a restarted service from
binding them."""
import json
import re
import signal
import time

from test_auth import login, request
from test_volume_api import wait_subscribed

PROBES = "/test/probes.jsonl"
# The shell reports the signal state it was started with (Python would
# ignore SIGPIPE itself), then Python lists the descriptors; the very first
# probe stays running for a minute, as a slow sync would.
PROBE_SH = """#!/bin/sh
export PROBE_SIGNALS="$(grep -E '^Sig(Blk|Ign)' /proc/$$/status)"
exec /usr/bin/python3 -I /test/probe.py "$0" "$@"
"""
PROBE_PY = """import json, os, sys, time
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        os.fstat(int(name))  # the listing's own descriptor is gone by now
        fds.append(int(name))
    except OSError:
        pass
signals = dict(line.split(":\\t") for line in
               os.environ["PROBE_SIGNALS"].splitlines())
with open(%r, "a") as out:
    out.write(json.dumps({"argv": sys.argv[1:], "fds": sorted(fds),
                          "signals": signals}) + "\\n")
try:
    os.close(os.open("/test/probe-slept", os.O_CREAT | os.O_EXCL))
except FileExistsError:
    sys.exit(0)
time.sleep(60)
""" % PROBES
CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
CLEAN = {"SigBlk": "0000000000000000", "SigIgn": "0000000000000000"}


def probes(sandbox):
    path = sandbox.host_path(PROBES)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def wait_probes(sandbox, program, count=1, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        got = [p for p in probes(sandbox) if p["argv"][0] == program]
        if len(got) >= count:
            return got
        assert time.monotonic() < deadline, probes(sandbox)
        time.sleep(0.05)


def spawn_service(sandbox, bin_dir):
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc


def test_programs_get_only_standard_descriptors(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub("/usr/bin/amixer")
    sandbox.write("/test/probe.py", PROBE_PY)
    for program in ("/bin/sync", "/etc/scripts/pa_mute.sh"):
        sandbox.write(program, PROBE_SH, mode=0o755)
    sandbox.write("/etc/speaker.conf", CONF)
    sandbox.write("/oem/etc/volctrl.conf",
                  '[volume]\nvolume_out=5\n[priority]\n'
                  'value={"mebers":[{"priority":1,"name":"SIP"}]}\n')
    svc = spawn_service(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")

    # A save runs /bin/sync from a request's thread, a starting audio source
    # pa_mute.sh from the arbitration's.
    assert request(sandbox, "POST", "/api/set-volume", "{}", token)[0] == 200
    wait_subscribed(sandbox, "volume-event-channel")
    sandbox.redis_cli("PUBLISH", "volume-event-channel",
                      '{"name":"SIP","action":"on"}')
    wait_probes(sandbox, "/bin/sync")
    wait_probes(sandbox, "/etc/scripts/pa_mute.sh")
    for probe in probes(sandbox):
        assert (probe["fds"], probe["signals"]) == ([0, 1, 2], CLEAN), probe

    # The first sync still runs; a new service binds the ports at once.
    assert sandbox.run(["pgrep", "-f", "/test/probe.py"]).returncode == 0
    svc.signal(signal.SIGKILL)
    svc.wait()
    svc = spawn_service(sandbox, bin_dir)
    assert request(sandbox, "GET", "/api/version", token=token)[0] == 200
    assert svc.poll() is None


def test_a_program_past_its_wait_neither_holds_nor_dies_with_a_stop(
        sandbox, bin_dir):
    sandbox.start_redis()
    # The master level's amixer runs on for a minute; the request answers
    # after its 5-second wait.
    sandbox.stub("/usr/bin/amixer", sleep=60)
    sandbox.write("/etc/speaker.conf", CONF)
    sandbox.write("/oem/etc/volctrl.conf", "[volume]\nvolume_in=-1\n")
    svc = spawn_service(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    start = time.monotonic()
    assert request(sandbox, "POST", "/api/set-volume", "{}", token)[0] == 200
    assert time.monotonic() - start < 30
    sandbox.wait_stub_calls("/usr/bin/amixer")

    svc.signal(signal.SIGTERM)
    stop = time.monotonic()
    assert svc.wait(10) == 0  # within the service's stop bound
    print(f"stopped in {time.monotonic() - stop:.3f}s")
    err = svc.stderr()
    assert "cmd.Wait(/usr/bin/amixer) still running at stop, no longer " \
        "watched" in err, err
    assert re.search(r'msg="?stopped', err), err
    # Left running, not killed.
    assert sandbox.run(["pgrep", "-f", "/usr/bin/amixer"]).returncode == 0
