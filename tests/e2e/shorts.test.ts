// The shorts panel in headless Chromium against the real service: kills marked in the library
// and on the timeline are picked, a batch is made with a hook and a layout, two shorts end
// "done" and one kill past its clip's end "not made" with its reason; both shorts play in the
// page as 1080x1920 videos, their copies lie in the shorts folder and the kills stay available.
// Any console error fails the test.
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fixture, openEditor, Service, SHOTS_DIR, SOURCE_ROOT } from './service';

const SHORTS_TIMEOUT_MS = 200_000;

describe('shorts panel', () => {
  const service = new Service();
  let browser: Browser;
  let page: Page;
  const consoleErrors: string[] = [];
  const clipA = fixture('gameplay_1080p60'); // 8 s
  const clipB = fixture('gameplay_1080p30'); // 4 s
  const shortsDir = join(service.root, 'desktop', 'shorts');

  const call = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(`${service.url}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    expect(res.ok, `${method} ${path}: ${res.status}`).toBe(true);
    return (await res.json()) as T;
  };
  const clipsState = async () =>
    (await call<{ clips: Array<{ id: string; workflow_status: string; segments: unknown[] }> }>('GET', '/api/clips')).clips;

  beforeAll(async () => {
    mkdirSync(SHOTS_DIR, { recursive: true });
    await service.start({ RVN_YTDLP: join(SOURCE_ROOT, 'tests/e2e/stubs/yt-dlp'), E2E_SONG: fixture('song_100bpm_mp3').media });
    // Two clips with a marked kill each; the second one's kill is also on the timeline. The
    // second clip also holds a kill past its end, which cannot become a short.
    const ids: string[] = [];
    for (const [file, kills] of [[clipA.media, [2.0]], [clipB.media, [2.0, 30.0]]] as const) {
      const added = await call<{ clip: { id: string } }>('POST', '/api/clips/add', { path: file });
      ids.push(added.clip.id);
      await call('POST', `/api/clips/${added.clip.id}/segments`, { segments: kills.map((kill) => ({ start: kill - 1, kill, end: kill + 1 })) });
    }
    const project = await call<{ id?: string; name?: string; data?: Record<string, unknown> }>('GET', '/api/project');
    await call('POST', '/api/project', {
      id: project.id ?? '',
      name: project.name ?? 'Untitled',
      data: { ...(project.data ?? {}), tray: [{ uid: 't1', id: ids[1], name: basename(clipB.media), start: 1, end: 3, kill: 2 }] },
    });

    ({ browser, page } = await openEditor(service.url, consoleErrors));
  });

  afterAll(async () => {
    await browser?.close();
    await service.stop();
  });

  test('a batch of shorts from marked kills lands in the shorts folder and plays in the page', async () => {
    const before = await clipsState();
    await page.click('#tab-shorts');
    const picks = page.locator('[data-testid="short-pick"]');
    await expect.poll(() => picks.count()).toBe(3);
    expect(await page.locator('#start-shorts').isDisabled()).toBe(true);

    // The timeline's kill, then the library's other one.
    await page.click('#shorts-pick-timeline');
    expect(await page.textContent('[data-testid="short-pick-count"]')).toBe('1 picked');
    expect(await page.textContent('#start-shorts')).toBe('Make short');
    await picks.filter({ hasText: basename(clipA.media) }).locator('input').check();
    expect(await page.textContent('#start-shorts')).toBe('Make 2 shorts');
    await picks.filter({ hasText: '30.00 s' }).locator('input').check();
    expect(await page.textContent('#start-shorts')).toBe('Make 3 shorts');

    await page.fill('#short-hook', 'GG EZ');
    await page.selectOption('#short-layout', 'center_crop');
    await page.fill('#short-pre', '0.5');
    await page.fill('#short-post', '0.5');
    await page.click('#start-shorts');

    await page.locator('[data-testid="shorts-status"][data-status="done"]').waitFor({ timeout: SHORTS_TIMEOUT_MS });
    const states = await page.locator('[data-testid="short-item"]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.state));
    expect(states.sort()).toEqual(['done', 'done', 'skipped']);
    // The kill that could not be made says why; the others were still made.
    expect(await page.textContent('[data-testid="short-errors"]')).toContain(`${basename(clipB.media)}: the kill at 30.00s lies outside the clip`);
    // Both shorts play here, vertical, and name where their copies went.
    const videos = page.locator('[data-testid="short-video"]');
    expect(await videos.count()).toBe(2);
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLVideoElement>('[data-testid="short-video"]')].every((v) => v.readyState >= 1),
    );
    const sizes = await videos.evaluateAll((els) => els.map((v) => [(v as HTMLVideoElement).videoWidth, (v as HTMLVideoElement).videoHeight]));
    expect(sizes).toEqual([[1080, 1920], [1080, 1920]]);
    const saved = await page.locator('[data-testid="short-saved-to"]').allTextContents();
    const expected = ['gameplay_1080p60_short.mp4', 'gameplay_1080p30_short.mp4'].map((n) => `Saved to ${join(shortsDir, n)}`);
    expect([...saved].sort()).toEqual([...expected].sort());
    expect(readdirSync(shortsDir).sort()).toEqual(['gameplay_1080p30_short.mp4', 'gameplay_1080p60_short.mp4']);
    expect(await page.locator('#cancel-shorts').isHidden()).toBe(true);
    await page.screenshot({ path: join(SHOTS_DIR, 'shorts.png') });

    // Making shorts used up nothing.
    expect(await clipsState()).toEqual(before);
    expect(existsSync(join(service.root, 'desktop', 'montages'))).toBe(false);
    expect(consoleErrors).toEqual([]);
  });
});
