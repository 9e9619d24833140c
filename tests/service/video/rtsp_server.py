#!/usr/bin/python3
"""A real RTSP server on loopback for the video tests: Debian's GStreamer
RTSP server streaming a test picture.

usage: rtsp_server.py PORT [h264|h265|heavy|hd] [--user NAME --password PW]
Serves rtsp://127.0.0.1:PORT/cam; prints "ready" once it listens, and
"client" for each client that connects. heavy: H.264 of noise at about
8 Mbit/s, to fill a slow reader's queue quickly; hd: noise at 1920x1080 and
4 Mbit/s."""
import sys

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port = sys.argv[1]
codec = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith('--') else 'h264'
args = sys.argv[2:]
user = args[args.index('--user') + 1] if '--user' in args else None
password = args[args.index('--password') + 1] if '--password' in args else None

pattern = 'snow' if codec in ('heavy', 'hd') else 'ball'  # noise keeps the encoder at its bitrate
size = 'width=1920,height=1080' if codec == 'hd' else 'width=320,height=180'
source = f'videotestsrc is-live=true pattern={pattern} ! video/x-raw,{size},framerate=25/1'
encoders = {
    'h264': 'x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 '
            '! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1',
    'heavy': 'x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=8000 '
             '! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1',
    'hd': 'x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=4000 '
          '! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1',
    'h265': 'x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 '
            '! rtph265pay name=pay0 pt=96 config-interval=1',
}
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(f'( {source} ! {encoders[codec]} )')
factory.set_shared(True)
if user:
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', user)
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
    server.set_auth(auth)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role(user, 'media.factory.access', True)
    permissions.add_permission_for_role(user, 'media.factory.construct', True)
    factory.set_permissions(permissions)
server.get_mount_points().add_factory('/cam', factory)
server.connect('client-connected', lambda *_: print('client', flush=True))
if server.attach(None) == 0:
    sys.exit('cannot listen on port ' + port)
print('ready', flush=True)
GLib.MainLoop().run()
