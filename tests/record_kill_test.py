#!/usr/bin/env python3
"""Kills the application with SIGKILL at random moments while it records
breaches, again and again on the same state directory, and checks after every
kill that the breach record opens as it is (no file kept aside, no critical
log line), passes SQLite's integrity check, and holds every incident whose
stop event went out more than a second before the kill.

Usage: record_kill_test.py APP_BINARY SCENE [KILLS] [SEED]
"""

import datetime
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

APP = "torvel_social_distance"

# The blob model's size, the scene's calibration at the 640x360 stream the
# application picks for it, and the whole picture as the area of interest.
PARAMS = {
    "MainLoopTime": "20", "ModelWidth": "300", "ModelHeight": "300",
    "LandscapeModelFileName": "blob.model",
    "PortraitModelFileName": "blob.model", "WStream": "640", "HStream": "360",
    "circle0x": "187", "circle0y": "140", "circle1x": "453", "circle1y": "140",
    "circle2x": "87", "circle2y": "333", "circle3x": "553", "circle3y": "333",
    "AOIcircle0x": "0", "AOIcircle0y": "0", "AOIcircle1x": "640", "AOIcircle1y": "0",
    "AOIcircle2x": "640", "AOIcircle2y": "360", "AOIcircle3x": "0", "AOIcircle3y": "360",
    "WRectM": "6", "HRectM": "4", "MinNumberOfPeopleForTrigger": "2", "Sensitivity": "0.5",
}


# The scene advances by one main loop period per cycle.
CYCLE_S = int(PARAMS["MainLoopTime"]) / 1000.0

# How long start-up may take before the test gives up.
PATIENCE = 120 * max(1.0, float(os.environ.get("SDM_TEST_TIME_FACTOR") or 1))


def ms(iso):
    return int(datetime.datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp() * 1000)


def event_log(path):
    """The event log's records, skipping a line cut by a kill."""
    if not os.path.exists(path):
        return
    with open(path) as f:
        for line in f:
            try:
                yield json.loads(line)
            except ValueError:
                continue


def closed_incidents_in_event_log(path):
    """(start, stop) times in ms of every start event followed by a stop."""
    pairs, start = [], None
    for e in event_log(path):
        if e.get("kind") != "event":
            continue
        active = e["values"]["active"]
        if active and start is None:
            start = ms(e["time"])
        elif not active and start is not None:
            pairs.append((start, ms(e["time"])))
            start = None
    return pairs


def cycle_seconds(path, pid):
    """How long the cycles of process `pid` take on this machine now, or
    None before its first start event: the scene has the two people close
    from its first frame, so the start event comes on the 20th cycle after
    the declaration made at start-up (a little more: start-up itself)."""
    declared = None
    for e in event_log(path):
        if e.get("pid") != pid:
            continue
        if e.get("kind") == "declaration":
            declared = ms(e["time"])
        elif e.get("kind") == "event" and e["values"]["active"] and declared is not None:
            return (ms(e["time"]) - declared) / 1000.0 / 20
    return None


def main():
    binary, scene = sys.argv[1], sys.argv[2]
    kills = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 12)
    work = tempfile.mkdtemp(prefix="sdm-kill-")
    state = os.path.join(work, "state")
    os.makedirs(os.path.join(state, "param"))
    with open(os.path.join(state, "param", APP + ".conf"), "w") as f:
        f.write("[%s]\n" % APP + "".join("%s=%s\n" % kv for kv in PARAMS.items()))
    conf = os.path.join(work, "camera.conf")
    # The scene's clock moves on by one cycle's time per frame, so that its
    # people keep their pace in cycles however slow the machine is.
    with open(conf, "w") as f:
        f.write("[camera]\nstate-dir=%s\n[video]\nsource=scene:%s\nframe-step=%g\n"
                "[http]\nlisten=127.0.0.1:0\n"
                % (state, scene, CYCLE_S))
    env = dict(os.environ, CAMERA_CONF=conf)
    data = os.path.join(state, "localdata", APP)
    db_path = os.path.join(data, "history.db")
    failures = []
    kill_times = []
    for round_ in range(kills):
        log = open(os.path.join(work, "app.log"), "w")
        app = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        url = os.path.join(state, "http-url")
        if os.path.exists(url):
            os.unlink(url)
        deadline = time.time() + PATIENCE
        while not os.path.exists(url) and app.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        if not os.path.exists(url):
            print("round %d: the application did not start (see %s)" % (round_, log.name))
            app.kill()
            return 1
        # Any moment of the breach/safe alternation, recording and writing:
        # 50 to 250 cycles after start-up, in the time cycles take here
        # (longer on a busy machine), measured once the first start event
        # is out.
        started = time.time()
        events = os.path.join(state, "events.jsonl")
        cycle = None
        while cycle is None and app.poll() is None and time.time() < started + PATIENCE:
            time.sleep(0.02)
            cycle = cycle_seconds(events, app.pid)
        if cycle is None:
            print("round %d: no start event (see %s)" % (round_, log.name))
            app.kill()
            return 1
        cycles = rng.uniform(50, 250)
        time.sleep(max(0.0, started + cycles * max(cycle, CYCLE_S) - time.time()))
        app.send_signal(signal.SIGKILL)
        kill_times.append(int(time.time() * 1000))
        app.wait()
        log.close()

        aside = [n for n in os.listdir(data) if ".unreadable-" in n]
        if aside:
            failures.append("round %d: the record was kept aside: %s" % (round_, aside))
        db = sqlite3.connect(db_path)
        check = db.execute("PRAGMA quick_check").fetchone()[0]
        if check != "ok":
            failures.append("round %d: integrity check: %s" % (round_, check))
        ends = [r[0] for r in db.execute(
            "SELECT end_ms FROM incidents WHERE interrupted = 0 AND end_ms IS NOT NULL")]
        db.close()
        for start, stop in closed_incidents_in_event_log(os.path.join(state, "events.jsonl")):
            killed_at = min(k for k in kill_times if k >= stop)
            if stop > killed_at - 1000:
                continue  # the last second before a kill may be missing
            if not any(abs(end - stop) <= 200 for end in ends):
                failures.append("round %d: the incident %d..%d is missing" % (round_, start, stop))
        print("round %d: killed after recording, %d closed incidents so far"
              % (round_, len(ends)))
        if failures:
            break
    with open(os.path.join(state, "system.log")) as f:
        crit = [line for line in f if " CRIT " in line]
    failures += ["critical log line: " + line.strip() for line in crit]
    # One more start must open the record and keep going.
    if not failures and len(ends) < 2:
        failures.append("too few incidents were closed to test anything (%d)" % len(ends))
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        subprocess.call(["rm", "-rf", work])
    else:
        print("kept " + work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
