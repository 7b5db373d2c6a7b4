// The package's web page in a real browser (Debian's chromium driven by
// playwright-core) against the real application on the host camera, which
// plays a synthetic scene: two people 1.5 m apart inside the area of
// interest, one more inside it well away from them, and one outside it.
// The scene's floor is known exactly, so measured distances can be checked;
// faults injected through the state directory make the detector fail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, findChromium } from './browser.mjs';
import { startCamera, APP_NAME } from './camera.mjs';
import { SCENE_PARAMS } from './scene.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.SDM_APP;

let camera;
let browser;
let page;
const pageErrors = [];

const parseCalibration = (text) => text.split(';').map(Number);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a wait for something the page or the application does may take
// before the test gives up: far beyond a quiet machine's seconds, so that a
// busy or slow one only makes the test slower. SDM_TEST_TIME_FACTOR scales it
// on machines known to be slower still.
const PATIENCE = 120000 * Math.max(1, Number(process.env.SDM_TEST_TIME_FACTOR) || 1);

// Where an element is on the screen, once it is visible and laid out (its box
// is null before that, and empty while an image above it is still loading).
async function laidOut(locator) {
  const end = Date.now() + PATIENCE;
  for (;;) {
    const box = await locator.boundingBox();
    if (box && (box.width > 0 || box.height > 0)) return box;
    if (Date.now() > end) throw new Error(`${locator} was never laid out: box ${JSON.stringify(box)}`);
    await sleep(20);
  }
}

// A page with the same patience for its own waits and actions.
async function patientPage(opener, options) {
  const opened = await opener.newPage(options);
  opened.setDefaultTimeout(PATIENCE);
  return opened;
}

// The scene's own floor: ground metres to stream pixels, through the
// homography that carries the scene's rectangle onto its four points.
function sceneFloor() {
  const text = readFileSync(path.join(here, 'scene.ini'), 'utf8');
  const pts = /^points=(.*)$/m.exec(text)[1].trim().split(/\s+/).map((p) => p.split(',').map(Number));
  const [w, h] = /^rectangle=(.*)$/m.exec(text)[1].split('x').map(Number);
  const [sw, sh] = /^size=(.*)$/m.exec(text)[1].split('x').map(Number);
  // Solve the eight unknowns of x' = (a X + b Y + c) / (g X + h Y + 1), y' likewise.
  const ground = [[0, 0], [w, 0], [0, h], [w, h]];
  const rows = [], rhs = [];
  ground.forEach(([X, Y], i) => {
    const [x, y] = pts[i];
    rows.push([X, Y, 1, 0, 0, 0, -x * X, -x * Y]); rhs.push(x);
    rows.push([0, 0, 0, X, Y, 1, -y * X, -y * Y]); rhs.push(y);
  });
  for (let c = 0; c < 8; c++) { // Gauss-Jordan with partial pivoting
    let p = c;
    for (let r = c + 1; r < 8; r++) if (Math.abs(rows[r][c]) > Math.abs(rows[p][c])) p = r;
    [rows[c], rows[p]] = [rows[p], rows[c]]; [rhs[c], rhs[p]] = [rhs[p], rhs[c]];
    for (let r = 0; r < 8; r++) {
      if (r === c) continue;
      const f = rows[r][c] / rows[c][c];
      for (let k = c; k < 8; k++) rows[r][k] -= f * rows[c][k];
      rhs[r] -= f * rhs[c];
    }
  }
  const m = rhs.map((v, i) => v / rows[i][i]);
  // Percent of the picture of a ground point in metres.
  return (X, Y) => {
    const d = m[6] * X + m[7] * Y + 1;
    return [((m[0] * X + m[1] * Y + m[2]) / d) * 100 / sw, ((m[3] * X + m[4] * Y + m[5]) / d) * 100 / sh];
  };
}

// Texts of the scene's calibration in whole percent (its corners lie on
// whole percent of the 640 x 360 stream).
const SCENE_CALIBRATION = {
  XR: '35', YR: '45', XG: '65', YG: '45', XY: '25', YY: '80', XB: '75', YB: '80',
  XM: '4', YM: '3', PS: '2', SN: '0.35',
};

// Puts the scene's own calibration back and lets the page reload it.
async function restoreCalibration() {
  const res = await camera.action('set_calibration_parameters', SCENE_CALIBRATION);
  assert.equal(res.status, 200, res.text);
  await page.click('#undo-cal');
  await page.waitForFunction(() => document.querySelector('#cal-XR').value === '35' &&
    document.querySelector('#cal-dirty').hidden);
}

before(async () => {
  if (!findChromium()) return;
  camera = await startCamera({
    binary, scene: path.join(here, 'scene.ini'), resolutions: '640x360', params: SCENE_PARAMS,
  });
  browser = await launchBrowser();
  page = await patientPage(browser, { viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(`${camera.url}/local/${APP_NAME}/index.html`);
});

after(async () => {
  if (browser) await browser.close();
  if (camera) await camera.stop();
});

const skip = !findChromium() && 'chromium is not installed (set SDM_CHROMIUM)';

// Centre of a marker on the screen, and the point at (x %, y %) of the picture.
async function centre(locator) {
  const box = await laidOut(locator);
  return [box.x + box.width / 2, box.y + box.height / 2];
}
async function pictureAt(x, y) {
  const box = await laidOut(page.locator('#overlay'));
  return [box.x + (box.width * x) / 100, box.y + (box.height * y) / 100];
}

async function drag(locator, x, y) {
  const [fx, fy] = await centre(locator);
  const [tx, ty] = await pictureAt(x, y);
  await page.mouse.move(fx, fy);
  await page.mouse.down();
  await page.mouse.move(tx, ty, { steps: 10 });
  await page.mouse.up();
}

// Clicks a save button and returns the answer of the write request it sent.
async function save(button, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().includes(`action=${action}`)),
    page.click(button),
  ]);
  return { status: response.status(), text: (await response.text()).trim() };
}

