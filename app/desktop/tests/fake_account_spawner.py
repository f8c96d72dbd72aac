#!/usr/bin/env python3
"""Starts fake account services for a test program that cannot start them
itself: a Windows program under Wine cannot fork the service as a child.

Usage: fake_account_spawner.py COMMAND [ARGS...]

Listens on a free loopback port, runs COMMAND with the environment variable
QERNO_FAKE_ACCOUNT_SPAWNER set to "127.0.0.1:PORT", and ends with COMMAND's
exit status. Each connection to the port asks for one service with one line,
"start" (HTTPS) or "start plain", and gets one line back, "port N dir PATH",
where PATH is the service's steering folder (fake_account_service.py) as a
Windows program under Wine sees it. The service lives until the connection
closes; then it is stopped and its folder removed.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_account_service.py")
LOCK = threading.Lock()
CHILDREN = set()


def windows_path(path):
    # Wine's drive Z: is the root of the Unix file system.
    return "Z:" + path.replace("/", "\\")


def serve(connection):
    with connection:
        request = connection.makefile("r").readline().split()
        if not request or request[0] != "start":
            return
        folder = tempfile.mkdtemp(prefix="qerno-account-")
        args = [sys.executable, SERVICE, folder] + (["--plain"] if "plain" in request[1:] else [])
        child = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        with LOCK:
            CHILDREN.add(child)
        try:
            line = child.stdout.readline().strip()
            if line.startswith("port "):
                connection.sendall(("%s dir %s\n" % (line, windows_path(folder))).encode())
                # The program closes the connection when it is done with the service.
                while connection.recv(4096):
                    pass
        finally:
            child.terminate()
            child.wait()
            with LOCK:
                CHILDREN.discard(child)
            shutil.rmtree(folder, ignore_errors=True)


def accept(listener):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept, args=(listener,), daemon=True).start()
    env = dict(os.environ)
    env["QERNO_FAKE_ACCOUNT_SPAWNER"] = "127.0.0.1:%d" % listener.getsockname()[1]
    status = subprocess.run(sys.argv[1:], env=env).returncode
    listener.close()
    with LOCK:
        left = list(CHILDREN)
    for child in left:
        child.terminate()
        child.wait()
    sys.exit(status)


if __name__ == "__main__":
    main()
