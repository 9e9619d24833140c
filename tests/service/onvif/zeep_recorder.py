#!/usr/bin/python3
"""What a recorder built on zeep needs beyond driving the cameras, against
ptzd as a process: capabilities that tell the truth (each claim walked and
called), events pushed to a consumer this test runs on loopback (each
Notify valid against the schemas), a consumer that stops answering losing
its subscription without holding up a stop, a consumer outside the allowed
networks refused, a PullMessages answered at its Timeout, the box's own
picture fetched with Digest by a client that rewrites hosts, the home
preset listed on a fresh box, a preset tour renamed, and the SOAP faults of
a Host the box does not know and of a service it does not offer.

The same environment as zeep_client.py; exits 77 (skipped) without zeep,
lxml, requests or the documents."""

import datetime
import http.server
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

import zeep_client as z  # skips by itself without zeep, lxml, socat or the documents

try:
    import requests
    from requests.auth import HTTPDigestAuth
except ImportError as missing:
    print(f"SKIP: {missing}: the recorder test needs python3-requests")
    sys.exit(z.SKIP)

from lxml import etree
from zeep.exceptions import Fault
from zeep.transports import Transport

from onvif_schemas import NS, answer_schema

JPEG = b"\xff\xd8\xff\xe0" + bytes(2000) + b"\xff\xd9"
EVENTS = "{http://www.onvif.org/ver10/events/wsdl}"


class Encoder(http.server.BaseHTTPRequestHandler):
    """The camera's encoder, on loopback: one picture."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(JPEG)))
        self.end_headers()
        self.wfile.write(JPEG)

    def log_message(self, *args):
        pass


class Consumer(http.server.BaseHTTPRequestHandler):
    """A recorder's notification consumer: keeps every Notify's body."""

    received = []
    lock = threading.Lock()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with Consumer.lock:
            Consumer.received.append((self.path, self.headers.get("Content-Type", ""), body))
        self.send_response(202)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Silent:
    """A consumer that takes connections and never answers: how many ptzd
    opened, and how many of them it has given up on (closed)."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.opened = 0
        self.closed = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with self.lock:
                self.opened += 1
            threading.Thread(target=self.hold, args=(connection,), daemon=True).start()

    def hold(self, connection):
        while True:
            try:
                if not connection.recv(4096):
                    break
            except OSError:
                break
        with self.lock:
            self.closed += 1


def notified(body):
    """The Notify element of a posted envelope, and its messages as
    (topic's last step, PropertyOperation, {data})."""
    envelope = etree.fromstring(body)
    notify = envelope.find("env:Body/wsnt:Notify", NS)
    assert notify is not None, body
    out = []
    for holder in notify.findall("wsnt:NotificationMessage", NS):
        topic = holder.findtext("wsnt:Topic", namespaces=NS).strip()
        message = holder.find("wsnt:Message/tt:Message", NS)
        data = {i.get("Name"): i.get("Value") for i in message.findall("tt:Data/tt:SimpleItem", NS)}
        out.append((topic.rsplit("/", 1)[-1], message.get("PropertyOperation"), data))
    return notify, out


def main():
    folder = tempfile.mkdtemp(prefix="ptzd-recorder-")
    encoder = serve(Encoder)
    consumer = serve(Consumer)
    silent = Silent()
    ptzd, line, port = z.start_ptzd(
        folder,
        camera=f'home_preset = 1\nsnapshot_uri = "http://127.0.0.1:{encoder.server_address[1]}/snap.jpg"\n',
        onvif='notify_networks = ["127.0.0.0/8", "::1"]\n')
    log = []
    threading.Thread(target=lambda: log.extend(l.decode(errors="replace") for l in ptzd.stderr), daemon=True).start()
    try:
        run(port, line, consumer.server_address[1], silent, log)
    finally:
        ptzd.terminate()
        ptzd.wait(timeout=30)
        line.socat.terminate()
        encoder.shutdown()
        consumer.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
    print("zeep recorder: every step passed")


