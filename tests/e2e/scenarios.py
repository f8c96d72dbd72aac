#!/usr/bin/env python3
"""End-to-end scenarios: a host and a viewer qerno-remote and a qerno-relay,
each program on its own display, driven through its page.

usage: scenarios.py SCENARIO --remote PATH --relay PATH --xprobe PATH [--xshot PATH] --out DIR
Exits 0 when the scenario passed, 1 when it failed."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import traceback

# The harness is imported from the source tree, which must stay clean.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Harness, Timeout, WebDriverError, wait_until  # noqa: E402

HOST_SCREEN = "1920x1080x24"
VIEWER_SCREEN = "1600x1000x24"
CODE_SHAPE = re.compile(r"^[A-Z2-9]{4}-[A-Z2-9]{4}$")
ID_SHAPE = re.compile(r"^\d{3} \d{3} \d{3}$")

# The page's texts that the scenarios wait for.
SHARE_OFF = "Paylaşım kapalı."
WAITING = "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin."
STARTED = "Oturum açık: ekranınız paylaşılıyor."
STARTED_BY_PASSWORD = "Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor."
SESSION_OVER = "Oturum bitti. Kod yenilendi."
WRONG_CODE_HOST = "Biri yanlış kod denedi."
WRONG_CODE = "Kod yanlış."
CLOSED_BY_VIEWER = "Bağlantı kapatıldı."
STALE_PASSWORD = "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın."
PASSWORD_SAVED = "Parola kaydedildi."

def pattern_pixel(x, y, seed):
    """The colour of the test pattern at x, y (as xprobe draws it)."""
    r = (x + seed * 37) & 255
    g = (y + seed * 91) & 255
    b = ((x >> 3) * 5 + (y >> 3) * 3 + seed * 11) & 255
    return (r << 16) | (g << 8) | b


# Runs in the page: the test pattern that xprobe draws (the same formula as
# its pattern_pixel), compared with the canvas pixel for pixel.
# Whether the viewer bar is in place and done fading in.
BAR_SHOWN = """
const bar = document.getElementById('viewer-bar');
return !bar.classList.contains('hidden') && getComputedStyle(bar).opacity === '1';
"""

COMPARE_PATTERN = """
const [seed, offsetX, width, height] = arguments;
const canvas = document.getElementById('screen');
if (canvas.width !== width || canvas.height !== height) {
  return {size: [canvas.width, canvas.height], mismatches: -1};
}
const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
let mismatches = 0;
let first = null;
for (let y = 0; y < height; y += 1) {
  for (let x = 0; x < width; x += 1) {
    const hx = x + offsetX;
    const r = (hx + seed * 37) & 255;
    const g = (y + seed * 91) & 255;
    const b = ((hx >> 3) * 5 + (y >> 3) * 3 + seed * 11) & 255;
    const i = (y * width + x) * 4;
    if (data[i] !== r || data[i + 1] !== g || data[i + 2] !== b || data[i + 3] !== 255) {
      mismatches += 1;
      if (first === null) first = {x, y, got: [data[i], data[i + 1], data[i + 2], data[i + 3]], want: [r, g, b, 255]};
    }
  }
}
return {size: [width, height], mismatches, first};
"""

# Runs in the page before connecting: every frame channel that the page makes
# reports each frame message the page draws while recording: when its
# handler began and ended, when the page's next animation frame came (the
# frame the drawing is painted in), and the colour code that the message
# carries for the top-left block (read from the message itself, so that the
# probe does not read the canvas back and slow the drawing it measures).
FRAME_PROBE = """
const core = window.__QERNO__.core;
if (!window.__e2eFrames) {
  const probe = {messages: 0, frames: [], recording: false};
  window.__e2eFrames = probe;
  const Base = core.Channel;
  const now = () => performance.timeOrigin + performance.now();
  // The colour code at (8, 8) in the frame message, or -1.
  const codeIn = (buffer) => {
    const view = new DataView(buffer);
    if (view.byteLength < 16) return -1;
    const count = view.getUint32(12, true);
    let offset = 16;
    for (let i = 0; i < count && view.byteLength - offset >= 16; i += 1) {
      const [x, y, w, h] = [0, 4, 8, 12].map((at) => view.getUint32(offset + at, true));
      offset += 16;
      if (8 >= x && 8 < x + w && 8 >= y && 8 < y + h) {
        const at = offset + ((8 - y) * w + (8 - x)) * 4;
        if (at + 4 > view.byteLength) return -1;
        if (view.getUint8(at + 2) !== 0x5a) return -1;
        return view.getUint8(at) | (view.getUint8(at + 1) << 8);
      }
      offset += w * h * 4;
    }
    return -1;
  };
  core.Channel = class extends Base {
    set onmessage(handler) { this.pageHandler = handler; }
    get onmessage() {
      return (body) => {
        const began = now();
        this.pageHandler(body);
        probe.messages += 1;
        if (!probe.recording) return;
        const buffer = body instanceof ArrayBuffer ? body : body.buffer;
        const view = new DataView(buffer);
        const rects = view.byteLength >= 16 ? view.getUint32(12, true) : 0;
        const frame = {began, drawn: now(), painted: null, rects, code: codeIn(buffer)};
        probe.frames.push(frame);
        requestAnimationFrame(() => { frame.painted = now(); });
      };
    }
  };
}
return true;
"""


class Setup:
    """A relay, a host and a viewer, and the X test client on the host's display.
    Both displays have a US keyboard unless viewer_layout names another one
    for the viewer's."""

    def __init__(self, harness, args, viewer_layout=None):
        self.harness = harness
        self.args = args
        self.relay = harness.relay(args.relay)
        self.host_display = harness.xvfb(HOST_SCREEN)
        self.viewer_display = harness.xvfb(VIEWER_SCREEN)
        if viewer_layout is not None:
            # Before the viewer's program starts, so its toolkit reads this layout.
            subprocess.run(["setxkbmap", "-display", self.viewer_display, viewer_layout], check=True,
                           timeout=30)
        self.xprobe = harness.xprobe(args.xprobe, self.host_display, "xprobe-host")
        self.host = harness.program("host", args.remote, self.host_display)
        self.viewer = harness.program("viewer", args.remote, self.viewer_display)
        for program in (self.host, self.viewer):
            # The page reads its relay override from local storage at every use.
            program.js("localStorage.setItem('relay', arguments[0]);", self.relay)

    def shot(self, program, label):
        path = os.path.join(self.harness.out_dir, f"{program.name}-{label}.png")
        if program is not self.host:
            return program.screenshot(path)
        # The test client's window covers the host's display: it steps
        # below the program's for the photograph.
        self.xprobe.lower()
        try:
            return program.screenshot(path)
        finally:
            self.xprobe.raise_()

    # -- the host ---------------------------------------------------------------

    def start_sharing(self, view_only=False):
        host = self.host
        host.click('.nav-item[data-page="share"]')
        if view_only != host.js("return document.getElementById('view-only').checked;"):
            host.js("document.getElementById('view-only').click();")
        host.click("#share-start")
        host.wait_text("share-status", WAITING)
        host_id = host.wait_text("my-id", lambda t: ID_SHAPE.match(t) is not None)
        code = host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None)
        return host_id, code

    def set_password(self, password):
        host = self.host
        host.click('.nav-item[data-page="settings"]')
        # The status may still read "saved" from an earlier change.
        host.js("document.getElementById('password-status').textContent = '';")
        host.type_into("#password-new", password)
        host.type_into("#password-repeat", password)
        host.click("#password-save")
        host.wait_text("password-status", PASSWORD_SAVED)
        host.click('.nav-item[data-page="share"]')

    def approve(self, allow=True):
        self.host.wait_text("share-status", "Biri bağlanmak istiyor.")
        assert self.host.js("return document.getElementById('approve').open;"), "the approval prompt is not open"
        self.host.click("#allow" if allow else "#deny")

    # -- the viewer -------------------------------------------------------------

    def fill_connect_form(self, host_id, secret, mode="code", remember=False):
        viewer = self.viewer
        viewer.click('.nav-item[data-page="connect"]')
        viewer.click(f'input[name="auth-mode"][value="{mode}"] + span')
        viewer.type_into("#remote-id", host_id)
        viewer.type_into("#remote-secret", secret)
        if remember != viewer.js("return document.getElementById('remember').checked;"):
            viewer.click("#remember")

    def connect(self, host_id, secret, mode="code", remember=False):
        self.viewer.js(FRAME_PROBE)
        self.fill_connect_form(host_id, secret, mode, remember)
        self.viewer.click("#connect-button")

    def wait_viewing(self, timeout=30):
        try:
            wait_until("the viewer screen", lambda: self.viewer.hidden("viewer") is False, timeout)
        except Timeout:
            print("the viewer's connect error reads:", repr(self.viewer.text("connect-error")))
            raise

    def wait_home(self, timeout=30):
        wait_until("the viewer to return to its home page", lambda: self.viewer.hidden("viewer") is True, timeout)

    def wait_pattern(self, seed, offset_x=0, width=1920, height=1080, timeout=30):
        def matches():
            result = self.viewer.js(COMPARE_PATTERN, seed, offset_x, width, height)
            return result if result["mismatches"] == 0 else None

        try:
            return wait_until(f"the viewer canvas to show pattern {seed}", matches, timeout)
        except Timeout:
            print("last comparison:", self.viewer.js(COMPARE_PATTERN, seed, offset_x, width, height))
            raise

    def disconnect(self):
        # The viewer bar hides itself 2.5 s after the pointer last came into
        # its band, and fades in and out: on a loaded machine the click can
        # come while it is still faded. Each try calls the bar back with a
        # move into its band and clicks once it is fully shown.
        def click_disconnect():
            self.viewer.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                  "actions": [{"type": "pointerMove", "x": 300, "y": 10, "origin": "viewport"}]}])
            if not self.viewer.js(BAR_SHOWN):
                return False
            try:
                self.viewer.click("#disconnect")
            except WebDriverError as error:
                if error.error not in ("element not interactable", "element click intercepted"):
                    raise
                return False
            return True

        wait_until("the viewer bar's disconnect button to take a click", click_disconnect, 30)
        self.wait_home()
        self.viewer.wait_text("connect-error", CLOSED_BY_VIEWER)
        self.host.wait_text("share-status", SESSION_OVER)

    def code_session(self, view_only=False):
        """Sharing on, code sign-in, approval allowed, pattern 1 on screen."""
        host_id, code = self.start_sharing(view_only)
        self.xprobe.pattern(1)
        self.connect(host_id, code)
        self.approve(True)
        self.wait_viewing()
        self.host.wait_text("share-status", STARTED)
        self.wait_pattern(1)
        return host_id, code


