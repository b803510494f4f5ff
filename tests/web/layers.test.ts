// Layer timing on the montage clock: what a drag on the layer track makes of a layer.
import { describe, expect, test } from 'vitest';
import { layersPastEnd, trackSpan } from '../../web/src/logic/layers';
import { emptyLayers } from '../../web/src/types';
import { barGeometry, MIN_DRAG_LENGTH, moveLayer, nearestSnap, newEffect, newTextLayer, snapPoints, trimLayer, type Clock } from '../../web/src/logic/layers';
import { beatMarks, estimateTimeline } from '../../web/src/logic/timeline';

const clock = (total: number, snaps: number[] = [], tolerance = 0.1): Clock => ({ total, snaps, tolerance });

describe('moving a layer', () => {
  const cases: Array<[string, number, number, Clock, number]> = [
    ['free move', 2, 3.37, clock(10), 3.37],
    ['clamped to the montage start', 2, -1.5, clock(10), 0],
    ['clamped so it ends at the montage end', 2, 9.2, clock(10), 8],
    ['longer than the montage: starts at 0', 12, 3, clock(10), 0],
    ['start edge snaps to a cut', 2, 4.06, clock(10, [4]), 4],
    ['end edge snaps to a beat', 2, 2.94, clock(10, [5]), 3],
    ['the closer edge wins', 2, 4.03, clock(10, [4, 6.1]), 4],
    ['the closer edge wins, the other way', 2, 4.09, clock(10, [4, 6.1]), 4.1],
    ['a snap outside the tolerance is ignored', 2, 4.2, clock(10, [4]), 4.2],
    ['a snap that would push past the end is clamped', 2, 8.95, clock(10, [9]), 8],
    ['no montage yet: up to 600 s', 2, 700, clock(0), 598],
  ];
  test.each(cases)('%s', (_name, length, to, c, want) => expect(moveLayer(length, to, c)).toBeCloseTo(want, 6));
});

describe('trimming a layer', () => {
  const layer = { start: 2, duration: 3 }; // 2..5
  const cases: Array<[string, 'start' | 'end', number, Clock, number, { start: number; duration: number }]> = [
    ['start earlier keeps the end', 'start', 1, clock(10), 60, { start: 1, duration: 4 }],
    ['start before 0', 'start', -3, clock(10), 60, { start: 0, duration: 5 }],
    ['start past the end leaves the minimum', 'start', 7, clock(10), 60, { start: 5 - MIN_DRAG_LENGTH, duration: MIN_DRAG_LENGTH }],
    ['start limited by the kind\'s longest length', 'start', 0, clock(10), 2, { start: 3, duration: 2 }],
    ['end later', 'end', 6.5, clock(10), 60, { start: 2, duration: 4.5 }],
    ['end past the montage end', 'end', 14, clock(10), 60, { start: 2, duration: 8 }],
    ['end before the start leaves the minimum', 'end', 1, clock(10), 60, { start: 2, duration: MIN_DRAG_LENGTH }],
    ['end limited by the kind\'s longest length', 'end', 9, clock(10), 0.5, { start: 2, duration: 0.5 }],
    ['end snaps to a kill', 'end', 6.93, clock(10, [7]), 60, { start: 2, duration: 5 }],
    ['start snaps to the montage start', 'start', 0.06, clock(10, [0]), 60, { start: 0, duration: 5 }],
  ];
  test.each(cases)('%s', (_name, edge, to, c, max, want) => {
    const got = trimLayer(layer, edge, to, c, max);
    expect(got.start).toBeCloseTo(want.start, 6);
    expect(got.duration).toBeCloseTo(want.duration, 6);
  });
});

describe('the montage clock', () => {
  test('snap points are the ends, every cut, every kill and every beat', () => {
    const est = estimateTimeline([{ start: 0, kill: 1, end: 2 }, { start: 5, kill: 6, end: 7 }], 0.5);
    const points = snapPoints(est, beatMarks(est.firstKill!, 0.5, est.total));
    expect(points[0]).toBe(0);
    expect(points[points.length - 1]).toBe(est.total);
    for (const s of est.segments) {
      expect(points).toContain(s.at);
      expect(points).toContain(s.killAt);
    }
    expect(points).toEqual([...new Set(points)].sort((a, b) => a - b));
    expect(nearestSnap(1.46, points, 0.1)).toBe(1.5);
    expect(nearestSnap(1.2, [1, 1.3], 0.5)).toBe(1.3);
    expect(nearestSnap(3, [1], 0.5)).toBeNull();
  });

  test('new layers fit inside the montage', () => {
    expect(newTextLayer(9.5, 10)).toMatchObject({ start: 8, duration: 2 });
    expect(newTextLayer(1, 1.5)).toMatchObject({ start: 0, duration: 1.5 });
    expect(newEffect('flash', 3, 10)).toMatchObject({ effect: 'flash', start: 3, duration: 0.18 });
    expect(newEffect('sparkle', 3, 10).effect).toBe('flash');
    expect(newTextLayer(1, 10).id).toMatch(/^[0-9a-f]{12}$/);
  });

  test('bars on the track', () => {
    expect(barGeometry(2, 3, 10, 500)).toEqual({ left: 100, width: 150 });
    // A layer past the end shows to the end only; a tiny one stays grabbable.
    expect(barGeometry(8, 5, 10, 500)).toEqual({ left: 400, width: 100 });
    expect(barGeometry(1, 0.01, 10, 500).width).toBe(4);
    expect(barGeometry(1, 1, 0, 500)).toEqual({ left: 0, width: 0 });
  });
});

describe('the track', () => {
  const layers = emptyLayers();
  layers.text.push({ ...newTextLayer(0, 20), start: 12, duration: 2 });
  layers.effect.push({ ...newEffect('flash', 1, 20), start: 9.5, duration: 1 });
  test.each([
    ['the montage when every layer fits', 20, 20, 0],
    ['widened to a layer past the end', 10, 14, 1],
    ['a layer ending past the end but starting before it is kept', 10.4, 14, 1],
    ['no montage yet: room for every layer', 0, 14, 0],
  ])('%s', (_name, total, span, past) => {
    expect(trackSpan(total, layers)).toBe(span);
    expect(layersPastEnd(total, layers)).toBe(past);
  });
  test('an empty track shows 10 s before there is a montage', () => expect(trackSpan(0, emptyLayers())).toBe(10));
});
