// Tours and park end to end: ptzd on a pty pair, driven over REST, the
// recalls read on the line with the times they came, the event stream
// saying why a tour paused. Real time: the dwell and park times are a
// second or two, and only their lower bounds are held to (a busy machine
// or an emulator may be late, never early). Dwell and idle times of
// minutes are tested under a hand-moved clock (tests/core/watch_test.cpp).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Service, canHangUp, missingTools, slow } from './service.mjs';

const skip = missingTools() || false;
if (skip) console.log(`# SKIP: ${skip}`);

// "go to preset n" for camera 3, n up to 16: 43 nn 00.
const isGo = (n) => (b) => b[0] === 0x43 && b[1] === n && b[2] === 0;
const isAnyGo = (b) => b[0] === 0x43 && b[2] === 0 && b[1] >= 1 && b[1] <= 16;
const isStop = (b) => b[0] === 3 && b[1] === 0 && b[2] === 0xff;
const late = 1500 * slow;  // how late a recall may come on a busy machine

async function withPresets(options = {}) {
  const ptzd = await Service.start(options);
  for (const n of [1, 2, 3]) {
    const stored = await ptzd.request('PUT', `/api/cameras/3/presets/${n}`, { body: { name: `P${n}` } });
    assert.equal(stored.status, 200, stored.text);
  }
  await ptzd.line.quiet(100 * slow);
  ptzd.line.skip();
  return ptzd;
}

async function put(ptzd, target, body, status = 200) {
  const answer = await ptzd.request('PUT', target, { body });
  assert.equal(answer.status, status, answer.text);
  return answer.json;
}

async function post(ptzd, target, status = 200) {
  const answer = await ptzd.request('POST', target);
  assert.equal(answer.status, status, answer.text);
  return answer.json;
}

const tourEvent = (run, why) => (m) => m.type === 'tour' && m.tour.camera === 3 && m.tour.run === run &&
  (why === undefined || m.tour.why === why);

