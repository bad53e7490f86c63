#!/usr/bin/python3
"""The watchdog program cv4wdsrv against the real cvsrv4 (a private home, no
database) in front of smtp-sink; notices go to a small recording mail server
that offers STARTTLS and AUTH and keeps every message.

Usage: watchdog_test.py BIN_DIR

One gateway serves the cases in order: a passing check, a stopped gateway
restarted and reported, the memory limit, and last the "/stop" and "/start"
switches. A second folder, with listeners that never greet or greet 554,
serves the time-out and stop-signal cases.
"""
import base64
import fcntl
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netwait import free_ports, wait_until  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
WATCHDOG = os.path.join(BIN, "cv4wdsrv")
GATEWAY = os.path.join(BIN, "cvsrv4")
USER, PASSWORD = "notices", "Secret-Pw-4711"


def sanitized():
    out = subprocess.run(["ldd", WATCHDOG], stdout=subprocess.PIPE, text=True).stdout
    return "libasan" in out or "libtsan" in out


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def greeting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), 2) as s:
            return s.recv(200).decode("latin-1")
    except OSError:
        return ""


def held_pid(path):
    """The process a locked pid file names, or None."""
    try:
        with open(path) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return None  # nobody holds it
            except BlockingIOError:
                return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A child of ours that ended stays a zombie until reaped.
    try:
        return read("/proc/%d/stat" % pid).split(")")[-1].split()[0] == "Z"
    except OSError:
        return True


