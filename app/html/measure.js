// The measuring tool: the floor distance between two points clicked in the
// picture, under the calibration on screen.

import { depthOf, GRID_FAR, imageToFloor } from './geometry.js';
import { render } from './overlay.js';
import { $, pctToPx, state, svgEl } from './state.js';

// Two points clicked on the floor in the picture; their distance under the
// calibration on screen (saved or not), shown in the picture and from above.
// This is how an installer checks a calibration against a known length.
export function setMeasuring(on) {
  state.measure = { on, pts: [] };
  $('measure').setAttribute('aria-pressed', String(on));
  $('measure').textContent = on ? 'Stop measuring' : 'Measure a distance';
  $('overlay').classList.toggle('measuring', on);
  render();
}

export function measureAt(e) {
  if (!state.measure.on || e.target.closest('.handle')) return;
  e.preventDefault();
  const r = $('overlay').getBoundingClientRect();
  const pts = state.measure.pts;
  if (pts.length >= 2) pts.length = 0;
  pts.push([((e.clientX - r.left) / r.width) * 100, ((e.clientY - r.top) / r.height) * 100]);
  render();
}

// The two points on the floor (metres) and their distance; null until there
// are two points and a floor, {off: true} when one lies beyond the horizon.
export function measurement(floor) {
  const pts = state.measure.pts;
  if (!state.measure.on || pts.length < 2 || !floor) return null;
  const [a, b] = pts.map((p) => imageToFloor(floor, ...pctToPx(p)));
  if (!a || !b) return { off: true };
  // Beyond where the grid stops the picture rarely shows floor (walls,
  // shelves): such a distance is no floor distance.
  const far = depthOf(floor, a) > GRID_FAR || depthOf(floor, b) > GRID_FAR;
  return { a, b, far, metres: Math.hypot(a[0] - b[0], a[1] - b[1]) };
}

export function drawMeasure(floor) {
  const layer = $('layer-measure');
  layer.replaceChildren();
  const out = $('measure-out');
  out.className = 'muted';
  delete out.dataset.metres;
  if (!state.measure.on) { out.textContent = ''; return; }
  const pts = state.measure.pts.map(pctToPx);
  const m = measurement(floor);
  if (pts.length === 2) svgEl('line', { x1: pts[0][0], y1: pts[0][1], x2: pts[1][0], y2: pts[1][1], class: 'measure-line' }, layer);
  for (const [x, y] of pts) svgEl('circle', { cx: x, cy: y, r: 5, class: 'measure-end' }, layer);
  if (pts.length === 0) out.textContent = 'Click a point on the floor in the picture.';
  else if (pts.length === 1) out.textContent = 'Now click the second point.';
  else if (!floor) out.textContent = 'No distance: the markers and sizes on screen do not describe a floor rectangle.';
  else if (m.off) out.textContent = 'A point lies above the horizon, not on the floor.';
  else {
    const unsaved = !$('cal-dirty').hidden;
    out.textContent = `${m.metres.toFixed(2)} m${unsaved ? ' (with the unsaved calibration)' : ''}` +
      (m.far ? ': a point lies beyond where the floor is drawn (a wall, or past the floor), so this is no floor distance' : '');
    out.className = m.far ? 'value warn' : 'value';
    out.dataset.far = String(m.far);
    out.dataset.metres = String(m.metres);
    const t = svgEl('text', { x: (pts[0][0] + pts[1][0]) / 2, y: (pts[0][1] + pts[1][1]) / 2 - 8, class: 'measure-label' }, layer);
    t.textContent = `${m.metres.toFixed(2)} m`;
  }
}
