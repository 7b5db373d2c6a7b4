// The package's web page: live picture, foot points, person boxes and
// breaches, the four calibration markers and the four corners of the area of
// interest, a check of the calibration drawn from the page's own
// image-to-floor mapping, and a tool that measures floor distances with it.
// It talks to the application only through the endpoint's actions; every
// position crosses that interface in percent of the picture.
// This module starts the page; each of the others holds one concern.

import { misplaced } from './checks.js';
import { drawBoxes, resultsLoop } from './detections.js';
import { changed, loadAoi, loadCalibration, loadSettings, pointRows, save, writePointInputs } from './fields.js';
import { measureAt, setMeasuring } from './measure.js';
import { makeHandles, render } from './overlay.js';
import { loadDetectorWindow, loadOrientation, sizeStage, snapshotLoop } from './picture.js';
import { $, state } from './state.js';
import { statusLoop } from './status.js';
import { healthLoop, suggestCalibration } from './suggestion.js';
import { drawTrails, tracksLoop } from './tracks.js';

function init() {
  pointRows('cal');
  pointRows('aoi');
  makeHandles();
  for (const k of ['XM', 'YM', 'PS', 'SN']) $(`cal-${k}`).addEventListener('input', () => changed('cal'));
  for (const id of ['show-grid', 'show-circles', 'show-aoi', 'show-boxes']) $(id).addEventListener('change', render);
  $('show-trails').addEventListener('change', drawTrails);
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
  tracksLoop();
}

document.addEventListener('DOMContentLoaded', init);