# -- scenarios ---------------------------------------------------------------------


def scenario_harness(setup):
    """Both programs start and load their pages, the relay answers, the
    host's sharing page shows, and the X test client draws on the host's
    display; screenshots of both windows go to the output folder."""
    import socket
    host_part, port = setup.relay.rsplit(":", 1)
    socket.create_connection((host_part, int(port)), 5).close()
    for program in (setup.host, setup.viewer):
        assert program.js("return document.title;") == "qerno Remote"
        assert program.js("return localStorage.getItem('relay');") == setup.relay
    setup.host.click('.nav-item[data-page="share"]')
    assert setup.host.hidden("my-id") is False
    assert setup.host.js("return document.querySelector('.page[data-page=\"share\"]').hidden;") is False
    assert setup.host.text("share-status") == SHARE_OFF, setup.host.text("share-status")
    assert setup.viewer.js("return document.querySelector('.page[data-page=\"connect\"]').hidden;") is False
    setup.xprobe.pattern(3)
    for x, y in ((0, 0), (1919, 1079), (1234, 567), (64, 7)):
        assert setup.xprobe.pixel(x, y) == pattern_pixel(x, y, 3), (x, y, hex(setup.xprobe.pixel(x, y)))
    assert setup.xprobe.held() == (0, []), setup.xprobe.held()
    print("screenshots:", setup.shot(setup.host, "harness"), setup.shot(setup.viewer, "harness"))
    make_two_monitors(setup)


