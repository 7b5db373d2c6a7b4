// The calibration from the people seen: a suggested calibration for the
// markers, and the health line of the stored one.

import { callAction, notEnough } from './api.js';
import { changed, writePointInputs } from './fields.js';
import { floorOf, imageToFloor } from './geometry.js';
import { $, pctToPx, sleep, state } from './state.js';

const HEALTH_GAP_MS = 4000;

// What the installer knows beside the people: the lens's field of view
// (degrees) and a known length between the two points of the measuring
// tool. Both optional; neither is stored.
export function knownInputs() {
  const params = {};
  const fov = parseFloat($('cal-fov').value);
  if (fov > 0) params.FOV = String(fov);
  const length = parseFloat($('known-length').value);
  const pts = state.measure.pts;
  if (length > 0 && pts.length === 2) {
    params.KL = String(length);
    [params.KX0, params.KY0] = pts[0].map((v) => v.toFixed(2));
    [params.KX1, params.KY1] = pts[1].map((v) => v.toFixed(2));
  }
  return params;
}

// A suggestion's fields, or null for an answer that is not one.
function parseSuggestion(res) {
  const f = res.text.split(';');
  const n = f.map(Number);
  if (!res.ok || f.length < 16 || n.slice(0, 15).some((v) => !Number.isFinite(v))) return null;
  return { f, n, ready: f[15] === 'ready', missing: f.slice(16).join(';') };
}

// The measured line's length under a suggestion's markers and size.
function lineUnder(s) {
  const floor = floorOf([[s.n[0], s.n[1]], [s.n[2], s.n[3]], [s.n[4], s.n[5]], [s.n[6], s.n[7]]], s.n[8], s.n[9]);
  if (!floor) return null;
  const [a, b] = state.measure.pts.map((p) => imageToFloor(floor, ...pctToPx(p)));
  return a && b ? Math.hypot(a[0] - b[0], a[1] - b[1]) : null;
}

// Moves the markers and fills width and height from the camera fitted to the
// people seen (and what the installer knows); nothing is stored until Save.
export async function suggestCalibration() {
  const msg = $('msg-cal');
  try {
    const inputs = knownInputs();
    const res = await callAction('get_calibration_suggestion', inputs);
    const s = parseSuggestion(res);
    if (!s) {
      const f = res.text.split(';');
      const words = notEnough(res.text) || (f[0] === 'no suggestion' ? f.slice(1).join(';') : res.text);
      msg.textContent = `No suggestion: ${words}.`;
      msg.className = 'message error';
      return;
    }
    // How much the known length changed it: the measured line under the
    // suggestion without the length.
    let lengthNote = '';
    if (inputs.KL) {
      const { KL, KX0, KY0, KX1, KY1, ...rest } = inputs;
      const plain = parseSuggestion(await callAction('get_calibration_suggestion', rest));
      const before = plain && lineUnder(plain);
      if (before) {
        const change = (100 * (Number(KL) / before - 1)).toFixed(0);
        lengthNote = ` The known ${Number(KL).toFixed(2)} m changed it: without it the line measured ` +
          `${before.toFixed(2)} m (distances ${change > 0 ? '+' : ''}${change} %).`;
      }
    }
    const { f, n } = s;
    state.cal = [[n[0], n[1]], [n[2], n[3]], [n[4], n[5]], [n[6], n[7]]];
    state.cal.forEach((_, i) => writePointInputs('cal', i));
    $('cal-XM').value = f[8];
    $('cal-YM').value = f[9];
    changed('cal');
    if (s.ready) {
      msg.textContent = `Suggested from ${n[13]} people: camera ${f[10]} m up, tilted ${f[11]}°, ` +
        `distances good to about ${f[14]} %. Save to use it.${lengthNote}`;
      msg.className = 'message';
    } else {
      msg.textContent = `Best guess only, not ready (distances good to about ${f[14]} %): ` +
        `${s.missing}.${lengthNote}`;
      msg.className = 'message error';
    }
  } catch (err) {
    msg.textContent = `No suggestion (${err.message}).`;
    msg.className = 'message error';
  }
}

// The health line: how tall people measure under the calibration on
// screen when it is unsaved, else under the stored one.
export async function healthLoop() {
  for (;;) {
    try {
      const params = knownInputs();
      if (!$('cal-dirty').hidden) {
        const keys = ['XR', 'YR', 'XG', 'YG', 'XY', 'YY', 'XB', 'YB'];
        state.cal.flat().forEach((v, i) => { params[keys[i]] = String(Math.round(v)); });
        params.XM = $('cal-XM').value;
        params.YM = $('cal-YM').value;
      }
      const res = await callAction('get_calibration_health', params);
      const f = res.text.split(';');
      const line = $('cal-health');
      line.classList.remove('warn');
      const which = f[6] === 'unsaved' ? 'the calibration on screen (unsaved)' : 'the stored calibration';
      if (f.length === 7 && f[3] === 'consistent') {
        line.textContent = `People measure ${f[0]} m ± ${f[1]} under ${which}: consistent.`;
      } else if (f.length === 7) {
        line.textContent = `People measure ${f[0]} m ± ${f[1]} under ${which}: ` +
          `distances are likely off by ${f[4]} % (chance alone: ±${f[5]} %). Check the markers and the size.`;
        line.classList.add('warn');
      } else if (notEnough(res.text)) {
        line.textContent = `Calibration check: ${notEnough(res.text)}.`;
      } else if (res.text === 'no calibration') {
        line.textContent = 'Calibration check: no usable calibration is stored.';
      } else if (f[0] === 'cannot judge') {
        line.textContent = `Calibration check: cannot judge: ${f.slice(1).join(';')}.`;
      } else {
        line.textContent = `Calibration check: ${res.ok ? f.slice(1).join(';') || res.text : res.text}.`;
      }
    } catch (err) {
      // The status line reports a lost connection.
    }
    await sleep(HEALTH_GAP_MS);
  }
}
