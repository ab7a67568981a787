#!/usr/bin/env python3
"""Loads the status page in headless Chromium and reports what it shows, for
tests/e2e/page_test.sh. Chromium is driven over its DevTools protocol on a
pipe (--remote-debugging-pipe: file descriptors 3 and 4, messages ended by a
NUL byte), so nothing but the page's own server is reached over the network.

    page_browser.py URL SCREENSHOT [--auth USER:PASSWORD] [--open SLOT]
                    [--change COMMAND SLOT STATE]

With --auth every request carries that user's basic authorization. Waits
until the page has refreshed itself from its JSON once, then prints
    service TEXT
    cell SLOT ID STATE CLASSES LAST      one line per cell of the grid
and, with --open, clicks that slot's cell and prints
    detail NAME VALUE                    one line per row of its details
    detail-visible 1|0                   whether the details are on screen
then saves a screenshot (PNG). With --change it runs COMMAND (through sh),
waits until the cell of SLOT shows STATE and prints
    changed SLOT STATE same-page|reloaded
Exit status 0, or 1 with the reason on standard error (a timeout included).
Chromium is started and ended here, by its PID; its profile is a temporary
directory that is removed.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

WAIT_S = 20


class Browser:
    def __init__(self, profile):
        to_chrome = os.pipe()
        from_chrome = os.pipe()

        def child_fds():
            # Duplicated first, so that neither lands on 3 or 4 before its turn.
            a, b = os.dup(to_chrome[0]), os.dup(from_chrome[1])
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--hide-scrollbars", "--remote-debugging-pipe", "--user-data-dir=" + profile,
             "about:blank"],
            preexec_fn=child_fds, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.err"), "w"))
        os.close(to_chrome[0])
        os.close(from_chrome[1])
        self.out = to_chrome[1]
        self.inp = from_chrome[0]
        self.buf = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                data = os.read(self.inp, 1 << 16)
                if not data:
                    raise SystemExit("chromium closed its pipe")
                self.buf += data
            raw, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise SystemExit(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def open(self, url, auth):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 720, "deviceScaleFactor": 1, "mobile": False})
        if auth is not None:
            token = base64.b64encode(auth.encode()).decode()
            self.call("Network.enable")
            self.call("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
        self.call("Page.navigate", {"url": url})

    def eval(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def wait(self, expression, what):
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.1)
        raise SystemExit(f"timed out waiting for {what}")

    def close(self):
        try:
            self.call("Browser.close", session=False)
            self.proc.wait(timeout=10)
        except (SystemExit, OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


CELLS = """JSON.stringify(Array.from(document.querySelectorAll('#grid > .cell')).map(c => [
  c.querySelector('.slot').textContent, c.querySelector('.id').textContent,
  c.querySelector('.state').textContent, c.className.replace(/ /g, ','),
  c.querySelector('.last').textContent.replace(/ /g, '_')]))"""


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    url, shot = argv[1], argv[2]
    rest = argv[3:]
    open_slot = None
    change = None
    auth = None
    while rest:
        if rest[0] == "--auth" and len(rest) >= 2:
            auth, rest = rest[1], rest[2:]
        elif rest[0] == "--open" and len(rest) >= 2:
            open_slot, rest = rest[1], rest[2:]
        elif rest[0] == "--change" and len(rest) >= 4:
            change, rest = rest[1:4], rest[4:]
        else:
            print(f"unknown arguments {rest}", file=sys.stderr)
            return 2
    profile = tempfile.mkdtemp(prefix="zel_page_browser.")
    browser = Browser(profile)
    try:
        browser.open(url, auth)
        browser.wait("document.body && document.body.dataset.refreshed >= 1",
                     "the page's first refresh from its JSON")
        print("service", browser.eval("document.getElementById('service').textContent"))
        for cell in json.loads(browser.eval(CELLS)):
            print("cell", *cell)
        if open_slot is not None:
            browser.eval(f"document.querySelector('#slot-{open_slot} > summary').click()")
            rows = browser.wait(
                f"""document.getElementById('slot-{open_slot}').open &&
                JSON.stringify(Array.from(document.querySelectorAll(
                    '#slot-{open_slot} .detail tr')).map(r => [r.cells[0].textContent,
                    r.querySelector('td').textContent]))""", "the details to open")
            for name, value in json.loads(rows):
                print("detail", name, value.replace(" ", "_"))
            visible = browser.eval(f"""(function () {{
                var r = document.querySelector('#slot-{open_slot} .detail').getBoundingClientRect();
                return r.width > 0 && r.height > 0 && r.right <= innerWidth ? 1 : 0; }})()""")
            print("detail-visible", visible)
        png = browser.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png["data"]))
        if change is not None:
            command, slot, state = change
            browser.eval("window.zelSamePage = 1")
            subprocess.run(["sh", "-c", command], check=True)
            browser.wait(f"document.querySelector('#slot-{slot} .state').textContent === '{state}'",
                         f"slot {slot} to show {state}")
            same = browser.eval("window.zelSamePage === 1")
            print("changed", slot, state, "same-page" if same else "reloaded")
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