test('the page loads and shows the stored markers where the calibration puts them', { skip }, async () => {
  const answer = parseCalibration((await camera.action('get_calibration_parameters')).text);
  await page.waitForFunction(() => document.querySelector('#cal-XR').value !== '');
  await page.waitForFunction(() => document.querySelector('#live').naturalWidth > 0, null, { timeout: PATIENCE });
  assert.equal(await page.title(), 'Social Distance Monitor');
  const markers = ['red', 'green', 'yellow', 'blue'];
  for (const [i, name] of markers.entries()) {
    const marker = page.locator(`g.cal-handle[data-marker="${name}"]`);
    const [x, y] = [answer[2 * i], answer[2 * i + 1]];
    assert.deepEqual([+(await marker.getAttribute('data-x')), +(await marker.getAttribute('data-y'))], [x, y], name);
    // Drawn at that spot of the picture, not only labelled with it.
    const [cx, cy] = await centre(marker);
    const [px, py] = await pictureAt(x, y);
    assert.ok(Math.abs(cx - px) < 2 && Math.abs(cy - py) < 2, `${name} drawn at ${cx},${cy}, expected ${px},${py}`);
  }
  // The answer lists the height before the width.
  assert.equal(+(await page.inputValue('#cal-XM')), answer[9]);
  assert.equal(+(await page.inputValue('#cal-YM')), answer[8]);
  assert.equal(+(await page.inputValue('#cal-PS')), answer[10]);
  assert.equal(+(await page.inputValue('#cal-SN')), answer[11]);
  const aoi = (await camera.action('get_aoi_parameters')).text.split(';').map(Number);
  for (let i = 0; i < 4; i++) {
    const corner = page.locator(`g.aoi-handle[data-index="${i}"]`);
    assert.deepEqual([+(await corner.getAttribute('data-x')), +(await corner.getAttribute('data-y'))], [aoi[2 * i], aoi[2 * i + 1]]);
  }
});

test('foot points, breaches and the floor check appear over the picture', { skip }, async () => {
  // Two people stand 1.5 m apart inside the area, one more inside it far
  // from them, one outside it.
  await page.waitForFunction(() => document.querySelectorAll('#layer-feet .foot-out').length >= 1 &&
    document.querySelectorAll('#layer-feet .foot-breach').length >= 2 &&
    document.querySelectorAll('#layer-feet .foot-in').length >= 1, null, { timeout: PATIENCE });
  const feet = await page.locator('#layer-feet circle.foot').evaluateAll((els) => els.map((e) => [+e.dataset.x, +e.dataset.y]));
  for (const [x, y] of feet) assert.ok(x >= 0 && x <= 100 && y >= 0 && y <= 100, `foot at ${x},${y}`);
  assert.ok(await page.locator('#layer-feet .breach-ring').count() >= 2);
  // The grid and one projected 2 m circle per foot point.
  assert.ok((await page.locator('#layer-grid path.grid-line.near').getAttribute('d')).length > 100);
  // Markers that bring the floor's horizon into view (unsaved): the grid
  // stays below it.
  for (const [k, v] of Object.entries({ XR: 40, YR: 50, XG: 60, YG: 50, XY: 20, YY: 90, XB: 80, YB: 90 })) {
    await page.fill(`#cal-${k}`, String(v));
  }
  const { horizon, points } = await page.evaluate(() => {
    const h = document.querySelector('#layer-grid line.horizon');
    const d = [...document.querySelectorAll('#layer-grid path.grid-line')].map((p) => p.getAttribute('d')).join('');
    return {
      horizon: h && ['x1', 'y1', 'x2', 'y2'].map((k) => +h.getAttribute(k)),
      points: [...d.matchAll(/[ML](-?[\d.]+) (-?[\d.]+)/g)].map((m) => [+m[1], +m[2]]),
    };
  });
  assert.ok(horizon, 'the horizon is drawn');
  const above = points.filter(([x, y]) => y < horizon[1] + ((horizon[3] - horizon[1]) * (x - horizon[0])) / (horizon[2] - horizon[0]) + 2);
  assert.deepEqual(above, [], 'grid points above the horizon');
  assert.ok(Math.abs(horizon[1] - 0.3 * (await laidOut(page.locator('#overlay'))).height) < 3, `horizon at ${horizon[1]}`);
  await page.click('#undo-cal');
  await page.waitForFunction(() => document.querySelector('#cal-dirty').hidden);
  assert.ok(await page.locator('#layer-circles path.reach').count() >= feet.length - 1);
  assert.match(await page.textContent('#status-words'), /\((200|500|600)\)/);
  assert.match(await page.textContent('#cycle-ms'), /^\d+ ms$/);
});

