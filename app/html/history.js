// The History section: the last 24 hours of the breach record. Incidents on
// a timeline, and the people in breach and the footfall per hour, are drawn with uPlot
// (vendor/uplot, copied in by the build, loaded before this module); the
// floor heatmap of breach positions is a plain canvas seen from above, with
// the calibration markers' colours on its corners as in the picture.
// Times are in the browser's own locale and clock (24-hour where it uses
// one). The charts open on the span that holds incidents; a button shows
// the whole day and back.

import { callAction } from './api.js';
import { $, CAL_MARKERS } from './state.js';

const REFRESH_MS = 30000;
const DAY_S = 86400;
const HOUR_S = 3600;
const CELL_CM = 50;
// Breach positions farther than this from the origin are left out.
const HEAT_REACH_CM = 5000;
const AXIS = { stroke: '#8b98a8', grid: { stroke: '#2b3644', width: 1 }, ticks: { stroke: '#2b3644', width: 1 } };
const charts = { timeline: null, hourly: null };
let last = null;
// 'incidents': the charts show the span with incidents; 'day': all 24 hours.
let view = 'incidents';
// The heatmap's cells as last drawn, for the hover.
let heat = null;

const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayClock = new Intl.DateTimeFormat(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' });
const timeOf = (s) => clock.format(new Date(s * 1000));

async function getJson(action, params) {
  const res = await callAction(action, params);
  if (!res.ok) throw new Error(res.text || `HTTP ${res.status}`);
  return JSON.parse(res.text);
}

// The floor rectangle of the calibration in centimetres (width, height).
async function floorRectangle() {
  const res = await callAction('get_calibration_parameters');
  const fields = res.text.split(';').map(Number);
  return { w: (fields[9] || 0) * 100, h: (fields[8] || 0) * 100 };
}

const seconds = (iso) => Date.parse(iso) / 1000;
const floorHour = (s) => Math.floor(s / HOUR_S) * HOUR_S;

// "3 min 20 s", "45 s", "1 h 5 min".
export function duration(s) {
  const t = Math.max(0, Math.round(s));
  if (t < 60) return `${t} s`;
  if (t < HOUR_S) return `${Math.floor(t / 60)} min${t % 60 ? ` ${t % 60} s` : ''}`;
  const m = Math.floor((t % HOUR_S) / 60);
  return `${Math.floor(t / HOUR_S)} h${m ? ` ${m} min` : ''}`;
}

// Peak number in breach as a step over the day: up at each start, down at
// each end (an open incident lasts until now).
function timelineData(incidents, fromS, toS) {
  const xs = [fromS];
  const ys = [0];
  const sorted = [...incidents].sort((a, b) => seconds(a.start) - seconds(b.start));
  for (const inc of sorted) {
    const start = Math.max(seconds(inc.start), fromS);
    const end = inc.end ? seconds(inc.end) : toS;
    if (start <= xs[xs.length - 1]) { xs.push(xs[xs.length - 1] + 0.001); } else { xs.push(start); }
    ys.push(inc.peak);
    xs.push(Math.max(end, xs[xs.length - 1] + 0.001));
    ys.push(0);
  }
  xs.push(Math.max(toS, xs[xs.length - 1] + 0.001));
  ys.push(0);
  return [xs, ys];
}

// One value per hour of the day, hours without data at 0, each at the
// middle of its hour.
function hourlyData(buckets, fromS) {
  const first = floorHour(fromS);
  const xs = [];
  const max = [];
  const mean = [];
  const footfall = [];
  const byStart = new Map(buckets.map((b) => [seconds(b.start), b]));
  for (let t = first; t <= first + DAY_S; t += HOUR_S) {
    const b = byStart.get(t);
    xs.push(t + HOUR_S / 2);
    max.push(b ? b.breach_max : 0);
    mean.push(b ? b.breach_mean : 0);
    footfall.push(b && b.footfall !== undefined ? b.footfall : 0);
  }
  return [xs, max, mean, footfall];
}

// The span the charts show: the incidents with some room around them (at
// least an hour, up to now), or the whole day.
export function shownSpan(incidents, fromS, toS, whole) {
  if (whole || incidents.length === 0) return [fromS, toS];
  const first = Math.max(fromS, Math.min(...incidents.map((i) => seconds(i.start))));
  const span = Math.max(HOUR_S, (toS - first) * 1.15);
  return [Math.max(fromS, toS - span), toS];
}

// The incident nearest to a time on the timeline within `slack` seconds
// (a few pixels: a short incident is a sliver), or null.
function incidentAt(incidents, t, toS, slack) {
  let best = null, bestGap = slack;
  for (const i of incidents) {
    const gap = Math.max(0, seconds(i.start) - t, t - (i.end ? seconds(i.end) : toS));
    if (gap <= bestGap) { best = i; bestGap = gap; }
  }
  return best;
}

function incidentWords(inc) {
  const start = seconds(inc.start);
  const parts = [`Incident from ${dayClock.format(new Date(start * 1000))}`,
    inc.end ? `for ${duration(inc.duration_s)}` : `in progress for ${duration(inc.duration_s)}`,
    `peak ${inc.peak} ${inc.peak === 1 ? 'person' : 'people'} in breach`];
  if (inc.min_distance_cm !== null && inc.min_distance_cm !== undefined) {
    parts.push(`closest ${(inc.min_distance_cm / 100).toFixed(2)} m`);
  }
  return parts.join(', ');
}

// Axis labels in the browser's clock; the day's name where the day changes.
function timeAxis() {
  return {
    ...AXIS,
    // Room for "12:00 PM" and a day's name between two labels, also on a phone.
    space: 80,
    values: (u, splits) => splits.map((s, i) => {
      const d = new Date(s * 1000);
      const prev = i > 0 ? new Date(splits[i - 1] * 1000) : null;
      return prev && prev.getDate() !== d.getDate() ? dayClock.format(d) : clock.format(d);
    }),
  };
}

function chart(key, target, opts, data) {
  const width = Math.max(240, target.clientWidth);
  if (charts[key]) {
    charts[key].setData(data);
    charts[key].setScale('x', { min: opts.scales.x.range[0], max: opts.scales.x.range[1] });
    if (charts[key].width !== width) charts[key].setSize({ width, height: opts.height });
    return;
  }
  charts[key] = new window.uPlot({ ...opts, width }, data, target);
}

function drawCharts(incidents, buckets, fromS, toS) {
  if (typeof window.uPlot !== 'function') {
    $('history-note').textContent = 'The chart library is missing from the package; only the heatmap is shown.';
    $('history-note').hidden = false;
    return;
  }
  const [lo, hi] = shownSpan(incidents, fromS, toS, view === 'day');
  $('history-range').hidden = incidents.length === 0;
  $('history-range').textContent = view === 'day' ? 'Zoom to the incidents' : 'Show all 24 hours';
  $('history-card').dataset.span = String(Math.round(hi - lo));
  const hover = $('history-hover');
  const steps = window.uPlot.paths.stepped({ align: 1 });
  chart('timeline', $('history-timeline'), {
    height: 140,
    legend: { show: false },
    cursor: { drag: { x: false, y: false }, points: { show: false } },
    scales: { x: { time: true, range: [lo, hi] }, y: { range: (u, min, max) => [0, Math.max(2, max)] } },
    axes: [timeAxis(), { ...AXIS, label: 'in breach', size: 50 }],
    series: [{}, { label: 'peak in breach', stroke: '#ff3b5c', fill: 'rgba(255,59,92,0.35)', width: 1, paths: steps, points: { show: false } }],
    hooks: {
      setCursor: [(u) => {
        const slack = (6 * (u.scales.x.max - u.scales.x.min)) / Math.max(1, u.bbox.width / devicePixelRatio);
        const inc = u.cursor.left >= 0 && last
          ? incidentAt(last.inc.incidents, u.posToVal(u.cursor.left, 'x'), last.toS, slack) : null;
        hover.textContent = inc ? incidentWords(inc) : 'Point at an incident for its start, duration, peak and closest distance.';
        hover.classList.toggle('muted', !inc);
      }],
    },
  }, timelineData(incidents, fromS, toS));
  // Whole hours: the scale starts and ends on the hour, so the current
  // hour's bar is drawn in full.
  const bars = window.uPlot.paths.bars({ size: [0.8, 60] });
  const hours = [floorHour(lo), floorHour(hi) + HOUR_S];
  $('history-hourly').dataset.range = hours.join(' ');
  chart('hourly', $('history-hourly'), {
    height: 180,
    scales: { x: { time: true, range: hours }, y: { range: (u, min, max) => [0, Math.max(2, max)] } },
    axes: [timeAxis(), { ...AXIS, label: 'people', size: 50 }],
    series: [{ label: 'hour', value: (u, v) => (v === null ? '' : `${timeOf(v - HOUR_S / 2)}–${timeOf(v + HOUR_S / 2)}`) },
      { label: 'most in breach at once', stroke: '#ff3b5c', fill: 'rgba(255,59,92,0.5)', paths: bars, points: { show: false } },
      { label: 'mean in breach', stroke: '#3ba7ff', width: 2, points: { show: false }, value: (u, v) => (v === null ? '' : v.toFixed(2)) },
      // Footfall: the tracked people whose stay (ended) overlaps the hour.
      { label: 'came by', stroke: '#f5c542', width: 2, dash: [4, 3], points: { show: false } }],
  }, hourlyData(buckets, fromS));
}

// Colour of a cell holding n of the most positions in one cell.
const heatColour = (n, most) => `rgba(255,59,92,${(0.15 + 0.85 * n / most).toFixed(3)})`;

// Breach positions binned into CELL_CM squares over the calibration
// rectangle and every position seen, counts shown from faint to full red.
function drawHeatmap(incidents, rect) {
  const canvas = $('history-heatmap');
  const points = [];
  for (const inc of incidents) {
    for (const [x, y] of inc.positions) if (Math.abs(x) < HEAT_REACH_CM && Math.abs(y) < HEAT_REACH_CM) points.push([x, y]);
  }
  // The drawn floor reaches as far as the positions kept, and the rectangle
  // at most that far: a mistyped size of kilometres stays a bounded canvas.
  let [x0, y0, x1, y1] = [0, 0, Math.min(Math.max(rect.w, 100), HEAT_REACH_CM), Math.min(Math.max(rect.h, 100), HEAT_REACH_CM)];
  for (const [x, y] of points) {
    x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  }
  x0 = Math.floor(x0 / CELL_CM - 1) * CELL_CM; y0 = Math.floor(y0 / CELL_CM - 1) * CELL_CM;
  x1 = Math.ceil(x1 / CELL_CM + 1) * CELL_CM; y1 = Math.ceil(y1 / CELL_CM + 1) * CELL_CM;
  const cols = Math.round((x1 - x0) / CELL_CM);
  const rows = Math.round((y1 - y0) / CELL_CM);
  const counts = new Array(cols * rows).fill(0);
  for (const [x, y] of points) {
    const c = Math.min(cols - 1, Math.floor((x - x0) / CELL_CM));
    const r = Math.min(rows - 1, Math.floor((y - y0) / CELL_CM));
    counts[r * cols + c] += 1;
  }
  const most = Math.max(1, ...counts);
  const width = Math.max(200, canvas.parentElement.clientWidth);
  const scale = Math.min(width / (x1 - x0), 320 / (y1 - y0));
  canvas.width = Math.round((x1 - x0) * scale);
  canvas.height = Math.round((y1 - y0) * scale);
  const g = canvas.getContext('2d');
  g.fillStyle = '#0b1016';
  g.fillRect(0, 0, canvas.width, canvas.height);
  const px = (x) => (x - x0) * scale;
  const py = (y) => (y - y0) * scale;
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const n = counts[r * cols + c];
      if (n === 0) continue;
      g.fillStyle = heatColour(n, most);
      g.fillRect(px(x0 + c * CELL_CM), py(y0 + r * CELL_CM), CELL_CM * scale + 0.5, CELL_CM * scale + 0.5);
    }
  }
  g.strokeStyle = '#263241';
  g.lineWidth = 1;
  for (let x = Math.ceil(x0 / 100) * 100; x <= x1; x += 100) { g.beginPath(); g.moveTo(px(x), 0); g.lineTo(px(x), canvas.height); g.stroke(); }
  for (let y = Math.ceil(y0 / 100) * 100; y <= y1; y += 100) { g.beginPath(); g.moveTo(0, py(y)); g.lineTo(canvas.width, py(y)); g.stroke(); }
  g.strokeStyle = '#3ba7ff';
  g.lineWidth = 2;
  g.strokeRect(px(0), py(0), rect.w * scale, rect.h * scale);
  // The rectangle's corners in the markers' colours: red is the origin,
  // green ends the width, yellow the height, blue is opposite red.
  [[0, 0], [rect.w, 0], [0, rect.h], [rect.w, rect.h]].forEach(([x, y], i) => {
    g.beginPath();
    g.arc(px(x), py(y), 5, 0, 2 * Math.PI);
    g.fillStyle = CAL_MARKERS[i].color;
    g.fill();
  });
  canvas.dataset.positions = String(points.length);
  canvas.dataset.cells = String(counts.filter((n) => n > 0).length);
  heat = { x0, y0, cols, rows, counts, scale };
  $('heatmap-most').textContent = String(most);
  $('heatmap-ramp').style.background = `linear-gradient(to right, ${heatColour(1, most)}, ${heatColour(most, most)})`;
}

