#!/usr/bin/env python3
"""Starts the built program as a newcomer's first run would and checks that it works.

Under the X server of the caller (run.sh runs this under xvfb-run), with a home and data folder
of its own: the program's main window appears on the display, its page comes up and reports the
shell ready, the page answers `app_version` through its own command bridge, and `exit_application`
sent the same way ends the program with status 0. Prints what it saw; exits 1 on the first thing
that did not happen, with the end of the program's output.

Only the standard library: the page is reached over Chromium's DevTools protocol (a WebSocket,
spoken here in a few lines), the window through libX11.
"""

import argparse
import base64
import ctypes
import ctypes.util
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

APP_ORIGIN = "kavro-app://kavro"
WINDOW_TITLE = "Kavro"
READY_STATUS = "桌面外壳已就绪"


class SmokeFailure(Exception):
    pass


class DevToolsClosed(SmokeFailure):
    """The program's end of the DevTools connection went away."""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, check, program, deadline, period=0.1):
    """Calls check() until it returns something; fails when the program ends or the deadline passes."""
    while True:
        value = check()
        if value:
            return value
        if program.poll() is not None:
            raise SmokeFailure(f"the program ended (status {program.returncode}) before {what}")
        if time.monotonic() > deadline:
            raise SmokeFailure(f"no {what} within the limit")
        time.sleep(period)


