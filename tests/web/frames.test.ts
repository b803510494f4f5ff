import { describe, expect, test } from 'vitest';
import {
  frameIndex,
  frameMiddle,
  guessFps,
  killTimeAt,
  lastFrame,
  segmentId,
  stepFrames,
  stepSeconds,
} from '../../web/src/logic/frames';
import { formatClock, roundHalfEven } from '../../web/src/logic/numbers';

describe('frame stepping', () => {
  test('a stored kill always shows the frame it was marked on', () => {
    // The kill is kept to the millisecond; reading it back must land in the same frame for every
    // frame of a minute at the usual rates (frame starts rounded to 3 decimals would not).
    for (const fps of [23.976, 24, 25, 29.97, 30, 50, 59.94, 60, 120, 144, 240]) {
      for (let k = 0; k < fps * 60; k++) {
        const kill = killTimeAt(frameMiddle(k, fps), fps);
        expect(frameIndex(kill, fps)).toBe(k);
      }
    }
  });

  {
    const cases = [
      { t: 0, n: 1, fps: 60, d: 8, frame: 1 },
      { t: 0, n: -1, fps: 60, d: 8, frame: 0 }, // never before the first frame
      { t: 7.99, n: 5, fps: 60, d: 8, frame: 479 }, // never past the last frame
      { t: 1.0, n: 1, fps: 30, d: 4, frame: 31 },
      { t: 1.0 / 30, n: -1, fps: 30, d: 4, frame: 0 }, // exactly on a frame start
    ];
    test.each(cases)('step $n frame(s) from $t s at $fps fps', ({ t, n, fps, d, frame }) => {
      expect(frameIndex(stepFrames(t, n, fps, d), fps)).toBe(frame);
    });
  }

  test('second steps land on frame middles and stay inside the clip', () => {
    expect(stepSeconds(frameMiddle(0, 60), 1, 60, 8)).toBeCloseTo(frameMiddle(60, 60), 9);
    expect(frameIndex(stepSeconds(7.5, 1, 60, 8), 60)).toBe(lastFrame(8, 60));
    expect(stepSeconds(0.5, -1, 60, 8)).toBeCloseTo(frameMiddle(0, 60), 9);
  });

  test('the last frame of a clip', () => {
    expect(lastFrame(8, 60)).toBe(479);
    expect(lastFrame(4.01, 30)).toBe(120);
    expect(lastFrame(0, 60)).toBe(0);
  });
});

describe('frame rate from presented frames', () => {
  const cases: Array<{ name: string; gaps: number[]; fps: number | null }> = [
    { name: '60 fps with two dropped frames', gaps: [...Array(20).fill(1 / 60), 2 / 60, 2 / 60], fps: 60 },
    { name: '29.97 fps', gaps: Array(12).fill(1001 / 30000), fps: 29.97 },
    { name: '30 fps with jitter', gaps: [0.0331, 0.0335, 0.0333, 0.0334, 0.0332, 0.0333], fps: 30 },
    { name: 'too few frames', gaps: [1 / 60, 1 / 60], fps: null },
    { name: 'only pauses and seeks', gaps: [0, 0.5, 2, -1, 0.3], fps: null },
  ];
  test.each(cases)('$name', ({ gaps, fps }) => {
    expect(guessFps(gaps)).toBe(fps);
  });
});

describe('segment ids and rounding', () => {
  // The ledger's examples: the page must name a moment exactly as the service does.
  const cases = [
    { kill: 12.34, id: 'abc:12.35' },
    { kill: 0.025, id: 'abc:0.00' },
    { kill: 0.075, id: 'abc:0.10' },
    { kill: 12.3001, id: 'abc:12.30' },
    { kill: 4.508, id: 'abc:4.50' },
  ];
  test.each(cases)('kill $kill', ({ kill, id }) => {
    expect(segmentId('abc', kill)).toBe(id);
  });

  test('halves go to the even neighbour', () => {
    expect([0.5, 1.5, 2.5, -1.5, 2.4, 2.6].map(roundHalfEven)).toEqual([0, 2, 2, -2, 2, 3]);
  });

  test('clock text carries into the next unit', () => {
    expect(formatClock(59.9996)).toBe('1:00.000');
    expect(formatClock(3725.25, 2)).toBe('1:02:05.25');
    expect(formatClock(-3)).toBe('0:00.000');
    expect(formatClock(4.5, 0)).toBe('0:05');
  });
});
