// The calibration and area cards: their fields, what is unsaved, the
// application's refusals next to the field concerned, saving and loading.

import { callAction, parseAoi, parseCalibration } from './api.js';
import { showChecks } from './checks.js';
import { render } from './overlay.js';
import { $, AOI_CORNERS, CAL_MARKERS, FIELD_NAMES, sleep, state } from './state.js';

export function pointRows(kind) {
  const list = kind === 'cal' ? CAL_MARKERS : AOI_CORNERS;
  const body = $(kind === 'cal' ? 'cal-points' : 'aoi-points');
  list.forEach((m, i) => {
    const tr = document.createElement('tr');
    tr.id = `${kind}-row-${m.id}`;
    const swatch = kind === 'cal'
      ? `<span class="swatch" style="background:${m.color}"></span>`
      : `<span class="swatch corner">${m.id}</span>`;
    const name = kind === 'cal' ? `${m.name} <span class="muted">${m.role}</span>` : m.name;
    tr.innerHTML = `<td>${swatch}</td><td>${name}</td>` +
      m.keys.map((k, axis) => `<td><input id="${kind}-${k}" name="${k}" type="text" inputmode="numeric" ` +
        `autocomplete="off" aria-label="${m.name} ${axis ? 'y' : 'x'} in percent"></td>`).join('');
    body.appendChild(tr);
    m.keys.forEach((k, axis) => {
      const input = $(`${kind}-${k}`);
      input.addEventListener('input', () => {
        const v = Number(input.value.trim());
        if (input.value.trim() !== '' && Number.isFinite(v)) state[kind][i][axis] = v;
        changed(kind);
      });
    });
  });
}

export function writePointInputs(kind, index) {
  const list = kind === 'cal' ? CAL_MARKERS : AOI_CORNERS;
  list[index].keys.forEach((k, axis) => { $(`${kind}-${k}`).value = String(state[kind][index][axis]); });
}

// The texts of the fields as a request's parameters, exactly as typed.
function calibrationParams() {
  const p = {};
  CAL_MARKERS.forEach((m) => m.keys.forEach((k) => { p[k] = $(`cal-${k}`).value.trim(); }));
  for (const k of ['XM', 'YM', 'PS', 'SN']) p[k] = $(`cal-${k}`).value.trim();
  return p;
}

function aoiParams() {
  const p = {};
  AOI_CORNERS.forEach((c) => c.keys.forEach((k) => { p[k] = $(`aoi-${k}`).value.trim(); }));
  return p;
}

export function changed(kind) {
  if (kind === 'cal') {
    clearErrors('cal');
    showChecks('cal');
    const dirty = state.savedCal !== null && JSON.stringify(calibrationParams()) !== JSON.stringify(state.savedCal);
    $('cal-dirty').hidden = !dirty;
    $('bird-preview').hidden = !dirty;
  } else {
    clearErrors('aoi');
    showChecks('aoi');
    const dirty = state.savedAoi !== null && JSON.stringify(aoiParams()) !== JSON.stringify(state.savedAoi);
    $('aoi-dirty').hidden = !dirty;
  }
  render();
}

function fillCalibration(cal) {
  state.cal = cal.pts.map((p) => p.slice());
  state.cal.forEach((_, i) => writePointInputs('cal', i));
  for (const k of ['XM', 'YM', 'PS', 'SN']) $(`cal-${k}`).value = cal[k];
  state.savedCal = calibrationParams();
  state.calLoaded = true;
  changed('cal');
}

function fillAoi(aoi) {
  state.aoi = aoi.map((p) => p.slice());
  state.aoi.forEach((_, i) => writePointInputs('aoi', i));
  state.savedAoi = aoiParams();
  state.aoiLoaded = true;
  changed('aoi');
}

function clearErrors(kind) {
  const ids = kind === 'cal' ? ['XM', 'YM', 'PS', 'SN', 'points'] : ['aoi'];
  for (const id of ids) $(`err-${id}`).textContent = '';
  document.querySelectorAll(`#${kind}-card .invalid`).forEach((el) => el.classList.remove('invalid'));
  document.querySelectorAll(`#${kind}-card .doubtful`).forEach((el) => el.classList.remove('doubtful'));
  $(`warn-${kind}`).textContent = '';
  $(`msg-${kind}`).textContent = '';
  $(`msg-${kind}`).className = 'message';
}

