// The floor seen through the picture: homographies between the picture
// (display pixels) and the floor (metres) from the four calibration markers
// and the rectangle's size on screen, and floor segments clipped to the depth
// the page draws.

import { $, state } from './state.js';

// Depth (a multiple of the calibration rectangle's) beyond which nothing
// on the floor is drawn; see the grid's bands.
export const GRID_FAR = 4;

// Homographies as 3x3 row-major arrays of nine numbers.
function mul3(a, b) {
  const r = new Array(9).fill(0);
  for (let i = 0; i < 3; i++)
    for (let j = 0; j < 3; j++)
      for (let k = 0; k < 3; k++) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}

function inv3(m) {
  const [a, b, c, d, e, f, g, h, i] = m;
  const A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const det = a * A + b * B + c * C;
  if (!Number.isFinite(det) || Math.abs(det) < 1e-12) return null;
  return [A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
          B / det, (a * i - c * g) / det, -(a * f - c * d) / det,
          C / det, -(a * h - b * g) / det, (a * e - b * d) / det];
}

// The matrix taking the basis vectors onto points 0..2 and (1,1,1) onto point 3.
function basisToQuad(q) {
  const m = [q[0][0], q[1][0], q[2][0], q[0][1], q[1][1], q[2][1], 1, 1, 1];
  const mi = inv3(m);
  if (!mi) return null;
  const v = [q[3][0], q[3][1], 1];
  const s = [0, 1, 2].map((r) => mi[3 * r] * v[0] + mi[3 * r + 1] * v[1] + mi[3 * r + 2] * v[2]);
  return [m[0] * s[0], m[1] * s[1], m[2] * s[2],
          m[3] * s[0], m[4] * s[1], m[5] * s[2],
          m[6] * s[0], m[7] * s[1], m[8] * s[2]];
}

// Homography carrying quad `src` onto quad `dst` (point k onto point k).
function quadToQuad(src, dst) {
  const a = basisToQuad(src), b = basisToQuad(dst);
  if (!a || !b) return null;
  const ai = inv3(a);
  return ai ? mul3(b, ai) : null;
}

// Homogeneous image of (x, y): [x', y', w] before the divide.
function applyH(h, x, y) {
  return [h[0] * x + h[1] * y + h[2], h[3] * x + h[4] * y + h[5], h[6] * x + h[7] * y + h[8]];
}

// The floor as the page sees it from the markers now: image pixels of the
// displayed picture to metres and back. Null when the markers or the sizes
// do not describe a rectangle.
export function currentFloor() {
  return floorOf(state.cal, parseFloat($('cal-XM').value), parseFloat($('cal-YM').value));
}

// The same for markers `pts` (percent) and a rectangle of wm x hm metres.
export function floorOf(pts, wm, hm) {
  if (!(wm > 0) || !(hm > 0) || !state.dispW) return null;
  const img = pts.map(([x, y]) => [x * state.dispW / 100, y * state.dispH / 100]);
  const floor = [[0, 0], [wm, 0], [0, hm], [wm, hm]];
  const toFloor = quadToQuad(img, floor);
  const toImage = toFloor && inv3(toFloor);
  if (!toFloor || !toImage || toImage.some((v) => !Number.isFinite(v))) return null;
  // Points of the floor in front of the camera share the sign of w with the
  // calibration rectangle; the other side lies beyond the horizon.
  const w0 = applyH(toImage, wm / 2, hm / 2)[2];
  const side = Math.sign(w0) || 1;
  return { wm, hm, toFloor, toImage, side, wRef: Math.abs(w0) };
}

// Image point of a floor point, or null beyond (or too near) the horizon.
export function floorToImage(floor, X, Y) {
  const [x, y, w] = applyH(floor.toImage, X, Y);
  if (w * floor.side < floor.wRef * 0.02) return null;
  return [x / w, y / w];
}

export function imageToFloor(floor, x, y) {
  const [X, Y, w] = applyH(floor.toFloor, x, y);
  if (!Number.isFinite(w) || Math.abs(w) < 1e-12) return null;
  // An image point above the horizon has no place on the floor.
  const back = applyH(floor.toImage, X / w, Y / w)[2];
  if (back * floor.side <= 0) return null;
  return [X / w, Y / w];
}