describe('tours and park', { skip }, () => {
  test('three presets: recalled in order, each after the dwell of the one before, for its rounds', async () => {
    const ptzd = await withPresets();
    try {
      // Park far off: it must not step in.
      await put(ptzd, '/api/cameras/3/park', { after_s: 3600 });
      await put(ptzd, '/api/cameras/3/tours/yard', {
        steps: [{ preset: 1, dwell_s: 1 }, { preset: 2, dwell_s: 2 }, { preset: 3, dwell_s: 1 }],
        order: 'backward', rounds: 2,
      });
      const events = await ptzd.events();
      await post(ptzd, '/api/cameras/3/tours/yard/start');
      const order = [3, 2, 1, 3, 2, 1];
      const dwell = { 1: 1000, 2: 2000, 3: 1000 };
      const frames = [];
      for (const n of order) frames.push(await ptzd.line.next(isAnyGo, `a recall (preset ${n} next)`, 5000 * slow));
      assert.deepEqual(frames.map((f) => f.bytes[1]), order);
      for (let i = 1; i < frames.length; i++) {
        const gap = frames[i].time - frames[i - 1].time;
        const wanted = dwell[order[i - 1]];
        assert.ok(gap >= wanted - 20, `preset ${order[i]} came ${gap} ms after preset ${order[i - 1]}, before its dwell of ${wanted} ms`);
        assert.ok(gap < wanted + late, `preset ${order[i]} came ${gap} ms after preset ${order[i - 1]} (dwell ${wanted} ms)`);
      }
      const done = await events.next(tourEvent('none', 'rounds done'), 'the tour done', 5000 * slow);
      assert.equal(done.tour.tour, null);
      const { state } = (await ptzd.request('GET', '/api/cameras/3/tours')).json;
      assert.equal(state.run, 'none');
      events.close();
    } finally {
      await ptzd.stop();
    }
  });

  test('an operator\'s move pauses it, it resumes after the park time; a stop and Stop all pause it until resumed', async () => {
    const ptzd = await withPresets();
    try {
      await put(ptzd, '/api/cameras/3/park', { after_s: 1 });
      await put(ptzd, '/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 2 }, { preset: 2, dwell_s: 2 }] });
      const events = await ptzd.events();
      await post(ptzd, '/api/cameras/3/tours/yard/start');
      await ptzd.line.next(isGo(1), 'preset 1');
      const running = await events.next((m) => tourEvent('running')(m) && m.tour.step !== null, 'the tour at its first step');
      assert.equal(running.tour.step, 1);
      assert.equal(running.tour.preset, 1);

      // A stop stops the tour: paused, saying whose it was, and it waits
      // for a resume past its dwell and the park time.
      await post(ptzd, '/api/cameras/3/stop');
      const halted = await events.next(tourEvent('paused'), 'the pause at a stop');
      assert.equal(halted.tour.why, 'stop by 127.0.0.1');
      ptzd.line.skip();
      await sleep(3000 * slow);
      assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], 'a recall after a stop');
      await post(ptzd, '/api/cameras/3/tours/yard/resume');
      await ptzd.line.next(isGo(1), 'preset 1 again on resume');
      await ptzd.line.next(isGo(2), 'preset 2 after its dwell', 3000 * slow);
      await events.next(tourEvent('running'), 'running again');

      // A move: paused at once, saying why; no recall while it is held.
      const moved = await ptzd.request('POST', '/api/cameras/3/move', { body: { direction: 'left', lease_ms: 10000 } });
      assert.equal(moved.status, 200, moved.text);
      const paused = await events.next(tourEvent('paused'), 'the pause');
      assert.equal(paused.tour.why, 'operator: move');
      assert.equal(paused.tour.step, 2);
      // Longer than the dwell and the park time, well within the move's
      // 10 s lease (which is real time, under an emulator too).
      ptzd.line.skip();
      await sleep(3500);
      assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], 'a recall while the operator moves the camera');
      // Let go: after the park time (1 s), back at the step it was at.
      await post(ptzd, '/api/cameras/3/stop');
      const stopped = (await ptzd.line.next(isStop, 'the operator\'s stop')).time;
      const back = await ptzd.line.next(isAnyGo, 'the tour resumed', 4000 * slow);
      assert.equal(back.bytes[1], 2);
      assert.ok(back.time - stopped >= 1000 - 20, `resumed ${back.time - stopped} ms after the stop, before the park time`);
      await events.next(tourEvent('running'), 'running again');

      // Stop all: paused, saying so, and it waits for a person's word.
      await post(ptzd, '/api/stop');
      const all = await events.next(tourEvent('paused'), 'the pause at Stop all');
      assert.equal(all.tour.why, 'stop all');
      ptzd.line.skip();
      await sleep(3000 * slow);
      assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], 'a recall after Stop all');
      await post(ptzd, '/api/cameras/3/tours/yard/resume');
      await ptzd.line.next(isAnyGo, 'the recall on resume');
      await post(ptzd, '/api/cameras/3/tours/yard/stop');
      events.close();
    } finally {
      await ptzd.stop();
    }
  });

  test('park after idle; switched off; parking into a tour', async () => {
    // Park gives way to an operator's control, which lasts the hold time
    // after their last command: shorter here than the park time.
    const ptzd = await withPresets({ tables: ['[control]', 'hold_ms = 500'] });
    try {
      await put(ptzd, '/api/cameras/3/park', { preset: 3, after_s: 1 });
      await post(ptzd, '/api/cameras/3/presets/1/go');
      const left = (await ptzd.line.next(isGo(1), 'the operator\'s recall')).time;
      const parked = await ptzd.line.next(isGo(3), 'the park preset', 4000 * slow);
      assert.ok(parked.time - left >= 1000 - 20, `parked ${parked.time - left} ms after the last command`);

      // Off: kept across a restart, and nothing parks.
      assert.equal((await put(ptzd, '/api/cameras/3/park', { on: false })).park.on, false);
      await ptzd.signal('SIGTERM');
      await ptzd.run();
      assert.deepEqual((await ptzd.request('GET', '/api/cameras/3/park')).json.park,
        { preset: 3, tour: null, after_s: 1, on: false });
      await post(ptzd, '/api/cameras/3/presets/1/go');
      await ptzd.line.next(isGo(1), 'the operator\'s recall');
      await sleep(2500 * slow);
      assert.deepEqual(ptzd.line.take().filter((f) => isAnyGo(f.bytes)), [], 'parked although switched off');

      // A tour to park into.
      await put(ptzd, '/api/cameras/3/tours/patrol', { steps: [{ preset: 2, dwell_s: 1 }, { preset: 3, dwell_s: 1 }] });
      await put(ptzd, '/api/cameras/3/park', { tour: 'patrol', on: true });
      await ptzd.line.next(isGo(2), 'the park tour\'s first preset', 4000 * slow);
      await ptzd.line.next(isGo(3), 'the park tour\'s second preset', 4000 * slow);
      assert.equal((await ptzd.request('GET', '/api/cameras/3/tours')).json.state.tour, 'patrol');
    } finally {
      await ptzd.stop();
    }
  });

  test('clear 400s that name the field; 404 for a tour that is not there', async () => {
    const ptzd = await withPresets();
    try {
      const cases = [
        ['/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 3601 }] }, 'steps[0].dwell_s: must be an integer from 1 to 3600'],
        ['/api/cameras/3/tours/yard', { steps: [] }, /^steps: must be a list of 1 to 64 steps/],
        ['/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 5 }], order: 'sideways' }, 'order: must be "forward", "backward" or "random"'],
        ['/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 5 }], rounds: -1 }, 'rounds: must be an integer from 0 to 100000 (0: forever)'],
        ['/api/cameras/3/tours/yard', { steps: [{ preset: 1 }] }, 'steps[0].dwell_s: missing'],
        ['/api/cameras/3/tours/a%20b', { steps: [{ preset: 1, dwell_s: 5 }] }, /^name: must be 1 to 32/],
        ['/api/cameras/3/park', { after_s: 0 }, 'after_s: must be an integer from 1 to 86400'],
        ['/api/cameras/3/park', { preset: 2, tour: 'x' }, 'preset, tour: give one of the two'],
        ['/api/cameras/3/schedules', { schedules: [{ at: '24:00', preset: 1 }] }, 'schedules[0].at: must be a time of day as "HH:MM" (00:00 to 23:59)'],
        ['/api/cameras/3/schedules', { schedules: [{ at: '06:00', preset: 1, days: 'someday' }] }, /^schedules\[0\]\.days: /],
        ['/api/cameras/3/schedules', { schedules: [{ from: '06:00', tour: 'x' }] }, 'schedules[0].at, from, to: give at, or from and to'],
      ];
      for (const [target, body, message] of cases) {
        const answer = await ptzd.request('PUT', target, { body });
        assert.equal(answer.status, 400, `${target} ${JSON.stringify(body)}: ${answer.text}`);
        if (message instanceof RegExp) assert.match(answer.json.error, message);
        else assert.equal(answer.json.error, message);
      }
      assert.equal((await ptzd.request('POST', '/api/cameras/3/tours/none/start')).status, 404);
      assert.equal((await ptzd.request('GET', '/api/cameras/9/tours')).status, 404);
      assert.equal((await ptzd.request('PATCH', '/api/cameras/3/park')).status, 405);
      await put(ptzd, '/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 5 }] });
      assert.equal((await ptzd.request('POST', '/api/cameras/3/tours/yard/pause')).status, 400, 'pausing a tour that does not run');
    } finally {
      await ptzd.stop();
    }
  });

  const hangUpSkip = !canHangUp && 'pulling a pty out (TIOCVHANGUP) takes root';
  test('a line pulled during a tour pauses it; put back, it goes on after the stops', { skip: hangUpSkip }, async () => {
    const ptzd = await withPresets();
    try {
      await put(ptzd, '/api/cameras/3/park', { after_s: 3600 });
      await put(ptzd, '/api/cameras/3/tours/yard', { steps: [{ preset: 1, dwell_s: 1 }, { preset: 2, dwell_s: 1 }] });
      const events = await ptzd.events();
      await post(ptzd, '/api/cameras/3/tours/yard/start');
      await ptzd.line.next(isGo(1), 'preset 1');
      await ptzd.pullLine();
      const paused = await events.next(tourEvent('paused'), 'the pause as the line went', 5000 * slow);
      assert.equal(paused.tour.why, 'line down');
      ptzd.line.skip();
      await ptzd.plugLine();
      const stop = await ptzd.line.next(isStop, 'the stop when the line came back', 10000 * slow);
      const next = await ptzd.line.next(isAnyGo, 'the tour going on', 5000 * slow);
      assert.ok(next.time >= stop.time);
      await events.next(tourEvent('running'), 'running again');
      events.close();
    } finally {
      await ptzd.stop();
    }
  });

  test('kill -9 during tour edits: every tour acknowledged is there after a restart', async () => {
    const ptzd = await withPresets();
    try {
      const acknowledged = new Map();
      let running = true;
      const writer = async (prefix) => {
        for (let i = 0; running && i < 32; i++) {
          const name = `${prefix}${i % 16}`;
          const body = { steps: [{ preset: 1 + (i % 3), dwell_s: 1 + i }], rounds: i };
          try {
            const res = await ptzd.request('PUT', `/api/cameras/3/tours/${name}`, { body });
            if (res.status === 200) acknowledged.set(name, body);
          } catch {
            return;  // killed mid-request: not acknowledged
          }
        }
      };
      const writers = [writer('a'), writer('b')];
      while (acknowledged.size < 6) await sleep(2);
      ptzd.child.kill('SIGKILL');
      const exit = await ptzd.exit;
      running = false;
      await Promise.all(writers);
      assert.equal(exit.signal, 'SIGKILL');
      await ptzd.run();
      const { tours } = (await ptzd.request('GET', '/api/cameras/3/tours')).json;
      const kept = new Map(tours.map((t) => [t.name, t]));
      for (const [name, body] of acknowledged) {
        const tour = kept.get(name);
        assert.ok(tour, `tour ${name} lost`);
        // A later write of the same name may have landed unacknowledged.
        assert.ok(tour.rounds >= body.rounds, `tour ${name} went back to an older version`);
      }
      assert.doesNotMatch(ptzd.stderr(), /corrupt/);
    } finally {
      await ptzd.stop();
    }
  });
});
