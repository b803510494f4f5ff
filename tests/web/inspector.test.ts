// The clip inspector's clamping: the values the page keeps and sends are those the service keeps.
import { describe, expect, test } from 'vitest';
import { App } from '../../web/src/app';
import { clampField, LAYER_FIELDS, nextKeyframe, readKeyframes, readLayers, setField } from '../../web/src/logic/layers';
import { buildRenderRequest } from '../../web/src/logic/request';
import { adjustment, canvas, caption, clipTreatment, hexColour, mask, treatmentSummary, volume } from '../../web/src/logic/treatments';
import { defaultEditorState, type TextLayer, type TrayItem } from '../../web/src/types';

const item = (extra: Partial<TrayItem> = {}): TrayItem => ({ uid: 'u', id: 'c1', name: 'a.mp4', start: 1, end: 4, kill: 2, ...extra });

describe('clip treatments', () => {
  const cases: Array<{ name: string; got: () => unknown; want: unknown }> = [
    { name: 'warm without strength takes 0.55', got: () => adjustment('warm', undefined), want: { preset: 'warm', strength: 0.55 } },
    { name: 'strength 0 is no adjustment', got: () => adjustment('warm', 0), want: undefined },
    { name: 'strength 2 is 1', got: () => adjustment('Cool ', 2), want: { preset: 'cool', strength: 1 } },
    { name: 'strength as text', got: () => adjustment('film', '0.3333'), want: { preset: 'film', strength: 0.333 } },
    { name: 'a preset outside the list is none', got: () => adjustment('sepia', 0.5), want: undefined },
    { name: '"none" is none', got: () => adjustment('none', 0.5), want: undefined },
    {
      name: 'caption collapsed and cut to 80 characters',
      got: () => caption({ text: `  two   words ${'x'.repeat(100)}` })?.text,
      want: `two words ${'x'.repeat(70)}`,
    },
    { name: 'a caption of blanks is none', got: () => caption({ text: ' \t\n ' }), want: undefined },
    {
      name: 'caption choices outside their lists fall back',
      got: () => caption({ text: 'GG', style: 'bold', position: 'left', animation: 'spin' }),
      want: { text: 'GG', style: 'impact', position: 'bottom', animation: 'fade' },
    },
    { name: 'no canvas mode is none', got: () => canvas({}), want: undefined },
    { name: 'blur gets its defaults', got: () => canvas({ mode: 'blur' }), want: { mode: 'blur', intensity: 0.65, scale: 0.88, preset: 'soft' } },
    { name: 'a blur preset outside the list is soft, scale 0.2 is 0.5', got: () => canvas({ mode: 'blur', preset: 'neon', scale: 0.2 }), want: { mode: 'blur', intensity: 0.65, scale: 0.5, preset: 'soft' } },
    { name: 'colour canvas widens #abc', got: () => canvas({ mode: 'color', color: '#abc' }), want: { mode: 'color', color: '#AABBCC', scale: 0.88 } },
    {
      name: 'pattern with a bad accent',
      got: () => canvas({ mode: 'pattern', pattern: 'dots', accent: 'teal', strength: 9 }),
      want: { mode: 'pattern', pattern: 'dots', color: '#11151C', accent: '#2FD6C7', strength: 1, scale: 0.88 },
    },
    { name: 'an oval-shaped ellipse stays inside the frame', got: () => mask({ type: 'ellipse', x: 0.9, w: 0.5 }), want: { type: 'ellipse', x: 0.5, y: 0.08, w: 0.5, h: 0.84 } },
    { name: 'a plain rectangle is a crop', got: () => mask({ type: 'rectangle' }), want: { type: 'rectangle', x: 0.08, y: 0.08, w: 0.84, h: 0.84 } },
    { name: 'x 0.98 with w 0.5 moves the mask in', got: () => mask({ type: 'rectangle', x: 0.98, w: 0.5 })?.x, want: 0.5 },
    { name: 'a tiny mask is 5 % wide', got: () => mask({ type: 'rectangle', w: 0 })?.w, want: 0.05 },
    { name: 'rounded keeps its radius, clamped to 0.5', got: () => mask({ type: 'rounded', radius: 3, feather: 0.2 }), want: { type: 'rounded', x: 0.08, y: 0.08, w: 0.84, h: 0.84, feather: 0.2, radius: 0.5 } },
    { name: 'mask "none" is none', got: () => mask({ type: 'none', w: 0.5 }), want: undefined },
    { name: 'volume clamped to 0..2', got: () => [volume(5), volume(-1), volume('x'), volume(0.456)], want: [2, 0, 1, 0.46] },
    { name: 'colour forms', got: () => [hexColour('ff0000', '#000000'), hexColour(' #a1B2c3 ', '#000000'), hexColour('red', '#123456')], want: ['#FF0000', '#A1B2C3', '#123456'] },
  ];
  test.each(cases)('$name', ({ got, want }) => expect(got()).toEqual(want));

  test('an untreated clip sends nothing extra; a treated one only what it changes', () => {
    expect(clipTreatment(item())).toEqual({});
    expect(clipTreatment(item({ vol: 1, motion: 'auto', style: '' }))).toEqual({});
    const treated = item({ vol: 0.5, motion: 'velocity', style: 'hype', adjustment: { preset: 'warm', strength: 0.7 }, caption: { text: 'TOP', style: 'clean', position: 'top', animation: 'none' } });
    expect(clipTreatment(treated)).toEqual({
      vol: 0.5, motion: 'velocity', style: 'HYPE', adjustment: { preset: 'warm', strength: 0.7 }, caption: { text: 'TOP', style: 'clean', position: 'top', animation: 'none' },
    });
    expect(treatmentSummary(treated)).toBe('warm 70% · caption · vol 50% · velocity · HYPE');
  });

  test('the render request carries each clip\'s treatment and the five layer lists', () => {
    const state = defaultEditorState();
    state.tray = [item({ adjustment: { preset: 'mono', strength: 1 } }), item({ uid: 'v', id: 'c2' })];
    state.layers.text = [{ id: 't1', text: 'ROYALE', font: 'Anton', size: 96, color: '#FFFFFF', outlineColor: '#11151C', outlineWidth: 3, shadow: 2, opacity: 1, x: 50, y: 30, start: 1, duration: 2, effect: 'clean', inAnimation: 'fade', outAnimation: 'fade' }];
    state.layers.image = [{ id: 'p1', name: 'Crown', path: '', stickerKey: 'crown', x: 85, y: 15, width: 24, opacity: 1, start: 0, duration: 2 }];
    const body = buildRenderRequest(state);
    expect(body.clips[0].adjustment).toEqual({ preset: 'mono', strength: 1 });
    expect(body.clips[1]).toEqual({ id: 'c2', start: 1, end: 4, kill: 2 });
    expect(body.text_layers).toEqual(state.layers.text);
    // A sticker goes without a path, so the service never looks for a file.
    expect(body.image_layers).toEqual([{ id: 'p1', name: 'Crown', stickerKey: 'crown', x: 85, y: 15, width: 24, opacity: 1, start: 0, duration: 2 }]);
    expect(body.effect_layers).toEqual([]);
    expect(body.audio_layers).toEqual([]);
    expect(body.video_layers).toEqual([]);
  });

  test('a saved project reads back treatments and layers through the same rules', () => {
    const state = App.normalise({
      tray: [
        { uid: 'a', id: 'c1', name: 'a', start: 0, end: 3, kill: 1, adjustment: { preset: 'warm', strength: 7 }, caption: { text: '  ' }, mask: 'oval' } as unknown as TrayItem,
      ],
      layers: {
        text: [{ id: 't', text: '  GG  ', size: 999, font: 'anton' }, { id: 'e', text: '' }],
        image: [{ id: 's', stickerKey: 'CROWN' }, { id: 'n', stickerKey: 'heart' }],
        audio: [{ id: 'a', path: '/media/hit.wav', duration: 4, fadeIn: 3 }],
        video: [{ id: 'v' }],
        effect: 'not a list',
      } as unknown as ReturnType<typeof defaultEditorState>['layers'],
    });
    expect(state.tray[0].adjustment).toEqual({ preset: 'warm', strength: 1 });
    expect(state.tray[0].caption).toBeUndefined();
    expect(state.tray[0].mask).toBeUndefined();
    expect(state.layers.text).toHaveLength(1);
    // Letter case of a font name matters: "anton" is not a font, Anton is the fallback.
    expect(state.layers.text[0]).toMatchObject({ text: 'GG', size: 240, font: 'Anton', start: 0, duration: 2, x: 50 });
    expect(state.layers.image).toEqual([expect.objectContaining({ stickerKey: 'crown', name: 'Crown', path: '' })]);
    expect(state.layers.audio[0]).toMatchObject({ name: 'hit.wav', fadeIn: 2, duration: 4 });
    expect(state.layers.video).toEqual([]);
    expect(state.layers.effect).toEqual([]);
    expect(App.normalise({}).layers).toEqual({ video: [], image: [], effect: [], text: [], audio: [] });
  });
});

