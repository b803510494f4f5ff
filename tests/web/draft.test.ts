import { describe, expect, test } from 'vitest';
import { buildPlanRequest, draftToTray, pacingText, type PlanEntry } from '../../web/src/logic/draft';
import { buildRenderRequest } from '../../web/src/logic/request';
import { frameAt, outroFrame, titleFit, titleTiming } from '../../web/src/logic/titles';
import { defaultEditorState, type EditorState, type TrayItem } from '../../web/src/types';

const item = (uid: string, start: number, end: number, kill: number | null, extra: Partial<TrayItem> = {}): TrayItem => ({
  uid,
  id: `clip${uid}`,
  name: `${uid}.mp4`,
  start,
  end,
  kill,
  ...extra,
});
const state = (patch: Partial<EditorState>): EditorState => ({ ...defaultEditorState(), ...patch });

describe('draft onto the timeline', () => {
  const pacing = { beat_duration: 0.5, pre_beats: 6, post_beats: 4 };
  const plan: PlanEntry[] = [
    { segment_id: 'aa:10.00', id: 'aa', clip_id: 'aa', name: 'a.mp4', start: 7, end: 12, kill: 10, kind: 'elim', role: 'opener', pacing },
    { segment_id: 'aa:context:1.00:4.00:1', id: 'aa', clip_id: 'aa', name: 'a.mp4', start: 1, end: 4, kill: null, kind: 'context', role: 'context', pacing: { ...pacing, pre_beats: 0, post_beats: 0 } },
    { segment_id: 'bb:3.35', id: 'bb', clip_id: 'bb', name: '', start: 0.1234, end: 5.6789, kill: 3.3333, kind: 'multi', role: 'hero', pacing },
  ];
  let n = 0;
  const uid = () => `u${++n}`;

  test('every drafted piece in order with its window, kill, moment id and role', () => {
    n = 0;
    const tray = draftToTray(plan, uid, (id) => (id === 'bb' ? 'b.mp4' : undefined));
    expect(tray).toEqual([
      { uid: 'u1', id: 'aa', name: 'a.mp4', start: 7, end: 12, kill: 10, kind: 'elim', segment_id: 'aa:10.00', role: 'opener' },
      // A context piece carries no moment id: rendering it must not record a use.
      { uid: 'u2', id: 'aa', name: 'a.mp4', start: 1, end: 4, kill: null, role: 'context' },
      { uid: 'u3', id: 'bb', name: 'b.mp4', start: 0.123, end: 5.679, kill: 3.333, kind: 'multi', segment_id: 'bb:3.35', role: 'hero' },
    ]);
    // Sent to the render as drafted: the role and the moment go with each clip.
    const body = buildRenderRequest(state({ tray, style: 'PRISTINE' }));
    expect(body.clips.map((c) => [c.id, c.role, c.segment_id ?? null])).toEqual([
      ['aa', 'opener', 'aa:10.00'],
      ['aa', 'context', null],
      ['bb', 'hero', 'bb:3.35'],
    ]);
  });

  const broken: Array<[string, PlanEntry]> = [
    ['no clip id', { start: 1, end: 2, kill: 1.5 }],
    ['no start', { id: 'x', end: 2, kill: 1.5 }],
    ['empty window', { id: 'x', start: 2, end: 2, kill: 2 }],
    ['window backwards', { id: 'x', start: 3, end: 2, kill: null }],
  ];
  test.each(broken)('an entry with %s is skipped', (_, entry) => {
    expect(draftToTray([entry], uid)).toEqual([]);
  });

  test('a kill outside its window is not kept as a kill', () => {
    const [t] = draftToTray([{ id: 'x', start: 1, end: 3, kill: 9, kind: 'elim', segment_id: 'x:9.00' }], uid);
    expect(t).toMatchObject({ kill: null });
    expect(t.segment_id).toBeUndefined();
  });

  test('pacing reads as beats', () => {
    expect(pacingText(pacing, true)).toBe('6 + 4 beats of 0.50 s');
    expect(pacingText(pacing, false)).toBe('');
  });
});

describe('draft request', () => {
  const tray = [item('a', 1, 5, 3, { segment_id: 'clipa:3.00', kind: 'elim' }), item('b', 0, 2, null)];
  test.each([
    { mode: 'selected' as const, clips: 2 },
    { mode: 'scout' as const, clips: 0 },
  ])('$mode mode sends $clips timeline items', ({ mode, clips }) => {
    const body = buildPlanRequest(mode, 'PRISTINE_HYPE', tray, { includeUsed: false, maxClips: 24, beatDuration: null });
    expect(body).toMatchObject({ mode, style: 'PRISTINE_HYPE', include_used: false, max_clips: 24 });
    expect(body.clips).toHaveLength(clips);
    expect('beat_duration' in body).toBe(false);
  });
  test('the maximum is at least one and the beat goes when known', () => {
    const body = buildPlanRequest('scout', 'PRISTINE', [], { includeUsed: true, maxClips: 0.2, beatDuration: 0.468754 });
    expect(body.max_clips).toBe(24);
    expect(buildPlanRequest('scout', 'PRISTINE', [], { includeUsed: true, maxClips: -3, beatDuration: null }).max_clips).toBe(1);
    expect(body.beat_duration).toBe(0.4688);
  });
});

