// The console's tours card: the selected camera's running tour and its
// step (and, paused for an operator, when it resumes), start, pause, resume
// and stop, park (on and off, where to, after how long idle), the
// camera's schedules (listed, added, removed; their times in the box's
// zone), and a small editor of tours (steps picked from the camera's
// presets, each with its dwell).
// It hears the event stream through the console's parts ("ptzd:event") and
// which camera is selected ("ptzd:camera"); it drives nothing but preset recalls,
// which ptzd's watch makes: no key, button or lease of the pad is its.
import { $, api, bounds, cameraPath } from './common.js';
import { report } from './notices.js';

// A tour's camera as the console names it: its id ("north:3") with
// several lines, else its address.
const idOf = (state) => state.id ?? String(state.camera);

const DWELL_S = 10;  // a new step's dwell

const tours = {
  camera: null,
  states: new Map(),  // camera id -> {run, tour, step, preset, round, why}
  list: [],           // the selected camera's tours
  park: null,
  presets: [],
  schedules: [],
  zone: '',
};

function showError(result) {
  // Another operator has the camera: the control banner says who, as for a move.
  if (result.status === 409) report(result);
  $('tour-error').textContent = result.ok ? '' : (result.data.error || `ptzd answered ${result.status}`);
  return result.ok;
}

