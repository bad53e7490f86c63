#!/usr/bin/python3
"""A stand-in for the Message Sniffer server's XCI port on a free port of
127.0.0.1 (printed on the first line of output). One request per connection,
read up to "</snf>", answered with one line.

Modes: "ok" answers scans with code 52 (a spam rule group) and address
tests with 63 for 192.0.2.66, else 0; "silent" never answers. Requests are
appended to the record file (the second argument)."""
import re
import socket
import sys
import threading

MODE, RECORD = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()


def serve(conn):
    with conn:
        conn.settimeout(30)
        request = b""
        try:
            while b"</snf>" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            with LOCK, open(RECORD, "ab") as out:
                out.write(request + b"\n")
            if MODE == "silent":
                while conn.recv(4096):
                    pass
                return
            if b"<scanner>" in request:
                reply = b"<snf><xci><scanner><result code='52'/></scanner></xci></snf>\n"
            else:
                ip = re.search(rb"ip='([^']*)'", request)
                code = b"63" if ip and ip.group(1) == b"192.0.2.66" else b"0"
                reply = b"<snf><xci><gbudb><result code='" + code + b"'/></gbudb></xci></snf>\n"
            conn.sendall(reply)
        except OSError:
            pass


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
