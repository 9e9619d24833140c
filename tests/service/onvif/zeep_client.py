#!/usr/bin/python3
"""ptzd's ONVIF bridge driven by Debian's python3-zeep, as recorders built
on zeep drive cameras: the WSDLs loaded from disk (ONVIF_DOCUMENTS), the
clock offset taken from GetSystemDateAndTime, a UsernameToken digest on
every call. Every answer zeep receives is validated against the ONVIF
schemas with lxml.

The documents import a few schemas from the network; onvif_schemas.py
says how they are stood in for, so nothing is fetched.

PTZD, DORVA_MODULE and PTZD_LAUNCHER as for the node tests. Exits 77
(skipped) without zeep, lxml or the documents."""

import datetime
import os
import shutil
import sys
import tempfile
import time

SKIP = 77
try:
    from lxml import etree
    from zeep import Client, Plugin, Settings
    from zeep.exceptions import Fault
    from zeep.transports import Transport
    from zeep.wsse.username import UsernameToken
except ImportError as missing:
    print(f"SKIP: {missing}: the zeep client test needs python3-zeep and python3-lxml")
    sys.exit(SKIP)

from onvif_schemas import DOCUMENTS, NS, answer_schema, local_document
from ptzd import Line, free_port, start  # noqa: F401 (Line for the other scripts too)

if not os.path.exists(os.path.join(DOCUMENTS, "onvif.xsd")):
    print(f"SKIP: no ONVIF documents at {DOCUMENTS!r} (shared/onvif beside the project)")
    sys.exit(SKIP)
if not shutil.which("socat"):
    print("SKIP: socat not found (apt-get install socat)")
    sys.exit(SKIP)

USER, PASSWORD = "operator", "change me"


class LocalTransport(Transport):
    """Documents from disk only; anything else is an error."""

    def load(self, url):
        path = local_document(url)
        if not path:
            raise IOError(f"{url}: not on disk, and nothing is fetched")
        with open(path, "rb") as f:
            return f.read()


class Capture(Plugin):
    """Every answer's body element, for validation at the end."""

    def __init__(self):
        self.answers = []

    def ingress(self, envelope, http_headers, operation):
        body = envelope.find("env:Body", NS)
        for element in body if body is not None else []:
            self.answers.append((operation.name, etree.fromstring(etree.tostring(element))))
        return envelope, http_headers


class OffsetToken(UsernameToken):
    """A UsernameToken digest whose Created follows the device's clock."""

    def __init__(self, offset):
        super().__init__(USER, PASSWORD, use_digest=True)
        self.offset = offset

    def apply(self, envelope, headers):
        self.created = datetime.datetime.now(datetime.timezone.utc) + self.offset
        return super().apply(envelope, headers)


LONGEST_TEST_WAIT = 120  # seconds, for what ptzd does on its own time


