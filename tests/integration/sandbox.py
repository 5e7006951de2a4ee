"""A private device for black-box tests: mount, network and pid namespaces.

How it works
------------
`Sandbox` starts ``unshare --mount --net --pid --fork --kill-child`` running
this very file as its agent.  Before anything else the agent builds the
device's file system and network in the new namespaces:

* a tmpfs scratch area (mounted on ``<workdir>/.scratch``, an empty directory
  on the host) holding the upper and work directories of an overlay whose
  lower directory is the host's ``/``: programs see the machine's /usr, /etc
  and the build tree, and every write lands in the tmpfs;
* inside the overlay: a fresh proc (the new pid namespace), a fresh sysfs (it
  shows the private network devices, not the host's), a tmpfs /dev with bound
  null, zero, full, random, urandom and tty plus a private devpts instance
  (so a test may create /dev/ttyS0 or other nodes without touching the
  host's /dev), and empty tmpfs file systems on /tmp, /run, /oem and
  /userdata; /etc/scripts and /oem/etc exist and are empty;
* the test's work directory bound on ``/test`` (stub logs and the output of
  background programs live there, readable from the host while the sandbox
  runs and after), plus optional extra binds at their host paths (the build's
  bin directory);
* ``lo`` up with multicast, and the route ``224.0.0.0/4 dev lo src
  127.0.0.1`` so multicast groups are joined and sent on loopback.

It then chroots into the overlay and forks: pid 1 only reaps orphans, pid 2
serves the host's requests (run, spawn, wait, signal, read, write), one JSON
object per line on its standard input and output.  Closing the sandbox
closes that pipe; the agent kills its programs and exits, pid 1 follows and
the kernel kills whatever is left in the pid namespace.  The mounts exist
only in the private mount namespace (unshare makes it private), so they go
away with the last process.  If the test process itself dies, unshare's
``--kill-child`` and the pipe's end do the same.

Sockets from the test: `Sandbox.socket` creates a Python socket in the
sandbox's network namespace (``setns`` through ctypes on a short-lived
thread; only the thread changes namespace, the socket keeps it).  Such
sockets connect to the programs' ports on 127.0.0.1 (HTTP with
`Sandbox.http`, Redis with `Sandbox.redis`) and send multicast.  Clients such
as curl can also run inside with `Sandbox.run`.

Use (the `sandbox` fixture of conftest.py gives a started one)::

    def test_something(sandbox, bin_dir):
        sandbox.start_redis()
        sandbox.stub_device_scripts()            # recorders in /etc/scripts
        sandbox.stub("/etc/scripts/getsubmask.sh", stdout="255.255.255.0\n")
        sandbox.write("/etc/speaker.conf", "[system]\nmodel=PW84-R\n")
        svc = sandbox.spawn([bin_dir / "hallorn", "-configPath", "/etc/"])
        sandbox.wait_port(80, process=svc)
        got = sandbox.run(["curl", "-s", "http://127.0.0.1/api/..."])
        conn = sandbox.http(80)                  # or http.client from here
        sandbox.wait_stub_calls("/etc/scripts/watch.sh", 2)  # [["stop"], ...]
        sandbox.redis_cli("LRANGE", "api-channel", "0", "-1")
        svc.stop()
        assert "level=error" not in svc.stderr()
"""
from __future__ import annotations

import base64
import ctypes
import http.client
import json
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

INSIDE_WORKDIR = "/test"
STUB_LOG = INSIDE_WORKDIR + "/stub-calls.jsonl"
DEFAULT_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
}
# Scripts the service runs under /etc/scripts, and the tools that act on the
# device; `Sandbox.stub_device_scripts` replaces all of them with recorders.
DEVICE_SCRIPTS = (
    "watch.sh", "shell_action.sh", "config_store.sh", "settime.sh",
    "set_mac.sh", "getsubmask.sh", "action.sh", "upgrade.sh",
    "onvif_upgrade.sh", "webpid.sh", "conf_handle.sh", "tcpdump.sh",
    "pa_mute.sh", "set_volume.sh",
)
DEVICE_TOOLS = ("/usr/bin/amixer", "/usr/bin/mpg123", "/sbin/reboot")
CLONE_NEWNET = 0x40000000