describe('layer fields', () => {
  const text: TextLayer = { id: 't', text: 'A', font: 'Anton', size: 64, color: '#FFFFFF', outlineColor: '#11151C', outlineWidth: 3, shadow: 2, opacity: 1, x: 50, y: 50, start: 0, duration: 2, effect: 'clean', inAnimation: 'fade', outAnimation: 'fade' };
  const field = (kind: keyof typeof LAYER_FIELDS, key: string) => LAYER_FIELDS[kind].find((f) => f.key === key)!;
  const cases: Array<[string, keyof typeof LAYER_FIELDS, string, unknown, unknown]> = [
    ['text size rounds halves to even', 'text', 'size', 64.5, 64],
    ['text size floor', 'text', 'size', 3, 12],
    ['outline ceiling', 'text', 'outlineWidth', 40, 16],
    ['font matched as written', 'text', 'font', 'Bebas Neue', 'Bebas Neue'],
    ['a font in lower case is the fallback', 'text', 'font', 'bebas neue', 'Anton'],
    ['animation outside the list fades', 'text', 'inAnimation', 'spin', 'fade'],
    ['text cut to 140 characters', 'text', 'text', 'y'.repeat(200), 'y'.repeat(140)],
    ['colour not hex', 'text', 'color', 'blue', '#FFFFFF'],
    ['x past 100', 'image', 'x', 130, 100],
    ['width at least 1', 'image', 'width', 0, 1],
    ['text length at most 60 s', 'text', 'duration', 90, 60],
    ['effect length at most 20 s', 'effect', 'duration', 90, 20],
    ['effect length at least 0.05 s', 'effect', 'duration', 0, 0.05],
    ['unknown effect is a flash', 'effect', 'effect', 'sparkle', 'flash'],
    ['sound volume up to 2', 'audio', 'volume', 3, 2],
    ['video lane montage size 0.5..1', 'video', 'foregroundScale', 0.1, 0.5],
    ['video placement outside the list', 'video', 'placement', 'side', 'above'],
    ['start not a number takes 0', 'text', 'start', 'soon', 0],
  ];
  test.each(cases)('%s', (_name, kind, key, raw, want) => {
    expect(clampField(field(kind, key), raw, text as unknown as Record<string, unknown>)).toEqual(want);
  });

  test('a sound\'s fades stay within half its length, also when the length shrinks', () => {
    let sound = { id: 'a', name: 'a', path: '/media/a.wav', start: 0, duration: 4, volume: 1, fadeIn: 0, fadeOut: 0 };
    sound = setField('audio', sound, 'fadeIn', 3);
    expect(sound.fadeIn).toBe(2);
    sound = setField('audio', sound, 'fadeOut', 1.5);
    sound = setField('audio', sound, 'duration', 1.2);
    expect(sound).toMatchObject({ duration: 1.2, fadeIn: 0.6, fadeOut: 0.6 });
    // An unknown field changes nothing.
    expect(setField('audio', sound, 'filter', 'evil')).toBe(sound);
  });

  test('layers without a source or text are dropped on reading', () => {
    expect(readLayers({ image: [{ path: '' }], audio: [{}], video: [{ clipId: '' }], text: [{ text: '\n' }] })).toEqual({ video: [], image: [], effect: [], text: [], audio: [] });
  });
});

