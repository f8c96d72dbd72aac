#!/usr/bin/env python3
"""qerno-remote driven by WebKitWebDriver, as the end-to-end tests drive it:
the program accepts the automation session, shows the packaged page from the
app's own origin in a window of its configured size, and the page's command
calls reach the program (with no backend, as unknown commands).
usage: webdriver_test.py PROGRAM  (needs DISPLAY; run under with-xvfb.sh)"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, program, data_home):
        self.port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise SystemExit("WebKitWebDriver did not start")
                time.sleep(0.05)  # polling the driver's port, with a deadline
        self.program = program

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{method} {path}: {error.read()!r}")

    def close(self):
        self.process.terminate()
        self.process.wait()


def main(program):
    data_home = tempfile.mkdtemp(prefix="qerno-webdriver-")
    driver = Driver(program, data_home)
    session = None
    try:
        created = driver.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}})
        session = created["sessionId"]
        assert created["capabilities"]["browserName"] == "qerno Remote", created["capabilities"]
        base = f"/session/{session}"
        assert driver.request("GET", f"{base}/url") == "qerno://localhost/index.html"
        assert driver.request("GET", f"{base}/title") == "qerno Remote"
        rect = driver.request("GET", f"{base}/window/rect")
        assert (rect["width"], rect["height"]) == (1040, 680), rect
        answer = driver.request("POST", f"{base}/execute/async", {"args": [], "script": (
            "const done = arguments[0];"
            "window.__QERNO__.core.invoke('no_such_command', {})"
            ".then((v) => done({ok: v}), (e) => done({err: e}));")})
        assert answer == {"err": "command no_such_command not found"}, answer
        name = driver.request("POST", f"{base}/execute/async", {"args": [], "script": (
            "const done = arguments[0];"
            "window.__QERNO__.app.getName().then(done, (e) => done('failed: ' + e));")})
        assert name == "qerno Remote", name
        print("webdriver: the program accepted the session and answered the page")
    finally:
        if session:
            try:
                driver.request("DELETE", f"/session/{session}")
            except Exception:
                pass
        driver.close()
        shutil.rmtree(data_home, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