def scenario_code_sign_in(setup):
    setup.code_session()
    assert setup.viewer.text("remote-name").strip() != "", "the viewer bar names no computer"
    setup.xprobe.pattern(2)
    setup.wait_pattern(2)
    setup.shot(setup.viewer, "code-sign-in")
    setup.disconnect()


KEYSYM_TEXT = {0x2BB: "ğ", 0x6D6: "ж", 0x61: "a", 0x7A: "z"}


def keysym_text(keysym):
    if keysym >= 0x1000000:
        return chr(keysym - 0x1000000)
    return KEYSYM_TEXT.get(keysym, f"<{keysym:#x}>")


def click_and_check(setup, target, timeout=30):
    """Clicks the viewer canvas where the host pixel target is shown and
    checks that the press and release land on that pixel; returns the
    viewport point clicked."""
    viewer, xprobe = setup.viewer, setup.xprobe
    box = viewer.js("const b = document.getElementById('screen').getBoundingClientRect();"
                    "return [b.left, b.top, b.width, b.height];")
    px = int(box[0] + (target[0] + 0.5) * box[2] / 1920)
    py = int(box[1] + (target[1] + 0.5) * box[3] / 1080)
    expected = ((px - box[0]) / box[2] * 1920, (py - box[1]) / box[3] * 1080)
    start = len(xprobe.events)
    viewer.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "x": px, "y": py, "origin": "viewport"},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}])
    viewer.release_actions()
    events = wait_until("the click on the host", lambda: (lambda e: e if len(e) >= 2 else None)(
        [e for e in xprobe.events[start:] if e[0] == "button"]), timeout)
    assert events[0][:3] == ["button", "down", "1"], events
    assert events[1][:3] == ["button", "up", "1"], events
    x, y = int(events[0][3]), int(events[0][4])
    tolerance = 1920 / box[2] + 1  # one viewer pixel covers this many host pixels
    assert abs(x - expected[0]) <= tolerance and abs(y - expected[1]) <= tolerance, \
        f"click landed at {(x, y)}, expected about {expected}"
    return px, py


def type_and_check(setup, typed, timeout=30):
    """Types typed into the viewer and waits until the host's test window
    has received exactly those characters."""
    viewer, xprobe = setup.viewer, setup.xprobe
    start = len(xprobe.events)
    keys = []
    for ch in typed:
        keys += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    viewer.actions([{"type": "key", "id": "keyboard", "actions": keys}])

    def arrived():
        downs = "".join(keysym_text(int(e[3])) for e in xprobe.events[start:] if e[:2] == ["key", "down"])
        return downs if downs == typed else None

    try:
        wait_until(f"{typed!r} typed on the host", arrived, timeout)
    except Timeout:
        print("key events on the host:", xprobe.events[start:])
        raise


