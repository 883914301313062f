"""The recording's writer against the real programs: clients send to a loopback recorder, the written
collection runs in newman and the script in bash, dash and zsh, and what arrives must be what the
clients sent, with every secret only in the two secrets files."""

import gzip
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import warnings
import zlib
from urllib.parse import quote

import httpx
import jsonschema
import pytest
import requests
import urllib3

import tolmek_http
from conftest import NEWMAN, loopback_env, require_newman
from postman_diff import OWN, _newman, view
from recorder import Arrival, Recorder
from tolmek_http.exchange import Exchange, WireResponse
from tolmek_http.wire import WireRequest
from tolmek_http.writer import RecordingWarning, write

SCHEMA = jsonschema.Draft4Validator(json.loads(
    (pathlib.Path(__file__).parent / "data" / "postman-collection-v2.1.0.schema.json").read_text("utf-8")))

# Every secret the clients send, each in another kind of place.
SECRETS = {
    "bearer": "BEARER-TOKEN-42xyz",
    "query": "QUERYKEY-123456",
    "header": "HEADERKEY-'$x\"\\`id`%s-555555",  # what the shell and printf read specially
    "cookie": "COOKIE-SESSION-31337",
    "json": 'JSONPASS-\\"q\\u00e9\\"-abc',  # as written inside the JSON string: escapes kept
    "deep": "DEEPSECRET-'$(id)\\\\-998877",
    "second_token": "OTHERTOKEN-424242",
    "form": "FORMPASS-24680+%26+%C3%A9%3D",  # as sent: requests encodes FORM_VALUE
    "multipart": "MULTIPART-TOK-1357",
    "url": "DSNPASS-445566",
    "header_url": "HDRURLPASS-8899",
    "set_cookie": "SETCOOKIE-777777",
    "echoed": "RESPONSE-ONLY-SESSION-1",
    "urllib3": "UNDER-CREDENTIALS-9",  # any key under a secret-named one
}
FORM_VALUE = "FORMPASS-24680 & é="
TEST_A = "tests/test_recording_writer.py::test_login[id with\nnewline; rm -rf ~]"
TEST_B = "tests/test_recording_writer.py::test_uploads"
BINARY = bytes(range(256)) * 3


def _answer(arrival):
    if arrival.target == b"/redirect":
        return b"HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"
    if arrival.target.startswith(b"/login"):
        body = gzip.compress(json.dumps({"echo": SECRETS["bearer"], "session": SECRETS["echoed"],
                                         "author": "Tolstoy"}).encode())
        # The cookie's path keeps it off the other requests of newman's and the clients' jars.
        return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                b"Set-Cookie: sid=" + SECRETS["set_cookie"].encode() + b"; Path=/login/only\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    if arrival.target == b"/image":
        return b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n\r\n\x89PNG"
    return None


def _send(base):
    """The clients' requests, as exchanges with their tests and folders, and the requests' arrivals."""
    sent = []
    exchanges = []

    def record(test, folder):
        def take(request):
            sent.append(request)
            exchanges.append(Exchange(request, None, test, folder, (len(folder) and 1, len(exchanges))))
        return take

    folder_a = ("tests/test_recording_writer.py", "test_login[id with\nnewline; rm -rf ~]")
    with requests.Session() as s:
        tolmek_http.capture(s, lambda r: callbacks[-1](r))
        callbacks = [record(TEST_A, folder_a)]
        s.cookies.set("sessionid", SECRETS["cookie"])
        body = ('{"user": "bob", "author": "Tolstoy", "password": "' + SECRETS["json"] + '", "nested": {"list": '
                '[{"client_secret": "' + SECRETS["deep"] + '"}], "token": "' + SECRETS["second_token"] + '"}, '
                '"auth_token": "short", "dsn": "postgres://app:' + SECRETS["url"] + '@db/x"}')
        r = s.post(f"{base}/login?api_key={SECRETS['query']}&page=2&tag=%7e'x'", data=body.encode(),
                   headers={"Authorization": f"Bearer {SECRETS['bearer']}", "X-Api-Key": SECRETS["header"],
                            "Content-Type": "application/json", "X-Upstream": f"http://svc:{SECRETS['header_url']}@up/",
                            "X-Author": "Tolstoy"}, stream=True)
        raw = r.raw.read(decode_content=False)
        exchanges[-1].response = WireResponse(r.status_code, r.reason,
                                              [(k.encode(), v.encode()) for k, v in r.raw.headers.items()], raw)
        s.get(f"{base}/items/a%2e%2E/..;x/{{y}}?q=a=b&&flag&empty=", headers={"Accept": "text/plain"})
        callbacks.append(record(TEST_B, ("tests/test_recording_writer.py", "test_uploads")))
        s.post(f"{base}/form", data={"username": "alice", "passwd": FORM_VALUE, "note": "hi there & more"})
        s.post(f"{base}/multipart", files={"api_token": (None, SECRETS["multipart"]), "text": ("a.txt", "plain\n")})
        s.put(f"{base}/binary", data=BINARY, headers={"Content-Type": "application/octet-stream"})
        s.post(f"{base}/chunked", data=iter([b"ab", b"cd"]), headers={"Content-Type": "text/plain"})
        r = s.get(f"{base}/image")
        exchanges[-1].response = WireResponse(200, "OK", [(b"Content-Type", b"image/png")], r.content)
    with httpx.Client() as c:
        tolmek_http.capture(c, record(None, ()))
        c.get(f"{base}/redirect", follow_redirects=True, headers={"X-Trace": "one"})
        c.get(f"{base}/redirect", follow_redirects=True, headers={"x-trace": "two", "X-TRACE": "three"})
    with urllib3.PoolManager() as pool:
        tolmek_http.capture(pool, record(None, ()))
        pool.request("PATCH", f"{base}/u3?x=1", body=b'[{"credentials": {"pin": "' + SECRETS["urllib3"].encode() + b'"}}]',
                     headers={"Content-Type": "application/json", "User-Agent": "u3"})
    return exchanges, sent


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """(directory written, exchanges, the arrivals of the clients' requests, warnings) for one recorder."""
    directory = tmp_path_factory.mktemp("recording") / "out"
    rec = Recorder(answer=_answer).__enter__()
    exchanges, _ = _send(rec.base)
    arrivals = rec.take()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        written = write(directory, exchanges, name="writer test")
    yield directory, exchanges, arrivals, [str(w.message) for w in caught if w.category is RecordingWarning], \
        written, rec
    rec.close()


