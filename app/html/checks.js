// The page's own checks of the calibration and the area before anything is
// sent: markers off the picture or on one spot, numbers, whole percent, and
// shapes no floor rectangle or area can have.

import { FIELD_LIMITS, isDecimal, isWhole, pointFits, representable, survivesStoring, unusual } from './limits.js';
import { $, AOI_CORNERS, CAL_MARKERS, FIELD_NAMES, state } from './state.js';

// Stored points may lie outside the picture (say, stored for the other
// orientation), or on one spot (nothing stored yet: all zero); markers there
// cannot be told apart or dragged, so say so and offer to place them.
const isOutside = (p) => p[0] < 0 || p[0] > 100 || p[1] < 0 || p[1] > 100;
export function misplaced(points) {
  const outside = points.map(isOutside);
  const stacked = points.map((p, i) => points.some((q, j) => j !== i && p[0] === q[0] && p[1] === q[1]));
  return { outside, stacked };
}
const lie = (names) => `${names.join(', ')} ${names.length > 1 ? 'lie' : 'lies'}`;

export function showOutside() {
  const cal = misplaced(state.cal);
  const calOut = CAL_MARKERS.filter((m, i) => cal.outside[i]).map((m) => m.name);
  const calStacked = CAL_MARKERS.filter((m, i) => cal.stacked[i]).map((m) => m.name);
  $('cal-outside').hidden = calOut.length === 0 && calStacked.length === 0;
  $('cal-outside-text').textContent = calOut.length ? `${lie(calOut)} outside the picture.`
    : calStacked.length === 4 ? 'All four markers lie on one spot: not calibrated yet.'
    : `${lie(calStacked)} on top of another marker.`;
  $('cal-into-view').textContent = calOut.length ? 'Bring into view' : 'Spread them out';

  const aoi = misplaced(state.aoi);
  const aoiOut = AOI_CORNERS.filter((c, i) => aoi.outside[i]).map((c) => c.id);
  const aoiStacked = AOI_CORNERS.filter((c, i) => aoi.stacked[i]).map((c) => c.id);
  $('aoi-outside').hidden = aoiOut.length === 0 && aoiStacked.length === 0;
  $('aoi-outside-text').textContent = aoiOut.length
    ? `Corner${aoiOut.length > 1 ? 's' : ''} ${lie(aoiOut)} outside the picture: type new values or press Whole picture.`
    : `Corner${aoiStacked.length > 1 ? 's' : ''} ${lie(aoiStacked)} on one spot, so the area holds nobody: press Whole picture.`;
}

// What the page can tell is wrong before anything is sent, in the words of
// the field concerned. Each problem names the error slot, the inputs to
// mark and the message; a warning (a value the application takes but that
// is most likely a slip) names the inputs and the message.
const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
const names = (list) => list.length > 1 ? `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}` : list[0];

// Points in percent as pixels of the picture, so that distances and angles
// are true to its shape.
function picturePixels(points) {
  const w = state.natW || (state.portrait ? 9 : 16), h = state.natH || (state.portrait ? 16 : 9);
  return { p: points.map(([x, y]) => [(x * w) / 100, (y * h) / 100]), diagonal: Math.hypot(w, h) };
}

// A calibration whose markers cannot be a rectangle on the floor seen by the
// camera: three of them nearly in a line (within 2 % of the picture's
// diagonal of one line), or the four not in order around a convex shape.
function calibrationShapeProblem(points) {
  if (misplaced(points).stacked.some(Boolean)) return null; // the notice says so
  const { p, diagonal } = picturePixels(points);
  for (const [i, j, k] of [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]]) {
    const sides = [[i, j], [j, k], [i, k]].map(([a, b]) => Math.hypot(p[a][0] - p[b][0], p[a][1] - p[b][1]));
    const height = Math.abs(cross(p[i], p[j], p[k])) / Math.max(...sides);
    if (height < 0.02 * diagonal) {
      return `${names([i, j, k].map((n) => CAL_MARKERS[n].name))} are nearly in a line: put the four ` +
        'markers on the corners of a rectangle on the floor.';
    }
  }
  const ring = [p[0], p[1], p[3], p[2]]; // red, green, blue, yellow
  const turns = ring.map((q, n) => Math.sign(cross(q, ring[(n + 1) % 4], ring[(n + 2) % 4])));
  if (!turns.every((t) => t === turns[0])) {
    return 'The markers are not in order around the rectangle: green and yellow end the two edges ' +
      'from red, blue is the corner opposite red.';
  }
  return null;
}

// Proper crossing of the segments ab and cd.
function segmentsCross(a, b, c, d) {
  return Math.sign(cross(a, b, c)) * Math.sign(cross(a, b, d)) < 0 &&
    Math.sign(cross(c, d, a)) * Math.sign(cross(c, d, b)) < 0;
}

// The number in a field against its limits: a problem's text, or null.
function limitProblem(key, t) {
  const lim = FIELD_LIMITS[key] || FIELD_LIMITS.point;
  const v = Number(t);
  if (!representable(lim.kind, v)) return `${FIELD_NAMES[key]} is too large.`;
  if (lim.stored && v !== 0 && !survivesStoring(v)) {
    return `${FIELD_NAMES[key]} ${t.trim()} cannot be stored: it has more than six decimals.`;
  }
  return null;
}

// Point keys whose percentage leaves 32 bits once turned into stream pixels.
function pointsTooFar(keys, value) {
  return keys.filter((k, i) => !pointFits(Number(value(k)), state.stream[i % 2]));
}

