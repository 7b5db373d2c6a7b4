// The floor seen from above: the camera's view, the calibration rectangle,
// the area, the people with their reach, close pairs and a measurement.

import { breachKeys } from './detections.js';
import { clipPolygon, clipSegment, floorToImage, imageToFloor } from './geometry.js';
import { gridStep } from './grid.js';
import { measurement } from './measure.js';
import { $, CAL_MARKERS, DISTANCE_LIMIT_M, pctToPx, state } from './state.js';

export function drawBirdsEye(floor) {
  const canvas = $('birdseye');
  const cssW = canvas.clientWidth, cssH = canvas.clientHeight;
  if (!cssW || !cssH) return;
  const dpr = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(cssW * dpr) || canvas.height !== Math.round(cssH * dpr)) {
    canvas.width = Math.round(cssW * dpr);
    canvas.height = Math.round(cssH * dpr);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cssW, cssH);
  const css = getComputedStyle(document.documentElement);
  const color = (name) => css.getPropertyValue(name).trim();
  if (!floor) {
    ctx.fillStyle = color('--muted');
    ctx.font = '13px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText('Enter the rectangle size and place the markers', cssW / 2, cssH / 2 - 8);
    ctx.fillText('on four corners that are not in a line.', cssW / 2, cssH / 2 + 10);
    return;
  }

  // Feet on the floor, in metres.
  const inBreach = breachKeys();
  const people = [];
  for (const f of state.feet) {
    const [x, y] = pctToPx([f.x, f.y]);
    const g = imageToFloor(floor, x, y);
    if (g) people.push({ g, inside: f.inside, breach: inBreach.has(`${f.x.toFixed(2)}:${f.y.toFixed(2)}`) });
  }

  // What the camera sees of the floor, and the area of interest on it.
  const outline = (pts) => pts.map(([x, y]) => imageToFloor(floor, x, y));
  const view = [];
  const steps = 16;
  for (const [ax, ay, bx, by] of [[0, 0, 1, 0], [1, 0, 1, 1], [1, 1, 0, 1], [0, 1, 0, 0]])
    for (let i = 0; i < steps; i++) {
      const t = i / steps;
      view.push([(ax + (bx - ax) * t) * state.dispW, (ay + (by - ay) * t) * state.dispH]);
    }
  const viewFloor = outline(view).filter(Boolean);
  const aoiFloor = outline(state.aoi.map(pctToPx));

  // Seen from above as from behind the camera: the side nearer the camera
  // down, the picture's left on the left (never mirrored). u and v are the
  // floor directions (unit vectors along its axes) that become the canvas's
  // x and y.
  const centre = floorToImage(floor, floor.wm / 2, floor.hm / 2);
  let u = [1, 0], v = [0, 1];
  const C = centre && imageToFloor(floor, centre[0], centre[1]);
  const D = centre && imageToFloor(floor, centre[0], centre[1] + state.dispH * 0.05);
  const R = centre && imageToFloor(floor, centre[0] + state.dispW * 0.05, centre[1]);
  if (C && D && R) {
    // Down is the floor axis closest to the direction towards the camera,
    // so the grid stays upright.
    const d = [D[0] - C[0], D[1] - C[1]];
    v = Math.abs(d[0]) > Math.abs(d[1]) ? [Math.sign(d[0]) || 1, 0] : [0, Math.sign(d[1]) || 1];
    u = [v[1], -v[0]];
    if (u[0] * (R[0] - C[0]) + u[1] * (R[1] - C[1]) < 0) u = [-u[0], -u[1]];
  }
  const turn = ([X, Y]) => [u[0] * X + u[1] * Y, v[0] * X + v[1] * Y];

  // Fit the rectangle, the people and a measurement, with 2 m to spare.
  const measured = measurement(floor);
  const shown = measured && !measured.off ? [measured.a, measured.b] : [];
  const fit = [[0, 0], [floor.wm, 0], [0, floor.hm], [floor.wm, floor.hm], ...people.map((p) => p.g), ...shown]
    .map(turn);
  let x0 = Math.min(...fit.map((p) => p[0])), x1 = Math.max(...fit.map((p) => p[0]));
  let y0 = Math.min(...fit.map((p) => p[1])), y1 = Math.max(...fit.map((p) => p[1]));
  const pad = DISTANCE_LIMIT_M + 0.5;
  x0 -= pad; y0 -= pad; x1 += pad; y1 += pad;
  const span = 60, [mx, my] = turn([floor.wm / 2, floor.hm / 2]);
  x0 = Math.max(x0, mx - span); y0 = Math.max(y0, my - span);
  x1 = Math.min(x1, mx + span); y1 = Math.min(y1, my + span);
  const scale = Math.min(cssW / (x1 - x0), cssH / (y1 - y0));
  if (!(Number.isFinite(scale) && scale > 0)) {
    // Sizes beyond what numbers can place to the metre.
    ctx.fillStyle = color('--muted');
    ctx.font = '13px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText('The rectangle is too large to draw from above.', cssW / 2, cssH / 2);
    return;
  }
  const ox = (cssW - (x1 - x0) * scale) / 2 - x0 * scale;
  const oy = (cssH - (y1 - y0) * scale) / 2 - y0 * scale;
  const P = (g) => { const [X, Y] = turn(g); return [ox + X * scale, oy + Y * scale]; };
  // Back from the canvas to the floor (u and v are orthonormal).
  const floorAt = (x, y) => {
    const X = (x - ox) / scale, Y = (y - oy) / scale;
    return [u[0] * X + v[0] * Y, u[1] * X + v[1] * Y];
  };

  // A closed outline on the floor, cut to just beyond the canvas.
  const canvasBox = [-10, -10, cssW + 10, cssH + 10];
  const outlinePath = (pts) => {
    ctx.beginPath();
    clipPolygon(pts.map(P), canvasBox).forEach(([x, y], i) => { if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
    ctx.closePath();
  };

  if (viewFloor.length > 2) {
    outlinePath(viewFloor);
    ctx.fillStyle = color('--bird-view');
    ctx.fill();
  }

  // 1 m grid over the whole canvas, along the floor's own axes (coarser
  // within the grid's line budget).
  const corners = [floorAt(0, 0), floorAt(cssW, 0), floorAt(0, cssH), floorAt(cssW, cssH)];
  const lo = [0, 1].map((a) => Math.min(...corners.map((c) => c[a])));
  const hi = [0, 1].map((a) => Math.max(...corners.map((c) => c[a])));
  const step = gridStep(Math.max(hi[0] - lo[0], hi[1] - lo[1]));
  const [gx0, gy0] = lo.map((v) => Math.floor(v / step) * step);
  const [gx1, gy1] = hi.map((v) => Math.ceil(v / step) * step);
  ctx.lineWidth = 1;
  ctx.strokeStyle = color('--bird-grid');
  ctx.beginPath();
  // Counted, not stepped until the end: far from the origin a step can be
  // below the numbers' precision.
  const nx = Math.round((gx1 - gx0) / step), ny = Math.round((gy1 - gy0) / step);
  for (let i = 0; i <= nx; i++) { const a = P([gx0 + i * step, gy0]), b = P([gx0 + i * step, gy1]); ctx.moveTo(...a); ctx.lineTo(...b); }
  for (let i = 0; i <= ny; i++) { const a = P([gx0, gy0 + i * step]), b = P([gx1, gy0 + i * step]); ctx.moveTo(...a); ctx.lineTo(...b); }
  ctx.stroke();

  if (aoiFloor.every(Boolean)) {
    outlinePath(aoiFloor);
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = color('--aoi');
    ctx.lineWidth = 1.5;
    ctx.stroke();
    ctx.setLineDash([]);
  }

  // The calibration rectangle with its coloured corners.
  outlinePath([[0, 0], [floor.wm, 0], [floor.wm, floor.hm], [0, floor.hm]]);
  ctx.strokeStyle = color('--cal-quad');
  ctx.lineWidth = 2;
  ctx.stroke();
  [[0, 0], [floor.wm, 0], [0, floor.hm], [floor.wm, floor.hm]].forEach((c, i) => {
    const [x, y] = P(c);
    ctx.beginPath();
    ctx.arc(x, y, 5, 0, 2 * Math.PI);
    ctx.fillStyle = CAL_MARKERS[i].color;
    ctx.fill();
  });

  // Pairs within 2 m among the people inside the area, with their distance.
  ctx.font = '600 11px system-ui, sans-serif';
  ctx.textAlign = 'center';
  const inside = people.filter((p) => p.inside);
  if (state.stale) ctx.globalAlpha = 0.4;
  for (let i = 0; i < inside.length; i++)
    for (let j = i + 1; j < inside.length; j++) {
      const a = inside[i].g, b = inside[j].g;
      const d = Math.hypot(a[0] - b[0], a[1] - b[1]);
      if (d > DISTANCE_LIMIT_M) continue;
      const pa = P(a), pb = P(b);
      ctx.strokeStyle = color('--breach');
      ctx.lineWidth = 2;
      ctx.beginPath(); ctx.moveTo(...pa); ctx.lineTo(...pb); ctx.stroke();
      ctx.fillStyle = color('--text');
      ctx.fillText(`${d.toFixed(1)} m`, (pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2 - 5);
    }

  // Stale people (see showStale) are drawn grey and faint.
  const fade = state.stale ? 0.4 : 1;
  for (const p of people) {
    const [x, y] = P(p.g);
    const kind = state.stale ? '--foot-out' : p.breach ? '--breach' : p.inside ? '--foot-in' : '--foot-out';
    ctx.beginPath();
    ctx.arc(x, y, DISTANCE_LIMIT_M * scale, 0, 2 * Math.PI);
    ctx.strokeStyle = color(kind);
    ctx.globalAlpha = 0.55 * fade;
    ctx.lineWidth = 1.5;
    ctx.stroke();
    ctx.globalAlpha = fade;
    ctx.beginPath();
    ctx.arc(x, y, 5, 0, 2 * Math.PI);
    ctx.fillStyle = color(kind);
    ctx.fill();
  }
  ctx.globalAlpha = 1;

  if (shown.length) {
    const [pa, pb] = shown.map(P);
    ctx.strokeStyle = color('--measure');
    ctx.fillStyle = color('--measure');
    ctx.lineWidth = 2;
    const seen = clipSegment(pa, pb, canvasBox);
    ctx.setLineDash([6, 4]);
    if (seen) { ctx.beginPath(); ctx.moveTo(...seen[0]); ctx.lineTo(...seen[1]); ctx.stroke(); }
    ctx.setLineDash([]);
    for (const q of [pa, pb]) { ctx.beginPath(); ctx.arc(q[0], q[1], 4, 0, 2 * Math.PI); ctx.fill(); }
    ctx.font = '700 12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    // Below the line: a pair's distance goes above its own.
    ctx.fillText(`${measured.metres.toFixed(2)} m`, (pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2 + 16);
  }

  // Scale bar.
  const bar = scale >= 40 ? 1 : scale >= 8 ? 5 : 10;
  ctx.strokeStyle = color('--text');
  ctx.fillStyle = color('--text');
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(10, cssH - 10); ctx.lineTo(10 + bar * scale, cssH - 10);
  ctx.stroke();
  ctx.textAlign = 'left';
  ctx.fillText(`${bar} m`, 14 + bar * scale, cssH - 6);
}