// What the heatmap holds under the pointer: the square's place on the floor
// from the red marker and its count.
function heatmapHover(e) {
  const out = $('heatmap-hover');
  const canvas = $('history-heatmap');
  if (!heat) return;
  const r = canvas.getBoundingClientRect();
  const x = ((e.clientX - r.left) * canvas.width) / r.width / heat.scale + heat.x0;
  const y = ((e.clientY - r.top) * canvas.height) / r.height / heat.scale + heat.y0;
  const c = Math.floor((x - heat.x0) / CELL_CM), row = Math.floor((y - heat.y0) / CELL_CM);
  if (c < 0 || row < 0 || c >= heat.cols || row >= heat.rows) { out.textContent = ''; return; }
  const n = heat.counts[row * heat.cols + c];
  const m = (v) => (v / 100).toFixed(1);
  const cx = heat.x0 + c * CELL_CM, cy = heat.y0 + row * CELL_CM;
  out.textContent = `${m(cx)} to ${m(cx + CELL_CM)} m along the width, ${m(cy)} to ${m(cy + CELL_CM)} m along the height ` +
    `from red: ${n} breach position${n === 1 ? '' : 's'}`;
}

function summarise(incidents, more) {
  const n = incidents.length;
  if (n === 0) return 'No incident in the last 24 hours.';
  const longest = Math.max(...incidents.map((i) => i.duration_s));
  const distances = incidents.map((i) => i.min_distance_cm).filter((d) => d !== null);
  const open = incidents.some((i) => i.end === null);
  const parts = [`${n}${more ? '+' : ''} incident${n === 1 ? '' : 's'} in the last 24 hours`,
    `longest ${longest.toFixed(0)} s`];
  if (distances.length) parts.push(`closest ${Math.min(...distances).toFixed(0)} cm`);
  if (open) parts.push('one in progress');
  return `${parts.join(' · ')}.`;
}

