// The Draft and Titles tabs in headless Chromium against the real service: a Pristine Auto draft
// from every candidate shows its pieces with roles and beat pacing and the uncertain moment left
// out with its reason; one click puts it onto the timeline; a title with a credit line, the kill
// counter and a dragged outro message are set and rendered, and the title and the counter are
// found in the rendered file by OCR of frames pulled with ffmpeg. Any console error fails the test.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fixture, openEditor, renderEnd, Service, SHOTS_DIR, SOURCE_ROOT } from './service';

const RENDER_TIMEOUT_MS = 200_000;
const TITLE = 'VICTORY';

describe('pristine draft, titles and outro', () => {
  const service = new Service();
  let browser: Browser;
  let page: Page;
  const consoleErrors: string[] = [];
  const clipA = fixture('gameplay_1080p30'); // 4 s
  const clipB = fixture('gameplay_1080p60'); // 8 s
  const ids: Record<string, string> = {};

  const post = async (path: string, body: unknown) => {
    const res = await fetch(`${service.url}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    expect(res.ok, `${path}: ${await res.clone().text()}`).toBe(true);
    return res.json() as Promise<Record<string, unknown>>;
  };
  const shot = (name: string) => page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });

  // Text tesseract reads in frames of `file` cropped to `crop` (ffmpeg crop=w:h:x:y), at `fps`
  // from `from` for `span` seconds (a negative `from` counts from the end). The burned-in text is white or the counter's gold over a busy
  // gameplay picture: those pixels become black ink on white paper, everything else paper.
  const INK = 'if(gt(min(min(r(X\\,Y)\\,g(X\\,Y))\\,b(X\\,Y))\\,215)+gt(r(X\\,Y)\\,170)*gt(g(X\\,Y)\\,140)*lt(b(X\\,Y)\\,100)\\,0\\,255)';
  function ocrFrames(file: string, crop: string, from: number, span: number, fps: number): string[] {
    const dir = join(service.root, `ocr-${crop.replace(/:/g, '_')}`);
    mkdirSync(dir, { recursive: true });
    execFileSync('ffmpeg', ['-v', 'error', from < 0 ? '-sseof' : '-ss', String(from), '-t', String(span), '-i', file,
      '-vf', `fps=${fps},crop=${crop},format=rgb24,geq=r='${INK}':g='${INK}':b='${INK}',format=gray`, join(dir, 'f%03d.png')]);
    return readdirSync(dir).sort().map((f) =>
      execFileSync('tesseract', [join(dir, f), '-', '--psm', '11'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim());
  }

  beforeAll(async () => {
    mkdirSync(SHOTS_DIR, { recursive: true });
    await service.start({
      RVN_SEED_PLAYER_DB: '/nonexistent/seed.json',
      RVN_YTDLP: join(SOURCE_ROOT, 'tests/e2e/stubs/yt-dlp'),
      E2E_SONG: fixture('song_100bpm_mp3').media,
    });
    // Two clips with marked multi-kills (confident and worth a montage) and one plain elim
    // without a worthiness record, which the scout draft must leave out with its reason.
    for (const [key, f] of [['a', clipA], ['b', clipB]] as const) {
      ids[key] = ((await post('/api/clips/add', { path: f.media })).clip as { id: string }).id;
    }
    await post(`/api/clips/${ids.a}/segments`, { segments: [{ start: 0, kill: 2, end: 4, kind: 'multi' }] });
    await post(`/api/clips/${ids.b}/segments`, {
      segments: [{ start: 1, kill: 3, end: 6, kind: 'multi' }, { start: 5, kill: 7, end: 8, kind: 'elim' }],
    });

    ({ browser, page } = await openEditor(service.url, consoleErrors));
  });

  afterAll(async () => {
    await browser?.close();
    await service.stop();
  });

  test('draft onto the timeline, title, counter and outro, render and read them back', async () => {
    // An empty timeline cannot be drafted from; every candidate can.
    await page.click('#tab-draft');
    expect(await page.isDisabled('#draft-build')).toBe(true);
    await page.selectOption('#draft-mode', 'scout');
    await page.selectOption('#draft-style', 'PRISTINE');
    await page.click('#draft-build');
    const drafted = page.locator('[data-testid="draft-clip"]');
    await expect.poll(() => drafted.count()).toBe(2);
    expect(await drafted.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.role))).toEqual(['opener', 'hero']);
    for (const p of await page.locator('[data-testid="draft-pacing"]').allTextContents()) expect(p).toMatch(/^\d+ \+ \d+ beats of \d\.\d\d s$/);
    const left = page.locator('[data-testid="draft-excluded-item"]');
    expect(await left.count()).toBe(1);
    expect(await left.getAttribute('data-status')).toBe('Needs Review');
    expect(await left.locator('[data-testid="draft-reason"]').textContent()).toBe(
      'Scout found a possible kill, but not enough evidence of a montage-worthy moment.');
    expect(await page.textContent('[data-testid="draft-promise"]')).toBe('Pristine Auto only used confirmed kill moments; uncertain material stayed visible for review.');
    await shot('draft');

    await page.click('#draft-apply');
    const cards = page.locator('[data-testid="timeline-item"]');
    await expect.poll(() => cards.count()).toBe(2);
    await page.locator('[data-testid="draft-notice"]', { hasText: 'The draft is on the timeline: 2 piece(s) in the PRISTINE style.' }).waitFor();
    // One step: undo takes the draft back off, redo puts it on again.
    await page.click('#undo');
    await expect.poll(() => cards.count()).toBe(0);
    await page.click('#redo');
    await expect.poll(() => cards.count()).toBe(2);
    // From the timeline, the draft keeps the order and the windows it was given.
    await page.selectOption('#draft-mode', 'selected');
    await page.click('#draft-build');
    await page.locator('[data-testid="draft-promise"]', { hasText: 'kept the supplied clip order' }).waitFor();
    expect(await drafted.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.role))).toEqual(['opener', 'hero']);
    expect(await left.count()).toBe(0);

    // Title with its credit line and the counter; the preview draws them on the opening frame.
    await page.click('#tab-titles');
    await page.check('#titles-on');
    await page.fill('#titles-text', TITLE.toLowerCase());
    await page.fill('#titles-credit', '@reelvane');
    await page.selectOption('#titles-style', 'clean');
    await page.fill('#titles-start', '0.2');
    await page.fill('#titles-dur', '2.6');
    await page.press('#titles-dur', 'Tab');
    await page.check('#titles-counter');
    expect(await page.textContent('[data-testid="preview-title"]')).toContain(TITLE);
    expect(await page.textContent('[data-testid="preview-credit"]')).toBe('@REELVANE');
    expect(await page.textContent('[data-testid="preview-counter"]')).toBe('ELIMS 1');
    expect(await page.textContent('[data-testid="titles-timing"]')).toMatch(/^Player card: 0\.2–2\.8 s of the montage/);
    await page.locator('[data-testid="title-preview"]').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid="title-preview"] video') as HTMLVideoElement | null;
      return !!v && v.readyState >= 2 && !v.seeking && v.videoWidth > 0;
    });
    // The compositor shows a sought frame a moment after the element reports it.
    await page.waitForTimeout(700);
    await shot('titles-preview');

    // Outro: the message dragged to the lower left of the last frame.
    await page.check('#outro-on');
    await page.fill('#outro-text', 'GG WP');
    await page.fill('#outro-handle', '@reelvane');
    const frame = page.locator('[data-testid="outro-preview-layer"]');
    await frame.scrollIntoViewIfNeeded();
    const box = (await frame.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.82, box.y + box.height * 0.13);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 4 });
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.7, { steps: 4 });
    await page.mouse.up();
    expect(await page.textContent('[data-testid="outro-place"]')).toBe('Message centred at 30% across, 70% down. Drag it (or use the arrow keys) to move it.');
    // The keyboard nudges it: two steps right and a larger step up, then back.
    const place = () => page.textContent('[data-testid="outro-place"]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowUp');
    expect(await place()).toContain('centred at 32% across, 65% down');
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    expect(await place()).toContain('centred at 30% across, 70% down');
    await shot('titles');

    // Saved in the project with everything else.
    await page.locator('[data-testid="save-state"]', { hasText: /^Saved$/ }).waitFor();
    const saved = (await (await fetch(`${service.url}/api/project`)).json()) as { data: Record<string, unknown> };
    expect(saved.data).toMatchObject({
      style: 'PRISTINE', titleOn: true, title: TITLE.toLowerCase(), subtitle: '@reelvane', titleStyle: 'clean', titleStart: 0.2, titleDur: 2.6,
      counter: true, outro: true, outroText: 'GG WP', handle: '@reelvane', outroPlaced: true, outroX: 30, outroY: 70,
    });
    expect((saved.data.tray as Array<{ role?: string }>).map((i) => i.role)).toEqual(['opener', 'hero']);

    await page.click('#tab-render');
    await page.fill('#montage-name', 'draft montage');
    await page.click('#start-render');
    const log = await renderEnd(page, RENDER_TIMEOUT_MS);
    expect(await page.getAttribute('[data-testid="job-status"]', 'data-status'), log).toBe('done');
    // The new passes ran with what the page sent.
    expect(log).toMatch(/^ {2}animated intro title: clean\/default 0\.20-2\.80s \(\d+ events\)$/m);
    expect(log).toMatch(/^ {2}outro on final clip \d+\.\ds/m);
    await shot('draft-render');

    const result = (await page.getAttribute('[data-testid="result-video"]', 'src')) as string;
    const file = join(service.root, 'rendered.mp4');
    writeFileSync(file, Buffer.from(await (await fetch(`${service.url}${result}`)).arrayBuffer()));
    // The title and its credit line, in capitals, in the middle of the frame while it holds.
    const titleReads = ocrFrames(file, '1400:300:260:380', 1.0, 1.4, 2);
    expect(titleReads.some((t) => t.includes(TITLE) && t.includes('REELVANE')), JSON.stringify(titleReads)).toBe(true);
    // The counter in the top-right corner ticks from 1 to 2 over the two kills.
    const counterReads = ocrFrames(file, '520:170:1400:0', 0, 12, 1);
    const first = counterReads.indexOf('ELIMS 1');
    expect(first, JSON.stringify(counterReads)).toBeGreaterThanOrEqual(0);
    expect(counterReads.indexOf('ELIMS 2'), JSON.stringify(counterReads)).toBeGreaterThan(first);
    // The outro message where it was dragged (centred at 30% across, 70% down) and the handle
    // panel bottom left, over the last seconds.
    const messageReads = ocrFrames(file, '480:120:336:696', -2.5, 2.5, 2);
    expect(messageReads, JSON.stringify(messageReads)).toContain('GG WP');
    const handleReads = ocrFrames(file, '560:78:48:934', -2.5, 2.5, 2);
    expect(handleReads.some((t) => t.toUpperCase() === '@REELVANE'), JSON.stringify(handleReads)).toBe(true);
    expect(consoleErrors).toEqual([]);
  }, 480_000);
});
