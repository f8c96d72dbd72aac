"""The end-to-end harness: a relay, programs on private displays with their own
data folders, D-Bus sessions and keyrings, each driven through its page by its
own WebKitWebDriver, and the X test client that draws on a display and reports
the input that reaches it. Standard library only.

Every process is started in a process group of its own and stopped by that
group's id when the harness closes, whatever way the test ends."""
import json
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
POLL_SECONDS = 0.05


class Timeout(AssertionError):
    pass


def wait_until(what, probe, timeout=30.0):
    """Polls probe() until it returns something truthy; fails after timeout
    seconds with the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}; last seen: {last!r}")
        time.sleep(POLL_SECONDS)  # polling, with the deadline above


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Harness:
    """Owns every process and folder of one test run."""

    def __init__(self, out_dir, log_level="info", xshot=None):
        self.out_dir = out_dir
        # The program that photographs a display (xshot.cpp).
        self.xshot = xshot
        os.makedirs(out_dir, exist_ok=True)
        self.log_level = log_level
        self.root = tempfile.mkdtemp(prefix="qerno-e2e-")
        # Where the web process finds the shaders it compiled before: a
        # user's cache outlives the program, and a fresh one for every run
        # would hold each page up while its GPU driver (or Mesa's software
        # renderer, when the page is composited without a GPU) compiles them.
        self.shader_cache = os.path.join(os.path.dirname(os.path.abspath(out_dir)), "shader-cache")
        os.makedirs(self.shader_cache, exist_ok=True)
        self.processes = []
        self.log_files = []

    def log_path(self, name):
        path = os.path.join(self.out_dir, f"{name}.log")
        self.log_files.append(path)
        return path

    def spawn(self, args, env=None, stdin=None, stdout=None, stderr=None, pass_fds=()):
        process = subprocess.Popen(args, env=env, stdin=stdin, stdout=stdout, stderr=stderr,
                                   pass_fds=pass_fds, start_new_session=True)
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            # Whatever is left of the group (a keyring, a web process).
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the pieces ---------------------------------------------------------

    def xvfb(self, size):
        """A private X display chosen by the server itself; returns ":N". It
        keeps its state when its last client leaves (-noreset)."""
        read_end, write_end = os.pipe()
        try:
            self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp",
                        "-noreset", "+extension", "RANDR"], stderr=subprocess.DEVNULL, pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            text = b""
            deadline = time.monotonic() + 30
            while not text.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise Timeout("Xvfb did not report its display")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise AssertionError("Xvfb ended before it reported its display")
                text += chunk
            return ":" + text.decode().strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def relay(self, relay_binary):
        """Starts qerno-relay on a port the OS picks; returns "127.0.0.1:PORT"."""
        env = dict(os.environ, QERNO_LOG=self.log_level)
        process = self.spawn([relay_binary, "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                             stderr=open(self.log_path("relay"), "wb"))
        self.relay_process = process
        ready, _, _ = select.select([process.stdout], [], [], 30)
        if not ready:
            raise Timeout("qerno-relay did not print its address")
        line = process.stdout.readline().decode().strip()
        prefix = "qerno-relay listening on "
        if not line.startswith(prefix):
            raise AssertionError(f"qerno-relay: unexpected first line {line!r}")
        address = line[len(prefix):]
        # Its further output goes to the log as well, so the pipe never fills.
        threading.Thread(target=_copy_stream, args=(process.stdout, self.log_path("relay-out")),
                         daemon=True).start()
        return address

    def xprobe(self, binary, display, name):
        return XProbe(self, binary, display, name)

    def program(self, name, remote_binary, display):
        return Program(self, name, remote_binary, display)


def read_ppm(data):
    """(width, height, RGB bytes) of a binary PPM image of 8-bit channels."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError(f"not an 8-bit binary PPM image: {fields!r}")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise AssertionError("the PPM image is cut short")
    return width, height, pixels