// The overlay is drawn from the detections asked for with the picture shown,
// never from a separate, later or earlier, poll.
test('the detections are asked for with each picture and shown with it', { skip }, async () => {
  const seen = [];
  const log = (r) => {
    if (r.url().includes('/camera/snapshot.jpg')) seen.push('picture');
    else if (r.url().includes('action=get_analysis_results')) seen.push('results');
  };
  page.on('request', log);
  const end = Date.now() + PATIENCE;
  while (seen.filter((x) => x === 'picture').length < 6) {
    assert.ok(Date.now() < end, `requests seen: ${seen.join(' ')}`);
    await sleep(50);
  }
  page.off('request', log);
  const pairs = seen.slice(seen.indexOf('picture'));
  for (let i = 0; i + 1 < pairs.length; i += 2) {
    assert.deepEqual(pairs.slice(i, i + 2), ['picture', 'results'], `requests seen: ${seen.join(' ')}`);
  }
});

test('trails follow the people, the open contact of the two standing together runs, and trails toggle off', { skip }, async () => {
  const trails = () => page.locator('#layer-trails path.trail').count();
  await page.waitForFunction(() => document.querySelectorAll('#layer-trails path.trail').length >= 3);
  // Anna and Ben stand 1.5 m apart: one open contact, its time growing.
  await page.waitForFunction(() => {
    const items = document.querySelectorAll('#contacts li');
    return items.length === 1 && Number(items[0].dataset.seconds) >= 1;
  });
  assert.match(await page.textContent('#contacts li'), /^#\d+ and #\d+: \d+:\d\d within 2 m, closest 1\.\d\d m$/);
  assert.ok(await page.locator('#contacts-none').isHidden());
  const first = Number(await page.getAttribute('#contacts li', 'data-seconds'));
  await page.waitForFunction((s) => Number(document.querySelector('#contacts li')?.dataset.seconds) > s, first);
  await page.uncheck('#show-trails');
  assert.equal(await trails(), 0);
  await page.check('#show-trails');
  await page.waitForFunction(() => document.querySelectorAll('#layer-trails path.trail').length >= 3);
});

test('a dragged marker or corner, once saved, is what the application answers', { skip }, async () => {
  const cases = [
    { handle: 'g.cal-handle[data-marker="red"]', to: [22, 50], button: '#save-cal',
      write: 'set_calibration_parameters', read: 'get_calibration_parameters', field: 0 },
    { handle: 'g.aoi-handle[data-index="0"]', to: [8, 12], button: '#save-aoi',
      write: 'set_aoi_parameters', read: 'get_aoi_parameters', field: 0 },
  ];
  for (const c of cases) {
    const before = (await camera.action(c.read)).text.split(';').map(Number);
    const handle = page.locator(c.handle);
    await drag(handle, ...c.to);
    assert.deepEqual([+(await handle.getAttribute('data-x')), +(await handle.getAttribute('data-y'))], c.to);
    const res = await save(c.button, c.write);
    assert.equal(res.status, 200, res.text);
    const after = (await camera.action(c.read)).text.split(';').map(Number);
    // Whole percent in, stream pixels stored, whole percent out: each way
    // truncates, so the answer may read one less.
    for (const axis of [0, 1]) {
      const got = after[c.field + axis];
      assert.ok(got === c.to[axis] || got === c.to[axis] - 1, `${c.write}: ${got} for ${c.to[axis]}`);
    }
    assert.notDeepEqual(after.slice(0, 2), before.slice(0, 2));
    // The page then shows what was stored.
    await page.waitForFunction(([sel, x]) => +document.querySelector(sel).dataset.x === x, [c.handle, after[c.field]]);
  }
});

test('each field check shows its message before a save and keeps the save from going out', { skip }, async () => {
  const stored = (await camera.action('get_calibration_parameters')).text;
  const storedAoi = (await camera.action('get_aoi_parameters')).text;
  const sent = [];
  const count = (r) => { if (r.url().includes('action=set_')) sent.push(r.url()); };
  page.on('request', count);
  const red = [await page.inputValue('#cal-XR'), await page.inputValue('#cal-YR')];
  const cases = [
    { fill: { '#cal-XM': 'abc' }, slot: '#err-XM', text: 'Width is not a number: enter the rectangle\'s width in metres.' },
    { fill: { '#cal-XM': '0' }, slot: '#err-XM', text: 'Width must be more than 0 m.' },
    { fill: { '#cal-YM': '-2' }, slot: '#err-YM', text: 'Height must be more than 0 m.' },
    { fill: { '#cal-SN': '1.5' }, slot: '#err-SN', text: 'Sensitivity must be a number from 0 to 1.' },
    { fill: { '#cal-PS': '1' }, slot: '#err-PS', text: 'Trigger minimum must be a whole number of people, at least 2.' },
    { fill: { '#cal-XG': '40.5' }, slot: '#err-points', text: 'Green x must be whole percent.' },
    // Yellow a hair off the line through red and green.
    { fill: { '#cal-XG': String(+red[0] + 20), '#cal-YG': red[1], '#cal-XY': String(+red[0] + 10), '#cal-YY': String(+red[1] + 1) },
      slot: '#err-points', text: 'Red, Green and Yellow are nearly in a line: put the four markers on the corners of a rectangle on the floor.' },
    // Yellow and blue swapped: the markers go round the rectangle crossed.
    { fill: { '#cal-XR': '35', '#cal-YR': '45', '#cal-XG': '65', '#cal-YG': '45', '#cal-XY': '75', '#cal-YY': '80', '#cal-XB': '25', '#cal-YB': '80' },
      slot: '#err-points', text: 'The markers are not in order around the rectangle: green and yellow end the two edges from red, blue is the corner opposite red.' },
    // Corners 2 and 3 swapped: a bow tie.
    { fill: { '#aoi-X2': '100', '#aoi-Y2': '95', '#aoi-X3': '95', '#aoi-Y3': '15' }, slot: '#err-aoi', button: '#save-aoi',
      text: 'The area\'s edges cross: put corners 1, 2, 3 and 4 in order around the area.' },
  ];
  for (const c of cases) {
    const kind = c.button === '#save-aoi' ? 'aoi' : 'cal';
    for (const [sel, value] of Object.entries(c.fill)) await page.fill(sel, value);
    // Shown as soon as the field changes, before any save.
    assert.equal(await page.textContent(c.slot), c.text);
    await page.click(c.button || '#save-cal');
    assert.match(await page.textContent(`#msg-${kind}`), /^Not saved: correct the marked fields first\.$/);
    assert.equal(await page.textContent(c.slot), c.text, 'still shown after the save was tried');
    for (const [sel, value] of Object.entries(c.fill)) assert.equal(await page.inputValue(sel), value, `${sel} kept`);
    await page.click(`#undo-${kind}`);
    await page.waitForFunction((k) => document.querySelector(`#${k}-dirty`).hidden &&
      document.querySelectorAll(`#${k}-card .invalid`).length === 0, kind);
  }
  page.off('request', count);
  assert.deepEqual(sent, [], 'no write request went out');
  assert.equal((await camera.action('get_calibration_parameters')).text, stored);
  assert.equal((await camera.action('get_aoi_parameters')).text, storedAoi);
});

// Sizes of any magnitude draw a bounded grid (coarser squares, never
// millions of lines), so the tab stays responsive.
test('the grid stays within its line budget whatever the sizes typed', { skip }, async () => {
  await restoreCalibration();
  for (const [key, value] of [['XM', '1e6'], ['YM', '1e9'], ['XM', '0.001']]) {
    await page.fill(`#cal-${key}`, value);
    const grid = await page.evaluate(() => {
      const layer = document.querySelector('#layer-grid');
      const segments = [...layer.querySelectorAll('path')].reduce((n, p) => n + (p.getAttribute('d').match(/M/g) || []).length, 0);
      return { lines: +layer.dataset.lines, step: +layer.dataset.step, segments };
    });
    assert.ok(grid.lines <= 202 && grid.segments <= 3 * 202, `${key}=${value}: ${JSON.stringify(grid)}`);
    if (value === '1e6') assert.ok(grid.step >= 10000, `${key}=${value}: ${JSON.stringify(grid)}`);
    await page.click('#undo-cal');
    await page.waitForFunction(() => document.querySelector('#cal-dirty').hidden);
  }
  assert.equal(+(await page.getAttribute('#layer-grid', 'data-step')), 1);
});

// The golden cases of the field limits (tests/data/field_limits.txt), which
// the application is held to as well: the page refuses what it refuses, and
// asks to confirm what is unusual before sending it.
test('the page refuses, questions or takes each value as the field limits say', { skip }, async () => {
  await restoreCalibration();
  const storedAoi = (await camera.action('get_aoi_parameters')).text;
  const cases = readFileSync(path.join(here, 'field_limits.txt'), 'utf8').split('\n')
    .filter((l) => l.trim() && !l.startsWith('#')).map((l) => l.trim().split(/\s+/));
  assert.ok(cases.length >= 20);
  const sent = [];
  const count = (r) => { if (r.url().includes('action=set_')) sent.push(r.url()); };
  page.on('request', count);
  for (const [key, value, , verdict] of cases) {
    const kind = /^[XY][1-4]$/.test(key) ? 'aoi' : 'cal';
    await page.fill(`#${kind}-${key}`, value);
    const seen = await page.evaluate((k) => ({
      errors: [...document.querySelectorAll(`#${k}-card .field-error`)].map((e) => e.textContent).join(''),
      warning: document.querySelector(`#warn-${k}`).textContent,
    }), kind);
    const shown = seen.errors ? 'refused' : seen.warning ? 'confirm' : 'accepted';
    assert.equal(shown, verdict, `${key}=${value}: ${JSON.stringify(seen)}`);
    if (verdict !== 'accepted') {
      await page.click(`#save-${kind}`);
      assert.match(await page.textContent(`#msg-${kind}`), verdict === 'refused'
        ? /^Not saved: correct the marked fields first\.$/
        : /^Not saved yet: check the values marked in orange, then press Save again/, `${key}=${value}`);
    }
    await page.click(`#undo-${kind}`);
    await page.waitForFunction((k) => document.querySelector(`#${k}-dirty`).hidden &&
      document.querySelectorAll(`#${k}-card .invalid, #${k}-card .doubtful`).length === 0, kind);
  }
  page.off('request', count);
  assert.deepEqual(sent, [], 'no write request went out');
  assert.equal((await camera.action('get_aoi_parameters')).text, storedAoi);

  // A second press saves an unusual value as it is.
  await page.fill('#cal-PS', '1000');
  await page.click('#save-cal');
  assert.equal((await save('#save-cal', 'set_calibration_parameters')).status, 200);
  assert.equal(parseCalibration((await camera.action('get_calibration_parameters')).text)[10], 1000);
  await restoreCalibration();
  assert.deepEqual(pageErrors, []);
});

test('a save the application refuses shows its reason next to the field, in the field\'s name', { skip }, async () => {
  const stored = (await camera.action('get_calibration_parameters')).text;
  // The page's checks pass; the application then sees a width that is no
  // number, as if the page had sent it.
  await page.route('**/control.cgi?*action=set_calibration_parameters*', (route) => {
    const url = new URL(route.request().url());
    url.searchParams.set('XM', 'abc');
    return route.continue({ url: url.toString() });
  });
  await page.fill('#cal-XM', '5');
  const res = await save('#save-cal', 'set_calibration_parameters');
  await page.unroute('**/control.cgi?*action=set_calibration_parameters*');
  assert.equal(res.status, 400);
  assert.equal(res.text, 'Bad Request: XM is not a number');
  await page.waitForFunction(() => document.querySelector('#err-XM').textContent !== '');
  assert.equal(await page.textContent('#err-XM'), 'Width is not a number');
  assert.equal(await page.inputValue('#cal-XM'), '5', 'what was typed is kept');
  assert.equal((await camera.action('get_calibration_parameters')).text, stored, 'nothing stored');
  assert.equal(await page.isVisible('#cal-dirty'), true);
  await page.click('#undo-cal');
  await page.waitForFunction(() => document.querySelector('#cal-dirty').hidden);
  assert.deepEqual(pageErrors, []);
});

test('person boxes are drawn under the foot points with their score on hover, and toggle off', { skip }, async () => {
  // Four people in the scene: four kept boxes.
  await page.waitForFunction(() => document.querySelectorAll('#layer-boxes .box.kept').length >= 4, null, { timeout: PATIENCE });
  const order = await page.evaluate(() => [...document.querySelector('#overlay').children].map((e) => e.id));
  assert.ok(order.indexOf('layer-boxes') < order.indexOf('layer-feet'), 'boxes lie under the foot points');
  // Each foot point is the middle of a kept box's bottom edge (once both
  // answers come from the same cycle: people walk).
  await page.waitForFunction(() => {
    const boxes = [...document.querySelectorAll('#layer-boxes .box.kept rect')].map((r) => r.getBBox());
    const feet = [...document.querySelectorAll('#layer-feet circle.foot')].map((c) => [+c.getAttribute('cx'), +c.getAttribute('cy')]);
    return feet.length >= 4 && feet.every(([x, y]) =>
      boxes.some((b) => Math.abs(b.x + b.width / 2 - x) < 3 && Math.abs(b.y + b.height - y) < 3));
  }, null, { timeout: PATIENCE });
  const box = page.locator('#layer-boxes .box.kept').first();
  const label = box.locator('text');
  assert.equal(await label.isVisible(), false, 'no score until hovered');
  const r = await laidOut(box.locator('rect'));
  await page.mouse.move(r.x + 1, r.y + r.height / 2);
  // The boxes are drawn again with every answer: read the shown label in the
  // same moment as it is found.
  const shown = await page.waitForFunction(() => {
    const label = [...document.querySelectorAll('#layer-boxes .box text')]
      .find((t) => getComputedStyle(t).display !== 'none');
    return label && label.textContent;
  });
  assert.match(await shown.jsonValue(), /^0\.\d\d$/);
  assert.match(await box.locator('title').textContent(), /^Person, score 0\.\d\d, kept$/);
  await page.mouse.move(0, 0);
  await page.uncheck('#show-boxes');
  assert.equal(await page.locator('#layer-boxes .box').count(), 0);
  await page.check('#show-boxes');
  await page.waitForFunction(() => document.querySelectorAll('#layer-boxes .box').length >= 4);
});

test('the measuring tool gives the scene\'s known distances under the calibration on screen', { skip }, async () => {
  await restoreCalibration();
  const at = sceneFloor();
  await page.click('#measure');
  // Anna and Ben stand 1.5 m apart; the rectangle's diagonal is 5 m; two
  // points outside the rectangle lie 6.32 m apart.
  const cases = [
    { a: [0.6, 1.5], b: [2.1, 1.5], metres: 1.5 },
    { a: [0, 0], b: [4, 3], metres: 5 },
    { a: [-0.5, 0.5], b: [5.5, 2.5], metres: Math.hypot(6, 2) },
  ];
  for (const c of cases) {
    for (const p of [c.a, c.b]) await page.mouse.click(...await pictureAt(...at(...p)));
    const metres = +(await page.getAttribute('#measure-out', 'data-metres'));
    assert.ok(Math.abs(metres / c.metres - 1) < 0.02, `${metres} m for ${c.metres} m`);
    assert.equal(await page.textContent('#layer-measure text'), `${metres.toFixed(2)} m`);
    assert.equal(await page.textContent('#measure-out'), `${metres.toFixed(2)} m`);
  }
  // Markers of a narrowing rectangle put the floor's horizon at 40 % of the
  // picture's height: a point above it, or just below it (far beyond where
  // the floor is drawn), gives no plain distance.
  for (const [k, v] of Object.entries({ XR: '40', YR: '80', XG: '60', YG: '80', XY: '45', YY: '60', XB: '55', YB: '60' })) {
    await page.fill(`#cal-${k}`, v);
  }
  // (Filling the fields scrolled the page: back to the top, where no part of
  // the picture lies under the sticky status bar.)
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const [y, words] of [[30, /^A point lies above the horizon, not on the floor\.$/],
    [42, /^\d+\.\d\d m \(with the unsaved calibration\): a point lies beyond where the floor is drawn/]]) {
    await page.mouse.click(...await pictureAt(50, y));
    await page.mouse.click(...await pictureAt(50, 75));
    assert.match(await page.textContent('#measure-out'), words, `point at ${y} %`);
  }
  await page.mouse.click(...await pictureAt(50, 62));
  await page.mouse.click(...await pictureAt(50, 75));
  assert.match(await page.textContent('#measure-out'), /^\d+\.\d\d m \(with the unsaved calibration\)$/);
  await restoreCalibration();
  // The view from above draws the measured line in the tool's colour.
  const measurePixels = () => page.evaluate(() => {
    const canvas = document.querySelector('#birdseye');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) n += data[i] === 0xff && data[i + 1] === 0x9d && data[i + 2] === 0xf5;
    return n;
  });
  assert.ok(await measurePixels() > 20, 'the measurement is drawn from above');
  // The calibration on screen counts, saved or not: twice the width doubles
  // a distance along the width.
  for (const p of [cases[0].a, cases[0].b]) await page.mouse.click(...await pictureAt(...at(...p)));
  await page.fill('#cal-XM', '8');
  const unsaved = +(await page.getAttribute('#measure-out', 'data-metres'));
  assert.ok(Math.abs(unsaved / 3 - 1) < 0.02, `${unsaved} m with the unsaved width`);
  assert.match(await page.textContent('#measure-out'), /\(with the unsaved calibration\)$/);
  await page.click('#undo-cal');
  await page.click('#measure');
  assert.equal(await page.locator('#layer-measure *').count(), 0);
  assert.equal(await measurePixels(), 0);
  assert.deepEqual(pageErrors, []);
});

