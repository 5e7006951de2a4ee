import os
import pathlib

import pytest


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("HALLORN_BIN", "build/bin")).resolve()
    assert path.is_dir(), f"programs not built: {path}"
    return path
