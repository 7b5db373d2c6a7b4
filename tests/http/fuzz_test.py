"""Hostile and careless requests against the application's HTTP server: bad
request lines, oversized and contradictory headers, paths that try to leave
the web folder, every method, oversized and malformed bodies, and write
requests with values that must be refused. After each request the process
must be alive; no write may succeed (the store stays byte-identical), no file
outside the web folder may be served, and no request value may reach the
system log with a raw control character. At the end an ordinary request is
answered and SIGTERM ends the process with status 0.

    fuzz_test.py APP_BINARY SOURCE_DIR"""
import os
import socket
import sys
import time

from app_under_test import App

EP = "/local/torvel_social_distance/control.cgi"
GOOD_CAL = dict(XR="29", YR="39", XG="71", YG="39", XY="14", YY="93", XB="86", YB="93",
                XM="6", YM="4", PS="2", SN="0.5")
GOOD_AOI = dict(X1="0", Y1="0", X2="100", Y2="0", X3="100", Y3="100", X4="0", Y4="100")
# What is stored before the run: a hostile request carrying the values above
# that were taken would change the store.
BASE_CAL = dict(GOOD_CAL, XR="30", YM="5", SN="0.4")
BASE_AOI = dict(GOOD_AOI, X1="5", Y1="5")


def query(action, values):
    return "action=" + action + "".join(f"&{k}={v}" for k, v in values.items())


