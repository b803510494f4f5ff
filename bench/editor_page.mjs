// Editor page with a large library: the page in headless Chromium against the real service with
// 500 clips, against the same page with 5 clips in the same run. Measures the time until the page
// is ready and every row is drawn, the thumbnails the page asks for (lazy: only rows in view), and
// a library reload after one more clip (rows of unchanged clips must stay as they are).
// Usage: node bench/editor_page.mjs [build-dir]
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '..');
const build = resolve(root, process.argv[2] || 'build');
const binary = join(build, 'reelvane');
const work = mkdtempSync(join(tmpdir(), 'rvn-page-bench-'));

function freePort() {
  return new Promise((ok) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Distinct clips from one tiny video: bytes appended after the file change its identity.
function makeClips(folder, count, template) {
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) {
    const file = join(folder, `clip_${String(i).padStart(4, '0')}.mp4`);
    copyFileSync(template, file);
    appendFileSync(file, Buffer.from(`pad-${i}`));
  }
}

async function startService(dir) {
  const port = await freePort();
  const env = { ...process.env, RVN_DATA_DIR: join(dir, 'data'), RVN_OUTPUT_DIR: join(dir, 'out'), RVN_NO_DESKTOP: '1', HOME: join(dir, 'home'), RVN_PORT: String(port) };
  const child = spawn(binary, ['serve'], { env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`${url}/health`)).ok) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  // The first listing registers every file of the clip folder; that one-time scan is not the
  // page's cost.
  await (await fetch(`${url}/api/clips`)).json();
  return { child, url, dir };
}

async function measure(browser, service, extraClip) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  let thumbs = 0;
  page.on('request', (r) => {
    if (r.url().includes('/thumb/')) thumbs++;
  });
  const t0 = performance.now();
  await page.goto(service.url);
  await page.waitForSelector('body.ready');
  const rows = await page.locator('.clip').count();
  const ready = performance.now() - t0;
  await page.waitForTimeout(1500);
  const thumbsAtRest = thumbs;
  if (!extraClip) {
    await page.close();
    return { rows, ready, thumbsAtRest, add: 0, kept: 0 };
  }
  await page.locator('.clip').evaluateAll((els) => els.forEach((e) => (e.dataset.probe = '1')));
  const t1 = performance.now();
  await page.fill('#add-path', extraClip);
  await page.click('#add-path-button');
  await page.waitForFunction((n) => document.querySelectorAll('.clip').length === n, rows + 1);
  const add = performance.now() - t1;
  const kept = await page.locator('.clip[data-probe="1"]').count();
  await page.close();
  return { rows, ready, thumbsAtRest, add, kept };
}

const fixture = JSON.parse(readFileSync(join(build, 'fixtures', 'index.json'), 'utf8'));
const template = join(work, 'tiny.mp4');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=10:duration=0.5', '-pix_fmt', 'yuv420p', template]);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const results = {};
try {
  for (const count of [5, 500]) {
    const dir = join(work, `n${count}`);
    makeClips(join(dir, 'data', 'montage-clips'), count, template);
    const service = await startService(dir);
    try {
      // The first page of a fresh browser pays Chromium's own start-up; warm up, then keep the
      // fastest of three opens so the machine's load disturbs the comparison less.
      const warm = await browser.newPage();
      await warm.goto(service.url);
      await warm.waitForSelector('body.ready');
      await warm.close();
      const runs = [];
      for (const n of [1, 2, 3]) runs.push(await measure(browser, service, n === 1 ? fixture.gameplay_720p60.media : null));
      results[count] = { ...runs[0], ready: Math.min(...runs.map((r) => r.ready)) };
    } finally {
      service.child.kill('SIGTERM');
    }
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
for (const [n, r] of Object.entries(results)) {
  console.log(`${n} clips: ready with ${r.rows} rows in ${r.ready.toFixed(0)} ms; ${r.thumbsAtRest} thumbnails requested; one more clip shown in ${r.add.toFixed(0)} ms, ${r.kept} rows kept`);
}
const ratio = (k) => (results[500][k] / results[5][k]).toFixed(2);
console.log(`500 vs 5 clips: ready x${ratio('ready')}, add-and-reload x${ratio('add')}`);
