"""The pages with their own forms in headless Chromium against the real
service: a changed page asks before it is left through the menu or its
Reload button (and keeps the change when the question is refused), an
unchanged one is left without a question, and a session that ends during
an edit keeps a draft, without typed passwords, that is offered back after
the login and saves.

Screenshots of the offered drafts are kept when HALLORN_WEB_SHOTS names a
folder."""
import json

import pytest

from test_web import LOGO_PNG, front_end_ready, run_in_browser

CONF = ("[system]\nmodel=SL-100\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n")


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_changed_pages_ask_and_keep_drafts(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/audio", "/oem/etc"], check=True)
    sandbox.write("/oem/etc/volctrl.conf", "[volume]\nvolume_out=5\n")
    sandbox.write("/oem/etc/schedule.conf", "[holidays]\ndata=\n")
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    svc, seen = run_in_browser(sandbox, bin_dir, CONF, "guard.mjs")

    for name in ("holidays", "scheduler", "mqtt", "announce"):
        leave = seen["leave"][name]
        assert leave["unchanged"] == {"dialogs": [], "left": True}, (name, leave)
        assert leave["menu"] == {"dialogs": ["confirm"], "kept": True}, (name, leave)
        assert leave["agreed"] == {"dialogs": ["confirm"], "left": True}, (name, leave)
    assert seen["leave"]["mqtt"]["reloadButton"] == {
        "dialogs": ["confirm"], "kept": True}, seen["leave"]["mqtt"]

    for name, draft in seen["drafts"].items():
        assert draft["loginNote"] == (
            "Your unsaved changes were kept; they are offered back after you "
            "log in."), (name, draft)
        assert draft["stored"], (name, draft)
        assert "typed-secret" not in json.dumps(draft["stored"]), draft
        assert draft["offer"].startswith("Your session ended"), (name, draft)
        assert draft["offered"] == draft["before"], (name, draft)
        assert draft["restored"], (name, draft)
        assert draft["storedAfter"] == [], (name, draft)
        assert draft["saved"] == "Saved.", (name, draft)
        assert draft["afterSave"] == {"dialogs": [], "left": True}, (name, draft)
    assert set(seen["drafts"]) == {"mqtt", "holidays"}
    assert "broker.example" in json.dumps(seen["drafts"]["mqtt"]["stored"])
    assert seen["drafts"]["mqtt"]["password"] == ""
    assert "2027-05-01" in json.dumps(seen["drafts"]["holidays"]["stored"])
    assert "2027-05-01" in sandbox.read("/oem/etc/schedule.conf")
    svc.stop()
