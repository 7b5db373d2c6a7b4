// The application's endpoint: one call per action, and the answers of the
// actions the page reads parsed into plain values.

const ENDPOINT = 'control.cgi';

// Calls one action of the endpoint; resolves to {ok, status, text}, with the
// reason of a refused request (first line of its body) in `text`.
export async function callAction(action, params = {}) {
  const query = new URLSearchParams({ action, ...params });
  const response = await fetch(`${ENDPOINT}?${query}`, { cache: 'no-store' });
  const text = (await response.text()).trim();
  return { ok: response.ok, status: response.status, text };
}

export function parseCalibration(text) {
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

export function parseAoi(text) {
  const n = text.split(';').map(Number);
  if (n.length < 8 || n.slice(0, 8).some((v) => !Number.isFinite(v))) return null;
  return [[n[0], n[1]], [n[2], n[3]], [n[4], n[5]], [n[6], n[7]]];
}

// "x:y#in;...;+x:y;..." into foot points and breach positions (percent).
export function parseResults(text) {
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
export function parseBoxes(text) {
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
export function parseAlarm(text) {
  const n = text.split(';').map(Number);
  if (n.length !== 5 || n.some((v) => !Number.isInteger(v))) return null;
  return { active: n[0] === 1, breaches: n[1], safes: n[2], minBreaches: n[3], minSafes: n[4] };
}

// "not enough data;<seen>;<needed>" in words, or null for another answer.
export function notEnough(text) {
  const f = text.split(';');
  if (f[0] !== 'not enough data') return null;
  return `not enough people seen yet (${f[1]} of ${f[2]})`;
}
