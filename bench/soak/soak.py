#!/usr/bin/env python3
"""Soak run: the LOR simulator loops the sample show into the connector while the cloud stand-in
misbehaves on a schedule; prints a table a minute and what it checked, and exits 1 when a check
fails. Loopback only; bench/soak/run puts it in a private network namespace.

usage: soak.py BUILD_DIR
  SOAK_MINUTES   length of the run (default 10)
  SOAK_SPEED     the show's speed (default 2)
  SOAK_ONLY      run only these steps of the schedule, by name, comma-separated
  SOAK_WRAP      a command to run the connector under (e.g. "valgrind -q")
  SOAK_KEEP      copy the run's folder (logs, cloud lines) here at the end
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

MINUTES = float(os.environ.get("SOAK_MINUTES", "10"))
SPEED = os.environ.get("SOAK_SPEED", "2")
QUEUE_BOUND = 1000
PASS_LENGTH = 360.0  # one pass of the fault schedule
# Warm-up ends once every fault has happened once (the first pass): what a fault allocates the
# first time (buffers, code paths, stack pages) is not a leak; growth when the faults come again is.
# A run too short to repeat any of them after that cannot tell the two apart and says so.
WARM_UP = PASS_LENGTH
MIN_JUDGED = 180.0  # the second pass's first faults (drops, closes, malformed and oversized messages, a stall)
QUIET_TAIL = 60.0  # no faults at the end, so the closing samples are of a settled connector
VANISH_SECONDS = 45
DEAD_LINKS = []  # (from, to) monotonic times while the cloud stand-in had vanished
FD_SLACK, THREAD_SLACK, RSS_SLACK = 4, 2, 0.10

# ERROR lines the schedule provokes on purpose; any other ERROR line fails the run.
EXPECTED_ERRORS = [
    "Authentication failed while trying to connect to websocket",
    "WebSocket read error",
    "WebSocket connection silent, treating it as broken",
    "WebSocket ping failed",
    "Error unmarshelling message",
    "Recived unknown message type",
    "Unknown message type",
    "Error sending message via WebSocket",
    "Failed to dial",
    "Error dialing",
    "clock skew",
    "Clock skew",
    "time server",
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def media_hash(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:24]


class Lines:
    """A child's standard output, each line stamped with the monotonic time it was read."""

    def __init__(self, stream, keep):
        self.items = []
        self.lock = threading.Lock()
        self.keep = keep
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            now = time.monotonic()
            self.keep.write(line)
            self.keep.flush()
            with self.lock:
                self.items.append((now, line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.items)


class Rig:
    def __init__(self, build, work):
        self.bin = os.path.join(os.path.abspath(build), "bin")
        self.work = work
        self.procs = []
        self.cloud_port, self.api_port, self.web_port = free_port(), free_port(), free_port()
        self.token_no = 1
        la = os.path.join(work, "la")
        os.makedirs(os.path.join(la, "lumitrove"))
        os.makedirs(os.path.join(work, "home"))
        self.env = dict(os.environ, ProgramData=os.path.join(work, "pd"), LOCALAPPDATA=la,
                        USERPROFILE=os.path.join(work, "home"), HOME=os.path.join(work, "home"),
                        PORT=str(self.web_port),
                        LUMITROVE_CLOUD_URL=f"wss://127.0.0.1:{self.cloud_port}/connector/",
                        LUMITROVE_TIME_SERVER=f"127.0.0.1:{self.cloud_port}",
                        LUMITROVE_REGISTRY=os.path.join(work, "lor/registry.ini"),
                        SSL_CERT_FILE=os.path.join(work, "cloud/ca.pem"))
        subprocess.run([self.exe("lumitrove-lor-sim"), "install", "--root", os.path.join(work, "lor")],
                       check=True, stdout=subprocess.DEVNULL, env=self.env)
        with open(os.path.join(la, "lumitrove/plugin.fpp-lumitrove"), "w") as f:
            f.write(f"Token = {self.token()}\nLogLevel = INFO\nLOR_APIEndpoint = 127.0.0.1:{self.api_port}\n")
        self.log = os.path.join(work, "pd/Lumitrove/LOR/logs/connector.log")

    def exe(self, name):
        return os.path.join(self.bin, name)

    def token(self):
        return f"soak-token-{self.token_no}"

    def start(self, args, keep_name, stdin=None):
        keep = open(os.path.join(self.work, keep_name), "w")
        p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=self.env, bufsize=1)
        self.procs.append(p)
        return p, Lines(p.stdout, keep)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()