test('the status explains the alarm, and counts read as words', { skip }, async () => {
  // Anna and Ben stand 1.5 m apart: the breach event starts after 20 cycles.
  await page.waitForFunction(() => document.querySelector('#status').dataset.code === '500', null, { timeout: PATIENCE });
  await page.waitForFunction(() => /stays on until/.test(document.querySelector('#fact-alarm').textContent));
  assert.match(await page.textContent('#fact-alarm'),
    /^The alarm stays on until 21 safe cycles in a row \(\d+ so far\), also while nobody is marked; a cycle with nobody in view counts as neither safe nor breaching\.$/);
  assert.match(await page.textContent('#status-detail'), /stays on until 21 safe cycles in a row\.$/);
  assert.equal(await page.textContent('#count-feet-label'), 'people in view');
  await page.route('**/control.cgi?action=get_analysis_results', (route) => route.fulfill({ body: '50.00:50.00#1;', contentType: 'text/plain' }));
  await page.waitForFunction(() => document.querySelector('#count-feet').textContent === '1');
  assert.equal(await page.textContent('#count-feet-label'), 'person in view');
  await page.unroute('**/control.cgi?action=get_analysis_results');
});

test('while the detector fails, the last detections are greyed with their age', { skip }, async () => {
  await page.waitForFunction(() => document.querySelectorAll('#layer-feet circle.foot').length >= 4, null, { timeout: PATIENCE });
  assert.equal(await page.isVisible('#stale-note'), false);
  const faults = path.join(camera.stateDir, 'faults');
  await writeFile(faults, '[faults]\nlarod.inference=1:-1\n');
  try {
    await page.waitForFunction(() => document.querySelector('#status').dataset.code === '401', null, { timeout: PATIENCE });
    await page.waitForFunction(() => document.querySelector('#layer-feet').classList.contains('stale'));
    for (const id of ['#layer-boxes', '#layer-circles', '#counts']) {
      assert.ok(await page.evaluate((sel) => document.querySelector(sel).classList.contains('stale'), id), id);
    }
    // The points stay drawn, greyed, and their age grows.
    assert.ok(await page.locator('#layer-feet circle.foot').count() >= 4);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#layer-feet')).filter), 'grayscale(1)');
    assert.match(await page.textContent('#stale-note'), /^Detections from \d+ s ago: Detection failed \(401\)\.$/);
    const age = +(await page.getAttribute('#stale-note', 'data-age'));
    await page.waitForFunction((a) => +document.querySelector('#stale-note').dataset.age >= a + 2, age, { timeout: PATIENCE });
  } finally {
    await rm(faults, { force: true });
  }
  await page.waitForFunction(() => ['200', '500', '600'].includes(document.querySelector('#status').dataset.code), null, { timeout: PATIENCE });
  await page.waitForFunction(() => !document.querySelector('#layer-feet').classList.contains('stale') &&
    document.querySelector('#stale-note').hidden);
});