def _views(arrivals):
    return [view(a) for a in arrivals]


# What newman adds to every request; its other own headers (OWN: User-Agent, Accept, Connection,
# ...) it adds only where the client sent none, and keeps the client's as given (Host in its place).
NEWMAN_ADDS = {b"postman-token", b"cache-control"}


def _newman_adds(client):
    return NEWMAN_ADDS | (OWN - {n.lower() for n, _ in client.headers})


def _strict(arrival, drop=frozenset((b"host",))):
    """Every header but those named, in order, exactly (the clients' own User-Agent, Accept, ...)."""
    return (arrival.method, arrival.target, [(n, v) for n, v in arrival.headers if n.lower() not in drop],
            arrival.body)


def _differences(expected, got):
    lines = [f"{len(expected)} sent, {len(got)} arrived"]
    for i, (a, b) in enumerate(zip(expected, got)):
        if a != b:
            lines.append(f"request {i}:\n  client {a}\n  replay {b}")
    return "\n".join(lines)


# The requests the outputs name as not carried exactly by newman: repeated headers.
def _newman_exact(exchanges):
    out = []
    for i, ex in enumerate(sorted(exchanges, key=lambda e: e.order)):
        names = [n.lower() for n, _ in ex.request.headers]
        out.append(len(names) == len(set(names)) and not ex.request.chunked)
    return out


def _ordered_arrivals(exchanges, arrivals):
    """The clients' arrivals in the exchanges' `order` (they arrived in the order sent)."""
    position = {id(ex): i for i, ex in enumerate(exchanges)}
    return [arrivals[position[id(ex)]] for ex in sorted(exchanges, key=lambda e: e.order)]


