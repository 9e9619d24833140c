// Live video, measured (figures, not a test):
//  - press to motion and release to standstill, in chromium, with the
//    virtual camera at 1280x720 and 25 pictures a second: from the key
//    press to the first picture the <video> shows whose mark says the
//    camera moves (or, after the release, stands), read through a canvas
//    at each displayed picture; the same press to motion through the
//    still pictures (a browser that cannot play the video) to compare;
//  - cost: CPU of ptzd and of its video process, and their memory, while
//    a 1920x1080, 25 pictures a second, 4 Mbit/s RTSP stream is copied to
//    0, 1, 8 and 16 viewers;
//  - the line: an operator's Stop, REST call to the stop frame on the
//    line, p50 and p99 with 16 viewers watching and with none.
//
//   PTZD=build/ptzd DORVA_MODULE=build/libdorva.so node tests/service/video/bench-video.mjs [presses]
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from '../web/browser.mjs';
import { isMove, isStop } from '../web/frames.mjs';
import { readMark } from './mark.mjs';
import { startRtsp, videoMissing, watch } from './video.mjs';

const presses = Number(process.argv[2] || 50);
const now = () => performance.timeOrigin + performance.now();
const missing = videoMissing() || browserMissing();
if (missing) {
  console.log(missing);
  process.exit(0);
}
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const figures = (values) => `p50 ${percentile(values, 50).toFixed(0)} ms, p95 ${percentile(values, 95).toFixed(0)} ms`
  + ` (${values.length} presses)`;

// In the page: resolves with the time of the first picture shown whose
// mark's moving flag is wanted (the <video>'s, or the still picture's).
function waitForMark(wanted) {
  return new Promise((resolve) => {
    const video = document.querySelector('#video');
    const canvas = document.createElement('canvas');
    const still = () => {
      const img = document.querySelector('#picture');
      if (!img || img.hidden || !img.complete || img.naturalWidth === 0) return null;
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.drawImage(img, 0, 0);
      const size = Math.max(2, Math.floor(canvas.width / 64));
      const pixels = context.getImageData(0, 0, canvas.width, 2 * size).data;
      const bit = (n) => {
        const at = ((Math.floor(n / 64) * size + (size >> 1)) * canvas.width + (n % 64) * size + (size >> 1)) * 4;
        return 0.299 * pixels[at] + 0.587 * pixels[at + 1] + 0.114 * pixels[at + 2] > 128;
      };
      return { moving: bit(9 * 8 + 5) };  // flags byte, bit 4
    };
    const check = (mark) => {
      if (mark && mark.moving === wanted) {
        resolve(performance.timeOrigin + performance.now());
        return true;
      }
      return false;
    };
    if (!video.hidden && video.requestVideoFrameCallback) {
      const next = () => video.requestVideoFrameCallback(() => { if (!check(window.readMark())) next(); });
      next();
    } else {
      const poll = () => { if (!check(still())) setTimeout(poll, 5); };
      poll();
    }
  });
}

async function pressesIn(page, count, line) {
  const toMotion = [];
  const toStandstill = [];
  for (let i = 0; i < count; i++) {
    const moving = page.evaluate(waitForMark, true);
    await sleep(20);
    const pressed = now();
    await page.keyboard.down(i % 2 ? 'ArrowLeft' : 'ArrowRight');
    toMotion.push((await moving) - pressed);
    if (line) await line;
    await sleep(300);
    const standing = page.evaluate(waitForMark, false);
    await sleep(20);
    const released = now();
    await page.keyboard.up(i % 2 ? 'ArrowLeft' : 'ArrowRight');
    toStandstill.push((await standing) - released);
    await sleep(150);
  }
  return { toMotion, toStandstill };
}

// One page for both runs (the second with ?stills, where the browser is
// made to say it cannot play the video).
async function openPage(page, origin, cannotPlay) {
  await page.goto(`${origin}/${cannotPlay ? '?stills' : ''}`);
  await page.locator('#line.up').waitFor();
  await page.evaluate(`window.readMark = ${readMark.toString()}`);
  // The first picture shown, before any press is timed.
  if (!cannotPlay) {
    await page.waitForFunction(() => window.readMark() !== null, null, { timeout: 20000 });
    await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('#video').requestVideoFrameCallback(() => resolve(window.readMark()));
    }));
  }
  return page;
}

