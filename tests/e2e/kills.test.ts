// The Kills tab in headless Chromium against the real service: "Find kills" on a generated
// Fortnite HUD clip shows the job's log and puts the found moments on the clip with their kind,
// confidence and HUD text; in the review centre one moment is rejected with the keyboard and a
// reason and stays rejected after a second detection; "Scout all clips" shows per-clip progress
// and ranks the clip by worthiness. Any console error fails the test.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fixture, openEditor, Service, SHOTS_DIR, SOURCE_ROOT } from './service';

const JOB_TIMEOUT_MS = 150_000;

describe('kills tab', () => {
  const service = new Service();
  let browser: Browser;
  let page: Page;
  const consoleErrors: string[] = [];
  const hud = fixture('hud_fortnite_popup');
  let clipId = '';

  beforeAll(async () => {
    mkdirSync(SHOTS_DIR, { recursive: true });
    // The style panel analyses its default song at start-up: the stand-in fetcher gives it one.
    await service.start({
      RVN_SEED_PLAYER_DB: '/nonexistent/seed.json',
      RVN_YTDLP: join(SOURCE_ROOT, 'tests/e2e/stubs/yt-dlp'),
      E2E_SONG: fixture('song_100bpm_mp3').media,
    });
    const res = await fetch(`${service.url}/api/clips/add`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: hud.media }),
    });
    expect(res.ok).toBe(true);
    clipId = ((await res.json()) as { clip: { id: string } }).clip.id;

    ({ browser, page } = await openEditor(service.url, consoleErrors, { timeoutMs: 60_000 }));
  });

  afterAll(async () => {
    await browser?.close();
    await service.stop();
  });

  const findKills = async () => {
    await page.click('#find-kills');
    await page.locator('[data-testid="detect-status"][data-status="done"]').waitFor({ timeout: JOB_TIMEOUT_MS });
  };
  const statusOf = (segment: string) =>
    page.locator(`[data-testid="review-item"][data-segment="${segment}"]`).getAttribute('data-status');

  test('find kills, review them, scout and rank', async () => {
    const truth = (hud.truth.kills as Array<{ t: number }>).map((k) => k.t);
    await page.click(`li.clip[data-clip="${clipId}"]`);
    await page.click('#tab-kills');
    expect(await page.textContent('[data-testid="find-kills-target"]')).toBe('Clip: hud_fortnite_popup.mp4');
    await page.selectOption('#detect-game', 'fortnite');
    await page.selectOption('#detect-finish', 'fold');
    await findKills();
    const log = (await page.textContent('[data-testid="detect-log"]')) ?? '';
    expect(log.split('\n')[0]).toBe('scanning hud_fortnite_popup.mp4 with the Fortnite POV detector (fold finish handling)...');
    expect(log).toMatch(/^found \d+ kills?: /m);
    expect(await page.textContent('[data-testid="detect-outcome"]')).toMatch(/^Found \d+ kill moment\(s\)\.$/);

    // The found moments sit on the clip's marks with kind, confidence and the HUD text read.
    const detected = page.locator('[data-testid="mark-detected"]');
    await expect.poll(() => detected.count()).toBeGreaterThanOrEqual(2);
    for (const text of await detected.allTextContents()) expect(text).toMatch(/^(elim|knock|multi) \d+% “.+”$/);
    const kills = (await page.locator('[data-testid="mark"]').evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.kill))));
    for (const k of kills) expect(truth.some((t) => Math.abs(t - k) < 1)).toBe(true);
    await page.screenshot({ path: join(SHOTS_DIR, 'kills-found.png') });

    // Review centre: all moments, the first rejected with X and a reason, the next confirmed with C.
    await page.selectOption('#review-filter', 'all');
    const items = page.locator('[data-testid="review-item"]');
    await expect.poll(() => items.count()).toBe(kills.length);
    const ids = await items.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.segment as string));
    await items.first().locator('.review-name').click();
    await page.keyboard.press('x');
    await page.fill('[data-testid="dialog-input"]', 'teammate knock');
    await page.keyboard.press('Enter');
    await expect.poll(() => statusOf(ids[0])).toBe('Rejected');
    expect(await items.first().locator('[data-testid="review-reason"]').textContent()).toBe('teammate knock');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('c');
    await expect.poll(() => page.locator('.review-item.selected').getAttribute('data-segment')).toBe(ids[1]);
    expect(await statusOf(ids[1])).toBe('Available');
    // The filter of moments needing a decision holds the rejected one only.
    await page.selectOption('#review-filter', 'needs decision');
    await expect.poll(() => items.count()).toBe(1);
    expect(await items.first().getAttribute('data-segment')).toBe(ids[0]);
    await page.screenshot({ path: join(SHOTS_DIR, 'kills-review.png') });

    // A second detection keeps the user's decision.
    await findKills();
    await page.selectOption('#review-filter', 'all');
    await expect.poll(() => statusOf(ids[0])).toBe('Rejected');

    // Scout all: one row per clip with its candidates, then the worthiness ranking.
    await page.click('#scout-all');
    await page.locator('[data-testid="detect-status"][data-status="done"]').waitFor({ timeout: JOB_TIMEOUT_MS });
    expect(await page.locator('[data-testid="scout-clip"]').allTextContents()).toEqual([
      expect.stringMatching(/^hud_fortnite_popup\.mp4 — \d+ candidate\(s\), \d+ held for review$/),
    ]);
    expect(await page.textContent('[data-testid="detect-outcome"]')).toMatch(/^Scout finished\. .* \d+ candidate\(s\) found\.$/);
    const rank = page.locator('[data-testid="worthiness-row"]');
    await expect.poll(() => rank.count()).toBe(1);
    expect(await rank.first().getAttribute('data-clip')).toBe(clipId);
    expect(await rank.first().textContent()).toMatch(/^hud_fortnite_popup\.mp4\d+%/);
    expect(await statusOf(ids[0])).toBe('Rejected');
    await page.screenshot({ path: join(SHOTS_DIR, 'kills-scout.png') });
    expect(consoleErrors).toEqual([]);
  });
});