def wait_until(what, check, seconds=LONGEST_TEST_WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {seconds} s")


def start_ptzd(folder, camera="", onvif="", more=""):
    """ptzd on a free loopback port with camera 3 ("Gate"), the user, and
    what camera, onvif and more add to the camera's table, to [onvif] and
    to the file."""
    port = free_port()
    device = os.path.join(folder, "line")
    line = Line(device)
    config = os.path.join(folder, "ptzd.toml")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(f'listen = "127.0.0.1:{port}"\n'
                '[onvif]\ndiscovery = false\n' + onvif +
                f'[line]\nport = "{device}"\nmodule = "{os.environ["DORVA_MODULE"]}"\n'
                '[[camera]]\naddress = 3\nname = "Gate"\nstream_uri = "rtsp://192.0.2.10/ch1"\n'
                + (camera or 'snapshot_uri = "http://192.0.2.10/snap.jpg"\n') +
                f'[[user]]\nname = "{USER}"\npassword = "{PASSWORD}"\n' + more)
    return start(config, ("127.0.0.1", port)), line, port


class Recorder:
    """What a recorder holds once connected to the box on port: the clock
    offset taken from GetSystemDateAndTime, then the device, media, PTZ and
    event services, each call with a UsernameToken digest, every answer
    kept by capture; client() makes further services."""

    def __init__(self, port, capture):
        self.capture = capture
        self.settings = Settings(strict=False)
        device_binding = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
        self.base = f"http://127.0.0.1:{port}"
        open_device = self.client("devicemgmt.wsdl").create_service(device_binding, self.base + "/onvif/device_service")
        clock = open_device.GetSystemDateAndTime().UTCDateTime
        theirs = datetime.datetime(clock.Date.Year, clock.Date.Month, clock.Date.Day, clock.Time.Hour,
                                   clock.Time.Minute, clock.Time.Second, tzinfo=datetime.timezone.utc)
        self.token = OffsetToken(theirs - datetime.datetime.now(datetime.timezone.utc))
        self.device = self.client("devicemgmt.wsdl", self.token).create_service(
            device_binding, self.base + "/onvif/device_service")
        self.capabilities = self.device.GetCapabilities(Category="All")
        self.media = self.client("media.wsdl", self.token).create_service(
            "{http://www.onvif.org/ver10/media/wsdl}MediaBinding", self.capabilities.Media.XAddr)
        self.ptz = self.client("ptz.wsdl", self.token).create_service(
            "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding", self.capabilities.PTZ.XAddr)
        self.events = self.client("event.wsdl", self.token).create_service(
            EVENTS + "EventBinding", self.capabilities.Events.XAddr)

    def client(self, wsdl, wsse=None, transport=None):
        return Client(os.path.join(DOCUMENTS, wsdl), transport=transport or LocalTransport(),
                      settings=self.settings, plugins=[self.capture], wsse=wsse)

    def manager(self, binding, reference):
        """A subscription's manager, at the address its reference gives."""
        address = reference.Address
        return self.client("event.wsdl", self.token).create_service(EVENTS + binding,
                                                                    getattr(address, "_value_1", address))


EVENTS = "{http://www.onvif.org/ver10/events/wsdl}"

# Camera 3's frames, as the module writes them.
RIGHT_FULL = "03 08 bf"
STOP = "03 00 ff"


def messages(capture):
    """(topic's last step, PropertyOperation, {data}) of each message of the
    last answer, read from its XML (zeep leaves the Topic's mixed content
    and the Message's any element to the caller)."""
    out = []
    operation, answer = capture.answers[-1]
    assert operation == "PullMessages", operation
    for holder in answer.findall("wsnt:NotificationMessage", NS):
        topic = holder.findtext("wsnt:Topic", namespaces=NS).strip()
        message = holder.find("wsnt:Message/tt:Message", NS)
        data = {i.get("Name"): i.get("Value") for i in message.findall("tt:Data/tt:SimpleItem", NS)}
        out.append((topic.rsplit("/", 1)[-1], message.get("PropertyOperation"), data))
    return out


def serving(prefix, run, **start):
    """run(ptzd, line, port, folder) with ptzd started as start_ptzd starts
    it (start: its camera, onvif and more) in a folder of its own; then ptzd,
    its line and the folder go."""
    folder = tempfile.mkdtemp(prefix=prefix)
    ptzd, line, port = start_ptzd(folder, **start)
    try:
        run(ptzd, line, port, folder)
    finally:
        ptzd.terminate()
        ptzd.wait(timeout=30)
        line.socat.terminate()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    serving("ptzd-zeep-", lambda ptzd, line, port, folder: run(port, line))
    print("zeep: every step passed, every answer valid")


def run(port, line):
    capture = Capture()
    settings = Settings(strict=False)

    def client(wsdl, wsse=None):
        return Client(os.path.join(DOCUMENTS, wsdl), transport=LocalTransport(), settings=settings,
                      plugins=[capture], wsse=wsse)

    device_address = f"http://127.0.0.1:{port}/onvif/device_service"
    device_binding = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
    # The device's clock first, open before authentication.
    open_device = client("devicemgmt.wsdl").create_service(device_binding, device_address)
    clock = open_device.GetSystemDateAndTime().UTCDateTime
    theirs = datetime.datetime(clock.Date.Year, clock.Date.Month, clock.Date.Day, clock.Time.Hour,
                               clock.Time.Minute, clock.Time.Second, tzinfo=datetime.timezone.utc)
    token = OffsetToken(theirs - datetime.datetime.now(datetime.timezone.utc))

    device = client("devicemgmt.wsdl", token).create_service(device_binding, device_address)
    information = device.GetDeviceInformation()
    assert information.Model == "P/T/Z Module", information
    capabilities = device.GetCapabilities(Category="All")
    services = device.GetServices(IncludeCapability=True)
    assert {s.Namespace for s in services} >= {"http://www.onvif.org/ver10/events/wsdl"}, services
    for read in ("GetNetworkProtocols", "GetDNS", "GetNTP", "GetNetworkDefaultGateway", "GetDiscoveryMode",
                 "GetHostname", "GetScopes", "GetEndpointReference", "GetRelayOutputs", "GetZeroConfiguration"):
        getattr(device, read)()

    media = client("media.wsdl", token).create_service("{http://www.onvif.org/ver10/media/wsdl}MediaBinding",
                                                       capabilities.Media.XAddr)
    profiles = media.GetProfiles()
    profile = profiles[0].token
    assert profile == "profile3" and profiles[0].Name == "Gate", profiles
    setup = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}
    assert media.GetStreamUri(StreamSetup=setup, ProfileToken=profile).Uri == "rtsp://192.0.2.10/ch1"
    # The box's own picture route, never the encoder's address.
    assert media.GetSnapshotUri(ProfileToken=profile).Uri == f"http://127.0.0.1:{port}/api/cameras/3/snapshot?still"
    encoders = media.GetVideoEncoderConfigurations()
    assert encoders[0].RateControl.FrameRateLimit == 25 and encoders[0].H264.GovLength == 50, encoders
    media.GetVideoEncoderConfigurationOptions(ConfigurationToken=encoders[0].token)
    media.GetVideoSourceConfigurations()
    media.GetVideoSources()

    ptz = client("ptz.wsdl", token).create_service("{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding",
                                                   capabilities.PTZ.XAddr)
    configuration = profiles[0].PTZConfiguration.token
    options = ptz.GetConfigurationOptions(ConfigurationToken=configuration)
    assert options.PTZTimeout.Max == datetime.timedelta(seconds=10), options.PTZTimeout
    ptz.GetNodes()

    events_binding = "{http://www.onvif.org/ver10/events/wsdl}"
    events = client("event.wsdl", token).create_service(events_binding + "EventBinding", capabilities.Events.XAddr)
    events.GetEventProperties()
    subscription = events.CreatePullPointSubscription()
    address = subscription.SubscriptionReference.Address
    pull_point = client("event.wsdl", token).create_service(events_binding + "PullPointSubscriptionBinding",
                                                            getattr(address, "_value_1", address))
    pull_point.PullMessages(Timeout=datetime.timedelta(seconds=1), MessageLimit=100)
    initial = messages(capture)
    assert ("PanTilt", "Initialized", {"State": "IDLE"}) in initial, initial

    preset = ptz.SetPreset(ProfileToken=profile, PresetName="Door")
    assert [p.Name for p in ptz.GetPresets(ProfileToken=profile)] == ["Door"]
    at = len(line.frames())
    ptz.GotoPreset(ProfileToken=profile, PresetToken=preset)
    line.wait_for(f"43 {int(preset):02x} 00", at)

    # With a Timeout: the lease stops the camera by itself.
    velocity = {"PanTilt": {"x": 1.0, "y": 0.0}}
    at = len(line.frames())
    ptz.ContinuousMove(ProfileToken=profile, Velocity=velocity, Timeout=datetime.timedelta(milliseconds=500))
    line.wait_for(RIGHT_FULL, at)
    line.wait_for(STOP, at, seconds=3)
    # Without one: until Stop (well before the configured 5 s).
    at = len(line.frames())
    ptz.ContinuousMove(ProfileToken=profile, Velocity=velocity)
    line.wait_for(RIGHT_FULL, at)
    ptz.Stop(ProfileToken=profile)
    line.wait_for(STOP, at, seconds=1)

    seen = []
    for _ in range(10):
        pull_point.PullMessages(Timeout=datetime.timedelta(seconds=1), MessageLimit=100)
        seen += messages(capture)
        if seen.count(("PanTilt", "Changed", {"State": "IDLE"})) >= 2:
            break
    assert ("Invoked", None, {"PresetToken": preset}) in seen, seen
    assert seen.count(("PanTilt", "Changed", {"State": "MOVING"})) == 2, seen
    assert seen.count(("PanTilt", "Changed", {"State": "IDLE"})) == 2, seen
    pull_point.Unsubscribe()

    # Preset tours: made, filled, run backward, paused, stopped, removed.
    nodes = ptz.GetNodes()
    # zeep hands the extension's leading xs:any everything, ONVIF's own
    # SupportedPresetTour too: read it as the element it is.
    supported = nodes[0].Extension._value_1[0]
    assert supported.tag == f"{{{NS['tt']}}}SupportedPresetTour", supported.tag
    assert supported.findtext(f"{{{NS['tt']}}}MaximumNumberOfPresetTours") == "32"
    yard = ptz.SetPreset(ProfileToken=profile, PresetName="Yard")
    tour = ptz.CreatePresetTour(ProfileToken=profile)
    assert tour == "tour1", tour
    tour_options = ptz.GetPresetTourOptions(ProfileToken=profile, PresetTourToken=tour)
    assert tour_options.TourSpot.StayTime.Max == datetime.timedelta(hours=1), tour_options
    second = datetime.timedelta(seconds=1)
    ptz.ModifyPresetTour(ProfileToken=profile, PresetTour={
        "token": tour, "Status": {"State": "Idle"}, "AutoStart": False,
        "StartingCondition": {"Direction": "Backward", "RecurringTime": 1},
        "TourSpot": [{"PresetDetail": {"PresetToken": preset}, "StayTime": second},
                     {"PresetDetail": {"PresetToken": yard}, "StayTime": second}]})
    got = ptz.GetPresetTour(ProfileToken=profile, PresetTourToken=tour)
    assert [s.PresetDetail.PresetToken for s in got.TourSpot] == [preset, yard], got
    assert got.StartingCondition.Direction == "Backward" and got.Status.State == "Idle", got
    at = len(line.frames())
    ptz.OperatePresetTour(ProfileToken=profile, PresetTourToken=tour, Operation="Start")
    line.wait_for(f"43 {int(yard):02x} 00", at)
    line.wait_for(f"43 {int(preset):02x} 00", at + 1)
    ptz.OperatePresetTour(ProfileToken=profile, PresetTourToken=tour, Operation="Start")
    ptz.OperatePresetTour(ProfileToken=profile, PresetTourToken=tour, Operation="Pause")
    assert ptz.GetPresetTours(ProfileToken=profile)[0].Status.State == "Paused"
    ptz.OperatePresetTour(ProfileToken=profile, PresetTourToken=tour, Operation="Stop")
    assert ptz.GetPresetTours(ProfileToken=profile)[0].Status.State == "Idle"
    ptz.RemovePresetTour(ProfileToken=profile, PresetTourToken=tour)
    assert not ptz.GetPresetTours(ProfileToken=profile)
    ptz.RemovePreset(ProfileToken=profile, PresetToken=yard)

    ptz.RemovePreset(ProfileToken=profile, PresetToken=preset)
    assert not ptz.GetPresets(ProfileToken=profile)

    schema = answer_schema()
    invalid = []
    for operation, element in capture.answers:
        if not schema.validate(element):
            invalid.append(f"{operation}: {schema.error_log.last_error}")
    assert not invalid, "answers outside the schemas:\n" + "\n".join(invalid)
    print(f"zeep: {len(capture.answers)} answers, each valid against the ONVIF schemas")

    # A fault (outside the answers' schemas) for a tour that is not there.
    try:
        ptz.OperatePresetTour(ProfileToken=profile, PresetTourToken="none", Operation="Start")
        raise AssertionError("a tour that is not there was started")
    except Fault as fault:
        assert fault.message == "no preset tour none", fault.message


if __name__ == "__main__":
    main()
