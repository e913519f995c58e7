"""A DNS responder for the end-to-end tests: answers every A query (any name)
with the IPv4 address the query came from, and every other query with an
empty answer, so a test can see from which side its lookups arrive. Listens
on UDP port 53 of every address of its namespace."""
import socket
import struct

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", 53))
print("listening", flush=True)
while True:
    query, (addr, port) = sock.recvfrom(4096)
    if len(query) < 12:
        continue
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    end = 12  # the first question: labels, then type and class
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5
    if qdcount != 1 or end > len(query):
        continue
    question = query[12:end]
    qtype = struct.unpack("!H", question[-4:-2])[0]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton(addr)
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, 1 if answers else 0, 0, 0)
    sock.sendto(header + question + answers, (addr, port))
