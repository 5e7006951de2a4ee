#!/usr/bin/python3 -I
"""The simulated device's scripts and tools, one program.

/etc/scripts/<name>.sh and /usr/bin/amixer, /usr/bin/uptime,
/usr/bin/mpg123, /sbin/reboot of the simulated device all run this file;
what it does depends on the name it was started as. The scripts act on the
state file of the simulator ($SIM_HOME/state/device.json, shared with the
control process devsim.py) instead of hardware, so a developer sees what the
service asked for: `device/sim state`.

Environment (set by device/launch.py, inherited through hallorn):
  SIM_HOME    the throw-away tree of the running simulated device
  SIM_CONF    the configuration directory hallorn was given (speaker.conf)
  SIM_INIVAL  the inival program, to change INI keys in the device's dialect
"""
import contextlib
import datetime
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time

HOME = os.environ.get("SIM_HOME", "/run/hallorn-sim")
CONF_DIR = os.environ.get("SIM_CONF", "/etc/")
INIVAL = os.environ.get("SIM_INIVAL", "inival")
STATE_DIR = os.path.join(HOME, "state")
STATE = os.path.join(STATE_DIR, "device.json")
EVENTS = os.path.join(STATE_DIR, "events.log")

# The configuration files as the device lays them out; the export and
# import of the configuration carry these three.
CONF_FILES = {
    "speaker.conf": lambda: os.path.join(CONF_DIR, "speaker.conf"),
    "volctrl.conf": lambda: "/oem/etc/volctrl.conf",
    "schedule.conf": lambda: "/oem/etc/schedule.conf",
}
EXPORT = "/tmp/conf"
TCPDUMP_MARK = "/tmp/.tcpdump"
TCPDUMP_FILE = "/tmp/tcpdump.pcap"
# A firmware image of the simulated device starts with this line, then
# "version=<text>" on the second line.
FIRMWARE_MAGIC = b"HALLORN-FIRMWARE 1\n"


# ---------------------------------------------------------------- state


