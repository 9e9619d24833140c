// Debian's chromium under playwright-core, started the way this project's
// tests start it: headless, no background traffic, a new empty profile
// (playwright makes one for every launch). No browser is ever downloaded:
// CHROMIUM names one, else chromium is looked for on PATH.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  return null;
}

// Why the browser tests cannot run here (for node:test's skip), or false.
// In CI (CI set) they must run: a missing chromium fails there.
export function browserMissing() {
  if (findChromium() || process.env.CI) return false;
  return 'chromium not found (apt-get install chromium, or set CHROMIUM): browser tests skipped';
}

export function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}
