#!/usr/bin/env python3
"""A terminal's screen as a PNG, for the docs: the text of `tmux capture-pane -p -e` (with its
colour codes) drawn as a page and shot with headless Chromium.
Usage: terminal-shot.py SCREEN.ansi OUT.png [COLUMNS ROWS]"""
import html
import re
import subprocess
import sys
import tempfile

COLOURS = {30: "#2e3436", 31: "#ef2929", 32: "#8ae234", 33: "#fce94f", 34: "#729fcf", 35: "#ad7fa8",
           36: "#34e2e2", 37: "#eeeeec", 39: None}


def to_html(text):
    out, colour, bold = [], None, False
    for part in re.split(r"(\x1b\[[0-9;]*m)", text):
        if part.startswith("\x1b["):
            codes = [int(c) for c in part[2:-1].split(";") if c] or [0]
            for c in codes:
                if c == 0:
                    colour, bold = None, False
                elif c == 1:
                    bold = True
                elif c == 22:
                    bold = False
                elif c in COLOURS:
                    colour = COLOURS[c]
            continue
        if not part:
            continue
        style = (f"color:{colour};" if colour else "") + ("font-weight:bold;" if bold else "")
        escaped = html.escape(part)
        out.append(f'<span style="{style}">{escaped}</span>' if style else escaped)
    return "".join(out)


def main():
    screen, png = sys.argv[1], sys.argv[2]
    cols, rows = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (104, 46)
    text = open(screen, encoding="utf-8").read().rstrip("\n")
    page = ("<!doctype html><meta charset=utf-8><style>body{margin:0;background:#1e1e1e}"
            "pre{margin:0;padding:12px;font:15px/1.2 'DejaVu Sans Mono',monospace;color:#d3d7cf}</style>"
            f"<pre>{to_html(text)}</pre>")
    with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False, encoding="utf-8") as f:
        f.write(page)
    width, height = cols * 9 + 24, rows * 18 + 24
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    f"--window-size={width},{height}", f"--screenshot={png}", f"file://{f.name}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
