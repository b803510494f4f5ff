// The editor page in headless Chromium against the real service: clips added by path, a kill
// marked with the keyboard, a two-clip timeline reordered by drag and drop, a style and an
// imported song, a render followed to "done" and accepted, the moments shown Used, and the
// project restored after a reload. A screenshot of each main view goes to build/e2e-shots/, and
// any console error fails the test that caused it.
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { basename, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { fixture, openEditor, renderEnd, Service, SHOTS_DIR, SOURCE_ROOT } from './service';

const RENDER_TIMEOUT_MS = 200_000;

interface ClipsAnswer {
  clips: Array<{ id: string; name: string; workflow_status: string; segments: Array<{ start: number; kill: number | null; end: number }> }>;
}

describe('editor page', () => {
  const service = new Service();
  let browser: Browser;
  let page: Page;
  const consoleErrors: string[] = [];
  const clipA = fixture('gameplay_1080p60'); // 8 s at 60 fps
  const clipB = fixture('gameplay_1080p30'); // 4 s at 30 fps
  const song = fixture('song_128bpm');
  // The music stand-in is offline while this file exists, and logs every call it gets.
  const offlineFlag = join(service.root, 'offline');
  const stubLog = join(service.root, 'yt-dlp-calls.log');
  const stubCalls = (): string[][] =>
    existsSync(stubLog) ? readFileSync(stubLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l) as string[]) : [];
  // The part of the page a user sees without scrolling, for an element inside a scrolling panel.
  const inView = (selector: string) =>
    page.locator(selector).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const panel = el.closest('.tab-body')?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
      return r.height > 0 && r.top >= Math.max(0, panel.top) && r.bottom <= Math.min(window.innerHeight, panel.bottom);
    });

  const shot = (name: string) => page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
  const clips = async (): Promise<ClipsAnswer> => (await fetch(`${service.url}/api/clips`)).json() as Promise<ClipsAnswer>;
  const press = async (key: string, times = 1) => {
    for (let i = 0; i < times; i++) await page.keyboard.press(key);
  };
  // The kill the viewer records for frame k: the middle of the frame, to the millisecond.
  const killOfFrame = (k: number, fps: number) => Math.round(((k + 0.5) / fps) * 1000) / 1000;

  function expectLoggedRefusal(status: number): void {
    const i = consoleErrors.findIndex((m) => m.includes(`status of ${status}`));
    expect(i, `a logged ${status} refusal`).toBeGreaterThanOrEqual(0);
    consoleErrors.splice(i, 1);
  }

  async function openClip(name: string): Promise<void> {
    await page.locator('.clip', { hasText: name }).click();
    await page.waitForFunction(
      (n) => document.querySelector('.viewer-title')?.textContent === n &&
        (document.getElementById('player') as HTMLVideoElement).readyState >= 1,
      name,
    );
  }

  beforeAll(async () => {
    const built = readFileSync(join(SOURCE_ROOT, 'app/static/index.html'), 'utf8');
    if (!built.includes('id="clip-list"')) {
      throw new Error('app/static/index.html is not the editor page: build it with `make build` or `npm run build:web`');
    }
    mkdirSync(SHOTS_DIR, { recursive: true });
    // A first run without a network.
    writeFileSync(offlineFlag, '');
    await service.start({
      RVN_YTDLP: join(SOURCE_ROOT, 'tests/e2e/stubs/yt-dlp'),
      E2E_SONG: fixture('song_100bpm_mp3').media,
      E2E_OFFLINE_FLAG: offlineFlag,
      E2E_STUB_LOG: stubLog,
      RVN_MUSIC_SITE: 'video.example',
    });
    ({ browser, page } = await openEditor(service.url, consoleErrors, {
      args: ['--autoplay-policy=no-user-gesture-required'],
    }));
  });

  afterEach(() => {
    const errors = consoleErrors.splice(0);
    expect(errors, 'console errors').toEqual([]);
  });

  afterAll(async () => {
    await browser?.close();
    await service.stop();
  });

  test('offline first run: the missing song is said once, plainly, with a way out', async () => {
    const note = page.locator('[data-testid="song-notice"]', { hasText: 'could not be downloaded' });
    await note.waitFor({ timeout: 60_000 });
    await page.locator('[data-testid="use-own-song"]').waitFor();
    expect(await note.textContent()).not.toMatch(/yt-dlp|ffmpeg|ERROR|urlopen/);
    // No red error anywhere for something the user did not do.
    expect(await page.locator('.notice-error:visible').count()).toBe(0);
    expect(await page.textContent('[data-testid="timeline-summary"]')).toContain('the song is not available');
    // The beat route's refusals were logged by the browser; they were expected.
    for (let i = consoleErrors.length - 1; i >= 0; i--) if (consoleErrors[i].includes('status of 503')) consoleErrors.splice(i, 1);
    // A style change tries again, and says nothing new.
    await page.click('[data-style="HYPE"]');
    await page.locator('[data-testid="timeline-summary"]', { hasText: 'the song is not available' }).waitFor({ timeout: 60_000 });
    expect(await page.locator('[data-testid="song-notice"]').count()).toBe(1);
    expect(await page.locator('.notice-error:visible').count()).toBe(0);
    for (let i = consoleErrors.length - 1; i >= 0; i--) if (consoleErrors[i].includes('status of 503')) consoleErrors.splice(i, 1);
    await shot('offline');
    rmSync(offlineFlag);
    await page.click('[data-style="RAZAVA"]');
    await page.locator('[data-testid="beat-grid"][data-song]').waitFor({ timeout: 60_000 });
  });

  test('adds clips and a song by path', async () => {
    for (const file of [clipA.media, clipB.media]) {
      await page.fill('#add-path', file);
      await page.click('#add-path-button');
      await page.locator('.clip', { hasText: basename(file) }).waitFor();
      if (file === clipA.media) {
        // Rows of unchanged clips are kept as they are when the list reloads, not drawn again.
        await page.locator('.clip').first().evaluate((el) => ((el as HTMLElement).dataset.probe = 'kept'));
      }
    }
    expect(await page.locator('.clip[data-probe="kept"] .clip-name').allTextContents()).toEqual([basename(clipA.media)]);
    await page.fill('#add-path', song.media);
    await page.press('#add-path', 'Enter');
    await page.locator('[data-testid="library-notice"]', { hasText: 'Imported audio' }).waitFor();
    await page.locator('[data-testid="imported-audio"] .pick', { hasText: basename(song.media) }).waitFor();

    // A path that is no media file shows the route's own refusal where the user typed it.
    await page.fill('#add-path', join(SOURCE_ROOT, 'README.md'));
    await page.click('#add-path-button');
    await page.locator('[data-testid="library-notice"]', { hasText: 'unsupported or missing media file' }).waitFor();
    // Chromium logs every refused request; this one was asked for.
    expectLoggedRefusal(400);

    // A file dropped on the page is uploaded with its own progress row.
    const riser = fixture('sfx_riser').media;
    const bytes = readFileSync(riser).toString('base64');
    await page.evaluate(
      ([name, data]) => {
        const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name, { type: 'audio/wav' });
        const dt = new DataTransfer();
        dt.items.add(file);
        for (const type of ['dragenter', 'dragover', 'drop']) {
          document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
        }
      },
      [basename(riser), bytes],
    );
    await page.locator('[data-testid="upload-row"]', { hasText: 'added' }).waitFor();
    await page.locator('[data-testid="imported-audio"] .pick', { hasText: basename(riser) }).waitFor();
    // Shown by the name the user gave it, not the name it is stored under.
    expect(await page.locator('[data-testid="imported-audio"] .pick-label').allTextContents()).toContain(basename(riser));
    // The same file dropped again is not imported twice.
    await page.evaluate(
      ([name, data]) => {
        const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name, { type: 'audio/wav' });
        const dt = new DataTransfer();
        dt.items.add(file);
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      },
      [basename(riser), bytes],
    );
    await page.locator('[data-testid="library-notice"]', { hasText: 'Already imported' }).waitFor();
    expect(await page.locator('[data-testid="imported-audio"] .pick', { hasText: basename(riser) }).count()).toBe(1);

    // A path to nothing says so in plain words.
    await page.fill('#add-path', join(SOURCE_ROOT, 'no such clip.mp4'));
    await page.click('#add-path-button');
    await page.locator('[data-testid="library-notice"]', { hasText: 'file not found' }).waitFor();
    expectLoggedRefusal(400);

    expect(await page.locator('.clip').count()).toBe(2);
    // No moment yet: both clips wait for review.
    expect(await page.locator('#inventory-counts [data-status="Needs Review"] b').textContent()).toBe('2');
    await page.locator('.clip img[src]').first().waitFor();
    await shot('library');
  });

  test('marks kills with the keyboard and saves them to the ledger', async () => {
    await openClip(basename(clipA.media));
    // In point 2.5 s, out point after frame 360, kill on frame 270 (the shot at 4.5 s).
    await press('Home');
    await press('Shift+ArrowRight', 2);
    await press('ArrowRight', 30);
    await press('i');
    await press('Shift+ArrowRight', 3);
    await press('ArrowRight', 30);
    await press('o');
    await press('Shift+ArrowLeft', 2);
    await press('ArrowRight', 30);
    expect(await page.textContent('[data-testid="viewer-time"]')).toContain('frame 270');
    await press('m');
    const killA = killOfFrame(270, 60);
    await page.locator(`[data-testid="mark"][data-kill="${killA}"]`).waitFor();

    // The new mark is not selected: the next I and O belong to the next kill.
    const markA = page.locator(`[data-testid="mark"][data-kill="${killA}"]`);
    expect(await page.locator('[data-testid="mark"].selected').count()).toBe(0);
    // Ctrl+Z takes the mark back, Ctrl+Shift+Z makes it again.
    await press('Control+z');
    await markA.waitFor({ state: 'detached' });
    await press('Control+Shift+z');
    await markA.waitFor();
    // Selected by a click, Delete removes it; I at the kill frame and M mark it again.
    await markA.locator('.mark-kind').click();
    expect(await page.locator('[data-testid="mark"].selected').count()).toBe(1);
    await press('Delete');
    await markA.waitFor({ state: 'detached' });
    await press('i');
    await press('m');
    await markA.waitFor();

    await expect.poll(async () => (await clips()).clips.find((c) => c.name === basename(clipA.media))?.segments, { timeout: 10_000 })
      .toEqual([expect.objectContaining({ start: 4.5, kill: killA, end: 6.508 })]);
    await page.locator('.clip', { hasText: basename(clipA.media) }).locator('.moment.st-available').waitFor();
    await page.click('[data-testid="mark-to-timeline"]');
    await shot('viewer');

    // The 30 fps clip: playing teaches the viewer its frame rate, so frame steps follow its frames.
    await openClip(basename(clipB.media));
    await press(' ');
    await page.waitForFunction(() => document.querySelector('[data-testid="viewer-time"]')?.textContent?.includes(' 30 fps'), null, { timeout: 15_000 });
    await press('k');
    await press('Home');
    await press('Shift+ArrowRight', 3);
    await press('ArrowRight', 3);
    await press('m');
    const killB = killOfFrame(93, 30); // the shot at 3.1 s
    await page.locator(`[data-testid="mark"][data-kill="${killB}"]`).waitFor();
    await page.click('[data-testid="mark-to-timeline"]');
    await expect.poll(async () => (await clips()).clips.find((c) => c.name === basename(clipB.media))?.segments?.[0]?.kill, { timeout: 10_000 }).toBe(killB);
  });

  test('builds a two-clip timeline, reorders it and draws the beat grid', async () => {
    const items = page.locator('[data-testid="timeline-item"]');
    expect(await items.count()).toBe(2);
    const order = () => items.evaluateAll((els) => els.map((e) => (e as HTMLElement).innerText.split('\n')[0]));
    expect(await order()).toEqual([`1. ${basename(clipA.media)}`, `2. ${basename(clipB.media)}`]);
    await items.nth(1).dragTo(items.nth(0), { targetPosition: { x: 8, y: 30 } });
    expect(await order()).toEqual([`1. ${basename(clipB.media)}`, `2. ${basename(clipA.media)}`]);
    // Undo and redo of timeline edits, with the keys and the buttons.
    await press('Control+z');
    await expect.poll(order).toEqual([`1. ${basename(clipA.media)}`, `2. ${basename(clipB.media)}`]);
    await press('Control+Shift+z');
    await expect.poll(order).toEqual([`1. ${basename(clipB.media)}`, `2. ${basename(clipA.media)}`]);
    await items.nth(0).locator('button[aria-label="Remove from the timeline"]').click();
    await expect.poll(() => items.count()).toBe(1);
    await page.click('#undo');
    await expect.poll(order).toEqual([`1. ${basename(clipB.media)}`, `2. ${basename(clipA.media)}`]);
    // The same kill again is not added twice.
    await page.click('[data-testid="mark-to-timeline"]');
    await page.locator('[data-testid="viewer-notice"]', { hasText: 'already on the timeline' }).waitFor();
    expect(await items.count()).toBe(2);

    await page.click('[data-style="CLEAN"]');
    await page.locator('[data-testid="imported-audio"] .pick', { hasText: basename(song.media) }).click();
    await page.locator('[data-testid="song-now"]', { hasText: basename(song.media) }).waitFor();
    await page.locator(`[data-testid="beat-grid"][data-song$="_${basename(song.media)}"]`).waitFor({ timeout: 60_000 });
    const tempo = Number((await page.textContent('[data-testid="timeline-summary"]'))?.match(/([\d.]+) BPM/)?.[1]);
    expect(Math.abs(tempo - Number(song.truth.tempo_bpm))).toBeLessThan(2);
    // One drop line, on the first kill; beats all along the montage.
    expect(await page.locator('[data-testid="beat-grid"] line.drop').count()).toBe(1);
    expect(await page.locator('[data-testid="beat-grid"] line.beat').count()).toBeGreaterThan(8);
    await page.locator('[data-testid="save-state"]', { hasText: 'Saved' }).waitFor();
    await shot('timeline-style');
  });

  test('built-in sounds are offered and the sound preview mixes the chosen song', async () => {
    // The packaged edition's own pack: every chosen sound is a built-in; entries whose sample is
    // not installed are not offered.
    for (const category of ['impact', 'whoosh', 'riser']) {
      const select = page.locator(`select[data-category="${category}"]`);
      await select.waitFor();
      const chosen = await select.evaluate((el) => (el as HTMLSelectElement).selectedOptions[0]);
      expect(chosen).toBeTruthy();
    }
    expect(await page.locator('select[data-category="impact"] option:checked').getAttribute('data-builtin')).toBe('true');
    expect(await page.locator('select[data-category="whoosh"] option[value="cc0whoosh"]').count()).toBe(0);

    const before = stubCalls().length;
    await page.click('#sound-preview');
    await page.locator('[data-testid="sound-preview-player"]').waitFor({ timeout: 120_000 });
    expect(await page.textContent('[data-testid="sfx-notice"]')).toContain(`Sound preview with ${basename(song.media)}`);
    // The imported song was mixed: nothing was searched or downloaded for it.
    expect(stubCalls().slice(before)).toEqual([]);
  });

  test('cancel stops the render at once and leaves nothing behind', async () => {
    await page.click('#tab-render');
    await page.fill('#montage-name', 'cancelled cut');
    await page.click('#start-render');
    await page.locator('[data-testid="job-log"]', { hasText: 'starting render...' }).waitFor({ timeout: 60_000 });
    await page.click('#cancel-render');
    await page.waitForFunction(
      () => (document.querySelector('[data-testid="job-status"]') as HTMLElement | null)?.dataset.status === 'done',
      null,
      { timeout: 60_000, polling: 250 },
    );
    expect(await page.textContent('[data-testid="job-status"]')).toBe('Cancelled');
    await page.locator('[data-testid="job-cancelled"]').waitFor();
    expect(await page.locator('#accept').count()).toBe(0);
    expect(await page.locator('[data-testid="qc-verdict"]').count()).toBe(0);
    const desktop = join(service.root, 'desktop', 'montages');
    expect(existsSync(desktop) ? readdirSync(desktop).filter((f) => f.startsWith('cancelled')) : []).toEqual([]);
    await shot('cancelled');
  });

  test('renders, shows the quality verdict and accepts the montage', async () => {
    await page.click('#tab-render');
    await page.fill('#montage-name', 'e2e montage');
    await page.click('#start-render');
    // Progress names the clip being cut and the time spent.
    await page.locator('[data-testid="elapsed"]').waitFor();
    await page.locator('[data-testid="job-status"]').waitFor();
    const log = await renderEnd(page, RENDER_TIMEOUT_MS);
    expect(await page.getAttribute('[data-testid="job-status"]', 'data-status'), log).toBe('done');
    // The montage is cut to the imported song the beat grid showed, not to a search for its address.
    const track = log.split('\n').find((l) => l.includes('exact track '));
    expect(track, log).toMatch(new RegExp(`exact track \\S*_${basename(song.media).replace('.', '\\.')}$`));
    expect(await page.textContent('[data-testid="qc-verdict"]')).toBe('Quality check passed');
    expect(await page.textContent('[data-testid="loudness"]')).toMatch(/-\d+\.\d LUFS/);
    expect(await page.textContent('[data-testid="saved-to"]')).toContain('e2e_montage.mp4');
    await page.waitForFunction(() => (document.querySelector('[data-testid="result-video"]') as HTMLVideoElement | null)?.readyState! >= 1);
    // At 1366x768 the decision is in view the moment the render is done.
    expect(await inView('#accept'), 'Accept in view').toBe(true);
    expect(await inView('#keep-available'), 'Keep Available in view').toBe(true);
    expect(await inView('[data-testid="qc-verdict"]'), 'verdict in view').toBe(true);
    await shot('render');

    await page.click('#accept');
    await page.locator('[data-testid="decision"]', { hasText: 'Accepted' }).waitFor();
    await page.locator('[data-testid="job-notice"]', { hasText: 'Accepted.' }).waitFor();
    for (const file of [clipA.media, clipB.media]) {
      await page.locator('.clip', { hasText: basename(file) }).locator('[data-testid="clip-status"]', { hasText: 'Used' }).waitFor();
    }
    expect((await clips()).clips.map((c) => c.workflow_status)).toEqual(['Used', 'Used']);
  });

  test('restores the project after a reload and lists it in the browser', async () => {
    await page.locator('[data-testid="save-state"]', { hasText: 'Saved' }).waitFor();
    await page.reload();
    await page.waitForSelector('body.ready');
    const names = await page.locator('[data-testid="timeline-item"] .card-name').allTextContents();
    expect(names).toEqual([`1. ${basename(clipB.media)}`, `2. ${basename(clipA.media)}`]);
    expect(await page.getAttribute('[data-style="CLEAN"]', 'class')).toContain('selected');
    await page.locator('[data-testid="song-now"]', { hasText: basename(song.media) }).waitFor();
    await page.click('#tab-render');
    expect(await page.inputValue('#montage-name')).toBe('e2e montage');
    await page.locator('[data-testid="decision"]', { hasText: 'Accepted' }).waitFor();

    await page.click('#projects-button');
    const project = page.locator('[data-testid="project"]');
    await project.first().waitFor();
    expect(await project.count()).toBe(1);
    expect(await project.first().textContent()).toContain('2 timeline items');
    expect(await project.first().textContent()).not.toContain('UTC');
    await project.locator('img').first().waitFor();
    await shot('projects');

    // Duplicate opens the copy; rename changes the name shown at the top.
    await project.first().locator('button', { hasText: 'Duplicate' }).click();
    await page.locator('#project-name', { hasText: 'Copy' }).waitFor();
    await page.locator('[data-testid="project"]').nth(1).waitFor();
    await page.locator('[data-testid="project"].current button', { hasText: 'Rename' }).click();
    await page.fill('[data-testid="dialog-input"]', 'Second cut');
    await page.click('[data-testid="dialog-ok"]');
    await page.locator('#project-name', { hasText: 'Second cut' }).waitFor();
    expect(await page.locator('[data-testid="timeline-item"]').count()).toBe(2);
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="projects"]').waitFor({ state: 'detached' });
    // The copy does not carry the original's render, its result or its decision.
    await page.click('#tab-render');
    await expect.poll(() => page.locator('[data-testid="job"]').isHidden()).toBe(true);
    expect(await page.locator('[data-testid="decision"]').count()).toBe(0);
  });

  test('removing a clip asks first and deletes only copies in the clip folder', async () => {
    // A clip from anywhere else: the file stays.
    const row = page.locator('.clip', { hasText: basename(clipA.media) });
    await row.locator('button.remove').click();
    expect(await page.textContent('.dialog')).toContain('The file stays where it is');
    await page.click('[data-testid="dialog-ok"]');
    await row.waitFor({ state: 'detached' });
    expect(existsSync(clipA.media)).toBe(true);
    expect(await page.locator('[data-testid="timeline-item"]').count()).toBe(1);

    // A copy dropped into the clip folder: the page warns that the file goes, and it goes.
    const copy = join(service.dataDir, 'montage-clips', 'dropped copy.mp4');
    mkdirSync(join(service.dataDir, 'montage-clips'), { recursive: true });
    copyFileSync(fixture('gameplay_720p60').media, copy);
    await page.reload();
    await page.waitForSelector('body.ready');
    const dropped = page.locator('.clip', { hasText: 'dropped copy.mp4' });
    // Its thumbnail first: one asked for after the file is gone would fail.
    await page.waitForFunction(() => {
      const row = [...document.querySelectorAll('.clip')].find((r) => r.textContent?.includes('dropped copy.mp4'));
      const img = row?.querySelector('img');
      return !!img && img.complete && img.naturalWidth > 0;
    });
    await dropped.locator('button.remove').click();
    expect(await page.textContent('.dialog')).toContain('DELETES the file');
    await page.click('[data-testid="dialog-cancel"]');
    expect(existsSync(copy)).toBe(true);
    await dropped.locator('button.remove').click();
    await page.click('[data-testid="dialog-ok"]');
    await dropped.waitFor({ state: 'detached' });
    expect(existsSync(copy)).toBe(false);
  });

  test('a page served from another local port cannot change anything', async () => {
    // Browsers call such a page "same-site" (ports do not count), so only its Origin tells it apart.
    const name = 'made by another port';
    const other = createServer((_req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<!doctype html><title>other</title><script>
        fetch(${JSON.stringify(service.url)} + '/api/projects/new', { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(JSON.stringify({ name }))} })
          .then(() => { document.title = 'sent'; }, (e) => { document.title = 'failed: ' + e; });
      </script>`);
    });
    await new Promise<void>((resolve) => other.listen(0, '127.0.0.1', resolve));
    const foreign = await browser.newPage();
    const seen: string[] = [];
    foreign.on('request', (r) => seen.push(`${r.method()} ${r.url()}`));
    try {
      await foreign.goto(`http://127.0.0.1:${(other.address() as AddressInfo).port}/`);
      await foreign.waitForFunction(() => document.title !== 'other');
      expect(await foreign.title()).toBe('sent');
      expect(seen).toContain(`POST ${service.url}/api/projects/new`);
      const listed = (await (await fetch(`${service.url}/api/projects`)).json()) as { projects: Array<{ name: string }> };
      expect(listed.projects.map((p) => p.name)).not.toContain(name);
    } finally {
      await foreign.close();
      other.close();
    }
  });

  test('Help opens the guide and Quit stops the service', async () => {
    const [guide] = await Promise.all([page.waitForEvent('popup'), page.click('#help')]);
    await guide.waitForLoadState();
    expect(await guide.title()).toBe('Reelvane - How to use');
    // Hard-wrapped lines of the guide read as whole paragraphs and list items.
    const first = await guide.locator('p').first().textContent();
    expect(first).toContain('beat-synced montages');
    expect(first).toContain('never deletes');
    await guide.close();
    await page.click('#quit');
    await page.click('[data-testid="dialog-ok"]');
    await page.locator('.dialog', { hasText: 'Reelvane has stopped' }).waitFor();
    await expect.poll(() => fetch(`${service.url}/health`).then(() => 'up', () => 'down'), { timeout: 10_000 }).toBe('down');
  });
});