describe('keyframes', () => {
  test.each([
    ['not a list', 'x', 2, 'text', undefined],
    ['a layer kind without keyframes', [{ t: 0, x: 1 }], 2, 'effect', undefined],
    ['time past the end moves onto it; values clamped', [{ t: 5, x: 130, size: 3 }], 2, 'text', [{ t: 2, x: 100, size: 12 }]],
    ['"time" when there is no "t"; no time is 0', [{ time: 1, y: 5 }, { opacity: 0.5 }], 2, 'text', [{ t: 0, opacity: 0.5 }, { t: 1, y: 5 }]],
    ['a point without a property of its kind is dropped', [{ t: 1, size: 50 }], 2, 'video', undefined],
    ['an unreadable time drops the point, an unreadable value only itself', [{ t: 'soon', x: 1 }, { t: 1, x: 'left', y: 3 }], 2, 'image', [{ t: 1, y: 3 }]],
    ['equal times: the later point wins', [{ t: 1, x: 10 }, { t: 1.0, x: 20 }], 2, 'image', [{ t: 1, x: 20 }]],
    ['a length that is not a number counts as 2 s', [{ t: 9, x: 1 }], 'long', 'image', [{ t: 2, x: 1 }]],
  ])('%s', (_name, raw, duration, kind, want) => {
    expect(readKeyframes(raw, duration, kind as 'text')).toEqual(want);
  });

  test('only the first 48 points are read and 32 kept, in time order', () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ t: (59 - i) * 0.1, x: i }));
    const kept = readKeyframes(many, 10, 'image')!;
    expect(kept).toHaveLength(32);
    // The first 48 listed are the times 5.9 down to 1.2; the 32 earliest of them are kept.
    expect(kept[0]).toEqual({ t: 1.2, x: 47 });
    expect(kept.map((k) => k.t)).toEqual([...kept.map((k) => k.t)].sort((a, b) => a - b));
  });

  test('a new keyframe follows the last one with its values; a shorter layer pulls them in', () => {
    const layer = { id: 'p', name: 'Crown', path: '', stickerKey: 'crown', x: 85, y: 15, width: 24, opacity: 1, start: 0, duration: 2 };
    expect(nextKeyframe(layer, 'image')).toEqual({ t: 0, x: 85, y: 15, width: 24, opacity: 1 });
    const moving = { ...layer, keyframes: [{ t: 0, x: 85 }, { t: 1.8, x: 10 }] };
    expect(nextKeyframe(moving, 'image')).toEqual({ t: 2, x: 10 });
    expect(setField('image', moving, 'duration', 1).keyframes).toEqual([{ t: 0, x: 85 }, { t: 1, x: 10 }]);
  });
});
