"""HTTPS certificate management against the running service: what is
served, uploads refused for each rule with nothing changed, a request
signed by a test CA and installed while a TLS connection stays open, and
the default identity again. Keys and CAs are made with the openssl
command."""
import hashlib
import json
import pathlib
import re
import ssl
import subprocess
import time

import pytest

CONF = ("[system]\nmodel=X1\nui_model=Shown\naccess_type=0\n"
        "[api]\nauth_enable=yes\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
STATE = "/etc/hallorn/"
# Errors of the certificate routes or of the HTTPS server's key material.
TLS_ERROR = re.compile(r'level=error msg="(certificate|http: TLS|start https)')

CA_CONFIG = """\
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
rand_serial = yes
default_md = sha256
default_days = 30
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
"""


class Pki:
    """Keys, requests and certificates made with the openssl command in one
    directory: a root CA and an intermediate CA under it."""

    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "ca.cnf").write_text(CA_CONFIG)
        (self.dir / "index.txt").write_text("")
        self.key("root", "ec:P-256")
        self.openssl("req", "-config", "ca.cnf", "-x509", "-new",
                     "-extensions", "root", "-key", "root.key", "-subj",
                     "/CN=Test Root", "-days", "30", "-out", "root.crt")
        self.key("intermediate", "ec:P-256")
        self.request("intermediate", "Test Intermediate")
        self.sign("intermediate", "root", extensions="intermediate")

    def openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True,
                       capture_output=True, timeout=60)

    def text(self, name: str) -> str:
        return (self.dir / name).read_text()

    def key(self, name: str, kind: str) -> str:
        algorithm, _, option = kind.partition(":")
        args = {"rsa": ["-algorithm", "RSA", "-pkeyopt",
                        f"rsa_keygen_bits:{option}"],
                "ec": ["-algorithm", "EC", "-pkeyopt",
                       f"ec_paramgen_curve:{option}"],
                "ed25519": ["-algorithm", "ED25519"]}[algorithm]
        self.openssl("genpkey", *args, "-out", f"{name}.key")
        return self.text(f"{name}.key")

    def request(self, name: str, cn: str):
        self.openssl("req", "-config", "ca.cnf", "-new", "-key",
                     f"{name}.key", "-subj",
                     f"/CN={cn}", "-out", f"{name}.csr")

    def sign(self, name: str, ca: str, extensions="server", start=None,
             end=None) -> str:
        """Signs <name>.csr with CA <ca>; the certificate's PEM."""
        dates = ["-days", "30"]
        if start:
            dates = ["-startdate", start, "-enddate", end]
        self.openssl("ca", "-batch", "-config", "ca.cnf", "-cert",
                     f"{ca}.crt", "-keyfile", f"{ca}.key", "-in",
                     f"{name}.csr", "-out", f"{name}.crt", "-notext",
                     "-extensions", extensions, *dates)
        return self.text(f"{name}.crt")

    def self_signed(self, name: str, kind: str) -> tuple[str, str]:
        key = self.key(name, kind)
        self.openssl("req", "-config", "ca.cnf", "-x509", "-new",
                     "-extensions", "server", "-key", f"{name}.key", "-subj",
                     f"/CN={name}", "-days", "30", "-out", f"{name}.crt")
        return self.text(f"{name}.crt"), key

    def server(self, name: str, kind="ec:P-256", ca="root", **dates):
        """A server pair signed by `ca`: (certificate PEM, key PEM)."""
        key = self.key(name, kind)
        self.request(name, f"{name}.test")
        return self.sign(name, ca, **dates), key


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def start(sandbox, bin_dir, *extra):
    sandbox.write("/etc/speaker.conf", CONF)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         *extra])
    sandbox.wait_port(80, process=svc, timeout=30)
    sandbox.wait_port(443, process=svc, timeout=30)
    return svc


def call(sandbox, method, path, token, body=None):
    conn = sandbox.http(80)
    conn.request(method, path,
                 body=None if body is None else json.dumps(body),
                 headers={"Authorization": token})
    reply = conn.getresponse()
    out = reply.status, json.loads(reply.read())
    conn.close()
    return out