def run(port, line, consumer_port, silent, log):
    capture = z.Capture()
    recorder = z.Recorder(port, capture)
    client, token, manager = recorder.client, recorder.token, recorder.manager
    base, capabilities = recorder.base, recorder.capabilities
    device, media, ptz, events = recorder.device, recorder.media, recorder.ptz, recorder.events
    device_binding = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"

    profile = media.GetProfiles()[0].token

    # A fresh box lists its home preset, so a recorder that reads the
    # presets once can recall it.
    presets = ptz.GetPresets(ProfileToken=profile)
    assert [(p.token, p.Name) for p in presets] == [("1", "Home")], presets
    at = len(line.frames())
    ptz.GotoPreset(ProfileToken=profile, PresetToken="1")
    line.wait_for("43 01 00", at)

    walk_capabilities(device, media, ptz, events, manager, profile, port, capabilities, capture)

    # ---- events pushed to a consumer on loopback ----
    reference = f"http://127.0.0.1:{consumer_port}/onvif/notify?recorder=1"
    producer = client("event.wsdl", token).create_service(EVENTS + "NotificationProducerBinding",
                                                          capabilities.Events.XAddr)
    subscribed = producer.Subscribe(ConsumerReference={"Address": reference},
                                    InitialTerminationTime="PT5M")
    assert subscribed.TerminationTime > subscribed.CurrentTime, subscribed
    push = manager("SubscriptionManagerBinding", subscribed.SubscriptionReference)
    at = len(line.frames())
    ptz.GotoPreset(ProfileToken=profile, PresetToken="1")
    line.wait_for("43 01 00", at)
    velocity = {"PanTilt": {"x": 1.0, "y": 0.0}}
    ptz.ContinuousMove(ProfileToken=profile, Velocity=velocity, Timeout=datetime.timedelta(seconds=5))
    line.wait_for(z.RIGHT_FULL, at)
    ptz.Stop(ProfileToken=profile)
    line.wait_for(z.STOP, at)

    def heard():
        with Consumer.lock:
            bodies = list(Consumer.received)
        messages = [m for _, _, body in bodies for m in notified(body)[1]]
        wanted = [("Invoked", None, {"PresetToken": "1"}), ("SerialLine", "Initialized", {"LogicalState": "true"}),
                  ("PanTilt", "Changed", {"State": "MOVING"}), ("PanTilt", "Changed", {"State": "IDLE"})]
        return (bodies, messages) if all(w in messages for w in wanted) else None

    bodies, messages = z.wait_until("the consumer hearing a recall, a movement and the line", heard)
    schema = answer_schema()
    for path, content_type, body in bodies:
        assert path == "/onvif/notify?recorder=1", path
        assert content_type.startswith("application/soap+xml"), content_type
        notify, _ = notified(body)
        assert schema.validate(notify), f"a Notify outside the schemas: {schema.error_log.last_error}\n{body!r}"
        for holder in notify.findall("wsnt:NotificationMessage", NS):
            address = holder.findtext("wsnt:SubscriptionReference/{http://www.w3.org/2005/08/addressing}Address",
                                      namespaces=NS)
            assert address == getattr(subscribed.SubscriptionReference.Address, "_value_1",
                                      subscribed.SubscriptionReference.Address), address
    print(f"zeep recorder: {len(bodies)} Notify posts, {len(messages)} messages, each valid")
    push.Renew(TerminationTime="PT1M")
    push.Unsubscribe()
    try:
        push.Renew(TerminationTime="PT1M")
        raise AssertionError("an unsubscribed push subscription was renewed")
    except Fault as fault:
        assert "no such subscription" in fault.message, fault.message

    # A consumer outside the networks ptzd notifies is refused.
    try:
        producer.Subscribe(ConsumerReference={"Address": "http://198.51.100.7/onvif/notify"})
        raise AssertionError("a consumer outside notify_networks was taken")
    except Fault as fault:
        assert "outside the networks ptzd notifies" in fault.message, fault.message

    # A consumer that stops answering: a stop meanwhile goes out at once,
    # and after its failures the subscription ends by itself.
    dead = producer.Subscribe(ConsumerReference={"Address": f"http://127.0.0.1:{silent.port}/notify"})
    dead_manager = manager("SubscriptionManagerBinding", dead.SubscriptionReference)
    z.wait_until("ptzd posting to the silent consumer", lambda: silent.opened >= 1)
    at = len(line.frames())
    ptz.ContinuousMove(ProfileToken=profile, Velocity=velocity, Timeout=datetime.timedelta(seconds=5))
    line.wait_for(z.RIGHT_FULL, at)
    ptz.Stop(ProfileToken=profile)
    line.wait_for(z.STOP, at)
    with silent.lock:
        waiting, closed = silent.opened - silent.closed, silent.closed
    if closed == 0:
        # The first post is still unanswered: the stop went out meanwhile.
        assert waiting == 1, (silent.opened, silent.closed)
    else:
        # Only where two calls took longer than ptzd's post timeout.
        print("zeep recorder: this machine took longer than a post's timeout for a move and a stop; "
              "the overlap with an unanswered post is not shown")
    started = time.monotonic()

    def ended():
        try:
            dead_manager.Renew(TerminationTime="PT1M")
            return False
        except Fault as fault:
            return "no such subscription" in fault.message

    z.wait_until("the silent consumer's subscription ending", ended)
    print(f"zeep recorder: the silent consumer's subscription ended {time.monotonic() - started:.1f} s after the stop, "
          f"after {silent.opened} posts")
    # The log line may come a moment after the subscription is gone.
    z.wait_until("the log saying why the subscription ended",
               lambda: any("failed 3 notifications in a row" in l for l in log))
    ended_lines = [l for l in log if "failed 3 notifications in a row" in l]
    assert ended_lines and "/notify" not in ended_lines[0], log  # the consumer's path may hold a secret

    # ---- PullMessages: a minute's Timeout taken, answered at its Timeout ----
    pull_point = manager("PullPointSubscriptionBinding", events.CreatePullPointSubscription().SubscriptionReference)
    pull_point.PullMessages(Timeout=datetime.timedelta(seconds=60), MessageLimit=100)  # the properties, at once
    try:
        pull_point.PullMessages(Timeout=datetime.timedelta(minutes=2), MessageLimit=100)
        raise AssertionError("a Timeout beyond the longest was taken")
    except Fault as fault:
        longest = fault.detail.find(".//{http://www.onvif.org/ver10/events/wsdl}MaxTimeout").text
        assert longest == "PT60S", etree.tostring(fault.detail)
    started = time.monotonic()
    empty = pull_point.PullMessages(Timeout=datetime.timedelta(seconds=3), MessageLimit=100)
    took = time.monotonic() - started
    assert not empty.NotificationMessage and took >= 3.0, (empty, took)
    pull_point.Unsubscribe()

    # ---- the picture through the box, by a client that rewrites hosts ----
    uri = media.GetSnapshotUri(ProfileToken=profile).Uri
    parts = urllib.parse.urlsplit(uri)
    rewritten = urllib.parse.urlunsplit((parts.scheme, f"localhost:{port}", parts.path, parts.query, ""))
    assert requests.get(rewritten, timeout=30).status_code == 401
    picture = requests.get(rewritten, auth=HTTPDigestAuth(z.USER, z.PASSWORD), timeout=30)
    assert picture.status_code == 200 and picture.content == JPEG, (picture.status_code, picture.headers)

    # ---- a preset tour keeps the Name it is given ----
    tour = ptz.CreatePresetTour(ProfileToken=profile)
    ptz.ModifyPresetTour(ProfileToken=profile, PresetTour={
        "token": tour, "Name": "Rounds", "Status": {"State": "Idle"}, "AutoStart": False, "StartingCondition": {"RecurringTime": 1},
        "TourSpot": [{"PresetDetail": {"Home": True}, "StayTime": datetime.timedelta(seconds=1)}]})
    assert [(t.token, t.Name) for t in ptz.GetPresetTours(ProfileToken=profile)] == [("Rounds", "Rounds")]
    ptz.RemovePresetTour(ProfileToken=profile, PresetTourToken="Rounds")

    # ---- SOAP faults a recorder reads ----
    # A Host the box does not know: the fault names server_names.
    renamed = Transport()
    renamed.load = z.LocalTransport().load
    renamed.session.headers["Host"] = "recorder-view.example"
    named = client("devicemgmt.wsdl", transport=renamed).create_service(device_binding, base + "/onvif/device_service")
    try:
        named.GetSystemDateAndTime()
        raise AssertionError("a Host the box does not know was answered")
    except Fault as fault:
        assert "server_names" in fault.message, fault.message
    # A service the box does not offer.
    imaging = client("media.wsdl", token).create_service("{http://www.onvif.org/ver10/media/wsdl}MediaBinding",
                                                         base + "/onvif/imaging_service")
    try:
        imaging.GetProfiles()
        raise AssertionError("a service the box does not offer answered")
    except Fault as fault:
        assert "no service at /onvif/imaging_service" in fault.message, fault.message

    faults = {"{http://www.w3.org/2003/05/soap-envelope}Fault"}
    invalid = [f"{operation}: {schema.error_log.last_error}" for operation, element in capture.answers
               if element.tag not in faults and not schema.validate(element)]
    assert not invalid, "answers outside the schemas:\n" + "\n".join(invalid)


