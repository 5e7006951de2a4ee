"""inival as a process on real files."""
import subprocess

import pytest


def run(bin_dir, *args):
    proc = subprocess.run([str(bin_dir / "inival"), *map(str, args)],
                          capture_output=True, text=True, timeout=10)
    assert proc.returncode == 0
    return proc.stdout, proc.stderr


@pytest.fixture
def conf(tmp_path):
    path = tmp_path / "speaker.conf"
    path.write_text("# device\n[system]\nmodel = PW84-R\n"
                    "name = \"John Smith\"\nip=10.0.0.2\nuri=%(ip)s:5060\n")
    return path


@pytest.mark.parametrize("section,key,want", [
    ("system", "model", "PW84-R"),
    ("system", "name", "John Smith"),
    ("system", "uri", "10.0.0.2:5060"),
    ("nosuch", "key", ""),
])
def test_get_prints_the_value_without_line_break(bin_dir, conf, section, key, want):
    before = conf.read_bytes()
    out, _ = run(bin_dir, conf, "get", section, key)
    assert out == want
    assert conf.read_bytes() == before


@pytest.mark.parametrize("args,line", [
    (["set", "system", "volume", "7"], "volume=7\n"),
    (["set", "system", "volume"], "volume=\n"),            # no value
    (["set", "system", "volume", "7", "extra"], "volume=\n"),  # six arguments
    (["set", "system", "volume", ""], "volume=\n"),
])
def test_set_writes_the_dialect(bin_dir, conf, args, line):
    out, _ = run(bin_dir, conf, *args)
    assert out == ""
    assert conf.read_text() == (
        "# device\n[system]\nmodel=PW84-R\nname=John Smith\nip=10.0.0.2\n"
        "uri=%(ip)s:5060\n" + line + "\n")


def test_set_keeps_comments_rewritten(bin_dir, tmp_path):
    path = tmp_path / "f.conf"
    path.write_text("#top\n[a] ;note\n  ;  about b\nb = 1\nplain comment?\n")
    # The service skips the bare line; inival refuses the file.
    _, err = run(bin_dir, path, "set", "a", "b", "2")
    assert "Fail to read file" in err
    path.write_text("#top\n[a] ;note\n  ;  about b\nb = 1\n")
    run(bin_dir, path, "set", "a", "b", "2")
    assert path.read_text() == "# top\n; note\n[a]\n; about b\nb=2\n\n"


@pytest.mark.parametrize("args,stdout,log", [
    (["f", "get", "a"], "", 'msg="usage: inival [filepath] [set/get] [section] [key] [value]"'),
    (["", "get", "a", "b"], "need file path", ""),
    (["f", "", "a", "b"], "need action", ""),
    (["f", "get", "", "b"], "need section", ""),
    (["f", "get", "a", ""], "need key", ""),
])
def test_argument_errors(bin_dir, args, stdout, log):
    out, err = run(bin_dir, *args)
    assert out == stdout
    assert log in err


def test_unknown_action_and_unreadable_files(bin_dir, conf, tmp_path):
    _, err = run(bin_dir, conf, "list", "a", "b")
    assert 'level=error msg="error action list"' in err
    assert "func=" in err and "file=" in err  # the tool always names callers

    missing = tmp_path / "missing.conf"
    _, err = run(bin_dir, missing, "set", "a", "b", "c")
    assert f"Fail to read file {missing}: open {missing}: no such file or directory" in err
    assert not missing.exists()

    bad = tmp_path / "bad.conf"
    bad.write_text("[a]\n=x\n")
    _, err = run(bin_dir, bad, "set", "a", "b", "c")
    assert "error creating new key: empty key name" in err
    assert bad.read_text() == "[a]\n=x\n"


def test_set_multiline_value_reads_back(bin_dir, conf):
    run(bin_dir, conf, "set", "system", "banner", "line1\nline2")
    assert '"""line1\nline2"""' in conf.read_text()
    out, _ = run(bin_dir, conf, "get", "system", "banner")
    assert out == "line1\nline2"
