"""Starts the application on the host camera for a script test: a scratch
state directory, the two-person synthetic scene with the blob detector, HTTP
on a free loopback port. Shared by the HTTP script tests."""
import os
import signal
import subprocess
import tempfile
import time
import urllib.request

# How long a wait for the application may take before a test gives up: far
# beyond a quiet machine's seconds, so that a busy or emulated one only makes
# the test slower.
PATIENCE = 120 * max(1.0, float(os.environ.get("SDM_TEST_TIME_FACTOR") or 1))


def wait_until(done, poll=0.05):
    """Polls done() until it holds (True) or PATIENCE has passed (False)."""
    end = time.monotonic() + PATIENCE
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(poll)
    return True


class App:
    def __init__(self, binary, source_dir, http_conf="", nofile=None):
        self.work = tempfile.mkdtemp(prefix="sdm-http-")
        self.state = os.path.join(self.work, "state")
        os.makedirs(os.path.join(self.state, "param"))
        scene = os.path.join(source_dir, "platform/vdo/scenes/two-people.ini")
        conf = os.path.join(self.work, "camera.conf")
        with open(conf, "w") as f:
            f.write(f"[camera]\nstate-dir={self.state}\n[video]\nsource=scene:{scene}\n"
                    f"[http]\nlisten=127.0.0.1:0\n{http_conf}\n")
        with open(os.path.join(self.state, "param", "torvel_social_distance.conf"), "w") as f:
            f.write("[torvel_social_distance]\nLandscapeModelFileName=blob.model\n"
                    "PortraitModelFileName=blob.model\nModelWidth=300\nModelHeight=300\n"
                    "MainLoopTime=100\n")
        env = dict(os.environ, CAMERA_CONF=conf)

        def limit():
            if nofile is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log = open(os.path.join(self.work, "app.log"), "w")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=limit)
        url_file = os.path.join(self.state, "http-url")
        def started():
            if self.proc.poll() is not None:
                raise RuntimeError("the application ended at start-up: " + self.log_text())
            return os.path.exists(url_file) and os.path.getsize(url_file) > 0

        if not wait_until(started):
            raise RuntimeError("the application wrote no http-url: " + self.log_text())
        with open(url_file) as f:
            self.url = f.read().strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        self.endpoint = "/local/torvel_social_distance/control.cgi"

    def log_text(self, tail=4000):
        self.log.flush()
        with open(os.path.join(self.work, "app.log"), errors="replace") as f:
            text = f.read()
        return text if tail is None else text[-tail:]

    def alive(self):
        return self.proc.poll() is None

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def get(self, query, timeout=PATIENCE):
        with urllib.request.urlopen(f"{self.url}{self.endpoint}?{query}", timeout=timeout) as r:
            return r.status, r.read().decode()

    def store_text(self):
        path = os.path.join(self.state, "param", "torvel_social_distance.conf")
        with open(path, "rb") as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return -9
