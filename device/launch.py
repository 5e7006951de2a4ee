#!/usr/bin/python3 -I
"""Runs the simulated device: Redis, the device simulator and hallorn.

Started by scripts/run.sh as the first process of a fresh mount and pid
namespace (`unshare --mount --pid --fork --kill-child --mount-proc`), with the host's
network. It lays out the device's fixed folders the way the black-box tests
do (tests/integration/sandbox.py: an overlay of the machine's / whose
writes land in memory), binds the device's folders from a throw-away tree
that stays readable from the machine while the device runs, and runs the
three programs until Ctrl-C (SIGINT) or SIGTERM. When the device
"reboots" (a reboot or reset request), hallorn is started again.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import wave

DEVICE_DIR = pathlib.Path(__file__).resolve().parent
REPO = DEVICE_DIR.parent
sys.path.insert(0, str(REPO / "tests" / "integration"))
sys.path.insert(0, str(DEVICE_DIR))
import devscript  # noqa: E402
import sandbox  # noqa: E402

REDIS_PORT = 6379  # fixed: hallorn's bus address
MQTT_PORT = int(os.environ.get("MQTT_PORT", "1883"))
SCREEN_FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
RINGS = ("ring.wav", "bells_music_tone.wav", "bigben.wav", "oldphone.wav",
         "sweet.wav", "alarm_tone0.wav")


def say(text: str):
    print(f"device: {text}", flush=True)


def make_tree(home: pathlib.Path, bin_dir: pathlib.Path):
    """The device's folders in the throw-away tree, from the development
    configuration of docs/etc/."""
    for d in ("etc", "scripts", "oem/etc", "oem/audio", "userdata", "logo",
              "baresip", "state", "logs", ".scratch"):
        (home / d).mkdir(parents=True, exist_ok=True)
    docs = REPO / "docs" / "etc"
    shutil.copy(docs / "speaker.conf", home / "etc" / "speaker.conf")
    for name in ("volctrl.conf", "schedule.conf"):
        shutil.copy(docs / name, home / "oem" / "etc" / name)
    shutil.copy(docs / ".pppoe_status", home / "userdata" / ".pppoe_status")
    shutil.copy(DEVICE_DIR / "devscript.py", home / "scripts" / "devscript.py")
    for name in devscript.SCRIPTS:
        (home / "scripts" / name).symlink_to("devscript.py")
    for n in range(1, 6):
        (home / "oem" / "audio" / f"{n}.wav").symlink_to(
            "/usr/share/baresip/bells_music_tone.wav")
    for i, name in enumerate(RINGS):
        write_tone(home / "baresip" / name, 440 + 110 * i)
    write_logo(home / "logo")
    for name in ("cdr.csv", "system.csv", "messages.log"):
        (home / "userdata" / name).touch()
    # One registered account, so the dashboard shows the user agent at work.
    conf = str(home / "etc" / "speaker.conf")
    inival = str(bin_dir / "inival")
    for key, value in (("enable", "yes"), ("username", "1000"),
                       ("server", "127.0.0.1"), ("port", "5060")):
        subprocess.run([inival, conf, "set", "account_info_1", key, value],
                       check=True, stdout=subprocess.DEVNULL)
    # The URL player takes commands, so that the device can speak
    # announcements.
    subprocess.run([inival, conf, "set", "api", "player_enable", "yes"],
                   check=True, stdout=subprocess.DEVNULL)
    # The broadcast channel only where the machine routes multicast (else
    # hallorn cannot join the group and stops).
    routed = subprocess.run(["ip", "route", "get", "239.255.100.1"],
                            capture_output=True).returncode == 0
    subprocess.run([inival, conf, "set", "broadcast-channel", "enable",
                    "yes" if routed else "no"], check=True,
                   stdout=subprocess.DEVNULL)


def write_tone(path: pathlib.Path, hz: int):
    rate = 8000
    samples = b"".join(
        struct.pack("<h", int(8000 * ((n * hz * 2 // rate) % 2 * 2 - 1)))
        for n in range(rate // 2))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples)


def write_logo(folder: pathlib.Path):
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        return
    img = Image.new("RGBA", (64, 64), (0, 105, 181, 255))
    d = ImageDraw.Draw(img)
    d.ellipse((14, 14, 50, 50), outline="white", width=5)
    img.save(folder / "logo.png")
    img.save(folder / "favicon.ico", sizes=[(32, 32)])


def port_free(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for(check, seconds: float, what: str, proc=None):
    deadline = time.monotonic() + seconds
    while not check():
        if proc is not None and proc.poll() is not None:
            raise SystemExit(f"device: {what}: the program ended "
                             f"({proc.returncode})")
        if time.monotonic() > deadline:
            raise SystemExit(f"device: {what}: not ready in {seconds} s")
        time.sleep(0.05)


class Device:
    def __init__(self, args, home: pathlib.Path):
        self.args = args
        self.home = home
        self.env = dict(sandbox.DEFAULT_ENV, SIM_HOME=str(home),
                        SIM_CONF=f"{home}/etc/",
                        SIM_INIVAL=str(args.bin / "inival"))
        self.redis = self.sim = self.hallorn = self.broker = None
        self.stopping = False

    def spawn(self, argv, log_name=None):
        out = None
        if log_name:
            out = open(self.home / "logs" / log_name, "ab")
        # A session of its own: Ctrl-C reaches only the launcher, which
        # stops the programs in order.
        return subprocess.Popen([str(a) for a in argv], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, start_new_session=True)

    def start(self):
        os.makedirs("/run/redis", exist_ok=True)
        self.redis = self.spawn(
            ["redis-server", "--bind", "127.0.0.1", "--port", REDIS_PORT,
             "--save", "", "--appendonly", "no", "--dir", "/run/redis",
             "--daemonize", "no", "--protected-mode", "no"], "redis.log")
        wait_for(lambda: not port_free(REDIS_PORT), 10, "redis-server",
                 self.redis)
        self.start_broker()
        self.sim = self.spawn(["/usr/bin/python3", DEVICE_DIR / "devsim.py"],
                              "devsim.log")
        ready = self.home / "state" / "devsim.ready"
        wait_for(ready.exists, 15, "device simulator", self.sim)
        self.start_hallorn()

    def start_broker(self):
        """An MQTT broker on the machine's loopback, and the device set to
        publish to it (unless the port is taken or mosquitto is missing)."""
        if not shutil.which("mosquitto") or not port_free(MQTT_PORT):
            say(f"no MQTT broker: port {MQTT_PORT} taken or mosquitto "
                "missing; the device runs without one")
            return
        conf = self.home / "state" / "mosquitto.conf"
        conf.write_text(f"listener {MQTT_PORT} 127.0.0.1\n"
                        "allow_anonymous true\n")
        self.broker = self.spawn(["mosquitto", "-c", conf], "mosquitto.log")
        wait_for(lambda: not port_free(MQTT_PORT), 10, "mosquitto",
                 self.broker)
        state = self.home / "etc" / "hallorn"
        state.mkdir(mode=0o700, exist_ok=True)
        settings = state / "mqtt.json"
        if not settings.exists():
            settings.write_text(json.dumps({
                "enable": True, "host": "127.0.0.1", "port": MQTT_PORT,
                "commands_enable": True, "discovery_enable": True}) + "\n")
            settings.chmod(0o600)

    def start_hallorn(self):
        argv = [self.args.bin / "hallorn", "-configPath", f"{self.home}/etc/",
                "-httpPort", self.args.http_port, "-httpsPort",
                self.args.https_port, "-embedStatic"]
        # hallorn's log goes to the terminal (and to logs/hallorn.log when
        # the launcher's own output is not a terminal, as in tests).
        log = None if sys.stdout.isatty() else "hallorn.log"
        self.hallorn = self.spawn(argv, log)
        try:
            wait_for(lambda: not port_free(self.args.http_port), 30,
                     "hallorn", self.hallorn)
        except SystemExit:
            if log:
                with open(self.home / "logs" / log, errors="replace") as f:
                    sys.stdout.write("".join(f.readlines()[-20:]))
            raise

    def stop(self):
        self.stopping = True
        for proc, grace in ((self.hallorn, 12), (self.sim, 3),
                            (self.broker, 3), (self.redis, 5)):
            if proc is None or proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def reboot(self):
        say("reboot requested: hallorn starts again")
        self.hallorn.terminate()
        try:
            self.hallorn.wait(12)
        except subprocess.TimeoutExpired:
            self.hallorn.kill()
            self.hallorn.wait()
        for marker in ("/tmp/.speaker", "/tmp/.mic", "/tmp/.tcpdump"):
            if os.path.exists(marker):
                os.unlink(marker)
        self.start_hallorn()


def print_urls(args, home):
    https = f"https://127.0.0.1:{args.https_port}/"
    print(f"""