// The homogeneous w of a floor point's image grows with its depth in front
// of the camera; `depthOf` gives that depth as a multiple of the calibration
// rectangle's (its centre is 1). Floor points at the horizon lie infinitely
// deep, behind the camera w turns negative.
export const depthOf = (floor, P) => (applyH(floor.toImage, P[0], P[1])[2] * floor.side) / floor.wRef;

// The part of the floor segment P->Q whose depth lies between `near` and
// `far` times the rectangle's, in image pixels: never beyond the horizon
// nor behind the camera.
export function floorSegment(floor, P, Q, near = 1 / 6, far = GRID_FAR) {
  const dp = depthOf(floor, P), dq = depthOf(floor, Q);
  let t0 = 0, t1 = 1;
  // The depth is affine along the segment: cut it where it crosses a limit.
  for (const [limit, keepAbove] of [[near, true], [far, false]]) {
    const inP = keepAbove ? dp >= limit : dp <= limit;
    const inQ = keepAbove ? dq >= limit : dq <= limit;
    if (!inP && !inQ) return null;
    const t = (limit - dp) / (dq - dp);
    if (!inP) t0 = Math.max(t0, t);
    if (!inQ) t1 = Math.min(t1, t);
  }
  if (t1 <= t0) return null;
  const at = (t) => floorToImage(floor, P[0] + (Q[0] - P[0]) * t, P[1] + (Q[1] - P[1]) * t);
  const a = at(t0 + 1e-9), b = at(t1 - 1e-9);
  return a && b ? clipSegment(a, b, aroundPicture()) : null;
}

// The picture with its own width and height to spare on every side, in
// display pixels. Lines and outlines are cut to it: far-off points (a
// mistyped size, a marker at a million percent) can lie 10^30 pixels away,
// which the browser cannot paint, while what shows looks the same.
export const aroundPicture = () => [-state.dispW, -state.dispH, 2 * state.dispW, 2 * state.dispH];
export const nearPicture = ([x, y]) => {
  const [x0, y0, x1, y1] = aroundPicture();
  return x >= x0 && x <= x1 && y >= y0 && y <= y1;
};

// A polygon (points [x, y]) cut to the box [x0, y0, x1, y1]
// (Sutherland-Hodgman): what lies outside is left out and the edges that
// leave the box follow its border.
export function clipPolygon(points, [x0, y0, x1, y1]) {
  let out = points.filter((p) => p.every(Number.isFinite));
  const edges = [[0, x0, 1], [0, x1, -1], [1, y0, 1], [1, y1, -1]]; // axis, limit, inside side
  for (const [axis, limit, sign] of edges) {
    const input = out;
    out = [];
    const inside = (p) => (p[axis] - limit) * sign >= 0;
    input.forEach((cur, i) => {
      const prev = input[(i + input.length - 1) % input.length];
      const cross = () => {
        const t = (limit - prev[axis]) / (cur[axis] - prev[axis]);
        return [prev[0] + (cur[0] - prev[0]) * t, prev[1] + (cur[1] - prev[1]) * t];
      };
      if (inside(cur)) {
        if (!inside(prev)) out.push(cross());
        out.push(cur);
      } else if (inside(prev)) {
        out.push(cross());
      }
    });
  }
  return out;
}

// The part of the segment a-b inside the box (Liang-Barsky), or null.
export function clipSegment(a, b, [x0, y0, x1, y1]) {
  if (![...a, ...b].every(Number.isFinite)) return null;
  let t0 = 0, t1 = 1;
  const d = [b[0] - a[0], b[1] - a[1]];
  for (const [p, q] of [[-d[0], a[0] - x0], [d[0], x1 - a[0]], [-d[1], a[1] - y0], [d[1], y1 - a[1]]]) {
    if (p === 0) { if (q < 0) return null; continue; }
    const t = q / p;
    if (p < 0) t0 = Math.max(t0, t); else t1 = Math.min(t1, t);
    if (t0 > t1) return null;
  }
  return [[a[0] + d[0] * t0, a[1] + d[1] * t0], [a[0] + d[0] * t1, a[1] + d[1] * t1]];
}
