// Starts Debian's chromium through playwright-core: never a downloaded
// browser. SDM_CHROMIUM names the executable; else `chromium` on PATH.
import { chromium } from 'playwright-core';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';

export function findChromium() {
  const named = process.env.SDM_CHROMIUM;
  if (named) return named;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export async function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found: install it or set SDM_CHROMIUM');
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'];
  // Chromium refuses to run as root with its sandbox.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}