def scenario_control(setup):
    setup.code_session(view_only=True)
    viewer, host, xprobe = setup.viewer, setup.host, setup.xprobe
    viewer.wait_text("permission-control-state", "Yok")
    viewer.js("document.getElementById('permission-menu').open = true;")
    viewer.click("#permission-control")
    host.wait_text("share-status", "Bağlı kişi ek yetki istiyor.")
    assert host.text("permission-ask-kind") == "Klavye ve fare kontrolü"
    host.click("#permission-allow")
    viewer.wait_text("permission-control-state", "Var")
    viewer.js("document.getElementById('permission-menu').open = false;")

    # A click at a known point of the canvas lands on the mapped host pixel.
    px, py = click_and_check(setup, (1234, 567))
    # Typed text, with a Turkish letter and a letter outside the host's keymap.
    type_and_check(setup, "ağzж")
    wait_until("no key held on the host", lambda: xprobe.held() == (0, []))

    start = len(xprobe.events)
    # Focus lost mid-drag: a button and three keys held down in the viewer
    # (two of them letters that have no key code in the web view), then
    # another window takes the viewer display's focus.
    viewer.actions([
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": px, "y": py, "origin": "viewport"},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "x": px + 40, "y": py + 20, "origin": "viewport", "duration": 100}]},
        {"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "z"}, {"type": "keyDown", "value": "ğ"},
            {"type": "keyDown", "value": "ж"}]}])
    wait_until("the drag's button and key held on the host",
               lambda: (lambda h: h if h[0] != 0 and h[1] else None)(xprobe.held()))
    thief = setup.harness.xprobe(setup.args.xprobe, setup.viewer_display, "xprobe-viewer")
    thief.focus()
    try:
        wait_until("nothing held on the host after the viewer lost focus", lambda: xprobe.held() == (0, []))
    except Timeout:
        print("key and button events on the host:", xprobe.events[start:])
        raise
    finally:
        viewer.release_actions()


# A key whose value changes while it is down: the viewer's Turkish keyboard
# gives "7" and, with Shift, "/", which on the host's US keyboard are two
# keys apart. The web view gives the press and the release each the value of
# its moment.
SHIFT = "\ue008"
SHIFT_CHANGES = [
    ("Shift let go before the key", [("keyDown", SHIFT), ("keyDown", "7"), ("keyUp", SHIFT), ("keyUp", "7")],
     ["/", "7"]),
    ("Shift pressed while the key is down", [("keyDown", "7"), ("keyDown", SHIFT), ("keyUp", "7"), ("keyUp", SHIFT)],
     ["7", "/"]),
]

# Runs in the page: records the values the web view gives the key "7".
RECORD_KEY_7 = """
window.__e2eKey7 = [];
for (const type of ['keydown', 'keyup']) {
  window.addEventListener(type, (e) => { if (e.code === 'Digit7') window.__e2eKey7.push(e.key); }, true);
}
return true;
"""


def key_counts(events):
    """{keycode: [presses, releases]} of the key events reported."""
    counts = {}
    for event in events:
        if event[0] == "key":
            counts.setdefault(int(event[2]), [0, 0])[0 if event[1] == "down" else 1] += 1
    return counts


# The host display's auto-repeat delay in this scenario. X repeats a key held
# longer than its delay (660 ms by default), and a press and its release may
# reach the host that far apart on a busy machine; a key left down still
# repeats well within the wait for it to be released.
HOST_REPEAT_DELAY_MS = 4000


def scenario_shifted_keys(setup):
    """A key released with another value than it was pressed with is released
    on the host all the same: nothing stays down there and auto-repeats."""
    subprocess.run(["xset", "-display", setup.host_display, "r", "rate", str(HOST_REPEAT_DELAY_MS), "25"],
                   check=True, timeout=30)
    setup.code_session()
    viewer, xprobe = setup.viewer, setup.xprobe
    viewer.js(RECORD_KEY_7)
    for when, actions, given in SHIFT_CHANGES:
        viewer.js("window.__e2eKey7.length = 0;")
        start = len(xprobe.events)
        viewer.actions([{"type": "key", "id": "keyboard",
                         "actions": [{"type": kind, "value": value} for kind, value in actions]}])
        viewer.release_actions()
        wait_until(f"the web view's values of the key when {when}",
                   lambda: viewer.js("return window.__e2eKey7;") == given, timeout=10)
        wait_until(f"the presses on the host when {when}",
                   lambda: sum(c[0] for c in key_counts(xprobe.events[start:]).values()) >= 2)
        try:
            wait_until(f"nothing held on the host when {when}", lambda: xprobe.held() == (0, []), timeout=10)
            wait_until(f"every press released on the host when {when}",
                       lambda: all(c[0] == c[1] for c in key_counts(xprobe.events[start:]).values()))
        except Timeout:
            print("held on the host:", xprobe.held())
            print("key events on the host (keycode: presses, releases):", key_counts(xprobe.events[start:]))
            raise
        counts = key_counts(xprobe.events[start:])
        assert all(c == [1, 1] for c in counts.values()), f"a key repeated on the host when {when}: {counts}"


def scenario_password_remember(setup):
    viewer, host = setup.viewer, setup.host
    setup.set_password("kalıcı-parola-1")
    host_id, _ = setup.start_sharing()
    setup.xprobe.pattern(4)
    setup.connect(host_id, "kalıcı-parola-1", mode="password", remember=True)
    setup.wait_viewing()
    host.wait_text("share-status", STARTED_BY_PASSWORD)
    setup.wait_pattern(4)
    setup.disconnect()

    saved = 'document.querySelector("#favorites li .pick")'
    wait_until("the computer in the saved list with its password",
               lambda: viewer.js(f"const p = {saved}; return p && p.textContent.includes('parola kayıtlı');"))
    # One click connects with the remembered password.
    viewer.click("#favorites li .pick")
    setup.wait_viewing()
    host.wait_text("share-status", STARTED_BY_PASSWORD)
    setup.disconnect()

    setup.set_password("kalıcı-parola-2")
    viewer.click("#favorites li .pick")
    viewer.wait_text("connect-error", STALE_PASSWORD)
    assert viewer.hidden("viewer") is True
    wait_until("the saved password mark to go",
               lambda: viewer.js(f"const p = {saved}; return p && !p.textContent.includes('parola kayıtlı');"))


