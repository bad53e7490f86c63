"""A stand-in update server on 127.0.0.1 (free port, printed first).

Modes: "newer" answers every POST with a newer version, "old" with an older
one, "missing" with 404, "silent" accepts and never answers. Each request's
body is appended to the file named by the second argument.
"""
import http.server
import sys
import threading
import time

MODE = sys.argv[1]
BODIES = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(BODIES, "ab") as out:
            out.write(self.path.encode() + b" " + body + b"\n")
        if MODE == "silent":
            time.sleep(60)
            return
        if MODE == "missing":
            self.send_error(404)
            return
        version = "99.0.1" if MODE == "newer" else "0.9"
        reply = ('<reply><service date="2026-11-30">%s</service></reply>' % version).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()  # ends when the test closes our input
