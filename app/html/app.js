// The package's web page: live picture, foot points, person boxes and
// breaches, the four calibration markers and the four corners of the area of
// interest, a check of the calibration drawn from the page's own
// image-to-floor mapping, and a tool that measures floor distances with it.
// It talks to the application only through the endpoint's actions; every
// position crosses that interface in percent of the picture.
'use strict';

const ENDPOINT = 'control.cgi';
const SNAPSHOT = '/axis-cgi/jpg/image.cgi';
const SNAPSHOT_GAP_MS = 200; // pause between two pictures: about 4 per second
const RESULTS_GAP_MS = 300;
const STATUS_GAP_MS = 1000;
const HEALTH_GAP_MS = 4000;
const DISTANCE_LIMIT_M = 2;
// The floor grid fades out between 2 and 4 times the calibration
// rectangle's depth and stops there: farther off its squares only turn into
// noise, and walls stand on the floor plane there.
const GRID_BANDS = [[1 / 6, 2, 'near'], [2, 3, 'mid'], [3, 4, 'far']];
const GRID_FAR = 4;

// Calibration markers in the corner order of the distance controller: the
// red one is the floor origin, green ends the width edge, yellow ends the
// height edge, blue is the corner opposite red.
const CAL_MARKERS = [
  { id: 'R', name: 'Red', role: 'origin', color: '#ff4d4f', keys: ['XR', 'YR'] },
  { id: 'G', name: 'Green', role: 'end of width', color: '#36d46b', keys: ['XG', 'YG'] },
  { id: 'Y', name: 'Yellow', role: 'end of height', color: '#ffd23f', keys: ['XY', 'YY'] },
  { id: 'B', name: 'Blue', role: 'opposite red', color: '#4d8dff', keys: ['XB', 'YB'] },
];
const AOI_CORNERS = [1, 2, 3, 4].map((n) => ({ id: String(n), name: `Corner ${n}`, keys: [`X${n}`, `Y${n}`] }));