def scenario_refusals(setup):
    viewer, host = setup.viewer, setup.host
    host_id, code = setup.start_sharing()
    # Three wrong codes: each refused, then the host shows a new code.
    wrong = "ABCD-2345" if code != "ABCD-2345" else "WXYZ-6789"
    for _ in range(3):
        viewer.js("document.getElementById('connect-error').textContent = '';")
        setup.connect(host_id, wrong)
        viewer.wait_text("connect-error", WRONG_CODE)
        assert viewer.hidden("viewer") is True
    host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None and t != code)
    code = host.text("my-code")
    assert host.text("share-status") in (WRONG_CODE_HOST, WAITING), host.text("share-status")

    # The host declines.
    setup.connect(host_id, code)
    setup.approve(False)
    setup.wait_home()
    viewer.wait_text("connect-error", "declined by host")
    host.wait_text("share-status", SESSION_OVER)
    host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None and t != code)
    assert host.hidden("session-end") is True

    # The host ends the session.
    code = host.text("my-code")
    setup.connect(host_id, code)
    setup.approve(True)
    setup.wait_viewing()
    host.wait_text("share-status", STARTED)
    host.click("#session-end")
    host.wait_text("share-status", SESSION_OVER)
    setup.wait_home()
    viewer.wait_text("connect-error", "stopped by host")
    assert host.hidden("session-end") is True

    # The viewer disconnects.
    code = host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None and t != code)
    setup.connect(host_id, code)
    setup.approve(True)
    setup.wait_viewing()
    setup.disconnect()
    assert host.hidden("session-end") is True

    # The viewer's page reloads during a connection: the connection ends as
    # a disconnect ends it, although the host's screen stands still (no
    # frame is sent that could fail).
    code = host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None and t != code)
    setup.xprobe.pattern(6)
    setup.connect(host_id, code)
    setup.approve(True)
    setup.wait_viewing()
    host.wait_text("share-status", STARTED)
    setup.wait_pattern(6)
    viewer.refresh()
    host.wait_text("share-status", SESSION_OVER)
    assert host.hidden("session-end") is True
    assert viewer.hidden("viewer") is True
    # The reloaded page connects again: the ended connection left the slot
    # free, and the new page's channel carries the picture.
    code = host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None and t != code)
    setup.xprobe.pattern(7)
    setup.connect(host_id, code)
    setup.approve(True)
    setup.wait_viewing()
    setup.wait_pattern(7)
    setup.disconnect()

    # The host stops sharing: back to its idle page.
    host.click("#share-stop")
    host.wait_text("share-status", SHARE_OFF)
    assert host.text("my-id") == "—" and host.text("my-code") == "—"
    assert host.hidden("share-start") is False


def make_two_monitors(setup):
    """Two monitors side by side on the host, as another X client sees them."""
    import subprocess
    setup.xprobe.send("monitors")
    assert setup.xprobe.expect("monitors")[1] == "2"
    env = dict(os.environ, DISPLAY=setup.host_display)
    listed = subprocess.run(["xrandr", "--listmonitors"], env=env, check=True, capture_output=True,
                            text=True, timeout=30).stdout
    assert "Monitors: 2" in listed and "left" in listed and "right" in listed, listed


def scenario_monitors(setup):
    make_two_monitors(setup)
    viewer = setup.viewer
    host_id, code = setup.start_sharing()
    setup.xprobe.pattern(5)
    setup.connect(host_id, code)
    setup.approve(True)
    setup.wait_viewing()
    wait_until("two monitors in the viewer's list",
               lambda: viewer.js("const m = document.getElementById('monitor');"
                                 "return !m.hidden && m.options.length === 2;"))
    options = viewer.js("return [...document.getElementById('monitor').options].map((o) => o.textContent);")
    assert all("960×1080" in o for o in options), options
    shown = int(viewer.js("return document.getElementById('monitor').value;"))
    setup.wait_pattern(5, offset_x=960 * shown, width=960)
    other = 1 - shown
    viewer.js("const m = document.getElementById('monitor'); m.value = String(arguments[0]);"
              "m.dispatchEvent(new Event('change'));", other)
    setup.wait_pattern(5, offset_x=960 * other, width=960)
    wait_until("the list to mark the new monitor",
               lambda: viewer.js("return document.getElementById('monitor').value;") == str(other))
    setup.disconnect()


def scenario_secrets_in_logs(setup):
    host_id, code = setup.code_session()
    setup.disconnect()
    password = "gizli-parola-ğ-7431"
    setup.set_password(password)
    setup.connect(host_id, password, mode="password", remember=True)
    setup.wait_viewing()
    setup.disconnect()
    secrets = {"code": [code, code.replace("-", "")], "password": [password]}
    # The device's signing key seed (the account's bearer token is not here:
    # these runs use no account service).
    for program in (setup.host, setup.viewer):
        for root, _, files in os.walk(os.path.join(program.home, "data")):
            for name in files:
                if name == "device.key":
                    raw = open(os.path.join(root, name), "rb").read()
                    secrets.setdefault("key bytes", []).extend(key_forms(raw))
    assert "key bytes" in secrets, "no device.key in either data folder"
    return secrets


