// What the page shows and edits, shared by its modules: the picture's size
// on screen, the markers and corners (in percent of the picture), the last
// detections and status; the marker and corner tables and small DOM helpers.

export const DISTANCE_LIMIT_M = 2;

// Calibration markers in the corner order of the distance controller: the
// red one is the floor origin, green ends the width edge, yellow ends the
// height edge, blue is the corner opposite red.
export const CAL_MARKERS = [
  { id: 'R', name: 'Red', role: 'origin', color: '#ff4d4f', keys: ['XR', 'YR'] },
  { id: 'G', name: 'Green', role: 'end of width', color: '#36d46b', keys: ['XG', 'YG'] },
  { id: 'Y', name: 'Yellow', role: 'end of height', color: '#ffd23f', keys: ['XY', 'YY'] },
  { id: 'B', name: 'Blue', role: 'opposite red', color: '#4d8dff', keys: ['XB', 'YB'] },
];
export const AOI_CORNERS = [1, 2, 3, 4].map((n) => ({ id: String(n), name: `Corner ${n}`, keys: [`X${n}`, `Y${n}`] }));

// The request keys under the names of their fields, for the application's
// reasons ("XM is not a number" reads "Width is not a number").
export const FIELD_NAMES = {
  XM: 'Width', YM: 'Height', PS: 'Trigger minimum', SN: 'Sensitivity',
  ...Object.fromEntries([...CAL_MARKERS, ...AOI_CORNERS].flatMap((m) =>
    m.keys.map((k, axis) => [k, `${m.name} ${axis ? 'y' : 'x'}`]))),
};

export const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

export const state = {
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
  tracks: [], // {id, x, y, trail: [[x, y], ...]} (percent)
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
  // The analysed stream's width and height in pixels, once known (points
  // are converted into them by the application).
  stream: [0, 0],
  // Whether the detections come with each picture (see the picture loop).
  pairedWithPicture: false,
};

export function svgEl(name, attrs = {}, parent = null) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (parent) parent.appendChild(el);
  return el;
}

export const pctToPx = ([x, y]) => [x * state.dispW / 100, y * state.dispH / 100];
export const fmt = (v) => v.toFixed(1);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