@contextlib.contextmanager
def state():
    """The device state, read and written back under a lock."""
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(STATE + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(STATE) as f:
                data = json.load(f)
        except (OSError, ValueError):
            data = {}
        yield data
        tmp = STATE + ".tmp"
        with open(tmp, "w") as f:
            json.dump(data, f, indent=1, sort_keys=True)
        os.replace(tmp, STATE)


def read_state() -> dict:
    try:
        with open(STATE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def event(text: str):
    """One line in the device's event log (what a developer watches)."""
    os.makedirs(STATE_DIR, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%H:%M:%S")
    with open(EVENTS, "a") as f:
        f.write(f"{stamp} {text}\n")


def daemonize() -> bool:
    """Forks; True in the child, which runs on in the background with the
    caller's pipes closed (the service reads them until they close)."""
    if os.fork() != 0:
        return False
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    return True


def fail(text: str, code: int = 1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


# ---------------------------------------------------------------- INI


def read_ini(path: str) -> dict:
    """Sections and keys of an INI file (comments dropped, order kept)."""
    sections: dict = {}
    current = sections.setdefault("DEFAULT", {})
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    for raw in lines:
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].strip(), {})
            continue
        if "=" in line:
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    if not sections["DEFAULT"]:
        del sections["DEFAULT"]
    return sections


def ini_get(path: str, section: str, key: str) -> str:
    return read_ini(path).get(section, {}).get(key, "")


def ini_set(path: str, section: str, key: str, value: str):
    subprocess.run([INIVAL, path, "set", section, key, value], check=True,
                   stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- scripts


def watch_sh(args):
    # Supervision of the SIP user agent and the players: stop / start.
    if not args or args[0] not in ("start", "stop"):
        fail("usage: watch.sh start|stop")
    with state() as s:
        s["watch"] = "running" if args[0] == "start" else "stopped"
    with open(os.path.join(STATE_DIR, "watch.state"), "w") as f:
        f.write(("running" if args[0] == "start" else "stopped") + "\n")
    event("watch.sh " + args[0])


def shell_action_sh(args):
    action = args[0] if args else ""
    if action == "getStatus":
        sys.stdout.write(read_state().get("upgrade_status", "idle"))
        return
    if action in ("rebootIpcAndReboot",):
        reboot([])
        return
    if action not in ("set_sshd", "ai", "disableSchedule", "set_cronreboot",
                      "showReboot"):
        fail(f"shell_action.sh: unknown action {action!r}")
    with state() as s:
        s.setdefault("actions", []).append(" ".join(args))
        del s["actions"][:-20]
    event("shell_action.sh " + " ".join(args))


def config_store_sh(args):
    event("config_store.sh: network settings applied")


def settime_sh(args):
    # "true"/"false" (NTP), then set_ntp, or set_manual and a time text.
    if len(args) < 2 or args[0] not in ("true", "false"):
        fail("usage: settime.sh true|false set_ntp|set_manual [time]")
    with state() as s:
        s["time"] = {"ntp": args[0] == "true", "mode": args[1],
                     "manual": args[2] if len(args) > 2 else ""}
    # The simulated device never changes the machine's clock.
    event("settime.sh " + " ".join(args))


def set_mac_sh(args):
    if not args:
        fail("usage: set_mac.sh address")
    with state() as s:
        s["mac"] = args[0]
    event("set_mac.sh " + args[0])


def first_ipv4() -> tuple[str, int]:
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if "inet" in fields:
            addr = fields[fields.index("inet") + 1]
            ip, _, bits = addr.partition("/")
            if not ip.startswith("127."):
                return ip, int(bits or 32)
    return "", 0


def getsubmask_sh(args):
    word = args[0] if args else ""
    if word == "":
        ip, bits = first_ipv4()
        if ip:
            mask = (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF
            sys.stdout.write(".".join(str(mask >> s & 255)
                                      for s in (24, 16, 8, 0)))
    elif word in ("primarydns", "alternativedns"):
        conf = os.path.join(CONF_DIR, "speaker.conf")
        key = "dns1" if word == "primarydns" else "dns2"
        sys.stdout.write(ini_get(conf, "system", key))
    elif word == "uptime":
        with open("/proc/uptime") as f:
            sys.stdout.write(str(int(float(f.read().split()[0]))))
    elif word == "get_ip":
        sys.stdout.write(first_ipv4()[0])
    else:
        fail(f"getsubmask.sh: unknown word {word!r}")


def action_sh(args):
    event("action.sh " + " ".join(args))


def upgrade_sh(args):
    if args == ["pre"]:
        with state() as s:
            s["upgrade_status"] = "ready"
        event("upgrade.sh pre")
        return
    if len(args) != 1:
        fail("usage: upgrade.sh pre|firmware-file")
    path = args[0]
    try:
        with open(path, "rb") as f:
            head = f.read(len(FIRMWARE_MAGIC) + 200)
    except OSError as e:
        set_upgrade_status(f"failed: {e.strerror}")
        fail(f"upgrade.sh: {path}: {e.strerror}")
    if not head.startswith(FIRMWARE_MAGIC):
        set_upgrade_status("failed: not a firmware image")
        fail(f"upgrade.sh: {path}: not a firmware image")
    install_firmware(head)


def set_upgrade_status(text: str):
    with state() as s:
        s["upgrade_status"] = text
    event("upgrade: " + text)


def install_firmware(head: bytes):
    lines = head[len(FIRMWARE_MAGIC):].split(b"\n")
    version = ""
    if lines and lines[0].startswith(b"version="):
        version = lines[0][8:].decode(errors="replace").strip()
    if version:
        ini_set(os.path.join(CONF_DIR, "speaker.conf"), "system", "firmware",
                version)
    set_upgrade_status(f"success: version {version or 'unchanged'}")


def onvif_upgrade_sh(args):
    # upgrade <reference> yes|no ">/dev/null" "2>&1" "&": the words after
    # the third are literal; the device fetches the reference in the
    # background.
    if len(args) < 3 or args[0] != "upgrade":
        fail("usage: onvif_upgrade.sh upgrade reference yes|no")
    ref = args[1]
    set_upgrade_status(f"downloading {ref}")
    if not daemonize():
        return
    time.sleep(2)
    path = ref[7:] if ref.startswith("file://") else ref
    try:
        with open(path, "rb") as f:
            head = f.read(len(FIRMWARE_MAGIC) + 200)
    except OSError:
        set_upgrade_status(f"failed: cannot fetch {ref}")
        os._exit(0)
    if head.startswith(FIRMWARE_MAGIC):
        install_firmware(head)
    else:
        set_upgrade_status("failed: not a firmware image")
    os._exit(0)


def webpid_sh(args):
    event("webpid.sh " + " ".join(args))


def conf_handle_sh(args):
    word = args[0] if args else ""
    if word in ("export_json", "export_yaml"):
        data = {name: read_ini(path()) for name, path in CONF_FILES.items()}
        with open(EXPORT, "w") as f:
            if word == "export_json":
                json.dump(data, f, indent=2, ensure_ascii=False)
                f.write("\n")
            else:
                import yaml
                yaml.safe_dump(data, f, allow_unicode=True, sort_keys=False)
        event("conf_handle.sh " + word)
    elif word == "import":
        conf_import()
    else:
        fail(f"conf_handle.sh: unknown word {word!r}")


def conf_import():
    def refuse(check, status):
        # The service shows the check word; the import changed nothing.
        sys.stdout.write(json.dumps({"check": check, "status": status}))
        event(f"conf_handle.sh import refused: {check}")
        sys.exit(0)

    try:
        with open(EXPORT, "rb") as f:
            text = f.read().decode("utf-8")
    except OSError:
        refuse("file_not_found", "no configuration file")
    except UnicodeDecodeError:
        refuse("file_format_error", "not UTF-8 text")
    try:
        data = json.loads(text)
    except ValueError:
        try:
            import yaml
            data = yaml.safe_load(text)
        except Exception:
            refuse("file_format_error", "neither JSON nor YAML")
    ok = isinstance(data, dict) and data and set(data) <= set(CONF_FILES) \
        and all(isinstance(sections, dict) and all(
            isinstance(keys, dict) and all(
                isinstance(k, str) and isinstance(v, (str, int, float, bool))
                for k, v in keys.items()) for keys in sections.values())
            for sections in data.values())
    if not ok:
        refuse("file_format_error", "not a configuration of this device")
    for name, sections in data.items():
        path = CONF_FILES[name]()
        for section, keys in sections.items():
            for key, value in keys.items():
                if isinstance(value, bool):
                    value = "yes" if value else "no"
                ini_set(path, section, key, str(value))
    event("conf_handle.sh import: " + ", ".join(data))


def tcpdump_sh(args):
    word = args[0] if args else ""
    if word == "start":
        if os.path.exists(TCPDUMP_MARK):
            return
        open(TCPDUMP_MARK, "w").close()
        event("tcpdump.sh start")
        if not daemonize():
            return
        capture()
        os._exit(0)
    elif word == "stop":
        with contextlib.suppress(FileNotFoundError):
            os.unlink(TCPDUMP_MARK)
        event("tcpdump.sh stop")
        # The capture loop notices the marker is gone and ends; wait for
        # its last packet to be written.
        time.sleep(0.3)
    else:
        fail("usage: tcpdump.sh start|stop")


def capture():
    """Writes a real pcap: one SIP OPTIONS datagram a second while the
    marker exists (at most 10 minutes)."""
    with open(TCPDUMP_FILE, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n in range(600):
            if not os.path.exists(TCPDUMP_MARK):
                break
            f.write(pcap_record(n))
            f.flush()
            time.sleep(0.2 if n == 0 else 1)


def pcap_record(n: int) -> bytes:
    payload = (f"OPTIONS sip:1000@192.0.2.10 SIP/2.0\r\nCSeq: {n + 1} "
               "OPTIONS\r\nContent-Length: 0\r\n\r\n").encode()
    udp = struct.pack("!HHHH", 5060, 5060, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17,
                     0, bytes([192, 0, 2, 1]), bytes([192, 0, 2, 10]))
    checksum = sum(struct.unpack("!10H", ip))
    checksum = (checksum & 0xFFFF) + (checksum >> 16)
    ip = ip[:10] + struct.pack("!H", ~checksum & 0xFFFF) + ip[12:]
    frame = (bytes.fromhex("02000000000a") + bytes.fromhex("020000000001")
             + b"\x08\x00" + ip + udp)
    now = time.time()
    return struct.pack("<IIII", int(now), int(now % 1 * 1e6), len(frame),
                       len(frame)) + frame


def pa_mute_sh(args):
    if args not in (["0"], ["1"]):
        fail("usage: pa_mute.sh 0|1")
    with state() as s:
        s["amplifier"] = "on" if args[0] == "0" else "off"
    event("amplifier " + ("on" if args[0] == "0" else "off"))


def set_volume_sh(args):
    event("set_volume.sh " + " ".join(args))


# ---------------------------------------------------------------- tools


def amixer(args):
    """amixer [-q] sset CONTROL VALUE | sget CONTROL: keeps the levels."""
    args = [a for a in args if a != "-q"]
    if len(args) == 3 and args[0] in ("sset", "set"):
        with state() as s:
            s.setdefault("mixer", {})[args[1]] = args[2]
        event(f"amixer {args[1]} = {args[2]}")
        if "-q" not in sys.argv[1:]:
            print(f"Simple mixer control {args[1]}: {args[2]}")
    elif len(args) == 2 and args[0] in ("sget", "get"):
        value = read_state().get("mixer", {}).get(args[1])
        if value is None:
            fail(f"amixer: Unable to find simple control {args[1]}")
        print(f"Simple mixer control {args[1]}: {value}")
    else:
        fail("usage: amixer [-q] sset CONTROL VALUE | sget CONTROL")


def uptime(args):
    with open("/proc/uptime") as f:
        up = int(float(f.read().split()[0]))
    with open("/proc/loadavg") as f:
        load = ", ".join(f.read().split()[:3])
    days, rest = divmod(up, 86400)
    hours, minutes = rest // 3600, rest % 3600 // 60
    span = f"{hours:2d}:{minutes:02d}" if hours else f"{minutes} min"
    if days:
        span = f"{days} day{'s' if days > 1 else ''},  {span}"
    now = time.strftime("%H:%M:%S")
    print(f" {now} up {span},  1 user,  load average: {load}")


def mpg123(args):
    event("mpg123 " + " ".join(args))
    time.sleep(0.2)


def reboot(args):
    event("reboot")
    with state() as s:
        s["reboots"] = s.get("reboots", 0) + 1
    # The launcher restarts the service when it sees this file.
    open(os.path.join(STATE_DIR, "reboot-request"), "w").close()


COMMANDS = {
    "watch.sh": watch_sh, "shell_action.sh": shell_action_sh,
    "config_store.sh": config_store_sh, "settime.sh": settime_sh,
    "set_mac.sh": set_mac_sh, "getsubmask.sh": getsubmask_sh,
    "action.sh": action_sh, "upgrade.sh": upgrade_sh,
    "onvif_upgrade.sh": onvif_upgrade_sh, "webpid.sh": webpid_sh,
    "conf_handle.sh": conf_handle_sh, "tcpdump.sh": tcpdump_sh,
    "pa_mute.sh": pa_mute_sh, "set_volume.sh": set_volume_sh,
    "amixer": amixer, "uptime": uptime, "mpg123": mpg123, "reboot": reboot,
}
SCRIPTS = tuple(n for n in COMMANDS if n.endswith(".sh"))
TOOLS = {"amixer": "/usr/bin/amixer", "uptime": "/usr/bin/uptime",
         "mpg123": "/usr/bin/mpg123", "reboot": "/sbin/reboot"}


def main():
    name = os.path.basename(sys.argv[0])
    command = COMMANDS.get(name)
    if command is None:
        fail(f"devscript: run as one of {', '.join(COMMANDS)}", 2)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    command(sys.argv[1:])


if __name__ == "__main__":
    main()