def login(sandbox):
    status, body = call(sandbox, "POST", "/api/login", "",
                        {"username": "boss", "password": "pw"})
    assert status == 200, body
    return body["data"]["token"]


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def served(sandbox) -> str:
    """SHA-256 of the certificate a new TLS handshake gets, as the API
    writes fingerprints."""
    raw = sandbox.connect(443)
    with client_context().wrap_socket(raw) as tls:
        der = tls.getpeercert(binary_form=True)
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def fingerprint(pem: str) -> str:
    der = ssl.PEM_cert_to_DER_cert(pem)
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def snapshot(sandbox, *directories):
    """Every file of the directories with its bytes."""
    files = {}
    for d in directories:
        names = sandbox.run(["ls", "-A", d]).stdout.split()
        for name in names:
            files[d + name] = sandbox.read(d + name, text=False)
    return files


def handshakes_per_second(sandbox) -> str:
    """Full handshakes a second by openssl s_time (figures only)."""
    got = sandbox.run(["openssl", "s_time", "-connect", "127.0.0.1:443",
                       "-new", "-time", "2"], timeout=30)
    for line in got.stdout.splitlines():
        words = line.split()
        if "real" in words and words[1:3] == ["connections", "in"]:
            return f"{int(words[0]) / float(words[3]):.0f}/s"
    return "n/a"


