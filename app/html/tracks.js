// People tracks: short trails of the last seconds under the foot points
// (toggle "trails") and the open contacts of pairs of people with their
// running time, from the application's "get_tracks".

import { callAction } from './api.js';
import { $, fmt, pctToPx, sleep, state, svgEl } from './state.js';

const TRACKS_GAP_MS = 500;

// Minutes and seconds: 75 -> "1:15".
function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function drawTrails() {
  const layer = $('layer-trails');
  layer.replaceChildren();
  if (!$('show-trails').checked) return;
  for (const t of state.tracks) {
    if (t.trail.length < 2) continue;
    const d = t.trail.map((p, i) => {
      const [x, y] = pctToPx(p);
      return `${i ? 'L' : 'M'}${fmt(x)} ${fmt(y)}`;
    }).join('');
    svgEl('path', { d, class: 'trail', 'data-id': t.id }, layer);
  }
}

function showContacts(contacts) {
  const list = $('contacts');
  list.replaceChildren();
  $('contacts-none').hidden = contacts.length > 0;
  for (const c of contacts) {
    const li = document.createElement('li');
    li.className = c.close ? 'contact close' : 'contact';
    li.dataset.seconds = String(c.seconds);
    li.textContent = `#${c.a} and #${c.b}: ${clock(c.seconds)} within 2 m, closest `
      + `${c.closest_m.toFixed(2)} m${c.close ? ' (close contact)' : ''}`;
    list.appendChild(li);
  }
}

export async function tracksLoop() {
  for (;;) {
    try {
      const res = await callAction('get_tracks');
      if (res.ok) {
        const body = JSON.parse(res.text);
        state.tracks = body.tracks;
        drawTrails();
        showContacts(body.contacts);
      }
    } catch (err) {
      // The status line reports a lost connection.
    }
    await sleep(TRACKS_GAP_MS);
  }
}
