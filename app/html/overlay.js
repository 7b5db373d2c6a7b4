// The overlay over the picture: the calibration quadrilateral, the area of
// interest, the draggable markers and corners, and the redraw of all layers.

import { drawBirdsEye } from './birdseye.js';
import { showOutside } from './checks.js';
import { drawBoxes, drawFeet, showStale } from './detections.js';
import { drawTrails } from './tracks.js';
import { changed, writePointInputs } from './fields.js';
import { aroundPicture, clipPolygon, currentFloor } from './geometry.js';
import { drawGrid } from './grid.js';
import { drawMeasure } from './measure.js';
import { drawUnseen } from './picture.js';
import { $, AOI_CORNERS, CAL_MARKERS, pctToPx, state, svgEl } from './state.js';

function drawCalQuad() {
  const layer = $('layer-calquad');
  layer.replaceChildren();
  const p = state.cal.map(pctToPx);
  // Around the rectangle: red, green, blue, yellow.
  const ring = clipPolygon([p[0], p[1], p[3], p[2]], aroundPicture());
  svgEl('polygon', { points: ring.map((q) => q.join(',')).join(' '), class: 'cal-quad' }, layer);
  const labels = [[p[0], p[1], $('cal-XM').value], [p[0], p[2], $('cal-YM').value]];
  for (const [a, b, text] of labels) {
    const v = parseFloat(text);
    if (!(v > 0)) continue;
    const t = svgEl('text', { x: (a[0] + b[0]) / 2, y: (a[1] + b[1]) / 2 - 6, class: 'edge-label' }, layer);
    t.textContent = `${+v.toFixed(2)} m`;
  }
}

function drawAoi() {
  const layer = $('layer-aoi');
  layer.replaceChildren();
  if (!$('show-aoi').checked) return;
  const pts = clipPolygon(state.aoi.map(pctToPx), aroundPicture()).map((q) => q.join(',')).join(' ');
  svgEl('polygon', { points: pts, class: 'aoi-poly' }, layer);
}

// The draggable markers are made once and moved, so a drag survives redraws.
const handles = { cal: [], aoi: [] };

export function makeHandles() {
  const layer = $('layer-handles');
  AOI_CORNERS.forEach((c, i) => {
    const g = svgEl('g', { class: 'handle aoi-handle', tabindex: 0, 'data-kind': 'aoi', 'data-index': i, role: 'slider',
      'aria-label': `Area corner ${c.id}` }, layer);
    svgEl('rect', { x: -8, y: -8, width: 16, height: 16, rx: 3 }, g);
    const t = svgEl('text', { x: 0, y: 4 }, g);
    t.textContent = c.id;
    handles.aoi.push(g);
  });
  CAL_MARKERS.forEach((m, i) => {
    const g = svgEl('g', { class: 'handle cal-handle', tabindex: 0, 'data-kind': 'cal', 'data-index': i,
      'data-marker': m.name.toLowerCase(), role: 'slider', 'aria-label': `${m.name} marker (${m.role})` }, layer);
    // A finger-sized target (the halo, nearly clear) around a thin ring in
    // the marker's colour: the person or floor under it stays visible.
    svgEl('circle', { r: 16, class: 'halo' }, g);
    svgEl('circle', { r: 7, stroke: m.color, class: 'dot' }, g);
    svgEl('circle', { r: 2, class: 'pin' }, g);
    handles.cal.push(g);
  });
  for (const g of [...handles.aoi, ...handles.cal]) attachDrag(g);
}

function placeHandles() {
  for (const kind of ['cal', 'aoi']) {
    handles[kind].forEach((g, i) => {
      const [x, y] = pctToPx(state[kind][i]);
      g.setAttribute('transform', `translate(${x.toFixed(1)} ${y.toFixed(1)})`);
      g.dataset.x = state[kind][i][0];
      g.dataset.y = state[kind][i][1];
      g.setAttribute('aria-valuetext', `${state[kind][i][0]} %, ${state[kind][i][1]} %`);
    });
  }
  $('layer-handles').classList.toggle('hide-aoi', !$('show-aoi').checked);
}

// Dragging snaps to whole percent: the endpoint takes whole percent only, so
// the markers show exactly what a save sends.
function attachDrag(g) {
  const kind = g.dataset.kind, index = +g.dataset.index;
  const moveTo = (x, y) => {
    const p = [Math.round(Math.min(100, Math.max(0, x))), Math.round(Math.min(100, Math.max(0, y)))];
    const cur = state[kind][index];
    if (p[0] === cur[0] && p[1] === cur[1]) return;
    state[kind][index] = p;
    writePointInputs(kind, index);
    changed(kind);
  };
  g.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    g.setPointerCapture(e.pointerId);
    g.classList.add('dragging');
    g.focus({ preventScroll: true });
  });
  g.addEventListener('pointermove', (e) => {
    if (!g.hasPointerCapture(e.pointerId)) return;
    const r = $('overlay').getBoundingClientRect();
    moveTo(((e.clientX - r.left) / r.width) * 100, ((e.clientY - r.top) / r.height) * 100);
  });
  const end = (e) => {
    if (g.hasPointerCapture(e.pointerId)) g.releasePointerCapture(e.pointerId);
    g.classList.remove('dragging');
  };
  g.addEventListener('pointerup', end);
  g.addEventListener('pointercancel', end);
  g.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? 5 : 1;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
    if (!d) return;
    e.preventDefault();
    const [x, y] = state[kind][index];
    moveTo(x + d[0], y + d[1]);
  });
}

// Stored points may lie outside the picture (say, stored for the other
// orientation), or on one spot (nothing stored yet: all zero); markers there

export function render() {
  showOutside();
  if (!state.dispW) return;
  const floor = currentFloor();
  drawUnseen();
  drawGrid(floor);
  drawAoi();
  drawCalQuad();
  drawBoxes();
  drawTrails();
  drawFeet(floor);
  drawMeasure(floor);
  placeHandles();
  showStale();
  drawBirdsEye(floor);
}
