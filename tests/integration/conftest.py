import os
import pathlib

import pytest

import api_description
import sandbox as sandbox_mod


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("HALLORN_BIN", "build/bin")).resolve()
    assert path.is_dir(), f"programs not built: {path}"
    return path


@pytest.fixture(scope="session")
def sandbox_support():
    """Skips the test when namespaces cannot be made on this machine."""
    reason = sandbox_mod.unavailable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture
def sandbox(tmp_path, sandbox_support):
    """A private device (see sandbox.py); the build's bin directory, when
    there is one, is bound read-only at its own path, and the source tree
    (scripts, the simulator, the web tests) at its own, also when it lies
    in a folder the device has empty, such as /tmp."""
    binds = []
    built = pathlib.Path(os.environ.get("HALLORN_BIN", "build/bin")).resolve()
    if built.is_dir():
        binds.append(built)
    source_tree = pathlib.Path(__file__).resolve().parents[2]
    with sandbox_mod.Sandbox(tmp_path / "sandbox", binds=binds,
                             rw_binds=[source_tree]) as sb:
        # Every JSON reply read through sb.http must match the API
        # description.
        sb.reply_check = api_description.ReplyCheck()
        yield sb
    assert not sb.reply_check.errors, "\n".join(sb.reply_check.errors)