def rss_kib(sandbox, svc) -> int:
    for line in sandbox.read(f"/proc/{svc.pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_default_identity_described(sandbox, bin_dir):
    start(sandbox, bin_dir)
    token = login(sandbox)
    status, body = call(sandbox, "GET", "/api/get-certificate", token)
    assert status == 200, body
    info = body["data"]
    default_pem = sandbox.read(STATE + "default.crt")
    assert info["fingerprint_sha256"] == fingerprint(default_pem)
    assert info["fingerprint_sha256"] == served(sandbox)
    assert info["is_default"] is True and info["csr_pending"] is False
    assert (info["key_type"], info["key_bits"], info["key_curve"]) == \
        ("RSA", 2048, "")
    assert info["subject"] == info["issuer"] == "CN=hallorn"
    assert info["alt_names"] == ["hallorn"]
    assert info["chain_length"] == 1
    dates = sandbox.run(["openssl", "x509", "-noout", "-dates", "-in",
                         STATE + "default.crt"]).stdout
    as_openssl = {name: time.strftime(
        "%b %e %H:%M:%S %Y GMT", time.strptime(info[name],
                                               "%Y-%m-%dT%H:%M:%SZ"))
        for name in ("not_before", "not_after")}
    assert dates == (f"notBefore={as_openssl['not_before']}\n"
                     f"notAfter={as_openssl['not_after']}\n")
    # Without a token the routes answer 401 like every other.
    assert call(sandbox, "GET", "/api/get-certificate", "")[0] == 401
    assert call(sandbox, "POST", "/api/reset-certificate", "")[0] == 401


def test_refused_uploads_change_nothing(sandbox, bin_dir, pki):
    good_cert, good_key = pki.server("good", "rsa:2048")
    sandbox.write("/etc/tls/server.crt", good_cert)
    sandbox.write("/etc/tls/server.key", good_key, mode=0o600)
    svc = start(sandbox, bin_dir, "-tlsPath", "/etc/tls/")
    token = login(sandbox)
    before = snapshot(sandbox, "/etc/tls/", STATE)
    assert served(sandbox) == fingerprint(good_cert)

    other_cert, _ = pki.server("other")
    expired = pki.server("expired", start="20200101000000Z",
                         end="20200201000000Z")
    early = pki.server("early", start="20990101000000Z",
                       end="20991231000000Z")
    leaf, leaf_key = pki.server("leaf", ca="intermediate")
    root, intermediate = pki.text("root.crt"), pki.text("intermediate.crt")
    pki.openssl("pkey", "-in", "good.key", "-aes128", "-passout", "pass:x",
                "-out", "encrypted.key")
    encrypted_key = pki.text("encrypted.key")
    cases = [
        ("junk", "not a certificate", good_key,
         "certificate: no PEM certificate found"),
        ("broken block",
         "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
         good_key, "certificate: PEM block 1 does not decode"),
        ("key in the chain", good_cert + good_key, good_key,
         "certificate: PEM block 2 is a PRIVATE KEY, not a certificate"),
        ("key encrypted", good_cert, encrypted_key,
         "private key: encrypted keys are not accepted"),
        ("key unparsable", good_cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n"
         "-----END PRIVATE KEY-----\n", "private key: does not parse"),
        ("no key and none waiting", good_cert, "",
         "private_key: missing, and no request key is waiting"),
        ("key of another certificate", other_cert, good_key,
         "the private key does not belong to the certificate"),
        ("expired", *expired,
         "the certificate has expired (not after 2020-02-01T00:00:00Z)"),
        ("not yet valid", *early,
         "the certificate is not valid yet (not before 2099-01-01T00:00:00Z)"),
        ("RSA 1024", *pki.self_signed("rsa1024", "rsa:1024"),
         "RSA key of 1024 bits is too short: 2048 bits at least"),
        ("P-521", *pki.self_signed("p521", "ec:P-521"),
         "EC key on curve secp521r1 is not accepted: P-256 or P-384 only"),
        ("Ed25519", *pki.self_signed("ed", "ed25519"),
         "ED25519 keys are not accepted"),
        ("chain out of order", leaf + root + intermediate, leaf_key,
         "the chain is out of order: certificate 1 is not issued by "
         "certificate 2"),
    ]
    for name, cert, key, message in cases:
        status, body = call(sandbox, "POST", "/api/set-certificate", token,
                            {"certificate": cert, "private_key": key})
        assert status == 400, (name, body)
        assert body["status"] == "bad request"
        assert body["message"].startswith(message), (name, body)
        assert snapshot(sandbox, "/etc/tls/", STATE) == before, name
        assert served(sandbox) == fingerprint(good_cert), name

    # A P-384 key is taken as well.
    p384_cert, p384_key = pki.server("p384", "ec:P-384")
    assert call(sandbox, "POST", "/api/set-certificate", token,
                {"certificate": p384_cert, "private_key": p384_key}) == \
        (200, {"status": "success"})
    assert served(sandbox) == fingerprint(p384_cert)

    # The same chain in order is taken, into the TLS directory's files, and
    # HTTP/2 is still offered there.
    status, body = call(sandbox, "POST", "/api/set-certificate", token,
                        {"certificate": leaf + intermediate + root,
                         "private_key": leaf_key})
    assert (status, body) == (200, {"status": "success"})
    assert served(sandbox) == fingerprint(leaf)
    assert sandbox.read("/etc/tls/server.crt") == leaf + intermediate + root
    assert "-----BEGIN PRIVATE KEY-----" in sandbox.read("/etc/tls/server.key")
    modes = sandbox.run(["stat", "-c", "%n %a", "/etc/tls/server.crt",
                         "/etc/tls/server.key"]).stdout.split("\n")
    assert modes[:2] == ["/etc/tls/server.crt 600", "/etc/tls/server.key 600"]
    h2 = sandbox.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w",
                      "%{http_version}",
                      "https://127.0.0.1/api/get-model-info"])
    assert h2.stdout == "2"
    status, body = call(sandbox, "GET", "/api/get-certificate", token)
    assert body["data"]["chain_length"] == 3
    assert body["data"]["issuer"] == "CN=Test Intermediate"

    # Back to the default identity: written into the TLS directory.
    assert call(sandbox, "POST", "/api/reset-certificate", token) == \
        (200, {"status": "success"})
    default_pem = sandbox.read(STATE + "default.crt")
    assert served(sandbox) == fingerprint(default_pem)
    assert fingerprint(sandbox.read("/etc/tls/server.crt")) == \
        fingerprint(default_pem)
    assert call(sandbox, "GET", "/api/get-certificate",
                token)[1]["data"]["is_default"] is True
    svc.stop()
    assert not TLS_ERROR.search(svc.stderr())