def key_forms(raw):
    import base64
    forms = [raw.hex(), base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode().rstrip("=")]
    text = raw.decode(errors="ignore").strip()
    if len(text) >= 16:
        forms.append(text)
    return [f for f in forms if len(f) >= 16]


# Frames a second the viewer page should draw while the host animates its
# screen at its pacing of 20, and how soon a change should be painted.
MEASURE_GOAL_FPS = 19
MEASURE_GOAL_P50_MS = 30
MEASURE_GOAL_P99_MS = 60


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


# The programs' debug lines on each frame's way (the measure's log filter
# turns them on), and when each was written.
MEASURE_LOG_FILTER = "info,peer::host=debug,peer::viewer=debug,qerno_remote::frames=debug"
HOST_FRAME_LINE = re.compile(
    r"^(\S+) debug peer::host: frame (\d+) sent: .*; capture ([\d.]+) ms, encode ([\d.]+) ms, "
    r"handoff ([\d.]+) ms, send ([\d.]+) ms$", re.MULTILINE)
VIEWER_FRAME_LINE = re.compile(r"^(\S+) debug peer::viewer: frame (\d+) applied: .* in ([\d.]+) ms$",
                               re.MULTILINE)
PAGE_FRAME_LINE = re.compile(r"^(\S+) debug qerno_remote::frames: frame of .* handed to the page in ([\d.]+) ms$",
                             re.MULTILINE)


# How often the test client redraws while it animates.
XPROBE_FRAME_SECONDS = 0.016


def log_time(stamp):
    """Seconds since the epoch of a log line's UTC time stamp."""
    import datetime
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def frame_stages(host_log, viewer_log, painted):
    """Where each colour code's time went, from the programs' debug lines:
    `painted` holds (sent, page frame) for each code, times in seconds.
    Returns {stage: [milliseconds, ...]} in the order of the way."""
    host_text = open(host_log, errors="replace").read()
    viewer_text = open(viewer_log, errors="replace").read()
    host = {}
    for stamp, seq, capture, encode, handoff, send in HOST_FRAME_LINE.findall(host_text):
        sent_at = log_time(stamp)
        parts = [float(v) / 1000 for v in (capture, encode, handoff, send)]
        host[int(seq)] = (sent_at - sum(parts), parts, sent_at)
    applied = sorted((log_time(stamp), int(seq), float(took) / 1000)
                     for stamp, seq, took in VIEWER_FRAME_LINE.findall(viewer_text))
    handed = sorted((log_time(stamp), float(took) / 1000) for stamp, took in PAGE_FRAME_LINE.findall(viewer_text))
    names = ["wait for the capture", "capture", "encode", "handoff", "send", "relay to viewer", "apply",
             "wait for the forwarder", "pack and hand over", "to the page's handler", "draw", "wait for paint"]
    stages = {name: [] for name in names}
    for sent, frame in painted:
        # Each step's line is the last one that began before the next step
        # began: a line is written once its step is over, which may be after
        # the next step has started.
        began = frame["began"] / 1000
        hand = [h for h in handed if h[0] - h[1] <= began]
        if not hand:
            continue
        hand_end, hand_took = hand[-1]
        apply = [a for a in applied if a[0] <= hand_end - hand_took]
        if not apply or apply[-1][1] not in host:
            continue
        apply_end, seq, apply_took = apply[-1]
        capture_start, parts, send_end = host[seq]
        # The test client stamps a code once the display has it, which a busy
        # machine may delay past a capture that already shows it; a capture
        # more than a frame of the client before the code is another's.
        if capture_start < sent - XPROBE_FRAME_SECONDS:
            continue
        values = [capture_start - sent, *parts, apply_end - apply_took - send_end, apply_took,
                  hand_end - hand_took - apply_end, hand_took, began - hand_end,
                  (frame["drawn"] - frame["began"]) / 1000, (frame["painted"] - frame["drawn"]) / 1000]
        for name, value in zip(names, values):
            stages[name].append(value * 1000)
    return stages


