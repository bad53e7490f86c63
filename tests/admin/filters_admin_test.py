#!/usr/bin/python3
"""The "/filters" functions of the real cvsrv4 with the shipped repository and
catalogue, spoken to with Python's own XML-RPC client; SMTP sessions through
a direct listener to smtp-sink show that changes reach live mail.

Usage: filters_admin_test.py BIN_DIR

One smtp-sink and one gateway serve every case; cases run in name order and
each leaves the filter list empty.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import xml.etree.ElementTree as ET
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import admin_server_test as base  # noqa: E402  (takes BIN_DIR from argv)

# Tags the editor's fragments are made of; anything else came from a text.
FRAGMENT_TAGS = {"table", "tr", "td", "div", "a", "select", "option", "pre", "span", "b"}


def greet_filter(fid, name, reply, cat="smtp"):
    return ('<filter cat_id="%s" id="%s" name="%s"><description>Test reply</description>'
            '<params><param id="reply" type="string" label="Reply" default="%s"/>'
            '<param id="n" type="integer" label="Count" default="5"/></params>'
            "<events><on_connect><![CDATA[\n$t_reply = trim(<<<'CV_PARAM_END'\n{reply}\n"
            "CV_PARAM_END\n);\ncv_reject($t_reply);\n]]></on_connect></events></filter>"
            % (cat, fid, name, reply))


def quiet_filter(fid, name, event="on_command"):
    return ('<filter cat_id="smtp" id="%s" name="%s"><description>&lt;img src=x&gt;</description>'
            '<params><param label="&lt;i&gt;Section&lt;/i&gt;"/>'
            '<param id="v" type="string" label="&lt;b&gt;Value&lt;/b&gt;" default="&lt;u&gt;x"/>'
            '<param id="s" type="select" label="Sel" options="a=&lt;s&gt;A|b=B" default="a"/>'
            '</params><events><%s><![CDATA[\n$t_%s = 1;\n]]></%s></events></filter>'
            % (fid, name, event, fid, event))


class FiltersAdminTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.work = tempfile.mkdtemp(prefix="cv-filters-test.")
        cls.home = os.path.join(cls.work, "home") + "/"
        cls.gui_port, cls.smtp_port, cls.sink_port = base.free_ports(3)
        cls.sink = subprocess.Popen([base.SINK, "-u", "nobody", "127.0.0.1:%d" % cls.sink_port,
                                     "64"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert base.wait_port(cls.sink_port), "smtp-sink did not start"
        subprocess.run([os.path.join(base.ROOT, "scripts/prepare-home.sh"), base.BIN, cls.home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(cls.home, "cv_config.xml")
        subprocess.run([sys.executable,
                        os.path.join(base.ROOT, "tests/bench/direct_listener_config.py"), cfg,
                        str(cls.smtp_port), str(cls.sink_port)], check=True)
        text = open(cfg, encoding="utf-8").read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % cls.gui_port, text, count=1)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        env = dict(os.environ, CORVANE_HOME=cls.home, CORVANE_ADMIN_PASSWORD=base.PASSWORD)
        cls.gateway = subprocess.Popen([os.path.join(base.BIN, "cvsrv4")], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert base.wait_port(cls.gui_port), "the administration server did not start"
        assert base.wait_port(cls.smtp_port), "the listener did not start"
        cls.sid = cls.login()
        cls.clear_list()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.kill()
        stderr = cls.gateway.communicate()[1].decode("latin-1")
        cls.sink.kill()
        cls.sink.wait()
        shutil.rmtree(cls.work, ignore_errors=True)
        # A sanitizer report ends up on the service's standard error.
        assert "Sanitizer" not in stderr and "data race" not in stderr, stderr[-4000:]

    # --- helpers ---------------------------------------------------------------
    @classmethod
    def login(cls):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/control" % cls.gui_port)
        answer = proxy.login({"username": "admin", "password": base.PASSWORD, "sid": "x"})
        assert answer["res"] == "ok", answer
        return answer["sid"]

    @classmethod
    def fcall(cls, method, sid=None, **params):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/filters" % cls.gui_port,
                                          allow_none=True)
        return getattr(proxy, method)(dict(params, sid=sid or cls.sid))

    def ok(self, method, **params):
        answer = self.fcall(method, **params)
        self.assertEqual(answer.get("res"), "ok", (method, answer))
        return answer

    @classmethod
    def clear_list(cls):
        count = len(cls.fcall("get_filters")["fids"])
        cls.fcall("del_filters", filters=list(range(count)))

    def data(self, name):
        return os.path.join(self.home, "data", name)

    def filters_xml(self):
        return ET.parse(self.data("filters.xml")).getroot()

    def greeting(self):
        with socket.create_connection(("127.0.0.1", self.smtp_port), 10) as s:
            s.settimeout(10)
            text = b""
            while b"\r\n" not in text:
                chunk = s.recv(4096)
                if not chunk:
                    break
                text += chunk
            return text.decode("latin-1").split("\r\n")[0]

    def wait_greeting(self, prefix, seconds):
        last = []

        def check():
            try:
                last[:] = [self.greeting()]
            except OSError as e:  # a loaded machine: try again within the bound
                last[:] = [repr(e)]
            return last[0].startswith(prefix)
        self.assertTrue(base.wait_until(check, seconds), (prefix, last))

    def php_log(self):
        text = ""
        for folder, _, files in os.walk(os.path.join(self.home, "logs")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    text += f.read().decode("latin-1")
        return text

    def index_of(self, fid):
        return self.fcall("get_filters")["fids"].index(fid)

    # --- cases -----------------------------------------------------------------
    def test_1_import_add_switch_reaches_live_mail(self):
        self.assertEqual(self.fcall("set_repo_filter", data=greet_filter("t_greet", "Greet",
                                                                          "554 5.7.1 first"))["res"],
                         "ok")
        repo = self.ok("get_repo_filters", cid="smtp")
        self.assertTrue(repo["custom"][repo["fids"].index("t_greet")])
        saved = time.time()
        added = self.ok("add_filter", cid="smtp", fid="t_greet")
        self.assertEqual((added["name"], added["copyid"]), ("Greet", 0))
        self.wait_greeting("554 5.7.1 first", 5.0)
        self.assertLess(time.time() - saved, 5.5)
        index = self.index_of("t_greet")
        html = self.ok("set_filter_param", filter_index=index, cid="smtp", fid="t_greet",
                       param_index=0, value="554 5.7.1 second")["html"]
        self.assertEqual(html, '<div class="editTxt" id="p0">554 5.7.1 second</div>')
        self.wait_greeting("554 5.7.1 second", 5.0)
        # An integer parameter keeps its value when given no integer.
        self.assertEqual(self.fcall("set_filter_param", filter_index=index, cid="smtp",
                                    fid="t_greet", param_index=1, value="12a"),
                         {"res": "error", "msg": "The integer value is required"})
        self.assertEqual(self.ok("get_filter_param", filter_index=index, cid="smtp",
                                 fid="t_greet", param_index=1)["value"], "5")
        self.assertEqual(self.fcall("get_filter_param", filter_index=9, cid="smtp",
                                    fid="t_greet", param_index=1)["msg"],
                         "The filter index out of range: 9/1")
        # Switched off: the server's own greeting again.
        self.fcall("set_filter_list", fnums=[index], active=[False])
        self.wait_greeting("220", 5.0)
        # Three instances: no copy id, then 1 and 2.
        self.ok("add_filter", cid="smtp", fid="t_greet")
        self.ok("add_filter", cid="smtp", fid="t_greet")
        listed = self.fcall("get_filters")
        self.assertEqual(listed["copyids"], [0, 1, 2])
        self.assertEqual(listed["names"], ["Greet", "Greet Copy", "Greet Copy Copy"])
        self.assertEqual(self.fcall("add_filter", cid="smtp", fid="nothing"),
                         {"res": "error", "msg": "Can't find filter smtp:nothing"})
        self.clear_list()

    def test_2_texts_from_files_never_become_markup(self):
        name = "<script>alert(1)</script>"
        self.ok("set_repo_filter", data=quiet_filter("t_xss", name.replace("<", "&lt;")
                                                     .replace(">", "&gt;")))
        self.ok("add_filter", cid="smtp", fid="t_xss")
        escaped = "&lt;script&gt;alert(1)&lt;/script&gt;"
        selected = self.ok("select_filter", index=0, simple=False)
        self.assertEqual(selected["name"], escaped)
        info = self.ok("get_filter_info", cid="smtp", fid="t_xss", index=0, simple=False)
        self.assertEqual(info["name"], escaped)
        self.assertEqual(self.ok("get_repo_filter", cid="smtp", fid="t_xss",
                                 get_source=False)["name"], escaped)
        self.assertEqual(self.fcall("get_filters")["names"], [name])  # native list: raw
        # Who the filter applies to, from the accounts folder's marker files.
        self.assertEqual((selected["sndr_applyto"], selected["senders"], selected["recipients"]),
                         ("all", "none", "none"))
        acc = self.data("accounts")
        os.makedirs(os.path.join(acc, "example.org"))
        os.makedirs(os.path.join(acc, "example.net", "bob"))
        open(os.path.join(acc, "example.org", "smtp_t_xss.sndr"), "w").close()
        open(os.path.join(acc, "example.net", "bob", "smtp_t_xss.sndr"), "w").close()
        self.assertEqual(self.ok("select_filter", index=0, simple=False)["senders"],
                         "bob@example.net, *@example.org")
        open(os.path.join(acc, "smtp_t_xss.sndr"), "w").close()
        self.assertEqual(self.ok("select_filter", index=0, simple=False)["senders"], "All")
        shutil.rmtree(acc)
        # Listeners of one entry: dotted IPv4 and a port, or refused.
        for bad in ('<l ip="1.2.3" port="25"/>', '<l ip="127.0.0.1" port="0"/>',
                    '<l ip="127.0.0.1" port="25">'):
            self.assertEqual(self.fcall("set_listeners", index=0, listeners=bad)["res"], "error")
        self.assertEqual(self.fcall("set_listeners", index=0,
                                    listeners='<listener ip="0.0.0.0" port="2525"/>'), ())
        self.assertIn('port="2525"', self.ok("get_listeners", index=0)["filter_listeners"])
        self.assertEqual(self.ok("select_filter", index=0, simple=False)["listeners"],
                         " all IP:2525")
        answers = [selected, info]
        # A custom filter with markup in its texts.
        self.ok("add_custom_filter")
        self.ok("add_conditions", items='<i><item id="has_tag"/></i>')
        self.ok("add_actions", items='<i><item id="log"/></i>')
        self.ok("get_custom_filter_params", index=0, is_condition=False)
        self.ok("set_custom_filter_params", data='<action id="log"><params value="&lt;svg/onload=x&gt;"/></action>')
        answers.append(self.ok("get_item_desc", is_condition=False))
        self.ok("commit_custom_filter", name="Tagged", event="on_connect", cid="custom",
                fid="T1", description="<iframe>")
        answers.append(self.ok("select_filter", index=1, simple=False))
        answers.append(self.ok("render_filter", simple=True))
        for answer in answers:
            for key, value in answer.items():
                if isinstance(value, str):
                    tags = {t.lower() for t in re.findall(r"<\s*/?\s*([A-Za-z]+)", value)}
                    self.assertLessEqual(tags, FRAGMENT_TAGS, (key, value))
        self.assertIn("&lt;svg/onload=x&gt;", answers[2]["html"])
        self.assertEqual(answers[3]["description"], "&lt;iframe&gt;")
        self.clear_list()

    def test_3_commit_checks_in_order(self):
        self.ok("add_custom_filter")
        base_args = dict(name="Block 1", event="on_connect", cid="custom", fid="B1",
                         description="d")
        cases = [
            (dict(name="   "), "The 'Filter Name' can not be empty", None),
            (dict(name="A&B"), "The 'Filter Name' can't contain &", None),
            (dict(event="on_nothing"), "Unknown event 'on_nothing'", None),
            (dict(), "The filter must have at least one condition",
             ("add_conditions", '<i><item id="any"/><item id="body_test"/></i>')),
            (dict(), "The filter must have at least one action",
             ("add_actions", '<i><item id="disconnect"/></i>')),
            (dict(), "The condition 'message body text ...' is not allowed for selected event",
             None),
            (dict(event="on_message"),
             "The condition 'message body text ...' requires additional parameters", None),
        ]
        for change, message, then in cases:
            answer = self.fcall("commit_custom_filter", **dict(base_args, **change))
            self.assertEqual(answer["msg"], message, change)
            if "condition '" in message:
                self.assertEqual(answer["id"], "c1")
            if then:
                self.ok(then[0], items=then[1])
        self.assertEqual(self.fcall("add_conditions", items='<i><item id="any"/></i>')["msg"],
                         "The condition 'any session' can be used only once")
        self.assertEqual(self.fcall("add_actions", items='<i><item id="nope"/></i>')["msg"],
                         "Unknown action 'nope'")
        self.assertEqual(self.fcall("add_actions", items="<i>")["msg"][:12], "Invalid XML:")
        self.ok("del_filter_items", items='<i><item idx="1" t="c"/></i>')
        self.ok("commit_custom_filter", **base_args)
        self.ok("add_custom_filter")
        self.ok("add_conditions", items='<i><item id="any"/></i>')
        self.ok("add_actions", items='<i><item id="disconnect"/></i>')
        self.assertEqual(self.fcall("commit_custom_filter", **dict(base_args, name="Other"))["msg"],
                         "The filter 'Other' is already exist")
        self.assertEqual(self.fcall("commit_custom_filter", **dict(base_args, fid="../x"))["res"],
                         "error")
        self.assertEqual(len(self.fcall("get_filters")["fids"]), 1)
        self.clear_list()

    def make_custom(self, fid):
        self.ok("add_custom_filter")
        self.ok("add_conditions", items='<i><item id="var_test"/></i>')
        self.ok("get_custom_filter_params", index=0, is_condition=True)
        self.ok("set_custom_filter_params",
                data='<condition id="var_test" uid="../../etc/x"><params any="0">'
                     '<row var="a" subc="exists" value=""/><row var="b" subc="exists" value=""/>'
                     '</params></condition>')
        self.ok("add_actions", items='<i><item id="log"/></i>')
        self.ok("get_custom_filter_params", index=0, is_condition=False)
        self.ok("set_custom_filter_params", data='<action id="log"><params value="x"/></action>')
        self.ok("commit_custom_filter", name=fid, event="on_command", cid="custom", fid=fid,
                description="")

    def test_4_delete_entries_and_their_list_files(self):
        for fid in ("A", "B", "C", "D"):
            self.make_custom(fid)
        uids = [e.find("conditions/condition").get("uid") for e in self.filters_xml()]
        for uid in uids:
            self.assertRegex(uid, r"^c[0-9.]+$")  # the caller's uid was not taken
            open(self.data(uid + ".txt"), "w").write("a|exists|\r\nb|exists|")
        self.assertEqual(len(set(uids)), 4)
        self.ok("del_filters", filters=[1, 3])
        self.assertEqual(self.fcall("get_filters")["fids"], ["A", "C"])
        self.assertEqual([os.path.exists(self.data(u + ".txt")) for u in uids],
                         [True, False, True, False])
        copy = self.ok("copy_filter", fnum=0)
        self.assertEqual((copy["idx"], copy["name"], copy["copyid"]), (1, "A Copy", 1))
        new_uid = self.filters_xml()[1].find("conditions/condition").get("uid")
        self.assertNotEqual(new_uid, uids[0])
        self.assertTrue(os.path.exists(self.data(new_uid + ".txt")))
        self.assertEqual(self.fcall("copy_filter", fnum=7)["msg"], "Filter index out of bounds")
        self.assertEqual(self.fcall("rename_filter", index=0, name="x\r\n$y=1;")["res"], "error")
        self.assertEqual(self.fcall("set_applyto", cid="custom", fid="A", type="onclick",
                                    set="all", index=0)["res"], "error")
        self.assertEqual(self.fcall("set_applyto", cid="custom", fid="A", type="sndr",
                                    set="x');alert(1)//", index=0)["res"], "error")
        self.clear_list()

    def test_5_hand_edited_scripts(self):
        self.assertEqual(self.fcall("get_script", script="Bogus")["msg"],
                         "Invalid script name 'Bogus'")
        self.ok("set_script", script="ondisconnect", data="$a = 1;")
        self.ok("set_script", script="OnDisconnect", data="  $b = 2;\n")
        got = self.ok("get_script", script="OnDisconnect")
        self.assertEqual(got["data"], "<?\r\n$b = 2;\r\n?>")
        self.assertTrue(got["has_backup"])
        with open(self.data("on_disconnect.php.backup"), newline="") as f:
            self.assertEqual(f.read(), "<?\r\n$a = 1;\r\n?>")
        self.assertEqual(self.ok("restore_script", script="OnDisconnect")["data"],
                         "<?\r\n$a = 1;\r\n?>")
        self.ok("set_script", script="OnDisconnect", data="")
        self.assertFalse(os.path.exists(self.data("on_disconnect.php")))

    def test_6_switching_under_load_never_runs_half_scripts(self):
        for i in range(5):
            self.ok("set_repo_filter", data=quiet_filter("t_q%d" % i, "Q%d" % i, "on_connect"))
            self.ok("add_filter", cid="smtp", fid="t_q%d" % i)
        self.ok("rebuild_filters")
        stop = threading.Event()
        worst, errors, done = [0.0], [], [0]

        def sessions():
            while not stop.is_set():
                start = time.time()
                try:
                    line = self.greeting()
                except OSError as e:
                    errors.append(str(e))
                    continue
                worst[0] = max(worst[0], time.time() - start)
                if not line.startswith("220"):
                    errors.append(line)
                done[0] += 1
        workers = [threading.Thread(target=sessions) for _ in range(20)]
        for w in workers:
            w.start()
        try:
            for n in range(50):
                flags = [True] * 5
                flags[n % 5] = n % 2 == 0
                self.fcall("set_filter_list", fnums=list(range(5)), active=flags)
                if n % 10 == 9:
                    self.ok("rebuild_filters")
                time.sleep(0.02)
        finally:
            stop.set()
            for w in workers:
                w.join(30)
        self.assertEqual(errors, [])
        self.assertGreater(done[0], 50)
        if not base.sanitized():
            self.assertLess(worst[0], 3.0)  # a rebuild takes milliseconds, a wait on it seconds
        logs = self.php_log()
        self.assertNotRegex(logs, r"(?i)parse error|syntax error")
        self.clear_list()

    def test_7_two_logins_and_a_deleted_direct_edit(self):
        other = self.login()
        self.make_custom("E")
        self.make_custom("F")
        self.assertEqual(self.ok("select_filter", index=1, simple=False)["event"], "OnCommand")
        errors = []

        def busy(sid, calls):
            try:
                for _ in range(calls):
                    self.fcall("render_filter", sid=sid, simple=False)
                    self.fcall("get_filters", sid=sid)
                    self.fcall("toggle_condition_logic", sid=sid)
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(repr(e))
        threads = [threading.Thread(target=busy, args=(self.sid, 15)) for _ in range(3)]
        self.fcall("select_filter", sid=other, index=0, simple=False)
        threads.append(threading.Thread(target=busy, args=(other, 15)))
        for t in threads:
            t.start()
        self.fcall("move_filter", sid=other, fnum=0, up=False)
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        # The entry followed its move; then the other login deletes it.
        self.ok("render_filter", simple=True)
        index = self.index_of("F")
        self.fcall("del_filters", sid=other, filters=[index])
        self.assertEqual(self.fcall("toggle_condition_logic"),
                         {"res": "error", "msg": "The filter was changed meanwhile"})
        # An edited copy whose entry was deleted is not written over another.
        self.assertEqual(self.ok("edit_custom_filter", index=0)["event"], "OnCommand")
        self.make_custom("G")
        self.ok("edit_custom_filter", index=0)
        self.fcall("del_filters", sid=other, filters=[0])
        self.assertEqual(self.fcall("commit_custom_filter", name="E2", event="on_command",
                                    cid="custom", fid="E", description=""),
                         {"res": "error", "msg": "The filter was changed meanwhile"})
        self.assertEqual(self.fcall("get_filters")["fids"], ["G"])
        self.clear_list()


if __name__ == "__main__":
    unittest.main(verbosity=2)
