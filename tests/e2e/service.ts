// The real service for browser tests: `reelvane serve` on a free loopback port with every data
// folder inside a fresh temporary root and no desktop pop-ups (the same set-up as the C++
// testkit's ServiceProcess), plus the generated fixtures and a Chromium to drive the page.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, openSync, closeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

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

  async start(extra: Record<string, string> = {}): Promise<void> {
    this.port = await freePort();
    const log = openSync(this.logFile, 'w');
    this.child = spawn(BINARY, ['serve'], { env: this.env(extra), stdio: ['ignore', log, log] });
    closeSync(log);
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) break;
      try {
        const res = await fetch(`${this.url}/health`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`service did not start:\n${this.output()}`);
  }

  output(): string {
    try {
      return readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