def scenario_measure(setup):
    viewer, xprobe = setup.viewer, setup.xprobe
    setup.code_session()
    viewer.js("window.__e2eFrames.frames = []; window.__e2eFrames.recording = true;")
    first_code = len(xprobe.codes)
    xprobe.send("animate")
    started = time.monotonic()
    wait_until("10 s of animation", lambda: time.monotonic() - started >= 10, timeout=20)
    xprobe.send("still")
    xprobe.expect("still")
    # The last frames drawn get their animation frame.
    viewer.js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    probe = viewer.js("window.__e2eFrames.recording = false; return window.__e2eFrames;")
    frames = [f for f in probe["frames"] if f["rects"] > 0 and f["painted"] is not None]
    assert len(frames) >= 2, f"no frames painted while the host animated: {len(frames)}"
    span = (frames[-1]["drawn"] - frames[0]["drawn"]) / 1000
    fps = (len(frames) - 1) / span
    paints = sorted({f["painted"] for f in frames})
    paint_rate = (len(paints) - 1) / ((paints[-1] - paints[0]) / 1000) if len(paints) > 1 else 0
    sent = dict(xprobe.codes[first_code:])
    latencies, painted, last = [], [], -1
    for f in frames:
        if f["code"] != last and f["code"] in sent:
            latencies.append(f["painted"] / 1000 - sent[f["code"]])
            painted.append((sent[f["code"]], f))
        last = f["code"]
    assert latencies, "no colour code reached the viewer"
    p50 = statistics.median(latencies) * 1000
    p99 = percentile(latencies, 0.99) * 1000
    waits = [f["painted"] - f["drawn"] for f in frames]
    draws = [f["drawn"] - f["began"] for f in frames]
    opening = frames[0]["painted"] + 3000
    early = [w for f, w in zip(frames, waits) if f["drawn"] < opening] or [0]
    late = [w for f, w in zip(frames, waits) if f["drawn"] >= opening] or [0]
    print(f"MEASURE frames drawn in the viewer: {len(frames)} in {span:.2f} s = {fps:.1f} fps"
          f" (host paces at 20); painted in {len(paints)} animation frames, {paint_rate:.1f} a second")
    print(f"MEASURE capture-to-paint latency over {len(latencies)} codes: p50 {p50:.0f} ms, p99 {p99:.0f} ms")
    print(f"MEASURE draw call: p50 {statistics.median(draws):.1f} ms, p99 {percentile(draws, 0.99):.1f} ms")
    print(f"MEASURE draw-to-paint wait: p50 {statistics.median(waits):.1f} ms, p99 {percentile(waits, 0.99):.1f} ms;"
          f" longest {max(early):.0f} ms in the first 3 s, {max(late):.0f} ms after")
    stages = frame_stages(setup.host.log, setup.viewer.log, painted)
    matched = min(len(v) for v in stages.values())
    if matched:
        print(f"MEASURE where the time went, p50 (p99) in ms over {matched} codes: " + ", ".join(
            f"{name} {statistics.median(v):.1f} ({percentile(v, 0.99):.1f})" for name, v in stages.items()))
    else:
        print("MEASURE where the time went: no code matched the programs' frame lines")
    load = os.getloadavg()
    print(f"MEASURE load average of the machine: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"
          f" on {os.cpu_count()} processors")
    # A figure, not a verdict: timings on a shared machine are noisy.
    print(f"MEASURE goal of {MEASURE_GOAL_FPS} fps drawn: {'met' if fps >= MEASURE_GOAL_FPS else 'NOT met'}")
    latency_met = p50 <= MEASURE_GOAL_P50_MS and p99 <= MEASURE_GOAL_P99_MS
    print(f"MEASURE goal of p50 {MEASURE_GOAL_P50_MS} ms and p99 {MEASURE_GOAL_P99_MS} ms to the paint:"
          f" {'met' if latency_met else 'NOT met'}")
    setup.disconnect()


def scenario_soak(setup):
    """Code sign-ins, one after the other, for --minutes minutes: each one
    checks the picture, a change of it, a click and a typed letter, and that
    no process of either program keeps a frame region once the connection
    is over; the memory of every process (RSS, PSS and anonymous) is
    reported after the first sign-in, every --memory-every sign-ins and at
    the end."""
    from harness import memory_kib
    deadline = time.monotonic() + setup.args.minutes * 60
    host_id, _ = setup.start_sharing()

    def memory():
        sizes = {f"host {k}": v for k, v in setup.host.memory().items()}
        sizes.update({f"viewer {k}": v for k, v in setup.viewer.memory().items()})
        sizes["qerno-relay"] = memory_kib(setup.harness.relay_process.pid)
        return sizes

    def report(label, sizes):
        print(f"SOAK {label}: " + ", ".join(
            f"{name} " + "/".join(f"{sizes[name][key] / 1024:.0f}" for key in ("rss", "pss", "anon"))
            for name in sorted(sizes)) + " MiB (RSS/PSS/anonymous)", flush=True)

    def descriptors():
        counts = {f"host {k}": v for k, v in setup.host.descriptors().items()}
        counts.update({f"viewer {k}": v for k, v in setup.viewer.descriptors().items()})
        return counts

    def regions_let_go():
        return setup.host.frame_regions() + setup.viewer.frame_regions() == 0

    rounds = lost = 0
    first = None
    first_fds = None
    while time.monotonic() < deadline:
        seed = 10 + rounds % 50
        setup.xprobe.pattern(seed)
        code = setup.host.wait_text("my-code", lambda t: CODE_SHAPE.match(t) is not None)
        setup.connect(host_id, code)
        setup.approve(True)
        setup.wait_viewing()
        setup.wait_pattern(seed)
        setup.xprobe.pattern(seed + 1)
        setup.wait_pattern(seed + 1)
        try:
            click_and_check(setup, (100 + rounds * 37 % 1700, 100 + rounds * 53 % 880), timeout=15)
            type_and_check(setup, "ğ" if rounds % 2 else "a", timeout=15)
        except (Timeout, AssertionError) as error:
            lost += 1
            print(f"round {rounds}: input lost: {error}")
        setup.disconnect()
        setup.host.wait_text("my-code", lambda t, old=code: CODE_SHAPE.match(t) is not None and t != old)
        # Each connection's shared memory goes with it, in both processes
        # that map it, or every sign-in would add its region to the total.
        try:
            wait_until("the connection's frame regions to be let go of", regions_let_go, timeout=10)
        except Timeout:
            raise AssertionError(
                f"sign-in {rounds + 1} is over, yet frame regions are held: host "
                f"{setup.host.frame_regions()}, viewer {setup.viewer.frame_regions()}") from None
        rounds += 1
        if first is None:
            first = memory()
            first_fds = descriptors()
            report("sign-in 1", first)
        elif rounds % setup.args.memory_every == 0:
            # The shape over time tells a leak (a steady climb) from an
            # allocator keeping freed blocks (a rise that levels off).
            report(f"sign-in {rounds}", memory())
    last = memory()
    last_fds = descriptors()
    print(f"SOAK {rounds} sign-ins in {setup.args.minutes} min, input lost in {lost} of them")
    for name in sorted(last_fds):
        print(f"SOAK descriptors {name}: {(first_fds or {}).get(name, 0)} -> {last_fds[name]}")
    for name in sorted(last):
        changes = []
        for key in ("rss", "pss", "anon"):
            start, end = (first or {}).get(name, {}).get(key, 0), last[name][key]
            change = (end - start) / start * 100 if start else float("nan")
            changes.append(f"{key.upper()} {start / 1024:.1f} -> {end / 1024:.1f} MiB ({change:+.1f}%)")
        print(f"SOAK memory {name}: " + ", ".join(changes) +
              f", frame regions {last[name]['regions'] / 1024:.1f} MiB")
    assert lost == 0, f"input lost in {lost} of {rounds} sign-ins"


