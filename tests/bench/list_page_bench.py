#!/usr/bin/python3
"""What a page of the e-mail list costs the control panel: one gateway with
its managed PostgreSQL, the e-mail list filled with 100,000 entries, and
"/emaillist" `get_list` asked for a page of 15 rows sorted by address,
without and with a substring filter. The same two statements (count and
rows) then run in one psql session with \\timing, in the same run.

Prints the median time per page of each side and their ratio (goal: at most
1.5 times psql's time and under 50 ms per page). Never fails on a speed.

Usage: list_page_bench.py BUILD_DIR
Counts from the environment: CV_BENCH_LIST_ROWS (100000), CV_BENCH_PAGES (50).
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
import xmlrpc.client

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "bench-Pw-27"
ROWS = int(os.environ.get("CV_BENCH_LIST_ROWS", "100000"))
PAGES = int(os.environ.get("CV_BENCH_PAGES", "50"))
FILTER = "ser12"


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_until(pred, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return False


def statements(with_filter):
    """The count and the rows as the gateway sends them, values filled in."""
    now = time.strftime("%Y-%m-%d %H:%M:%S")
    where = "WHERE is_good = true AND expire > '%s'" % now
    if with_filter:
        where += " AND email LIKE '%%%s%%' ESCAPE '\\'" % FILTER
    return ["SELECT COUNT(id) FROM email_list " + where + ";",
            "SELECT id, email, reason, to_char(expire, 'YYYY-MM-DD HH24:MI:SS') FROM email_list "
            + where + " ORDER BY lower(email) ASC, id ASC LIMIT 15 OFFSET 0;"]


def main():
    warnings.simplefilter("ignore", ResourceWarning)
    bin_dir = os.path.join(os.path.abspath(sys.argv[1]), "bin")
    psql_bin = os.path.join(subprocess.run(["pg_config", "--bindir"], stdout=subprocess.PIPE,
                                           text=True).stdout.strip(), "psql")
    work = tempfile.mkdtemp(prefix="cv-list-page-bench.")
    os.chmod(work, 0o755)
    home = os.path.join(work, "home") + "/"
    gui_port, smtp_port, sink_port = free_ports(3)
    gateway = None
    try:
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), bin_dir, home],
                       check=True, stdout=subprocess.DEVNULL)
        cfg = os.path.join(home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(smtp_port), str(sink_port)], check=True)
        text = open(cfg, encoding="utf-8").read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % gui_port, text, count=1)
        text = text.replace('<db_engine start="0"', '<db_engine start="1"', 1)
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(text)
        env = dict(os.environ, CORVANE_HOME=home, CORVANE_ADMIN_PASSWORD=PASSWORD)
        gateway = subprocess.Popen([os.path.join(bin_dir, "cvsrv4")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        psql = [psql_bin, "-X", "-q", "-At", "-h", os.path.join(home, "pgsql"), "-U", "postgres",
                "-d", "corvane"]

        def sql(text):
            return subprocess.run(psql + ["-c", text], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        if not wait_until(lambda: sql("SELECT 1 FROM email_list LIMIT 1").returncode == 0, 120):
            print("list_page_bench: the database did not come up", file=sys.stderr)
            return 1
        sql("INSERT INTO email_list (email, \"domain\", \"user\", is_good, reason) "
            "SELECT 'user' || i || '@d' || (i %% 100) || '.test', 'd' || (i %% 100) || '.test', "
            "'user' || i, true, 'bench' FROM generate_series(1, %d) AS i; ANALYZE email_list;"
            % ROWS)
        rows = sql("SELECT COUNT(*) FROM email_list").stdout.strip()
        server = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/emaillist" % gui_port)
        control = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/control" % gui_port)
        sid = control.login({"username": "admin", "password": PASSWORD, "sid": "x"})["sid"]

        def page(flt):
            return server.get_list({"sid": sid, "is_good": True, "page": 1, "per_page": 15,
                                    "sort_by": "email", "sort_order": "asc", "filter": flt})
        print("E-mail list page figures: %s rows, %d pages per case, medians" % (rows, PAGES))
        print("machine: %d cores, load average %s" % (os.cpu_count(),
                                                      " ".join(open("/proc/loadavg").read()
                                                               .split()[:3])))
        for label, flt in (("sorted by address", ""), ("sorted, filter '%s'" % FILTER, FILTER)):
            answer = page(flt)
            assert answer.get("res") == "ok" and "data" in answer, answer
            times = []
            for _ in range(PAGES):
                begin = time.perf_counter()
                page(flt)
                times.append((time.perf_counter() - begin) * 1000)
            script = "\\timing on\n" + "\n".join(statements(bool(flt)) * (PAGES + 1))
            out = subprocess.run(psql + ["-f", "-"], input=script, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout
            stamps = [float(t) for t in re.findall(r"^Time: ([0-9.]+) ms", out, re.M)]
            # Count and rows make one page; the first page warms the cache.
            pairs = [a + b for a, b in zip(stamps[2::2], stamps[3::2])]
            ours, theirs = statistics.median(times), statistics.median(pairs)
            print("  %-28s get_list %7.2f ms  psql %7.2f ms  ratio %.2f  (found %d)"
                  % (label, ours, theirs, ours / theirs, answer["found"]))
        print("  (goal: ratio at most 1.5 and under 50 ms per page; get_list includes the "
              "HTTP round trip)")
        return 0
    finally:
        if gateway:
            gateway.terminate()
            try:
                gateway.wait(30)
            except subprocess.TimeoutExpired:
                gateway.kill()
                gateway.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