def walk_capabilities(device, media, ptz, events, manager, profile, port, capabilities, capture):
    """Every capability the box claims (true, or a number above 0), each
    with the call that shows it; a claim with no call here fails."""
    device.GetServices(IncludeCapability=True)
    operation, answer = capture.answers[-1]
    assert operation == "GetServices", operation
    claims = {}
    for holder in answer.iter("{http://www.onvif.org/ver10/device/wsdl}Capabilities"):
        for node in holder[0].iter():
            for name, value in node.attrib.items():
                if value == "true" or (value.isdigit() and int(value) > 0):
                    claims[f"{etree.QName(node).localname}.{name}"] = value
    for path in ("Events.WSPullPointSupport", "Media.StreamingCapabilities.RTP_RTSP_TCP",
                 "Media.StreamingCapabilities.RTP_TCP", "Device.System.DiscoveryBye"):
        value = capabilities
        for step in path.split("."):
            value = getattr(value, step)
        if value:
            claims["GetCapabilities." + path] = True

    def pull_point():
        subscription = events.CreatePullPointSubscription()
        pulled = manager("PullPointSubscriptionBinding", subscription.SubscriptionReference)
        pulled.PullMessages(Timeout=datetime.timedelta(seconds=1), MessageLimit=10)
        pulled.Unsubscribe()

    def push_producers():
        assert int(claims["Capabilities.MaxNotificationProducers"]) >= 1  # Subscribe is called after the walk

    def stream():
        setup = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}
        assert media.GetStreamUri(StreamSetup=setup, ProfileToken=profile).Uri.startswith("rtsp://")

    def digest():
        body = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
                '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>')
        answer = requests.post(f"http://127.0.0.1:{port}/onvif/device_service", data=body,
                               headers={"Content-Type": "application/soap+xml"},
                               auth=HTTPDigestAuth(z.USER, z.PASSWORD), timeout=30)
        assert answer.status_code == 200 and b"GetDeviceInformationResponse" in answer.content, answer.text

    checks = {
        # Security: every call above carries a UsernameToken; Digest here.
        "Security.UsernameToken": lambda: device.GetDeviceInformation(),
        "Security.HttpDigest": digest,
        # Bye at stop: discovery.test.mjs hears it inside a namespace.
        "System.DiscoveryBye": lambda: None,
        "GetCapabilities.Device.System.DiscoveryBye": lambda: None,
        "Capabilities.SnapshotUri": lambda: media.GetSnapshotUri(ProfileToken=profile),
        "ProfileCapabilities.MaximumNumberOfProfiles": lambda: media.GetProfiles(),
        "StreamingCapabilities.RTP_TCP": stream,
        "StreamingCapabilities.RTP_RTSP_TCP": stream,
        "GetCapabilities.Media.StreamingCapabilities.RTP_TCP": stream,
        "GetCapabilities.Media.StreamingCapabilities.RTP_RTSP_TCP": stream,
        "Capabilities.GetCompatibleConfigurations": lambda: ptz.GetCompatibleConfigurations(ProfileToken=profile),
        "Capabilities.MoveStatus": lambda: ptz.GetStatus(ProfileToken=profile).MoveStatus.PanTilt,
        "Capabilities.WSPullPointSupport": pull_point,
        "GetCapabilities.Events.WSPullPointSupport": pull_point,
        "Capabilities.MaxPullPoints": pull_point,
        "Capabilities.MaxNotificationProducers": push_producers,
    }
    unchecked = sorted(set(claims) - set(checks))
    assert not unchecked, f"claims with no call to show them: {unchecked}"
    for claim in sorted(claims):
        checks[claim]()
    # The node's own claims.
    node = ptz.GetNodes()[0]
    assert node.HomeSupported
    ptz.GotoHomePosition(ProfileToken=profile)
    assert node.Extension is not None
    ptz.GetPresetTours(ProfileToken=profile)
    print(f"zeep recorder: {len(claims)} capability claims, each called: {', '.join(sorted(claims))}")


if __name__ == "__main__":
    main()