class DevToolsSocket:
    """The least WebSocket client DevTools needs: masked text frames out, whole messages in."""

    def __init__(self, port, path, limit):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise SmokeFailure("DevTools closed the connection during the handshake")
            head += chunk
        head, self.pending = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SmokeFailure("DevTools refused the WebSocket: " + head.decode(errors="replace"))
        self.next_id = 1

    def _read(self, count):
        while len(self.pending) < count:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise DevToolsClosed("DevTools closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def _send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x81, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, length)
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _receive_message(self):
        message = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._read(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._read(8))
            payload = self._read(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise DevToolsClosed("DevTools closed the WebSocket")
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def evaluate(self, expression):
        """The value of a page expression; a promise is awaited."""
        call = self.next_id
        self.next_id += 1
        self._send_text(json.dumps({
            "id": call, "method": "Runtime.evaluate",
            "params": {"expression": expression, "awaitPromise": True, "returnByValue": True}}))
        while True:
            reply = self._receive_message()
            if reply.get("id") != call:
                continue
            if "error" in reply:
                raise SmokeFailure(f"DevTools refused an evaluation: {reply['error']}")
            result = reply["result"]
            if "exceptionDetails" in result:
                raise SmokeFailure(f"the page threw: {result['exceptionDetails']}")
            return result["result"].get("value")


def page_target(port):
    """The DevTools WebSocket path of the program's page, once the page is listed."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        connection.request("GET", "/json/list")
        targets = json.loads(connection.getresponse().read())
    except (OSError, ValueError, http.client.HTTPException):
        return None
    for target in targets:
        if target.get("type") == "page" and target.get("url", "").startswith(APP_ORIGIN):
            return target["webSocketDebuggerUrl"].split(str(port), 1)[1]
    return None


def command_call(name, call_id):
    """A page expression that sends one command through the page's own bridge and settles with
    its reply as {ok, value}. The page publishes that bridge because a second web channel on its
    one transport would take the page's replies over."""
    return (
        "window.kavroShellBridge.then((bridge) => new Promise((resolve) => {"
        "  const answer = (callId, ok, json) => {"
        f"    if (callId !== {json.dumps(call_id)}) return;"
        "    bridge.replied.disconnect(answer);"
        "    resolve({ok: ok, value: JSON.parse(json)});"
        "  };"
        "  bridge.replied.connect(answer);"
        f"  bridge.invoke({json.dumps(name)}, '{{}}', {json.dumps(call_id)});"
        "}))")


class X11Windows:
    """Viewable top-level windows of the display and their titles, through libX11."""

    def __init__(self):
        library = ctypes.util.find_library("X11")
        if library is None:
            raise SmokeFailure("libX11 is not installed")
        self.x = ctypes.CDLL(library)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
            ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise SmokeFailure("cannot open the X display " + os.environ.get("DISPLAY", "(unset)"))

    # XWindowAttributes up to map_state, whose value 2 is IsViewable.
    class _Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                    ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("rest", ctypes.c_byte * 64)]

    def viewable_titles(self):
        root = self.x.XDefaultRootWindow(self.display)
        parent, root_out = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, root, ctypes.byref(root_out),
                                 ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return []
        titles = []
        for index in range(count.value):
            window = children[index]
            attributes = self._Attributes()
            if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
                continue
            name = ctypes.c_char_p()
            if attributes.map_state == 2 and self.x.XFetchName(self.display, window,
                                                               ctypes.byref(name)):
                titles.append((name.value or b"").decode(errors="replace"))
                self.x.XFree(name)
        if children:
            self.x.XFree(children)
        return titles


def smoke(program_path, limit, folder, log):
    environment = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CONFIG_HOME", "home/.config"), ("XDG_CACHE_HOME", "home/.cache"),
                      ("TMPDIR", "tmp")):
        environment[name] = os.path.join(folder, sub)
        os.makedirs(environment[name], exist_ok=True)
    port = free_port()
    environment["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{port}"
    deadline = time.monotonic() + limit
    with open(log, "wb") as output:
        program = subprocess.Popen([program_path], env=environment, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
    try:
        windows = X11Windows()
        wait_for(f'a viewable window "{WINDOW_TITLE}"',
                 lambda: WINDOW_TITLE in windows.viewable_titles(), program, deadline)
        print(f'smoke: the window "{WINDOW_TITLE}" is on the display')
        path = wait_for("the page in the DevTools list", lambda: page_target(port), program,
                        deadline)
        page = DevToolsSocket(port, path, limit)
        status = wait_for(
            f'the page\'s status "{READY_STATUS}"',
            lambda: page.evaluate(
                "(() => { const s = document.getElementById('status');"
                f" return s && s.textContent === {json.dumps(READY_STATUS)}"
                " ? [document.title, document.visibilityState] : null; })()"),
            program, deadline)
        title, visibility = status
        print(f"smoke: the page is up and ready: {title!r}, {visibility}")
        if visibility != "visible":
            raise SmokeFailure(f"the page is {visibility}, not visible")
        answer = page.evaluate(command_call("app_version", "smoke-1"))
        if not answer["ok"] or title != f"Kavro {answer['value']}":
            raise SmokeFailure(f"app_version through the page answered {answer}")
        print(f"smoke: app_version through the page answered {answer['value']!r}")
        # The program ends while the call is under way, so its reply is not waited for; it may
        # even end before DevTools has answered the evaluation that made the call.
        try:
            page.evaluate("window.kavroShellBridge.then((bridge) => {"
                          " bridge.invoke('exit_application', '{}', 'smoke-2'); return true; })")
        except DevToolsClosed:
            pass
        try:
            status = program.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise SmokeFailure("the program did not end after exit_application") from None
        if status != 0:
            raise SmokeFailure(f"the program ended with status {status} after exit_application")
        print("smoke: exit_application through the page ended the program with status 0")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    # Only a hang limit: a cold start on two busy cores can take a minute.
    parser.add_argument("--limit", type=float, default=300.0, help="seconds before giving up")
    arguments = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kavro-smoke-")
    log = os.path.join(folder, "kavro.log")
    try:
        smoke(arguments.program, arguments.limit, folder, log)
    except SmokeFailure as failure:
        print(f"smoke: FAILED: {failure}", file=sys.stderr)
        with open(log, "rb") as output:
            tail = output.read()[-6000:].decode(errors="replace")
        print("smoke: the program's output ends with:\n" + tail, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