class Recorder(socketserver.ThreadingTCPServer):
    """A mail server that offers STARTTLS and AUTH and records each message,
    whether it came over TLS, and whether (and how) the client logged in."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, cert, key):
        super().__init__(("127.0.0.1", port), RecorderSession)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.messages = []
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            out, self.messages = self.messages, []
            return out


class RecorderSession(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def handle(self):
        try:
            self.converse()
        finally:
            self.connection.close()

    def converse(self):
        tls, login, sender, rcpts = False, None, None, []
        self.reply("220 recorder ESMTP")
        while True:
            line = self.rfile.readline(2000).decode("latin-1").rstrip("\r\n")
            if not line:
                return
            verb = line.upper()
            if verb.startswith("EHLO"):
                self.reply("250-recorder")
                if not tls:
                    self.reply("250-STARTTLS")
                self.reply("250 AUTH PLAIN LOGIN")
            elif verb == "STARTTLS":
                self.reply("220 go ahead")
                self.connection = self.server.tls.wrap_socket(self.connection, server_side=True)
                self.rfile = self.connection.makefile("rb")
                self.wfile = self.connection.makefile("wb")
                tls = True
            elif verb.startswith("AUTH PLAIN "):
                _, user, password = base64.b64decode(line[11:]).split(b"\0")
                ok = (user.decode(), password.decode()) == (USER, PASSWORD)
                login = {"ok": ok, "tls": tls}
                self.reply("235 ok" if ok else "535 no")
            elif verb.startswith("MAIL FROM:"):
                sender, rcpts = line[10:], []
                self.reply("250 ok")
            elif verb.startswith("RCPT TO:"):
                rcpts.append(line[8:])
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 go")
                data = b""
                while not data.endswith(b"\r\n.\r\n"):
                    chunk = self.rfile.readline(10000)
                    if not chunk:
                        return
                    data += chunk
                with self.server.lock:
                    self.server.messages.append({"from": sender, "rcpts": rcpts, "tls": tls,
                                                 "login": login, "data": data.decode()})
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("500 what")


class Listeners:
    """A listener that accepts and never greets, and one that greets 554."""

    def __init__(self):
        self.silent, self.refusing = socket.socket(), socket.socket()
        self.accepted = threading.Event()
        self.held = []
        for s in (self.silent, self.refusing):
            s.bind(("127.0.0.1", 0))
            s.listen(16)
        threading.Thread(target=self.serve_silent, daemon=True).start()
        threading.Thread(target=self.serve_refusing, daemon=True).start()

    def serve_silent(self):
        while True:
            conn, _ = self.silent.accept()
            self.held.append(conn)
            self.accepted.set()

    def serve_refusing(self):
        while True:
            conn, _ = self.refusing.accept()
            conn.sendall(b"554 no service here\r\n")
            conn.close()

    def port(self, s):
        return s.getsockname()[1]


def settings(smtp, mem, recorder_port, notify_subject):
    notify = '<notify rcpt="ops@example.com" subject="%s"/>' % notify_subject
    return ('<config scheme="2" id="wd-test-host">'
            '<watch_smtp %s>%s</watch_smtp><watch_mem %s>%s</watch_mem><watch_snf/>'
            '<notify_stats active="0" interval-hours="1"/><email_accounts>'
            '<account rcpt="ops@example.com" username="%s" password="%s" server="127.0.0.1" '
            'port="%d"/></email_accounts></config>'
            % (smtp, notify, mem, notify, USER, PASSWORD, recorder_port))


class WatchdogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cv-wd-test.")
        cls.home = os.path.join(cls.work, "home") + "/"
        cls.watch_home = os.path.join(cls.work, "watch") + "/"
        gui_port, cls.smtp_port, sink_port, rec_port = free_ports(4)
        cls.rec_port = rec_port
        cls.sink = subprocess.Popen([SINK, "-u", "nobody", "127.0.0.1:%d" % sink_port, "64"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cert, key = os.path.join(cls.work, "cert.pem"), os.path.join(cls.work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.recorder = Recorder(rec_port, cert, key)
        threading.Thread(target=cls.recorder.serve_forever, daemon=True).start()
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), BIN, cls.home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(cls.home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(cls.smtp_port), str(sink_port)], check=True)
        text = read(cfg)
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % gui_port, text, count=1)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        cls.env = dict(os.environ, CORVANE_HOME=cls.home)
        cls.output = open(os.path.join(cls.work, "programs.out"), "w")
        cls.gateway = subprocess.Popen([GATEWAY], env=cls.env, stdout=cls.output,
                                       stderr=subprocess.STDOUT)
        assert wait_until(lambda: greeting(cls.smtp_port).startswith("220")), "no gateway"

        cls.listeners = Listeners()
        os.makedirs(cls.watch_home)
        with open(os.path.join(cls.watch_home, "cv_config.xml"), "w") as f:
            f.write('<config><paths><logs path="%slogs"/></paths><proxy><listeners>'
                    '<listener active="1" ip="127.0.0.1" port="%d" secure="0"/>'
                    '<listener active="1" ip="127.0.0.1" port="%d" secure="0"/>'
                    '</listeners></proxy></config>'
                    % (cls.watch_home, cls.listeners.port(cls.listeners.silent),
                       cls.listeners.port(cls.listeners.refusing)))

    @classmethod
    def tearDownClass(cls):
        for home, name in ((cls.home, "cv4wdsrv.pid"), (cls.home, "cv4srv.pid")):
            pid = held_pid(os.path.join(home, name))
            if pid:
                os.kill(pid, signal.SIGKILL)
        try:
            cls.gateway.kill()
        except OSError:
            pass
        cls.gateway.wait()
        cls.sink.kill()
        cls.sink.wait()
        cls.recorder.shutdown()
        cls.output.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def write_settings(self, home, smtp, mem, subject="Gateway trouble"):
        path = os.path.join(home, "wd_config.xml")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(settings(smtp, mem, self.rec_port, subject))

    def run_once(self, home, timeout=150):
        out = os.path.join(self.work, "once.out")
        with open(out, "w") as f:
            # The output goes to a file: a gateway the watchdog starts keeps
            # it open after the watchdog has ended.
            rc = subprocess.run([WATCHDOG, "--once"], env=dict(self.env, CORVANE_HOME=home),
                                stdout=f, stderr=subprocess.STDOUT, timeout=timeout).returncode
        return rc, read(out)

    def wd_log(self, home):
        logs = os.path.join(home, "logs")
        return "".join(read(os.path.join(logs, n)) for n in sorted(os.listdir(logs))
                       if n.startswith("WD-"))

    def test_1_check_passes_while_the_gateway_answers(self):
        self.write_settings(self.home, 'active="1" restart="1" notify="1" timeout_sec="5"',
                            'active="1" restart="1" notify="1" mem_mb="100000"')
        rc, out = self.run_once(self.home)
        self.assertEqual(rc, 0, out)
        self.assertIn("1 listener(s) checked", out)
        self.assertNotIn("can be read by others", out)
        self.assertEqual(self.recorder.take(), [])
        # The file holds passwords: a mode that lets others read it is told.
        os.chmod(os.path.join(self.home, "wd_config.xml"), 0o644)
        rc, out = self.run_once(self.home)
        self.assertEqual(rc, 0, out)
        self.assertIn("can be read by others", out)

    def test_2_stopped_gateway_is_restarted_and_reported(self):
        old = held_pid(os.path.join(self.home, "cv4srv.pid"))
        self.assertEqual(old, self.gateway.pid)
        self.gateway.send_signal(signal.SIGTERM)
        self.gateway.wait(timeout=60)
        self.write_settings(self.home, 'active="1" restart="1" notify="1" timeout_sec="5"',
                            'active="0"', subject="Gateway down")
        rc, out = self.run_once(self.home)
        self.assertEqual(rc, 1, out)
        new = held_pid(os.path.join(self.home, "cv4srv.pid"))
        self.assertTrue(new and new != old, out)
        self.assertTrue(wait_until(lambda: greeting(self.smtp_port).startswith("220")))
        mails = self.recorder.take()
        self.assertEqual(len(mails), 1, out)
        mail = mails[0]
        self.assertIn("Subject: Gateway down\r\n", mail["data"])
        self.assertIn("Listener 127.0.0.1:%d: connection failed" % self.smtp_port, mail["data"])
        self.assertIn("Corvane restarted: new process %d" % new, mail["data"])
        self.assertIn("wd-test-host", mail["data"])
        self.assertEqual(mail["rcpts"], ["<ops@example.com>"])
        # STARTTLS was offered, so the password went over TLS only.
        self.assertEqual(mail["login"], {"ok": True, "tls": True})
        log = self.wd_log(self.home)
        self.assertIn("Corvane restarted", log)
        self.assertIn("Notice sent to ops@example.com", log)
        self.assertNotIn(PASSWORD, log + out)

    def test_3_memory_over_the_limit_is_reported_without_restart(self):
        pid = held_pid(os.path.join(self.home, "cv4srv.pid"))
        self.write_settings(self.home, 'active="0"',
                            'active="1" restart="0" notify="1" mem_mb="1"', subject="Memory")
        rc, out = self.run_once(self.home)
        self.assertEqual(rc, 1, out)
        self.assertEqual(held_pid(os.path.join(self.home, "cv4srv.pid")), pid)
        mails = self.recorder.take()
        self.assertEqual(len(mails), 1, out)
        self.assertIn("Subject: Memory\r\n", mails[0]["data"])
        self.assertRegex(mails[0]["data"],
                         r"Memory in use by process %d: \d+ MB \(\d+ bytes\), limit 1 MB" % pid)
        self.assertIn("Action: none (restart is off)", mails[0]["data"])

    def test_4_silent_listener_fails_after_the_timeout_a_554_passes(self):
        self.write_settings(self.watch_home, 'active="1" restart="0" notify="1" timeout_sec="1"',
                            'active="0"', subject="Listener down")
        start = time.monotonic()
        rc, out = self.run_once(self.watch_home)
        elapsed = time.monotonic() - start
        self.assertEqual(rc, 1, out)
        self.assertGreaterEqual(elapsed, 0.95)
        mails = self.recorder.take()
        self.assertEqual(len(mails), 1, out)
        body = mails[0]["data"]
        silent = self.listeners.port(self.listeners.silent)
        refusing = self.listeners.port(self.listeners.refusing)
        self.assertIn("Listener 127.0.0.1:%d: no reply within 1 s" % silent, body)
        self.assertNotIn("127.0.0.1:%d" % refusing, body)

    def test_5_sigterm_during_a_check_ends_the_program_at_once(self):
        self.write_settings(self.watch_home, 'active="1" restart="0" notify="1" timeout_sec="30"',
                            'active="0"')
        self.listeners.accepted.clear()
        proc = subprocess.Popen([WATCHDOG, "--once"], env=dict(self.env, CORVANE_HOME=self.watch_home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(self.listeners.accepted.wait(10))
            time.sleep(0.2)
            start = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            elapsed = time.monotonic() - start
        finally:
            proc.kill()
            proc.wait()
        self.assertLess(elapsed, 5.0 if sanitized() else 1.0)
        self.assertEqual(self.recorder.take(), [])  # an interrupted check is no failure

    def test_6_switches_stop_and_start_the_watchdog_with_the_gateway(self):
        self.write_settings(self.home, 'active="1" restart="1" notify="0" timeout_sec="5"',
                            'active="0"')
        watchdog = subprocess.Popen([WATCHDOG], env=self.env, stdout=self.output,
                                    stderr=subprocess.STDOUT)
        wd_pid_file = os.path.join(self.home, "cv4wdsrv.pid")
        gw_pid_file = os.path.join(self.home, "cv4srv.pid")
        self.assertTrue(wait_until(lambda: held_pid(wd_pid_file) == watchdog.pid))
        gateway = held_pid(gw_pid_file)
        subprocess.run([GATEWAY, "/stop"], env=self.env, timeout=150, stdout=subprocess.DEVNULL)
        self.assertEqual(watchdog.wait(timeout=10), 0)
        self.assertTrue(wait_until(lambda: gone(gateway), 10))
        self.assertIn("Watchdog stopped", self.wd_log(self.home))

        subprocess.run([GATEWAY, "/start"], env=self.env, timeout=150, stdout=self.output,
                       stderr=subprocess.STDOUT)
        self.assertTrue(held_pid(gw_pid_file))
        self.assertTrue(wait_until(lambda: held_pid(wd_pid_file) is not None))
        self.assertTrue(wait_until(lambda: greeting(self.smtp_port).startswith("220")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