class TestReplays:
    """newman (collection + environment) and the shells (script + secrets.sh) send what the clients sent."""

    def test_newman_sends_what_the_clients_sent(self, recording):
        require_newman()
        directory, exchanges, arrivals, warned, _, rec = recording
        done = _newman([str(NEWMAN), "run", str(directory / "tolmek.postman_collection.json"), "-e",
                        str(directory / "tolmek.postman_environment.json"), "--working-dir", str(directory),
                        "--ignore-redirects", "--reporters", "cli", "--color", "off", "--timeout-request", "5000"])
        assert done.returncode == 0, done.stdout + done.stderr
        got = rec.take()
        expected = _ordered_arrivals(exchanges, arrivals)
        assert len(got) == len(expected) == 12, _differences(_views(expected), _views(got))
        exact = _newman_exact(exchanges)
        # A header repeated in other letter cases (and again after the redirect), a chunked body.
        assert exact.count(False) == 3
        for i, (a, b) in enumerate(zip(expected, got)):
            if exact[i]:
                assert _strict(a, _newman_adds(a)) == _strict(b, _newman_adds(a)), \
                    f"request {i}:\n  client {_strict(a)}\n  newman {_strict(b)}"
            elif a.target == b"/chunked":
                # newman frames the body with Content-Length instead, as the warning says.
                assert (b.body, [n for n, _ in b.headers if n.lower() == b"transfer-encoding"]) == (b"abcd", [])
                assert f"request {i + 1} of {TEST_B}: newman frames the body with Content-Length, not as " \
                       f"Transfer-Encoding: chunked" in warned
            else:
                # newman sends the last of a repeated header only, as the warning says.
                assert [v for n, v in b.headers if n.lower() == b"x-trace"] == [b"three"], view(b)
        assert any("the header X-TRACE is repeated; newman sends only the last one" in w
                   or "is repeated; newman sends only the last one" in w for w in warned), warned

    def test_script_refuses_to_run_without_the_secrets(self, recording):
        directory = recording[0]
        ran = subprocess.run(["sh", str(directory / "requests.sh")], capture_output=True, timeout=60,
                             env=loopback_env())
        assert ran.returncode != 0
        assert b"is not set: source secrets.sh first" in ran.stderr
        assert not recording[5].take()


    def test_proxied_target_with_a_password(self, tmp_path):
        """The password of a target written for a proxy is a secret, its origin has no user
        information, the item's URL is sendable, and the script sends the target as written."""
        password = "PROXIED-PW-4242"
        with Recorder() as rec:
            with pytest.warns(RecordingWarning) as warned, tolmek_http.record(tmp_path), \
                    urllib3.ProxyManager(rec.base) as pool:
                pool.request("GET", f"http://alice:{password}@example.test/x?y=1")
            (sent,) = rec.take()
            ran = subprocess.run(["bash", "-c", ". ./secrets.sh && . ./requests.sh"], cwd=tmp_path, timeout=60,
                                 env=loopback_env(), capture_output=True)
            assert ran.returncode == 0, ran.stderr
            assert _strict(rec.take()[0]) == _strict(sent)
        assert sorted(f.name for f in tmp_path.iterdir() if password.encode() in f.read_bytes()) == [
            "secrets.sh", "tolmek.postman_environment.json"]
        doc = json.loads((tmp_path / "tolmek.postman_collection.json").read_text("utf-8"))
        assert doc["variable"] == [{"key": "baseUrl", "value": "http://example.test", "type": "string"}]
        assert doc["item"][0]["request"]["url"]["raw"] == "{{baseUrl}}/x?y=1"
        assert [str(w.message) for w in warned] == [
            f"request 1: went through the proxy {rec.base}; the collection sends it to http://example.test "
            f"directly, without the user information its target held"]