// Charts and heatmap only when there is something to show: a day without
// incidents takes one line, not empty chart boxes.
function draw() {
  const { inc, stats, rect, fromS, toS } = last;
  const empty = inc.incidents.length === 0 && !stats.buckets.some((b) => b.breach_max > 0);
  $('history-grid').hidden = empty;
  if (empty) return;
  drawCharts(inc.incidents, stats.buckets, fromS, toS);
  drawHeatmap(inc.incidents, rect);
}

async function refresh() {
  const toS = Math.floor(Date.now() / 1000);
  const fromS = toS - DAY_S;
  try {
    const [inc, stats, rect] = await Promise.all([
      getJson('get_incidents', { from: String(fromS), to: String(toS) }),
      getJson('get_statistics', { from: String(floorHour(fromS)), to: String(toS), bucket: 'hour' }),
      floorRectangle(),
    ]);
    last = { inc, stats, rect, fromS, toS };
    $('history-summary').textContent = summarise(inc.incidents, inc.more);
    $('history-card').dataset.incidents = String(inc.incidents.length);
    draw();
  } catch (err) {
    $('history-summary').textContent = `The history cannot be read: ${err.message}`;
  }
}

function init() {
  $('history-range').addEventListener('click', () => {
    view = view === 'day' ? 'incidents' : 'day';
    if (last) draw();
  });
  $('history-heatmap').addEventListener('pointermove', heatmapHover);
  $('history-heatmap').addEventListener('pointerleave', () => { $('heatmap-hover').textContent = ''; });
  window.addEventListener('resize', () => { if (last) draw(); });
  refresh();
  setInterval(refresh, REFRESH_MS);
}

document.addEventListener('DOMContentLoaded', init);
