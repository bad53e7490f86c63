#!/usr/bin/python3
"""The administration server of the real cvsrv4, spoken to with Python's own
XML-RPC client (not our codec): logins, the session check, the live poll, the
logs, the options round trip, the queue, and the stop/restart switches.

Usage: admin_server_test.py BIN_DIR

One smtp-sink and one gateway (a direct listener in front of the sink, in a
temporary configuration folder) serve every case; the restart and stop case
runs last on the same gateway.
"""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netwait import free_ports, wait_port, wait_until  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "first-start-Pw-81"
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"


def sanitized():
    """Whether the service was built with a sanitizer (timings mean nothing then)."""
    try:
        out = subprocess.run(["ldd", os.path.join(BIN, "cvsrv4")], stdout=subprocess.PIPE,
                             text=True).stdout
    except OSError:
        return False
    return "libasan" in out or "libtsan" in out


class SourceTransport(xmlrpc.client.Transport):
    """Calls from a chosen loopback address (the login guard counts per address)."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def make_connection(self, host):
        if self._connection and host == self._connection[0]:
            return self._connection[1]
        chost, self._extra_headers, _ = self.get_host_info(host)
        self._connection = host, http.client.HTTPConnection(chost, source_address=(self.source, 0))
        return self._connection[1]


class AdminServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Python's client leaves each call's socket to the collector.
        warnings.simplefilter("ignore", ResourceWarning)
        cls.work = tempfile.mkdtemp(prefix="cv-admin-test.")
        cls.home = os.path.join(cls.work, "home") + "/"
        (cls.gui_port, cls.smtp_port, cls.sink_port, cls.closed_port,
         cls.relay_port) = free_ports(5)
        cls.sink = subprocess.Popen([SINK, "-u", "nobody", "127.0.0.1:%d" % cls.sink_port, "64"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.sink_port), "smtp-sink did not start"
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), BIN, cls.home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(cls.home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(cls.smtp_port), str(cls.sink_port)], check=True)
        text = open(cfg, encoding="utf-8").read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % cls.gui_port, text, count=1)
        text = text.replace('<log level="2"', '<log level="0"', 1)
        # A relay listener beside the direct one; its mail for closed.example
        # is routed to a port where nothing listens, so it stays queued.
        relay = ('<listener active="1" ip="127.0.0.1" port="%d" secure="0" mode="relay" open="1">'
                 '<servers load_balancing="0"/></listener>' % cls.relay_port)
        text = text.replace("</listeners>", relay + "</listeners>", 1)
        with open(os.path.join(cls.home, "routing.xml"), "w") as f:
            f.write('<routing scheme="1"><path domain="closed.example" host="127.0.0.1" '
                    'port="%d"/></routing>' % cls.closed_port)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        cls.env = dict(os.environ, CORVANE_HOME=cls.home, CORVANE_ADMIN_PASSWORD=PASSWORD)
        cls.gateway = subprocess.Popen([os.path.join(BIN, "cvsrv4")], env=cls.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.gui_port), "the administration server did not start"
        assert wait_port(cls.smtp_port), "the listener did not start"

    @classmethod
    def tearDownClass(cls):
        pid = cls.running_pid()
        for p in {pid, cls.gateway.pid} - {None}:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        cls.gateway.wait()
        cls.sink.kill()
        cls.sink.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def running_pid(cls):
        try:
            return int(open(os.path.join(cls.home, "cv4srv.pid")).read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    # --- helpers ---------------------------------------------------------------
    def proxy(self, path, source="127.0.0.1"):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d%s" % (self.gui_port, path),
                                         transport=SourceTransport(source), allow_none=True)

    def login(self, password=PASSWORD, source="127.0.0.1"):
        return self.proxy("/control", source).login(
            {"username": "admin", "password": password, "sid": "chosen-by-caller"})

    def sid(self):
        answer = self.login()
        self.assertEqual(answer.get("res"), "ok", answer)
        return answer["sid"]

    def call(self, path, method, **params):
        return getattr(self.proxy(path), method)(params)

    def config_text(self):
        with open(os.path.join(self.home, "cv_config.xml"), "rb") as f:
            return f.read()

    def swaks(self, port=None, subject="admin test"):
        return subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(port or self.smtp_port), "--from",
             "a@example.org", "--to", "b@example.net", "--header", "Subject: " + subject,
             "--timeout", "20"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def all_logs(self):
        text = ""
        for folder, _, files in os.walk(os.path.join(self.home, "logs")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    # --- cases -----------------------------------------------------------------
    def test_1_login_and_session_check(self):
        answer = self.login()
        self.assertEqual(answer["res"], "ok")
        self.assertRegex(answer["sid"], r"^[0-9a-f]{32}$")
        self.assertNotEqual(answer["sid"], "chosen-by-caller")
        self.assertNotEqual(self.login()["sid"], answer["sid"])
        self.assertEqual(self.login("wrong-one-1"),
                         {"res": "error", "msg": "Incorrect Username or Password"})
        self.assertEqual(self.proxy("/control").login({"password": PASSWORD, "sid": "x"}),
                         {"res": "error", "msg": "Bad request format"})
        for params, error in [({}, "The SessionID is empty."),
                              ({"sid": "0" * 32}, "The session is expired."),
                              ({"sid": "chosen-by-caller"}, "The session is expired.")]:
            self.assertEqual(self.proxy("/info").get(dict(params, what="tick")),
                             {"error": error, "logoff": True})
        self.assertEqual(self.proxy("/info").login({}), {"res": "ok"})
        sid = answer["sid"]
        self.assertEqual(self.call("/control", "logout", sid=sid)["res"], "ok")
        self.assertEqual(self.call("/info", "get", sid=sid, what="tick")["logoff"], True)

    def test_2_guessing_is_cut_off(self):
        source = "127.0.0.2"
        for i in range(5):
            answer = self.login("guess-%d-secret" % i, source)
            self.assertEqual(answer["msg"], "Incorrect Username or Password")
        self.assertEqual(self.login(PASSWORD, source),
                         {"res": "error", "msg": "Too many failed logins, try again later"})
        # Another address is not held back.
        self.assertEqual(self.login(PASSWORD, "127.0.0.3")["res"], "ok")
        self.assertTrue(wait_until(lambda: "Failed login for 'admin' from 127.0.0.2" in
                                   self.all_logs()))
        logs = self.all_logs()
        for i in range(5):
            self.assertNotIn("guess-%d-secret" % i, logs)
        self.assertNotIn("wrong-one-1", logs)

    def test_3_faults(self):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            self.proxy("/info").no_such_function({})
        self.assertEqual(caught.exception.faultCode, -32601)
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            self.proxy("/logs").get({"sid": 5})
        self.assertEqual(caught.exception.faultCode, -32602)
        conn = http.client.HTTPConnection("127.0.0.1", self.gui_port, timeout=10)
        for method, path, body, status in [("POST", "/nowhere", "<x/>", 404),
                                           ("GET", "/info", None, 405),
                                           ("POST", "/info", "<methodCall", 200)]:
            conn.request(method, path, body)
            response = conn.getresponse()
            text = response.read()
            self.assertEqual(response.status, status, (method, path))
            if status == 200:
                self.assertIn(b"<int>-32700</int>", text)
        # A body above 16 MiB is refused from its announced length.
        conn.putrequest("POST", "/info")
        conn.putheader("Content-Length", str(17 * 1024 * 1024))
        conn.endheaders()
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()

    def test_4_live_poll(self):
        sid = self.sid()
        self.assertEqual(self.call("/info", "get", sid=sid, what=""), {"res": "ok"})
        result = self.swaks(subject="feed check")
        self.assertEqual(result.returncode, 0, result.stdout)
        seen = []

        def poll():
            js = self.call("/info", "get", sid=sid, what="session")["js"]
            seen.extend(re.findall(r'from:"a@example.org"', js))
            return bool(seen)
        self.assertTrue(wait_until(poll))
        time.sleep(0.3)
        poll()
        self.assertEqual(len(seen), 1)
        for what in ("tick, state", "tick,state", "tick state"):
            answer = self.call("/info", "get", sid=sid, what=what)
            self.assertEqual(set(answer), {"res", "lt", "info", "adv", "filters"}, what)
            self.assertRegex(answer["info"], r"^\{con:\d+,st:[1-9]\d*,et:\d+,spam:\d+\}$")
            self.assertIn("mem:", answer["adv"])
            self.assertRegex(answer["filters"], r"^\[.*\]$")
        about = self.call("/info", "about", sid=sid)
        self.assertEqual(about["version"], "4.0")
        self.assertTrue(any(f.startswith("cvsrv4 (Service)|") for f in about["files"]))

    def test_5_logs_follow(self):
        sid = self.sid()
        first = self.call("/logs", "get", sid=sid, source="system")
        self.assertEqual(first["res"], "ok")
        self.assertIn("Corvane engine started", first["data"])
        second = self.call("/logs", "get", sid=sid, source="system")
        self.assertNotIn("Corvane engine started", second["data"])
        self.assertEqual(self.swaks().returncode, 0)
        self.assertTrue(wait_until(lambda: self.call("/logs", "get", sid=sid, source="proxy")
                                   ["data"] != ""))
        self.assertEqual(self.call("/logs", "get", sid=sid, source="../cv_config.xml"),
                         {"res": "error", "msg": "Unknown log source '../cv_config.xml'"})

    def test_6_options_round_trip(self):
        sid = self.sid()
        options = self.call("/options", "get_proxy_opt", sid=sid)
        data = options["data"]
        self.assertIn("127.0.0.1", options["ips"].split(","))
        for element in ("login", "connect"):
            tag = re.search(r"<%s [^>]*>" % element, data).group(0)
            self.assertRegex(tag, r'password=""', tag)
        before = self.config_text()
        broken = [data[: len(data) // 2],
                  re.sub(r"<tarpit [^>]*/>", "", data),
                  data.replace('port="%d"' % self.smtp_port, 'port="70000"', 1),
                  data.replace('listen_port="%d"' % self.gui_port, 'listen_port="0"', 1)]
        for text in broken:
            answer = self.call("/options", "set_proxy_opt", sid=sid, data=text, snf="",
                               restart=False)
            self.assertEqual(answer["res"], "error", text[:80])
            self.assertTrue(answer["msg"])
            self.assertEqual(self.config_text(), before)
        self.assertEqual(self.call("/info", "get", sid=sid, what="tick")["res"], "ok")
        self.assertEqual(self.call("/options", "set_notify", sid=sid, notify_id="a b",
                                   enabled=False)["res"], "error")
        self.assertEqual(self.call("/options", "set_notify", sid=sid, notify_id="new_version",
                                   enabled=False), ())
        self.assertIn(b'new_version="0"', self.config_text())
        # Sent back unchanged (passwords empty): the login still works.
        answer = self.call("/options", "set_proxy_opt", sid=sid, data=self.call(
            "/options", "get_proxy_opt", sid=sid)["data"], snf="", restart=True)
        self.assertEqual(answer, {"res": "ok"})
        self.assertEqual(self.login()["res"], "ok")
        self.assertTrue(wait_port(self.smtp_port))
        self.assertEqual(self.swaks().returncode, 0)
        self.assertEqual(self.call("/control", "stop_proxy", sid=sid)["res"], "ok")
        self.assertFalse(wait_port(self.smtp_port, 1))
        self.call("/options", "set_proxy_opt", sid=sid, data=self.call(
            "/options", "get_proxy_opt", sid=sid)["data"], snf="", restart=True)
        self.assertTrue(wait_port(self.smtp_port))

    def test_7_probe_and_queue(self):
        sid = self.sid()
        # Test mail runs as a task of its own: the call answers at once.
        answer = self.call("/control", "probe", sid=sid, target_ip="127.0.0.1",
                           target_port=str(self.smtp_port))
        self.assertEqual(answer["res"], "ok")
        result = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.relay_port), "--from",
             "a@example.org", "--to", "someone@closed.example", "--header", "Subject: queued one",
             "--timeout", "20"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        queued = []

        def find():
            data = self.call("/mta", "get_queue", sid=sid, cmd="", ids=[])["data"]
            queued[:] = [r for r in data if r["subject"] == "queued one"]
            return bool(queued)
        self.assertTrue(wait_until(find, 30))
        record = queued[0]
        self.assertEqual(set(record), {"id", "status", "subject", "from", "to", "att", "error",
                                       "at", "size"})
        self.assertIn("someone@closed.example", record["to"])
        self.assertEqual(self.call("/mta", "get_queue", sid=sid, cmd="delete",
                                   ids=[record["id"]])["res"], "ok")
        self.assertTrue(wait_until(lambda: not find(), 30))
        self.assertEqual(self.call("/stats", "get", sid=sid, type="session"), {"res": "ok"})

    def test_8_writes_do_not_wait_for_a_slow_script(self):
        sid = self.sid()
        script = os.path.join(self.home, "data", "on_command.php")
        with open(script, "w") as f:
            f.write("<?\nif ($CV_SESSION['command_name'] == 'XSLOW') { usleep(5000000); }\n")
        slow = socket.create_connection(("127.0.0.1", self.smtp_port), 10)
        slow.settimeout(15)
        slow.recv(1024)
        slow.sendall(b"XSLOW\r\n")
        slow_sent = time.time()
        time.sleep(0.5)  # the script sleeps now
        data = self.call("/options", "get_proxy_opt", sid=sid)["data"]
        started = time.time()
        self.assertEqual(self.call("/options", "set_proxy_opt", sid=sid, data=data, snf="",
                                   restart=False)["res"], "ok")
        self.call("/options", "set_notify", sid=sid, notify_id="new_version", enabled=True)
        timed = not sanitized()
        if timed:
            self.assertLess(time.time() - started, 3.0)
        durations = []

        def session():
            t = time.time()
            s = socket.create_connection(("127.0.0.1", self.smtp_port), 10)
            s.settimeout(10)
            s.recv(1024)
            s.sendall(b"EHLO client.test\r\n")
            s.recv(4096)
            s.sendall(b"QUIT\r\n")
            s.recv(1024)
            s.close()
            durations.append(time.time() - t)
        threads = [threading.Thread(target=session) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(durations), 20)
        if timed:
            self.assertLess(max(durations), 3.0)
        slow.recv(1024)
        self.assertGreater(time.time() - slow_sent, 4.0)  # the script did sleep
        slow.close()
        os.remove(script)

    def test_9_restart_and_stop(self):
        sid = self.sid()
        old = self.running_pid()
        self.assertEqual(self.call("/control", "restart", sid=sid), {"res": "ok"})
        self.assertTrue(wait_until(lambda: self.running_pid() not in (None, old), 60))
        self.assertTrue(wait_port(self.gui_port, 30))
        self.assertTrue(wait_until(lambda: self.try_login(), 30))
        new = self.running_pid()
        self.assertEqual(self.call("/control", "stop", sid=self.sid()), {"res": "ok"})
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % new) or
                                   open("/proc/%d/stat" % new).read().split()[2] == "Z", 60))

    def try_login(self):
        try:
            return self.login()["res"] == "ok"
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