class SandboxError(RuntimeError):
    pass


def unavailable_reason() -> str | None:
    """Why sandboxes cannot run on this machine, or None when they can."""
    if os.geteuid() != 0:
        return "the namespace sandbox needs root"
    for tool in ("unshare", "mount", "ip", "chroot"):
        if shutil.which(tool) is None:
            return f"the namespace sandbox needs {tool} (util-linux, iproute2)"
    try:
        probe = subprocess.run(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
             "true"], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare does not work here: {e}"
    if probe.returncode != 0:
        return f"unshare does not work here: {probe.stderr.strip()}"
    return None


# --------------------------------------------------------------------------
# Host side


class Process:
    """A program running in the background inside the sandbox."""

    def __init__(self, sb: "Sandbox", pid: int, argv, name: str,
                 stdout_path: pathlib.Path, stderr_path: pathlib.Path):
        self._sb = sb
        self.pid = pid  # inside the pid namespace
        self.argv = list(argv)
        self.name = name
        self.stdout_path = stdout_path  # host paths of the captured output
        self.stderr_path = stderr_path
        self.returncode: int | None = None

    def __repr__(self):
        return f"<Process {self.name} pid={self.pid} rc={self.returncode}>"

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def poll(self) -> int | None:
        return self.wait(0, raise_on_timeout=False)

    def wait(self, timeout: float = 10, raise_on_timeout: bool = True):
        """Exit status (negative for a signal), TimeoutExpired if running."""
        if self.returncode is None:
            reply = self._sb._call("wait", timeout + 10, pid=self.pid,
                                   timeout=timeout)
            self.returncode = reply["rc"]
        if self.returncode is None and raise_on_timeout:
            raise subprocess.TimeoutExpired(self.argv, timeout,
                                            self.stdout(), self.stderr())
        return self.returncode

    def signal(self, sig: int = signal.SIGTERM, group: bool = False):
        if self.returncode is None:
            self._sb._call("signal", 10, pid=self.pid, sig=int(sig),
                           group=group)

    def stop(self, timeout: float = 5) -> int:
        """SIGTERM, then SIGKILL if it has not ended within timeout."""
        if self.poll() is None:
            self.signal(signal.SIGTERM)
            if self.wait(timeout, raise_on_timeout=False) is None:
                self.signal(signal.SIGKILL, group=True)
                self.wait(10)
        return self.returncode

    def wait_for(self, pattern: str, stream: str = "stderr",
                 timeout: float = 10) -> re.Match:
        """Waits until the regular expression appears in the output."""
        path = self.stderr_path if stream == "stderr" else self.stdout_path
        deadline = time.monotonic() + timeout
        while True:
            text = path.read_text(errors="replace")
            m = re.search(pattern, text)
            if m:
                return m
            exited = self.poll() is not None
            if exited or time.monotonic() > deadline:
                state = (f"exited with {self.returncode}" if exited
                         else f"still running after {timeout}s")
                raise AssertionError(
                    f"{self.name}: {pattern!r} not in its {stream}; {state}; "
                    f"{stream}:\n{text[-4000:]}")
            time.sleep(0.05)


