// The console's tours card: the selected camera's running tour and its
// step, start, pause, resume and stop, park on and off, and a small editor
// of tours (steps picked from the camera's presets, each with its dwell).
// It hears the event stream through console.js ("ptzd:event") and which
// camera is selected ("ptzd:camera"); it drives nothing but preset recalls,
// which ptzd's watch makes: no key, button or lease of the pad is its.
import { api, cameraPath, report } from './console.js';

// A tour's camera as the console names it: its id ("north:3") with
// several lines, else its address.
const idOf = (state) => state.id ?? String(state.camera);

const $ = (id) => document.getElementById(id);
const DWELL_S = 10;  // a new step's dwell

const tours = {
  camera: null,
  states: new Map(),  // camera id -> {run, tour, step, preset, round, why}
  list: [],           // the selected camera's tours
  park: null,
  presets: [],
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

function renderPark() {
  const p = tours.park;
  $('park-on').checked = Boolean(p && p.on);
  $('park-what').textContent = !p ? '' : p.preset ? `at preset ${p.preset} after ${p.after_s} s`
    : p.tour ? `into tour '${p.tour}' after ${p.after_s} s` : `(tours resume after ${p.after_s} s)`;
}

async function load() {
  const camera = tours.camera;
  if (camera === null) return;
  const [list, park, presets] = await Promise.all([
    api('GET', cameraPath(camera, 'tours')), api('GET', cameraPath(camera, 'park')), api('GET', cameraPath(camera, 'presets'))]);
  if (camera !== tours.camera) return;
  if (list.ok) {
    tours.list = list.data.tours;
    tours.states.set(camera, list.data.state);
  }
  if (park.ok) tours.park = park.data.park;
  if (presets.ok) tours.presets = presets.data.presets;
  renderList();
  renderState();
  renderPark();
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
  Object.assign(dwell, { type: 'number', min: '1', max: '3600', value: String(step.dwell_s), className: 'step-dwell' });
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
    $('tour-steps').append(stepRow({ preset: first ? first.number : 1, dwell_s: DWELL_S }));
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
  $('park-on').addEventListener('change', async () => {
    const result = await api('PUT', cameraPath(tours.camera, 'park'), { on: $('park-on').checked });
    if (showError(result)) tours.park = result.data.park;
    renderPark();
  });
  wireEditor();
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
