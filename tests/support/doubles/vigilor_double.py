#!/usr/bin/python3
"""A stand-in for the Vigilor Bayesian service, speaking its line protocol on
a free port of 127.0.0.1 (printed on the first line of output).

Modes: "ok" answers every step (a scan gets a multi-line reply with "Overall
prob: 87.5%"); "silent" accepts connections and never writes; "garbage"
answers the message with a reply that holds no probability. Every line
received is appended to the record file (the second argument)."""
import socket
import sys
import threading

MODE, RECORD = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()


def record(line):
    with LOCK, open(RECORD, "ab") as out:
        out.write(line + b"\n")


def serve(conn):
    with conn:
        conn.settimeout(30)
        if MODE == "silent":
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            return
        reader = conn.makefile("rb")
        conn.sendall(b"220 Vigilor ready\r\n")
        training = False
        for raw in reader:
            line = raw.rstrip(b"\r\n")
            record(line)
            if line.startswith(b"RCPT TO:"):
                training = True
            if line != b"DATA":
                conn.sendall(b"250 OK\r\n")
                continue
            conn.sendall(b"354 Send the message\r\n")
            for data in reader:
                data = data.rstrip(b"\r\n")
                record(data)
                if data == b".":
                    break
            if training:
                conn.sendall(b"250 Message learned\r\n")
            elif MODE == "garbage":
                conn.sendall(b"250-Nothing to see\r\n250 Done\r\n")
            else:
                conn.sendall(b"250-Probability table\r\n250-Overall prob: 87.5%\r\n250 OK\r\n")
            return


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