class TestSecretsOut:
    """Each secret value lives only in the two secrets files, which only their owner can read."""

    def test_every_value_only_in_the_secrets_files(self, recording):
        directory, _, _, _, written, _ = recording
        files = sorted(p for p in directory.rglob("*") if p.is_file())
        assert sorted(map(pathlib.Path, written)) == files
        secret_files = {directory / "secrets.sh", directory / "tolmek.postman_environment.json"}
        for value in SECRETS.values():
            # As written, as a JSON string writes it, and in sh's single quotes.
            forms = (value.encode(), json.dumps(value, ensure_ascii=False)[1:-1].encode(),
                     value.replace("'", "'\\''").encode())
            holders = {p for p in files if any(f in p.read_bytes() for f in forms)}
            assert holders == secret_files, (value, holders)
        # Not secret: a name that only looks like one ("author"), and everything else the clients sent.
        collection = (directory / "tolmek.postman_collection.json").read_text("utf-8")
        assert collection.count("Tolstoy") >= 3 and "hi+there+%26+more" in collection

    def test_modes_and_planted_links(self, tmp_path):
        victim = tmp_path / "victim"
        victim.write_text("untouched")
        out = tmp_path / "out"
        out.mkdir()
        for name in ("secrets.sh", "tolmek.postman_environment.json", "requests.sh"):
            (out / name).symlink_to(victim)
        request = WireRequest(b"GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYXNzd29yZA==", None,
                              ("http", "h", None))
        old = os.umask(0)
        try:
            write(out, [Exchange(request)])
        finally:
            os.umask(old)
        assert victim.read_text() == "untouched"
        modes = {p.name: stat.S_IMODE(p.lstat().st_mode) for p in out.iterdir()}
        assert modes == {"secrets.sh": 0o600, "tolmek.postman_environment.json": 0o600, "requests.sh": 0o755,
                         "tolmek.postman_collection.json": 0o644}
        assert "dXNlcjpwYXNzd29yZA==" not in (out / "requests.sh").read_text()
        write(tmp_path / "none", [Exchange(request)], write_secrets=False)
        assert sorted(p.name for p in (tmp_path / "none").iterdir()) == ["requests.sh", "tolmek.postman_collection.json"]
        assert "{{TOLMEK_AUTHORIZATION}}" in (tmp_path / "none" / "tolmek.postman_collection.json").read_text()

    def test_variables_names_and_reuse(self, recording):
        directory = recording[0]
        env = json.loads((directory / "tolmek.postman_environment.json").read_text("utf-8"))
        values = {v["key"]: v["value"] for v in env["values"]}
        assert all(v["type"] == "secret" for v in env["values"])
        # The field's name upper-cased; a second value of a name gets _2; a short value ("short", 5
        # characters) is replaced in its field only and stays text elsewhere.
        assert all(k.startswith("TOLMEK_") for k in values)
        values = {k[len("TOLMEK_"):]: v for k, v in values.items()}
        assert values["PASSWORD"] == SECRETS["json"] and values["TOKEN"] == SECRETS["second_token"]
        assert values["API_KEY"] == SECRETS["query"] and values["X_API_KEY"] == SECRETS["header"]
        assert values["SESSIONID"] == SECRETS["cookie"] and values["SID"] == SECRETS["set_cookie"]
        assert values["AUTH_TOKEN"] == "short" and values["PASSWD"] == SECRETS["form"]
        assert values["URL_PASSWORD"] == SECRETS["header_url"] and values["URL_PASSWORD_2"] == SECRETS["url"]
        assert len(set(values.values())) == len(values)  # one name per value
        collection = (directory / "tolmek.postman_collection.json").read_text("utf-8")
        # The bearer token the server echoed is its variable in the example too.
        assert '\\"echo\\": \\"{{TOLMEK_AUTHORIZATION}}\\"' in collection

    def test_names_are_a_list_and_extra_names_add(self, tmp_path):
        for kw in ("secret_names", "extra_secret_names"):
            with pytest.raises(TypeError, match=re.escape(f"{kw} takes a list of names, not a str: {kw}=['X-Auth']")):
                tolmek_http.record(tmp_path, **{kw: "X-Auth"})
        request = WireRequest(b"GET /l?password=PW-ADDED-1&x=1 HTTP/1.1\r\nHost: h\r\nX-Auth-Code: CODE-ADDED-2", None,
                              ("http", "h", None))
        write(tmp_path, [Exchange(request)], extra_secret_names=["X-Auth-Code"])
        script = (tmp_path / "requests.sh").read_text()
        assert "PW-ADDED-1" not in script and "CODE-ADDED-2" not in script

    @pytest.mark.parametrize("shell", ["bash", "dash", "zsh"])
    def test_secrets_sh_gives_the_environments_values(self, recording, shell):
        directory = recording[0]
        env = json.loads((directory / "tolmek.postman_environment.json").read_text("utf-8"))
        names = [v["key"] for v in env["values"]]
        # The shell's own variables, not exported: no program it runs (curl, a proxy's client) sees them.
        code = "import json, sys; print(json.dumps([a.decode() for a in sys.stdin.buffer.read().split(b'\\0')[:-1]]))"
        show = "".join(f' "${{{n}}}"' for n in names)
        printed = subprocess.run([shell, "-c", f'. ./secrets.sh && printf "%s\\0"{show} | "$0" "$@"',
                                  sys.executable, "-c", code], cwd=directory, capture_output=True, timeout=60)
        assert json.loads(printed.stdout) == [v["value"] for v in env["values"]], printed.stderr
        exported = subprocess.run([shell, "-c", ". ./secrets.sh && env"], cwd=directory, capture_output=True, timeout=60)
        assert not [n for n in names if f"\n{n}=".encode() in b"\n" + exported.stdout]

    def test_tokens_where_responses_hand_them_over(self, tmp_path):
        """URLs in redirects, refreshes and links (query, fragment, credentials) and JSON behind an
        anti-XSSI prefix: every token only in the secrets files."""
        cases = json.loads((pathlib.Path(__file__).parent / "data" / "response_secrets.json").read_text("utf-8"))
        exchanges = []
        for i, case in enumerate(cases):
            headers = [(case["header"].encode(), case["value"].encode())] if "header" in case else \
                [(b"Content-Type", b"application/json")]
            request = WireRequest(b"GET /%d HTTP/1.1\r\nHost: h" % i, None, ("http", "h", None))
            exchanges.append(Exchange(request, WireResponse(302, "Found", headers, case.get("body", "").encode()),
                                      order=(0, i)))
        write(tmp_path, exchanges)
        tokens = [m for case in cases for m in re.findall(r"[A-Z]+(?:-[A-Z]+)*-\d+", json.dumps(case))
                  if not m.startswith("HTTP")]
        assert len(tokens) == len(cases) - 1
        for token in tokens:
            assert sorted(p.name for p in tmp_path.iterdir() if token.encode() in p.read_bytes()) == \
                ["secrets.sh", "tolmek.postman_environment.json"], token
        collection = (tmp_path / "tolmek.postman_collection.json").read_text("utf-8")
        assert "token_type=Bearer&expires_in=3600" in collection and ")]}'" in collection
        # What a policy header names is no secret.
        shown = [(h["key"], h["value"]) for item in json.loads(collection)["item"] for h in item["response"][0]["header"]]
        assert [(c["header"], c["value"]) for c in cases if c.get("kept")] == shown[-2:]

    def test_binary_body_with_a_secret_is_named_not_written(self, tmp_path):
        secret = "BINARY-TOKEN-0000"
        body = b"\x00\xff--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + secret.encode() + b"\r\n--b--\r\n"
        request = WireRequest(b"POST /u HTTP/1.1\r\nHost: h:1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                              b"Content-Length: %d" % len(body), body, ("http", "h:1", None))
        with pytest.warns(RecordingWarning, match=r"^request 1: the body is not text and goes in bodies/001.bin, "
                          r"where newman replaces no variables; it holds the secrets TOLMEK_TOKEN, written there as "
                          r"\{\{NAME\}\} in their place, so newman sends that text instead of them$"):
            write(tmp_path, [Exchange(request)])
        assert secret.encode() not in (tmp_path / "bodies" / "001.bin").read_bytes()
        # The script still sends the exact bytes, the secret from its variable.
        with Recorder() as rec:
            script = (tmp_path / "requests.sh").read_text().replace("http://h:1", rec.base)
            (tmp_path / "requests.sh").write_text(script)
            subprocess.run(["dash", "-c", ". ./secrets.sh && . ./requests.sh"], cwd=tmp_path, timeout=60,
                           env=loopback_env(), capture_output=True)
            (got,) = rec.take()
        assert got.body == body


    def test_large_body_sent_from_its_file(self, tmp_path):
        """A body past a MiB is read from the collection's body file, not written into the script."""
        body = bytes(range(256)) * 8200
        request = WireRequest(b"PUT /big HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/octet-stream\r\n"
                              b"Content-Length: %d" % len(body), body, ("http", "h:1", None))
        write(tmp_path, [Exchange(request)])
        script = (tmp_path / "requests.sh").read_text()
        assert len(script) < 2000 and "--data-binary '@bodies/001.bin'" in script
        with Recorder() as rec:
            (tmp_path / "requests.sh").write_text(script.replace("http://h:1", rec.base))
            subprocess.run(["dash", "requests.sh"], cwd=tmp_path, timeout=60, env=loopback_env(), capture_output=True)
            (got,) = rec.take()
        assert _strict(got) == _strict(Arrival(b"PUT", b"/big", request.headers, body))


class TestCollection:
    """The document: valid v2.1.0, folders per test in order, examples, one variable per origin."""

    def test_schema_folders_examples(self, recording):
        directory, exchanges, _, _, _, _ = recording
        doc = json.loads((directory / "tolmek.postman_collection.json").read_text("utf-8"))
        errors = sorted(SCHEMA.iter_errors(doc), key=str)
        assert not errors, errors[0]
        top = [i["name"] for i in doc["item"]]
        assert top == ["GET /redirect", "GET /landed", "GET /redirect", "GET /landed", "PATCH /u3",
                       "tests/test_recording_writer.py"]
        module = doc["item"][-1]
        tests = [f["name"] for f in module["item"]]
        assert tests == ["test_login[id with\nnewline; rm -rf ~]", "test_uploads"]
        assert module["item"][0]["description"] == f"Test {TEST_A}"
        login, items = module["item"][0]["item"]
        assert login["name"] == "POST /login" and items["name"] == "GET /items/a../..;x/%7By%7D"
        assert login["description"] == f"Sent by {TEST_A}"
        (example,) = login["response"]
        assert example["code"] == 200 and example["status"] == "OK"
        assert json.loads(example["body"]) == {"echo": "{{TOLMEK_AUTHORIZATION}}", "session": "{{TOLMEK_SESSION}}", "author": "Tolstoy"}
        image = module["item"][1]["item"][-1]
        assert image["response"][0]["name"] == "200 OK (binary body of 4 bytes (image/png))"
        assert image["response"][0]["body"] == ""
        binary = module["item"][1]["item"][2]["request"]["body"]
        assert binary == {"mode": "file", "file": {"src": "bodies/001.bin"}}
        assert (directory / "bodies" / "001.bin").read_bytes() == BINARY
        assert doc["variable"] == [{"key": "baseUrl", "value": recording[5].base, "type": "string"}]
        # Host stays where the clients sent it (first), as newman would write its own after the headers.
        authority = recording[5].base.split("//")[1]
        assert all(i["request"]["header"][0] == {"key": "Host", "value": authority} for i in doc["item"][:5])

    def test_origins_become_variables_and_hosts_kept_otherwise(self, tmp_path):
        def ex(authority, host, order):
            return Exchange(WireRequest(b"GET /p HTTP/1.1\r\nHost: " + host, None, ("https", authority, None)),
                            order=(0, order))

        write(tmp_path, [ex("api.example.com", b"api.example.com", 0), ex("127.0.0.1:8080", b"other", 1)])
        doc = json.loads((tmp_path / "tolmek.postman_collection.json").read_text("utf-8"))
        assert doc["variable"] == [
            {"key": "baseUrl_api_example_com", "value": "https://api.example.com", "type": "string"},
            {"key": "baseUrl_127_0_0_1_8080", "value": "https://127.0.0.1:8080", "type": "string"}]
        assert [i["request"]["url"]["raw"] for i in doc["item"]] == ["{{baseUrl_api_example_com}}/p",
                                                                      "{{baseUrl_127_0_0_1_8080}}/p"]
        assert [i["request"]["header"] for i in doc["item"]] == [[], [{"key": "Host", "value": "other"}]]


    @pytest.mark.parametrize(("head", "headers", "warned"), [
        # newman's client fails on the server's 100 Continue: left out, named.
        (b"PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2", [("Host", "h"), ("Content-Length", "2")],
         "newman cannot send Expect: 100-continue"),
        # A Host newman would write in another place or case stays as sent.
        (b"PUT /u HTTP/1.1\r\nhost: h\r\nContent-Length: 2", [("host", "h"), ("Content-Length", "2")], None),
        (b"PUT /u HTTP/1.1\r\nContent-Length: 2\r\nHost: h", [("Content-Length", "2")], None),
        (b"PUT /a\\b HTTP/1.1\r\nHost: h\r\nContent-Length: 2", [("Host", "h"), ("Content-Length", "2")],
         "the path holds a backslash, which newman sends as /")])
    def test_what_newman_sends_otherwise_is_named(self, tmp_path, head, headers, warned):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            write(tmp_path, [Exchange(WireRequest(head, b"hi", ("http", "h", None)), order=(0, 0))])
        doc = json.loads((tmp_path / "tolmek.postman_collection.json").read_text("utf-8"))
        assert [(h["key"], h["value"]) for h in doc["item"][0]["request"]["header"]] == headers
        messages = [str(w.message) for w in caught if w.category is RecordingWarning]
        assert [m for m in messages if warned and warned in m] == messages[:1] if warned else not messages, messages


class TestScript:
    """The script's comments cannot be broken out of, and it names how to run it."""

    def test_comments_hold_hostile_ids(self, recording, tmp_path):
        directory = recording[0]
        script = (directory / "requests.sh").read_text("utf-8")
        assert "# test tests/test_recording_writer.py::test_login[id with\\u000anewline; rm -rf ~]" in script
        assert "sh -c '. ./secrets.sh && . ./requests.sh'" in script
        hostile = "t::x[\r\n\u2028\x1b]2;title\x07\u202erm -rf ~]"
        request = WireRequest(b"GET / HTTP/1.1\r\nHost: h", None, ("http", "h", None))
        write(tmp_path, [Exchange(request, test=hostile, folder=("t", hostile))])
        lines = (tmp_path / "requests.sh").read_text("utf-8").splitlines()
        (line,) = [x for x in lines if x.startswith("# test ")]
        assert line == "# test t::x[\\u000d\\u000a\\u2028\\u001b]2;title\\u0007\\u202erm -rf ~]"

    @pytest.mark.parametrize("shell", ["bash", "dash", "zsh"])
    def test_names_a_server_chooses_are_read_by_the_script_alone(self, tmp_path, shell):
        """A cookie named after what the shell, curl, a proxy or the loader reads: the replay with
        the secrets sourced still sends exactly what the client sent, straight to its server."""
        cookies = [(n, v) for n, v in json.loads((pathlib.Path(__file__).parent / "data" / "shell_names.json")
                                                 .read_text("utf-8"))]
        set_cookie = b"".join(b"Set-Cookie: %s=%s\r\n" % (n.encode(), v.encode()) for n, v in cookies)
        sent = (b"GET /next HTTP/1.1\r\nHost: h:1\r\nCookie: "
                + "; ".join(f"{n}={v}" for n, v in cookies).encode())
        first = Exchange(WireRequest(b"GET /login HTTP/1.1\r\nHost: h:1", None, ("http", "h:1", None)),
                         WireResponse(200, "OK", [(b"Content-Length", b"0")], b""))
        first.response.headers = [tuple(line.split(b": ", 1)) for line in set_cookie.split(b"\r\n") if line]
        write(tmp_path, [first, Exchange(WireRequest(sent, None, ("http", "h:1", None)), order=(0, 1))])
        assert "export" not in (tmp_path / "secrets.sh").read_text()
        with Recorder() as rec:
            script = (tmp_path / "requests.sh").read_text().replace("http://h:1", rec.base)
            (tmp_path / "requests.sh").write_text(script)
            ran = subprocess.run([shell, "-c", ". ./secrets.sh && . ./requests.sh"], cwd=tmp_path, timeout=60,
                                 env=loopback_env(), capture_output=True)
            got = rec.take()
        assert ran.returncode == 0, ran.stderr
        assert [(a.target, [v for n, v in a.headers if n == b"Cookie"]) for a in got] == \
            [(b"/login", []), (b"/next", [sent.split(b"Cookie: ")[1]])]


# --- random requests, written and replayed by newman and dash ---

_VISIBLE = "".join(chr(c) for c in range(0x21, 0x7F) if chr(c) not in "{}#")
_HEADER_NAMES = ["X-A", "Authorization", "Cookie", "X-Api-Key", "X-Session-Id", "X-Author", "Accept-Language",
                 "Proxy-Authorization", "X-Private-Key"]
_FIELDS = ["token", "user", "Password", "client_secret", "author", "note", "API-Key", "session_id", "n"]
SEED = int(os.environ.get("TOLMEK_WRITER_SEED", "0"))


def _random_requests(rng, count, where):
    """WireRequests of every shape the writer treats apart, their secrets in random places, each
    request's texts drawn from what shells, printf, JSON and Postman's variables read specially."""
    serial = iter(range(10 ** 6))

    def text(n, alphabet=_VISIBLE + "  é"):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, n))).strip()

    def secret():
        return f"S{next(serial):03d}-" + text(10, _VISIBLE.replace('"', "").replace("\\", "").replace("&", "")
                                               .replace("=", "").replace(";", "").replace("+", "")) + "-e"

    out = []
    for _ in range(count):
        method = rng.choice(["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "PROPFIND"])
        path = "/" + "/".join(quote(text(6), safe="/:@!$'()*,;=-._~") for _ in range(rng.randint(0, 3)))
        # Escapes in lower case too, which curl 8 would rewrite unless told the target as written.
        pairs = [f"{rng.choice(_FIELDS)}={quote(secret(), safe='')}" for _ in range(rng.randint(0, 3))]
        pairs = [re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), p) if rng.random() < 0.3 else p for p in pairs]
        target = path + ("?" + "&".join(pairs) if pairs or rng.random() < 0.1 else "")
        headers = []
        for name in rng.sample(_HEADER_NAMES, rng.randint(0, 4)):
            if name == "Cookie":
                value = "; ".join(f"c{i}={secret().replace(' ', '')}" for i in range(rng.randint(1, 3)))
            elif name in ("Authorization", "Proxy-Authorization"):
                value = rng.choice(["Bearer ", "Basic ", ""]) + secret().replace(" ", "")
            else:
                value = secret() if rng.random() < 0.5 else text(12)
            headers.append((name, value))
        body = None
        if method not in ("GET", "OPTIONS") or rng.random() < 0.2:
            kind = rng.choice(["json", "form", "binary", "text", "json"])
            big = kind == "json" and rng.random() < 0.15  # past the limit of a curl argument
            if kind == "json":
                members = ", ".join(f'"{rng.choice(_FIELDS)}": ' + rng.choice(
                    [json.dumps(secret(), ensure_ascii=rng.random() < 0.5), str(rng.randint(100000, 10 ** 9)),
                     f'{{"{rng.choice(_FIELDS)}": [{json.dumps(secret())}, null, true]}}'])
                    for _ in range(rng.randint(1, 4)))
                body, ctype = ("{" + members + (', "pad": "' + "p" * 70000 + '"' if big else "") + "}").encode(), \
                    "application/json"
            elif kind == "form":
                body = "&".join(f"{quote(rng.choice(_FIELDS))}={quote(secret(), safe='')}"
                                for _ in range(rng.randint(1, 3))).encode()
                ctype = "application/x-www-form-urlencoded"
            elif kind == "binary":
                body, ctype = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))) + b"\xff", \
                    "application/octet-stream"
            else:
                body, ctype = text(200, _VISIBLE + " \n\t'\"$`\\é€").encode(), "text/plain; charset=utf-8"
            headers.append(("Content-Type", ctype))
            headers.append(("Content-Length", str(len(body))))
        head = f"{method} {target} HTTP/1.1\r\nHost: {where[1]}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers)
        out.append(WireRequest(head.rstrip("\r\n").encode(), body, where))
    return out


