// The package's web page in a real browser (Debian's chromium driven by
// playwright-core) against the real application on the host camera, which
// plays a synthetic scene: two people 1.5 m apart inside the area of
// interest, one more inside it well away from them, and one outside it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

before(async () => {
  if (!findChromium()) return;
  camera = await startCamera({
    binary, scene: path.join(here, 'scene.ini'), resolutions: '640x360', params: SCENE_PARAMS,
  });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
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
  const box = await locator.boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}
async function pictureAt(x, y) {
  const box = await page.locator('#overlay').boundingBox();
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
  await page.waitForFunction(() => document.querySelector('#live').naturalWidth > 0, null, { timeout: 30000 });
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
    document.querySelectorAll('#layer-feet .foot-in').length >= 1, null, { timeout: 30000 });
  const feet = await page.locator('#layer-feet circle.foot').evaluateAll((els) => els.map((e) => [+e.dataset.x, +e.dataset.y]));
  for (const [x, y] of feet) assert.ok(x >= 0 && x <= 100 && y >= 0 && y <= 100, `foot at ${x},${y}`);
  assert.ok(await page.locator('#layer-feet .breach-ring').count() >= 2);
  // The grid and one projected 2 m circle per foot point.
  assert.ok((await page.locator('#layer-grid path.grid-line').getAttribute('d')).length > 100);
  assert.ok(await page.locator('#layer-circles path.reach').count() >= feet.length - 1);
  assert.match(await page.textContent('#status-words'), /\((200|500|600)\)/);
  assert.match(await page.textContent('#cycle-ms'), /^\d+ ms$/);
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

test('a refused save shows its reason next to the field and keeps what was typed', { skip }, async () => {
  const stored = (await camera.action('get_calibration_parameters')).text;
  const red = [await page.inputValue('#cal-XR'), await page.inputValue('#cal-YR')];
  const cases = [
    { fill: { '#cal-XM': 'four' }, slot: '#err-XM' },
    // Yellow on the line through red and green: no floor rectangle.
    { fill: { '#cal-XG': String(+red[0] + 20), '#cal-YG': red[1], '#cal-XY': String(+red[0] + 10), '#cal-YY': red[1] }, slot: '#err-points' },
  ];
  for (const c of cases) {
    for (const [sel, value] of Object.entries(c.fill)) await page.fill(sel, value);
    const res = await save('#save-cal', 'set_calibration_parameters');
    assert.equal(res.status, 400);
    assert.ok(res.text.length > 0, 'a refusal carries a reason');
    const reason = res.text.split('\n')[0].replace(/^Bad Request:\s*/i, '');
    await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', c.slot);
    assert.equal(await page.textContent(c.slot), reason);
    for (const [sel, value] of Object.entries(c.fill)) assert.equal(await page.inputValue(sel), value, `${sel} kept`);
    assert.equal((await camera.action('get_calibration_parameters')).text, stored, 'nothing stored');
    assert.equal(await page.isVisible('#cal-dirty'), true);
    await page.click('#undo-cal');
    await page.waitForFunction(() => document.querySelector('#cal-dirty').hidden);
  }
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