def write_png(path, width, height, rgb):
    """An RGB image as a PNG file (standard library only)."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    row = width * 3
    raw = b"".join(b"\x00" + rgb[y * row:(y + 1) * row] for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


# The name of the shared memory that carries frame messages to the page.
FRAME_REGION_NAME = "memfd:qerno-frames"


def memory_kib(pid):
    """The memory of one process in KiB: "rss" (resident), "pss" (resident,
    each shared page divided among the processes that map it, so a program's
    processes add up without counting shared libraries once per process),
    "anon" (resident memory of its own: heap, stacks, private mappings; what
    PSS leaves when the other program's use of the same libraries moves its
    share) and "regions" (resident pages of frame regions it maps)."""
    sizes = {"rss": 0, "pss": 0, "anon": 0, "regions": 0}
    fields = {"Rss:": "rss", "Pss:": "pss", "Anonymous:": "anon"}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            words = line.split()
            if words and words[0] in fields:
                sizes[fields[words[0]]] = int(words[1])
    in_region = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                in_region = FRAME_REGION_NAME in line
            elif in_region and head == "Rss:":
                sizes["regions"] += int(line.split()[1])
    return sizes


def frame_regions(pid):
    """Mappings of frame regions in one process, and its descriptors of them."""
    with open(f"/proc/{pid}/maps") as f:
        mapped = sum(FRAME_REGION_NAME in line for line in f)
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += FRAME_REGION_NAME in os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed while it was looked at
    return mapped + held


def _copy_stream(stream, path):
    with open(path, "ab") as out:
        for line in iter(stream.readline, b""):
            out.write(line)
            out.flush()


class XProbe:
    """The X test client on one display: draws what it is told and reports
    key and button events and the held buttons and keys."""

    def __init__(self, harness, binary, display, name):
        env = dict(os.environ, DISPLAY=display)
        self.process = harness.spawn([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(harness.log_path(name), "wb"))
        self.lines = queue.Queue()
        self.events = []
        self.codes = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.expect("ready")
        self.width, self.height = int(ready[1]), int(ready[2])

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            words = raw.decode().split()
            if not words:
                continue
            if words[0] in ("key", "button"):
                self.events.append(words)
            elif words[0] == "code":
                self.codes.append((int(words[1]), int(words[2]) / 1e6))
            else:
                self.lines.put(words)
        self.lines.put(None)

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def expect(self, word, timeout=30):
        try:
            words = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Timeout(f"xprobe did not answer {word!r}") from None
        if words is None or words[0] != word:
            raise AssertionError(f"xprobe: expected {word!r}, got {words!r}")
        return words

    def pattern(self, seed):
        self.send(f"pattern {seed}")
        self.expect("drawn")

    def fill(self, x, y, w, h, colour):
        self.send(f"fill {x} {y} {w} {h} {colour:06x}")
        self.expect("drawn")

    def held(self):
        """(button mask, list of keycodes) held down on the display now."""
        self.send("state")
        words = self.expect("state")
        keys = [] if words[2] == "-" else [int(k) for k in words[2].split(",")]
        return int(words[1]), keys

    def pixel(self, x, y):
        """The colour (0xRRGGBB) that the display shows at x, y."""
        self.send(f"pixel {x} {y}")
        return int(self.expect("pixel")[1], 16)

    def focus(self):
        self.send("focus")
        self.expect("focused")

    def lower(self):
        self.send("lower")
        self.expect("lowered")

    def raise_(self):
        self.send("raise")
        self.expect("raised")


class WebDriverError(AssertionError):
    def __init__(self, method, path, status, body):
        super().__init__(f"{method} {path}: HTTP {status}: {body[:600]!r}")
        try:
            self.error = json.loads(body)["value"]["error"]
        except (ValueError, KeyError, TypeError):
            self.error = ""


class Program:
    """One qerno-remote on its display, with its own data folder, D-Bus
    session and unlocked keyring, driven by its own WebKitWebDriver."""

    def __init__(self, harness, name, remote_binary, display):
        self.name = name
        self.display = display
        self.xshot = harness.xshot
        self.home = os.path.join(harness.root, name)
        runtime_dir = os.path.join(self.home, "run")
        for folder in ("data", "config", "cache"):
            os.makedirs(os.path.join(self.home, folder), exist_ok=True)
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=display, HOME=self.home,
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_RUNTIME_DIR=runtime_dir, QERNO_LOG=harness.log_level,
                        MESA_SHADER_CACHE_DIR=harness.shader_cache)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.port = free_port()
        self.log = harness.log_path(name)
        keyring_password = f"keyring-{name}"
        self.process = harness.spawn(
            ["dbus-run-session", "--", os.path.join(HERE, "session.sh"),
             "WebKitWebDriver", f"--port={self.port}"],
            env=self.env, stdin=subprocess.PIPE, stdout=open(self.log, "ab"), stderr=subprocess.STDOUT)
        self.process.stdin.write(keyring_password.encode())
        self.process.stdin.close()

        def driver_up():
            if self.process.poll() is not None:
                raise AssertionError(f"{name}: WebKitWebDriver ended (see {self.log})")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                return False

        wait_until(f"{name}'s WebKitWebDriver", driver_up)
        created = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": remote_binary, "args": ["--automation"]}}}})
        self.base = f"/session/{created['sessionId']}"
        wait_until(f"{name}'s page", lambda: self.js("return document.readyState") == "complete")

    # -- WebDriver ------------------------------------------------------------

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(method, path, error.code, error.read().decode(errors="replace")) from None

    def js(self, script, *args):
        return self.request("POST", f"{self.base}/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """Runs script with `done` as its last argument; returns what it passes to done."""
        return self.request("POST", f"{self.base}/execute/async", {
            "script": "const done = arguments[arguments.length - 1];\n" + script, "args": list(args)})

    def element(self, css):
        found = self.request("POST", f"{self.base}/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        """A real click through the driver on the element's centre."""
        self.request("POST", f"{self.base}/element/{self.element(css)}/click", {})

    def type_into(self, css, text, clear=True):
        element = self.element(css)
        if clear:
            self.request("POST", f"{self.base}/element/{element}/clear", {})
        self.request("POST", f"{self.base}/element/{element}/value", {"text": text})

    def actions(self, sources):
        self.request("POST", f"{self.base}/actions", {"actions": sources})

    def release_actions(self):
        self.request("DELETE", f"{self.base}/actions")

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                       element_id)

    def wait_text(self, element_id, expected, timeout=30):
        """Waits until the element's text equals expected (a string) or
        satisfies it (a callable); returns the text."""
        test = expected if callable(expected) else (lambda t: t == expected)
        seen = []

        def matches():
            text = self.text(element_id)
            seen[:] = [text]
            return text if text is not None and test(text) else None

        try:
            return wait_until(f"{self.name} #{element_id} to read {expected!r}", matches, timeout)
        except Timeout as timeout_error:
            raise Timeout(f"{timeout_error}; the element read {seen[0] if seen else None!r}") from None

    def hidden(self, element_id):
        return self.js("return document.getElementById(arguments[0]).hidden;", element_id)

    def screenshot(self, path):
        """What the program's display shows, as a PNG at path. Taken from the
        display, not through WebDriver: WebKit's WebDriver screenshot waits
        for a compositing pass, which a page drawn without compositing (the
        shell's choice on a computer without a GPU) never makes."""
        # Two animation frames: whatever the page changed last is painted.
        self.js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        shot = subprocess.run([self.xshot], env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.PIPE, check=True, timeout=60).stdout
        write_png(path, *read_ppm(shot))
        return path

    def refresh(self):
        """Reloads the page as the browser's reload does, and waits for it."""
        self.request("POST", f"{self.base}/refresh", {})
        wait_until(f"{self.name}'s page", lambda: self.js("return document.readyState") == "complete")

    def descriptors(self):
        """Open file descriptors of each process of this program's group, by name."""
        counts = {}
        for pid, name in self._processes():
            try:
                counts[name] = counts.get(name, 0) + len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                continue  # the process ended while it was looked at
        return counts

    def _processes(self):
        """(pid, name) of the program, its web process and its network process."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                pid = int(entry)
                if os.getpgid(pid) != self.process.pid:
                    continue
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except (OSError, ValueError):
                continue  # the process ended while it was looked at
            if name in ("qerno-remote", "WebKitWebProces", "WebKitNetworkPr"):
                found.append((pid, name))
        return found

    def memory(self):
        """Memory in KiB of each process of this program's group, by name
        (the program, its web process, its network process): memory_kib's
        "rss", "pss" and "regions"."""
        sizes = {}
        for pid, name in self._processes():
            try:
                own = memory_kib(pid)
            except OSError:
                continue  # the process ended while it was looked at
            total = sizes.setdefault(name, dict.fromkeys(own, 0))
            for key, value in own.items():
                total[key] += value
        return sizes

    def frame_regions(self):
        """Frame regions that the processes of this program's group map or
        hold a descriptor of."""
        count = 0
        for pid, _ in self._processes():
            try:
                count += frame_regions(pid)
            except OSError:
                continue  # the process ended while it was looked at
        return count
