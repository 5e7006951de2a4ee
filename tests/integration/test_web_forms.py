"""The page flow of the front end's forms in headless Chromium against the
real service: the keyboard path from the login to a form's first field, no
stored password in any input, an untouched SIP account that saves (and
keeps its password), the first error focused and in view on a phone with
the range in its message, the question before changes are thrown away, the
draft offered back after the session ended during an edit, and the page
for an unknown path; axe-core finds nothing serious on the way.

Screenshots (desktop and phone, English and Chinese) are kept when
HALLORN_WEB_SHOTS names a folder."""
import json
import os
import pathlib

import pytest

from test_web import LOGO_PNG, front_end_ready, run_in_browser

SECRETS = ("sip-secret", "onvif-secret", "collect-secret")
CONF = ("[system]\nmodel=SL-100\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n"
        "[onvif]\nenable=yes\nusername=old\npassword=onvif-secret\n"
        "[audio_collection]\nenable=no\npassword=collect-secret\n"
        # A first account as an installer finds it: no lifetime, transport
        # or NAT mode stored yet.
        "[account_info_1]\nusername=1001\nserver=pbx.example\nenable=yes\n"
        "passwd=sip-secret\n")


def section(conf, name):
    return conf.split(f"[{name}]")[1].split("\n[")[0]


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_form_flow_in_a_browser(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/audio", "/oem/etc"], check=True)
    sandbox.write("/oem/etc/volctrl.conf", "[volume]\nvolume_out=5\n")
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    svc, seen = run_in_browser(sandbox, bin_dir, CONF, "forms.mjs", ",".join(SECRETS), timeout=300)
    steps = seen["steps"]
    if os.environ.get("HALLORN_WEB_SHOTS"):
        pathlib.Path(os.environ["HALLORN_WEB_SHOTS"], "forms.json").write_text(
            json.dumps(seen, indent=1, ensure_ascii=False))

    check_keyboard(steps["keyboard"])
    check_passwords(steps["passwords"])
    check_untouched_sip(steps["sip"], sandbox.read("/etc/speaker.conf"))
    check_first_error(steps["firstError"], steps)
    check_prompts(steps["prompts"])
    check_draft(steps["draft"], sandbox.read("/etc/speaker.conf"))
    assert steps["notFound"]["title"] == "Page not found", steps["notFound"]
    assert steps["notFound"]["path"] == "/no/such/page"
    assert steps["phoneLogout"]["text"] == "Log out", steps["phoneLogout"]
    assert not steps["phoneLogout"]["svg"]
    svc.stop()


def check_keyboard(kb):
    # The skip link is the first stop; a chosen screen's heading takes the
    # focus, so its first field is one Tab away; a save leaves it on Save.
    assert kb["first"]["cls"] == "skip", kb
    assert kb["afterChoice"]["tag"] == "h1", kb
    assert kb["toField"] == 1, kb
    assert kb["status"].strip() == "Saved.", kb
    assert kb["afterSave"]["tag"] == "button", kb
    assert kb["afterSave"]["text"] == "Save", kb


def check_passwords(pw):
    assert pw["screens"] >= 40, pw
    assert pw["passwordInputs"] >= 5, pw
    assert pw["leaks"] == [], pw["leaks"]
    assert pw["sipPlaceholders"] == ["(unchanged)"], pw


def check_untouched_sip(sip, conf):
    assert (sip["transport"], sip["nat"], sip["lifetime"]) == (
        "udp", "disabled", "3600"), sip
    assert sip["choose"] == [], sip
    assert sip["status"].startswith("Saved."), sip
    assert sip["statusInView"] and sip["saveInView"], sip
    account = section(conf, "account_info_1")
    for line in ("reg_expires=3600", "transport=udp", "nat_mode=disabled",
                 # the password nobody typed is the one stored before
                 "passwd=sip-secret", "server=pbx.example"):
        assert line in account.splitlines(), (line, account)


def check_first_error(err, steps):
    assert err["barInView"], err
    assert err["focused"] == "sip-1-server", err
    assert err["inView"], err["place"]
    assert err["status"].strip() == "Please correct the marked fields.", err
    assert err["statusInView"], err
    assert err["range"] == "Allowed: 30–86400 s.", err
    assert err["statusAfterEdit"] == "", err
    assert steps["range_en"] == "Allowed: 30–86400 s."
    assert steps["range_zh"] == "允许范围：30–86400 秒。"


def check_prompts(prompts):
    for how in ("menu", "reloadButton", "logout"):
        assert prompts[how]["dialogs"] == ["confirm"], (how, prompts)
        assert prompts[how]["kept"], (how, prompts)
    assert prompts["browserReload"]["dialogs"] == ["beforeunload"], prompts
    assert prompts["browserReload"]["kept"], prompts
    assert prompts["logout"]["token"], prompts
    assert prompts["leaveAgreed"]["dialogs"] == ["confirm"], prompts
    assert prompts["unchanged"]["dialogs"] == [], prompts


def check_draft(draft, conf):
    assert draft["loginNote"] == (
        "Your unsaved changes were kept; they are offered back after you "
        "log in."), draft
    stored = json.dumps(draft["stored"])
    assert "draft-name" in stored and "typed-secret" not in stored, stored
    for secret in SECRETS:
        assert secret not in stored, stored
    assert draft["offer"].startswith("Your session ended"), draft
    assert draft["before"] == "old", draft
    assert draft["restored"] == "draft-name", draft
    assert draft["password"] == "", draft
    assert draft["offerGone"] and draft["storedAfter"] == [], draft
    # Nothing of the refused save reached the device.
    onvif = section(conf, "onvif")
    assert "username=old" in onvif.splitlines(), onvif
    assert "password=onvif-secret" in onvif.splitlines(), onvif
