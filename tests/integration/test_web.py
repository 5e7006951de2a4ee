"""The web front end in headless Chromium against the real service with its
embedded tree: every screen of the menu loads with no console error and no
serious accessibility violation, a form saves into speaker.conf, bad values
stay in the browser, ping lines stream in, the language is stored on the
device, and a refused token leads back to the login page.

Screenshots of every screen (desktop and phone) are kept when
HALLORN_WEB_SHOTS names a folder."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from test_auth import start
from test_screen import FONT

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEB = ROOT / "web"
CONF = ("[system]\nmodel=PW84-R\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n"
        "[onvif]\nenable=yes\nusername=old\n"
        "[account_info_1]\nusername=1001\nserver=pbx.example\nenable=yes\n")

# A 1x1 PNG: the device's logo and icon.
LOGO_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082")


def front_end_ready():
    if not (WEB / "node_modules" / "playwright-core").is_dir():
        return "the web tools are not installed (npm ci in web/)"
    if not pathlib.Path("/usr/bin/chromium").exists():
        return "no /usr/bin/chromium"
    return None


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_every_screen_in_a_browser(sandbox, bin_dir, tmp_path):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/audio", "/oem/etc", "/usr/share/font"],
                check=True)
    # The screen model, so that its pages are in the menu too; its driver
    # measures with these fonts (no serial line: it sends nothing).
    for name in ("droidsans.ttf", "wqymicroheimono.ttf"):
        sandbox.run(["ln", "-s", FONT, "/usr/share/font/" + name], check=True)
    sandbox.write("/oem/etc/volctrl.conf",
                  "[volume]\nvolume_out=5\nvolume_in=3\n[priority]\n"
                  'value={"mebers":[{"priority":2,"name":"SIP"},'
                  '{"priority":1,"name":"MULTICAST"}]}\n')
    sandbox.write("/oem/etc/schedule.conf", "[holidays]\ndata=\n")
    for slot in (1, 3, 4, 5):  # slot 2 holds no default: uploaded below
        sandbox.run(["ln", "-s", "/usr/share/baresip/bells_music_tone.wav",
                     f"/oem/audio/{slot}.wav"], check=True)
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    svc = start(sandbox, bin_dir, CONF)
    # The service was started by start() in directory mode; the embedded
    # tree is what ships, so serve that one.
    svc.stop()
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         "-embedStatic"])
    sandbox.wait_port(80, process=svc, timeout=30)

    shots = "/test/shots" if os.environ.get("HALLORN_WEB_SHOTS") else ""
    ran = sandbox.run(["node", str(WEB / "e2e" / "browser.mjs"),
                       "http://127.0.0.1", "admin", "pw", shots],
                      timeout=240, env={"HOME": "/tmp"})
    if shots:
        dest = pathlib.Path(os.environ["HALLORN_WEB_SHOTS"])
        shutil.copytree(sandbox.host_path(shots), dest, dirs_exist_ok=True)
    assert ran.returncode == 0, ran.stderr[-4000:]
    seen = json.loads(ran.stdout.strip().splitlines()[-1])
    assert "error" not in seen, seen["error"]

    paths = [screen["path"] for screen in seen["screens"]]
    assert len(paths) == 43 and "/screen/presets" in paths, paths
    for screen in seen["screens"]:
        assert screen["title"], screen
    assert seen["consoleErrors"] == [], json.dumps(seen["consoleErrors"], indent=1)[:6000]
    assert seen["axe"] == []

    steps = seen["steps"]
    assert steps["login"]
    conf = sandbox.read("/etc/speaker.conf")
    assert "username=web-check" in conf.split("[onvif]")[1].split("\n[")[0]
    assert "192.168.1.300" not in conf
    assert steps["refused"]
    assert steps["pingLinesWhileRunning"], steps["ping"]
    assert "packet loss" in steps["ping"] or "PING error" in steps["ping"]
    assert steps["audio"] == "Slot 2 uploaded.", steps["audio"]
    assert steps["audioProgress"]
    assert len(sandbox.read("/oem/audio/2.wav", text=False)) == 1536 * 1024
    assert "概览" in steps["chinese"]
    assert "language=zh" in conf
    assert "/login?next=" in steps["expired"], steps["expired"]
    svc.stop()


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_front_end_units():
    """The Vitest suite: API client, value rules, both languages complete."""
    ran = subprocess.run(["npm", "test", "--silent"], cwd=WEB,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stdout[-4000:] + ran.stderr[-2000:]