const STATUS_TEXT = {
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

// The request keys under the names of their fields, for the application's
// reasons ("XM is not a number" reads "Width is not a number").
const FIELD_NAMES = {
  XM: 'Width', YM: 'Height', PS: 'Trigger minimum', SN: 'Sensitivity',
  ...Object.fromEntries([...CAL_MARKERS, ...AOI_CORNERS].flatMap((m) =>
    m.keys.map((k, axis) => [k, `${m.name} ${axis ? 'y' : 'x'}`]))),
};

const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

const state = {
  natW: 0,
  natH: 0,
  portrait: false,
  dispW: 0,
  dispH: 0,
  // Points in percent of the picture, [x, y]; what the markers show now.
  cal: [[10, 60], [40, 60], [10, 90], [40, 90]],
  aoi: [[0, 0], [100, 0], [100, 100], [0, 100]],
  // What the application answered last, to tell unsaved changes.
  savedCal: null,
  savedAoi: null,
  calLoaded: false,
  aoiLoaded: false,
  feet: [], // {x, y, inside}
  breaches: [], // {x, y}
  boxes: [], // {x0, y0, x1, y1 (percent), score, kept}
  statusCode: null,
  execMs: null,
  alarm: null, // the hysteresis, see parseAlarm
  // When the status last said the detections were current, and whether
  // they are not now.
  freshAt: null,
  openedAt: Date.now(),
  stale: false,
  // The measuring tool: on or off, and up to two points (percent, not snapped).
  measure: { on: false, pts: [] },
  tappedBox: null,
  // The part of the picture the detector analyses, in percent [left, top,
  // right, bottom]; the rest is shaded.
  seen: [0, 0, 100, 100],
};

// ---------------------------------------------------------------- requests

// Calls one action of the endpoint; resolves to {ok, status, text}, with the
// reason of a refused request (first line of its body) in `text`.
async function callAction(action, params = {}) {
  const query = new URLSearchParams({ action, ...params });
  const response = await fetch(`${ENDPOINT}?${query}`, { cache: 'no-store' });
  const text = (await response.text()).trim();
  return { ok: response.ok, status: response.status, text };
}

function parseCalibration(text) {
  const f = text.split(';');
  if (f.length < 12) return null;
  const n = f.map(Number);
  if (n.slice(0, 12).some((v) => !Number.isFinite(v))) return null;
  return {
    pts: [[n[0], n[1]], [n[2], n[3]], [n[4], n[5]], [n[6], n[7]]],
    // The answer lists the height before the width.
    YM: f[8], XM: f[9], PS: f[10], SN: f[11],
  };
}

function parseAoi(text) {
  const n = text.split(';').map(Number);
  if (n.length < 8 || n.slice(0, 8).some((v) => !Number.isFinite(v))) return null;
  return [[n[0], n[1]], [n[2], n[3]], [n[4], n[5]], [n[6], n[7]]];
}

// "x:y#in;...;+x:y;..." into foot points and breach positions (percent).
function parseResults(text) {
  const [feetPart, breachPart = ''] = text.split('+');
  const feet = [];
  for (const group of feetPart.split(';')) {
    const m = /^(-?[\d.]+):(-?[\d.]+)#(\d+)$/.exec(group.trim());
    if (m) feet.push({ x: +m[1], y: +m[2], inside: m[3] === '1' });
  }
  const breaches = [];
  for (const group of breachPart.split(';')) {
    const m = /^(-?[\d.]+):(-?[\d.]+)$/.exec(group.trim());
    if (m) breaches.push({ x: +m[1], y: +m[2] });
  }
  return { feet, breaches };
}

// "W:H+left:top:right:bottom:score#kept;..." (stream pixels) into boxes in
// percent of the picture.
function parseBoxes(text) {
  const [size, list = ''] = text.split('+');
  const [w, h] = size.split(':').map(Number);
  if (!(w > 0) || !(h > 0)) return [];
  const boxes = [];
  for (const group of list.split(';')) {
    const m = /^(-?\d+):(-?\d+):(-?\d+):(-?\d+):([\d.]+)#([01])$/.exec(group.trim());
    if (!m) continue;
    boxes.push({
      x0: (+m[1] * 100) / w, y0: (+m[2] * 100) / h, x1: (+m[3] * 100) / w, y1: (+m[4] * 100) / h,
      score: +m[5], kept: m[6] === '1',
    });
  }
  return boxes;
}

// "active;breaching run;safe run;runs to start;safe runs beyond which it stops".
function parseAlarm(text) {
  const n = text.split(';').map(Number);
  if (n.length !== 5 || n.some((v) => !Number.isInteger(v))) return null;
  return { active: n[0] === 1, breaches: n[1], safes: n[2], minBreaches: n[3], minSafes: n[4] };
}

// ---------------------------------------------------------------- geometry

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
function currentFloor() {
  const wm = parseFloat($('cal-XM').value), hm = parseFloat($('cal-YM').value);
  if (!(wm > 0) || !(hm > 0) || !state.dispW) return null;
  const img = state.cal.map(([x, y]) => [x * state.dispW / 100, y * state.dispH / 100]);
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
function floorToImage(floor, X, Y) {
  const [x, y, w] = applyH(floor.toImage, X, Y);
  if (w * floor.side < floor.wRef * 0.02) return null;
  return [x / w, y / w];
}

function imageToFloor(floor, x, y) {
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
function floorSegment(floor, P, Q, near = 1 / 6, far = GRID_FAR) {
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

// ---------------------------------------------------------------- drawing

function svgEl(name, attrs = {}, parent = null) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (parent) parent.appendChild(el);
  return el;
}

const pctToPx = ([x, y]) => [x * state.dispW / 100, y * state.dispH / 100];
const fmt = (v) => v.toFixed(1);

function drawGrid(floor) {
  const layer = $('layer-grid');
  layer.replaceChildren();
  if (!floor || !$('show-grid').checked) return;
  const box = visibleFloorBox(floor);
  const x0 = Math.floor(box.x0), x1 = Math.ceil(box.x1), y0 = Math.floor(box.y0), y1 = Math.ceil(box.y1);
  for (const [near, far, band] of GRID_BANDS) {
    let d = '';
    const addLine = (P, Q) => {
      const s = floorSegment(floor, P, Q, near, far);
      if (s) d += `M${fmt(s[0][0])} ${fmt(s[0][1])}L${fmt(s[1][0])} ${fmt(s[1][1])}`;
    };
    for (let X = x0; X <= x1; X++) addLine([X, y0], [X, y1]);
    for (let Y = y0; Y <= y1; Y++) addLine([x0, Y], [x1, Y]);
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

function drawCalQuad() {
  const layer = $('layer-calquad');
  layer.replaceChildren();
  const p = state.cal.map(pctToPx);
  // Around the rectangle: red, green, blue, yellow.
  const ring = [p[0], p[1], p[3], p[2]];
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
  const pts = state.aoi.map(pctToPx).map((q) => q.join(',')).join(' ');
  svgEl('polygon', { points: pts, class: 'aoi-poly' }, layer);
}

// Shades what the detector does not analyse (a model whose input has another
// aspect than the stream sees only the centred part of the picture).
function drawUnseen() {
  const layer = $('layer-unseen');
  layer.replaceChildren();
  const [l, t, r, b] = state.seen;
  if (l <= 0 && t <= 0 && r >= 100 && b >= 100) return;
  const [x0, y0] = pctToPx([l, t]);
  const [x1, y1] = pctToPx([r, b]);
  const W = state.dispW, H = state.dispH;
  const d = `M0,0H${W}V${H}H0Z M${x0},${y0}V${y1}H${x1}V${y0}Z`;
  svgEl('path', { d, class: 'unseen', 'fill-rule': 'evenodd' }, layer);
  // A label in the larger shaded side.
  const leftSide = x0 >= W - x1;
  const cx = leftSide ? x0 / 2 : (x1 + W) / 2;
  const cy = y0 > 0 || y1 < H ? (y0 >= H - y1 ? y0 / 2 : (y1 + H) / 2) : H / 2;
  const side = x0 > 0 || x1 < W;
  const label = svgEl('text', { x: side ? cx : W / 2, y: side ? H / 2 : cy, class: 'unseen-label' }, layer);
  label.textContent = 'not analysed by the detector';
}

function breachKeys() {
  return new Set(state.breaches.map((b) => `${b.x.toFixed(2)}:${b.y.toFixed(2)}`));
}

function drawFeet(floor) {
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
          if (!q) { pen = 'M'; continue; }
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
function drawBoxes() {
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
    label.setAttribute('x', x0 + 2);
    label.setAttribute('y', y0 > 14 ? y0 - 4 : y0 + 12);
    label.textContent = `${b.score.toFixed(2)}${b.kept ? '' : ' dropped'}`;
    const why = b.kept ? 'kept' : b.score <= threshold ? `dropped: below the sensitivity ${threshold}`
      : 'dropped by the filters: too small, too large or overlapping another box';
    title.textContent = `Person, score ${b.score.toFixed(2)}, ${why}`;
  });
}

// The draggable markers are made once and moved, so a drag survives redraws.
const handles = { cal: [], aoi: [] };

function makeHandles() {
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
    svgEl('circle', { r: 16, class: 'halo' }, g);
    svgEl('circle', { r: 10, fill: m.color, class: 'dot' }, g);
    svgEl('circle', { r: 2.5, class: 'pin' }, g);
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
// cannot be told apart or dragged, so say so and offer to place them.
const isOutside = (p) => p[0] < 0 || p[0] > 100 || p[1] < 0 || p[1] > 100;
function misplaced(points) {
  const outside = points.map(isOutside);
  const stacked = points.map((p, i) => points.some((q, j) => j !== i && p[0] === q[0] && p[1] === q[1]));
  return { outside, stacked };
}
const lie = (names) => `${names.join(', ')} ${names.length > 1 ? 'lie' : 'lies'}`;

function showOutside() {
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

function render() {
  showOutside();
  if (!state.dispW) return;
  const floor = currentFloor();
  drawUnseen();
  drawGrid(floor);
  drawAoi();
  drawCalQuad();
  drawBoxes();
  drawFeet(floor);
  drawMeasure(floor);
  placeHandles();
  showStale();
  drawBirdsEye(floor);
}

// ---------------------------------------------------------------- stale detections

// While the status says cycles do not complete (the detector fails, the
// application does not answer), the foot points and boxes on screen are
// those of an earlier cycle: grey them and say how old they are.
function showStale() {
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

// ---------------------------------------------------------------- measuring

// Two points clicked on the floor in the picture; their distance under the
// calibration on screen (saved or not), shown in the picture and from above.
// This is how an installer checks a calibration against a known length.
function setMeasuring(on) {
  state.measure = { on, pts: [] };
  $('measure').setAttribute('aria-pressed', String(on));
  $('measure').textContent = on ? 'Stop measuring' : 'Measure a distance';
  $('overlay').classList.toggle('measuring', on);
  render();
}

function measureAt(e) {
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
function measurement(floor) {
  const pts = state.measure.pts;
  if (!state.measure.on || pts.length < 2 || !floor) return null;
  const [a, b] = pts.map((p) => imageToFloor(floor, ...pctToPx(p)));
  if (!a || !b) return { off: true };
  return { a, b, metres: Math.hypot(a[0] - b[0], a[1] - b[1]) };
}

function drawMeasure(floor) {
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
    out.textContent = `${m.metres.toFixed(2)} m${unsaved ? ' (with the unsaved calibration)' : ''}`;
    out.className = 'value';
    out.dataset.metres = String(m.metres);
    const t = svgEl('text', { x: (pts[0][0] + pts[1][0]) / 2, y: (pts[0][1] + pts[1][1]) / 2 - 8, class: 'measure-label' }, layer);
    t.textContent = `${m.metres.toFixed(2)} m`;
  }
}

// ---------------------------------------------------------------- bird's-eye view

function drawBirdsEye(floor) {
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
  const ox = (cssW - (x1 - x0) * scale) / 2 - x0 * scale;
  const oy = (cssH - (y1 - y0) * scale) / 2 - y0 * scale;
  const P = (g) => { const [X, Y] = turn(g); return [ox + X * scale, oy + Y * scale]; };
  // Back from the canvas to the floor (u and v are orthonormal).
  const floorAt = (x, y) => {
    const X = (x - ox) / scale, Y = (y - oy) / scale;
    return [u[0] * X + v[0] * Y, u[1] * X + v[1] * Y];
  };

  const path = (pts, close) => {
    ctx.beginPath();
    pts.forEach((p, i) => { const [x, y] = P(p); if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
    if (close) ctx.closePath();
  };

  if (viewFloor.length > 2) {
    path(viewFloor, true);
    ctx.fillStyle = color('--bird-view');
    ctx.fill();
  }

  // 1 m grid over the whole canvas, along the floor's own axes.
  const corners = [floorAt(0, 0), floorAt(cssW, 0), floorAt(0, cssH), floorAt(cssW, cssH)];
  const gx0 = Math.floor(Math.min(...corners.map((c) => c[0]))), gx1 = Math.ceil(Math.max(...corners.map((c) => c[0])));
  const gy0 = Math.floor(Math.min(...corners.map((c) => c[1]))), gy1 = Math.ceil(Math.max(...corners.map((c) => c[1])));
  ctx.lineWidth = 1;
  ctx.strokeStyle = color('--bird-grid');
  ctx.beginPath();
  for (let X = gx0; X <= gx1; X++) { const a = P([X, gy0]), b = P([X, gy1]); ctx.moveTo(...a); ctx.lineTo(...b); }
  for (let Y = gy0; Y <= gy1; Y++) { const a = P([gx0, Y]), b = P([gx1, Y]); ctx.moveTo(...a); ctx.lineTo(...b); }
  ctx.stroke();

  if (aoiFloor.every(Boolean)) {
    path(aoiFloor, true);
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = color('--aoi');
    ctx.lineWidth = 1.5;
    ctx.stroke();
    ctx.setLineDash([]);
  }

  // The calibration rectangle with its coloured corners.
  path([[0, 0], [floor.wm, 0], [floor.wm, floor.hm], [0, floor.hm]], true);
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
    ctx.setLineDash([6, 4]);
    ctx.beginPath(); ctx.moveTo(...pa); ctx.lineTo(...pb); ctx.stroke();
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

// ---------------------------------------------------------------- fields

function pointRows(kind) {
  const list = kind === 'cal' ? CAL_MARKERS : AOI_CORNERS;
  const body = $(kind === 'cal' ? 'cal-points' : 'aoi-points');
  list.forEach((m, i) => {
    const tr = document.createElement('tr');
    tr.id = `${kind}-row-${m.id}`;
    const swatch = kind === 'cal'
      ? `<span class="swatch" style="background:${m.color}"></span>`
      : `<span class="swatch corner">${m.id}</span>`;
    const name = kind === 'cal' ? `${m.name} <span class="muted">${m.role}</span>` : m.name;
    tr.innerHTML = `<td>${swatch}</td><td>${name}</td>` +
      m.keys.map((k, axis) => `<td><input id="${kind}-${k}" name="${k}" type="text" inputmode="numeric" ` +
        `autocomplete="off" aria-label="${m.name} ${axis ? 'y' : 'x'} in percent"></td>`).join('');
    body.appendChild(tr);
    m.keys.forEach((k, axis) => {
      const input = $(`${kind}-${k}`);
      input.addEventListener('input', () => {
        const v = Number(input.value.trim());
        if (input.value.trim() !== '' && Number.isFinite(v)) state[kind][i][axis] = v;
        changed(kind);
      });
    });
  });
}

function writePointInputs(kind, index) {
  const list = kind === 'cal' ? CAL_MARKERS : AOI_CORNERS;
  list[index].keys.forEach((k, axis) => { $(`${kind}-${k}`).value = String(state[kind][index][axis]); });
}

// The texts of the fields as a request's parameters, exactly as typed.
function calibrationParams() {
  const p = {};
  CAL_MARKERS.forEach((m) => m.keys.forEach((k) => { p[k] = $(`cal-${k}`).value.trim(); }));
  for (const k of ['XM', 'YM', 'PS', 'SN']) p[k] = $(`cal-${k}`).value.trim();
  return p;
}

function aoiParams() {
  const p = {};
  AOI_CORNERS.forEach((c) => c.keys.forEach((k) => { p[k] = $(`aoi-${k}`).value.trim(); }));
  return p;
}

function changed(kind) {
  if (kind === 'cal') {
    clearErrors('cal');
    showChecks('cal');
    const dirty = state.savedCal !== null && JSON.stringify(calibrationParams()) !== JSON.stringify(state.savedCal);
    $('cal-dirty').hidden = !dirty;
    $('bird-preview').hidden = !dirty;
  } else {
    clearErrors('aoi');
    showChecks('aoi');
    const dirty = state.savedAoi !== null && JSON.stringify(aoiParams()) !== JSON.stringify(state.savedAoi);
    $('aoi-dirty').hidden = !dirty;
  }
  render();
}

function fillCalibration(cal) {
  state.cal = cal.pts.map((p) => p.slice());
  state.cal.forEach((_, i) => writePointInputs('cal', i));
  for (const k of ['XM', 'YM', 'PS', 'SN']) $(`cal-${k}`).value = cal[k];
  state.savedCal = calibrationParams();
  state.calLoaded = true;
  changed('cal');
}

function fillAoi(aoi) {
  state.aoi = aoi.map((p) => p.slice());
  state.aoi.forEach((_, i) => writePointInputs('aoi', i));
  state.savedAoi = aoiParams();
  state.aoiLoaded = true;
  changed('aoi');
}

// ---------------------------------------------------------------- checks

// What the page can tell is wrong before anything is sent, in the words of
// the field concerned. Each problem names the error slot, the inputs to
// mark and the message.
const isDecimal = (t) => /^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*$/.test(t);
const isWhole = (t) => /^\s*[-+]?\d+\s*$/.test(t);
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

function checkCalibration() {
  const problems = [];
  const text = (k) => $(`cal-${k}`).value;
  for (const k of ['XM', 'YM']) {
    const name = FIELD_NAMES[k];
    if (!isDecimal(text(k))) {
      problems.push({ slot: k, inputs: [k], text: `${name} is not a number: enter the rectangle's ${name.toLowerCase()} in metres.` });
    } else if (!(Number(text(k)) > 0)) {
      problems.push({ slot: k, inputs: [k], text: `${name} must be more than 0 m.` });
    }
  }
  if (!isWhole(text('PS')) || Number(text('PS')) < 2) {
    problems.push({ slot: 'PS', inputs: ['PS'], text: 'Trigger minimum must be a whole number of people, at least 2.' });
  }
  if (!isDecimal(text('SN')) || !(Number(text('SN')) >= 0 && Number(text('SN')) <= 1)) {
    problems.push({ slot: 'SN', inputs: ['SN'], text: 'Sensitivity must be a number from 0 to 1.' });
  }
  const notWhole = CAL_MARKERS.flatMap((m) => m.keys).filter((k) => !isWhole(text(k)));
  if (notWhole.length) {
    problems.push({ slot: 'points', inputs: notWhole, text: `${names(notWhole.map((k) => FIELD_NAMES[k]))} must be whole percent.` });
  } else {
    const shape = calibrationShapeProblem(state.cal);
    if (shape) problems.push({ slot: 'points', inputs: [], text: shape });
  }
  return problems;
}

function checkAoi() {
  const keys = AOI_CORNERS.flatMap((c) => c.keys);
  const notWhole = keys.filter((k) => !isWhole($(`aoi-${k}`).value));
  if (notWhole.length) return [{ slot: 'aoi', inputs: notWhole, text: `${names(notWhole.map((k) => FIELD_NAMES[k]))} must be whole percent.` }];
  const { p } = picturePixels(state.aoi);
  if (segmentsCross(p[0], p[1], p[2], p[3]) || segmentsCross(p[1], p[2], p[3], p[0])) {
    return [{ slot: 'aoi', inputs: [], text: 'The area\'s edges cross: put corners 1, 2, 3 and 4 in order around the area.' }];
  }
  return [];
}

// Shows the page's own checks next to their fields; returns how many failed.
function showChecks(kind) {
  const problems = kind === 'cal' ? checkCalibration() : checkAoi();
  for (const pr of problems) {
    const slot = $(`err-${pr.slot}`);
    slot.textContent = slot.textContent ? `${slot.textContent} ${pr.text}` : pr.text;
    slot.dataset.field = pr.slot;
    for (const k of pr.inputs) $(`${kind}-${k}`).classList.add('invalid');
  }
  return problems.length;
}

// ---------------------------------------------------------------- errors

function clearErrors(kind) {
  const ids = kind === 'cal' ? ['XM', 'YM', 'PS', 'SN', 'points'] : ['aoi'];
  for (const id of ids) $(`err-${id}`).textContent = '';
  document.querySelectorAll(`#${kind}-card .invalid`).forEach((el) => el.classList.remove('invalid'));
  $(`msg-${kind}`).textContent = '';
  $(`msg-${kind}`).className = 'message';
}

// Which field a refusal's reason is about: a request key it names, else the
// words it uses. Returns a key (XR ... SN, X1 ... Y4) or a group name.
function fieldOfReason(kind, reason) {
  const keys = kind === 'cal'
    ? ['XM', 'YM', 'PS', 'SN', ...CAL_MARKERS.flatMap((m) => m.keys)]
    : AOI_CORNERS.flatMap((c) => c.keys);
  for (const k of keys) if (new RegExp(`(^|[^A-Za-z0-9])${k}([^A-Za-z0-9]|$)`).test(reason)) return k;
  if (kind === 'aoi') return 'aoi';
  if (/width/i.test(reason)) return 'XM';
  if (/height/i.test(reason)) return 'YM';
  if (/trigger|people|person/i.test(reason)) return 'PS';
  if (/sensitiv|score/i.test(reason)) return 'SN';
  return 'points';
}

// The reason with request keys replaced by the names of their fields.
function inFieldNames(reason) {
  return reason.replace(/\b[A-Z][A-Z0-9]\b/g, (k) => FIELD_NAMES[k] || k);
}

function showRefusal(kind, reason) {
  const raw = reason.replace(/^Bad Request:\s*/i, '') || 'The application refused the request.';
  const field = fieldOfReason(kind, raw);
  const text = inFieldNames(raw);
  let slot;
  if (kind === 'cal' && ['XM', 'YM', 'PS', 'SN'].includes(field)) {
    slot = $(`err-${field}`);
    $(`cal-${field}`).classList.add('invalid');
  } else if (kind === 'cal') {
    slot = $('err-points');
    const marker = CAL_MARKERS.find((m) => m.keys.includes(field));
    if (marker) $(`cal-${field}`).classList.add('invalid');
    else $('cal-points').classList.add('invalid');
  } else {
    slot = $('err-aoi');
    const input = $(`aoi-${field}`);
    if (input) input.classList.add('invalid');
  }
  slot.textContent = text;
  slot.dataset.field = field;
  const msg = $(`msg-${kind}`);
  msg.textContent = 'Not saved';
  msg.className = 'message error';
}

// ---------------------------------------------------------------- saving

async function save(kind) {
  clearErrors(kind);
  const button = $(kind === 'cal' ? 'save-cal' : 'save-aoi');
  const msg = $(`msg-${kind}`);
  if (showChecks(kind)) {
    msg.textContent = 'Not saved: correct the marked fields first.';
    msg.className = 'message error';
    const first = document.querySelector(`#${kind}-card input.invalid`);
    if (first) first.focus();
    return;
  }
  button.disabled = true;
  msg.textContent = 'Saving…';
  try {
    const action = kind === 'cal' ? 'set_calibration_parameters' : 'set_aoi_parameters';
    const res = await callAction(action, kind === 'cal' ? calibrationParams() : aoiParams());
    if (!res.ok) {
      showRefusal(kind, res.text.split('\n')[0]);
      return;
    }
    // Show what the application stored: whole percent, truncated its way.
    if (kind === 'cal') await loadCalibration(); else await loadAoi();
    msg.textContent = `Saved ${new Date().toLocaleTimeString()}`;
    msg.className = 'message ok';
  } catch (err) {
    msg.textContent = `No answer from the application (${err.message}); nothing was changed here.`;
    msg.className = 'message error';
  } finally {
    button.disabled = false;
  }
}

async function loadCalibration() {
  const res = await callAction('get_calibration_parameters');
  const cal = res.ok && parseCalibration(res.text);
  if (!cal) throw new Error(`unexpected calibration answer "${res.text}"`);
  fillCalibration(cal);
}

async function loadAoi() {
  const res = await callAction('get_aoi_parameters');
  const aoi = res.ok && parseAoi(res.text);
  if (!aoi) throw new Error(`unexpected area answer "${res.text}"`);
  fillAoi(aoi);
}

// ---------------------------------------------------------------- live data

function sizeStage() {
  const wrap = $('stage-wrap');
  const stage = $('stage');
  const aspect = state.natW && state.natH ? state.natW / state.natH : state.portrait ? 9 / 16 : 16 / 9;
  const maxH = Math.max(240, window.innerHeight - wrap.getBoundingClientRect().top - 150);
  const width = Math.min(wrap.clientWidth - 24, maxH * aspect);
  const height = width / aspect;
  stage.style.width = `${width}px`;
  stage.style.height = `${height}px`;
  state.dispW = width;
  state.dispH = height;
  const svg = $('overlay');
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  const clip = $('stage-clip-rect');
  clip.setAttribute('width', width);
  clip.setAttribute('height', height);
  render();
}

// Pictures are fetched one after the other and swapped in when complete, so
// the view never flickers and a slow camera is never asked twice at once.
async function snapshotLoop() {
  const live = $('live');
  let shown = null;
  for (;;) {
    try {
      const response = await fetch(`${SNAPSHOT}?t=${Date.now()}`, { cache: 'no-store' });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const url = URL.createObjectURL(await response.blob());
      await new Promise((resolve, reject) => {
        live.onload = resolve;
        live.onerror = () => reject(new Error('not a picture'));
        live.src = url;
      });
      if (shown) URL.revokeObjectURL(shown);
      shown = url;
      $('placeholder').hidden = true;
      if (live.naturalWidth !== state.natW || live.naturalHeight !== state.natH) {
        state.natW = live.naturalWidth;
        state.natH = live.naturalHeight;
        $('fact-picture').textContent = `${state.natW} × ${state.natH} pixels, ${state.portrait ? 'portrait' : 'landscape'}`;
        sizeStage();
      }
      await sleep(SNAPSHOT_GAP_MS);
    } catch (err) {
      $('placeholder').hidden = false;
      $('placeholder').textContent = `No camera picture (${err.message}); trying again…`;
      await sleep(1000);
    }
  }
}

async function resultsLoop() {
  for (;;) {
    try {
      const [res, boxes] = await Promise.all([callAction('get_analysis_results'),
        callAction('get_person_boxes').catch(() => null)]);
      if (res.ok) {
        const r = parseResults(res.text);
        state.feet = r.feet;
        state.breaches = r.breaches;
        state.boxes = boxes && boxes.ok ? parseBoxes(boxes.text) : [];
        $('count-feet').textContent = r.feet.length;
        $('count-feet-label').textContent = r.feet.length === 1 ? 'person in view' : 'people in view';
        $('count-inside').textContent = r.feet.filter((f) => f.inside).length;
        $('count-breaches').textContent = r.breaches.length;
        render();
      }
    } catch (err) {
      // The status line reports a lost connection.
    }
    await sleep(RESULTS_GAP_MS);
  }
}

async function statusLoop() {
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------- calibration from people

// "not enough data;<seen>;<needed>" in words, or null for another answer.
function notEnough(text) {
  const f = text.split(';');
  if (f[0] !== 'not enough data') return null;
  return `not enough people seen yet (${f[1]} of ${f[2]})`;
}

// Moves the markers and fills width and height from the camera fitted to the
// people seen; nothing is stored until Save.
async function suggestCalibration() {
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
async function healthLoop() {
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

// Keeps retrying the first reads, so the page also works when it is opened
// before the application is up.
async function loadSettings() {
  for (;;) {
    try {
      if (!state.calLoaded) await loadCalibration();
      if (!state.aoiLoaded) await loadAoi();
      return;
    } catch (err) {
      $('msg-cal').textContent = `Could not read the settings (${err.message}); trying again…`;
      $('msg-cal').className = 'message error';
      await sleep(1500);
    }
  }
}

async function loadOrientation() {
  try {
    const res = await callAction('get_is_portrait');
    state.portrait = res.ok && res.text === '1';
    document.body.classList.toggle('portrait', state.portrait);
    $('orientation').textContent = state.portrait ? 'portrait' : 'landscape';
    $('live').alt = state.portrait ? 'Live picture (portrait mounting)' : 'Live picture of the camera';
    $('placeholder').textContent = state.portrait ? 'Waiting for the camera picture (portrait)…' : $('placeholder').textContent;
    sizeStage();
  } catch (err) {
    // Sized from the picture once it arrives.
  }
}

// Asks which part of the picture the detector analyses; retried until the
// application knows its stream.
async function loadDetectorWindow() {
  for (;;) {
    try {
      const res = await callAction('get_detector_window');
      const v = res.ok ? res.text.split(';').map(Number) : [];
      if (v.length === 6 && v.every(Number.isFinite) && v[0] > 0 && v[1] > 0 && v[4] > 0 && v[5] > 0) {
        const [w, h, x, y, cw, ch] = v;
        state.seen = [x / w * 100, y / h * 100, (x + cw) / w * 100, (y + ch) / h * 100];
        render();
        return;
      }
    } catch (err) {
      // Not up yet.
    }
    await sleep(2000);
  }
}

function init() {
  pointRows('cal');
  pointRows('aoi');
  makeHandles();
  for (const k of ['XM', 'YM', 'PS', 'SN']) $(`cal-${k}`).addEventListener('input', () => changed('cal'));
  for (const id of ['show-grid', 'show-circles', 'show-aoi', 'show-boxes']) $(id).addEventListener('change', render);
  $('measure').addEventListener('click', () => setMeasuring(!state.measure.on));
  $('overlay').addEventListener('pointerdown', measureAt);
  // A tap on a box shows its score where there is no hover.
  $('layer-boxes').addEventListener('click', (e) => {
    const box = e.target.closest('.box');
    if (!box || state.measure.on) return;
    state.tappedBox = state.tappedBox === +box.dataset.index ? null : +box.dataset.index;
    drawBoxes();
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && state.measure.on) setMeasuring(false); });
  $('save-cal').addEventListener('click', () => save('cal'));
  $('save-aoi').addEventListener('click', () => save('aoi'));
  $('suggest-cal').addEventListener('click', () => { suggestCalibration(); });
  $('undo-cal').addEventListener('click', () => { state.calLoaded = false; loadCalibration().catch(() => {}); });
  $('undo-aoi').addEventListener('click', () => { state.aoiLoaded = false; loadAoi().catch(() => {}); });
  $('cal-into-view').addEventListener('click', () => {
    // Only the misplaced markers move, onto the corners of a rectangle.
    const home = [[35, 55], [65, 55], [30, 80], [70, 80]];
    const { outside, stacked } = misplaced(state.cal);
    state.cal = state.cal.map((p, i) => (outside[i] || stacked[i] ? home[i] : p));
    state.cal.forEach((_, i) => writePointInputs('cal', i));
    changed('cal');
  });
  $('whole-aoi').addEventListener('click', () => {
    state.aoi = [[0, 0], [100, 0], [100, 100], [0, 100]];
    state.aoi.forEach((_, i) => writePointInputs('aoi', i));
    changed('aoi');
  });
  // Typing Enter in a field saves its card.
  $('cal-card').addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target.tagName === 'INPUT') save('cal'); });
  $('aoi-card').addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target.tagName === 'INPUT') save('aoi'); });
  new ResizeObserver(() => sizeStage()).observe($('stage-wrap'));
  window.addEventListener('resize', sizeStage);
  new ResizeObserver(() => render()).observe($('birdseye'));
  sizeStage();
  loadOrientation();
  loadDetectorWindow();
  loadSettings();
  snapshotLoop();
  resultsLoop();
  statusLoop();
  healthLoop();
}

document.addEventListener('DOMContentLoaded', init);