def _random_response(rng, request):
    """A response that echoes the request's texts (so its secrets) in its body, maybe compressed, and
    sets a cookie."""
    echo = json.dumps({"target": request.target.decode(), "headers": [v.decode() for _, v in request.headers],
                       "body": (request.body or b"").decode("utf-8", "replace")}).encode()
    headers = [(b"Content-Type", b"application/json"), (b"Set-Cookie", b"sid=SETC-%d-xyz; Path=/" % rng.randrange(10**6))]
    coding = rng.choice([None, "gzip", "deflate"])
    if coding == "gzip":
        echo = gzip.compress(echo)
    elif coding == "deflate":
        echo = zlib.compress(echo)
    if coding:
        headers.append((b"Content-Encoding", coding.encode()))
    return WireResponse(200, "OK", headers, echo) if rng.random() < 0.7 else None


class TestRandomRequests:
    """Random requests with secrets everywhere, written at once: newman, bash, dash and zsh deliver each as it was,
    and no value that became a variable is in any file but the secrets files."""

    def test_replays_and_secrets(self, tmp_path):
        require_newman()
        import random

        rng = random.Random(SEED)
        with Recorder() as rec:
            sent = _random_requests(rng, 40, ("http", f"127.0.0.1:{rec.port}", None))
            exchanges = [Exchange(r, _random_response(rng, r), f"t::case[{i}]", ("t", f"case[{i}]"), (1, i))
                         for i, r in enumerate(sent)]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                write(tmp_path, exchanges)
            warned = [str(w.message) for w in caught]
            assert all(w.startswith("request ") and " of t::case[" in w for w in warned), warned
            named = {int(w.split("case[")[1].split("]")[0]) for w in warned}
            done = _newman([str(NEWMAN), "run", str(tmp_path / "tolmek.postman_collection.json"), "-e",
                            str(tmp_path / "tolmek.postman_environment.json"), "--working-dir", str(tmp_path),
                            "--ignore-redirects", "--reporters", "cli", "--color", "off"])
            assert done.returncode == 0, done.stdout
            by_newman = rec.take()
            by_shell = {}
            for shell in ("bash", "dash", "zsh"):
                subprocess.run([shell, "-c", ". ./secrets.sh && . ./requests.sh"], cwd=tmp_path, capture_output=True,
                               timeout=120, env=loopback_env())
                by_shell[shell] = rec.take()

        def expected(r):
            return view(type(by_newman[0])(r.method.encode(), r.target, r.headers, r.body or b""))

        for shell, arrivals in by_shell.items():
            assert [view(a) for a in arrivals] == [expected(r) for r in sent], f"{shell}, seed {SEED}"
        assert len(by_newman) == len(sent)
        for i, (r, a) in enumerate(zip(sent, by_newman)):
            if i not in named:
                assert view(a) == expected(r), f"seed {SEED}, request {i}"
        assert len(named) < len(sent) // 4, warned
        env = json.loads((tmp_path / "tolmek.postman_environment.json").read_text("utf-8"))
        values = [v["value"] for v in env["values"]]
        assert len(values) > 40
        shared = [p for p in tmp_path.rglob("*") if p.is_file() and "secret" not in p.name and "environment" not in p.name]
        for p in shared:
            data = p.read_bytes()
            for v in values:
                if len(v) >= 6:
                    assert v.encode() not in data and json.dumps(v)[1:-1].encode() not in data, (p.name, v)

    def test_any_bytes_write_without_a_traceback(self, tmp_path):
        """Heads, bodies and responses from pieces every part of the writer reads specially: each
        write finishes (what cannot be carried is a warning) and gives a valid collection."""
        import random

        rng = random.Random(SEED)
        pieces = [b"a", b"/", b"?", b"&", b"=", b"{{", b"}}", b"'", b'"', b"\\", b"$", b"%2e", b"\xff", b"\x00",
                  b"\xc3\xa9", b" ", b"token", b"password", b":", b"@", b"http://u:p@x", b";", b"\n", b"\r", b"[",
                  b"..", b"`", b"\xe2\x80\xae", b'{"token": "', b"--b\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n"]

        def junk(n):
            return b"".join(rng.choice(pieces) for _ in range(rng.randint(0, n)))

        for i in range(300):
            headers = b"".join(b"\r\n" + rng.choice([b"Authorization", b"Cookie", b"X-Token", b"Content-Type", b"Host",
                                                     junk(2)]) + b": " + junk(5) for _ in range(rng.randint(0, 4)))
            head = rng.choice([b"GET", b"POST", junk(2)]) + b" " + rng.choice([b"/", b"*", b"http://h:1/p?", b""]) \
                + junk(6) + b" HTTP/1.1" + headers
            response = WireResponse(200, junk(2).decode("latin-1"), [(b"Content-Encoding", rng.choice([b"gzip", b"br", b"x"])),
                                                                       (b"Set-Cookie", junk(3))], junk(5))
            ex = Exchange(WireRequest(head, rng.choice([None, junk(10)]), ("http", "h:1", rng.choice([None, "http://p:3"]))),
                          rng.choice([None, response]), junk(3).decode("utf-8", "surrogateescape"),
                          ("m", junk(2).decode("utf-8", "surrogateescape")), (1, i))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RecordingWarning)
                write(tmp_path / str(i), [ex], name=junk(2).decode("latin-1"))
            doc = json.loads((tmp_path / str(i) / "tolmek.postman_collection.json").read_text("utf-8"))
            assert not list(SCHEMA.iter_errors(doc)), head
