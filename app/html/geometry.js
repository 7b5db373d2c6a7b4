// The floor seen through the picture: homographies between the picture
// (display pixels) and the floor (metres) from the four calibration markers
// and the rectangle's size on screen, and floor segments clipped to the depth
// the page draws.

import { $, state } from './state.js';

// Depth (a multiple of the calibration rectangle's) beyond which nothing
// on the floor is drawn; see the grid's bands.
const GRID_FAR = 4;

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
const depthOf = (floor, P) => (applyH(floor.toImage, P[0], P[1])[2] * floor.side) / floor.wRef;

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
  return a && b ? [a, b] : null;
}
