"""Call detail records and the operation log as paged tables, against the
running service: newest first, the window of each page, the total count,
the strict reading of the record files and the 400 body for files that do
not read as records."""
import codecs
import json
import threading

import pytest

import sandbox as sandbox_mod
from test_auth import login, request, start

CDR = "/userdata/cdr.csv"
OPERATIONS = "/userdata/system.csv"
UNREADABLE = (200, '{"status":400}\n')


def cdr_line(n, status=None, end_reason=None, eol="\n"):
    status = status or f"answered{n}"
    end_reason = end_reason or f"normal{n}"
    return (f"2024-03-0{n % 10},10:00:{n:02d},x,10{n},20{n},{n * 3},out,"
            f"{status},{end_reason}{eol}")


def cdr_row(n, status=None, end_reason=None):
    return {"date": f"2024-03-0{n % 10}", "time": f"10:00:{n:02d}",
            "callerNum": f"10{n}", "dstNum": f"20{n}", "duration": n * 3,
            "derection": "out", "status": status or f"answered{n}",
            "endReason": end_reason or f"normal{n}"}


# Seven records: a quoted comma and quotes (3), a quoted line break with
# CRLF inside and at the line end (5), CRLF line ends (2, 6), an empty line.
SEVEN = "".join([
    cdr_line(1), cdr_line(2, eol="\r\n"),
    cdr_line(3, status='"busy, then ""hung"" up"'), "\n",
    cdr_line(4), cdr_line(5, end_reason='"two\r\nlines"', eol="\r\n"),
    cdr_line(6, eol="\r\n"), cdr_line(7)])
SEVEN_ROWS = {n: cdr_row(n) for n in range(1, 8)}
SEVEN_ROWS[3] = cdr_row(3, status='busy, then "hung" up')
SEVEN_ROWS[5] = cdr_row(5, end_reason="two\nlines")
TWENTY_THREE = "".join(f"2024-03-05 10:{n:02d},cat{n},ev {n},act{n}\n"
                       for n in range(1, 24))


def op_row(n):
    return {"time": f"2024-03-05 10:{n:02d}", "type": f"cat{n}",
            "event": f"ev {n}", "action": f"act{n}"}


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.stub_device_scripts()
    sandbox.write(CDR, SEVEN)
    sandbox.write(OPERATIONS, TWENTY_THREE)
    svc = start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")

    def get(path):
        return request(sandbox, "GET", path, token=token)
    return svc, get


def page(reply):
    status, body = reply
    assert status == 200, reply
    data = json.loads(body)
    assert data["status"] == "success", body
    return data["data"]


@pytest.mark.parametrize("query, lines", [
    ("page=2&limit=5", [2, 1]),
    ("page=1&limit=10", [7, 6, 5, 4, 3, 2, 1]),
    ("page=2&limit=3", [4, 3, 2]),
    ("page=3&limit=3", [1]),
    ("page=4&limit=3", []),
    ("page=1&limit=0", []),
    ("page=0&limit=5", []),
    ("page=-3&limit=5", []),
    ("page=1&limit=-1", []),
    ("page=abc&limit=5", []),
    ("limit=5", []),
    ("page=99999999999&limit=10", []),
    ("page=9223372036854775807&limit=9223372036854775807", []),
    ("page=1&limit=9223372036854775807", [7, 6, 5, 4, 3, 2, 1]),
    ("page=1&page=2&limit=4&limit=1", [7, 6, 5, 4]),
])
def test_cdr_pages_newest_first(service, query, lines):
    _, get = service
    data = page(get("/api/get-cdr?" + query))
    assert data == {"count": 7, "cdrRows": [SEVEN_ROWS[n] for n in lines]}


def test_operation_pages_and_exact_reply(service):
    _, get = service
    assert page(get("/api/get-operation?page=1&limit=10")) == {
        "count": 23, "operationRows": [op_row(n) for n in range(23, 13, -1)]}
    assert page(get("/api/get-operation?page=3&limit=10")) == {
        "count": 23, "operationRows": [op_row(3), op_row(2), op_row(1)]}
    assert get("/api/get-operation?page=23&limit=1") == (
        200, '{"data":{"count":23,"operationRows":[{"time":"2024-03-05 '
             '10:01","type":"cat1","event":"ev 1","action":"act1"}]},'
             '"status":"success"}\n')
    assert get("/api/get-operation?page=1&limit=0") == (
        200, '{"data":{"count":23,"operationRows":[]},"status":"success"}\n')


@pytest.mark.parametrize("content", [
    cdr_line(1) + "a,b,c\n" + cdr_line(2),          # unequal field counts
    cdr_line(1) + cdr_line(2)[:-1] + ",extra\n",     # one field too many
    cdr_line(1) + 'x,y"z,3,4,5,6,7,8,9\n',           # bare quote
    cdr_line(1) + '"x"y,2,3,4,5,6,7,8,9\n',          # text after a quote
    cdr_line(1) + '"open,2,3,4,5,6,7,8,9\n',         # quote never closed
    "1,2,3,4,5\n6,7,8,9,10\n",                      # too few fields for a row
])
def test_unreadable_record_files_answer_400_for_every_page(
        sandbox, service, content):
    svc, get = service
    sandbox.write(CDR, content)
    for query in ("page=1&limit=10", "page=2&limit=1", "page=0&limit=0"):
        assert get("/api/get-cdr?" + query) == UNREADABLE
    assert "无法解析CSV文件: " in svc.stdout()