// Points off the picture: a warning, as the application takes them.
function offPicture(list, points, warnings) {
  const out = (v) => v < 0 || v > 100;
  const off = list.filter((m, i) => points[i].some(out));
  if (off.length === 0) return false;
  warnings.push({
    inputs: list.flatMap((m, i) => m.keys.filter((k, axis) => out(points[i][axis]))),
    text: `${names(off.map((m) => m.name))} ${off.length > 1 ? 'lie' : 'lies'} off the picture (0 to 100 %).`,
  });
  return true;
}

function checkCalibration() {
  const problems = [];
  const warnings = [];
  const text = (k) => $(`cal-${k}`).value;
  for (const k of ['XM', 'YM']) {
    const name = FIELD_NAMES[k];
    if (!isDecimal(text(k))) {
      problems.push({ slot: k, inputs: [k], text: `${name} is not a number: enter the rectangle's ${name.toLowerCase()} in metres.` });
    } else if (!(Number(text(k)) > 0)) {
      problems.push({ slot: k, inputs: [k], text: `${name} must be more than 0 m.` });
    } else if (limitProblem(k, text(k))) {
      problems.push({ slot: k, inputs: [k], text: limitProblem(k, text(k)) });
    } else if (unusual(k, Number(text(k)))) {
      const [lo, hi] = FIELD_LIMITS[k].usual;
      warnings.push({ inputs: [k], text: `${name} ${text(k).trim()} m is unusual for a rectangle on the floor (most are ${lo} to ${hi} m).` });
    }
  }
  if (!isWhole(text('PS')) || Number(text('PS')) < 2) {
    problems.push({ slot: 'PS', inputs: ['PS'], text: 'Trigger minimum must be a whole number of people, at least 2.' });
  } else if (limitProblem('PS', text('PS'))) {
    problems.push({ slot: 'PS', inputs: ['PS'], text: limitProblem('PS', text('PS')) });
  } else if (unusual('PS', Number(text('PS')))) {
    warnings.push({ inputs: ['PS'], text: `A trigger minimum of ${Number(text('PS'))} people in breach at once is unusual (most are 2 to ${FIELD_LIMITS.PS.usual[1]}): the alarm may never go on.` });
  }
  if (!isDecimal(text('SN')) || !(Number(text('SN')) >= 0 && Number(text('SN')) <= 1)) {
    problems.push({ slot: 'SN', inputs: ['SN'], text: 'Sensitivity must be a number from 0 to 1.' });
  } else if (limitProblem('SN', text('SN'))) {
    problems.push({ slot: 'SN', inputs: ['SN'], text: limitProblem('SN', text('SN')) });
  } else if (unusual('SN', Number(text('SN')))) {
    const v = Number(text('SN'));
    warnings.push({ inputs: ['SN'], text: v < FIELD_LIMITS.SN.usual[0]
      ? `A sensitivity of ${v} counts nearly every box as a person, shadows and clutter too.`
      : `A sensitivity of ${v} counts almost no box as a person.` });
  }
  const keys = CAL_MARKERS.flatMap((m) => m.keys);
  const notWhole = keys.filter((k) => !isWhole(text(k)));
  const tooFar = notWhole.length ? [] : pointsTooFar(keys, text);
  if (notWhole.length) {
    problems.push({ slot: 'points', inputs: notWhole, text: `${names(notWhole.map((k) => FIELD_NAMES[k]))} must be whole percent.` });
  } else if (tooFar.length) {
    problems.push({ slot: 'points', inputs: tooFar, text: `${names(tooFar.map((k) => FIELD_NAMES[k]))} lie too far off the picture.` });
  } else if (!offPicture(CAL_MARKERS, state.cal, warnings)) {
    // The shape of markers off the picture is not checked: they are said
    // to be off it, which is what to fix first.
    const shape = calibrationShapeProblem(state.cal);
    if (shape) problems.push({ slot: 'points', inputs: [], text: shape });
  }
  return { problems, warnings };
}

function checkAoi() {
  const keys = AOI_CORNERS.flatMap((c) => c.keys);
  const value = (k) => $(`aoi-${k}`).value;
  const notWhole = keys.filter((k) => !isWhole(value(k)));
  if (notWhole.length) {
    return { problems: [{ slot: 'aoi', inputs: notWhole, text: `${names(notWhole.map((k) => FIELD_NAMES[k]))} must be whole percent.` }], warnings: [] };
  }
  const tooFar = pointsTooFar(keys, value);
  if (tooFar.length) {
    return { problems: [{ slot: 'aoi', inputs: tooFar, text: `${names(tooFar.map((k) => FIELD_NAMES[k]))} lie too far off the picture.` }], warnings: [] };
  }
  const warnings = [];
  offPicture(AOI_CORNERS, state.aoi, warnings);
  const { p } = picturePixels(state.aoi);
  if (segmentsCross(p[0], p[1], p[2], p[3]) || segmentsCross(p[1], p[2], p[3], p[0])) {
    return { problems: [{ slot: 'aoi', inputs: [], text: 'The area\'s edges cross: put corners 1, 2, 3 and 4 in order around the area.' }], warnings };
  }
  return { problems: [], warnings };
}

// Shows the page's own checks next to their fields, and the warnings under
// the card; returns how many problems and warnings there are.
export function showChecks(kind) {
  const { problems, warnings } = kind === 'cal' ? checkCalibration() : checkAoi();
  for (const pr of problems) {
    const slot = $(`err-${pr.slot}`);
    slot.textContent = slot.textContent ? `${slot.textContent} ${pr.text}` : pr.text;
    slot.dataset.field = pr.slot;
    for (const k of pr.inputs) $(`${kind}-${k}`).classList.add('invalid');
  }
  const warn = $(`warn-${kind}`);
  warn.textContent = warnings.map((w) => w.text).join(' ');
  for (const w of warnings) for (const k of w.inputs) $(`${kind}-${k}`).classList.add('doubtful');
  return { problems: problems.length, warnings: warnings.length };
}
