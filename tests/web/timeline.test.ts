import { describe, expect, test } from 'vitest';
import { beatMarks, estimateTimeline, quantise, timeToX } from '../../web/src/logic/timeline';
import { moveItem } from '../../web/src/panels/timeline';
import type { TrayItem } from '../../web/src/types';

describe('length estimate', () => {
  test('whole beats, ties to even', () => {
    expect(quantise(1.25, 0.5)).toBe(1.0); // 2.5 beats -> 2
    expect(quantise(1.75, 0.5)).toBe(2.0); // 3.5 beats -> 4
    expect(quantise(0.1, 0.5)).toBe(0.5); // at least one beat
    expect(quantise(0.6, 0.5, 2)).toBe(1.0); // body pieces: at least two
  });

  const cases = [
    {
      name: 'kill clip cut to whole beats around the kill',
      items: [{ start: 10, kill: 12, end: 13.1 }],
      bdur: 0.5,
      lengths: [2 + 1],
      kills: [2],
    },
    {
      name: 'kill near the file start leaves a shorter window',
      items: [{ start: 0, kill: 0.4, end: 1.4 }],
      bdur: 0.5,
      lengths: [0.4 + 1.0],
      kills: [0.4],
    },
    {
      name: 'body piece then kill: the drop is on the kill, not at 0',
      items: [{ start: 0, kill: null, end: 1.3 }, { start: 5, kill: 6, end: 7 }],
      bdur: 0.5,
      lengths: [1.5, 2.0],
      kills: [null, 2.5],
    },
    {
      name: 'without a beat grid the windows count as they are',
      items: [{ start: 1, kill: 2, end: 4 }, { start: 0, kill: null, end: 0.7 }],
      bdur: null,
      lengths: [3, 0.7],
      kills: [1, null],
    },
  ];
  test.each(cases)('$name', ({ items, bdur, lengths, kills }) => {
    const est = estimateTimeline(items, bdur);
    expect(est.segments.map((s) => s.length)).toEqual(lengths.map((l) => expect.closeTo(l, 9)));
    expect(est.segments.map((s) => (s.killAt === null ? null : expect.closeTo(s.killAt, 9)))).toEqual(kills);
    expect(est.total).toBeCloseTo(lengths.reduce((a, b) => a + b, 0), 9);
    expect(est.firstKill).toEqual(kills.find((k) => k !== null) ?? null);
  });
});

describe('beat grid drawing', () => {
  test('beats repeat both ways from the drop on the first kill', () => {
    const marks = beatMarks(2.5, 0.5, 4);
    expect(marks.map((m) => m.t)).toEqual([0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4]);
    expect(marks.filter((m) => m.drop).map((m) => m.t)).toEqual([2.5]);
    // Bars every fourth beat counted from the drop, before it too.
    expect(marks.filter((m) => m.bar).map((m) => m.t)).toEqual([0.5, 2.5]);
  });

  test('an anchor off the grid start gives no beat before 0 or after the end', () => {
    const marks = beatMarks(1.1, 0.469, 3);
    expect(marks[0].t).toBeCloseTo(1.1 - 2 * 0.469, 9);
    expect(marks.every((m) => m.t >= 0 && m.t <= 3)).toBe(true);
  });

  test('nothing to draw without a beat length or a length', () => {
    expect(beatMarks(1, 0, 10)).toEqual([]);
    expect(beatMarks(1, 0.5, 0)).toEqual([]);
  });

  test('times map onto the track and are clamped to it', () => {
    expect(timeToX(2.5, 10, 800)).toBe(200);
    expect(timeToX(12, 10, 800)).toBe(800);
    expect(timeToX(-1, 10, 800)).toBe(0);
    expect(timeToX(1, 0, 800)).toBe(0);
  });
});

describe('reordering', () => {
  const item = (uid: string): TrayItem => ({ uid, id: 'c', name: uid, start: 0, end: 1, kill: 0.5 });
  const tray = ['a', 'b', 'c', 'd'].map(item);
  const order = (t: TrayItem[]) => t.map((i) => i.uid).join('');
  const cases = [
    { uid: 'd', target: 'a', after: false, result: 'dabc' },
    { uid: 'a', target: 'd', after: true, result: 'bcda' },
    { uid: 'a', target: 'c', after: false, result: 'bacd' },
    { uid: 'b', target: 'b', after: true, result: 'abcd' },
    { uid: 'x', target: 'a', after: false, result: 'abcd' },
  ];
  test.each(cases)('$uid onto $target (after: $after)', ({ uid, target, after, result }) => {
    expect(order(moveItem(tray, uid, target, after))).toBe(result);
  });
});
