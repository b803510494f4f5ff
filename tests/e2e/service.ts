// The real service for browser tests: `reelvane serve` on a free loopback port with every data
// folder inside a fresh temporary root and no desktop pop-ups (the same set-up as the C++
// testkit's ServiceProcess), plus the generated fixtures and a Chromium to drive the page.
import { spawn, type ChildProcess } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

export const SOURCE_ROOT = resolve(__dirname, '../..');
export const BUILD_ROOT = process.env.RVN_BUILD_ROOT || join(SOURCE_ROOT, 'build');
export const BINARY = process.env.RVN_BINARY || join(BUILD_ROOT, 'reelvane');
export const CHROMIUM = process.env.RVN_CHROMIUM || '/usr/bin/chromium';
export const SHOTS_DIR = join(BUILD_ROOT, 'e2e-shots');

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => ok(port));
    });
  });
}

export interface Fixture {
  media: string;
  truth: Record<string, unknown>;
}

// A generated fixture by name (build/fixtures/index.json, made by tests/fixtures/generate.py).
export function fixture(name: string): Fixture {
  const dir = join(BUILD_ROOT, 'fixtures');
  const index = JSON.parse(readFileSync(join(dir, 'index.json'), 'utf8')) as Record<string, { media: string; truth: string }>;
  const entry = index[name];
  if (!entry) throw new Error(`fixture ${name} is missing: run python3 tests/fixtures/generate.py --out build/fixtures`);
  return { media: entry.media, truth: JSON.parse(readFileSync(entry.truth, 'utf8')) as Record<string, unknown> };
}

export class Service {
  readonly root = mkdtempSync(join(tmpdir(), 'rvn-e2e-'));
  readonly logFile = join(this.root, 'service.log');
  port = 0;
  private child: ChildProcess | null = null;

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get dataDir(): string {
    return join(this.root, 'data');
  }

  env(extra: Record<string, string>): NodeJS.ProcessEnv {
    return {
      ...process.env,
      RVN_DATA_DIR: join(this.root, 'data'),
      RVN_OUTPUT_DIR: join(this.root, 'desktop', 'montages'),
      RVN_SHORTS_OUTPUT_DIR: join(this.root, 'desktop', 'shorts'),
      RVN_NO_DESKTOP: '1',
      HOME: join(this.root, 'home'),
      RVN_PORT: String(this.port),
      ...extra,
    };
  }

  // Tests run in parallel, each picking a free port: another test's service may take the same
  // port between the pick and the bind. Only a port our own process alone listens on counts as
  // started; otherwise start again on a fresh port.
  async start(extra: Record<string, string> = {}): Promise<void> {
    let failure = '';
    for (let attempt = 0; attempt < 5; attempt++) {
      this.port = await freePort();
      const outcome = await this.launch(extra);
      if (outcome === 'ready') return;
      await this.kill();
      if (outcome === 'failed') throw new Error(`service did not start:\n${this.output()}`);
      failure = `port ${this.port} taken by another process`;
    }
    throw new Error(`service did not start: ${failure}`);
  }

  private async launch(extra: Record<string, string>): Promise<'ready' | 'port-taken' | 'failed'> {
    const log = openSync(this.logFile, 'w');
    const child = spawn(BINARY, ['serve'], { env: this.env(extra), stdio: ['ignore', log, log] });
    this.child = child;
    closeSync(log);
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null || child.signalCode !== null) {
        return /cannot listen|address|in use/i.test(this.output()) ? 'port-taken' : 'failed';
      }
      try {
        const res = await fetch(`${this.url}/health`);
        if (res.ok) return portIsOnlyOurs(this.port, child.pid ?? -1) ? 'ready' : 'port-taken';
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    return 'failed';
  }

  private async kill(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  }

  output(): string {
    try {
      return readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  async stop(): Promise<void> {
    await this.kill();
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Whether every socket listening on 127.0.0.1:port belongs to process `pid` (from the kernel's
// socket table and the process's open files).
function portIsOnlyOurs(port: number, pid: number): boolean {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[1] === local && f[3] === '0A')
    .map((f) => f[9]);
  if (!inodes.length) return false;
  const held = new Set<string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      held.add(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      // closed meanwhile
    }
  }
  return inodes.every((inode) => held.has(`socket:[${inode}]`));
}

export interface EditorOptions {
  timeoutMs?: number; // the page's default wait
  args?: string[]; // more Chromium switches
}

// Chromium at the laptop size the page is laid out for, on the editor page once it is ready.
// Every console error and uncaught page error is collected into `errors`, which a test must
// find empty. Waits are for the page's own answers; on a shared, busy machine the service's
// ffmpeg runs (thumbnails, probes) can hold a request for tens of seconds.
export async function openEditor(
  url: string,
  errors: string[],
  options: EditorOptions = {},
): Promise<{ browser: Browser; page: Page }> {
  // Root in a container has no user namespace for Chromium's sandbox.
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', ...(options.args ?? [])] });
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  page.setDefaultTimeout(options.timeoutMs ?? 90_000);
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.goto(url);
  await page.waitForSelector('body.ready');
  return { browser, page };
}

// Waits until the render job the page shows has left "running" and answers its log.
export async function renderEnd(page: Page, timeoutMs: number): Promise<string> {
  await page.waitForFunction(
    () => {
      const s = (document.querySelector('[data-testid="job-status"]') as HTMLElement | null)?.dataset.status;
      return s && s !== 'running';
    },
    null,
    { timeout: timeoutMs, polling: 500 },
  );
  return (await page.textContent('[data-testid="job-log"]')) ?? '';
}
