"""The application's HTTP server under a low descriptor limit (64): 2,000
keep-alive requests on 500 connections that the client closes leave the
process's descriptor count flat; a burst of 200 connections that exhausts the
descriptors does not stop the server, which answers again once they are free.

    descriptors_test.py APP_BINARY SOURCE_DIR"""
import socket
import sys
import time

from app_under_test import PATIENCE, App, wait_until

REQUEST = (b"GET /local/torvel_social_distance/control.cgi?action=get_status_code HTTP/1.1\r\n"
           b"Host: 127.0.0.1\r\n\r\n")


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += sock.recv(4096)
    return head.split(b" ")[1]


def main():
    app = App(sys.argv[1], sys.argv[2], nofile=64)
    failures = []
    try:
        app.get("action=get_status_code")
        time.sleep(0.3)
        before = app.descriptors()
        requests = 0
        for _ in range(500):
            with socket.create_connection(("127.0.0.1", app.port), timeout=10) as s:
                for _ in range(4):
                    s.sendall(REQUEST)
                    if read_answer(s) != b"200":
                        failures.append("a request was not answered 200")
                    requests += 1
        # The server finds the closed connections on its next poll.
        wait_until(lambda: app.descriptors() <= before)
        after = app.descriptors()
        print(f"{requests} keep-alive requests: descriptors {before} before, {after} after")
        if after > before:
            failures.append(f"descriptors grew from {before} to {after}")

        # Exhaust the descriptors with a burst of idle connections.
        burst = []
        for _ in range(200):
            try:
                burst.append(socket.create_connection(("127.0.0.1", app.port), timeout=2))
            except OSError:
                break
        time.sleep(1.0)
        for s in burst:
            s.close()
        answered = False
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and not answered:
            try:
                answered = app.get("action=get_status_code", timeout=2)[0] == 200
            except OSError:
                time.sleep(0.2)
        exhausted = "cannot accept a connection" in app.log_text(tail=None)
        print(f"after a burst of {len(burst)} connections (descriptors ran out: {exhausted}): "
              f"answered again: {answered}")
        if not answered:
            failures.append("the server did not answer again after the descriptors were free")
        if not wait_until(lambda: app.descriptors() <= before):
            failures.append(f"descriptors after the burst: {app.descriptors()} (before {before})")
        if not app.alive():
            failures.append("the application died")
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
