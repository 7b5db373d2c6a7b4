// The History section: the last 24 hours of the breach record. Incidents on
// a timeline and the people in breach per hour are drawn with uPlot
// (vendor/uplot, copied in by the build); the floor heatmap of breach
// positions is a plain canvas seen from above.
'use strict';

(() => {
  const ENDPOINT = 'control.cgi';
  const REFRESH_MS = 30000;
  const DAY_S = 86400;
  const CELL_CM = 50;
  const AXIS = { stroke: '#8b98a8', grid: { stroke: '#2b3644', width: 1 }, ticks: { stroke: '#2b3644', width: 1 } };
  const $ = (id) => document.getElementById(id);
  const charts = { timeline: null, hourly: null };
  let last = null;

  async function getJson(action, params) {
    const query = new URLSearchParams({ action, ...params });
    const response = await fetch(`${ENDPOINT}?${query}`, { cache: 'no-store' });
    const text = await response.text();
    if (!response.ok) throw new Error(text || `${response.status} ${response.statusText}`);
    return JSON.parse(text);
  }

  // The floor rectangle of the calibration in centimetres (width, height).
  async function floorRectangle() {
    const response = await fetch(`${ENDPOINT}?action=get_calibration_parameters`, { cache: 'no-store' });
    const fields = (await response.text()).split(';').map(Number);
    return { w: (fields[9] || 0) * 100, h: (fields[8] || 0) * 100 };
  }

  const seconds = (iso) => Date.parse(iso) / 1000;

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

  // One value per hour of the day, hours without data at 0.
  function hourlyData(buckets, fromS) {
    const first = Math.floor(fromS / 3600) * 3600;
    const xs = [];
    const max = [];
    const mean = [];
    const byStart = new Map(buckets.map((b) => [seconds(b.start), b]));
    for (let t = first; t <= first + DAY_S; t += 3600) {
      const b = byStart.get(t);
      xs.push(t + 1800);
      max.push(b ? b.breach_max : 0);
      mean.push(b ? b.breach_mean : 0);
    }
    return [xs, max, mean];
  }

  function chart(key, target, opts, data) {
    const width = Math.max(240, target.clientWidth);
    if (charts[key]) {
      charts[key].setData(data);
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
    const steps = window.uPlot.paths.stepped({ align: 1 });
    chart('timeline', $('history-timeline'), {
      height: 140,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true, range: [fromS, toS] }, y: { range: (u, lo, hi) => [0, Math.max(2, hi)] } },
      axes: [AXIS, { ...AXIS, label: 'in breach', size: 50 }],
      series: [{}, { label: 'peak in breach', stroke: '#ff3b5c', fill: 'rgba(255,59,92,0.35)', width: 1, paths: steps, points: { show: false } }],
    }, timelineData(incidents, fromS, toS));
    const bars = window.uPlot.paths.bars({ size: [0.8, 60] });
    chart('hourly', $('history-hourly'), {
      height: 180,
      scales: { x: { time: true }, y: { range: (u, lo, hi) => [0, Math.max(2, hi)] } },
      axes: [AXIS, { ...AXIS, label: 'people in breach', size: 50 }],
      series: [{},
        { label: 'most at once', stroke: '#ff3b5c', fill: 'rgba(255,59,92,0.5)', paths: bars, points: { show: false } },
        { label: 'mean', stroke: '#3ba7ff', width: 2, points: { show: false } }],
    }, hourlyData(buckets, fromS));
  }

  // Breach positions binned into CELL_CM squares over the calibration
  // rectangle and every position seen, counts shown from faint to full red.
  function drawHeatmap(incidents, rect) {
    const canvas = $('history-heatmap');
    const points = [];
    for (const inc of incidents) {
      for (const [x, y] of inc.positions) if (Math.abs(x) < 5000 && Math.abs(y) < 5000) points.push([x, y]);
    }
    let [x0, y0, x1, y1] = [0, 0, Math.max(rect.w, 100), Math.max(rect.h, 100)];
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
        g.fillStyle = `rgba(255,59,92,${(0.15 + 0.85 * n / most).toFixed(3)})`;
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
    canvas.dataset.positions = String(points.length);
    canvas.dataset.cells = String(counts.filter((n) => n > 0).length);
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

  async function refresh() {
    const toS = Math.floor(Date.now() / 1000);
    const fromS = toS - DAY_S;
    try {
      const [inc, stats, rect] = await Promise.all([
        getJson('get_incidents', { from: String(fromS), to: String(toS) }),
        getJson('get_statistics', { from: String(Math.floor(fromS / 3600) * 3600), to: String(toS), bucket: 'hour' }),
        floorRectangle(),
      ]);
      last = { inc, stats, rect, fromS, toS };
      $('history-summary').textContent = summarise(inc.incidents, inc.more);
      $('history-card').dataset.incidents = String(inc.incidents.length);
      drawCharts(inc.incidents, stats.buckets, fromS, toS);
      drawHeatmap(inc.incidents, rect);
    } catch (err) {
      $('history-summary').textContent = `The history cannot be read: ${err.message}`;
    }
  }

  function redraw() {
    if (!last) return;
    drawCharts(last.inc.incidents, last.stats.buckets, last.fromS, last.toS);
    drawHeatmap(last.inc.incidents, last.rect);
  }

  refresh();
  setInterval(refresh, REFRESH_MS);
  window.addEventListener('resize', redraw);
})();