class Sandbox:
    """A private device; use as a context manager.

    workdir: a host directory owned by the test (bound on /test inside).
    binds: host paths bound read-only at the same path inside.
    rw_binds: host paths bound writable at the same path inside.
    """

    def __init__(self, workdir, binds=(), start_timeout: float = 20,
                 rw_binds=()):
        self.workdir = pathlib.Path(workdir).resolve()
        self.binds = [str(pathlib.Path(b).resolve()) for b in binds]
        self.rw_binds = [[str(pathlib.Path(b).resolve())] * 2
                         for b in rw_binds]
        self.start_timeout = start_timeout
        self._proc: subprocess.Popen | None = None
        self._netns_fd: int | None = None
        self._lock = threading.Lock()
        self._pending: dict[int, list] = {}
        self._next_id = 1
        self._dead: str | None = None
        self._spawned: list[Process] = []
        self._names: dict[str, int] = {}
        self._stray: list[str] = []
        # An api_description.ReplyCheck: JSON replies read through
        # `http` connections are validated against the API description.
        self.reply_check = None

    # -- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        (self.workdir / "logs").mkdir(parents=True, exist_ok=True)
        (self.workdir / ".scratch").mkdir(exist_ok=True)
        config = {"workdir": str(self.workdir), "binds": self.binds,
                  "rw_binds": self.rw_binds}
        self._agent_log = self.workdir / "logs" / "sandbox-agent.log"
        with open(self._agent_log, "wb") as err:
            self._proc = subprocess.Popen(
                ["unshare", "--mount", "--net", "--pid", "--fork",
                 "--kill-child", "--", "/usr/bin/python3", "-I",
                 os.path.abspath(__file__), json.dumps(config)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                cwd="/", env=dict(DEFAULT_ENV), start_new_session=True)
        ready = threading.Event()
        self._pending[0] = [ready, None]
        self._reader = threading.Thread(target=self._read_replies,
                                        name="sandbox-reader", daemon=True)
        self._reader.start()
        try:
            if not ready.wait(self.start_timeout):
                raise SandboxError(
                    f"sandbox not ready in {self.start_timeout}s"
                    + self._diagnostics())
            reply = self._pending.pop(0)[1]
            if reply is None or "error" in reply:
                detail = (reply or {}).get("error", "agent ended")
                raise SandboxError(f"sandbox set-up failed: {detail}"
                                   + self._diagnostics())
            # unshare itself holds the new network namespace.
            self._netns_fd = os.open(f"/proc/{self._proc.pid}/ns/net",
                                     os.O_RDONLY)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self._proc is None:
            return
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            self._proc.kill()  # --kill-child takes the namespace with it
            self._proc.wait(10)
        self._reader.join(5)
        self._proc.stdout.close()
        if self._netns_fd is not None:
            os.close(self._netns_fd)
            self._netns_fd = None
        self._proc = None

    def _diagnostics(self) -> str:
        try:
            log = self._agent_log.read_text(errors="replace")
        except OSError:
            log = ""
        text = log + "".join(self._stray)
        return f"\nagent output:\n{text[-4000:]}" if text else ""

    # -- agent protocol

    def _read_replies(self):
        for line in self._proc.stdout:
            try:
                reply = json.loads(line)
            except ValueError:
                self._stray.append(line.decode(errors="replace"))
                continue
            with self._lock:
                slot = self._pending.get(reply.get("id"))
            if slot is not None:
                slot[1] = reply
                slot[0].set()
        with self._lock:
            self._dead = "sandbox agent ended"
            for slot in self._pending.values():
                slot[0].set()

    def _call(self, op: str, wait: float, **args) -> dict:
        with self._lock:
            if self._dead or self._proc is None:
                raise SandboxError(f"{op}: sandbox is not running"
                                   + self._diagnostics())
            rid = self._next_id
            self._next_id += 1
            slot = self._pending[rid] = [threading.Event(), None]
            line = json.dumps({"id": rid, "op": op, **args}) + "\n"
            try:
                self._proc.stdin.write(line.encode())
                self._proc.stdin.flush()
            except OSError as e:
                self._pending.pop(rid)
                raise SandboxError(f"{op}: agent gone: {e}") from e
        answered = slot[0].wait(wait)
        with self._lock:
            self._pending.pop(rid, None)
        reply = slot[1]
        if reply is None:
            why = f"no answer in {wait}s" if not answered else "agent ended"
            raise SandboxError(f"{op}: {why}" + self._diagnostics())
        if "error" in reply:
            if reply.get("errno"):
                raise OSError(reply["errno"], reply["error"],
                              reply.get("path"))
            raise SandboxError(f"{op}: {reply['error']}")
        return reply

    # -- files

    def host_path(self, inside_path) -> pathlib.Path:
        """Host path of a path under /test inside."""
        rel = os.path.relpath(str(inside_path), INSIDE_WORKDIR)
        if rel.startswith(".."):
            raise ValueError(f"{inside_path} is not under {INSIDE_WORKDIR}")
        return self.workdir / rel

    def write(self, path, data, mode: int | None = None, append=False):
        """Writes a file inside (parents created), str as UTF-8."""
        if isinstance(data, str):
            data = data.encode()
        self._call("write", 30, path=str(path), mode=mode, append=append,
                   data=base64.b64encode(data).decode())

    def read(self, path, text: bool = True):
        reply = self._call("read", 30, path=str(path))
        data = base64.b64decode(reply["data"])
        return data.decode(errors="surrogateescape") if text else data

    def exists(self, path) -> bool:
        return self._call("exists", 30, path=str(path))["exists"]

    def remove(self, path):
        self._call("remove", 30, path=str(path))

    # -- programs

    def run(self, argv, input=None, timeout: float = 30, env=None, cwd="/",
            check=False, text=True) -> subprocess.CompletedProcess:
        """Runs a program inside and waits for it, like subprocess.run."""
        argv = [str(a) for a in argv]
        if isinstance(input, str):
            input = input.encode()
        reply = self._call(
            "run", timeout + 15, argv=argv, env=self._env(env), cwd=str(cwd),
            timeout=timeout,
            input=None if input is None else base64.b64encode(input).decode())
        out = base64.b64decode(reply["out"])
        err = base64.b64decode(reply["err"])
        if text:
            out = out.decode(errors="surrogateescape")
            err = err.decode(errors="surrogateescape")
        if reply["timed_out"]:
            raise subprocess.TimeoutExpired(argv, timeout, out, err)
        done = subprocess.CompletedProcess(argv, reply["rc"], out, err)
        if check:
            done.check_returncode()
        return done

    def sh(self, script: str, **kw) -> subprocess.CompletedProcess:
        return self.run(["/bin/sh", "-c", script], **kw)

    def spawn(self, argv, name: str | None = None, env=None,
              cwd="/") -> Process:
        """Starts a program in the background, output to /test/logs."""
        argv = [str(a) for a in argv]
        base = name or os.path.basename(argv[0])
        n = self._names[base] = self._names.get(base, 0) + 1
        label = base if n == 1 else f"{base}.{n}"
        out = f"{INSIDE_WORKDIR}/logs/{label}.out"
        err = f"{INSIDE_WORKDIR}/logs/{label}.err"
        reply = self._call("spawn", 30, argv=argv, env=self._env(env),
                           cwd=str(cwd), out=out, err=err)
        proc = Process(self, reply["pid"], argv, label, self.host_path(out),
                       self.host_path(err))
        self._spawned.append(proc)
        return proc

    @staticmethod
    def _env(extra):
        env = dict(DEFAULT_ENV)
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    # -- stubs

    def stub(self, path, stdout="", stderr="", exit: int = 0,
             sleep: float = 0):
        """Installs an executable at path that records its arguments.

        Each call appends {"path", "args"} as one JSON line to the stub log
        before it sleeps, prints and exits with the given status.
        """
        def as_bytes(v):
            return v.encode() if isinstance(v, str) else bytes(v)
        script = STUB_TEMPLATE.format(
            path=repr(str(path)), log=repr(STUB_LOG),
            sleep=repr(float(sleep)), out=repr(as_bytes(stdout)),
            err=repr(as_bytes(stderr)), code=int(exit))
        self.write(path, script, mode=0o755)

    def stub_device_scripts(self):
        """Silent recorders for every device script and device tool."""
        for name in DEVICE_SCRIPTS:
            self.stub("/etc/scripts/" + name)
        for path in DEVICE_TOOLS:
            self.stub(path)

    def stub_calls(self, path=None) -> list:
        """Recorded calls: argument lists of one stub, or (path, args)."""
        log = self.host_path(STUB_LOG)
        if not log.exists():
            return []
        calls = [json.loads(line) for line in
                 log.read_text(errors="surrogateescape").splitlines()]
        if path is None:
            return [(c["path"], c["args"]) for c in calls]
        return [c["args"] for c in calls if c["path"] == str(path)]

    def stub_log(self) -> list[dict]:
        """Every recorded call in order: {"path", "args", "cwd"}."""
        log = self.host_path(STUB_LOG)
        if not log.exists():
            return []
        return [json.loads(line) for line in
                log.read_text(errors="surrogateescape").splitlines()]

    def wait_stub_calls(self, path, count: int = 1,
                        timeout: float = 10) -> list:
        """Waits until the stub at path was called at least count times."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.stub_calls(path)
            if len(calls) >= count:
                return calls
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"{path}: {len(calls)} calls after {timeout}s, wanted "
                    f"{count}; all calls: {self.stub_calls()}")
            time.sleep(0.05)

    # -- network

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM,
               proto=0) -> socket.socket:
        """A socket of the sandbox's network namespace."""
        result = {}

        def inside():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.setns(self._netns_fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, "setns: " + os.strerror(e))
                result["sock"] = socket.socket(family, type, proto)
            except BaseException as e:  # handed to the caller
                result["error"] = e

        if self._netns_fd is None:
            raise SandboxError("sandbox is not running")
        t = threading.Thread(target=inside, name="sandbox-netns")
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["sock"]

    def connect(self, port: int, host="127.0.0.1", timeout: float = 10,
                source: str | None = None) -> socket.socket:
        """TCP connection to host:port inside, optionally from a source."""
        s = self.socket()
        try:
            s.settimeout(timeout)
            if source:
                s.bind((source, 0))
            s.connect((host, port))
        except BaseException:
            s.close()
            raise
        return s

    def wait_port(self, port: int, host="127.0.0.1", timeout: float = 10,
                  process: Process | None = None):
        """Waits until something accepts TCP connections on host:port."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.connect(port, host, timeout=1).close()
                return
            except OSError as e:
                if process is not None and process.poll() is not None:
                    raise AssertionError(
                        f"{process.name} exited with {process.returncode} "
                        f"before listening on {port}:\n"
                        f"{process.stderr()[-4000:]}") from e
                if time.monotonic() > deadline:
                    raise AssertionError(
                        f"nothing listens on {host}:{port} after {timeout}s: "
                        f"{e}") from e
                time.sleep(0.05)

    def http(self, port: int = 80, host="127.0.0.1", timeout: float = 10,
             source: str | None = None, tls: bool = False):
        """An http.client connection (HTTPS without checks when tls)."""
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection(host, port, timeout=timeout,
                                               context=ctx)
        else:
            conn = http.client.HTTPConnection(host, port, timeout=timeout)
        conn._create_connection = (  # the socket must come from inside
            lambda addr, t=timeout, src=None: self.connect(
                addr[1], addr[0], t if isinstance(t, (int, float)) else
                timeout, source))
        if self.reply_check is not None:
            self.reply_check.watch(conn)
        return conn

    def add_interface(self, address: str = "10.99.0.2/24",
                      name: str = "eth0", mac: str | None = None):
        """A second interface with an address, up (dummy, or a veth pair
        where the kernel has no dummy driver)."""
        made = self.run(["ip", "link", "add", name, "type", "dummy"])
        if made.returncode != 0:
            # The peer end goes to a namespace of its own so that the
            # device sees only its interface, with carrier.
            peer = name[:10] + "-peer"
            self.run(["ip", "link", "add", name, "type", "veth", "peer",
                      "name", peer], check=True)
            holder = self.spawn(["unshare", "--net", "sleep", "infinity"],
                                name="netns-" + name)
            mine = self.run(["readlink", "/proc/self/ns/net"]).stdout
            deadline = time.monotonic() + 10
            while self.run(["readlink", f"/proc/{holder.pid}/ns/net"]
                           ).stdout in (mine, ""):
                if time.monotonic() > deadline:
                    raise SandboxError("no namespace for the veth peer")
                time.sleep(0.02)
            self.run(["ip", "link", "set", peer, "netns", str(holder.pid)],
                     check=True)
            self.run(["nsenter", "-t", str(holder.pid), "-n", "ip", "link",
                      "set", peer, "up"], check=True)
        if mac:
            self.run(["ip", "link", "set", name, "address", mac], check=True)
        self.run(["ip", "addr", "add", address, "dev", name], check=True)
        self.run(["ip", "link", "set", name, "up"], check=True)

    def multicast_receiver(self, group: str, port: int,
                           interface: str = "127.0.0.1",
                           timeout: float = 5) -> socket.socket:
        """A UDP socket inside bound to port and joined to group."""
        s = self.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((group, port))
        mreq = socket.inet_aton(group) + socket.inet_aton(interface)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.settimeout(timeout)
        return s

    def send_multicast(self, group: str, port: int, data: bytes,
                       interface: str = "127.0.0.1", ttl: int = 1,
                       source_port: int = 0):
        """Sends one datagram to group:port from inside."""
        with self.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                         socket.inet_aton(interface))
            s.bind((interface, source_port))
            s.sendto(data, (group, port))

    # -- redis

    def start_redis(self, port: int = 6379, timeout: float = 10) -> Process:
        """A fresh Redis server on 127.0.0.1:port, without persistence."""
        self.run(["mkdir", "-p", "/run/redis"], check=True)
        proc = self.spawn(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(port),
             "--save", "", "--appendonly", "no", "--dir", "/run/redis",
             "--daemonize", "no", "--protected-mode", "no"],
            name="redis")
        self.wait_port(port, timeout=timeout, process=proc)
        return proc

    def redis_cli(self, *args, port: int = 6379) -> str:
        """redis-cli run inside; its output without the last line feed."""
        done = self.run(["redis-cli", "-p", str(port), *map(str, args)],
                        check=True)
        return done.stdout.removesuffix("\n")

    def redis(self, port: int = 6379, timeout: float = 10) -> "RedisClient":
        """A small binary-safe Redis client connected from inside."""
        return RedisClient(self.connect(port, timeout=timeout))


STUB_TEMPLATE = """#!/usr/bin/python3 -I
import json, os, sys, time
line = json.dumps({{"path": {path}, "args": sys.argv[1:],
                   "cwd": os.getcwd()}}) + "\\n"
fd = os.open({log}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
os.write(fd, line.encode("utf-8", "surrogateescape"))
os.close(fd)
time.sleep({sleep})
sys.stdout.buffer.write({out})
sys.stderr.buffer.write({err})
sys.exit({code})
"""


class RedisError(Exception):
    pass


class RedisClient:
    """Commands and subscriptions over RESP; bulk strings come back as str
    (bytes that are not UTF-8 as surrogate escapes)."""

    def __init__(self, sock: socket.socket):
        self._sock = sock
        self._buf = bytearray()

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, *args):
        self._send(args)
        return self._read()

    def subscribe(self, *channels):
        self._send(("SUBSCRIBE", *channels))
        for _ in channels:
            self._read()

    def next_message(self, timeout: float = 5):
        """(channel, message) of the next published message, or None."""
        deadline = time.monotonic() + timeout
        while True:
            if not self._buf:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self._sock], [], [],
                                                  left)[0]:
                    return None
            reply = self._read()
            if isinstance(reply, list) and reply and reply[0] == "message":
                return reply[1], reply[2]

    def _send(self, args):
        parts = [b"*%d\r\n" % len(args)]
        for a in args:
            b = a if isinstance(a, bytes) else str(a).encode()
            parts += [b"$%d\r\n" % len(b), b, b"\r\n"]
        self._sock.sendall(b"".join(parts))

    def _fill(self):
        data = self._sock.recv(65536)
        if not data:
            raise ConnectionError("redis closed the connection")
        self._buf += data

    def _line(self) -> bytes:
        while (i := self._buf.find(b"\r\n")) < 0:
            self._fill()
        line = bytes(self._buf[:i])
        del self._buf[:i + 2]
        return line

    def _exact(self, n: int) -> bytes:
        while len(self._buf) < n + 2:
            self._fill()
        data = bytes(self._buf[:n])
        del self._buf[:n + 2]
        return data

    def _read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n).decode(
                errors="surrogateescape")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RedisError(f"unexpected reply {line!r}")


def process_status(process: Process) -> dict[str, str]:
    """Fields of /proc/<pid>/status of a program running inside, such as
    "Threads" or "VmHWM" ("12345 kB")."""
    text = process._sb.read(f"/proc/{process.pid}/status")
    fields = (line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {name: value.strip() for name, value in fields}


def status_kib(process: Process, field: str) -> int:
    """A size field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM")."""
    return int(process_status(process)[field].split()[0])


# --------------------------------------------------------------------------
# Agent side: runs as pid 1 of the new pid namespace.


def _mount(*args):
    done = subprocess.run(["mount", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SandboxError(f"mount {' '.join(args)}: {done.stderr.strip()}")


def _ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SandboxError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def _build_root(config) -> str:
    scratch = os.path.join(config["workdir"], ".scratch")
    _mount("-t", "tmpfs", "-o", "mode=755", "hallorn-scratch", scratch)
    upper, work, root = (os.path.join(scratch, d)
                         for d in ("upper", "work", "root"))
    for d in (upper, work, root):
        os.mkdir(d)
    _mount("-t", "overlay", "-o",
           f"lowerdir=/,upperdir={upper},workdir={work}", "hallorn-root",
           root)

    def at(path):
        return os.path.join(root, path.lstrip("/"))

    _mount("-t", "proc", "proc", at("/proc"))
    _mount("-t", "sysfs", "sysfs", at("/sys"))
    _mount("-t", "tmpfs", "-o", "mode=755", "dev", at("/dev"))
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        open(at("/dev/" + node), "w").close()
        _mount("--bind", "/dev/" + node, at("/dev/" + node))
    os.mkdir(at("/dev/pts"))
    _mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620",
           "devpts", at("/dev/pts"))
    os.symlink("pts/ptmx", at("/dev/ptmx"))
    os.mkdir(at("/dev/shm"))
    _mount("-t", "tmpfs", "-o", "mode=1777", "shm", at("/dev/shm"))
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", at("/dev/" + name))
    os.symlink("/proc/self/fd", at("/dev/fd"))
    for path, mode in (("/tmp", "1777"), ("/run", "755"), ("/oem", "755"),
                       ("/userdata", "755")):
        os.makedirs(at(path), exist_ok=True)
        _mount("-t", "tmpfs", "-o", f"mode={mode}", "device", at(path))
    # The device's scripts and configuration start absent, whatever the
    # host holds (removed in the overlay only; a tmpfs here would vanish
    # under the tests' plain bind mounts of /etc).
    shutil.rmtree(at("/etc/scripts"), ignore_errors=True)
    os.makedirs(at("/etc/scripts"), exist_ok=True)
    os.makedirs(at("/oem/etc"), exist_ok=True)
    if os.path.lexists(at("/etc/speaker.conf")):
        os.remove(at("/etc/speaker.conf"))
    os.makedirs(at(INSIDE_WORKDIR), exist_ok=True)
    _mount("--bind", config["workdir"], at(INSIDE_WORKDIR))
    for src in config["binds"]:
        if os.path.isdir(src):
            os.makedirs(at(src), exist_ok=True)
        else:
            os.makedirs(os.path.dirname(at(src)), exist_ok=True)
            open(at(src), "a").close()
        _mount("--bind", src, at(src))
        _mount("-o", "remount,bind,ro", at(src))
    # Writable binds at another path (the simulated device's folders).
    for src, dst in config.get("rw_binds", ()):
        if os.path.isdir(src):
            os.makedirs(at(dst), exist_ok=True)
        else:
            os.makedirs(os.path.dirname(at(dst)), exist_ok=True)
            open(at(dst), "a").close()
        _mount("--bind", src, at(dst))
    if not config.get("private_network", True):
        return root  # the host's network: leave its routes alone
    _ip("link", "set", "lo", "up")
    _ip("link", "set", "lo", "multicast", "on")
    _ip("route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
    return root


def enter_device_root(workdir, binds=(), rw_binds=(),
                      private_network=True):
    """Lays out the device's file system as for a sandbox (run in a fresh
    mount and pid namespace, as root) and chroots into it; rw_binds are
    (host path, device path) pairs. Used by the simulated device too."""
    root = _build_root({"workdir": str(workdir), "binds": list(binds),
                        "rw_binds": [list(b) for b in rw_binds],
                        "private_network": private_network})
    os.chroot(root)
    os.chdir("/")


class _Agent:
    def __init__(self, out):
        self.out = out
        self.out_lock = threading.Lock()
        self.procs: dict[int, subprocess.Popen] = {}

    def send(self, msg):
        with self.out_lock:
            self.out.write((json.dumps(msg) + "\n").encode())
            self.out.flush()

    def serve(self, inp):
        for line in inp:
            req = json.loads(line)
            threading.Thread(target=self.handle, args=(req,),
                             daemon=True).start()
        for p in list(self.procs.values()):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass

    def handle(self, req):
        try:
            reply = getattr(self, "op_" + req["op"])(req)
        except OSError as e:
            reply = {"error": e.strerror or str(e), "errno": e.errno,
                     "path": e.filename}
        except Exception as e:
            reply = {"error": f"{type(e).__name__}: {e}"}
        reply["id"] = req["id"]
        self.send(reply)

    @staticmethod
    def _b64(data: bytes) -> str:
        return base64.b64encode(data or b"").decode()

    def op_run(self, req):
        data = None if req["input"] is None else base64.b64decode(
            req["input"])
        p = subprocess.Popen(
            req["argv"], env=req["env"], cwd=req["cwd"],
            stdin=subprocess.DEVNULL if data is None else subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        timed_out = False
        try:
            out, err = p.communicate(data, timeout=req["timeout"])
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
        return {"rc": p.returncode, "out": self._b64(out),
                "err": self._b64(err), "timed_out": timed_out}

    def op_spawn(self, req):
        with open(req["out"], "wb") as out, open(req["err"], "wb") as err:
            p = subprocess.Popen(req["argv"], env=req["env"], cwd=req["cwd"],
                                 stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, start_new_session=True)
        self.procs[p.pid] = p
        return {"pid": p.pid}

    def op_wait(self, req):
        p = self.procs[req["pid"]]
        try:
            return {"rc": p.wait(req["timeout"])}
        except subprocess.TimeoutExpired:
            return {"rc": None}

    def op_signal(self, req):
        p = self.procs[req["pid"]]
        if p.poll() is None:
            if req["group"]:
                os.killpg(p.pid, req["sig"])
            else:
                p.send_signal(req["sig"])
        return {}

    def op_write(self, req):
        path = req["path"]
        os.makedirs(os.path.dirname(path) or "/", exist_ok=True)
        with open(path, "ab" if req["append"] else "wb") as f:
            f.write(base64.b64decode(req["data"]))
        if req["mode"] is not None:
            os.chmod(path, req["mode"])
        return {}

    def op_read(self, req):
        with open(req["path"], "rb") as f:
            return {"data": self._b64(f.read())}

    def op_exists(self, req):
        return {"exists": os.path.lexists(req["path"])}

    def op_remove(self, req):
        path = req["path"]
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
        return {}


def _agent_main():
    config = json.loads(sys.argv[1])
    out = sys.stdout.buffer
    try:
        root = _build_root(config)
        os.chroot(root)
        os.chdir("/")
    except Exception as e:
        out.write((json.dumps({"id": 0, "error": str(e)}) + "\n").encode())
        out.flush()
        sys.exit(1)
    server = os.fork()
    if server == 0:
        agent = _Agent(out)
        agent.send({"id": 0, "ready": True})
        agent.serve(sys.stdin.buffer)
        os._exit(0)
    # Pid 1: reap orphans until the server ends, then leave; the kernel
    # kills the rest of the namespace.
    os.close(0)
    os.close(1)
    while True:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if pid == server:
            break
    os._exit(0)


if __name__ == "__main__":
    _agent_main()