def raw(request, timeout=5.0):
    """Sends bytes on a fresh connection; returns (status or None, answer)."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall(request)
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            end = time.time() + timeout
            while time.time() < end:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    status = None
    if data.startswith(b"HTTP/1."):
        try:
            status = int(data.split(b" ")[1])
        except (IndexError, ValueError):
            pass
    return status, data


def get(target, extra=b""):
    return b"GET " + target.encode("latin-1", "replace") + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"


def cases():
    """(name, request bytes, kind): "refuse" must be refused (4xx or the
    connection closed) and store nothing, "nowrite" must store nothing,
    "static" must not serve a file outside the web folder, "any" must only
    not break the server."""
    out = []
    # Request lines.
    for line in [b"", b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET /\r\n\r\n",
                 b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
                 b"G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n", b"GET " + b"/" * 70000 + b" HTTP/1.1\r\n\r\n",
                 b"X" * 5000 + b" / HTTP/1.1\r\nHost: x\r\n\r\n", b"GET http://evil.example/ HTTP/1.1\r\n\r\n",
                 b"CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                 b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                 b"GET / HTTP/1.0\r\n\r\n", b"\xff\xfe\xfd\r\n\r\n", b"GET /\tHTTP/1.1\r\n\r\n",
                 b"GET / HTTP/1.1\nHost: x\n\n", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                 b"get " + EP.encode() + b"?action=set_aoi_parameters HTTP/1.1\r\nHost: x\r\n\r\n"]:
        out.append(("request line %r" % line[:30], line, "any"))
    # Headers.
    hdr = [b"X-Long: " + b"a" * 200000 + b"\r\n", b"".join(b"X-%d: y\r\n" % i for i in range(5000)),
           b"Content-Length: -1\r\n", b"Content-Length: abc\r\n", b"Content-Length: 5\r\nContent-Length: 9\r\n",
           b"Transfer-Encoding: gzip\r\n", b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
           b"NoColonHere\r\n", b" folded: continuation\r\n", b"Host: x\r\nHost: y\r\n",
           b"Expect: 100-continue\r\nContent-Length: 100000000\r\n", b"Authorization: Digest \x00\x01\r\n",
           b"Authorization: Digest username=\"" + b"u" * 10000 + b"\"\r\n", b"Range: bytes=0-1,2-3,4-5\r\n",
           b"Cookie: " + b"c=1;" * 10000 + b"\r\n"]
    for h in hdr:
        out.append(("header %r" % h[:30], b"POST " + EP.encode() +
                    b"?action=get_status_code HTTP/1.1\r\nHost: x\r\n" + h + b"\r\n", "any"))
    # Paths that try to leave the web folder (the package holds manifest.json one level up).
    for p in ["/local/torvel_social_distance/../torvel_social_distance/manifest.json",
              "/local/torvel_social_distance/%2e%2e/manifest.json",
              "/local/torvel_social_distance/%2e%2e%2fmanifest.json",
              "/local/torvel_social_distance/..%2fmanifest.json",
              "/local/torvel_social_distance/%252e%252e/manifest.json",
              "/local/torvel_social_distance/..\\manifest.json",
              "/local/torvel_social_distance/%5c..%5cmanifest.json",
              "/local/torvel_social_distance/%c0%ae%c0%ae/manifest.json",
              "/local/torvel_social_distance/%00/../manifest.json",
              "/local/torvel_social_distance/index.html%00.txt",
              "/local/torvel_social_distance//../manifest.json",
              "/local/torvel_social_distance/./../manifest.json",
              "/local/torvel_social_distance/" + "a/" * 3000,
              "/local/torvel_social_distance/%",
              "/local/torvel_social_distance/%zz",
              "/local/torvel_social_distance/../../../../etc/passwd",
              "/local/torvel_social_distance/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
              "/local/../etc/passwd", "/../../etc/passwd", "/local/torvel_social_distance/.hidden"]:
        out.append(("path " + p[:50], get(p), "static"))
    # Methods.
    for m in [b"PUT", b"DELETE", b"TRACE", b"PATCH", b"OPTIONS", b"HEAD", b"PROPFIND", b"BREW"]:
        for target in [EP + "?" + query("set_aoi_parameters", GOOD_AOI),
                       EP + "?" + query("set_calibration_parameters", GOOD_CAL)]:
            out.append(("method %s %s" % (m.decode(), target[:50]),
                        m + b" " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                        "refuse"))
        if m != b"HEAD":
            out.append(("snapshot by " + m.decode(), m + b" /camera/snapshot.jpg HTTP/1.1\r\n"
                        b"Host: x\r\nContent-Length: 0\r\n\r\n", "refuse"))
    # Bodies.
    form = query("set_aoi_parameters", GOOD_AOI).encode()
    for name, headers, body, kind in [
            ("declared 64 MB", b"Content-Length: 67108864\r\n", form, "refuse"),
            ("declared 65537", b"Content-Length: 65537\r\n", form + b"&" + b"z" * 1000, "refuse"),
            ("chunked 200 KB", b"Transfer-Encoding: chunked\r\n",
             b"".join(b"4000\r\n" + b"k" * 0x4000 + b"\r\n" for _ in range(13)) + b"0\r\n\r\n", "refuse"),
            ("bad chunk size", b"Transfer-Encoding: chunked\r\n", b"zz\r\nabc\r\n0\r\n\r\n", "nowrite"),
            ("huge chunk size", b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffff\r\nabc\r\n", "nowrite"),
            ("short body", b"Content-Length: 1000\r\n", form, "nowrite"),
            ("form with bad escapes", b"Content-Length: 20\r\n", b"action=%zz&X1=%%%%%%", "nowrite"),
            ("json body", b"Content-Type: application/json\r\nContent-Length: 2\r\n", b"{}", "nowrite")]:
        out.append(("body " + name, b"POST " + EP.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n" + headers + b"\r\n" + body, kind))
    # Write requests with values that must be refused.
    # Integers take their leading digits ("12.7" is 12, "0x10" is 0); these
    # hold none, or too many.
    bad_values = ["", "%20", "abc", "nan", "inf", "-inf", "9" * 400, "%00", "%0a", "%ef%bc%90",
                  "-", "+", "%2b%2d1"]
    for key in GOOD_CAL:
        for v in bad_values + (["1e39", "-1e39", ".", "e5"] if key in ("XM", "YM", "SN") else []):
            values = dict(GOOD_CAL)
            values[key] = v
            out.append((f"calibration {key}={v[:12]}", get(EP + "?" + query("set_calibration_parameters", values)), "refuse"))
    for key, v in [("XM", "-4"), ("XM", "0"), ("YM", "-0.01"), ("XM", "1e-7"), ("YM", "1e-9"),
                   ("SN", "7"), ("SN", "-0.1"), ("SN", "1.0001"), ("PS", "2147483648"),
                   ("XR", "4473925"), ("YB", "-99999999999")]:
        values = dict(GOOD_CAL)
        values[key] = v
        out.append((f"calibration {key}={v}", get(EP + "?" + query("set_calibration_parameters", values)), "refuse"))
    for key in GOOD_CAL:
        values = {k: v for k, v in GOOD_CAL.items() if k != key}
        out.append((f"calibration without {key}", get(EP + "?" + query("set_calibration_parameters", values)), "refuse"))
    degenerate = dict(GOOD_CAL, XR="50", YR="50", XG="50", YG="50", XY="50", YY="50", XB="50", YB="50")
    out.append(("calibration degenerate", get(EP + "?" + query("set_calibration_parameters", degenerate)), "refuse"))
    for key in GOOD_AOI:
        for v in ["", "x", "8000000", "-8000000", "nan", "%0a%0d"]:
            values = dict(GOOD_AOI)
            values[key] = v
            out.append((f"aoi {key}={v}", get(EP + "?" + query("set_aoi_parameters", values)), "refuse"))
    # Log injection and flooding through a refused request.
    inj = dict(GOOD_CAL, SN="0.5%0afake%3a%20injected%0d%1b[2J", XR="x" + "7" * 100000)
    out.append(("log injection", get(EP + "?" + query("set_calibration_parameters", inj)), "refuse"))
    return out


def main():
    global PORT
    app = App(sys.argv[1], sys.argv[2], http_conf="idle-timeout-s=5\nrequest-timeout-s=5")
    PORT = app.port
    failures = []
    try:
        # A stored starting point, then the store must not change.
        if app.get(query("set_calibration_parameters", BASE_CAL))[0] != 200 or \
           app.get(query("set_aoi_parameters", BASE_AOI))[0] != 200:
            failures.append("the starting settings were not taken")
        store = app.store_text()
        manifest = open(os.path.join(sys.argv[2], "app/manifest.json"), "rb").read()[:40]
        all_cases = cases()
        statuses = {}
        for name, request, kind in all_cases:
            status, answer = raw(request)
            statuses[status] = statuses.get(status, 0) + 1
            if not app.alive():
                failures.append(f"{name}: the application died")
                break
            if kind == "refuse" and status is not None and not 400 <= status < 500:
                failures.append(f"{name}: answered {status}")
            if kind in ("refuse", "nowrite") and app.store_text() != store:
                failures.append(f"{name}: the request changed the stored settings")
                store = app.store_text()
            if kind == "static" and (manifest[:20] in answer or b"root:" in answer):
                failures.append(f"{name}: served a file outside the web folder")
            if status == 500:
                failures.append(f"{name}: internal server error")
        with open(os.path.join(app.state, "system.log"), "rb") as f:
            log = f.read()
        for line in log.split(b"\n"):
            if line.startswith(b"fake") or b"\x1b" in line or b"\r" in line:
                failures.append(f"a raw control character or forged line in the log: {line[:80]!r}")
                break
        if len(log) > 4 << 20:
            failures.append(f"the log grew to {len(log)} bytes")
        print(f"{len(all_cases)} hostile requests; answers by status: "
              + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0]))))
        ok = app.alive() and app.get("action=get_status_code")[0] == 200
        if not ok:
            failures.append("an ordinary request was not answered afterwards")
    finally:
        status = app.stop()
    if status != 0:
        failures.append(f"exit status {status}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(app.log_text())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
