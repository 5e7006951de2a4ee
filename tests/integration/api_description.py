"""The API description (web/public/openapi.json) against the real service.

`ReplyCheck` watches http.client connections (`Sandbox.http` hands it every
connection it makes when `Sandbox.reply_check` is set, which conftest.py
does for every black-box test) and validates each JSON reply of a described
API route against the schema the description gives for its status, with
jsonschema's Draft 2020-12 validator. Violations are collected, not raised
in the middle of a test: the sandbox fixture fails the test at its end.
"""
from __future__ import annotations

import json
import pathlib
import re
import threading
import urllib.parse

DESCRIPTION = (pathlib.Path(__file__).resolve().parents[2] / "web" / "public"
               / "openapi.json")
ROUTES = pathlib.Path(__file__).resolve().parents[2] / "src" / "api" / \
    "routes.cpp"
# Statuses the server's limits give on any route (body size, login flood,
# head size, overload): not part of each route's description.
SERVICE_WIDE = {413, 429, 431, 503}


def load() -> dict:
    with open(DESCRIPTION, encoding="utf-8") as f:
        return json.load(f)


def route_table() -> list[tuple[str, str]]:
    """(method, path) of every row of the service's route table."""
    text = ROUTES.read_text()
    return re.findall(r'\{"(GET|POST|PUT|DELETE)",\s*"(/api/[^"]*)"', text)


def route_roles() -> dict[tuple[str, str], str]:
    """The least role of every row of the service's route table: "viewer"
    (flag kView), "operator" (kOperate) or "admin" (neither)."""
    text = ROUTES.read_text()
    rows = re.findall(r'\{"(GET|POST|PUT|DELETE)",\s*"(/api/[^"]*)",\s*\w+'
                      r'([^}]*)\}', text)
    return {(m, p): "viewer" if "kView" in rest else
            "operator" if "kOperate" in rest else "admin"
            for m, p, rest in rows}


def route_sessions_only() -> set[tuple[str, str]]:
    """The rows an API key never opens (flag kSessionOnly)."""
    text = ROUTES.read_text()
    rows = re.findall(r'\{"(GET|POST|PUT|DELETE)",\s*"(/api/[^"]*)",\s*\w+'
                      r'([^}]*)\}', text)
    return {(m, p) for m, p, rest in rows if "kSessionOnly" in rest}


class ReplyCheck:
    def __init__(self, description: dict | None = None):
        import jsonschema
        self.doc = description or load()
        self._resolver = jsonschema.RefResolver.from_schema(self.doc)
        self._validator = jsonschema.Draft202012Validator
        self._lock = threading.Lock()
        self.errors: list[str] = []
        self.checked = 0

    def schema_for(self, method: str, path: str, status: int):
        """(described?, JSON schema or None) of a reply."""
        op = self.doc["paths"].get(path, {}).get(method.lower())
        if op is None:
            return False, None  # the front end answers it
        reply = op["responses"].get(str(status))
        if reply is None:
            return True, None
        media = reply.get("content", {}).get("application/json")
        return True, (media or {}).get("schema", False)

    def check(self, method: str, target: str, status: int,
              content_type: str | None, body: bytes):
        path = urllib.parse.urlsplit(target).path
        described, schema = self.schema_for(method, path, status)
        if not described or not body:
            return
        if "application/json" not in (content_type or ""):
            return
        where = f"{method} {target} -> {status}"
        if schema is None:
            if status not in SERVICE_WIDE:
                self._fail(f"{where}: status not described: {body[:200]!r}")
            return
        if schema is False:
            self._fail(f"{where}: JSON not described: {body[:200]!r}")
            return
        try:
            value = json.loads(body)
        except ValueError:
            self._fail(f"{where}: not JSON: {body[:200]!r}")
            return
        v = self._validator(schema, resolver=self._resolver)
        problems = [f"{'/'.join(map(str, e.absolute_path)) or '(reply)'}: "
                    f"{e.message[:300]}" for e in v.iter_errors(value)]
        with self._lock:
            self.checked += 1
        if problems:
            self._fail(f"{where}: {'; '.join(problems[:3])}")

    def _fail(self, text: str):
        with self._lock:
            self.errors.append(text)

    def watch(self, conn):
        """Checks the replies read whole from an http.client connection."""
        sent = []
        put, get = conn.putrequest, conn.getresponse

        def putrequest(method, url, *args, **kwargs):
            sent.append((method, url))
            return put(method, url, *args, **kwargs)

        def getresponse():
            reply = get()
            method, url = sent.pop(0) if sent else (None, None)
            read = reply.read

            def read_all(amt=None):
                data = read(amt)
                if amt is None and method is not None:
                    self.check(method, url, reply.status,
                               reply.getheader("Content-Type"), data)
                return data

            reply.read = read_all
            return reply

        conn.putrequest, conn.getresponse = putrequest, getresponse