// Which field a refusal's reason is about: a request key it names, else the
// words it uses. Returns a key (XR ... SN, X1 ... Y4) or a group name.
function fieldOfReason(kind, reason) {
  const keys = kind === 'cal'
    ? ['XM', 'YM', 'PS', 'SN', ...CAL_MARKERS.flatMap((m) => m.keys)]
    : AOI_CORNERS.flatMap((c) => c.keys);
  for (const k of keys) if (new RegExp(`(^|[^A-Za-z0-9])${k}([^A-Za-z0-9]|$)`).test(reason)) return k;
  if (kind === 'aoi') return 'aoi';
  if (/width/i.test(reason)) return 'XM';
  if (/height/i.test(reason)) return 'YM';
  if (/trigger|people|person/i.test(reason)) return 'PS';
  if (/sensitiv|score/i.test(reason)) return 'SN';
  return 'points';
}

// The reason with request keys replaced by the names of their fields.
function inFieldNames(reason) {
  return reason.replace(/\b[A-Z][A-Z0-9]\b/g, (k) => FIELD_NAMES[k] || k);
}

function showRefusal(kind, reason) {
  const raw = reason.replace(/^Bad Request:\s*/i, '') || 'The application refused the request.';
  const field = fieldOfReason(kind, raw);
  const text = inFieldNames(raw);
  let slot;
  if (kind === 'cal' && ['XM', 'YM', 'PS', 'SN'].includes(field)) {
    slot = $(`err-${field}`);
    $(`cal-${field}`).classList.add('invalid');
  } else if (kind === 'cal') {
    slot = $('err-points');
    const marker = CAL_MARKERS.find((m) => m.keys.includes(field));
    if (marker) $(`cal-${field}`).classList.add('invalid');
    else $('cal-points').classList.add('invalid');
  } else {
    slot = $('err-aoi');
    const input = $(`aoi-${field}`);
    if (input) input.classList.add('invalid');
  }
  slot.textContent = text;
  slot.dataset.field = field;
  const msg = $(`msg-${kind}`);
  msg.textContent = 'Not saved';
  msg.className = 'message error';
}

// The values of each card that Save was pressed on once despite their
// warnings (as sent), so the next press saves them.
const confirmed = { cal: null, aoi: null };

export async function save(kind) {
  clearErrors(kind);
  const button = $(kind === 'cal' ? 'save-cal' : 'save-aoi');
  const msg = $(`msg-${kind}`);
  const checks = showChecks(kind);
  if (checks.problems) {
    msg.textContent = 'Not saved: correct the marked fields first.';
    msg.className = 'message error';
    const first = document.querySelector(`#${kind}-card input.invalid`);
    if (first) first.focus();
    return;
  }
  // Unusual values go out on the second press of Save with the same values.
  const params = kind === 'cal' ? calibrationParams() : aoiParams();
  const asked = JSON.stringify(params);
  if (checks.warnings && confirmed[kind] !== asked) {
    confirmed[kind] = asked;
    msg.textContent = 'Not saved yet: check the values marked in orange, then press Save again to save them as they are.';
    msg.className = 'message warn';
    return;
  }
  confirmed[kind] = null;
  button.disabled = true;
  msg.textContent = 'Saving…';
  try {
    const action = kind === 'cal' ? 'set_calibration_parameters' : 'set_aoi_parameters';
    const res = await callAction(action, params);
    if (!res.ok) {
      showRefusal(kind, res.text.split('\n')[0]);
      return;
    }
    // Show what the application stored: whole percent, truncated its way.
    if (kind === 'cal') await loadCalibration(); else await loadAoi();
    msg.textContent = `Saved ${new Date().toLocaleTimeString()}`;
    msg.className = 'message ok';
  } catch (err) {
    msg.textContent = `No answer from the application (${err.message}); nothing was changed here.`;
    msg.className = 'message error';
  } finally {
    button.disabled = false;
  }
}

export async function loadCalibration() {
  const res = await callAction('get_calibration_parameters');
  const cal = res.ok && parseCalibration(res.text);
  if (!cal) throw new Error(`unexpected calibration answer "${res.text}"`);
  fillCalibration(cal);
}

export async function loadAoi() {
  const res = await callAction('get_aoi_parameters');
  const aoi = res.ok && parseAoi(res.text);
  if (!aoi) throw new Error(`unexpected area answer "${res.text}"`);
  fillAoi(aoi);
}

// Keeps retrying the first reads, so the page also works when it is opened
// before the application is up.
export async function loadSettings() {
  for (;;) {
    try {
      if (!state.calLoaded) await loadCalibration();
      if (!state.aoiLoaded) await loadAoi();
      return;
    } catch (err) {
      $('msg-cal').textContent = `Could not read the settings (${err.message}); trying again…`;
      $('msg-cal').className = 'message error';
      await sleep(1500);
    }
  }
}
