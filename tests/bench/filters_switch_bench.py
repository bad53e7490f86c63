#!/usr/bin/python3
"""Mail through a gateway with 20 active filters, once undisturbed and once
while an administration client switches one filter every second, in the same
run; then the time of one regeneration of 100 filters. Prints figures; never
fails on a speed.

Usage: filters_switch_bench.py BUILD_DIR
Counts from the environment: CV_BENCH_MSGS (1000 per phase).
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
import xmlrpc.client

BIN = os.path.abspath(os.path.join(sys.argv[1], "bin"))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "bench-Pw-2026-x"
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
SOURCE = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
MSGS = int(os.environ.get("CV_BENCH_MSGS", "1000"))

FILTER = ('<filter cat_id="smtp" id="bench_q" name="Bench"><description>d</description>'
          '<params><param id="v" type="string" label="V" default="x"/></params><events>'
          "<on_command><![CDATA[\n$bench_v = trim(<<<'CV_PARAM_END'\n{v}\nCV_PARAM_END\n);\n"
          "]]></on_command></events></filter>")


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_port(port):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("nothing listens on %d" % port)


def probe(port, stop, latencies):
    """SMTP dialogues, timing every reply."""
    while not stop.is_set():
        with socket.create_connection(("127.0.0.1", port), 10) as s:
            f = s.makefile("rwb")

            def reply():
                while True:
                    line = f.readline()
                    if len(line) < 4 or line[3:4] != b"-":
                        return
            start = time.perf_counter()
            reply()
            latencies.append(time.perf_counter() - start)
            for cmd in (b"EHLO probe.example", b"MAIL FROM:<p@bench.example>",
                        b"RCPT TO:<s@bench.example>", b"RSET", b"QUIT"):
                start = time.perf_counter()
                f.write(cmd + b"\r\n")
                f.flush()
                reply()
                latencies.append(time.perf_counter() - start)


def phase(port, switcher):
    stop = threading.Event()
    latencies = []
    prober = threading.Thread(target=probe, args=(port, stop, latencies))
    prober.start()
    side = threading.Thread(target=switcher, args=(stop,)) if switcher else None
    if side:
        side.start()
    start = time.perf_counter()
    subprocess.run([SOURCE, "-s", "10", "-d", "-m", str(MSGS), "-l", "2048", "-M",
                    "bench.example", "-f", "probe@bench.example", "-t", "sink@bench.example",
                    "127.0.0.1:%d" % port], check=True, stdout=subprocess.DEVNULL, timeout=600)
    took = time.perf_counter() - start
    stop.set()
    prober.join()
    if side:
        side.join()
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99)] * 1000 if latencies else float("nan")
    return MSGS / took, p99


def main():
    work = tempfile.mkdtemp(prefix="cv-switch-bench.")
    home = os.path.join(work, "home") + "/"
    gui, smtp, sink_port = free_ports(3)
    procs = []
    try:
        procs.append(subprocess.Popen([SINK, "-u", "nobody", "127.0.0.1:%d" % sink_port, "1024"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(sink_port)
        subprocess.run([os.path.join(ROOT, "scripts/prepare-home.sh"), BIN, home], check=True,
                       stdout=subprocess.DEVNULL)
        cfg = os.path.join(home, "cv_config.xml")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/direct_listener_config.py"),
                        cfg, str(smtp), str(sink_port)], check=True)
        text = open(cfg, encoding="utf-8").read()
        text = re.sub(r'listen_port="\d+"', 'listen_port="%d"' % gui, text, count=1)
        text = re.sub(r'max_per_session="\d+"', 'max_per_session="0"', text)
        open(cfg, "w", encoding="utf-8").write(text)
        env = dict(os.environ, CORVANE_HOME=home, CORVANE_ADMIN_PASSWORD=PASSWORD)
        procs.append(subprocess.Popen([os.path.join(BIN, "cvsrv4")], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(gui)
        wait_port(smtp)
        sid = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/control" % gui).login(
            {"username": "admin", "password": PASSWORD, "sid": "x"})["sid"]

        def call(method, **params):
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/filters" % gui)
            return getattr(proxy, method)(dict(params, sid=sid))
        call("set_repo_filter", data=FILTER)
        for _ in range(20):
            call("add_filter", cid="smtp", fid="bench_q")
        call("rebuild_filters")

        def switcher(stop):
            n = 0
            while not stop.wait(1.0):
                flags = [True] * 20
                flags[0] = n % 2 == 1
                call("set_filter_list", fnums=list(range(20)), active=flags)
                n += 1
        rate_a, p99_a = phase(smtp, None)
        rate_b, p99_b = phase(smtp, switcher)
        for _ in range(80):
            call("add_filter", cid="smtp", fid="bench_q")
        times = []
        for _ in range(5):
            start = time.perf_counter()
            call("rebuild_filters")
            times.append((time.perf_counter() - start) * 1000)
        times.sort()
        print("Mail with 20 active filters, smtp-source -s 10 -d, 2 KB, %d messages per phase" % MSGS)
        print("  machine: %d cores, load average %s" % (os.cpu_count(),
                                                         open("/proc/loadavg").read().split()[:3]))
        print("  undisturbed:            %.1f msg/s, p99 reply %.2f ms" % (rate_a, p99_a))
        print("  switching every second: %.1f msg/s, p99 reply %.2f ms" % (rate_b, p99_b))
        print("  ratio %.3f (goal >= 0.95), p99 difference %+.2f ms (goal <= 5)"
              % (rate_b / rate_a, p99_b - p99_a))
        print("  one regeneration of 100 filters (rebuild_filters, median of 5): %.1f ms (goal < 50)"
              % times[2])
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