describe('title, counter and outro in the render request', () => {
  const cases: Array<{ name: string; patch: Partial<EditorState>; want: Record<string, unknown>; absent?: string[] }> = [
    {
      name: 'defaults',
      patch: {},
      want: { title_style: 'clean', title_effect: 'default', titleStart: 0, titleDur: 2.4, subtitle: '', outro: false, outro_mode: 'last_clip', outro_text: 'THANKS FOR WATCHING', handle: '' },
      absent: ['credit_line', 'outro_editor'],
    },
    {
      name: 'a ransom treatment may throw its cards',
      patch: { titleOn: true, title: 'ace', titleStyle: 'ransom_pop', titleEffect: 'paper_throw', subtitle: ' @me ', creditStyle: 'solid_tag' },
      want: { title: 'ace', title_style: 'ransom_pop', title_effect: 'paper_throw', subtitle: '@me', credit_line: { style: 'solid_tag' } },
    },
    {
      name: 'only ransom cards are thrown',
      patch: { titleOn: true, title: 'ace', titleStyle: 'cinematic', titleEffect: 'paper_throw' },
      want: { title_style: 'cinematic', title_effect: 'default' },
    },
    {
      name: 'an unknown treatment falls back to the player card',
      patch: { titleStyle: '{\\pos(0,0)}' },
      want: { title_style: 'clean' },
    },
    {
      name: 'a switched-off title sends no credit line',
      patch: { titleOn: false, subtitle: '@me', creditStyle: 'micro_type' },
      want: { subtitle: '' },
      absent: ['credit_line'],
    },
    {
      name: 'timing is clamped; a length under the treatment minimum is raised',
      patch: { titleStart: -4, titleDur: 0.3, titleStyle: 'cinematic' },
      want: { titleStart: 0, titleDur: 1.5 },
    },
    {
      name: 'timing that is not a number takes the defaults',
      patch: { titleStart: Number.NaN, titleDur: Number.POSITIVE_INFINITY },
      want: { titleStart: 0, titleDur: 2.4 },
    },
    {
      name: 'a dragged outro message sends its place, kept inside the frame',
      patch: { outro: true, outroMode: 'tail_replay', outroText: ' GG ', handle: ' @me ', outroPlaced: true, outroX: 130, outroY: 40.04 },
      want: { outro: true, outro_mode: 'tail_replay', outro_text: 'GG', handle: '@me', outro_editor: { enabled: true, x: 100, y: 40 } },
    },
    {
      name: 'an undragged or switched-off outro uses the style panel',
      patch: { outro: false, outroPlaced: true, outroMode: 'sideways' },
      want: { outro: false, outro_mode: 'last_clip' },
      absent: ['outro_editor'],
    },
    { name: 'an emptied message asks for a handle-only ending', patch: { outro: true, outroText: '   ' }, want: { outro_text: '' } },
  ];
  test.each(cases)('$name', ({ patch, want, absent }) => {
    const body = buildRenderRequest(state(patch)) as unknown as Record<string, unknown>;
    expect(body).toMatchObject(want);
    for (const key of absent ?? []) expect(key in body, key).toBe(false);
  });

  test.each([
    { total: 10, start: 0, dur: 2.4, want: 'fits' },
    { total: 2.75, start: 0, dur: 2.4, want: 'fits' },
    // 2.0 s of a 2.4 s title remain: shortened, still above the 1 s minimum.
    { total: 2.35, start: 0, dur: 2.4, want: 'shortened' },
    { total: 2.35, start: 1.2, dur: 2.4, want: 'too-short' },
    { total: 0, start: 5, dur: 2.4, want: 'fits' },
  ])('a $dur s title from $start s in a $total s montage: $want', ({ total, start, dur, want }) => {
    expect(titleFit(total, start, dur, 1.0)).toBe(want);
  });

  test('title timing keeps two decimals and a bounded length', () => {
    expect(titleTiming({ titleStart: 1.23456, titleDur: 99, titleStyle: 'clean' })).toEqual({ start: 1.23, dur: 12 });
  });
});

describe('preview frames', () => {
  const tray = [item('a', 2, 6, 4), item('b', 10, 13, null)];
  test.each([
    { at: 0, want: { id: 'clipa', t: 2 } },
    { at: 1.5, want: { id: 'clipa', t: 3.5 } },
    { at: 4.5, want: { id: 'clipb', t: 10.5 } },
    // Past the end: the last frame of the last piece.
    { at: 99, want: { id: 'clipb', t: 12.95 } },
  ])('montage time $at s without a beat grid', ({ at, want }) => {
    expect(frameAt(tray, at, null)).toEqual(want);
  });
  test('with a beat grid the kill keeps its place and the window follows whole beats', () => {
    // 2 s before the kill in beats of 0.8 s: 2 beats, so the piece starts 1.6 s before it.
    expect(frameAt([item('a', 2, 6, 4)], 0, 0.8)).toEqual({ id: 'clipa', t: 2.4 });
  });
  test('the outro frame is near the end of the last piece; nothing without a timeline', () => {
    expect(outroFrame(tray)).toEqual({ id: 'clipb', t: 12.4 });
    expect(outroFrame([])).toBeNull();
    expect(frameAt([], 1, null)).toBeNull();
  });
});
