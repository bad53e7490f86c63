#!/usr/bin/python3
"""The account, list, quarantine and history functions of the real cvsrv4,
spoken to with Python's own XML-RPC client, with the gateway's managed
PostgreSQL on a private cluster and real SMTP sessions from swaks through a
direct listener to smtp-sink.

Usage: admin_handlers_test.py BIN_DIR

One smtp-sink and one gateway serve every case. A file tree beside the
configuration folder stands for everything outside the gateway's folders:
no call may change it.
"""
import datetime
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from netwait import free_ports, wait_port, wait_until  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "handlers-Pw-27"
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
PSQL = os.path.join(subprocess.run(["pg_config", "--bindir"], stdout=subprocess.PIPE, text=True)
                    .stdout.strip(), "psql")
QID = re.compile(r"\d{14}[0-9A-F]{2}-[0-9A-F]{3}")


def tree(top):
    """Every path below `top` with its kind and content hash."""
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                out[rel] = "link:" + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def today():
    return (datetime.date.today() - datetime.date(1899, 12, 30)).days


def page(data):
    """The paged list text as (p, ptotal, rtotal, records)."""
    m = re.fullmatch(r"\{p:(-?\d+),ptotal:(\d+),rtotal:(\d+),records:\[(.*)\]\}", data, re.S)
    assert m, data
    records = re.findall(r'\[(\d+),"([^"]*)","([^"]*)","([^"]*)"\]', m.group(4))
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), records


class AdminHandlersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.work = tempfile.mkdtemp(prefix="cv-handlers-test.")
        os.chmod(cls.work, 0o755)  # the database server's account must reach its folder
        cls.home = os.path.join(cls.work, "home") + "/"
        cls.outside = os.path.join(cls.work, "outside")
        os.makedirs(os.path.join(cls.outside, "etc"))
        with open(os.path.join(cls.outside, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0::/root:/bin/sh\n")
        with open(os.path.join(cls.outside, "keep.txt"), "w") as f:
            f.write("left alone\n")
        cls.outside_tree = tree(cls.outside)
        cls.dump = os.path.join(cls.work, "sink")
        os.makedirs(cls.dump)
        os.chmod(cls.dump, 0o777)
        cls.gui_port, cls.smtp_port, cls.sink_port = free_ports(3)
        cls.sink = subprocess.Popen([SINK, "-u", "nobody", "-d", cls.dump + "/%H%M%S.",
                                     "127.0.0.1:%d" % cls.sink_port, "64"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.sink_port), "smtp-sink did not start"
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), BIN, cls.home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(cls.home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(cls.smtp_port), str(cls.sink_port)], check=True)
        text = open(cfg, encoding="utf-8").read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % cls.gui_port, text, count=1)
        text = text.replace('<db_engine start="0"', '<db_engine start="1"', 1)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        env = dict(os.environ, CORVANE_HOME=cls.home, CORVANE_ADMIN_PASSWORD=PASSWORD)
        cls.gateway = subprocess.Popen([os.path.join(BIN, "cvsrv4")], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(cls.gui_port, 60), "the administration server did not start"
        assert wait_port(cls.smtp_port), "the listener did not start"
        assert wait_until(lambda: cls.psql("SELECT COUNT(*) FROM email_list") is not None, 60), \
            "the database did not come up"
        cls.acc = os.path.join(cls.home, "data", "accounts")
        cls.sid = cls.proxy("/control").login(
            {"username": "admin", "password": PASSWORD, "sid": "x"})["sid"]

    @classmethod
    def tearDownClass(cls):
        cls.gateway.terminate()
        try:
            cls.gateway.wait(20)
        except subprocess.TimeoutExpired:
            cls.gateway.kill()
            cls.gateway.wait()
        cls.sink.kill()
        cls.sink.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    # --- helpers ---------------------------------------------------------------
    @classmethod
    def proxy(cls, path):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d%s" % (cls.gui_port, path),
                                         allow_none=True)

    @classmethod
    def psql(cls, sql):
        run = subprocess.run([PSQL, "-X", "-q", "-At", "-h", os.path.join(cls.home, "pgsql"),
                              "-U", "postgres", "-d", "corvane", "-c", sql],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return run.stdout.strip() if run.returncode == 0 else None

    def call(self, group, method, **params):
        return getattr(self.proxy(group), method)(dict(params, sid=self.sid))

    def ok(self, group, method, **params):
        answer = self.call(group, method, **params)
        self.assertEqual(answer.get("res"), "ok", (method, answer))
        return answer

    def error(self, group, method, msg, **params):
        self.assertEqual(self.call(group, method, **params), {"res": "error", "msg": msg})

    def folders(self):
        return tree(self.acc)

    # --- accounts --------------------------------------------------------------
    def test_accounts(self):
        A = "/accounts"
        self.ok(A, "add_domain", domain="one.test")
        self.ok(A, "add_user", domain="one.test", user="ann")
        self.ok(A, "add_account", account="bob@one.test")
        self.ok(A, "add_account", account="cy@two.test")
        # Another case of an existing name is that folder, never a second one.
        self.ok(A, "add_domain", domain="ONE.test")
        self.ok(A, "add_user", domain="One.Test", user="ANN")
        self.assertEqual(sorted(os.listdir(self.acc)), ["[Default]", "one.test", "two.test"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.acc, "one.test"))), ["ann", "bob"])

        answer = self.ok(A, "get_domains")
        self.assertEqual(answer["domains"], ["[Default]", "one.test", "two.test"])
        self.assertEqual(answer["empty"], [True, False, False])
        self.assertEqual(answer["checked"], [])
        self.assertEqual(self.ok(A, "get_users", domain="one.test")["users"], ["ann", "bob"])

        marker = "cid1_fid2.sndr"
        self.ok(A, "set_filter_state", id=marker, path="one.test/", recursive=True, exclude=True)
        for where in ("one.test", "one.test/ann", "one.test/bob"):
            self.assertTrue(os.path.isfile(os.path.join(self.acc, where, marker)), where)
        answer = self.ok(A, "get_domains", type="sender", cid="cid1", fid="fid2")
        self.assertEqual(answer["checked"], [False, True, False])
        self.assertEqual(self.ok(A, "get_domains", type="recipient", cid="cid1",
                                 fid="fid2")["checked"], [False, False, False])
        answer = self.ok(A, "get_filter_state", id=marker, path="one.test/")
        self.assertEqual((answer["accounts"], answer["checked"], answer["empty"]),
                         (["ann", "bob"], [True, True], [True, True]))
        # A domain that holds only markers counts as empty.
        self.ok(A, "add_domain", domain="marks.test")
        self.ok(A, "set_filter_state", id=marker, path="marks.test/", recursive=False,
                exclude=True)
        answer = self.ok(A, "get_domains", type="sender", cid="cid1", fid="fid2")
        self.assertEqual(answer["domains"][1], "marks.test")
        self.assertEqual((answer["empty"][1], answer["checked"][1]), (True, True))
        self.ok(A, "delete_domains", domains=["marks.test"])
        self.ok(A, "set_filter_state", id=marker, path="one.test/", recursive=True, exclude=False)
        self.assertEqual(self.ok(A, "get_filter_state", id=marker, path="one.test/")["checked"],
                         [False, False])
        self.assertFalse(os.path.exists(os.path.join(self.acc, "one.test", marker)))

        # Renaming onto an existing name (in any case) changes nothing and says so.
        with open(os.path.join(self.acc, "two.test", "cy", "note"), "w") as f:
            f.write("cy's")
        before = self.folders()
        self.error(A, "rename_domain", "Can't rename 'one.test'", old_name="one.test",
                   new_name="two.test")
        self.error(A, "rename_domain", "Can't rename 'one.test'", old_name="one.test",
                   new_name="TWO.TEST")
        self.error(A, "rename_user", "Can't rename 'ann'", domain="one.test", old_name="ann",
                   new_name="bob")
        self.error(A, "rename_domain", "Can't rename 'gone.test'", old_name="gone.test",
                   new_name="new.test")
        self.assertEqual(self.folders(), before)
        self.ok(A, "rename_user", domain="one.test", old_name="ann", new_name="anna")
        self.ok(A, "rename_domain", old_name="two.test", new_name="three.test")
        self.assertEqual(self.ok(A, "get_users", domain="one.test")["users"], ["anna", "bob"])
        self.assertTrue(os.path.isfile(os.path.join(self.acc, "three.test", "cy", "note")))

        # Deleting follows no link: what one points at survives.
        os.symlink(self.outside, os.path.join(self.acc, "three.test", "cy", "escape"))
        self.ok(A, "delete_users", domain="one.test", users=["bob"])
        self.error(A, "delete_domains", "Can't delete 'gone.test'",
                   domains=["gone.test", "three.test"])
        self.assertEqual(sorted(os.listdir(self.acc)), ["[Default]", "one.test"])
        self.assertEqual(tree(self.outside), self.outside_tree)
        self.ok(A, "delete_domains", domains=["one.test"])
        self.assertEqual(os.listdir(self.acc), ["[Default]"])

    def test_routing(self):
        A = "/accounts"
        path = os.path.join(self.home, "routing.xml")
        answer = self.ok(A, "get_routing")
        self.assertIn("[Default]", answer["domains"])
        self.assertIn("<routing", answer["routing"])
        self.assertIsInstance(answer["ips"], str)
        table = ('<routing scheme="1"><path domain="r.test" host="127.0.0.1" port="2525"/>'
                 '<path domain="[Default]" host="mx.r.test" port="25"/></routing>')
        self.ok(A, "set_routing", data=table)
        for text in (self.ok(A, "get_routing")["routing"], open(path).read()):
            self.assertIn('domain="r.test" host="127.0.0.1" port="2525"', text)
        saved = open(path).read()
        for bad in ('<routing><path domain="x.test" host="h" port="0"/></routing>',
                    '<routing><path domain="x.test" port="25"/></routing>',
                    '<routing><path host="h" port="25"/></routing>',
                    '<routing><path domain="x.test" host="h" port="smtp"/></routing>',
                    '<other/>', '<routing><path', ''):
            answer = self.call(A, "set_routing", data=bad)
            self.assertEqual(answer["res"], "error", bad)
        self.assertEqual(open(path).read(), saved)
        self.assertIn('domain="r.test"', self.ok(A, "get_routing")["routing"])
        self.ok(A, "set_routing", data='<routing scheme="1"/>')

    # --- lists -----------------------------------------------------------------
    def test_email_list(self):
        E = "/emaillist"
        self.ok(E, "clear", is_good=True)
        self.ok(E, "clear", is_good=False)
        for i in range(7):
            self.ok(E, "add_email", is_good=True, email="user%d@list.test" % i,
                    reason="r%d" % i, expire="")
        self.ok(E, "add_email", is_good=True, email="old@list.test", reason="old",
                expire="2001-02-03")
        self.ok(E, "add_email", is_good=True, email="quote@list.test", reason="it's é",
                expire="2999-12-31 10:11:12")
        self.ok(E, "add_email", is_good=False, email="bad@list.test", reason="", expire="")
        # A script may store what an SMTP client sent; the page shows it safely.
        self.psql("INSERT INTO email_list (email, is_good, reason) "
                  "VALUES ('\"a\\b\"@list.test', true, 'x')")

        answer = self.ok(E, "get_list", is_good=True, page=0, per_page=3, sort_by="email",
                         sort_order="DESC", filter="")
        p, ptotal, rtotal, records = page(answer["data"])
        self.assertEqual((p, ptotal, rtotal, answer["found"]), (1, 3, 9, 9))
        self.assertEqual([r[1] for r in records],
                         ["user6@list.test", "user5@list.test", "user4@list.test"])
        p, ptotal, rtotal, records = page(self.ok(E, "get_list", is_good=True, page=99,
                                                  per_page=4, sort_by="email", sort_order="asc",
                                                  filter="")["data"])
        self.assertEqual((p, ptotal, rtotal), (3, 3, 9))
        self.assertEqual([r[1] for r in records], ["user6@list.test"])
        p, ptotal, rtotal, records = page(self.ok(E, "get_list", is_good=True, page=1,
                                                  per_page=15, sort_by="nope", sort_order="",
                                                  filter="QUOTE")["data"])
        self.assertEqual(records[0][1:], ("quote@list.test", "it&#39;s _",
                                          "2999-12-31 10:11:12"))
        p, ptotal, rtotal, records = page(self.ok(E, "get_list", is_good=True, page=1,
                                                  per_page=15, sort_by="id", sort_order="asc",
                                                  filter='"a\\')["data"])
        self.assertEqual(records[0][1], "&quot;a&#92;b&quot;@list.test")
        for flt in ("nobody-here", "%", "_"):
            answer = self.ok(E, "get_list", is_good=True, page=3, per_page=15, sort_by="id",
                             sort_order="asc", filter=flt)
            self.assertEqual((answer["found"], answer["data"]), (0, "{p:0,ptotal:0,rtotal:0,"
                                                                    "records:[]}"), flt)
        # The expired entry is neither listed, counted nor exported.
        exported = self.ok(E, "export", is_good=True)["data"]
        self.assertNotIn("old@list.test", exported)
        self.assertIn("user0@list.test\r\n", exported)
        self.assertEqual(self.ok(E, "export", is_good=False)["data"], "bad@list.test\r\n")

        rid = int(self.psql("SELECT id FROM email_list WHERE email = 'user1@list.test'"))
        answer = self.ok(E, "get_email", id=rid)
        self.assertEqual((answer["email"], answer["is_good"], answer["reason"], answer["hits"],
                          answer["expire"]),
                         ("user1@list.test", 1, "r1", 0, "2999-01-01 01:01:01"))
        self.ok(E, "update_email", id=rid, email="moved@list.test", is_good=0, reason="now bad",
                expire="2030-01-01")
        answer = self.ok(E, "get_email", id=rid)
        self.assertEqual((answer["email"], answer["is_good"], answer["expire"]),
                         ("moved@list.test", 0, "2030-01-01 00:00:00"))
        self.error(E, "update_email", "Invalid expiry date", id=rid, email="moved@list.test",
                   is_good=0, reason="", expire="2030-02-30")
        self.error(E, "add_email", "Invalid expiry date", is_good=True, email="x@list.test",
                   reason="", expire="tomorrow")
        self.ok(E, "del_email", id=rid)
        self.assertEqual(self.ok(E, "get_email", id=rid), {"res": "ok"})
        self.assertIn(self.proxy(E).check_email({}), (None, ()))  # no value, no session
        # clear removes the expired entry too.
        self.ok(E, "clear", is_good=True)
        self.assertEqual(self.psql("SELECT COUNT(*) FROM email_list WHERE is_good"), "0")

    def test_ip_list(self):
        I = "/iplist"
        self.ok(I, "clear_ip_list", is_good=True)
        self.ok(I, "clear_ip_list", is_good=False)
        self.ok(I, "add_ip", is_good=False, ip="10.0.0.0-10.0.0.255", ip_from="10.0.0.0",
                ip_to="10.0.0.255", reason="net's", expire="")
        self.ok(I, "add_ip", is_good=False, ip="192.0.2.7", ip_from="192.0.2.7",
                ip_to="192.0.2.7", reason="one", expire="2999-01-01")
        self.ok(I, "add_ip", is_good=False, ip="198.51.100.1", ip_from="198.51.100.1",
                ip_to="198.51.100.1", reason="old", expire="2001-01-01 00:00:00")
        self.error(I, "add_ip", "Invalid IP address", is_good=False, ip="1.2.3.4",
                   ip_from="1.2.3.5", ip_to="1.2.3.4", reason="", expire="")
        # Page 0 is page 1.
        answer = self.ok(I, "get_list", is_good=False, page=0, per_page=1, sort_by="ip_from",
                         sort_order="asc", filter="")
        p, ptotal, rtotal, records = page(answer["data"])
        self.assertEqual((p, ptotal, rtotal, answer["found"]), (1, 2, 2, 2))
        self.assertEqual(records[0][1:3], ("10.0.0.0-10.0.0.255", "net&#39;s"))
        p, _, rtotal, records = page(self.ok(I, "get_list", is_good=False, page=5, per_page=15,
                                             sort_by="", sort_order="", filter="10.0.0.9")["data"])
        self.assertEqual((p, rtotal, records[0][1]), (1, 1, "10.0.0.0-10.0.0.255"))
        self.assertEqual(page(self.ok(I, "get_list", is_good=True, page=0, per_page=15,
                                      sort_by="", sort_order="", filter="")["data"])[:3],
                         (0, 0, 0))
        self.error(I, "get_list", "Invalid IP address", is_good=False, page=1, per_page=15,
                   sort_by="", sort_order="", filter="10.0.0")
        self.assertEqual(self.ok(I, "export", is_good=False)["data"],
                         "10.0.0.0-10.0.0.255\r\n192.0.2.7\r\n")
        rid = int(self.psql("SELECT id FROM ip_list WHERE str = '192.0.2.7'"))
        answer = self.ok(I, "get_ip", id=rid)
        self.assertEqual((answer["is_good"], answer["str"], answer["reason"], answer["expire"]),
                         (0, "192.0.2.7", "one", "2999-01-01 00:00:00"))
        self.ok(I, "update_ip", id=rid, ip_from="192.0.2.0", ip_to="192.0.2.255", is_good=1,
                ip="192.0.2.0/24", reason="ours", expire="")
        self.assertEqual(self.psql("SELECT ip_from, ip_to, is_good, str FROM ip_list "
                                   "WHERE id = %d" % rid), "3221225984|3221226239|t|192.0.2.0/24")
        self.ok(I, "del_ip", id=rid)
        self.assertEqual(self.ok(I, "get_ip", id=rid), {"res": "ok"})
        self.ok(I, "clear_ip_list", is_good=False)
        self.assertEqual(self.psql("SELECT COUNT(*) FROM ip_list"), "0")

    # --- quarantine and history ------------------------------------------------
    def quarantine_one(self, subject):
        with open(os.path.join(self.home, "data", "on_message.php"), "w") as f:
            f.write("<?\n$CV_SESSION['msg_action'] = 'quarantine';\n")
        try:
            run = subprocess.run(
                ["swaks", "--server", "127.0.0.1", "--port", str(self.smtp_port), "--from",
                 "a@example.org", "--to", "b@example.net", "--header", "Subject: " + subject,
                 "--body", "held body line", "--timeout", "20"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        finally:
            os.remove(os.path.join(self.home, "data", "on_message.php"))
        self.assertEqual(run.returncode, 0, run.stdout)
        found = []

        def listed():
            data = self.ok("/quarantine", "get_quarantine", page=1, per_page=15, date=today(),
                           type=-1, domain="", user="", qid="", max_subj=0)["data"]
            found[:] = [q for q in QID.findall(data)
                        if subject in open(self.message_file(q), errors="replace").read()]
            return bool(found)
        self.assertTrue(wait_until(listed, 20), "the message was not listed")
        return found[0]

    def message_file(self, qid):
        return os.path.join(self.home, "quarantine", "20" + qid[:2] + "-" + qid[2:4], qid[4:6],
                            qid[6:8], qid + ".eml")

    def test_quarantine_and_history(self):
        Q, H = "/quarantine", "/history"
        qid = self.quarantine_one("hold this one")
        sid = qid[:16]
        text = self.ok(Q, "download", qid=qid)["data"]
        self.assertIn("Subject: hold this one", text)
        self.assertIn("held body line", text)
        with open(self.message_file(qid), newline="", errors="replace") as f:
            self.assertEqual(text.replace("\r\n", "\n"), f.read().replace("\r\n", "\n"))
        self.assertEqual(self.ok(Q, "get_status", id=sid, qid=qid)["status"], 0)
        self.assertEqual(self.ok(Q, "get_status", id=sid, qid=qid[:17] + "FFF")["status"], -1)
        missing = "99010100000000AA-001"
        self.error(Q, "download", "The file not found.", qid=missing)
        self.assertIn(qid, self.ok(Q, "get_quarantine", page=1, per_page=15, date=today(),
                                   type=-1, domain="", user="", qid=qid, max_subj=10)["data"])
        self.assertTrue(wait_until(lambda: sid in self.ok(
            H, "get_history", page=1, per_page=15, date=today(), type=-1, domain="", user="",
            ssid=sid, max_subj=0)["data"], 10))
        self.assertIn(sid, self.ok(H, "get_history", page=1, per_page=15, date=today(), type=-1,
                                   domain="", user="", ssid="", max_subj=0)["data"])
        self.assertIn("<log", self.ok(H, "get_log", id=sid)["data"])
        self.assertEqual(self.ok(H, "get_log", id=missing[:16])["data"], "")
        for path in (Q, H):
            for method in ("clear", "del"):
                self.error(path, method, "Not supported")
        self.assertTrue(os.path.isfile(self.message_file(qid)))

    def test_unleash_delivers(self):
        qid = self.quarantine_one("release this one")
        self.ok("/quarantine", "unleash", id=qid[:16], qid=qid)

        def delivered():
            for name in os.listdir(self.dump):
                with open(os.path.join(self.dump, name), errors="replace") as f:
                    if "release this one" in f.read():
                        return True
            return False
        self.assertTrue(wait_until(delivered, 30), "the released message did not arrive")

    # --- hostile parameters ----------------------------------------------------
    PAYLOADS = ["../../etc/passwd", "..", ".", "", "a/b", "/etc",
                "x'; DROP TABLE email_list; --", "%' OR '1'='1", "a\x00b", "z" * (1 << 20)]
    # function: (base parameters, string parameters, those that may answer ok
    # because they are taken literally; "" = only the empty text)
    FUNCTIONS = {
        ("/accounts", "get_domains"): (dict(type="sender", cid="c", fid="f"),
                                       ["type", "cid", "fid"], {"type": "*"}),
        ("/accounts", "get_users"): (dict(domain="keep.test"), ["domain"], {}),
        ("/accounts", "add_domain"): (dict(domain="new.test"), ["domain"], {}),
        ("/accounts", "add_account"): (dict(account="u@new.test"), ["account"], {}),
        ("/accounts", "add_user"): (dict(domain="keep.test", user="v"), ["domain", "user"], {}),
        ("/accounts", "delete_domains"): (dict(domains=["none.test"]), ["domains"], {}),
        ("/accounts", "delete_users"): (dict(domain="keep.test", users=["none"]),
                                        ["domain", "users"], {}),
        ("/accounts", "rename_domain"): (dict(old_name="keep.test", new_name="kept.test"),
                                         ["old_name", "new_name"], {}),
        ("/accounts", "rename_user"): (dict(domain="keep.test", old_name="u", new_name="w"),
                                       ["domain", "old_name", "new_name"], {}),
        ("/accounts", "get_filter_state"): (dict(id="c_f.rcpt", path="keep.test/"),
                                            ["id", "path"], {"path": ""}),
        ("/accounts", "set_filter_state"): (dict(id="c_f.rcpt", path="keep.test/",
                                                 recursive=False, exclude=False),
                                            ["id", "path"], {"path": ""}),
        ("/accounts", "set_routing"): (dict(data="<routing/>"), ["data"], {}),
        ("/emaillist", "get_list"): (dict(is_good=True, page=1, per_page=15, sort_by="id",
                                          sort_order="asc", filter=""),
                                     ["sort_by", "sort_order", "filter"],
                                     {"sort_by": "*", "sort_order": "*", "filter": "*"}),
        ("/emaillist", "add_email"): (dict(is_good=False, email="p@pay.test", reason="r",
                                           expire=""),
                                      ["email", "reason", "expire"], {"reason": "*", "expire": ""}),
        ("/emaillist", "update_email"): (dict(id=0, email="p@pay.test", is_good=0, reason="r",
                                              expire=""),
                                         ["email", "reason", "expire"],
                                         {"reason": "*", "expire": ""}),
        ("/iplist", "get_list"): (dict(is_good=True, page=1, per_page=15, sort_by="id",
                                       sort_order="asc", filter=""),
                                  ["sort_by", "sort_order", "filter"],
                                  {"sort_by": "*", "sort_order": "*", "filter": ""}),
        ("/iplist", "add_ip"): (dict(is_good=False, ip="203.0.113.9", ip_from="203.0.113.9",
                                     ip_to="203.0.113.9", reason="r", expire=""),
                                ["ip", "ip_from", "ip_to", "reason", "expire"],
                                {"reason": "*", "expire": ""}),
        ("/iplist", "update_ip"): (dict(id=0, ip_from="203.0.113.9", ip_to="203.0.113.9",
                                        is_good=0, ip="203.0.113.9", reason="r", expire=""),
                                   ["ip_from", "ip_to", "ip", "reason", "expire"],
                                   {"reason": "*", "expire": ""}),
        ("/quarantine", "get_quarantine"): (dict(page=1, per_page=15, date=today(), type=-1,
                                                 domain="", user="", qid="", max_subj=0),
                                            ["domain", "user", "qid"],
                                            {"domain": "*", "user": "*", "qid": ""}),
        ("/quarantine", "get_status"): (dict(id="99010100000000AA", qid="99010100000000AA-001"),
                                        ["id", "qid"], {}),
        ("/quarantine", "unleash"): (dict(id="99010100000000AA", qid="99010100000000AA-001"),
                                     ["id", "qid"], {}),
        ("/quarantine", "download"): (dict(qid="99010100000000AA-001"), ["qid"], {}),
        ("/history", "get_history"): (dict(page=1, per_page=15, date=today(), type=-1,
                                           domain="", user="", ssid="", max_subj=0),
                                      ["domain", "user", "ssid"],
                                      {"domain": "*", "user": "*", "ssid": ""}),
        ("/history", "get_log"): (dict(id="99010100000000AA"), ["id"], {}),
    }

    def test_hostile_parameters(self):
        A, E, I = "/accounts", "/emaillist", "/iplist"
        self.ok(A, "add_user", domain="keep.test", user="u")
        self.ok(E, "add_email", is_good=True, email="stays@list.test", reason="", expire="")
        self.ok(I, "add_ip", is_good=True, ip="192.0.2.1", ip_from="192.0.2.1",
                ip_to="192.0.2.1", reason="", expire="")
        accounts = self.folders()
        routing = open(os.path.join(self.home, "routing.xml")).read()
        emails = set(self.psql("SELECT id FROM email_list").split())
        ips = set(self.psql("SELECT id FROM ip_list").split())
        self.assertTrue(emails and ips)
        refused = 0
        for (path, method), (base, names, literal) in self.FUNCTIONS.items():
            for name in names:
                payloads = list(self.PAYLOADS)
                if method in ("delete_domains", "rename_domain"):
                    payloads.append("[Default]")
                for payload in payloads:
                    params = dict(base, sid=self.sid)
                    params[name] = [payload] if isinstance(base[name], list) else payload
                    where = (path, method, name, payload[:40])
                    try:
                        answer = getattr(self.proxy(path), method)(params)
                    except xmlrpc.client.Fault:
                        refused += 1
                        continue
                    if answer.get("res") == "error":
                        refused += 1
                        continue
                    allowed = literal.get(name)
                    self.assertTrue(allowed == "*" or (allowed == "" and payload == ""),
                                    (where, str(answer)[:200]))
                    self.assertEqual(answer.get("res"), "ok", where)
        self.assertGreater(refused, 0)
        self.assertEqual(tree(self.outside), self.outside_tree)
        self.assertEqual(self.folders(), accounts)
        self.assertEqual(open(os.path.join(self.home, "routing.xml")).read(), routing)
        self.assertTrue(os.path.isdir(os.path.join(self.acc, "[Default]")))
        self.assertLessEqual(emails, set(self.psql("SELECT id FROM email_list").split()))
        self.assertLessEqual(ips, set(self.psql("SELECT id FROM ip_list").split()))
        self.ok(A, "delete_domains", domains=["keep.test"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
