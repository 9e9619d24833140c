#!/usr/bin/python3
"""WS-Discovery on a LAN of two network namespaces this test makes, joined
by a veth pair on 192.0.2.0/24 (documentation addresses, nothing else):
ptzd's box at 192.0.2.1/25, its neighbours at 192.0.2.2 to .7 and, beyond
a router, 192.0.2.129 (another /25, off-link for the box). ptzd answers
Probes sent to the group and to its own address, only from neighbours,
and never more than its budget of answers a second.

PTZD, DORVA_MODULE and PTZD_LAUNCHER as for the node tests. Exits 77
(skipped) where network namespaces cannot be made (root and iproute2)."""

import ctypes
import math
import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import ptzd as ptzd_process

SKIP = 77
BOX, NEIGHBOUR, FAR = "192.0.2.1", "192.0.2.2", "192.0.2.129"
NEIGHBOURS = [f"192.0.2.{n}" for n in range(2, 8)]
GROUP, PORT = "239.255.255.250", 3702
PER_SOURCE, IN_ALL = 10, 50  # answers a second, as ptzd promises
suffix = str(os.getpid())
box, lan = "ptzd-box-" + suffix, "ptzd-lan-" + suffix


def ip(*args, namespace=None):
    command = (["ip", "netns", "exec", namespace] if namespace else []) + ["ip", *args]
    subprocess.run(command, check=True, capture_output=True)


def make_lan():
    if os.geteuid() != 0 or subprocess.run(["ip", "netns", "add", box], capture_output=True).returncode != 0:
        print("SKIP: cannot make network namespaces here (ip netns needs root and iproute2)")
        sys.exit(SKIP)
    ip("netns", "add", lan)
    ip("link", "add", "vbox" + suffix, "type", "veth", "peer", "name", "vlan" + suffix)
    ip("link", "set", "vbox" + suffix, "netns", box)
    ip("link", "set", "vlan" + suffix, "netns", lan)
    for namespace, device, addresses, routes in (
            (box, "vbox" + suffix, [BOX + "/25"], [["192.0.2.128/25", "via", NEIGHBOUR]]),
            (lan, "vlan" + suffix, [a + "/25" for a in NEIGHBOURS] + [FAR + "/25"], [])):
        ip("link", "set", "lo", "up", namespace=namespace)
        for address in addresses:
            ip("addr", "add", address, "dev", device, namespace=namespace)
        ip("link", "set", device, "up", "multicast", "on", namespace=namespace)
        ip("route", "add", "224.0.0.0/4", "dev", device, namespace=namespace)
        for route in routes:
            ip("route", "add", *route, namespace=namespace)


def remove_lan():
    for namespace in (box, lan):
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


def enter(namespace):
    """This thread, and the sockets it makes from now on, into namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def start_ptzd(folder):
    config = os.path.join(folder, "ptzd.toml")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(f'listen = "{BOX}:8080"\n'
                f'[line]\nport = "virtual"\nmodule = "{os.environ["DORVA_MODULE"]}"\n'
                '[[camera]]\naddress = 3\n'
                '[[user]]\nname = "operator"\npassword = "change me"\n')
    return ptzd_process.start(config, (BOX, 8080), wrap=["ip", "netns", "exec", box], tries=1000)


def probe():
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
            'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header>'
            f'<w:MessageID>urn:uuid:{uuid.uuid4()}</w:MessageID>'
            '<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
            '<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>'
            '<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>').encode()


def client(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    return s


def answers(sockets, seconds):
    """The answers each socket hears until seconds pass without any."""
    heard = {s: [] for s in sockets}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for s in sockets:
            s.settimeout(0.02)
            try:
                heard[s].append(s.recv(65536))
                deadline = time.monotonic() + seconds
            except socket.timeout:
                pass
    return heard


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f" ({detail})" if detail else ""))
    return ok


def group_listener():
    """A socket that hears what is multicast to the group on the LAN."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(NEIGHBOUR))
    return s


def wait_for_hello(group):
    """Discovery starts after the listener: its Hello says it is up."""
    group.settimeout(30)
    while b"/discovery/Hello" not in group.recv(65536):
        pass


def run():
    results = []
    one = client(NEIGHBOUR)
    request = probe()
    one.sendto(request, (GROUP, PORT))
    heard = answers([one], 1.0)[one]
    results.append(check("a neighbour's multicast Probe is answered", len(heard) == 1))
    if heard:
        results.append(check("its XAddr is the listen address",
                             f"<d:XAddrs>http://{BOX}:8080/onvif/device_service</d:XAddrs>".encode() in heard[0]))
        print(f"     Probe {len(request)} bytes, ProbeMatches {len(heard[0])} bytes "
              f"(x{len(heard[0]) / len(request):.1f})")
    one.sendto(probe(), (BOX, PORT))
    results.append(check("a Probe to the box's own address is answered", len(answers([one], 1.0)[one]) == 1))

    far = client(FAR)
    far.sendto(probe(), (GROUP, PORT))
    far.sendto(probe(), (BOX, PORT))
    results.append(check("a source beyond a router is not answered", answers([far], 1.0)[far] == []))
    time.sleep(1.1)  # a fresh budget

    # A flood from one neighbour, then from all of them.
    start = time.monotonic()
    for _ in range(100):
        one.sendto(probe(), (GROUP, PORT))
    count = len(answers([one], 0.5)[one])
    windows = math.ceil(time.monotonic() - start) + 1
    results.append(check("one source gets at most its share", count <= PER_SOURCE * windows,
                         f"{count} answers to 100 Probes over at most {windows} budget windows"))
    time.sleep(1.1)
    many = [client(source) for source in NEIGHBOURS]
    start = time.monotonic()
    for _ in range(30):
        for s in many:
            s.sendto(probe(), (GROUP, PORT))
    heard = answers(many, 0.5)
    windows = math.ceil(time.monotonic() - start) + 1
    total = sum(len(h) for h in heard.values())
    results.append(check("all sources together get at most the total", total <= IN_ALL * windows,
                         f"{total} answers to {30 * len(many)} Probes over at most {windows} budget windows"))
    results.append(check("and each source its share", all(len(h) <= PER_SOURCE * windows for h in heard.values())))
    results.append(check("but some are answered", total > 0))
    return all(results)


def main():
    make_lan()
    folder = tempfile.mkdtemp(prefix="ptzd-discovery-")
    ptzd = None
    try:
        enter(lan)
        group = group_listener()
        ptzd = start_ptzd(folder)
        wait_for_hello(group)
        ok = run()
    finally:
        if ptzd:
            ptzd.terminate()
            ptzd.wait(timeout=30)
        remove_lan()
        subprocess.run(["rm", "-rf", folder])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
