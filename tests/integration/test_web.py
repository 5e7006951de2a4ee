"""The web front end in headless Chromium against the real service with its
embedded tree: every screen of the menu loads with no console error and no
serious accessibility violation, a form saves into speaker.conf, bad values
stay in the browser, ping lines stream in, the page's language is the
browser's own and leaves the device's alone, and a refused token leads back
to the login page. The access
pages: users, API keys, certificate, audit log and the capture's download
ticket; a viewer's reduced menu and read-only forms, an operator's
commands; log-out and a session ended behind the page's back.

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
        "[account_info_1]\nusername=1001\nserver=pbx.example\nenable=yes\n"
        "passwd=sip-secret\n")

# A 1x1 PNG: the device's logo and icon.
LOGO_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082")


def serve_front_end(sandbox, bin_dir):
    """The service with its embedded tree; HALLORN_WEB_DIR names a built
    tree to serve from its folder instead, so that a front-end change is
    tried without building the service again."""
    tree = os.environ.get("HALLORN_WEB_DIR")
    if not tree:
        return sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                              "-embedStatic"])
    sandbox.run(["mkdir", "-p", "/tmp/front"], check=True)
    sandbox.run(["ln", "-sfn", os.path.abspath(tree), "/tmp/front/www"],
                check=True)
    return sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"],
                         cwd="/tmp/front")


def run_in_browser(sandbox, bin_dir, conf, script, *args, timeout=240):
    """Starts the service with `conf` and its front end, runs the browser
    script web/e2e/`script` against it (base URL, user admin, password pw,
    `args`, a screenshot folder), keeps the screenshots when
    HALLORN_WEB_SHOTS names a folder, and checks that the script ended with
    no error, no console error and no serious accessibility violation.
    Returns the service and what the script saw."""
    svc = start(sandbox, bin_dir, conf)
    svc.stop()
    svc = serve_front_end(sandbox, bin_dir)
    sandbox.wait_port(80, process=svc, timeout=30)
    shots = ("/test/shots-" + script.removesuffix(".mjs")
             if os.environ.get("HALLORN_WEB_SHOTS") else "")
    ran = sandbox.run(["node", str(WEB / "e2e" / script), "http://127.0.0.1",
                       "admin", "pw", *args, shots],
                      timeout=timeout, env={"HOME": "/tmp"})
    if shots:
        shutil.copytree(sandbox.host_path(shots),
                        pathlib.Path(os.environ["HALLORN_WEB_SHOTS"]),
                        dirs_exist_ok=True)
    assert ran.returncode == 0, ran.stderr[-4000:]
    seen = json.loads(ran.stdout.strip().splitlines()[-1])
    assert "error" not in seen, seen["error"] + json.dumps(seen)[:3000]
    assert seen["consoleErrors"] == [], seen["consoleErrors"]
    assert seen["axe"] == [], seen["axe"]
    return svc, seen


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
    svc = serve_front_end(sandbox, bin_dir)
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
    if os.environ.get("HALLORN_WEB_SHOTS"):
        pathlib.Path(os.environ["HALLORN_WEB_SHOTS"], "seen.json").write_text(
            json.dumps(seen, indent=1, ensure_ascii=False))
    assert "error" not in seen, seen["error"]

    paths = [screen["path"] for screen in seen["screens"]]
    assert len(paths) == 52 and "/screen/presets" in paths, paths
    assert "/access/users" in paths and "/access/certificate" in paths, paths
    for screen in seen["screens"]:
        assert screen["title"], screen
    assert seen["consoleErrors"] == [], json.dumps(seen["consoleErrors"], indent=1)[:6000]
    assert seen["refusalsUnseen"] == {}, seen["refusalsUnseen"]
    assert seen["axe"] == []
    assert seen["overflow"] == [], seen["overflow"]
    assert seen["viewerScreens"] == [], seen["viewerScreens"]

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
    assert "language=en" in conf.split("[system]")[1].split("\n[")[0].split()
    assert "/login?next=" in steps["expired"], steps["expired"]
    check_access_steps(steps)
    svc.stop()


ADMIN_PAGES = ["/access/users", "/access/api-keys", "/access/audit",
               "/access/certificate", "/maintenance/upgrade",
               "/maintenance/system", "/maintenance/password",
               "/diagnostics/capture"]
COMMAND_PAGES = ["/network/ping", "/diagnostics/self-test", "/screen/text"]


def check_access_steps(steps):
    assert steps["adminWho"] == "admin · Administrator", steps["adminWho"]
    # Users: a bad name stopped at its field, a good one stored.
    assert steps["userNameRefused"], steps
    assert steps["userAdded"] == "User oper1 added.", steps["userAdded"]
    assert "oper1" in steps["userRows"], steps["userRows"]
    listed = {u["name"]: u["role"] for u in steps["usersListed"]["body"]["data"]}
    assert listed.get("oper1") == "operator", listed
    # API keys: shown once, usable with its role, refused once deleted.
    assert steps["keyShape"], steps
    assert steps["keyWorks"]["status"] == 200, steps["keyWorks"]
    assert steps["keyWorks"]["body"]["data"] == {
        "name": "ci-script", "role": "viewer", "api_key": True}
    assert "ci-script" in steps["keyRows"], steps["keyRows"]
    assert steps["keyRevoked"] == 401
    # Certificate: the default identity's details; a broken pair refused.
    cert = steps["certificate"]
    assert cert["badge"] == "Built-in default identity", cert
    assert len(cert["facts"]["SHA-256 fingerprint"].split(":")) == 32, cert
    assert cert["facts"]["Subject"] not in ("", "—"), cert
    assert steps["certRefused"].startswith("The device answered:"), steps
    # A request made on the page, signed by a test CA, installed, reset.
    assert steps["csrFile"] == "speaker.test.csr"
    assert steps["certInstall"] == "The certificate is installed and in use."
    installed = steps["certInstalled"]
    assert installed["badge"] == "Installed certificate", installed
    facts = installed["facts"]
    assert facts["Subject"] == "CN=speaker.test", facts
    assert facts["Issuer"] == "CN=Test CA", facts
    assert facts["Alternative names"] == "speaker.test, 192.0.2.7", facts
    assert facts["Key"] == "EC P-256", facts
    assert facts["Certificates in the chain"] == "2", facts
    assert steps["certReset"] == "The default identity is served again."
    # The capture left through a one-time ticket, not the token.
    assert steps["captureUrl"].endswith(
        "/api/tcpdump-download?ticket=…"), steps["captureUrl"]
    check_audit_page(steps)
    # Log-out: plain login page, and the token is dead on the device.
    assert steps["logoutMessage"] == ""
    assert steps["tokenAfterLogout"] == 401
    # A viewer: no administration, no commands, forms read-only.
    assert steps["viewerCreated"] == {"status": "success"}, steps
    assert steps["viewerWho"] == "view1 · Viewer", steps["viewerWho"]
    menu = steps["viewerMenu"]
    assert "/network/ssh" in menu and "/sip/account/1" in menu, menu
    for path in ADMIN_PAGES + COMMAND_PAGES:
        assert path not in menu, (path, menu)
    form = steps["viewerForm"]
    assert not form["save"] and form["enabled"] == [], form
    assert form["note"], form
    assert steps["viewerSecret"] == {"value": "",
                                     "placeholder": "(unchanged)"}
    assert steps["viewerAudioButtons"] == [], steps["viewerAudioButtons"]
    assert not steps["viewerVolumeSave"]
    assert steps["viewerTypedUsers"] == "/"
    # A session ended behind the page's back: back to the login, told why.
    assert steps["viewerLogout"] == {"status": "success"}
    assert "expired=1" in steps["endedUrl"], steps["endedUrl"]
    assert steps["endedMessage"] == (
        "Your session has ended. Please log in again."), steps
    assert steps["endedUser"] == "view1"
    # An operator: commands and the volume, but no other settings.
    for path in COMMAND_PAGES:
        assert path in steps["operatorMenu"], steps["operatorMenu"]
    for path in ADMIN_PAGES:
        assert path not in steps["operatorMenu"], steps["operatorMenu"]
    assert steps["operatorTestButtons"] >= 4, steps
    assert steps["operatorVolumeSave"]
    assert not steps["operatorSshSave"]
    # Demoted while logged in: refused for the role, and told so.
    assert steps["editNameLocked"] == "oper1"
    assert steps["demoted"] == "User oper1 changed.", steps["demoted"]
    assert steps["usersAfter"] == [["admin you", "Administrator · built-in"],
                                   ["oper1", "Viewer"]], steps["usersAfter"]
    assert steps["demotedMessage"] == "This is not allowed for your role."
    assert steps["demotedWho"] == "oper1 · Viewer", steps["demotedWho"]


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_front_end_units():
    """The Vitest suite: API client, value rules, both languages complete."""
    ran = subprocess.run(["npm", "test", "--silent"], cwd=WEB,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stdout[-4000:] + ran.stderr[-2000:]


def check_audit_page(steps):
    """The audit log page: the failed and the good login, the user added,
    the key made; never a password or a key."""
    assert steps["auditError"] == "", steps["auditError"]
    rows = steps["audit"]
    events = {(r[1], r[2]) for r in rows}
    assert ("Failed login", "admin") in events, rows
    assert ("Login", "admin") in events, rows
    requests = {(r[5], r[6]) for r in rows}
    assert ("POST /api/set-user", "200") in requests, rows
    assert ("POST /api/create-api-key", "200") in requests, rows
    text = json.dumps(rows)
    for secret in ("secret1", "hk_", "wrong"):
        assert secret not in text, (secret, rows)