// CPU seconds and resident memory of a process, from /proc.
function usage(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').slice(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').lastIndexOf(')') + 2).split(' ');
    const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return { cpu: (Number(stat[11]) + Number(stat[12])) / 100, rss: rss ? Number(rss[1]) : 0 };
  } catch {
    return { cpu: 0, rss: 0 };
  }
}
function children(pid, what) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid
        && fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[1] === what;
    } catch { return false; }
  }).map(Number);
}

const browser = await launch();
try {
  // Press to motion, release to standstill: the virtual camera at 720p.
  const virtual = await startPtzd({ picture: '1280x720', cameras: [{ address: 1, name: 'Virtual', framerate: 25 }] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.addInitScript(() => { if (location.search === '?stills') MediaSource.isTypeSupported = () => false; });
    await openPage(page, virtual.origin, false);
    const video = await pressesIn(page, presses);
    console.log('virtual camera 1280x720, 25 pictures a second, in chromium through the video relay:');
    console.log(`  press to motion on screen:      ${figures(video.toMotion)}`);
    console.log(`  release to standstill on screen: ${figures(video.toStandstill)}`);
    const stills = page;
    await openPage(stills, virtual.origin, true);
    await stills.waitForFunction(() => !document.querySelector('#picture').hidden, null, { timeout: 20000 });
    const still = await pressesIn(stills, Math.min(presses, 20));
    console.log('the same through the still pictures (the console\'s fallback):');
    console.log(`  press to motion on screen:      ${figures(still.toMotion)}`);
  } finally {
    await virtual.stop();
  }

  // Cost, and the line, with a copied 1080p25 4 Mbit/s stream.
  const rtsp = await startRtsp('hd');
  const ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate', stream_uri: rtsp.uri }] });
  try {
    const stops = async (count) => {
      const times = [];
      for (let i = 0; i < count; i++) {
        await fetch(`${ptzd.origin}/api/cameras/3/move`, { method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ direction: i % 2 ? 'left' : 'right', speed: 50 }) });
        await ptzd.line.next(isMove(3, i % 2 ? 'left' : 'right'), 'move');
        await sleep(20);
        const asked = now();
        await fetch(`${ptzd.origin}/api/cameras/3/stop`, { method: 'POST' });
        const frame = await ptzd.line.next(isStop(3), 'stop');
        times.push(frame.time - asked);
      }
      return times;
    };
    const quiet = await stops(200);
    console.log('ptzd with a copied RTSP stream, 1920x1080, 25 pictures a second, 4 Mbit/s:');
    console.log(`  Stop, REST call to the stop frame, no viewer: p50 ${percentile(quiet, 50).toFixed(2)} ms, p99 ${percentile(quiet, 99).toFixed(2)} ms`);
    const base = usage(ptzd.pid);
    console.log(`  no viewer: ptzd ${(base.rss / 1024).toFixed(1)} MiB resident, no video process`);
    const viewers = [];
    for (const count of [1, 8, 16]) {
      while (viewers.length < count) {
        const viewer = watch(ptzd, 3);
        await viewer.said('playing', 20000);
        viewers.push(viewer);
      }
      await sleep(2000);
      const [relay] = children(ptzd.pid, 'relay');
      const a = usage(ptzd.pid);
      const b = usage(relay);
      const started = now();
      const received = viewers[0].messages.reduce((sum, m) => sum + (m.binary?.length || 0), 0);
      await sleep(10000);
      const seconds = (now() - started) / 1000;
      const a2 = usage(ptzd.pid);
      const b2 = usage(relay);
      console.log(`  ${String(count).padStart(2)} viewer(s): ptzd ${(((a2.cpu - a.cpu) / seconds) * 100).toFixed(1)} % of a core, `
        + `${(a2.rss / 1024).toFixed(1)} MiB; video process ${(((b2.cpu - b.cpu) / seconds) * 100).toFixed(1)} % of a core, `
        + `${(b2.rss / 1024).toFixed(1)} MiB; each viewer got ${(((viewers[0].messages.reduce((sum, m) => sum + (m.binary?.length || 0), 0) - received) * 8) / seconds / 1e6).toFixed(2)} Mbit/s`);
    }
    const watched = await stops(200);
    console.log(`  Stop, REST call to the stop frame, 16 viewers: p50 ${percentile(watched, 50).toFixed(2)} ms, p99 ${percentile(watched, 99).toFixed(2)} ms`);
    for (const viewer of viewers) viewer.close();
  } finally {
    await ptzd.stop();
    await rtsp.kill();
  }
} finally {
  await browser.close();
}
