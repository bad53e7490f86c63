#!/usr/bin/env python3
"""An SMTP server for tests that records what it receives.

Every connection is written, when it ends, to the folder RECORD_DIR/conn-<n>
(numbered from 1, renamed into place whole): "commands" holds the command
lines, each ended by LF; "data-<k>" the bytes of the k-th message (from 1)
exactly as they came after the 354 reply (dot-stuffing kept) up to, not
including, the final ".\r\n"; "peer_port" the client's port.

Replies are "as told": the JSON file RULES (read at every command, so a test
may change it between connections) maps a command prefix (any case) or "."
(the end of a message) to the reply text; "ehlo" may list extension lines
and "auth" a {"user", "password"} pair checked for AUTH CRAM-MD5 and LOGIN.
Listens on 127.0.0.1 on a port of the system's choosing, written to PORT_FILE.

Usage: recording_upstream.py PORT_FILE RECORD_DIR RULES
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import socketserver
import sys
import threading

PORT_FILE, RECORD_DIR, RULES = sys.argv[1:4]
counter = [0]
counter_lock = threading.Lock()


def rules():
    try:
        with open(RULES) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def told(rules_now, command):
    best = None
    for prefix, reply in rules_now.items():
        if prefix in ("ehlo", "auth"):
            continue
        if command.upper().startswith(prefix.upper()) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, reply)
    return best[1] if best else None


class Session(socketserver.StreamRequestHandler):
    timeout = 30

    def send(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")
        self.wfile.flush()

    def line(self):
        raw = self.rfile.readline(100000)
        if not raw:
            return None
        return raw.rstrip(b"\r\n").decode("latin-1")

    def read_data(self):
        data = bytearray()
        while True:
            raw = self.rfile.readline(2_000_000)
            if not raw:
                return None
            if raw == b".\r\n":
                return bytes(data)
            data += raw

    def authenticate(self, command, credentials):
        mechanism = command.split()[1].upper() if len(command.split()) > 1 else ""
        if mechanism == "CRAM-MD5":
            challenge = b"<1896.697170952@recorder>"
            self.send("334 " + base64.b64encode(challenge).decode())
            answer = self.line()
            self.record["commands"].append(answer)
            try:
                user, digest = base64.b64decode(answer).decode().split(" ")
            except Exception:
                return False
            good = hmac.new(credentials.get("password", "").encode(), challenge, hashlib.md5).hexdigest()
            return user == credentials.get("user") and digest == good
        if mechanism == "LOGIN":
            self.send("334 VXNlcm5hbWU6")
            user = self.line()
            self.record["commands"].append(user)
            self.send("334 UGFzc3dvcmQ6")
            password = self.line()
            self.record["commands"].append(password)
            try:
                return (base64.b64decode(user).decode() == credentials.get("user") and
                        base64.b64decode(password).decode() == credentials.get("password"))
            except Exception:
                return False
        return False

    def handle(self):
        self.record = {"peer_port": self.client_address[1], "commands": [], "data": []}
        try:
            self.converse()
        except (OSError, socket.timeout):
            pass
        finally:
            with counter_lock:
                counter[0] += 1
                n = counter[0]
            path = os.path.join(RECORD_DIR, "conn-%d" % n)
            os.mkdir(path + ".tmp")
            with open(os.path.join(path + ".tmp", "commands"), "wb") as f:
                f.write(b"".join(c.encode("latin-1") + b"\n" for c in self.record["commands"]))
            for k, data in enumerate(self.record["data"], 1):
                with open(os.path.join(path + ".tmp", "data-%d" % k), "wb") as f:
                    f.write(data)
            with open(os.path.join(path + ".tmp", "peer_port"), "w") as f:
                f.write(str(self.record["peer_port"]))
            os.rename(path + ".tmp", path)

    def converse(self):
        self.send(rules().get("greeting", "220 recorder ESMTP"))
        while True:
            command = self.line()
            if command is None:
                return
            self.record["commands"].append(command)
            now = rules()
            reply = told(now, command)
            upper = command.upper()
            if reply is None and upper.startswith("EHLO"):
                lines = ["recorder"] + now.get("ehlo", ["8BITMIME"])
                reply = "\r\n".join("250%s%s" % ("-" if i < len(lines) - 1 else " ", l)
                                    for i, l in enumerate(lines))
            if reply is None and upper.startswith("AUTH") and "auth" in now:
                self.send("235 2.7.0 welcome" if self.authenticate(command, now["auth"])
                          else "535 5.7.8 no")
                continue
            if reply is None and upper == "DATA":
                self.send("354 go ahead")
                data = self.read_data()
                if data is None:
                    return
                self.record["data"].append(data)
                self.send(now.get(".", "250 2.0.0 stored"))
                continue
            if reply is None and upper == "QUIT":
                self.send("221 2.0.0 bye")
                return
            self.send(reply if reply is not None else "250 2.0.0 ok")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Session)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
