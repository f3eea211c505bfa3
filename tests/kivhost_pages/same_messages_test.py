#!/usr/bin/env python3
"""The terminal and the HTML page of a plan run say the same thing of every item.

For each shipped device profile, runs plans/phone.toml with a JSON report, draws the report's
page, and compares each item's verdict and message: the terminal's "did not pass:" list against
the page's table. Usage: same_messages_test.py KIVHOST SOURCE_DIR
"""
import concurrent.futures
import html.parser
import os
import pathlib
import re
import subprocess
import sys
import tempfile

WATCHDOG_S = 180


class ItemsTable(html.parser.HTMLParser):
    """The rows of the page's table of items, as lists of cell texts."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self._in_items, self._cell = [], False, None

    def handle_starttag(self, tag, attrs):
        if tag == "table" and ("class", "items") in attrs:
            self._in_items = True
        elif self._in_items and tag == "tr":
            self.rows.append([])
        elif self._in_items and tag in ("td", "th"):
            self._cell = ""
        elif self._cell is not None and tag == "br":
            self._cell += "\n"

    def handle_endtag(self, tag):
        if tag == "table":
            self._in_items = False
        elif self._cell is not None and tag in ("td", "th"):
            self.rows[-1].append(self._cell)
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


def run(cmd, env):
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=WATCHDOG_S)
    return done.returncode, done.stdout, done.stderr


def check_profile(kivhost, source, profile, scratch):
    name = profile.stem
    env = dict(os.environ, XDG_DATA_HOME=str(scratch / "data"), NO_COLOR="1")
    report, page = scratch / f"{name}.json", scratch / f"{name}.html"
    code, out, err = run([kivhost, "plan", str(source / "plans/phone.toml"), "--device", str(profile),
                          "--report", str(report), "--no-db", "-q"], env)
    problems = []
    if code not in (0, 1):
        return [f"{name}: kivhost plan exited {code}: {err.strip()}"]
    terminal = {}
    if "did not pass:" in out:
        for line in out.split("did not pass:\n", 1)[1].splitlines():
            m = re.match(r"  #(\d+) (.*?): (.*)$", line)
            if m:
                terminal[int(m.group(1))] = m.group(3)
    code, _, err = run([kivhost, "report", "--html", str(page), str(report)], env)
    if code != 0:
        return [f"{name}: kivhost report exited {code}: {err.strip()}"]
    table = ItemsTable()
    table.feed(page.read_text(encoding="utf-8"))
    rows = [r for r in table.rows[1:] if r]
    if not rows:
        problems.append(f"{name}: the page has no items")
    for row in rows:
        index, verdict, message = int(row[0]), row[3], row[6]
        if verdict == "PASS":
            if index in terminal:
                problems.append(f"{name} #{index}: PASS on the page, failed on the terminal: {terminal[index]}")
            if message and not message.endswith(", as the item expects"):
                problems.append(f"{name} #{index}: PASS with the message '{message}'")
        elif terminal.get(index) != message:
            problems.append(f"{name} #{index} ({verdict}): terminal '{terminal.get(index)}', page '{message}'")
    failed = sum(1 for r in rows if r[3] != "PASS")
    print(f"{name}: {len(rows)} items, {failed} not passed, {len(terminal)} listed on the terminal")
    return problems


def main():
    kivhost, source = sys.argv[1], pathlib.Path(sys.argv[2])
    profiles = sorted((source / "profiles").glob("*.toml"))
    with tempfile.TemporaryDirectory() as tmp:
        scratch = pathlib.Path(tmp)
        with concurrent.futures.ThreadPoolExecutor(len(profiles)) as pool:
            results = list(pool.map(lambda p: check_profile(kivhost, source, p, scratch), profiles))
    problems = [p for r in results for p in r]
    for p in problems:
        print(p)
    print(f"{len(profiles)} profiles: " + ("the messages differ" if problems else "the same messages"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
