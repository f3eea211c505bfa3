#!/usr/bin/env python3
"""`kivhost serve`: the line's live page in headless Chromium, following real stations.

  live_page_test.py KIVHOST SOURCE_DIR sqlite      one station's file: a unit, testing, an alarm;
                                                   bad requests leave the server serving
  live_page_test.py KIVHOST SOURCE_DIR postgres    three stations on a real server; the page's
                                                   role cannot write, a writer's is refused
  live_page_test.py ... sqlite|postgres --latency N   also: N more units, each one's delay from
                                                   the station's verdict to the page (a benchmark
                                                   figure, printed, never asserted)

The browser is driven over the DevTools protocol on a pipe (--remote-debugging-pipe), so the
test needs nothing beyond Python and Debian's chromium. Every wait is on a condition of the
page, under a watchdog that names what did not come.
"""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

WATCHDOG_S = 60
CHROMIUM = "/usr/bin/chromium"


class Failure(Exception):
    pass


class Browser:
    """Headless Chromium, one page, spoken to over the DevTools pipe (fd 3 in, fd 4 out)."""

    def __init__(self, scratch):
        to_chromium, self._their_in = os.pipe()
        self._their_out, from_chromium = os.pipe()
        theirs_in, theirs_out = os.dup(to_chromium), os.dup(from_chromium)

        def fds():
            os.dup2(theirs_in, 3)
            os.dup2(theirs_out, 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-pipe", "--window-size=1280,1000",
                "--user-data-dir=" + str(scratch / "chromium")]
        if os.getuid() == 0:
            args.append("--no-sandbox")
        self.process = subprocess.Popen(args + ["about:blank"], preexec_fn=fds, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in (to_chromium, from_chromium, theirs_in, theirs_out):
            os.close(fd)
        self._out = os.fdopen(self._their_in, "wb", buffering=0)
        self._in = os.fdopen(self._their_out, "rb", buffering=0)
        self._buffer, self._id = b"", 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        self._out.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WATCHDOG_S
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self._id:
                    if "error" in answer:
                        raise Failure(f"chromium: {method}: {answer['error']}")
                    return answer["result"]
            if time.monotonic() > deadline:
                raise Failure(f"chromium did not answer {method} within {WATCHDOG_S} s")
            chunk = self._in.read(1 << 16)
            if not chunk:
                raise Failure(f"chromium went away during {method}")
            self._buffer += chunk

    def open(self, url):
        self.call("Page.navigate", self.session, url=url)

    def eval(self, expression):
        result = self.call("Runtime.evaluate", self.session, expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise Failure(f"page script: {expression}: {result['exceptionDetails'].get('text')}")
        return result["result"].get("value")

    def wait_for(self, expression, what, watchdog=WATCHDOG_S):
        deadline = time.monotonic() + watchdog
        while time.monotonic() < deadline:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.02)
        status = self.eval("(document.getElementById('status') || {}).textContent")
        stations = self.eval("(document.getElementById('stations') || {}).textContent")
        raise Failure(f"watchdog: the page did not show {what} within {watchdog} s (status: {status!r}; "
                      f"stations: {stations!r})")

    def screenshot(self, path):
        import base64
        shot = self.call("Page.captureScreenshot", self.session, format="png", captureBeyondViewport=True)
        pathlib.Path(path).write_bytes(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.call("Browser.close")
        except Failure:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Station:
    """A kivhost station fed serials one at a time, its output lines timestamped as they come."""

    def __init__(self, kivhost, env, args, name):
        self.name = name
        self.process = subprocess.Popen([kivhost, "station", *args, "--station", name, "-q"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, bufsize=1)
        self.lines, self._lock = [], threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def scan(self, serial):
        self.process.stdin.write(serial + "\n")
        self.process.stdin.flush()

    def wait_line(self, pattern, after=0):
        """The time of the first line matching `pattern` among lines from index `after` on."""
        deadline = time.monotonic() + WATCHDOG_S
        while time.monotonic() < deadline:
            with self._lock:
                for at, line in self.lines[after:]:
                    if re.search(pattern, line):
                        return at
            if self.process.poll() is not None:
                time.sleep(0.1)
                with self._lock:
                    if not any(re.search(pattern, l) for _, l in self.lines[after:]):
                        raise Failure(f"station {self.name} ended ({self.process.returncode}) before "
                                      f"'{pattern}': {self.output()}")
            time.sleep(0.01)
        raise Failure(f"watchdog: station {self.name} did not print '{pattern}' within {WATCHDOG_S} s")

    def output(self):
        with self._lock:
            return "\n".join(l for _, l in self.lines)

    def end(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.process.wait(WATCHDOG_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure(f"watchdog: station {self.name} did not end after an empty line")


class Server:
    def __init__(self, kivhost, env, db, *more, cwd=None):
        self.process = subprocess.Popen([kivhost, "serve", "--db", db, "--listen", "127.0.0.1:0", *more], env=env,
                                        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()  # kivhost serve: the line's page at http://...
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", first)
        if not m:
            self.process.kill()
            raise Failure(f"kivhost serve did not start: {first!r} {self.process.stderr.read()!r}")
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.process.terminate()
        try:
            code = self.process.wait(WATCHDOG_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("watchdog: kivhost serve did not end on SIGTERM")
        if code != 128 + 15:
            raise Failure(f"kivhost serve ended {code} on SIGTERM: {self.process.stderr.read()}")


def card(name):
    return f"document.querySelector('.station[data-station=\"{name}\"]')"


def shows_state(name, state, extra="true"):
    return f"(() => {{ const c = {card(name)}; return Boolean(c && c.dataset.state === '{state}' && ({extra})); }})()"


def shows_unit(name, serial, outcome):
    return (f"(() => {{ const c = {card(name)}; return c && [...c.querySelectorAll('li')].some("
            f"l => l.dataset.serial === '{serial}' && l.dataset.outcome === '{outcome}'); }})()")


def plan_with_stream(scratch, source):
    """plans/station.toml and a stream of a few seconds, so that a unit is seen testing."""
    text = (source / "plans/station.toml").read_text()
    text += '\n[[item]]\nname = "accelerometer stream"\nsubcmd = "kiv"\nseconds = 3\n[item.params]\ntype = "acc"\n'
    path = scratch / "station.toml"
    path.write_text(text)
    return str(path)


def http(port, raw, wait=WATCHDOG_S):
    """What the server answers to these bytes: its status line, or '' when it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(raw)
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data.split(b"\r\n", 1)[0].decode(errors="replace")


def check_bad_requests(port):
    get = lambda path: http(port, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    for path in ("/../../etc/passwd", "/results.sqlite", "/state.json/../../x", "/%2e%2e/%2e%2e/etc/passwd", "/x" * 200):
        status = get(path)
        if not re.match(r"HTTP/1\.[01] (400|404)", status):
            raise Failure(f"GET {path[:40]}: {status!r}, not 404 or 400")
    status = http(port, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    if " 405 " not in status:
        raise Failure(f"POST /: {status!r}, not 405")
    huge = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n"
    status = http(port, huge)
    if status and not re.match(r"HTTP/1\.[01] 4\d\d", status):
        raise Failure(f"a 100 kB header: {status!r}, not an error")
    # A client that connects and says nothing holds no page: the others are served, and the
    # server drops it after its request timeout.
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
    if " 200 " not in get("/"):
        raise Failure("the page was not served beside four silent clients")
    for s in silent:
        s.settimeout(WATCHDOG_S)
        try:
            s.recv(1)  # b"" once the server closes it (or an error status)
        except (socket.timeout, TimeoutError):
            raise Failure(f"watchdog: the server kept a silent client for {WATCHDOG_S} s")
        except ConnectionResetError:
            pass
        s.close()
    # More pages waiting at once than the server keeps: the extra ones are told to come back.
    waiting = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=WATCHDOG_S)
        s.sendall(b"GET /state.json?after=999999999 HTTP/1.1\r\nHost: x\r\n\r\n")
        waiting.append(s)
    deadline = time.monotonic() + WATCHDOG_S
    while " 503 " not in get("/state.json?after=999999999"):
        if time.monotonic() > deadline:
            raise Failure("watchdog: a page beyond the bound of waiting pages was never told 503")
        time.sleep(0.05)
    for s in waiting:
        s.close()
    if " 200 " not in get("/state.json"):
        raise Failure("the server stopped serving after the bad requests")


def measure(browser, st, serials):
    """Each unit's delay from its verdict line at the station to its row on the page."""
    delays = []
    for serial in serials:
        before = len(st.lines)
        st.scan(serial)
        ended = st.wait_line(r"units \d", before)
        browser.wait_for(shows_unit(st.name, serial, "PASS"), f"{serial} passed on {st.name}")
        delays.append(time.monotonic() - ended)
    delays.sort()
    print(f"latency from a unit's verdict at the station to the page, {len(delays)} units: "
          f"median {delays[len(delays) // 2] * 1000:.0f} ms, worst {delays[-1] * 1000:.0f} ms")


def sqlite_case(kivhost, source, scratch, env, latency_units):
    db = str(scratch / "results.sqlite")
    plan = plan_with_stream(scratch, source)
    st = Station(kivhost, env, [plan, "--db", db], "ST-1")
    st.wait_line(r"scan a serial")
    # The page's connection opens the file read-only: a missing file is no database to make.
    missing = subprocess.run([kivhost, "serve", "--db", str(scratch / "none.sqlite")], env=env,
                             capture_output=True, text=True, timeout=WATCHDOG_S)
    if missing.returncode != 2 or "none.sqlite" not in missing.stderr or (scratch / "none.sqlite").exists():
        raise Failure(f"serve of a missing file: {missing.returncode} {missing.stderr!r}")
    # Relative to the temporary folder, so the page (and its screenshot) shows no machine path.
    server = Server(kivhost, env, "results.sqlite", cwd=scratch)
    browser = Browser(scratch)
    try:
        browser.open(server.url)
        browser.wait_for(shows_state("ST-1", "idle"), "ST-1 idle")
        before = len(st.lines)
        st.scan("SN-0001")
        browser.wait_for(shows_state("ST-1", "testing", "c.querySelector('[data-item=\"accelerometer stream\"]') && "
                                                       "c.querySelector('[data-serial=\"SN-0001\"]')"),
                         "ST-1 testing SN-0001 in its stream")
        st.wait_line(r"units 1", before)
        browser.wait_for(shows_unit("ST-1", "SN-0001", "PASS"), "SN-0001 passed on ST-1")
        browser.wait_for(shows_state("ST-1", "idle"), "ST-1 idle again")
        check_bad_requests(server.port)
        # A second station on the file, with a dead gyroscope: the alarm after two units.
        alarm = Station(kivhost, env, [str(source / "plans/station.toml"), "--db", db, "--device",
                                       str(source / "profiles/dead-gyroscope.toml"), "--alarm-after", "2"], "ST-2")
        for serial in ("SN-0101", "SN-0102"):
            alarm.scan(serial)
        browser.wait_for(shows_state("ST-2", "alarm", "c.textContent.includes(\"'gyroscope board test' failed on 2 "
                                                      "units in a row (SN-0101, SN-0102)\")"), "ST-2 in alarm")
        # The alarm as the station stored it: standard input no terminal, nobody cleared it.
        browser.wait_for("(r => Boolean(r) && r.dataset.cleared === 'no' && r.textContent.includes('SN-0101,SN-0102'))"
                         "(document.querySelector('#alarms tr[data-station=\"ST-2\"]'))", "ST-2's alarm, not cleared")
        browser.wait_for("Boolean(document.querySelector('#failures tr[data-item=\"gyroscope board test\"]'))",
                         "the gyroscope among the failures")
        if alarm.end() != 1:
            raise Failure(f"the alarmed station ended {alarm.process.returncode}: {alarm.output()}")
        # Text from the database goes in as text: a station named in markup stays a name.
        odd = Station(kivhost, env, [str(source / "plans/station.toml"), "--db", db], "<i>ST-3</i>")
        odd.scan("SN-0201")
        browser.wait_for("document.body.textContent.includes('<i>ST-3</i>')", "the station named in markup")
        if browser.eval("document.querySelectorAll('i').length"):
            raise Failure("a station's name became markup on the page")
        odd.end()
        st.scan("SN-0002")
        browser.wait_for(shows_unit("ST-1", "SN-0002", "PASS"), "SN-0002 passed on ST-1")
        if latency_units:
            measure(browser, st, [f"SN-5{n:03d}" for n in range(latency_units)])
        if browser.eval("document.querySelectorAll('script').length") != 2:
            raise Failure("the page holds scripts beyond its own two")
        shots = os.environ.get("KIV_SHOTS")
        if shots:
            browser.screenshot(pathlib.Path(shots) / "serve-sqlite.png")
    finally:
        browser.close()
        st.end()
        server.stop()


def psql(state, db, sql, user=None, password=None):
    env = dict(os.environ, PGPASSWORD=password or state["password"])
    return subprocess.run([state["bin"] + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", state["host"],
                           "-p", state["port"], "-U", user or state["user"], "-d", db, "-c", sql],
                          env=env, capture_output=True, text=True, timeout=WATCHDOG_S)


def postgres_case(kivhost, source, scratch, env, state_file, latency_units):
    state = dict(l.split("=", 1) for l in pathlib.Path(state_file).read_text().splitlines() if "=" in l)
    if "skip" in state:
        print(f"skipped: {state['skip']}")
        return
    db = "live_page_" + str(os.getpid())
    made = psql(state, "postgres", f"CREATE DATABASE {db}")
    if made.returncode != 0:
        raise Failure(f"cannot make database {db}: {made.stderr}")
    url = lambda user, pw: f"postgresql://{user}:{pw}@/{db}?host={state['host']}&port={state['port']}"
    writer = url(state["user"], state["password"])
    plan = plan_with_stream(scratch, source)
    stations = [Station(kivhost, env, [plan, "--db", writer], f"ST-{n}") for n in (1, 2, 3)]
    for st in stations:
        st.wait_line(r"scan a serial")
    # The page's own role: a member of kivhost_reader, which the migration made.
    page_password = "page-" + os.urandom(6).hex()
    made = psql(state, db, f"CREATE ROLE page_{db} LOGIN PASSWORD '{page_password}' IN ROLE kivhost_reader")
    if made.returncode != 0:
        raise Failure(f"cannot make the page's role: {made.stderr}")
    reader = url(f"page_{db}", page_password)
    # A role that could write is refused, and says how to make one that cannot.
    refused = subprocess.run([kivhost, "serve", "--db", writer, "--listen", "127.0.0.1:0"], env=env,
                             capture_output=True, text=True, timeout=WATCHDOG_S)
    if refused.returncode != 3 or "could write" not in refused.stderr or state["password"] in refused.stderr:
        raise Failure(f"serve through the owner: {refused.returncode} {refused.stderr!r}")
    # What the page's role can do: read, and no write of any table.
    for sql in ("INSERT INTO station_state (station, state, updated_at) VALUES ('x', 'idle', now())",
                "UPDATE runs SET serial = 'x'", "DELETE FROM items", "CREATE TABLE mine (x int)"):
        wrote = psql(state, db, sql, f"page_{db}", page_password)
        if wrote.returncode == 0 or "permission denied" not in wrote.stderr:
            raise Failure(f"the page's role could: {sql} ({wrote.stderr!r})")
    # The socket folder through PGHOST, so the page (and its screenshot) shows no machine path.
    server = Server(kivhost, dict(env, PGHOST=state["host"]),
                    f"postgresql://page_{db}:{page_password}@/{db}?port={state['port']}")
    browser = Browser(scratch)
    try:
        browser.open(server.url)
        for st in stations:
            browser.wait_for(shows_state(st.name, "idle"), f"{st.name} idle")
        if browser.eval(f"document.body.textContent.includes('{page_password}')"):
            raise Failure("the page shows the password")
        # A fourth station with a dead gyroscope, in alarm after its first unit.
        alarmed = Station(kivhost, env, [str(source / "plans/station.toml"), "--db", writer, "--device",
                                         str(source / "profiles/dead-gyroscope.toml"), "--alarm-after", "1"], "ST-4")
        alarmed.scan("SN-4000")
        browser.wait_for(shows_state("ST-4", "alarm", "c.textContent.includes('gyroscope board test')"), "ST-4 in alarm")
        if alarmed.end() != 1:
            raise Failure(f"the alarmed station ended {alarmed.process.returncode}: {alarmed.output()}")
        # The line at work: three units at once, each seen testing, then passed.
        for k, st in enumerate(stations):
            st.scan(f"SN-{k + 1}000")
        for k, st in enumerate(stations):
            browser.wait_for(shows_state(st.name, "testing", f"c.querySelector('[data-serial=\"SN-{k + 1}000\"]')"),
                             f"{st.name} testing SN-{k + 1}000")
        # KIV_SHOTS=docs/images: the picture of the tour, three stations testing.
        if os.environ.get("KIV_SHOTS"):
            browser.screenshot(pathlib.Path(os.environ["KIV_SHOTS"]) / "serve.png")
        for k, st in enumerate(stations):
            browser.wait_for(shows_unit(st.name, f"SN-{k + 1}000", "PASS"), f"SN-{k + 1}000 passed on {st.name}")
        if latency_units:
            measure(browser, stations[0], [f"SN-5{n:03d}" for n in range(latency_units)])
        units = 4 + latency_units
        browser.wait_for(f"document.getElementById('line-yield').textContent.includes('units {units},')",
                         f"the line's {units} units")
    finally:
        browser.close()
        for st in stations:
            st.end()
        server.stop()
        psql(state, "postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        psql(state, "postgres", f"DROP ROLE IF EXISTS page_{db}")


def main():
    kivhost, source, mode = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    if not os.access(CHROMIUM, os.X_OK):
        print(f"skipped: {CHROMIUM} is not installed")
        return 0
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kiv-live-"))
    env = dict(os.environ, XDG_DATA_HOME=str(scratch / "data"), NO_COLOR="1")
    try:
        latency = int(sys.argv[sys.argv.index("--latency") + 1]) if "--latency" in sys.argv else 0
        if mode == "sqlite":
            sqlite_case(kivhost, source, scratch, env, latency)
        else:
            postgres_case(kivhost, source, scratch, env, os.environ["KIV_PG_STATE"], latency)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
