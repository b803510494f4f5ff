import { describe, expect, test } from 'vitest';
import { buildRenderRequest, buildSfxPreviewRequest, renderBlocker } from '../../web/src/logic/request';
import { defaultEditorState, type EditorState, type TrayItem } from '../../web/src/types';

const kill = (uid: string, k: number | null, extra: Partial<TrayItem> = {}): TrayItem => ({
  uid,
  id: `clip${uid}`,
  name: `${uid}.mp4`,
  start: 1.23456,
  end: 5,
  kill: k,
  ...extra,
});
const state = (patch: Partial<EditorState>): EditorState => ({ ...defaultEditorState(), ...patch });

describe('render request', () => {
  test('timeline items become clips in order, body pieces without a kill or moment id', () => {
    const body = buildRenderRequest(
      state({ tray: [kill('a', 3.1234567, { segment_id: 'clipa:3.10', kind: 'elim' }), kill('b', null, { segment_id: 'stale' })] }),
    );
    expect(body.clips).toEqual([
      { id: 'clipa', start: 1.235, end: 5, kill: 3.123, kind: 'elim', segment_id: 'clipa:3.10' },
      { id: 'clipb', start: 1.235, end: 5, kill: null },
    ]);
  });

  const cases = [
    {
      name: 'a switched-off title is not sent',
      patch: { title: ' GG ', titleOn: false },
      want: { title: '', titleOn: false, titleText: '' },
    },
    {
      name: 'a switched-on title is sent trimmed',
      patch: { title: ' GG ', titleOn: true },
      want: { title: 'GG', titleOn: true, titleText: 'GG' },
    },
    { name: 'an empty name falls back', patch: { name: '   ' }, want: { name: 'montage' } },
    { name: 'gain is clamped', patch: { sfx_gain: 7 }, want: { sfx_gain: 2 } },
    { name: 'a broken gain takes the default', patch: { sfx_gain: Number.NaN }, want: { sfx_gain: 0.55 } },
    {
      name: 'switches and choices pass through',
      patch: { counter: true, sound_design: false, export_preset: 'short_1080x1920', short_canvas: 'blur', game: 'valorant', style: 'HYPE', song: ' x ', song_id: ' id1 ' },
      want: { counter: true, sound_design: false, export_preset: 'short_1080x1920', short_canvas: 'blur', game: 'valorant', style: 'HYPE', song: 'x', song_id: 'id1' },
    },
  ];
  test.each(cases)('$name', ({ patch, want }) => {
    expect(buildRenderRequest(state(patch))).toMatchObject(want);
  });
});

describe('sound preview request', () => {
  test('the first two kills only, with the gain of the sound switch', () => {
    const tray = [kill('a', null), kill('b', 2), kill('c', 3), kill('d', 4)];
    const body = buildSfxPreviewRequest(state({ tray, sfx_gain: 0.8 }));
    expect(body.clips.map((c) => c.id)).toEqual(['clipb', 'clipc']);
    expect(body.sfx_gain).toBe(0.8);
    expect(buildSfxPreviewRequest(state({ tray, sound_design: false })).sfx_gain).toBe(0);
  });

  test('the preview plays the render\'s song: imported or searched', () => {
    expect(buildSfxPreviewRequest(state({ song: ' /media/ab_song.wav ', song_id: '' }))).toMatchObject({ song: '/media/ab_song.wav', song_id: '' });
    expect(buildSfxPreviewRequest(state({ song: 'artist track', song_id: 'v1' }))).toMatchObject({ song: 'artist track', song_id: 'v1' });
  });
});

describe('render blockers', () => {
  const cases = [
    { name: 'empty timeline', patch: {}, blocked: true },
    { name: 'only body pieces', patch: { tray: [kill('a', null)] }, blocked: true },
    { name: 'title on without text', patch: { tray: [kill('a', 2)], titleOn: true, title: ' ' }, blocked: true },
    { name: 'one kill', patch: { tray: [kill('a', null), kill('b', 2)] }, blocked: false },
  ];
  test.each(cases)('$name', ({ patch, blocked }) => {
    expect(renderBlocker(state(patch)) !== null).toBe(blocked);
  });
});
