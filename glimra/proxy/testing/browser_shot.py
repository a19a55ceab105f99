#!/usr/bin/env python3
"""Test-only: opens a page in headless Chromium, waits until a JavaScript
expression on it is true, then saves a screenshot and closes the browser.

    browser_shot.py URL SHOT.png PROFILE_DIR TIMEOUT_SECONDS [EXPRESSION]

The browser is driven over its DevTools pipe (file descriptors 3 and 4,
one JSON message per NUL-terminated record), so the page runs on the real
clock: the shot is taken once the page is ready, not when a virtual clock
has run out. Without EXPRESSION the page is ready once loaded. Exit status
0 when the page got ready before the timeout, 1 when it did not (the shot
is saved all the same), 2 when the browser could not be driven.
Chromium's own output goes to PROFILE_DIR/chromium.log.
"""
import base64
import ctypes
import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time

# The longest wait for one reply of the browser.
CALL_TIMEOUT = 20


class Browser:
    def __init__(self, profile):
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        # Above the numbers the child's ends must take, so that the moves
        # below never overwrite one another.
        high_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD_CLOEXEC, 10)
        high_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD_CLOEXEC, 10)

        def child_ends():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            # The browser goes with this driver, however the driver ends.
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        log = open(os.path.join(profile, "chromium.log"), "wb")
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             "--ignore-certificate-errors", "--user-data-dir=" + profile,
             "--window-size=640,480", "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            preexec_fn=child_ends, pass_fds=(3, 4))
        for fd in (to_child_r, from_child_w, high_r, high_w):
            os.close(fd)
        self.out = os.fdopen(to_child_w, "wb")
        self.inp = from_child_r
        self.pending = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.out.write(json.dumps(msg).encode() + b"\0")
        self.out.flush()
        deadline = time.monotonic() + CALL_TIMEOUT
        while True:  # events come in between; only the reply is wanted
            while b"\0" not in self.pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                    raise RuntimeError(method + ": no reply in %d s" % CALL_TIMEOUT)
                chunk = os.read(self.inp, 65536)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.pending += chunk
            record, self.pending = self.pending.split(b"\0", 1)
            reply = json.loads(record)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass  # gone already; the wait below reaps it either way
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    if len(sys.argv) not in (5, 6):
        sys.stderr.write(__doc__)
        return 2
    url, shot, profile, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    expression = sys.argv[5] if len(sys.argv) == 6 else "document.readyState == 'complete'"
    os.makedirs(profile, exist_ok=True)
    browser = Browser(profile)
    try:
        # The tab the browser opened (a new one may stay in the background,
        # where no frame, and so no screenshot, is ever made).
        pages = [t for t in browser.call("Target.getTargets")["targetInfos"]
                 if t["type"] == "page"]
        if not pages:
            raise RuntimeError("the browser has no tab")
        session = browser.call("Target.attachToTarget",
                               {"targetId": pages[0]["targetId"], "flatten": True})["sessionId"]
        browser.call("Page.navigate", {"url": url}, session)
        deadline = time.monotonic() + timeout
        ready = False
        while not ready and time.monotonic() < deadline:
            result = browser.call("Runtime.evaluate",
                                  {"expression": expression, "returnByValue": True}, session)
            ready = result.get("result", {}).get("value") is True
            if not ready:
                time.sleep(0.1)
        data = browser.call("Page.captureScreenshot", {"format": "png"}, session)["data"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(data))
        return 0 if ready else 1
    except (RuntimeError, OSError, KeyError, ValueError) as e:
        sys.stderr.write("browser_shot: %s\n" % e)
        return 2
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main())
