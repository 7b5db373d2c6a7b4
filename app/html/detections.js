// The detections of the last cycle: foot points with their 2 m reach on the
// floor, breaches and person boxes, greyed with their age while the status
// says they are not current.

import { callAction, parseBoxes, parseResults } from './api.js';
import { floorToImage, imageToFloor, nearPicture } from './geometry.js';
import { render } from './overlay.js';
import { $, DISTANCE_LIMIT_M, fmt, pctToPx, sleep, state, svgEl } from './state.js';
import { STATUS_TEXT } from './status.js';

const RESULTS_GAP_MS = 300;

export function breachKeys() {
  return new Set(state.breaches.map((b) => `${b.x.toFixed(2)}:${b.y.toFixed(2)}`));
}

export function drawFeet(floor) {
  const circles = $('layer-circles');
  const feetLayer = $('layer-feet');
  circles.replaceChildren();
  feetLayer.replaceChildren();
  const inBreach = breachKeys();
  for (const foot of state.feet) {
    const [x, y] = pctToPx([foot.x, foot.y]);
    const breach = inBreach.has(`${foot.x.toFixed(2)}:${foot.y.toFixed(2)}`);
    if (floor && $('show-circles').checked) {
      const g = imageToFloor(floor, x, y);
      if (g) {
        let d = '';
        let pen = 'M';
        for (let i = 0; i <= 48; i++) {
          const a = (i / 48) * 2 * Math.PI;
          const q = floorToImage(floor, g[0] + DISTANCE_LIMIT_M * Math.cos(a), g[1] + DISTANCE_LIMIT_M * Math.sin(a));
          if (!q || !nearPicture(q)) { pen = 'M'; continue; }
          d += `${pen}${fmt(q[0])} ${fmt(q[1])}`;
          pen = 'L';
        }
        svgEl('path', { d, class: `reach ${breach ? 'reach-breach' : foot.inside ? 'reach-in' : 'reach-out'}` }, circles);
      }
    }
    if (breach) svgEl('circle', { cx: x, cy: y, r: 13, class: 'breach-ring' }, feetLayer);
    svgEl('circle', {
      cx: x, cy: y, r: 6,
      class: `foot ${breach ? 'foot-breach' : foot.inside ? 'foot-in' : 'foot-out'}`,
      'data-x': foot.x, 'data-y': foot.y,
    }, feetLayer);
  }
  // A breach position that matches no foot point is still marked.
  const feetKeys = new Set(state.feet.map((f) => `${f.x.toFixed(2)}:${f.y.toFixed(2)}`));
  for (const b of state.breaches) {
    if (feetKeys.has(`${b.x.toFixed(2)}:${b.y.toFixed(2)}`)) continue;
    const [x, y] = pctToPx([b.x, b.y]);
    svgEl('circle', { cx: x, cy: y, r: 13, class: 'breach-ring' }, feetLayer);
  }
}

// The detector's person boxes of the last cycle, thin, under the foot
// points; the ones its size and overlap filters dropped are dashed. The
// score shows on hover (or a tap on a touch screen).
// Whether a marker or a corner lies within 22 px of (x, y) on screen.
function handleNear(x, y) {
  return [...state.cal, ...state.aoi].some((p) => {
    const [hx, hy] = pctToPx(p);
    return Math.hypot(hx - x, hy - y) < 22;
  });
}

export function drawBoxes() {
  const layer = $('layer-boxes');
  const boxes = $('show-boxes').checked ? state.boxes : [];
  // One element per box, kept and updated from cycle to cycle, so a hovered
  // box keeps showing its score while the picture refreshes.
  while (layer.children.length > boxes.length) layer.lastChild.remove();
  const threshold = state.savedCal ? parseFloat(state.savedCal.SN) : NaN;
  boxes.forEach((b, i) => {
    let g = layer.children[i];
    if (!g) {
      g = svgEl('g', { 'data-index': i }, layer);
      svgEl('rect', {}, g);
      svgEl('text', {}, g);
      svgEl('title', {}, g);
    }
    const [x0, y0] = pctToPx([Math.min(b.x0, b.x1), Math.min(b.y0, b.y1)]);
    const [x1, y1] = pctToPx([Math.max(b.x0, b.x1), Math.max(b.y0, b.y1)]);
    g.setAttribute('class', `box ${b.kept ? 'kept' : 'dropped'}${i === state.tappedBox ? ' hover' : ''}`);
    g.dataset.score = b.score;
    const [rect, label, title] = g.children;
    for (const [k, v] of Object.entries({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 })) rect.setAttribute(k, v);
    // Above the box, else below it, else inside: wherever no marker or
    // corner covers it.
    const spots = [[x0 + 2, y0 - 4], [x0 + 2, y1 + 12], [x0 + 2, y0 + 12]].filter(([, y]) => y > 10 && y < state.dispH);
    const [lx, ly] = spots.find(([x, y]) => !handleNear(x + 14, y - 4)) || spots[0] || [x0 + 2, y0 + 12];
    label.setAttribute('x', lx);
    label.setAttribute('y', ly);
    label.textContent = `${b.score.toFixed(2)}${b.kept ? '' : ' dropped'}`;
    const why = b.kept ? 'kept' : b.score <= threshold ? `dropped: below the sensitivity ${threshold}`
      : 'dropped by the filters: too small, too large or overlapping another box';
    title.textContent = `Person, score ${b.score.toFixed(2)}, ${why}`;
  });
}

// While the status says cycles do not complete (the detector fails, the
// application does not answer), the foot points and boxes on screen are
// those of an earlier cycle: grey them and say how old they are.
export function showStale() {
  const stale = state.stale;
  for (const id of ['layer-feet', 'layer-circles', 'layer-boxes', 'counts']) $(id).classList.toggle('stale', stale);
  const note = $('stale-note');
  note.hidden = !stale;
  if (!stale) return;
  const age = Math.max(0, Math.round((Date.now() - (state.freshAt ?? state.openedAt)) / 1000));
  const what = state.feet.length || state.boxes.length
    ? state.freshAt !== null ? `Detections from ${age} s ago` : `Detections at least ${age} s old`
    : 'No current detections';
  const code = state.statusCode;
  const why = code === null ? 'no answer from the application'
    : `${(STATUS_TEXT[code] || [`status ${code}`])[0]} (${code})`;
  note.textContent = `${what}: ${why}.`;
  note.dataset.age = String(age);
}

// The detections of the last cycle, or null when the application does not
// answer them.
export async function fetchDetections() {
  const [res, boxes] = await Promise.all([callAction('get_analysis_results'),
    callAction('get_person_boxes').catch(() => null)]);
  if (!res.ok) return null;
  return { ...parseResults(res.text), boxes: boxes && boxes.ok ? parseBoxes(boxes.text) : [] };
}

export function showDetections(d) {
  state.feet = d.feet;
  state.breaches = d.breaches;
  state.boxes = d.boxes;
  $('count-feet').textContent = d.feet.length;
  $('count-feet-label').textContent = d.feet.length === 1 ? 'person in view' : 'people in view';
  $('count-inside').textContent = d.feet.filter((f) => f.inside).length;
  $('count-breaches').textContent = d.breaches.length;
  render();
}

// While pictures come, the picture loop fetches the detections with each
// one and shows both together; without pictures this loop keeps them going.
export async function resultsLoop() {
  for (;;) {
    if (!state.pairedWithPicture) {
      try {
        const d = await fetchDetections();
        if (d && !state.pairedWithPicture) showDetections(d);
      } catch (err) {
        // The status line reports a lost connection.
      }
    }
    await sleep(RESULTS_GAP_MS);
  }
}
