// The floor grid in the picture: 1 m squares in bands that fade with the
// depth, the horizon and the two calibrated edges.

import { floorSegment, floorToImage, imageToFloor } from './geometry.js';
import { $, fmt, state, svgEl } from './state.js';

// The floor grid fades out between 2 and 4 times the calibration
// rectangle's depth and stops there: farther off its squares only turn into
// noise, and walls stand on the floor plane there.
const GRID_BANDS = [[1 / 6, 2, 'near'], [2, 3, 'mid'], [3, 4, 'far']];

// The image line of the floor's horizon, where it crosses the picture, as
// two points in display pixels; null when it lies outside the picture.
function horizonInView(floor) {
  const [a, b, c] = floor.toFloor.slice(6); // a x + b y + c = 0
  if (Math.abs(b) < 1e-12) return null;
  const y0 = -c / b, y1 = -(a * state.dispW + c) / b;
  if (Math.max(y0, y1) < 0 || Math.min(y0, y1) > state.dispH) return null;
  return [[0, y0], [state.dispW, y1]];
}

// Floor extent (metres) worth drawing: what the picture shows, within reason.
function visibleFloorBox(floor) {
  const box = { x0: 0, y0: 0, x1: floor.wm, y1: floor.hm };
  const grow = (p) => {
    box.x0 = Math.min(box.x0, p[0]); box.y0 = Math.min(box.y0, p[1]);
    box.x1 = Math.max(box.x1, p[0]); box.y1 = Math.max(box.y1, p[1]);
  };
  const steps = 24;
  let clipped = false;
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    for (const [x, y] of [[t, 0], [t, 1], [0, t], [1, t]]) {
      const p = imageToFloor(floor, x * state.dispW, y * state.dispH);
      if (p) grow(p); else clipped = true;
    }
  }
  // Go out from the rectangle metre by metre while a 1 m square still shows
  // a few pixels wide; beyond that the grid only turns into noise.
  const legible = (X, Y) => {
    const p = floorToImage(floor, X, Y), px = floorToImage(floor, X + 1, Y), py = floorToImage(floor, X, Y + 1);
    return p && px && py && Math.hypot(px[0] - p[0], px[1] - p[1]) >= 5 && Math.hypot(py[0] - p[0], py[1] - p[1]) >= 5;
  };
  const cx = floor.wm / 2, cy = floor.hm / 2, reach = 30;
  let a = 0; while (a < reach && legible(-a - 1, cy)) a++;
  let b = 0; while (b < reach && legible(floor.wm + b, cy)) b++;
  let c = 0; while (c < reach && legible(cx, -c - 1)) c++;
  let d = 0; while (d < reach && legible(cx, floor.hm + d)) d++;
  box.x0 = Math.max(box.x0, -a); box.x1 = Math.min(box.x1, floor.wm + b);
  box.y0 = Math.max(box.y0, -c); box.y1 = Math.min(box.y1, floor.hm + d);
  box.clipped = clipped;
  return box;
}

// At most this many grid lines in each direction, whatever the sizes typed:
// a rectangle of a million metres is drawn with squares of 10 km, not a
// million lines.
const GRID_LINES = 100;

// Side of the grid's squares in metres: 1 m, or the next of 2, 5, 10, 20,
// 50 ... m that keeps a span within the budget; infinite (no line at all)
// for a span without end.
export function gridStep(span) {
  if (!Number.isFinite(span)) return Infinity;
  let step = 1;
  for (let k = 0; span / step > GRID_LINES; k++) step *= [2, 2.5, 2][k % 3];
  return step;
}

export function drawGrid(floor) {
  const layer = $('layer-grid');
  layer.replaceChildren();
  if (!floor || !$('show-grid').checked) return;
  const box = visibleFloorBox(floor);
  const step = gridStep(Math.max(box.x1 - box.x0, box.y1 - box.y0));
  const x0 = Math.floor(box.x0 / step) * step, x1 = Math.ceil(box.x1 / step) * step;
  const y0 = Math.floor(box.y0 / step) * step, y1 = Math.ceil(box.y1 / step) * step;
  // Counted, not stepped until the end: far from the origin a step can be
  // below the numbers' precision.
  const nx = Math.round((x1 - x0) / step), ny = Math.round((y1 - y0) / step);
  layer.dataset.step = String(step);
  layer.dataset.lines = String(nx + ny + 2);
  for (const [near, far, band] of GRID_BANDS) {
    let d = '';
    const addLine = (P, Q) => {
      const s = floorSegment(floor, P, Q, near, far);
      if (s) d += `M${fmt(s[0][0])} ${fmt(s[0][1])}L${fmt(s[1][0])} ${fmt(s[1][1])}`;
    };
    for (let i = 0; i <= nx; i++) addLine([x0 + i * step, y0], [x0 + i * step, y1]);
    for (let i = 0; i <= ny; i++) addLine([x0, y0 + i * step], [x1, y0 + i * step]);
    if (d) svgEl('path', { d, class: `grid-line ${band}` }, layer);
  }
  const horizon = horizonInView(floor);
  if (horizon) {
    const [[ax, ay], [bx, by]] = horizon;
    svgEl('line', { x1: ax, y1: ay, x2: bx, y2: by, class: 'horizon' }, layer);
    const t = svgEl('text', { x: 8, y: ay - 4, class: 'horizon-label' }, layer);
    t.textContent = 'horizon';
  }
  // The two calibrated edges, drawn along the floor axes from the origin.
  const axis = (Q, cls) => {
    const s = floorSegment(floor, [0, 0], Q);
    if (s) svgEl('line', { x1: s[0][0], y1: s[0][1], x2: s[1][0], y2: s[1][1], class: cls }, layer);
  };
  axis([floor.wm, 0], 'grid-axis axis-x');
  axis([0, floor.hm], 'grid-axis axis-y');
}