test('on a phone the page fits its width, the settings follow the picture and a touch drag moves a marker', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  try {
    const phone = await patientPage(context);
    phone.on('pageerror', (err) => pageErrors.push(err.message));
    await phone.goto(`${camera.url}/local/${APP_NAME}/index.html`);
    await phone.waitForFunction(() => document.querySelector('#cal-XR').value !== '' &&
      document.querySelector('#live').naturalWidth > 0 && document.querySelector('#status').dataset.code !== '', null, { timeout: PATIENCE });
    const fit = await phone.evaluate(() => {
      const wide = [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5) && !e.closest('svg');
      }).map((e) => e.id || e.className || e.tagName);
      const words = document.querySelector('#status-words');
      return {
        scroll: document.documentElement.scrollWidth, inner: window.innerWidth, wide,
        clipped: words.scrollWidth > words.clientWidth + 1,
        order: ['stage', 'cal-card', 'bird-card'].map((id) => document.getElementById(id).getBoundingClientRect().top),
      };
    });
    assert.equal(fit.scroll, 360, `laid out at ${fit.scroll} px`);
    assert.deepEqual(fit.wide, [], 'nothing sticks out');
    assert.equal(fit.clipped, false, 'the status text is not clipped');
    assert.ok(fit.order[0] < fit.order[1] && fit.order[1] < fit.order[2], `picture, calibration, cards: ${fit.order}`);

    // A finger drags the green marker; the page does not scroll meanwhile.
    const marker = phone.locator('g.cal-handle[data-marker="green"]');
    const from = await laidOut(marker);
    const stage = await laidOut(phone.locator('#overlay'));
    const fx = from.x + from.width / 2, fy = from.y + from.height / 2;
    const tx = stage.x + stage.width * 0.55, ty = stage.y + stage.height * 0.3;
    const cdp = await context.newCDPSession(phone);
    const scrollBefore = await phone.evaluate(() => window.scrollY);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fx, y: fy }] });
    for (let i = 1; i <= 10; i++) {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: fx + ((tx - fx) * i) / 10, y: fy + ((ty - fy) * i) / 10 }] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await phone.waitForFunction(() => document.querySelector('#cal-dirty').hidden === false);
    assert.deepEqual([+(await marker.getAttribute('data-x')), +(await marker.getAttribute('data-y'))], [55, 30]);
    assert.equal(await phone.inputValue('#cal-XG'), '55');
    assert.equal(await phone.evaluate(() => window.scrollY), scrollBefore, 'the drag did not scroll the page');
    // Two taps measure a distance.
    await phone.tap('#measure');
    await phone.touchscreen.tap(stage.x + stage.width * 0.3, stage.y + stage.height * 0.7);
    await phone.touchscreen.tap(stage.x + stage.width * 0.6, stage.y + stage.height * 0.7);
    assert.match(await phone.textContent('#measure-out'), /^\d+\.\d\d m/);
  } finally {
    await context.close();
  }
  assert.deepEqual(pageErrors, []);
});

