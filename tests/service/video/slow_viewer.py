#!/usr/bin/python3
"""A viewer that reads slowly: a WebSocket client whose receive buffer is
small and who reads nothing for a while, then everything.

usage: slow_viewer.py PORT PATH ORIGIN PAUSE_S READ_S
Prints one line per message: "text ..." or "binary HEX" (the first 160
bytes of a binary message)."""
import base64
import os
import socket
import sys
import time

port, path, origin, pause, read_for = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', int(port)))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n').encode())
data = b''
while b'\r\n\r\n' not in data:
    data += s.recv(4096)
head, data = data.split(b'\r\n\r\n', 1)
if b' 101 ' not in head.split(b'\r\n')[0]:
    sys.exit('not upgraded: ' + head.decode(errors='replace'))
print('ready', flush=True)
time.sleep(pause)
s.settimeout(0.2)
end = time.time() + read_for
while time.time() < end:
    try:
        chunk = s.recv(1 << 20)
    except socket.timeout:
        continue
    if not chunk:
        break
    data += chunk
    while len(data) >= 2:
        opcode, length, at = data[0] & 0x0F, data[1] & 0x7F, 2
        if length == 126:
            if len(data) < 4:
                break
            length, at = int.from_bytes(data[2:4], 'big'), 4
        elif length == 127:
            if len(data) < 10:
                break
            length, at = int.from_bytes(data[2:10], 'big'), 10
        if len(data) < at + length:
            break
        body, data = data[at:at + length], data[at + length:]
        if opcode == 1:
            print('text', body.decode(), flush=True)
        elif opcode == 2:
            print('binary', body[:160].hex(), flush=True)
