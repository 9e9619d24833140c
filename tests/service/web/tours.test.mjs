// The console's tours card in a real chromium against a real ptzd on a pty:
// a tour made in the editor, started, shown at its step, paused by the
// operator's pad and resumed, stopped; park switched off and on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startPtzd } from '../ptzd.mjs';
import { browserMissing, launch } from './browser.mjs';
import { isPreset } from './frames.mjs';

describe('web console: tours', { skip: browserMissing() }, () => {
  let ptzd;
  let browser;

  before(async () => {
    ptzd = await startPtzd({ cameras: [{ address: 3, name: 'Gate' }] });
    browser = await launch();
    for (const [n, name] of [[1, 'Gate'], [2, 'Road']]) {
      const r = await fetch(`${ptzd.origin}/api/cameras/3/presets/${n}`, { method: 'PUT', body: JSON.stringify({ name }) });
      assert.equal(r.status, 200);
    }
    // Park far off: the tour is the console's alone.
    await fetch(`${ptzd.origin}/api/cameras/3/park`, { method: 'PUT', body: JSON.stringify({ after_s: 3600 }) });
  });
  after(async () => {
    await browser?.close();
    await ptzd?.stop();
  });

  it('a tour made in the editor runs, shows its step, pauses, resumes and stops; park switches', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    try {
      await page.goto(`${ptzd.origin}/`);
      await page.locator('#line.up').waitFor();
      const state = page.locator('#tour-state');

      // The editor: two steps picked from the camera's presets.
      await page.getByRole('button', { name: 'New tour', exact: true }).click();
      await page.locator('#tour-name').fill('yard');
      await page.getByRole('button', { name: 'Add step', exact: true }).click();
      await page.getByRole('button', { name: 'Add step', exact: true }).click();
      const rows = page.locator('#tour-steps li');
      await rows.nth(0).locator('select').selectOption('1');
      await rows.nth(0).locator('input').fill('1');
      await rows.nth(1).locator('select').selectOption('2');
      await rows.nth(1).locator('input').fill('1');
      await page.getByRole('button', { name: 'Save tour', exact: true }).click();
      await page.locator('#tour-list li[data-tour="yard"]').waitFor();
      const saved = await (await fetch(`${ptzd.origin}/api/cameras/3/tours/yard`)).json();
      assert.deepEqual(saved.tour.steps, [{ preset: 1, dwell_s: 1 }, { preset: 2, dwell_s: 1 }]);

      ptzd.line.skip();
      await page.getByRole('button', { name: 'Start tour yard', exact: true }).click();
      await ptzd.line.next(isPreset(3, 1), 'the tour\'s first recall');
      await ptzd.line.next(isPreset(3, 2), 'the tour\'s second recall', 5000);
      await page.waitForFunction(() => /^Tour 'yard' runs: step \d of 2 \(preset \d\), round \d/.test(document.getElementById('tour-state').textContent));

      // The operator's pad pauses it, and the card says why.
      await page.getByRole('button', { name: 'Up', exact: true }).hover();
      await page.mouse.down();
      await page.waitForFunction(() => document.getElementById('tour-state').dataset.run === 'paused');
      await page.mouse.up();
      assert.match(await state.textContent(), /^Tour 'yard' paused at step \d of 2 .*: operator: move\.$/);
      await page.getByRole('button', { name: 'Resume tour', exact: true }).click();
      await page.waitForFunction(() => document.getElementById('tour-state').dataset.run === 'running');
      await page.getByRole('button', { name: 'Stop tour', exact: true }).click();
      await page.waitForFunction(() => document.getElementById('tour-state').dataset.run === 'none');
      assert.equal(await state.textContent(), 'No tour runs (the last: stopped).');

      // Park off and on again, kept by ptzd.
      const park = page.locator('#park-on');
      assert.equal(await park.isChecked(), true);
      await park.uncheck();
      await page.waitForFunction(async () => (await (await fetch('/api/cameras/3/park')).json()).park.on === false);
      await park.check();
      await page.waitForFunction(async () => (await (await fetch('/api/cameras/3/park')).json()).park.on === true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('park\'s preset and idle time, schedules listed, added and removed, and a paused tour\'s countdown', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    const parkNow = async () => (await (await fetch(`${ptzd.origin}/api/cameras/3/park`)).json()).park;
    const until = (check, what, arg) => page.waitForFunction(check, arg, { timeout: 10000 }).catch(() => assert.fail(what));
    try {
      await page.goto(`${ptzd.origin}/`);
      await page.locator('#line.up').waitFor();
      // Park: each setting, as ptzd keeps it. [control, value, what ptzd then has]
      const cases = [
        ['#park-target', 'preset:2', { preset: 2, tour: null }],
        ['#park-after', '90', { after_s: 90 }],
        ['#park-target', '', { preset: null, tour: null }],
        ['#park-after', '3600', { after_s: 3600 }],
      ];
      await page.locator('#park-target option[value="preset:2"]').waitFor({ state: 'attached' });
      for (const [control, value, kept] of cases) {
        if (control === '#park-target') await page.locator(control).selectOption(value);
        else await page.locator(control).fill(value).then(() => page.locator(control).press('Enter'));
        for (let i = 0; ; i++) {
          const park = await parkNow();
          if (Object.entries(kept).every(([k, v]) => park[k] === v)) break;
          assert.ok(i < 200, `${control} ${value}: ptzd has ${JSON.stringify(park)}`);
          await new Promise((r) => setTimeout(r, 50));
        }
      }

      // Schedules: two added in the form, listed with the box's zone, one removed.
      await page.locator('#schedule-days').selectOption('mon-fri');
      await page.locator('#schedule-at').fill('07:30');
      await page.locator('#schedule-what').selectOption('preset:1');
      await page.getByRole('button', { name: 'Add schedule', exact: true }).click();
      await page.locator('#schedule-list li').first().waitFor();
      await page.locator('#schedule-days').selectOption('sat,sun');
      await page.locator('#schedule-at').fill('22:00');
      await page.locator('#schedule-to').fill('23:30');
      await page.locator('#schedule-what').selectOption('tour:yard');
      await page.getByRole('button', { name: 'Add schedule', exact: true }).click();
      await until(() => document.querySelectorAll('#schedule-list li').length === 2, 'the second schedule is not listed');
      const kept = (await (await fetch(`${ptzd.origin}/api/cameras/3/schedules`)).json());
      assert.deepEqual(kept.schedules, [{ days: 'mon-fri', at: '07:30', preset: 1 },
                                        { days: 'sat,sun', from: '22:00', to: '23:30', tour: 'yard' }]);
      assert.equal(await page.locator('#schedule-zone').textContent(), `(times in ${kept.timezone})`);
      assert.deepEqual(await page.locator('#schedule-list .name').allTextContents(),
                       ['mon-fri at 07:30: preset 1', 'sat,sun 22:00–23:30: tour yard']);
      await page.getByRole('button', { name: 'Remove schedule mon-fri at 07:30: preset 1', exact: true }).click();
      await until(() => document.querySelectorAll('#schedule-list li').length === 1, 'the schedule is not removed');
      assert.equal((await (await fetch(`${ptzd.origin}/api/cameras/3/schedules`)).json()).schedules.length, 1);

      // A tour paused by the pad counts down to its resume (park after 60 s).
      await fetch(`${ptzd.origin}/api/cameras/3/park`, { method: 'PUT', body: JSON.stringify({ after_s: 60, on: true }) });
      await page.getByRole('button', { name: 'Start tour yard', exact: true }).click();
      await until(() => document.getElementById('tour-state').dataset.run === 'running', 'the tour does not run');
      // (The first case's page may hold the camera a moment yet.)
      await until(() => !/console/.test(document.getElementById('control-state').textContent) ||
                        document.getElementById('control-state').textContent.includes(document.getElementById('who-name').textContent),
                  'the camera stays another page\'s');
      await page.getByRole('button', { name: 'Up', exact: true }).hover();
      await page.mouse.down();
      await until(() => document.getElementById('tour-state').dataset.run === 'paused', 'the pad does not pause it');
      await page.mouse.up();
      await until(() => /^Resumes in [01]:\d\d, unless an operator takes the camera first\.$/.test(
        document.getElementById('tour-resumes').textContent) && !document.getElementById('tour-resumes').hidden,
      'no countdown to the resume');
      const first = await page.locator('#tour-resumes').textContent();
      await until((was) => document.getElementById('tour-resumes').textContent !== was, 'the countdown stands still', first);
      await page.getByRole('button', { name: 'Stop tour', exact: true }).click();
      await until(() => document.getElementById('tour-resumes').hidden, 'the countdown outlives the tour');
      await fetch(`${ptzd.origin}/api/cameras/3/schedules`, { method: 'PUT', body: JSON.stringify({ schedules: [] }) });
      await fetch(`${ptzd.origin}/api/cameras/3/park`, { method: 'PUT', body: JSON.stringify({ after_s: 3600 }) });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
