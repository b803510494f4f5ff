import { describe, expect, test } from 'vitest';
import { refusalText } from '../../web/src/api';
import { App } from '../../web/src/app';
import { renderProgress } from '../../web/src/logic/progress';
import { inventoryCounts, jobView, statusClass } from '../../web/src/logic/status';
import { insideFolder } from '../../web/src/panels/library';

describe('status mapping', () => {
  test('every workflow status has its own class; others are unknown', () => {
    expect(['Available', 'Used', 'Partially Used', 'Needs Review', 'Rejected', 'Bogus'].map(statusClass)).toEqual([
      'st-available',
      'st-used',
      'st-partially-used',
      'st-needs-review',
      'st-rejected',
      'st-unknown',
    ]);
  });

  test('inventory counts in the fixed order with missing ones at 0', () => {
    expect(inventoryCounts({ Used: 2, 'Needs Review': 1 }).map((c) => c.count)).toEqual([0, 2, 0, 1, 0]);
    expect(inventoryCounts(undefined).map((c) => c.status)).toEqual(['Available', 'Used', 'Partially Used', 'Needs Review', 'Rejected']);
  });

  const jobs = [
    { status: 'running', cancelled: false, finished: false, tone: 'busy' },
    { status: 'done', cancelled: false, finished: true, tone: 'good' },
    { status: 'done', cancelled: true, finished: true, tone: 'good' },
    { status: 'qc_failed', cancelled: false, finished: true, tone: 'bad' },
    { status: 'error', cancelled: false, finished: true, tone: 'bad' },
    { status: 'disabled', cancelled: false, finished: true, tone: 'warn' },
  ];
  test.each(jobs)('job $status (cancelled: $cancelled)', ({ status, cancelled, finished, tone }) => {
    expect(jobView(status, cancelled)).toMatchObject({ finished, tone });
  });
});

describe('render progress from the log', () => {
  const log = [
    'delivery preset: master_1080p60',
    'running storage preflight...',
    'preflight passed: 40.0 GiB free; about 0.2 GiB reserved for this render',
    'starting render...',
    "  style Clean  |  music 'x'",
    '  exact track x.mp3',
    '  tempo 128BPM  drop 7.8s  beat 0.469s',
    '  kill: a.mp4 kill@4.51  seg 3.28s (4+3 beats; hero/elim)',
    '  kill: b.mp4 kill@3.12  seg 3.75s (6+2 beats; drive/elim)',
    '  assembling (concat + drop-pin + SFX mux)...',
    '  MONTAGE -> /out/m.mp4',
    'checking resolution, motion continuity, silence, loudness, and true peak...',
  ];

  test('rises with every stage and cut, and stays below 1 while running', () => {
    let last = -1;
    for (let n = 0; n <= log.length; n++) {
      const p = renderProgress(log.slice(0, n), 3, 'running');
      expect(p.fraction).toBeGreaterThanOrEqual(last);
      expect(p.fraction).toBeLessThan(1);
      last = p.fraction;
    }
    expect(renderProgress(log.slice(0, 8), 3, 'running').stage).toBe('Cutting clips (1 of 3)');
    expect(renderProgress(log.slice(0, 9), 3, 'running').fraction).toBeGreaterThan(renderProgress(log.slice(0, 8), 3, 'running').fraction);
  });

  test('a finished job is complete whatever its log', () => {
    expect(renderProgress([], 2, 'done').fraction).toBe(1);
    expect(renderProgress(log.slice(0, 3), 2, 'error')).toEqual({ fraction: 1, stage: 'Stopped' });
  });
});

describe('refusal texts', () => {
  const cases = [
    { status: 400, body: '{"detail": "no kill clips in montage"}', text: 'no kill clips in montage' },
    { status: 403, body: '{"error": "cross-origin request rejected"}', text: 'cross-origin request rejected' },
    { status: 401, body: 'Reelvane is private. Sign in with the local editor credentials.', text: 'Reelvane is private. Sign in with the local editor credentials.' },
    { status: 500, body: '<html><body>boom</body></html>', text: 'the service answered 500' },
    { status: 404, body: '', text: 'not found (the service may be older than this page)' },
  ];
  test.each(cases)('$status $body', ({ status, body, text }) => {
    expect(refusalText(status, body)).toBe(text);
  });
});

describe('clip folder rule', () => {
  const cases = [
    { file: '/data/montage-clips/a.mp4', folder: '/data/montage-clips', inside: true },
    { file: '/data/montage-clips/sub/a.mp4', folder: '/data/montage-clips/', inside: true },
    { file: '/data/montage-clips2/a.mp4', folder: '/data/montage-clips', inside: false },
    { file: '/home/me/a.mp4', folder: '/data/montage-clips', inside: false },
    { file: 'C:\\Clips\\a.mp4', folder: 'C:\\Clips', inside: true },
    { file: '', folder: '/data', inside: false },
  ];
  test.each(cases)('$file in $folder', ({ file, folder, inside }) => {
    expect(insideFolder(file, folder)).toBe(inside);
  });
});

describe('saved editor state', () => {
  test('fields of the wrong type and tray items without a clip fall back', () => {
    const state = App.normalise({
      style: 'HYPE',
      sfx_gain: 'loud' as unknown as number,
      titleOn: 1 as unknown as boolean,
      tray: [
        { uid: 'u1', id: 'c1', name: 'a', start: 1, end: 2, kill: 1.5 },
        { id: '', start: 0, end: 1 } as never,
        { id: 'c2', start: '3' as unknown as number, end: 4, kill: undefined as unknown as null } as never,
      ],
    });
    expect(state.style).toBe('HYPE');
    expect(state.sfx_gain).toBe(0.55);
    expect(state.titleOn).toBe(false);
    expect(state.tray.map((t) => [t.id, t.start, t.kill])).toEqual([['c1', 1, 1.5], ['c2', 0, null]]);
    expect(state.tray[1].uid).toMatch(/^t/);
    expect(App.normalise(undefined)).toEqual(App.normalise({}));
  });
});
