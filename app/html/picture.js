// The live picture: the stage sized to it, snapshots fetched one after the
// other, the mounting's orientation and the part the detector analyses.

import { callAction } from './api.js';
import { fetchDetections, showDetections } from './detections.js';
import { render } from './overlay.js';
import { $, pctToPx, sleep, state, svgEl } from './state.js';

// The camera's picture: the one place that names it is index.html's
// <meta name="snapshot-url">, so that a camera build points it at its own.
const SNAPSHOT = document.querySelector('meta[name="snapshot-url"]')?.content || '';
const SNAPSHOT_GAP_MS = 200; // pause between two pictures: about 4 per second

// Shades what the detector does not analyse (a model whose input has another
// aspect than the stream sees only the centred part of the picture).
export function drawUnseen() {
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

export function sizeStage() {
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
export async function snapshotLoop() {
  const live = $('live');
  let shown = null;
  for (;;) {
    try {
      if (!SNAPSHOT) throw new Error('the page names no snapshot URL');
      // The picture and the detections are asked for at the same moment and
      // shown together, so the boxes drawn belong to the picture shown (to
      // within one analysis cycle), however slow either answer is.
      const [response, detections] = await Promise.all([
        fetch(`${SNAPSHOT}?t=${Date.now()}`, { cache: 'no-store' }),
        fetchDetections().catch(() => null)]);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const url = URL.createObjectURL(await response.blob());
      await new Promise((resolve, reject) => {
        live.onload = resolve;
        live.onerror = () => reject(new Error('not a picture'));
        live.src = url;
      });
      if (shown) URL.revokeObjectURL(shown);
      shown = url;
      state.pairedWithPicture = true;
      if (detections) showDetections(detections);
      $('placeholder').hidden = true;
      if (live.naturalWidth !== state.natW || live.naturalHeight !== state.natH) {
        state.natW = live.naturalWidth;
        state.natH = live.naturalHeight;
        $('fact-picture').textContent = `${state.natW} × ${state.natH} pixels, ${state.portrait ? 'portrait' : 'landscape'}`;
        sizeStage();
      }
      await sleep(SNAPSHOT_GAP_MS);
    } catch (err) {
      state.pairedWithPicture = false;
      $('placeholder').hidden = false;
      $('placeholder').textContent = `No camera picture (${err.message}); trying again…`;
      await sleep(1000);
    }
  }
}

export async function loadOrientation() {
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
export async function loadDetectorWindow() {
  for (;;) {
    try {
      const res = await callAction('get_detector_window');
      const v = res.ok ? res.text.split(';').map(Number) : [];
      if (v.length === 6 && v.every(Number.isFinite) && v[0] > 0 && v[1] > 0 && v[4] > 0 && v[5] > 0) {
        const [w, h, x, y, cw, ch] = v;
        state.seen = [x / w * 100, y / h * 100, (x + cw) / w * 100, (y + ch) / h * 100];
        state.stream = [w, h];
        render();
        return;
      }
    } catch (err) {
      // Not up yet.
    }
    await sleep(2000);
  }
}
