#!/usr/bin/python3
"""A recorder built on zeep that pulls its events through a reload: a
PullMessages waiting with a long Timeout when ptzd gets a good SIGHUP is
answered, not cut, with a PullMessagesResponse valid against the schemas
that holds no messages (the reload is not an event). On the same line the
subscription goes on, its next PullMessages answered and a recall made
after the reload one of its messages; onto another line it has gone with
the old line's cameras (ter:NoSubscription), and a new one hears the new
line's.

The same environment as zeep_client.py; exits 77 (skipped) without zeep,
lxml, socat or the documents."""

import concurrent.futures
import datetime
import os
import signal
import threading
import time

import zeep_client as z  # skips by itself without zeep, lxml, socat or the documents

from zeep.exceptions import Fault

from onvif_schemas import answer_schema


# What a reload changes in the file: the new text, and the far end of a
# new line (None when the line stays).
def rename(text, folder):
    return text.replace('name = "Gate"', 'name = "Gate after the reload"'), None


def another_line(text, folder):
    device = os.path.join(folder, "line2")
    return text.replace(f'port = "{os.path.join(folder, "line")}"', f'port = "{device}"'), z.Line(device)


# (what, the change, whether the subscription outlives it)
CASES = [("the camera renamed on the same line", rename, True),
         ("the cameras onto another line", another_line, False)]


def main():
    for what, change, kept in CASES:
        z.serving("ptzd-reload-", lambda ptzd, line, port, folder: run(ptzd, line, port, folder, change, kept),
                  camera="home_preset = 1\n")
        print(f"zeep reload: {what}: passed")
    print("zeep reload: every step passed")


def run(ptzd, line, port, folder, change, kept):
    log = []
    threading.Thread(target=lambda: log.extend(l.decode(errors="replace") for l in ptzd.stderr), daemon=True).start()
    config = os.path.join(folder, "ptzd.toml")
    capture = z.Capture()
    recorder = z.Recorder(port, capture)
    media, ptz, events = recorder.media, recorder.ptz, recorder.events
    profile = media.GetProfiles()[0].token

    subscription = events.CreatePullPointSubscription()

    def pull_point():
        # A client of its own for each thread: zeep's transport is not
        # shared between threads.
        return recorder.manager("PullPointSubscriptionBinding", subscription.SubscriptionReference)

    puller = pull_point()
    puller.PullMessages(Timeout=datetime.timedelta(seconds=1), MessageLimit=100)  # the properties, at once
    initial = z.messages(capture)
    assert ("SerialLine", "Initialized", {"LogicalState": "true"}) in initial, initial

    # The recorder's next pull waits the longest a pull may.
    def long_pull():
        answer = pull_point().PullMessages(Timeout=datetime.timedelta(seconds=60), MessageLimit=100)
        return answer, time.monotonic()

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    waiting = pool.submit(long_pull)

    # It waits once a second pull of the subscription is refused as busy.
    prober = pull_point()

    def busy():
        try:
            prober.PullMessages(Timeout=datetime.timedelta(seconds=0), MessageLimit=1)
        except Fault as fault:
            assert "another PullMessages of this subscription is waiting" in fault.message, fault.message
            return True
        assert not waiting.done(), waiting.result()
        return False

    z.wait_until("the long PullMessages waiting", busy)

    # A good SIGHUP.
    with open(config) as f:
        text, new_line = change(f.read(), folder)
    with open(config, "w") as f:
        f.write(text)
    answers_before = len(capture.answers)
    signalled = time.monotonic()
    ptzd.send_signal(signal.SIGHUP)

    # The waiting pull is answered (a cut connection raises here), before
    # its Timeout: the reload ended its wait.
    answer, answered = waiting.result(timeout=z.LONGEST_TEST_WAIT)
    pool.shutdown()
    took = answered - signalled
    assert took < 60, f"the pull was answered at its Timeout ({took:.1f} s after the SIGHUP), not at the reload"
    assert answer.CurrentTime <= answer.TerminationTime, answer
    assert not answer.NotificationMessage, answer
    pulled = [(operation, element) for operation, element in capture.answers[answers_before:]
              if operation == "PullMessages"]
    assert len(pulled) == 1, pulled
    assert pulled[0][1].tag == z.EVENTS + "PullMessagesResponse", pulled[0][1].tag
    schema = answer_schema()
    assert schema.validate(pulled[0][1]), f"an answer outside the schemas: {schema.error_log.last_error}"
    print(f"zeep reload: the waiting PullMessages answered {took * 1000:.0f} ms after the SIGHUP, with no messages")

    z.wait_until("the reload taken", lambda: any("read again" in l for l in log))
    if kept:
        assert media.GetProfiles()[0].Name == "Gate after the reload"
        # The subscription goes on: the next pull answers, and a recall
        # after the reload is one of its messages.
        puller.PullMessages(Timeout=datetime.timedelta(seconds=0), MessageLimit=100)
    else:
        # Gone with the old line's cameras, as at a restart.
        try:
            puller.PullMessages(Timeout=datetime.timedelta(seconds=0), MessageLimit=100)
            raise AssertionError("a subscription of the old line's cameras was pulled")
        except Fault as fault:
            assert "no such subscription" in fault.message, fault.message
        subscription = events.CreatePullPointSubscription()
        puller = pull_point()
        line = new_line
    at = len(line.frames())
    ptz.GotoPreset(ProfileToken=profile, PresetToken="1")
    line.wait_for("43 01 00", at)
    seen = []

    def recalled():
        puller.PullMessages(Timeout=datetime.timedelta(seconds=1), MessageLimit=100)
        seen.extend(z.messages(capture))
        return ("Invoked", None, {"PresetToken": "1"}) in seen

    z.wait_until("the recall after the reload pulled", recalled)
    puller.Unsubscribe()
    if new_line:
        new_line.socat.terminate()

    invalid = [f"{operation}: {schema.error_log.last_error}" for operation, element in capture.answers
               if element.tag != "{http://www.w3.org/2003/05/soap-envelope}Fault" and not schema.validate(element)]
    assert not invalid, "answers outside the schemas:\n" + "\n".join(invalid)


if __name__ == "__main__":
    main()