def test_request_signed_installed_live_and_reset(sandbox, bin_dir, pki):
    svc = start(sandbox, bin_dir)
    token = login(sandbox)
    idle_rss = rss_kib(sandbox, svc)
    default_fp = served(sandbox)
    before_rate = handshakes_per_second(sandbox)
    # A connection opened on the default identity, kept open throughout.
    kept = sandbox.http(443, tls=True)
    kept.request("GET", "/api/version", headers={"Authorization": token})
    assert kept.getresponse().read()
    kept_socket = kept.sock

    bad = [({"common_name": ""}, "common_name: 1 to 64 bytes"),
           ({"common_name": "a\nb"}, "common_name: control characters"),
           ({"common_name": "x", "alt_names": ["bad_name"]},
            'alt_names: "bad_name" is neither a DNS name nor an IP address'),
           ({"common_name": "x", "alt_names": ["10.0.0.256"]},
            'alt_names: "10.0.0.256" is neither')]
    for request, message in bad:
        status, body = call(sandbox, "POST", "/api/create-csr", token,
                            request)
        assert status == 400 and body["message"].startswith(message), body
    assert not sandbox.exists(STATE + "csr.key")

    status, body = call(sandbox, "POST", "/api/create-csr", token,
                        {"common_name": "speaker.test",
                         "alt_names": ["speaker.test", "*.hall.test",
                                       "10.0.0.5", "fd00::5"]})
    assert status == 200, body
    csr = body["data"]["csr"]
    assert csr.startswith("-----BEGIN CERTIFICATE REQUEST-----")
    assert sandbox.run(["stat", "-c", "%a", STATE + "csr.key"]).stdout == \
        "600\n"
    assert call(sandbox, "GET", "/api/get-certificate",
                token)[1]["data"]["csr_pending"] is True
    (pki.dir / "device.csr").write_text(csr)
    described = subprocess.run(
        ["openssl", "req", "-in", "device.csr", "-noout", "-text",
         "-verify"], cwd=pki.dir, capture_output=True, text=True, check=True)
    assert "ASN1 OID: prime256v1" in described.stdout
    assert "DNS:speaker.test, DNS:*.hall.test, IP Address:10.0.0.5, " \
        "IP Address:FD00:0:0:0:0:0:0:5" in described.stdout
    signed = pki.sign("device", "intermediate")
    chain = signed + pki.text("intermediate.crt")
    # A certificate for another key does not take the waiting one.
    other_cert, _ = pki.server("stranger")
    assert call(sandbox, "POST", "/api/set-certificate", token,
                {"certificate": other_cert}) == \
        (400, {"message": "the certificate does not belong to the waiting "
               "request key", "status": "bad request"})
    assert sandbox.exists(STATE + "csr.key")
    assert not sandbox.exists(STATE + "server.crt")

    # No key sent: the waiting one is used.
    began = time.monotonic()
    status, body = call(sandbox, "POST", "/api/set-certificate", token,
                        {"certificate": chain})
    set_seconds = time.monotonic() - began
    assert (status, body) == (200, {"status": "success"})
    assert served(sandbox) == fingerprint(signed)
    info = call(sandbox, "GET", "/api/get-certificate", token)[1]["data"]
    assert info["subject"] == "CN=speaker.test"
    assert info["issuer"] == "CN=Test Intermediate"
    assert info["alt_names"] == ["speaker.test", "*.hall.test", "10.0.0.5",
                                 "fd00::5"]
    assert (info["key_type"], info["key_bits"], info["key_curve"]) == \
        ("EC", 256, "P-256")
    assert (info["is_default"], info["csr_pending"],
            info["chain_length"]) == (False, False, 2)
    assert not sandbox.exists(STATE + "csr.key")
    assert sandbox.read(STATE + "server.crt") == chain
    installed_rate = handshakes_per_second(sandbox)

    # The connection opened before still works, on its old certificate.
    kept.request("GET", "/api/version", headers={"Authorization": token})
    reply = kept.getresponse()
    assert reply.status == 200 and reply.read()
    assert kept.sock is kept_socket
    assert ":".join(f"{b:02X}" for b in hashlib.sha256(
        kept_socket.getpeercert(binary_form=True)).digest()) == default_fp
    kept.close()
    installed_rss = rss_kib(sandbox, svc)

    # Kept across a restart.
    svc.stop()
    svc = start(sandbox, bin_dir)
    token = login(sandbox)
    assert served(sandbox) == fingerprint(signed)

    assert call(sandbox, "POST", "/api/reset-certificate", token) == \
        (200, {"status": "success"})
    assert served(sandbox) == default_fp
    assert call(sandbox, "GET", "/api/get-certificate",
                token)[1]["data"]["is_default"] is True
    assert not sandbox.exists(STATE + "server.crt")
    assert not sandbox.exists(STATE + "server.key")
    after_rate = handshakes_per_second(sandbox)
    svc.stop()
    svc = start(sandbox, bin_dir)
    assert served(sandbox) == default_fp
    svc.stop()
    assert not TLS_ERROR.search(svc.stderr())
    print(f"\nset-certificate: {set_seconds * 1000:.1f} ms; handshakes "
          f"(default before): {before_rate}; (installed EC P-256): "
          f"{installed_rate}; (default after reset): {after_rate}; "
          f"RSS idle {idle_rss} KiB, after install and handshakes "
          f"{installed_rss} KiB")
