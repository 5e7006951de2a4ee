"""The configuration files that the service shares with other programs,
against the running service: another program's change is not written over,
and a save that fails is not answered as a success."""
import pytest

from test_auth import login, request, start

CONF = ("[system]\nmodel=X1\naccess_type=0\nlanguage=zh\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
SUCCESS = (200, '{"status":"success"}\n')
SAVES = [
    pytest.param("/api/set-language", '{"language":"en"}', "language=en\n",
                 id="set-language"),
    pytest.param("/api/update-value",
                 '{"section":"system","key":"language","value":"en"}',
                 "language=en\n", id="update-value"),
    pytest.param("/api/change-password",
                 '{"old_password":"pw","new_password":"n3w"}',
                 "ui_password=pbkdf2-sha256$", id="change-password"),
]


@pytest.mark.parametrize("path,body,saved", SAVES)
def test_api_save_keeps_what_inival_set(sandbox, bin_dir, path, body, saved):
    start(sandbox, bin_dir, CONF)
    token = login(sandbox, "boss", "pw")  # the service has read the file
    inival = sandbox.run([bin_dir / "inival", "/etc/speaker.conf", "set",
                          "sip", "port", "5070"])
    assert inival.returncode == 0, inival.stderr
    assert request(sandbox, "POST", path, body, token) == SUCCESS
    conf = sandbox.read("/etc/speaker.conf")
    assert saved in conf
    assert "[sip]\nport=5070\n" in conf


@pytest.mark.parametrize("path,body,saved", SAVES)
def test_failed_save_is_an_internal_error(sandbox, bin_dir, path, body, saved):
    svc = start(sandbox, bin_dir, CONF)
    token = login(sandbox, "boss", "pw")
    before = sandbox.read("/etc/speaker.conf")
    mount = sandbox.sh("mount --bind /etc /etc && "
                       "mount -o remount,bind,ro /etc")
    assert mount.returncode == 0, mount.stderr
    assert request(sandbox, "POST", path, body, token) == (
        500, '{"message":"save config failure","status":"internal error"}\n')
    assert sandbox.read("/etc/speaker.conf") == before
    svc.wait_for(r'level=error msg="save /etc/speaker.conf failed: create '
                 r'/etc/speaker.conf.tmp-\w+: read-only file system"')


def test_inival_logs_a_failed_write(sandbox, bin_dir):
    sandbox.write("/etc/speaker.conf", CONF)
    sandbox.sh("mount --bind /etc /etc && mount -o remount,bind,ro /etc")
    inival = sandbox.run([bin_dir / "inival", "/etc/speaker.conf", "set",
                          "sip", "port", "5070"])
    assert inival.returncode == 0
    assert "level=error" in inival.stderr
    assert "write /etc/speaker.conf: create /etc/speaker.conf.tmp-" in \
        inival.stderr
    assert sandbox.read("/etc/speaker.conf") == CONF
