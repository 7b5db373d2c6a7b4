// The calibration from the people seen: a suggested calibration for the
// markers, and the health line of the stored one.

import { callAction, notEnough } from './api.js';
import { changed, writePointInputs } from './fields.js';
import { $, sleep, state } from './state.js';

const HEALTH_GAP_MS = 4000;

// Moves the markers and fills width and height from the camera fitted to the
// people seen; nothing is stored until Save.
export async function suggestCalibration() {
  const msg = $('msg-cal');
  try {
    const res = await callAction('get_calibration_suggestion');
    const f = res.text.split(';');
    const n = f.map(Number);
    if (!res.ok || f.length !== 15 || n.some((v) => !Number.isFinite(v))) {
      const words = notEnough(res.text) || (f[0] === 'no suggestion' ? f.slice(1).join(';') : res.text);
      msg.textContent = `No suggestion: ${words}.`;
      msg.className = 'message error';
      return;
    }
    state.cal = [[n[0], n[1]], [n[2], n[3]], [n[4], n[5]], [n[6], n[7]]];
    state.cal.forEach((_, i) => writePointInputs('cal', i));
    $('cal-XM').value = f[8];
    $('cal-YM').value = f[9];
    changed('cal');
    msg.textContent = `Suggested from ${n[13]} people: camera ${f[10]} m up, tilted ${f[11]}°, ` +
      `distances good to about ${f[14]} %. Save to use it.`;
    msg.className = 'message';
  } catch (err) {
    msg.textContent = `No suggestion (${err.message}).`;
    msg.className = 'message error';
  }
}

// The health line: how tall people measure under the stored calibration.
export async function healthLoop() {
  for (;;) {
    try {
      const res = await callAction('get_calibration_health');
      const f = res.text.split(';');
      const line = $('cal-health');
      line.classList.remove('warn');
      if (f.length === 5 && f[3] === 'consistent') {
        line.textContent = `People measure ${f[0]} m ± ${f[1]} under this calibration.`;
      } else if (f.length === 5) {
        line.textContent = `People measure ${f[0]} m ± ${f[1]} under this calibration: ` +
          `distances are likely off by ${f[4]} %. Check the markers and the size.`;
        line.classList.add('warn');
      } else if (notEnough(res.text)) {
        line.textContent = `Calibration check: ${notEnough(res.text)}.`;
      } else if (res.text === 'no calibration') {
        line.textContent = 'Calibration check: no usable calibration is stored.';
      } else {
        line.textContent = `Calibration check: ${f.slice(1).join(';') || res.text}.`;
      }
    } catch (err) {
      // The status line reports a lost connection.
    }
    await sleep(HEALTH_GAP_MS);
  }
}