test('"Suggest from people seen" moves the markers unsaved, and undo brings back what is stored', { skip }, async () => {
  const stored = (await camera.action('get_calibration_parameters')).text;
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('action=get_calibration_suggestion')),
    page.click('#suggest-cal'),
  ]);
  const f = (await response.text()).trim().split(';');
  await page.waitForFunction(() => document.querySelector('#msg-cal').textContent !== '');
  if (f.length >= 16) {
    const keys = ['XR', 'YR', 'XG', 'YG', 'XY', 'YY', 'XB', 'YB'];
    for (let i = 0; i < 8; ++i) assert.equal(await page.inputValue(`#cal-${keys[i]}`), f[i], keys[i]);
    assert.equal(await page.inputValue('#cal-XM'), f[8]);
    assert.equal(await page.inputValue('#cal-YM'), f[9]);
    assert.match(await page.textContent('#msg-cal'),
      f[15] === 'ready' ? /Suggested from \d+ people/ : /^Best guess only, not ready .*measure one distance on the floor/);
  } else {
    assert.match(await page.textContent('#msg-cal'), /^No suggestion: /);
  }
  assert.equal((await camera.action('get_calibration_parameters')).text, stored, 'nothing stored');
  await page.click('#undo-cal');
  await page.waitForFunction(() => document.querySelector('#cal-dirty').hidden);
  // The health line says something in words about the stored calibration.
  await page.waitForFunction(() => !document.querySelector('#cal-health').textContent.startsWith('Checking'));
  assert.match(await page.textContent('#cal-health'), /^(People measure|Calibration check: )/);
  assert.deepEqual(pageErrors, []);
});