function button(text, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

// "Tour 'yard' runs: step 2 of 3 (preset 5), round 1" and its buttons.
function renderState() {
  const s = tours.states.get(tours.camera);
  const running = s && s.run !== 'none';
  const tour = running ? tours.list.find((t) => t.name === s.tour) : null;
  let text = s && s.why && !running ? `No tour runs (the last: ${s.why}).` : 'No tour runs.';
  if (running) {
    const where = s.step ? `step ${s.step}${tour ? ` of ${tour.steps.length}` : ''} (preset ${s.preset}), round ${s.round}` : 'starting';
    // Whose tour it is: it runs under their control ("ptzd" for park and schedules).
    const whose = s.by && s.by !== 'ptzd' ? `, for ${s.by}` : '';
    // A stop stops the tour: it waits for Resume.
    const stop = /^stop by (.+)$/.exec(s.why || '');
    if (s.run !== 'paused') text = `Tour '${s.tour}' runs: ${where}${whose}.`;
    else if (stop) text = `Tour '${s.tour}' paused by ${stop[1]}'s stop at ${where}${whose}.`;
    else text = `Tour '${s.tour}' paused at ${where}${whose}: ${s.why}.`;
  }
  $('tour-state').textContent = text;
  $('tour-state').dataset.run = s ? s.run : 'none';
  renderResumes();
  $('tour-pause').hidden = !running || s.run !== 'running';
  $('tour-resume').hidden = !running || s.run !== 'paused';
  $('tour-stop').hidden = !running;
}

function renderList() {
  $('tour-list').replaceChildren(...tours.list.map((tour) => {
    const row = document.createElement('li');
    row.dataset.tour = tour.name;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = `${tour.name}: ${tour.steps.map((s) => s.preset).join(', ')} (${tour.order}` +
      `${tour.rounds ? `, ${tour.rounds} rounds` : ''})`;
    row.append(name,
      button('Start', () => operate(tour.name, 'start')),
      button('Edit', () => edit(tour)),
      button('Delete', async () => {
        if (showError(await api('DELETE', `${cameraPath(tours.camera, 'tours')}/${tour.name}`))) load();
      }));
    row.querySelector('button').setAttribute('aria-label', `Start tour ${tour.name}`);
    return row;
  }));
  $('no-tours').hidden = tours.list.length > 0;
}

// A paused tour's countdown to its resume, each second while there is one.
let resumesTimer = 0;
function renderResumes() {
  clearTimeout(resumesTimer);
  const s = tours.states.get(tours.camera);
  const at = s && s.run === 'paused' && s.resumes_at ? Date.parse(s.resumes_at) : NaN;
  const note = $('tour-resumes');
  note.hidden = Number.isNaN(at);
  if (note.hidden) return;
  const left = Math.max(0, Math.ceil((at - Date.now()) / 1000));
  const clock = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
  note.textContent = `Resumes in ${clock}, unless an operator takes the camera first.`;
  if (left > 0) resumesTimer = setTimeout(renderResumes, 1000 - (Date.now() % 1000));
}

// What park does, and where to: a preset, a tour, or only resuming a tour
// that an operator paused.
const parkValue = (p) => (p.preset ? `preset:${p.preset}` : p.tour ? `tour:${p.tour}` : '');
function targets(select, withNone) {
  const options = withNone ? [new Option('nowhere (a paused tour resumes)', '')] : [];
  for (const p of tours.presets) options.push(new Option(`preset ${p.number} ${p.name}`, `preset:${p.number}`));
  for (const t of tours.list) options.push(new Option(`tour ${t.name}`, `tour:${t.name}`));
  select.replaceChildren(...options);
}

function renderPark() {
  const p = tours.park;
  $('park-on').checked = Boolean(p && p.on);
  $('park-what').textContent = !p ? '' : p.preset ? `at preset ${p.preset} after ${p.after_s} s`
    : p.tour ? `into tour '${p.tour}' after ${p.after_s} s` : `(tours resume after ${p.after_s} s)`;
  targets($('park-target'), true);
  if (p) {
    const value = parkValue(p);
    if (value && ![...$('park-target').options].some((o) => o.value === value)) {
      $('park-target').append(new Option(`${value.replace(':', ' ')} (not stored)`, value));
    }
    $('park-target').value = value;
    if (document.activeElement !== $('park-after')) $('park-after').value = String(p.after_s);
  }
}

async function setPark(body) {
  const result = await api('PUT', cameraPath(tours.camera, 'park'), body);
  if (showError(result)) tours.park = result.data.park;
  renderPark();
}

// ---- schedules ----

function whatOf(rule) {
  return rule.preset ? `preset ${rule.preset}` : `tour ${rule.tour}`;
}

function renderSchedules() {
  $('schedule-zone').textContent = tours.zone ? `(times in ${tours.zone})` : '';
  $('schedule-list').replaceChildren(...tours.schedules.map((rule, i) => {
    const row = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'name';
    text.textContent = `${rule.days} ${rule.at ? `at ${rule.at}` : `${rule.from}–${rule.to}`}: ${whatOf(rule)}`;
    const remove = button('Remove', () => putSchedules(tours.schedules.filter((_, k) => k !== i)));
    remove.setAttribute('aria-label', `Remove schedule ${text.textContent}`);
    row.append(text, remove);
    return row;
  }));
  $('no-schedules').hidden = tours.schedules.length > 0;
  const what = $('schedule-what');
  const chosen = what.value;
  targets(what, false);
  if ([...what.options].some((o) => o.value === chosen)) what.value = chosen;
}

async function putSchedules(list) {
  const result = await api('PUT', cameraPath(tours.camera, 'schedules'), { schedules: list });
  if (!showError(result)) return false;
  tours.schedules = result.data.schedules;
  tours.zone = result.data.timezone || tours.zone;
  renderSchedules();
  return true;
}

function wireSchedules() {
  $('schedule-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const [kind, value] = $('schedule-what').value.split(/:(.*)/);
    const rule = { days: $('schedule-days').value };
    if ($('schedule-to').value) Object.assign(rule, { from: $('schedule-at').value, to: $('schedule-to').value });
    else rule.at = $('schedule-at').value;
    if (kind === 'preset') rule.preset = Number(value);
    else rule.tour = value;
    if (await putSchedules([...tours.schedules, rule])) $('schedule-to').value = '';
  });
}

async function load() {
  const camera = tours.camera;
  if (camera === null) return;
  const [list, park, presets, schedules] = await Promise.all([
    api('GET', cameraPath(camera, 'tours')), api('GET', cameraPath(camera, 'park')), api('GET', cameraPath(camera, 'presets')),
    api('GET', cameraPath(camera, 'schedules'))]);
  if (camera !== tours.camera) return;
  if (schedules.ok) {
    tours.schedules = schedules.data.schedules;
    tours.zone = schedules.data.timezone;
  }
  if (list.ok) {
    tours.list = list.data.tours;
    tours.states.set(camera, list.data.state);
  }
  if (park.ok) tours.park = park.data.park;
  if (presets.ok) tours.presets = presets.data.presets;
  renderList();
  renderState();
  renderPark();
  renderSchedules();
}