# The keyboard layout of the viewer's display, where it is not the US one.
VIEWER_LAYOUTS = {"shifted_keys": "tr"}

SCENARIOS = {
    "harness": scenario_harness,
    "code_sign_in": scenario_code_sign_in,
    "control": scenario_control,
    "shifted_keys": scenario_shifted_keys,
    "password_remember": scenario_password_remember,
    "refusals": scenario_refusals,
    "monitors": scenario_monitors,
    "secrets_in_logs": scenario_secrets_in_logs,
    "measure": scenario_measure,
    "soak": scenario_soak,
}


# A line of the programs' own log (the runtime's format).
PROGRAM_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z \w+ [\w:]+: ", re.MULTILINE)


def search_logs(log_files, secrets):
    """Every form of every secret found in the logs; also fails when a
    program's log holds none of the program's own lines, since a search of
    a log that was never written proves nothing."""
    found = []
    for name in ("host.log", "viewer.log"):
        path = next((p for p in log_files if os.path.basename(p) == name), None)
        lines = PROGRAM_LOG_LINE.findall(open(path, "rb").read().decode(errors="replace")) if path else []
        if not lines:
            found.append(f"no log line of the program in {name}: the search would prove nothing")
    for path in log_files:
        if not os.path.exists(path):
            continue
        text = open(path, "rb").read().decode(errors="replace")
        for kind, forms in secrets.items():
            for form in forms:
                if form and form in text:
                    found.append(f"{kind} ({form!r}) in {os.path.basename(path)}")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--remote", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--xprobe", required=True)
    parser.add_argument("--xshot", help="the display photographer; default: beside --xprobe")
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, default=10, help="how long the soak runs")
    parser.add_argument("--memory-every", type=int, default=50,
                        help="the soak prints memory every this many sign-ins")
    args = parser.parse_args()
    out_dir = os.path.join(args.out, args.scenario)
    # A deadline of the whole scenario below CTest's own, and a stop request,
    # both end it through the harness's clean-up rather than leaving the
    # programs behind.
    deadline = int(args.minutes * 60 + 180) if args.scenario == "soak" else 210

    def overdue(*_):
        raise Timeout(f"the scenario ran past its deadline of {deadline} s")

    def stopped(*_):
        raise SystemExit(1)

    signal.signal(signal.SIGALRM, overdue)
    signal.signal(signal.SIGTERM, stopped)
    signal.alarm(deadline)
    # QERNO_E2E_LOG widens the programs' log filter when a scenario needs looking into.
    default_level = {"secrets_in_logs": "trace", "measure": MEASURE_LOG_FILTER}.get(args.scenario, "info")
    log_level = os.environ.get("QERNO_E2E_LOG", default_level) if args.scenario != "secrets_in_logs" else "trace"
    started = time.monotonic()
    secrets = None
    xshot = args.xshot or os.path.join(os.path.dirname(args.xprobe), "qerno_e2e_xshot")
    with Harness(out_dir, log_level, xshot) as harness:
        try:
            setup = Setup(harness, args, VIEWER_LAYOUTS.get(args.scenario))
            secrets = SCENARIOS[args.scenario](setup)
        except (AssertionError, WebDriverError):
            traceback.print_exc()
            relay_process = getattr(harness, "relay_process", None)
            if relay_process is not None and relay_process.poll() is not None:
                print(f"qerno-relay had ended, exit code {relay_process.returncode}")
            try:
                for program in (setup.host, setup.viewer):
                    print("failure screenshot:", setup.shot(program, "failure"))
            except Exception:  # noqa: BLE001 - the screenshot is a help, not the verdict
                pass
            print(f"FAILED after {time.monotonic() - started:.1f} s; logs in {out_dir}")
            return 1
        log_files = list(harness.log_files)
    if secrets is not None:
        # Searched after every program has stopped and flushed its log.
        found = search_logs(log_files, secrets)
        if found:
            print("secrets found in the logs:\n  " + "\n  ".join(found))
            return 1
        print("no secret in", ", ".join(os.path.basename(p) for p in log_files))
    print(f"PASSED in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
