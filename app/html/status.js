// The application's status: its code in words, the alarm's hysteresis and
// the last cycle's time.

import { callAction, parseAlarm } from './api.js';
import { drawBirdsEye } from './birdseye.js';
import { showStale } from './detections.js';
import { currentFloor } from './geometry.js';
import { $, sleep, state } from './state.js';

const STATUS_GAP_MS = 1000;

export const STATUS_TEXT = {
  100: ['Starting up', 'The application has not finished an analysis cycle yet.', 'wait'],
  200: ['Monitoring', 'The last cycle finished within its period.', 'ok'],
  400: ['Orientation probe failed', 'The camera picture could not be probed at start-up.', 'bad'],
  401: ['Detection failed', 'The last cycle could not take a frame or run the detector.', 'bad'],
  402: ['Foot points failed', 'The last cycle could not collect the foot points.', 'bad'],
  403: ['Distance check failed', 'The last cycle could not check the distances.', 'bad'],
  500: ['Breach alarm active', 'People stand too close; the breach event is active.', 'alarm'],
  600: ['Monitoring, too slow', 'The last cycle took as long as its period or longer.', 'warn'],
};

// Detections are current only while cycles complete; under any other status
// the points on screen are those of an earlier cycle.
const FRESH_CODES = new Set([200, 500, 600]);

export async function statusLoop() {
  for (;;) {
    try {
      const [code, time, alarm] = await Promise.all([callAction('get_status_code'),
        callAction('get_execution_time'), callAction('get_alarm_state').catch(() => null)]);
      state.alarm = alarm && alarm.ok ? parseAlarm(alarm.text) : null;
      showStatus(parseInt(code.text, 10), parseInt(time.text, 10));
    } catch (err) {
      showStatus(null, null);
    }
    await sleep(STATUS_GAP_MS);
  }
}

// The hysteresis in words: why the alarm is on while nobody is marked, and
// how far the current run is from changing it.
function alarmWords(alarm) {
  if (!alarm) return '';
  const stopAt = alarm.minSafes + 1; // the stop goes out on the cycle after that many
  if (alarm.active) {
    return `The alarm stays on until ${stopAt} safe cycles in a row (${alarm.safes} so far), ` +
      'also while nobody is marked; a cycle with nobody in view counts as neither safe nor breaching.';
  }
  return `The alarm goes on after ${alarm.minBreaches} breaching cycles in a row (${alarm.breaches} so far).`;
}

function showStatus(code, ms) {
  const box = $('status');
  const fresh = FRESH_CODES.has(code);
  if (fresh) state.freshAt = Date.now();
  state.stale = !fresh;
  state.statusCode = code === null || Number.isNaN(code) ? null : code;
  showStale();
  drawBirdsEye(currentFloor());
  if (code === null || Number.isNaN(code)) {
    box.dataset.kind = 'bad';
    box.dataset.code = '';
    $('status-words').textContent = 'No answer from the application';
    $('status-detail').textContent = 'Is it running? The page keeps trying.';
    return;
  }
  const [words, detail, kind] = STATUS_TEXT[code] || [`Status ${code}`, 'An unknown status code.', 'warn'];
  box.dataset.kind = kind;
  box.dataset.code = String(code);
  $('status-words').textContent = `${words} (${code})`;
  $('fact-event').textContent = code === 500 ? 'active: people too close for too long' : 'not active';
  $('fact-event').className = code === 500 ? 'alarm' : '';
  $('fact-alarm').textContent = alarmWords(state.alarm);
  $('status-detail').textContent = code === 500 && state.alarm
    ? `People stood too close; the alarm stays on until ${state.alarm.minSafes + 1} safe cycles in a row.` : detail;
  // The period itself is not reported; the status says how the last cycle
  // compared with it.
  if (Number.isFinite(ms)) {
    $('cycle-ms').textContent = `${ms} ms`;
    $('cycle-label').textContent = code === 200 ? 'last cycle, within its period'
      : code === 600 ? 'last cycle, over its period' : 'last cycle';
    $('cycle-ms').classList.toggle('warn', code === 600);
  }
}