def wait_for(lines, pattern, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if any(pattern in l for _, l in lines.snapshot()):
            return True
        time.sleep(0.05)
    return False


def http(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read().decode() or "null")


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(l.split(":", 1) for l in f if ":" in l)
    rss = int(status["VmRSS"].split()[0])
    # RssAnon is what the connector allocated; the rest of RSS is pages of its program and libraries
    # (clean, file-backed), which come back as code runs for the first time after the start-up trim.
    anon = int(status["RssAnon"].split()[0])
    return rss, anon, len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    work = tempfile.mkdtemp(prefix="lumitrove-soak-")
    keep_dir = os.environ.get("SOAK_KEEP")
    rig = Rig(build, work)
    try:
        return soak(rig)
    finally:
        rig.stop()
        if keep_dir:
            shutil.copytree(work, keep_dir, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def soak(rig):
    cloud, cloud_lines = rig.start([rig.exe("lumitrove-cloud-standin"), "--state", os.path.join(rig.work, "cloud"),
                                    "--port", str(rig.cloud_port), "--token", rig.token()], "cloud.jsonl",
                                   stdin=subprocess.PIPE)
    if not wait_for(cloud_lines, '"listening"', 20):
        print("soak: the cloud stand-in did not start")
        return 1
    wrap = os.environ.get("SOAK_WRAP", "").split()
    connector, connector_lines = rig.start(wrap + [rig.exe("lumitrove-lor")], "connector.out")
    if not wait_for(cloud_lines, '"cch"', 240 if wrap else 60):
        print("soak: the connector did not announce its catalogue")
        return 1
    sim, sim_lines = rig.start(["stdbuf", "-oL", rig.exe("lumitrove-lor-sim"), "play", "--root",
                                os.path.join(rig.work, "lor"), "--api-port", str(rig.api_port), "--loops", "0",
                                "--speed", SPEED], "sim.txt")
    hashes = [media_hash(os.path.join(rig.work, "lor/audio", n)) for n in ("JingleBells.wav", "SilentNight.wav")]
    web = f"http://127.0.0.1:{rig.web_port}"

    def say(line):
        cloud.stdin.write(line + "\n")
        cloud.stdin.flush()

    def save_token():
        rig.token_no += 1
        say("token " + rig.token())
        return rig.token()

    # One pass of the schedule: (seconds into the pass, what to do). Gaps leave time to reconnect
    # (back-off, then the post-connect "cch") and for songs to start on a healthy link.
    pending_token = []

    def token_then_drop():
        pending_token.append(save_token())
        say("drop")

    def post_token():
        if pending_token:
            http("POST", web + "/api/save-token", {"token": pending_token.pop()})

    schedule = [
        (10, "req", lambda: [say("req " + h) for h in hashes]),
        (30, "drop", lambda: say("drop")),
        (60, "close", lambda: say("close 1011")),
        (90, "dis twice", lambda: (say("dis soak 2"), say("dis soak 2"))),
        (120, "malformed", lambda: (say("raw 01c1"), say("raw 09aa"), say("text hello"),
                                    say("raw 0181a174a3787878"), say("raw 01"))),
        (140, "oversize", lambda: say("oversize 2097152")),
        (170, "stall during file", lambda: (say("req " + hashes[0]), say("stall 20"), say("req " + hashes[1]))),
        (200, "time server silent", lambda: say("time off")),
        (230, None, lambda: say("time on")),
        (240, "401 until token saved", token_then_drop),
        (255, None, post_token),
        (280, "vanish", lambda: say(f"vanish {VANISH_SECONDS}")),
    ]
    only = [x for x in os.environ.get("SOAK_ONLY", "").split(",") if x]
    if only:
        # Chosen steps (with the unnamed steps that end them), moved to the start of the pass.
        kept, keep = [], False
        for at, name, action in schedule:
            keep = (name in only) if name else keep
            if keep:
                kept.append((at, name, action))
        schedule = [(at - kept[0][0] + 20, name, action) for at, name, action in kept] if kept else []

    begin = time.monotonic()
    end = begin + MINUTES * 60
    injected = {}
    samples = []  # (t, rss_kb, anon_kb, threads, fds)
    queue = []  # (t, queuedFiles, connected)
    status_errors = 0
    due = []
    for p in range(int(MINUTES * 60 // PASS_LENGTH) + 1):
        for at, name, action in schedule:
            t = begin + p * PASS_LENGTH + at
            if t < end - QUIET_TAIL:
                due.append((t, name, action))
    next_sample = begin
    rows = []
    minute = 1
    print(f"soak: {MINUTES:g} min, show speed {SPEED}, cloud :{rig.cloud_port}, web :{rig.web_port}, "
          f"load average {load_average()}", flush=True)
    print(f"{'min':>4} {'rss_kb':>8} {'anon_kb':>8} {'threads':>7} {'fds':>4} {'queue_max':>9} {'sessions':>8} "
          f"{'starts':>6} {'errors':>6}", flush=True)
    while time.monotonic() < end:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, name, action = due.pop(0)
            if name:
                injected[name] = injected.get(name, 0) + 1
            if name == "vanish":
                DEAD_LINKS.append((now, now + VANISH_SECONDS))
            try:
                action()
            except Exception as e:  # a refused token save is a finding, not a reason to stop
                print(f"soak: schedule step failed: {e}", flush=True)
        if connector.poll() is not None:
            break
        try:
            st = http("GET", web + "/api/status")
            queue.append((now, int(st.get("queuedFiles", 0)), bool(st.get("connected"))))
        except Exception:
            status_errors += 1
        if now >= next_sample:
            samples.append((now,) + proc_sample(connector.pid))
            next_sample += 10
        if now >= begin + minute * 60:
            rows.append(row(minute, begin, samples, queue, cloud_lines, rig))
            print(rows[-1], flush=True)
            if minute % 10 == 0 and now < end - 60:
                # A long run shows its verdict so far, in case it is cut short.
                print(f"  checks after {minute} min:", flush=True)
                report(rig, connector, begin, samples, queue, status_errors, cloud_lines, sim_lines, hashes,
                       indent="  ")
            minute += 1
        time.sleep(1)
    if len(rows) < minute and connector.poll() is None:
        print(row(minute, begin, samples, queue, cloud_lines, rig), flush=True)
    print(f"\nload average at the end: {load_average()}", flush=True)
    print("faults injected: " + ", ".join(f"{k} x{v}" for k, v in injected.items()), flush=True)
    return report(rig, connector, begin, samples, queue, status_errors, cloud_lines, sim_lines, hashes)


def connector_errors(rig):
    try:
        with open(rig.log, errors="replace") as f:
            return [l.rstrip("\n") for l in f if "ERROR" in l]
    except FileNotFoundError:
        return []


def row(minute, begin, samples, queue, cloud_lines, rig):
    lo, hi = begin + (minute - 1) * 60, begin + minute * 60
    s = [x for x in samples if lo <= x[0] < hi] or samples[-1:]
    q = [x[1] for x in queue if lo <= x[0] < hi] or [0]
    ev = [l for t, l in cloud_lines.snapshot() if lo <= t < hi]
    sessions = sum('"connected","path":"/connector' in l for l in ev)
    starts = sum('"c":"start"' in l for l in ev)
    _, rss, anon, threads, fds = s[-1] if s else (0, 0, 0, 0, 0)
    return (f"{minute:>4} {rss:>8} {anon:>8} {threads:>7} {fds:>4} {max(q):>9} {sessions:>8} {starts:>6} "
            f"{len(connector_errors(rig)):>6}")


def sessions_of(cloud_lines):
    """The connector sessions as (opened, closed) monotonic times; closed is None while open."""
    out = []
    for t, l in cloud_lines.snapshot():
        if '"event":"connected"' in l and "/connector" in l:
            out.append([t, None])
        elif '"event":"disconnected"' in l:
            for s in reversed(out):
                if s[1] is None:
                    s[1] = t
                    break
    return out


def report(rig, connector, begin, samples, queue, status_errors, cloud_lines, sim_lines, hashes, indent=""):
    checks = []

    def check(name, ok, detail):
        checks.append(ok)
        print(f"{indent}{'PASS' if ok else 'FAIL'}  {name}: {detail}", flush=True)

    if not indent:
        print()
    alive = connector.poll() is None
    check("no crash", alive, "connector running" if alive else f"connector exited with {connector.returncode}")

    errors = connector_errors(rig)
    unexpected = [e for e in errors if not any(x in e for x in EXPECTED_ERRORS)]
    check("no unexpected ERROR line", not unexpected,
          f"{len(errors)} ERROR lines, {len(unexpected)} unexpected" +
          "".join("\n      " + e[:300] for e in unexpected[:10]))

    # A song that starts on a link that is up and stays up must reach the cloud in that session.
    sessions = sessions_of(cloud_lines)
    events = cloud_lines.snapshot()
    song_re = re.compile(r'^song \d+/\d+ .*-> (.*)\)$')
    audio_hash = {}
    starts_due, missed = 0, []
    for t, l in sim_lines.snapshot():
        m = song_re.match(l)
        if not m:
            continue
        path = m.group(1)
        if path not in audio_hash:
            audio_hash[path] = media_hash(path)
        h = audio_hash[path]
        s = next((s for s in sessions if s[0] + 2 <= t and (s[1] is None or s[1] >= t + 8)), None)
        if s is None or t > time.monotonic() - 8:
            continue
        # While the cloud has vanished the link only looks up: the stand-in logs the session's end
        # when it comes back, but the connector gave the silent link up long before, and what it
        # wrote in between is lost by design.
        if any(v0 <= t <= v1 + 2 for v0, v1 in DEAD_LINKS):
            continue
        starts_due += 1
        got = any(s[0] <= et and (s[1] is None or et <= s[1]) and et >= t - 1 and '"c":"start"' in el
                  and h in el for et, el in events)
        if not got:
            missed.append(f"{t - begin:.1f}s {os.path.basename(path)}")
    reconnections = max(len(sessions) - 1, 0)
    check("every song start on a live link reaches the cloud", starts_due > 0 and not missed,
          f"{starts_due - len(missed)}/{starts_due} starts over {reconnections} reconnections" +
          (" missed at " + ", ".join(missed[:10]) if missed else ""))

    files = [l for _, l in events if '"event":"file"' in l]
    bad_files = [l for l in files if not any(h in l for h in hashes)]
    check("streamed files intact", files and not bad_files, f"{len(files)} files, {len(bad_files)} with a wrong hash")

    qmax = max((q for _, q, _ in queue), default=0)
    check("send queue within its bound", qmax <= QUEUE_BOUND,
          f"largest {qmax} of {QUEUE_BOUND}; {len(queue)} status reads, {status_errors} failed")

    settled = [s for s in samples if s[0] >= begin + WARM_UP]
    if settled and settled[-1][0] - settled[0][0] >= MIN_JUDGED:
        # A leak grows the memory the connector allocated (anonymous pages); resident memory also
        # counts program and library pages read back in, bounded by the size of those files.
        anon0, anon_hi, anon_end = settled[0][2], max(s[2] for s in settled), settled[-1][2]
        rss0, rss_hi = settled[0][1], max(s[1] for s in settled)
        check("allocated memory flat after warm-up", anon_hi <= anon0 * (1 + RSS_SLACK),
              f"anonymous {anon0} kB after warm-up, at most {anon_hi} kB, {anon_end} kB at the end "
              f"({(anon_hi - anon0) * 100.0 / anon0:+.1f} %); resident {rss0} kB, at most {rss_hi} kB "
              f"({(rss_hi - rss0) * 100.0 / rss0:+.1f} %; program and library pages {rss0 - anon0} kB, at most "
              f"{max(s[1] - s[2] for s in settled)} kB)")
        for name, i, slack in (("threads", 3, THREAD_SLACK), ("open files", 4, FD_SLACK)):
            lo, hi, last = min(s[i] for s in settled), max(s[i] for s in settled), settled[-1][i]
            check(f"{name} flat", last <= lo + slack, f"{lo}..{hi} after warm-up, {last} at the end")
        # Growth that settles shrinks from one pass to the next; a leak adds about the same each time.
        highs = [max((s[2] for s in samples if begin + p * PASS_LENGTH <= s[0] < begin + (p + 1) * PASS_LENGTH),
                     default=0) for p in range(int((samples[-1][0] - begin) // PASS_LENGTH) + 1)]
        print(f"{indent}      highest anonymous kB in each {PASS_LENGTH / 60:g}-minute pass: "
              + ", ".join(str(h) for h in highs if h), flush=True)
    else:
        check("memory, threads and open files", False,
              f"too short a run to judge: warm-up is the first {PASS_LENGTH / 60:g}-minute pass of the schedule, "
              f"then at least {MIN_JUDGED / 60:g} minutes are judged")
    if not indent:
        print(f"\nsoak: {'passed' if all(checks) else 'FAILED'}")
    return 0 if all(checks) else 1


if __name__ == "__main__":
    sys.exit(main())