async function operate(name, verb) {
  showError(await api('POST', `${cameraPath(tours.camera, 'tours')}/${name}/${verb}`));
}

// ---- the editor ----

function stepRow(step) {
  const row = document.createElement('li');
  const preset = document.createElement('select');
  preset.setAttribute('aria-label', 'Preset');
  for (const p of tours.presets) preset.append(new Option(`${p.number} ${p.name}`, String(p.number)));
  if (!tours.presets.some((p) => p.number === step.preset)) preset.append(new Option(`${step.preset} (not stored)`, String(step.preset)));
  preset.value = String(step.preset);
  preset.className = 'step-preset';
  const dwell = document.createElement('input');
  Object.assign(dwell, { type: 'number', min: String(bounds.tour.dwell_s.lowest), max: String(bounds.tour.dwell_s.highest),
                         value: String(step.dwell_s), className: 'step-dwell' });
  dwell.setAttribute('aria-label', 'Dwell in seconds');
  row.append(preset, dwell, document.createTextNode(' s '), button('Remove', () => row.remove()));
  return row;
}

function edit(tour) {
  $('tour-editor').open = true;
  $('tour-name').value = tour ? tour.name : '';
  $('tour-order').value = tour ? tour.order : 'forward';
  $('tour-rounds').value = String(tour ? tour.rounds : 0);
  $('tour-steps').replaceChildren(...(tour ? tour.steps : []).map(stepRow));
  $('tour-name').focus();
}

function wireEditor() {
  $('tour-add-step').addEventListener('click', () => {
    const first = tours.presets[0];
    $('tour-steps').append(stepRow({ preset: first ? first.number : bounds.preset.lowest, dwell_s: DWELL_S }));
  });
  $('tour-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const steps = [...$('tour-steps').children].map((row) => ({
      preset: Number(row.querySelector('.step-preset').value), dwell_s: Number(row.querySelector('.step-dwell').value),
    }));
    const body = { steps, order: $('tour-order').value, rounds: Number($('tour-rounds').value) };
    const name = $('tour-name').value.trim();
    if (showError(await api('PUT', `${cameraPath(tours.camera, 'tours')}/${encodeURIComponent(name)}`, body))) {
      $('tour-editor').open = false;
      load();
    }
  });
}

function wire() {
  $('tour-pause').addEventListener('click', () => operate(tours.states.get(tours.camera).tour, 'pause'));
  $('tour-resume').addEventListener('click', () => operate(tours.states.get(tours.camera).tour, 'resume'));
  $('tour-stop').addEventListener('click', () => operate(tours.states.get(tours.camera).tour, 'stop'));
  $('tour-new').addEventListener('click', () => edit(null));
  $('park-on').addEventListener('change', () => setPark({ on: $('park-on').checked }));
  $('park-target').addEventListener('change', () => {
    const [kind, value] = $('park-target').value.split(/:(.*)/);
    setPark(kind === 'preset' ? { preset: Number(value) } : kind === 'tour' ? { tour: value } : { preset: null, tour: null });
  });
  $('park-after').addEventListener('change', () => {
    if ($('park-after').checkValidity()) setPark({ after_s: Number($('park-after').value) });
  });
  wireEditor();
  wireSchedules();
  document.addEventListener('ptzd:camera', (event) => {
    tours.camera = event.detail;
    load();
  });
  document.addEventListener('ptzd:event', (event) => {
    const message = event.detail;
    if (message.type === 'hello') {
      for (const s of message.tours || []) tours.states.set(idOf(s), s);
      load();
    } else if (message.type === 'tour') {
      tours.states.set(idOf(message.tour), message.tour);
      if (idOf(message.tour) === tours.camera) renderState();
    }
  });
}

wire();
