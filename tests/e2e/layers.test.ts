// The inspector and the layer track in headless Chromium against the real service: a timeline
// clip gets a warm adjustment and a caption, a text layer, an imported picture and a sticker are added and moved on the
// montage clock, everything survives a reload of the project, and the render draws it: the render
// log names the clip treatment and the finishing pass's layer stages, and Tesseract reads the
// caption and the text layer on a frame pulled from the rendered file inside the layer's window,
// where the sticker's box and the imported picture show in their colours.
// Screenshots go to build/e2e-shots; any console error fails the test that caused it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { fixture, openEditor, renderEnd, Service, SHOTS_DIR, SOURCE_ROOT } from './service';

const RENDER_TIMEOUT_MS = 240_000;

interface ProjectAnswer {
  data: {
    tray: Array<Record<string, unknown>>;
    layers: Record<string, Array<Record<string, unknown>>>;
  };
}

describe('inspector and layers', () => {
  const service = new Service();
  let browser: Browser;
  let page: Page;
  const consoleErrors: string[] = [];
  const clip = fixture('gameplay_1080p30'); // 4 s at 30 fps, a shot at 3.1 s
  let clipId = '';
  const greenPng = join(service.root, 'green square.png');

  const shot = (name: string) => page.screenshot({ path: join(SHOTS_DIR, `${name}.png`) });
  const post = async (path: string, body: unknown) => {
    const res = await fetch(`${service.url}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    expect(res.ok, `${path}: ${await res.clone().text()}`).toBe(true);
    return res.json() as Promise<Record<string, unknown>>;
  };
  const savedProject = async (): Promise<ProjectAnswer> => (await fetch(`${service.url}/api/project`)).json() as Promise<ProjectAnswer>;
  // What the autosave has written so far.
  const savedTray = async () => (await savedProject()).data.tray[0];
  const savedLayers = async () => (await savedProject()).data.layers ?? {};
  const field = (name: string) => page.locator(`[data-testid="inspector"] [data-field="${name}"]`);
  const setField = async (name: string, value: string) => {
    const el = field(name);
    if ((await el.evaluate((e) => e.tagName)) === 'SELECT') await el.selectOption(value);
    else {
      await el.fill(value);
      await el.press('Enter');
      await el.blur();
    }
  };

  beforeAll(async () => {
    mkdirSync(SHOTS_DIR, { recursive: true });
    // The style's song comes from the stand-in fetcher (no network here).
    await service.start({
      RVN_YTDLP: join(SOURCE_ROOT, 'tests/e2e/stubs/yt-dlp'),
      E2E_SONG: fixture('song_100bpm_mp3').media,
    });
    const added = (await post('/api/clips/add', { path: clip.media })) as { clip: { id: string } };
    clipId = added.clip.id;
    // An imported picture: a plain green square.
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x00FF00:s=64x64', '-frames:v', '1', greenPng]);
    await post('/api/media/add', { path: greenPng });
    await post(`/api/clips/${clipId}/segments`, { segments: [{ start: 0.5, kill: 3.1, end: 3.9 }] });
    // A project with the marked kill on its timeline, as the viewer would have made it.
    await post('/api/project', {
      name: 'Layers',
      data: { tray: [{ uid: 'k1', id: clipId, name: basename(clip.media), start: 0.5, end: 3.9, kill: 3.1 }], style: 'CLEAN', name: 'layered cut' },
    });

    ({ browser, page } = await openEditor(service.url, consoleErrors, { timeoutMs: 60_000 }));
    await page.locator('[data-testid="beat-grid"][data-song]').waitFor({ timeout: 90_000 });
  });

  afterEach(() => {
    const errors = consoleErrors.splice(0);
    expect(errors, 'console errors').toEqual([]);
  });

  afterAll(async () => {
    await browser?.close();
    await service.stop();
  });

  test('the inspector treats the selected clip within the allowed ranges', async () => {
    await page.locator('[data-testid="timeline-item"]').click();
    await page.locator('#inspector-panel:not([hidden])').waitFor();
    await setField('adjustment.preset', 'warm');
    // Out of range: shown clamped at once.
    await setField('adjustment.strength', '3');
    await expect.poll(() => field('adjustment.strength').inputValue()).toBe('1');
    await setField('adjustment.strength', '0.8');
    await setField('caption.text', '  TOPFRAG   ');
    await setField('caption.style', 'impact');
    await setField('canvas.mode', 'blur');
    await field('canvas.intensity').waitFor();
    await setField('canvas.scale', '0.2');
    await expect.poll(() => field('canvas.scale').inputValue()).toBe('0.5');
    // The blur is taken back: the clip keeps the adjustment and the caption only.
    await setField('canvas.mode', 'none');
    expect(await field('canvas.scale').isHidden()).toBe(true);
    await setField('vol', '1.4');
    await page.locator('[data-testid="card-treatment"]', { hasText: 'warm 80% · caption · vol 140%' }).waitFor();
    await expect.poll(savedTray, { timeout: 10_000 }).toMatchObject({
      adjustment: { preset: 'warm', strength: 0.8 }, caption: { text: 'TOPFRAG', style: 'impact', position: 'bottom', animation: 'fade' }, vol: 1.4,
    });
    expect((await savedTray()).canvas).toBeUndefined();
    await shot('inspector-clip');
  });

  test('layers are added, moved and trimmed on the montage clock and edited in the inspector', async () => {
    await page.click('[data-testid="add-text-layer"]');
    await setField('text', 'ROYALE');
    await setField('size', '500');
    await expect.poll(() => field('size').inputValue()).toBe('240');
    await setField('size', '110');
    await setField('y', '28');
    await setField('start', '0.2');
    await setField('duration', '1.6');
    // Two keyframes holding the layer's values; one moved past the frame's edge is kept at 100 %.
    const keyframes = page.locator('[data-testid="inspector"] [data-testid="keyframe"]');
    await page.click('[data-testid="add-keyframe"]');
    await page.click('[data-testid="add-keyframe"]');
    await expect.poll(() => keyframes.count()).toBe(2);
    const kfX = page.locator('[data-keyframe="1.x"]');
    await kfX.fill('130');
    await kfX.press('Enter');
    await expect.poll(() => page.locator('[data-keyframe="1.x"]').inputValue()).toBe('100');
    await expect.poll(async () => (await savedLayers()).text?.[0]?.keyframes, { timeout: 10_000 }).toEqual([
      { t: 0, x: 50, y: 28, size: 110, opacity: 1 },
      { t: 0.4, x: 100, y: 28, size: 110, opacity: 1 },
    ]);
    await shot('layer-keyframes');
    // Taken away again: the text stays in place for the render below.
    await keyframes.nth(1).locator('button').click();
    await keyframes.nth(0).locator('button').click();
    await expect.poll(() => keyframes.count()).toBe(0);
    // The imported picture in the bottom-left corner, 10 % of the frame wide, from 0.5 s to 2 s.
    await page.locator('[data-testid="add-picture"]').selectOption({ label: 'green square.png' });
    await page.locator('[data-testid="inspector"] h3', { hasText: 'green square.png' }).waitFor();
    await setField('x', '0');
    await setField('y', '100');
    await setField('width', '10');
    await setField('start', '0.5');
    await setField('duration', '1.5');
    await page.locator('[data-testid="add-sticker"]').selectOption('crown');
    await page.locator('[data-testid="inspector"] h3', { hasText: 'Crown' }).waitFor();

    const bars = page.locator('[data-testid="layer-bar"]');
    await expect.poll(() => bars.count()).toBe(3);
    const sticker = page.locator('[data-testid="layer-bar"][data-kind="image"]', { hasText: 'Crown' });
    const text = page.locator('[data-testid="layer-bar"][data-kind="text"]');
    expect(await text.getAttribute('data-start')).toBe('0.200');

    // Dragged far past the end: the sticker stops with its end on the montage's end.
    const box = (await sticker.boundingBox())!;
    const track = (await sticker.locator('xpath=..').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width + 300, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    // The montage's length as the timeline states it ("≈ 3.0 s · 1 item(s) ...").
    const summary = (await page.textContent('[data-testid="timeline-summary"]')) ?? '';
    const total = Number(summary.match(/≈ ([\d.]+) s/)?.[1]);
    expect(total, summary).toBeGreaterThan(2);
    const stickerEnd = async () => Number(await sticker.getAttribute('data-start')) + Number(await sticker.getAttribute('data-duration'));
    await expect.poll(async () => Math.abs((await stickerEnd()) - total)).toBeLessThan(0.051);
    const end = await stickerEnd();
    // Its start edge dragged before 0: the sticker begins at 0 and keeps its end.
    const after = (await sticker.boundingBox())!;
    await page.mouse.move(after.x + 2, after.y + after.height / 2);
    await page.mouse.down();
    await page.mouse.move(track.x - 200, after.y + after.height / 2, { steps: 5 });
    await page.mouse.up();
    await expect.poll(() => sticker.getAttribute('data-start')).toBe('0.000');
    expect(Number(await sticker.getAttribute('data-duration'))).toBeCloseTo(end, 3);
    // The text layer nudged with the keyboard, then taken back with Ctrl+Z.
    await text.focus();
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => text.getAttribute('data-start')).toBe('0.300');
    await page.keyboard.press('Control+z');
    await expect.poll(() => page.locator('[data-testid="layer-bar"][data-kind="text"]').getAttribute('data-start')).toBe('0.200');

    await expect.poll(savedLayers, { timeout: 10_000 }).toMatchObject({
      text: [expect.objectContaining({ text: 'ROYALE', size: 110, y: 28, start: 0.2, duration: 1.6 })],
      image: [
        expect.objectContaining({ name: 'green square.png', path: expect.stringMatching(/^\/media\/\w+_green square\.png$/), stickerKey: '', x: 0, y: 100, width: 10, start: 0.5, duration: 1.5 }),
        expect.objectContaining({ stickerKey: 'crown', name: 'Crown', path: '', start: 0, duration: end }),
      ],
    });
    expect((await savedLayers()).text[0].keyframes).toBeUndefined();
    await page.locator('[data-testid="save-state"]', { hasText: 'Saved' }).waitFor();
    await shot('layer-track');
  });

  test('a reload brings the treatment and the layers back', async () => {
    await page.reload();
    await page.waitForSelector('body.ready');
    await page.locator('[data-testid="card-treatment"]', { hasText: 'warm 80%' }).waitFor();
    await page.locator('[data-testid="layer-bar"][data-kind="text"]', { hasText: 'ROYALE' }).waitFor();
    await page.locator('[data-testid="layer-bar"][data-kind="image"]', { hasText: 'Crown' }).click();
    await page.locator('[data-testid="inspector"] h3', { hasText: 'Crown' }).waitFor();
    expect(await field('start').inputValue()).toBe('0');
    await page.locator('[data-testid="timeline-item"]').click();
    expect(await field('caption.text').inputValue()).toBe('TOPFRAG');
    expect(await field('adjustment.preset').inputValue()).toBe('warm');
  });

  test('the render draws the caption, the text layer, the imported picture and the sticker', async () => {
    await page.click('#tab-render');
    await page.click('#start-render');
    const log = await renderEnd(page, RENDER_TIMEOUT_MS);
    expect(await page.getAttribute('[data-testid="job-status"]', 'data-status'), log).toBe('done');
    expect(log).toContain(`clip treatment (adjustment, caption) of ${basename(clip.media)}`);
    expect(log).toContain('added 1 imported picture layer(s) and 1 built-in sticker layer(s)');
    expect(log).toContain('added 1 timeline text layer(s)');
    await shot('layers-render');

    const out = join(service.root, 'desktop', 'montages');
    const file = join(out, readdirSync(out).find((f) => f.startsWith('layered_cut'))!);
    expect(await page.textContent('[data-testid="saved-to"]')).toContain(basename(file));
    // A frame inside the text layer's window (0.2 s .. 1.8 s), kept beside the screenshots; each
    // text is read in the band it is drawn in (the text layer centred at 28 % of the height, the
    // bottom caption at 72 %), its white letters made black on white for Tesseract.
    const frame = join(SHOTS_DIR, 'layers-frame.png');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', '1.0', '-i', file, '-frames:v', '1', frame]);
    const read = (centre: number) => {
      const band = join(service.root, `band${centre}.png`);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', frame, '-vf',
        `crop=iw:ih*0.2:0:ih*${(centre - 0.1).toFixed(2)},format=gray,lut=y='if(gt(val,200),0,255)'`, band]);
      return execFileSync('tesseract', [band, '-', '--psm', '7'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).toUpperCase();
    };
    expect(read(0.28)).toContain('ROYALE');
    expect(read(0.72)).toContain('TOPFRAG');

    // The crown sticker (x 85 %, y 15 %, 24 % wide, 22 % high): its accent frame and dark inside.
    const pixel = (x: number, y: number) =>
      [...execFileSync('ffmpeg', ['-v', 'error', '-i', frame, '-vf', `crop=1:1:${x}:${y}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'])];
    const [bw, bh] = [1920 * 0.24, 1080 * 0.22];
    const [bx, by] = [(1920 - bw) * 0.85, (1080 - bh) * 0.15];
    const near = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]) < 40);
    const frameEdge = pixel(Math.round(bx + 8), Math.round(by + bh / 2));
    const inside = pixel(Math.round(bx + 0.1 * bw), Math.round(by + 0.85 * bh));
    expect(near(frameEdge, [0xf6, 0xd3, 0x6b]), `sticker frame ${frameEdge}`).toBe(true);
    expect(near(inside, [0x24, 0x19, 0x00]), `sticker inside ${inside}`).toBe(true);
    // The green picture fills its 192-pixel box in the bottom-left corner.
    const green = pixel(96, 1080 - 96);
    expect(near(green, [0, 255, 0]), `picture ${green}`).toBe(true);
  });
});
