import contextlib
import os
import pathlib
import shlex

import pytest

import api_description
import sandbox as sandbox_mod


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("HALLORN_BIN", "build/bin")).resolve()
    assert path.is_dir(), f"programs not built: {path}"
    return path


@pytest.fixture(scope="session")
def emulator() -> list[str]:
    """The argv prefix that runs the programs: HALLORN_EMULATOR split into
    words (a user-mode emulator for a build of another processor, such as
    qemu-arm-static), or nothing when they run natively."""
    return shlex.split(os.environ.get("HALLORN_EMULATOR", ""))


@pytest.fixture(scope="session")
def program(bin_dir, emulator):
    """argv start of one of the programs: program("hallorn") gives
    [emulator..., <bin_dir>/hallorn]; a directory may be given for another
    build (run natively, with no emulator)."""
    def argv(name: str, directory: pathlib.Path | None = None) -> list[str]:
        if directory is not None:
            return [str(directory / name)]
        return [*emulator, str(bin_dir / name)]
    return argv


@pytest.fixture(scope="session")
def reference_bin_dir() -> pathlib.Path:
    """The development machine's build (HALLORN_REFERENCE_BIN) whose results
    a build for another processor must match."""
    value = os.environ.get("HALLORN_REFERENCE_BIN")
    if not value:
        pytest.fail("HALLORN_REFERENCE_BIN is not set: the results are "
                    "compared with a native build's bin directory")
    path = pathlib.Path(value).resolve()
    assert path.is_dir(), f"reference programs not built: {path}"
    return path


@pytest.fixture(scope="session")
def sandbox_support():
    """Skips the test when namespaces cannot be made on this machine."""
    reason = sandbox_mod.unavailable_reason()
    if reason:
        pytest.skip(reason)


@contextlib.contextmanager
def _device(workdir):
    binds = []
    for variable, default in (("HALLORN_BIN", "build/bin"),
                              ("HALLORN_REFERENCE_BIN", None)):
        value = os.environ.get(variable, default)
        built = pathlib.Path(value).resolve() if value else None
        if built is not None and built.is_dir() and built not in binds:
            binds.append(built)
    source_tree = pathlib.Path(__file__).resolve().parents[2]
    with sandbox_mod.Sandbox(workdir, binds=binds,
                             rw_binds=[source_tree]) as sb:
        # Every JSON reply read through sb.http must match the API
        # description.
        sb.reply_check = api_description.ReplyCheck()
        yield sb
    assert not sb.reply_check.errors, "\n".join(sb.reply_check.errors)


@pytest.fixture
def sandbox(tmp_path, sandbox_support):
    """A private device (see sandbox.py); the build's bin directory (and
    the reference build's, HALLORN_REFERENCE_BIN), when there is one, is
    bound read-only at its own path, and the source tree (scripts, the
    simulator, the web tests) at its own, also when it lies in a folder the
    device has empty, such as /tmp."""
    with _device(tmp_path / "sandbox") as sb:
        yield sb


@pytest.fixture
def second_sandbox(tmp_path, sandbox_support):
    """Another private device, alongside `sandbox`, laid out the same way."""
    with _device(tmp_path / "second-sandbox") as sb:
        yield sb
