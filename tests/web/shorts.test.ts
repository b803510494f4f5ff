import { describe, expect, test } from 'vitest';
import { batchStates, itemErrorText, markedKills, shortsBlocker, shortsRequest } from '../../web/src/logic/shorts';
import type { ClipEntry, TrayItem } from '../../web/src/types';

const clip = (id: string, kills: Array<number | null>): ClipEntry => ({
  id,
  name: `${id}.mp4`,
  path: `/clips/${id}.mp4`,
  duration: 60,
  segments: kills.map((kill) => ({ start: 0, kill, end: 10 })),
  used_in: [],
  candidates: [],
  workflow_status: 'Available',
});
const tray = (id: string, kill: number | null): TrayItem => ({ uid: `u${id}${kill}`, id, name: `${id}.mp4`, start: 0, end: 9, kill });

describe('shorts picks', () => {
  test('library kills in time order, the timeline adds only what the library lacks', () => {
    const picks = markedKills([clip('a', [12.5, 3, null]), clip('b', [])], [tray('a', 3.0001), tray('b', 7), tray('c', null)]);
    expect(picks.map((p) => [p.id, p.kill, p.fromLibrary, p.onTimeline])).toEqual([
      ['a', 3, true, true], // the same kill to the millisecond
      ['a', 12.5, true, false],
      ['b', 7, false, true],
    ]);
  });

  test('one pick is one short, more are a batch; the limit is 24', () => {
    const picks = markedKills([clip('a', [1, 2])], []);
    const o = { game: 'fortnite', layout: 'game', hook: '  NO WAY ', pre: 1, post: 2 };
    expect(shortsRequest([], o)).toBeNull();
    expect(shortsRequest(picks.slice(0, 1), o)).toEqual({
      kind: 'single',
      body: { id: 'a', kill: 1, hook: 'NO WAY', game: 'fortnite', layout: 'game', pre: 1, post: 2 },
    });
    expect(shortsRequest(picks, o)?.body).toMatchObject({ items: [{ id: 'a', kill: 1 }, { id: 'a', kill: 2 }], hook: 'NO WAY' });
    expect(shortsBlocker(0)).toMatch(/Pick/);
    expect(shortsBlocker(24)).toBeNull();
    expect(shortsBlocker(25)).toBe('At most 24 kills at a time: 25 are picked.');
  });

  test("each short's state comes from the batch log", () => {
    const log = [
      '[1/4] trimming a.mp4 around the marked kill...',
      '[1/4] done -> /d/a_short.mp4',
      '[2/4] trimming b.mp4 around the marked kill...',
      '[2/4] skipped: the kill at 50.00s lies outside the clip (4.00s long)',
      '[3/4] x: source file missing',
      '[4/4] trimming a.mp4 around the marked kill...',
      '[9/9] done -> elsewhere',
    ];
    expect(batchStates(log, 4)).toEqual(['done', 'skipped', 'skipped', 'making']);
    expect(batchStates([...log, '[4/4] stopped: the short was not finished.'], 4)[3]).toBe('stopped');
    expect(batchStates([], 2)).toEqual(['waiting', 'waiting']);
  });

  test('an item error reads without its kind', () => {
    expect(itemErrorText('SkipShort: could not read /c/a.mp4')).toBe('could not read /c/a.mp4');
    expect(itemErrorText('Error: trim failed:\nError: x')).toBe('trim failed:\nError: x');
    expect(itemErrorText('abc123: source file missing')).toBe('abc123: source file missing');
  });
});