// The scene's model has the stream's aspect, so the detector sees all of the
// picture and nothing is shaded; a detector that sees only the centred square
// (a square model) gets both sides shaded and labelled.
test('the lens and a known length go with the suggestion, and the health line judges the calibration on screen', { skip }, async () => {
  await restoreCalibration();
  const at = sceneFloor();
  await page.click('#measure');
  for (const p of [[0, 0], [4, 0]]) await page.mouse.click(...await pictureAt(...at(...p)));
  await page.fill('#known-length', '4');
  await page.fill('#cal-fov', '65');
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('action=get_calibration_suggestion')),
    page.click('#suggest-cal'),
  ]);
  const q = new URL(request.url()).searchParams;
  assert.equal(q.get('FOV'), '65');
  assert.equal(q.get('KL'), '4');
  for (const k of ['KX0', 'KY0', 'KX1', 'KY1']) assert.match(q.get(k), /^\d+\.\d\d$/, k);
  await page.waitForFunction(() => document.querySelector('#msg-cal').textContent !== '');
  await page.click('#undo-cal');
  await page.click('#measure');
  // An unsaved width: the health request carries the calibration on screen.
  await page.fill('#cal-XM', '8');
  const health = await page.waitForResponse((r) => r.url().includes('action=get_calibration_health') &&
    new URL(r.url()).searchParams.get('XM') === '8');
  const h = new URL(health.url()).searchParams;
  for (const k of ['XR', 'YR', 'XG', 'YG', 'XY', 'YY', 'XB', 'YB', 'YM']) assert.ok(h.has(k), k);
  const answer = (await health.text()).trim().split(';');
  if (answer.length === 7) {
    assert.equal(answer[6], 'unsaved');
    await page.waitForFunction(() => document.querySelector('#cal-health').textContent.includes('on screen (unsaved)'));
  } else {
    assert.ok(['not enough data', 'cannot judge', 'no calibration'].includes(answer[0]), answer.join(';'));
  }
  await page.fill('#cal-fov', '');
  await page.click('#undo-cal');
  assert.deepEqual(pageErrors, []);
});

