#!/usr/bin/python3
"""The control panel cvcfg4 against the real cvsrv4: the command-line check,
certificate trust and pinning, the dashboard and logs screens under Xvfb,
and losing and regaining the service.

Usage: panel_test.py BIN_DIR

One smtp-sink and one gateway (a direct listener in front of the sink, in a
temporary configuration folder, its database managed by the gateway) serve
every case. Panel runs get a private XDG_CONFIG_HOME.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netwait import free_ports, wait_port  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "first-start-Pw-81"
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
PANEL = os.path.join(BIN, "cvcfg4")
HOSTILE = "<img src=x onerror=alert(1)>"


class TlsServer(threading.Thread):
    """A TLS server on a free loopback port that records every byte a client
    sends after the handshake (and answers nothing useful)."""

    def __init__(self, work, name):
        super().__init__(daemon=True)
        self.cert = os.path.join(work, name + ".crt")
        key = os.path.join(work, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name,
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        self.fingerprint = hashlib.sha256(der).hexdigest()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.connections = 0

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(3)
                    while True:
                        data = tls.recv(4096)
                        if not data:
                            break
                        self.received += data
                        if b"\r\n\r\n" in self.received:
                            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                        b"Connection: close\r\n\r\nhello")
                            break
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        self.sock.close()


class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cv-panel-test.")
        cls.home = os.path.join(cls.work, "home") + "/"
        cls.xdg = os.path.join(cls.work, "xdg")
        cls.gui_port, cls.smtp_port, cls.sink_port, cls.closed_port = free_ports(4)
        cls.sink = subprocess.Popen([SINK, "-u", "nobody", "127.0.0.1:%d" % cls.sink_port, "64"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.sink_port), "smtp-sink did not start"
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), BIN, cls.home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(cls.home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(cls.smtp_port), str(cls.sink_port)], check=True)
        with open(cfg, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % cls.gui_port, text, count=1)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        cls.env = dict(os.environ, CORVANE_HOME=cls.home, CORVANE_ADMIN_PASSWORD=PASSWORD)
        cls.gateway = None
        cls.start_gateway()
        cls.url = "http://127.0.0.1:%d" % cls.gui_port

    @classmethod
    def start_gateway(cls):
        cls.gateway = subprocess.Popen([os.path.join(BIN, "cvsrv4")], env=cls.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.gui_port), "the administration server did not start"
        assert wait_port(cls.smtp_port), "the listener did not start"

    @classmethod
    def stop_gateway(cls):
        cls.gateway.send_signal(signal.SIGTERM)
        try:
            cls.gateway.wait(60)
        except subprocess.TimeoutExpired:
            cls.gateway.kill()
            cls.gateway.wait()

    @classmethod
    def tearDownClass(cls):
        if cls.gateway and cls.gateway.poll() is None:
            cls.gateway.kill()
            cls.gateway.wait()
        try:
            with open(os.path.join(cls.home, "cv4srv.pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass
        cls.sink.kill()
        cls.sink.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def panel_env(self):
        env = dict(os.environ, XDG_CONFIG_HOME=self.xdg)
        env.pop("CORVANE_HOME", None)
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"  # Chromium refuses root otherwise
        env.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
        return env

    def check(self, url, user="admin", password=PASSWORD, extra=()):
        started = time.time()
        run = subprocess.run([PANEL, "--check-connection", url, user] + list(extra),
                             input=password + "\n", stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60,
                             env=dict(self.panel_env(), QT_QPA_PLATFORM="offscreen"))
        return run.returncode, run.stdout.strip(), time.time() - started

    def swaks(self, sender, subject="panel test"):
        return subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.smtp_port), "--from", sender,
             "--to", "b@example.net", "--header", "Subject: " + subject, "--timeout", "20"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    # --- cases -----------------------------------------------------------------
    def test_1_check_connection(self):
        code, out, _ = self.check(self.url)
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"^ok: up \S")
        code, out, _ = self.check(self.url, password="wrong-one-1")
        self.assertEqual((code, out), (1, "refused: Incorrect Username or Password"))
        code, out, _ = self.check("http://127.0.0.1:%d" % self.closed_port)
        self.assertEqual(code, 2, out)
        self.assertTrue(out.startswith("unreachable: "), out)
        # Plain http beyond loopback is refused before any connection: an
        # address nobody answers would otherwise take the full time-out.
        code, out, took = self.check("http://192.0.2.1:%d" % self.gui_port)
        self.assertEqual(code, 1, out)
        self.assertIn("https", out)
        self.assertLess(took, 8)

    def test_2_certificate_trust_and_pin(self):
        server = TlsServer(self.work, "first")
        other = TlsServer(self.work, "second")
        server.start()
        try:
            url = "https://127.0.0.1:%d" % server.port
            # Unknown authority: refused, and the fingerprint to pin is shown.
            code, out, _ = self.check(url)
            self.assertEqual(code, 3, out)
            self.assertIn(server.fingerprint, out)
            self.assertEqual(server.received, b"")
            # Pinned to another certificate: it connects, and sends nothing.
            code, out, _ = self.check(url, extra=["--fingerprint", other.fingerprint.upper()])
            self.assertEqual(code, 3, out)
            self.assertGreaterEqual(server.connections, 2)
            self.assertEqual(server.received, b"")
            # Pinned to this one (colons allowed): the request goes out.
            pin = ":".join(re.findall("..", server.fingerprint))
            code, out, _ = self.check(url, extra=["--fingerprint", pin])
            self.assertIn(b"POST /control", server.received)
            self.assertEqual(code, 2, out)  # the double answers no XML-RPC
            # A CA file that signs the certificate is trusted the same way.
            server.received = b""
            code, out, _ = self.check("https://localhost:%d" % server.port,
                                      extra=["--ca-file", server.cert])
            self.assertNotEqual(code, 3, out)
        finally:
            server.close()
            other.close()

    def test_3_screens_follow_the_gateway(self):
        sender = '"%s\\\\\'q"@example.org' % HOSTILE
        result = self.swaks(sender)
        self.assertIn("250", result.stdout)
        shots = os.path.join(self.work, "shots")
        run = subprocess.run(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", PANEL, "--connect", self.url,
             "--user", "admin", "--screenshots", shots],
            input=PASSWORD + "\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=120, env=self.panel_env())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        screens = ["disconnected", "connections", "dashboard", "logs", "logs-system", "about"]
        self.assertEqual(re.findall(r"^screen (\S+)$", run.stdout, re.M), screens)
        for name in screens:
            self.assertGreater(os.path.getsize(os.path.join(shots, name + ".png")), 1000, name)
        text = {}
        for name in screens:
            with open(os.path.join(shots, name + ".txt"), encoding="utf-8") as f:
                text[name] = f.read()
        self.assertIn("Not connected", text["disconnected"])
        self.assertIn("Connections", text["connections"].splitlines()[0])
        dashboard = text["dashboard"]
        self.assertTrue(dashboard.startswith("Corvane Control Panel (127.0.0.1)"), dashboard)
        self.assertIn("Recent sessions", dashboard)
        # The sender's markup-like text is shown as text (the gateway keeps
        # the address without its angle brackets).
        self.assertIn("img src=x onerror=alert(1)", dashboard)
        self.assertIn("delivered", dashboard)
        self.assertRegex(dashboard, r"Sessions: [1-9]\d* / Emails: [1-9]")
        self.assertRegex(dashboard, r"Up: \S")
        self.assertIn("Event", text["logs"])
        self.assertGreater(len(text["logs-system"].splitlines()), 3)
        self.assertIn("Corvane Control Panel", text["about"])

    def test_4_lost_service_and_restart(self):
        log = os.path.join(self.work, "panel.log")
        with open(log, "w") as out:
            panel = subprocess.Popen(
                ["xvfb-run", "-a", PANEL, "--connect", self.url, "--user", "admin"],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True,
                env=self.panel_env())
            panel.stdin.write(PASSWORD + "\n")
            panel.stdin.close()

        def lines():
            with open(log, encoding="utf-8", errors="replace") as f:
                return f.read()

        def wait(pattern, seconds, start=0):
            deadline = time.time() + seconds
            while time.time() < deadline:
                if re.search(pattern, lines()[start:], re.M):
                    return True
                time.sleep(0.1)
            return False

        try:
            self.assertTrue(wait(r"^dashboard ready after \d+ ms$", 30), lines())
            self.assertTrue(wait(r"status: Logged in", 5), lines())
            mark = len(lines())
            self.stop_gateway()
            self.assertTrue(wait(r"status: Connecting\.\.\.", 10, mark), lines())
            time.sleep(6)  # at least one more try while the service is away
            self.assertNotIn("error:", lines()[mark:])
            self.assertNotIn("Logged in", lines()[mark:])
            mark = len(lines())
            self.start_gateway()
            self.assertTrue(wait(r"status: Logged in", 6, mark), lines()[mark:])
        finally:
            panel.terminate()
            panel.wait(30)
        self.assertNotIn("error:", lines())


if __name__ == "__main__":
    unittest.main(verbosity=2)