def test_missing_files_answer_400(sandbox, service):
    svc, get = service
    sandbox.remove(CDR)
    sandbox.remove(OPERATIONS)
    assert get("/api/get-cdr?page=1&limit=10") == UNREADABLE
    assert get("/api/get-operation?page=1&limit=10") == UNREADABLE
    out = svc.stdout()
    assert ("无法打开cdr CSV文件: open /userdata/cdr.csv: "
            "no such file or directory\n") in out
    assert ("无法打开operation CSV文件: open /userdata/system.csv: "
            "no such file or directory\n") in out


def test_appended_rewritten_and_unfinished_records(sandbox, service):
    _, get = service
    assert page(get("/api/get-cdr?page=1&limit=1"))["count"] == 7
    sandbox.write(CDR, cdr_line(8) + cdr_line(9)[:20], append=True)
    # A line still being written is the newest record once it reads as one.
    assert get("/api/get-cdr?page=1&limit=1") == UNREADABLE
    sandbox.write(CDR, cdr_line(9)[20:-1], append=True)
    assert page(get("/api/get-cdr?page=1&limit=2")) == {
        "count": 9, "cdrRows": [cdr_row(9), cdr_row(8)]}
    # Rewritten longer in place: read afresh, not as an appended file.
    sandbox.write(CDR, "".join(cdr_line(n) for n in range(20, 32)))
    assert page(get("/api/get-cdr?page=12&limit=1")) == {
        "count": 12, "cdrRows": [cdr_row(20)]}


def test_records_need_a_token(sandbox, service):
    for path in ("/api/get-cdr?page=1&limit=1",
                 "/api/get-operation?page=1&limit=1"):
        assert request(sandbox, "GET", path) == (401, '{"status":401}\n')


# Writes records 0 to count-1 of about 85 bytes each; record n has the
# caller number n, so order and completeness show in every row.
BIG_FILE = r"""
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for first in range(0, count, 10000):
        f.write("".join(
            f"2024-03-05,14:{n // 60 % 60:02d}:{n % 60:02d},sip,{n},"
            f"{2000 + n % 7000},{n % 600},outgoing,answered,normal_clearing\n"
            for n in range(first, min(first + 10000, count))))
"""


def read_rows(reply, name):
    """The data reply of a page read in pieces: the count and the rows, each
    decoded on its own, so that a huge reply never sits in memory whole."""
    decoder = json.JSONDecoder()
    text = codecs.getincrementaldecoder("utf-8")()
    buf = ""
    count = None
    rows = 0
    last = None

    def more():
        piece = reply.read(1 << 16)
        return text.decode(piece, final=not piece), bool(piece)

    while True:
        data, fresh = more()
        buf += data
        if count is None:
            head = '{"data":{"count":'
            at = buf.find(f',"{name}":[')
            if at < 0:
                assert fresh, buf[:200]
                continue
            assert buf.startswith(head), buf[:200]
            count = int(buf[len(head):at])
            buf = buf[at + len(name) + 5:]
        pos = 0
        while True:
            while pos < len(buf) and buf[pos] in ",":
                pos += 1
            if buf.startswith("]", pos):
                assert buf[pos:] + reply.read().decode() == (
                    ']},"status":"success"}\n')
                return count, rows, last
            try:
                last, end = decoder.raw_decode(buf, pos)
            except json.JSONDecodeError:
                assert fresh, buf[pos:pos + 200]
                break
            check_row(last, rows, count)
            rows += 1
            pos = end
        buf = buf[pos:]


def check_row(row, index, count):
    # Newest first: the file's records from the last one down.
    assert row["callerNum"] == str(count - 1 - index), (row, index)


def test_huge_page_is_written_as_read_with_flat_memory(sandbox, bin_dir):
    records = 750_000  # about 64 MB
    sandbox.stub_device_scripts()
    sandbox.write("/test/big.py", BIG_FILE)
    sandbox.run(["/usr/bin/python3", "/test/big.py", CDR, str(records)],
                check=True, timeout=300)
    from test_auth import CONF
    sandbox.write("/etc/speaker.conf", CONF)
    # AddressSanitizer keeps freed memory in quarantine (256 MB by default),
    # which would count as growth here; other builds ignore the setting.
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"],
                        env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
    sandbox.wait_port(80, process=svc, timeout=30)
    token = login(sandbox, "boss", "pw")
    # The index is built by a small page first; what follows is the reply.
    assert json.loads(request(sandbox, "GET", "/api/get-cdr?page=1&limit=1",
                              token=token)[1])["data"]["count"] == records
    before_kib = sandbox_mod.status_kib(svc, "VmRSS")

    def huge_page(results):
        conn = sandbox.http(80, timeout=300)
        conn.request("GET", "/api/get-cdr?page=1&limit=100000000",
                     headers={"Authorization": token})
        reply = conn.getresponse()
        assert reply.status == 200
        results.append(read_rows(reply, "cdrRows"))
        conn.close()

    results = []
    huge_page(results)
    assert results == [(records, records, results[0][2])]
    assert results[0][2]["callerNum"] == "0"
    # Several at once, each read as slowly as the test reads.
    threads = [threading.Thread(target=huge_page, args=(results,))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r[:2] for r in results] == [(records, records)] * 5
    peak_kib = sandbox_mod.status_kib(svc, "VmHWM")
    # Whole pages in memory took gigabytes; a streamed one a few MB each.
    assert peak_kib - before_kib < 48 * 1024, (before_kib, peak_kib)