test('the picture is shaded where the detector does not look', { skip }, async () => {
  assert.equal((await camera.action('get_detector_window')).text, '640;360;0;0;640;360');
  await page.waitForFunction(() => document.querySelector('#live').naturalWidth > 0, null, { timeout: PATIENCE });
  assert.equal(await page.locator('#layer-unseen > *').count(), 0);

  const square = await patientPage(browser, { viewport: { width: 1440, height: 900 } });
  await square.route(/action=get_detector_window/, (route) => route.fulfill({
    status: 200, contentType: 'text/plain', body: '640;360;140;0;360;360',
  }));
  await square.goto(`${camera.url}/local/${APP_NAME}/index.html`);
  await square.waitForSelector('#layer-unseen path.unseen', { timeout: PATIENCE });
  const stage = await laidOut(square.locator('#overlay'));
  const shade = await laidOut(square.locator('#layer-unseen path.unseen'));
  assert.ok(Math.abs(shade.width - stage.width) < 2 && Math.abs(shade.height - stage.height) < 2);
  // The hole is the centred square: 140 to 500 of 640 stream pixels.
  const d = await square.locator('#layer-unseen path.unseen').getAttribute('d');
  const hole = d.split('M')[2].match(/[-\d.]+/g).map(Number);
  assert.ok(Math.abs(hole[0] - (stage.width * 140) / 640) < 1, d);
  assert.equal(await square.textContent('#layer-unseen text'), 'not analysed by the detector');
  await square.close();
});

test('the history shows the breach on the timeline, per hour and on the floor', { skip }, async () => {
  // The two people 1.5 m apart start the breach event after 20 cycles.
  const end = Date.now() + PATIENCE;
  let code;
  while ((code = (await camera.action('get_status_code')).text) !== '500') {
    assert.ok(Date.now() < end, `status ${code}, never 500`);
    await sleep(100);
  }
  await page.reload();
  await page.waitForFunction(() => +document.querySelector('#history-card').dataset.incidents >= 1 &&
    +document.querySelector('#history-heatmap').dataset.positions > 0, null, { timeout: PATIENCE });
  // Earlier tests moved the calibration, which may have ended one incident
  // and started another.
  assert.match(await page.textContent('#history-summary'), /^\d+ incidents? in the last 24 hours · longest \d+ s/);
  for (const chart of ['#history-timeline', '#history-hourly']) {
    const box = await laidOut(page.locator(`${chart} .uplot canvas`));
    assert.ok(box && box.width > 200 && box.height > 50, `${chart} drawn`);
  }
  // Both people stand in cells of their own on the floor.
  assert.ok(+(await page.getAttribute('#history-heatmap', 'data-cells')) >= 2);

  // The charts open on the minutes that hold the incidents, and show the
  // whole day and back on the button; the hour bars span whole hours up to
  // the end of the current one.
  const span = async () => +(await page.getAttribute('#history-card', 'data-span'));
  assert.ok(await span() <= 3 * 3600, `span ${await span()} s`);
  await page.click('#history-range');
  assert.equal(await span(), 86400);
  assert.equal(await page.textContent('#history-range'), 'Zoom to the incidents');
  await page.click('#history-range');
  assert.ok(await span() <= 3 * 3600);
  const [hourFrom, hourTo] = (await page.getAttribute('#history-hourly', 'data-range')).split(' ').map(Number);
  assert.equal(hourFrom % 3600, 0);
  assert.equal(hourTo % 3600, 0);
  assert.ok(hourTo * 1000 >= Date.now() && hourTo * 1000 - Date.now() <= 3600000, `hours end ${hourTo}`);

  // Hover on the timeline names the incident under the pointer (the latest
  // ones lie at its right end, now).
  const plot = await laidOut(page.locator('#history-timeline .u-over'));
  for (let x = plot.width - 1; x > 0; x -= 3) {
    await page.mouse.move(plot.x + x, plot.y + plot.height / 2);
    if ((await page.textContent('#history-hover')).startsWith('Incident from')) break;
  }
  assert.match(await page.textContent('#history-hover'),
    /^Incident from .+, (for|in progress for) \d+ (s|min)[^,]*, peak \d+ people in breach, closest \d+\.\d\d m$/);

  // The heatmap has a colour scale up to its fullest square, and hover
  // names a square's place and count.
  const most = +(await page.textContent('#heatmap-most'));
  assert.ok(most >= 1);
  assert.ok(await laidOut(page.locator('#heatmap-ramp')));
  const heat = await laidOut(page.locator('#history-heatmap'));
  let said = '';
  for (let y = 2; y < heat.height && !/: [1-9]\d* breach position/.test(said); y += 4) {
    for (let x = 2; x < heat.width && !/: [1-9]\d* breach position/.test(said); x += 4) {
      await page.mouse.move(heat.x + x, heat.y + y);
      said = await page.textContent('#heatmap-hover');
    }
  }
  assert.match(said, /^-?\d+\.\d to -?\d+\.\d m along the width, -?\d+\.\d to -?\d+\.\d m along the height from red: [1-9]\d* breach positions?$/);
  const csv = await page.evaluate(async () => {
    const r = await fetch(document.querySelector('#csv-incidents').href);
    return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
  });
  assert.equal(csv.status, 200);
  assert.match(csv.type, /^text\/csv/);
  assert.match(csv.text, /^id,start,end,duration_s,peak,min_distance_cm,interrupted,positions\r\n\d+,/);
  assert.equal(await page.isHidden('#history-note'), true);
  assert.deepEqual(pageErrors, []);
});

// Last: a sanitizer report about anything the page's requests did shows up
// only when the application ends.
test('the application ends cleanly after serving the page', { skip }, async () => {
  await browser.close();
  browser = null;
  const exit = await camera.stop();
  camera = null;
  assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, exit.output || undefined);
});
