// Saves a screenshot of the web page with the test scene running, at
// 1440 x 900 or the size given (a phone: 390x844):
//   SDM_APP=<build>/app/torvel_social_distance node screenshot.mjs <out.png> [WxH]
// (run from <build>/tests/web after `npm ci`, or wherever playwright-core is).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { startCamera, APP_NAME } from './camera.mjs';
import { SCENE_PARAMS } from './scene.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node screenshot.mjs <out.png> [WxH]');
  process.exit(2);
}
const camera = await startCamera({
  binary: process.env.SDM_APP,
  scene: path.join(here, 'scene.ini'), resolutions: process.env.SDM_RESOLUTION || '640x360', params: SCENE_PARAMS,
});
const browser = await launchBrowser();
try {
  const [width, height] = (process.argv[3] || '1440x900').split('x').map(Number);
  const page = await browser.newPage({ viewport: { width, height }, isMobile: width < 600, hasTouch: width < 600 });
  await page.goto(`${camera.url}/local/${APP_NAME}/index.html`);
  await page.waitForFunction(() => document.querySelector('#live').naturalWidth > 0 &&
    document.querySelectorAll('#layer-feet .foot-breach').length >= 2, null, { timeout: 60000 });
  // Two people have stood too close long enough for the breach event by now.
  await page.waitForFunction(() => document.querySelector('#status').dataset.code === '500', null, { timeout: 30000 })
    .catch(() => console.log('the breach event did not start; saving the page as it is'));
  // Read again, so that the history holds the incident that started.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#live').naturalWidth > 0 &&
    document.querySelectorAll('#layer-feet .foot-breach').length >= 2 &&
    +document.querySelector('#history-card').dataset.incidents >= 1, null, { timeout: 60000 })
    .catch(() => console.log('no incident in the history; saving the page as it is'));
  await page.screenshot({ path: out, fullPage: true });
  console.log(`saved ${out}`);
} finally {
  await browser.close();
  await camera.stop();
}
