// Runs the real application on the host camera for a browser test: a
// temporary configuration and state directory, a synthetic scene, loopback on
// a free port (read back from <state-dir>/http-url), and a parameter store
// seeded with a known calibration and area of interest.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const APP_NAME = 'torvel_social_distance';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long start-up and shutdown may take before the fixture gives up: far
// beyond a quiet machine's seconds (the binary runs under the sanitizers, and
// CI machines are busy).
const PATIENCE = 120000 * Math.max(1, Number(process.env.SDM_TEST_TIME_FACTOR) || 1);

// Parameter store text: one group named after the application.
function paramFile(values) {
  return `[${APP_NAME}]\n${Object.entries(values).map(([k, v]) => `${k}=${v}`).join('\n')}\n`;
}

// `params` are parameter-store values (stream pixels), `scene` a scene file,
// `orientation` landscape or portrait.
export async function startCamera({ binary, scene, resolutions, orientation = 'landscape', params = {} }) {
  if (!binary || !existsSync(binary)) throw new Error(`application binary not found: ${binary}`);
  const dir = await mkdtemp(path.join(tmpdir(), 'sdm-web-'));
  const stateDir = path.join(dir, 'state');
  await mkdir(path.join(stateDir, 'param'), { recursive: true });
  await writeFile(path.join(stateDir, 'param', `${APP_NAME}.conf`), paramFile(params));
  const conf = path.join(dir, 'camera.conf');
  await writeFile(conf, [
    '[camera]', `state-dir=${stateDir}`,
    '[video]', `source=scene:${scene}`, `resolutions=${resolutions}`, `orientation=${orientation}`,
    '[http]', 'listen=127.0.0.1:0', '',
  ].join('\n'));

  const child = spawn(binary, [], {
    env: { ...process.env, CAMERA_CONF: conf },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // Standard output carries per-cycle lines; keep only the tail for reports.
  let output = '';
  const keep = (chunk) => { output = (output + chunk).slice(-20000); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exit = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => { exit = { code, signal }; resolve(exit); }));

  const camera = {
    dir, stateDir, url: null,
    output: () => output,
    async action(name, params = {}) {
      const query = new URLSearchParams({ action: name, ...params });
      const response = await fetch(`${camera.url}/local/${APP_NAME}/control.cgi?${query}`);
      return { status: response.status, text: (await response.text()).trim() };
    },
    async stop() {
      if (!exit) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), PATIENCE);
        await exited;
        clearTimeout(timer);
      }
      if (!process.env.SDM_KEEP_STATE) await rm(dir, { recursive: true, force: true });
      return { ...exit, output: exit.code === 0 && !exit.signal ? '' : output.slice(-4000) };
    },
  };

  try {
    const urlFile = path.join(stateDir, 'http-url');
    for (let waited = 0; ; waited += 100) {
      if (exit) throw new Error(`the application ended at start-up (${JSON.stringify(exit)})`);
      if (waited > PATIENCE) throw new Error(`the application wrote no http-url within ${PATIENCE / 1000} s`);
      if (existsSync(urlFile)) {
        const text = (await readFile(urlFile, 'utf8')).trim();
        if (text) { camera.url = text.replace(/\/$/, ''); break; }
      }
      await sleep(100);
    }
    // Answering requests means start-up has finished.
    for (let waited = 0; ; waited += 200) {
      try {
        const res = await camera.action('get_status_code');
        if (res.status === 200 && res.text !== '') break;
      } catch {
        // not listening yet
      }
      if (exit) throw new Error(`the application ended at start-up (${JSON.stringify(exit)})`);
      if (waited > PATIENCE) throw new Error(`the application did not answer within ${PATIENCE / 1000} s`);
      await sleep(200);
    }
  } catch (err) {
    await camera.stop();
    err.message += `\n--- application output ---\n${output}`;
    throw err;
  }
  return camera;
}