The simulated device runs (its files: {home}/)
  web front end   http://127.0.0.1:{args.http_port}/   (log in as admin / admin)
                  {https}   (self-signed identity)
  API             http://127.0.0.1:{args.http_port}/api/get-model-info   (no token needed)
                  most routes want a token: take it from
                  curl -s -d '{{"username":"admin","password":"admin"}}' http://127.0.0.1:{args.http_port}/api/login
                  and send it whole as the Authorization header
  API description http://127.0.0.1:{args.http_port}/openapi.json
  screen          {home}/screen.png
  device state    device/sim state      (relay, flasher, player, call, mixer)
  incoming call   device/sim call 1001  (then: device/sim hangup)
  broadcast       device/sim broadcast fixed 60
  speak           curl -H "Authorization: TOKEN" -d '{{"text":"The building closes in 15 minutes."}}' http://127.0.0.1:{args.http_port}/api/play-announcement
  events          curl -N -H "Accept: text/event-stream" -H "Authorization: TOKEN" http://127.0.0.1:{args.http_port}/api/get-events
  MQTT            mosquitto_sub -p {MQTT_PORT} -v -t 'hallorn/#'
Stop with Ctrl-C.
""", flush=True)


def main():
    ap = argparse.ArgumentParser(description="the simulated device")
    ap.add_argument("--bin", type=pathlib.Path, required=True)
    ap.add_argument("--home", type=pathlib.Path, required=True)
    ap.add_argument("--http-port", type=int, default=8080)
    ap.add_argument("--https-port", type=int, default=8443)
    args = ap.parse_args()
    args.bin = args.bin.resolve()
    home = args.home.resolve()
    if os.getpid() != 1:
        sys.exit("device/launch.py runs as the first process of a pid "
                 "namespace: start it through scripts/run.sh")
    for port, what in ((REDIS_PORT, "Redis"), (args.http_port, "HTTP"),
                       (args.https_port, "HTTPS")):
        if not port_free(port):
            sys.exit(f"device: port {port} ({what}) is taken on this "
                     "machine; stop what uses it (or choose other ports "
                     "with HTTP_PORT / HTTPS_PORT)")
    make_tree(home, args.bin)
    tools = [(str(home / "scripts" / "devscript.py"), path)
             for path in devscript.TOOLS.values()]
    # The screen's fonts of the device image: the Latin and the other face
    # both from WenQuanYi Micro Hei (fonts-wqy-microhei).
    tools += [(SCREEN_FONT, f"/usr/share/font/{name}")
              for name in ("droidsans.ttf", "wqymicroheimono.ttf")]
    # The source tree and the programs stay visible at their own paths, also
    # when they lie in a folder the device has empty, such as /tmp.
    sandbox.enter_device_root(
        home, binds=[str(REPO), str(args.bin)],
        rw_binds=[(str(home), str(home)),
                        (str(home / "scripts"), "/etc/scripts"),
                        (str(home / "oem"), "/oem"),
                        (str(home / "userdata"), "/userdata"),
                        (str(home / "logo"), "/etc/logo"),
                        (str(home / "baresip"), "/usr/share/baresip"),
                        *tools],
        private_network=False)
    device = Device(args, home)
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    try:
        device.start()
        print_urls(args, home)
        with open(home / "state" / "device.ready", "w") as f:
            json.dump({"http_port": args.http_port}, f)
        code = 0
        request = home / "state" / "reboot-request"
        while not stop:
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass
            ended = [(n, p) for n, p in (("hallorn", device.hallorn),
                                         ("redis", device.redis),
                                         ("devsim", device.sim))
                     if p.poll() is not None]
            if ended:
                name, proc = ended[0]
                say(f"{name} ended with status {proc.returncode}; stopping")
                code = 1
                break
            if request.exists():
                request.unlink()
                device.reboot()
            time.sleep(0.2)
    except SystemExit:
        device.stop()
        raise
    device.stop()
    say("stopped")
    sys.exit(code)


if __name__ == "__main__":
    main()
