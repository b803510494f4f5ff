import { describe, expect, test } from 'vitest';
import { refusalText } from '../../web/src/api';
import { App } from '../../web/src/app';
import { clockText, remainingSeconds, renderProgress } from '../../web/src/logic/progress';
import { History } from '../../web/src/logic/history';
import { displayFileName, displayName, localTime, plainText, styleDescription } from '../../web/src/logic/words';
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
    { status: 'running', cancelled: false, result: false, finished: false, tone: 'busy', label: 'Rendering' },
    { status: 'running', cancelled: true, result: false, finished: false, tone: 'busy', label: 'Cancelling…' },
    { status: 'done', cancelled: false, result: true, finished: true, tone: 'good', label: 'Done' },
    // Stopped while it ran: no file.
    { status: 'done', cancelled: true, result: false, finished: true, tone: 'warn', label: 'Cancelled' },
    // A cancel that came after the render had finished changes nothing the user sees.
    { status: 'done', cancelled: true, result: true, finished: true, tone: 'good', label: 'Done' },
    { status: 'qc_failed', cancelled: false, result: true, finished: true, tone: 'bad', label: 'Blocked by the quality check' },
    { status: 'error', cancelled: false, result: false, finished: true, tone: 'bad', label: 'Failed' },
    { status: 'disabled', cancelled: false, result: false, finished: true, tone: 'warn', label: 'Pristine Auto is switched off' },
  ];
  test.each(jobs)('job $status (cancelled: $cancelled, file: $result)', ({ status, cancelled, result, finished, tone, label }) => {
    expect(jobView(status, cancelled, result)).toEqual({ finished, tone, label });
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
    expect(renderProgress(log.slice(0, 8), 3, 'running').stage).toBe('Cutting clip 2 of 3');
    expect(renderProgress(log.slice(0, 7), 3, 'running')).toMatchObject({ stage: 'Cutting clip 1 of 3', clipsDone: 0, clipsTotal: 3 });
    expect(renderProgress(log.slice(0, 9), 3, 'running').fraction).toBeGreaterThan(renderProgress(log.slice(0, 8), 3, 'running').fraction);
  });

  test('moves while a clip is being cut, never past the clip that is still running', () => {
    const cutting = log.slice(0, 8); // one of three clips done
    const still = renderProgress(cutting, 3, 'running');
    const later = renderProgress(cutting, 3, 'running', { sinceLast: 40, perClip: 30 });
    const next = renderProgress(log.slice(0, 9), 3, 'running');
    expect(later.fraction).toBeGreaterThan(still.fraction);
    expect(later.fraction).toBeLessThan(next.fraction);
    // Long before the first clip is done the bar is above the bare stage.
    expect(renderProgress(log.slice(0, 7), 3, 'running', { sinceLast: 100, perClip: null }).fraction).toBeGreaterThan(
      renderProgress(log.slice(0, 7), 3, 'running').fraction + 0.05,
    );
  });

  test('time left from the time spent, once there is evidence', () => {
    expect(remainingSeconds(30, 0.05)).toBeNull();
    expect(remainingSeconds(60, 0.25)).toBeCloseTo(180);
    expect(remainingSeconds(60, 1)).toBeNull();
    expect(clockText(45.4)).toBe('45 s');
    expect(clockText(185)).toBe('3 min 05 s');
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

describe('words the user reads', () => {
  const names = [
    { stored: '2dbd955bcb_clip3.mp4', shown: 'clip3.mp4' },
    { stored: 'clip3.mp4', shown: 'clip3.mp4' },
    // Only the exact storage prefix goes: a name of the user's own that looks similar stays.
    { stored: '2dbd955bcb_', shown: '2dbd955bcb_' },
    { stored: 'Replay_2024_01.mp4', shown: 'Replay_2024_01.mp4' },
  ];
  test.each(names)('$stored is shown as $shown', ({ stored, shown }) => {
    expect(displayName(stored)).toBe(shown);
  });
  test('a song address shows the file name the user gave it', () => {
    expect(displayFileName('/media/0123456789_my%20song.mp3')).toBe('my song.mp3');
  });

  const failures = [
    { text: "song: command not found (No such file or directory: 'yt-dlp'). Is ffmpeg/yt-dlp installed?", has: 'media tool', not: 'yt-dlp' },
    { text: 'could not analyze the track: ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name resolution>', has: 'offline', not: 'urlopen' },
    { text: 'exact segment audio concat failed:\n[aac @ 0x5] Too many bits\nConversion failed!', has: 'exact segment audio concat failed.', not: 'aac @' },
    { text: 'file not found: /home/me/clip.mp4', has: 'file not found', not: 'Traceback' },
  ];
  test.each(failures)('plain: $text', ({ text, has, not }) => {
    const shown = plainText(text);
    expect(shown).toContain(has);
    expect(shown).not.toContain(not);
    expect(shown).not.toContain('\n');
  });

  test('style descriptions lose the catalogue mark; saved times are local', () => {
    expect(styleDescription('Bright, vibrant, crisp -- punchy zoom. (built)')).toBe('Bright, vibrant, crisp -- punchy zoom.');
    const now = new Date('2026-12-15T15:00:00Z');
    expect(localTime('2026-12-15T10:05:00+00:00', now)).toMatch(/^today /);
    expect(localTime('2026-12-15T10:05:00+00:00', now)).not.toContain('UTC');
    expect(localTime('not a date', now)).toBe('not a date');
  });
});

describe('undo history', () => {
  test('steps go back and forth in order; a new edit drops what was undone', async () => {
    let value = 0;
    const h = new History();
    const set = (to: number, label: string) => {
      const from = value;
      value = to;
      h.push({ label, undo: () => void (value = from), redo: () => void (value = to) });
    };
    set(1, 'one');
    set(2, 'two');
    expect(h.nextUndo()).toBe('two');
    expect(await h.undo()).toBe('two');
    expect(value).toBe(1);
    expect(await h.undo()).toBe('one');
    expect(value).toBe(0);
    expect(await h.undo()).toBeNull();
    expect(await h.redo()).toBe('one');
    expect(value).toBe(1);
    set(5, 'five');
    expect(h.canRedo()).toBe(false);
    expect(await h.undo()).toBe('five');
    expect(value).toBe(1);
    h.clear();
    expect(h.canUndo() || h.canRedo()).toBe(false);
  });
});
