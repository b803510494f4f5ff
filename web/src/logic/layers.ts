// Overlay layers on the montage clock: the fields each kind has with their ranges and choices
// (the inspector draws its controls from this table), new layers of each kind, and the timing a
// drag on the layer track produces (move and trim, snapped to the montage's cuts, kills and beats,
// clamped to 0 and the montage's end, never shorter than a minimum length).
import type {
  AudioLayer,
  EffectLayer,
  LayerKind,
  Layers,
  PictureLayer,
  TextLayer,
  VideoLayer,
} from '../types';
import { emptyLayers } from '../types';
import { choice, collapse, cutText, hexColour, toNumber } from './treatments';
import { clamp, roundHalfEven, round } from './numbers';
import type { BeatMark, TimelineEstimate } from './timeline';

export const LAYER_KINDS: readonly LayerKind[] = ['video', 'image', 'effect', 'text', 'audio'];
export const LAYER_KIND_LABEL: Record<LayerKind, string> = {
  video: 'Video lanes',
  image: 'Pictures & stickers',
  effect: 'Effects',
  text: 'Text',
  audio: 'Sound accents',
};
// The render request's list of each kind.
export const LAYER_REQUEST_KEY: Record<LayerKind, string> = {
  video: 'video_layers',
  image: 'image_layers',
  effect: 'effect_layers',
  text: 'text_layers',
  audio: 'audio_layers',
};

export const TEXT_FONTS = ['Anton', 'Bebas Neue', 'Segoe UI', 'Arial'] as const;
export const TEXT_EFFECTS = ['clean', 'neon', 'shadow'] as const;
export const ANIMATIONS = ['fade', 'pop', 'none', 'slide_up', 'slide_down', 'slide_left', 'slide_right'] as const;
export const EFFECTS = ['flash', 'impact', 'shake', 'glow', 'blur', 'vignette', 'chromatic', 'scanlines'] as const;
export const PLACEMENTS = ['above', 'below'] as const;
export const FITS = ['contain', 'cover'] as const;
export const STICKERS: ReadonlyArray<{ key: string; name: string }> = [
  { key: 'target', name: 'Target' },
  { key: 'bolt', name: 'Bolt' },
  { key: 'fire', name: 'Fire' },
  { key: 'crown', name: 'Crown' },
  { key: 'skull', name: 'Skull' },
  { key: 'gg', name: 'GG' },
];

// Timing limits: a layer starts within the first 600 s; durations per kind.
export const MAX_START = 600;
export const MAX_DURATION: Record<LayerKind, number> = { video: 600, image: 60, effect: 20, text: 60, audio: 600 };
// The shortest layer the service keeps, and the shortest a drag makes (a shorter bar could not be
// grabbed again).
export const MIN_DURATION = 0.05;
export const MIN_DRAG_LENGTH = 0.1;

type AnyLayer = TextLayer | PictureLayer | EffectLayer | AudioLayer | VideoLayer;

export interface FieldDef {
  key: string;
  label: string;
  type: 'number' | 'int' | 'choice' | 'text' | 'color';
  min?: number;
  max?: number | ((layer: Record<string, unknown>) => number);
  step?: number;
  choices?: readonly string[];
  fallback: number | string;
  maxLength?: number;
  caseSensitive?: boolean; // font names are matched as written
  unit?: string;
}

const START: FieldDef = { key: 'start', label: 'Start', type: 'number', min: 0, max: MAX_START, step: 0.05, fallback: 0, unit: 's' };
const duration = (max: number, fallback: number): FieldDef => ({
  key: 'duration', label: 'Length', type: 'number', min: MIN_DURATION, max, step: 0.05, fallback, unit: 's',
});
const percent = (key: string, label: string, fallback: number, min = 0): FieldDef => ({
  key, label, type: 'number', min, max: 100, step: 1, fallback, unit: '%',
});
const OPACITY: FieldDef = { key: 'opacity', label: 'Opacity', type: 'number', min: 0, max: 1, step: 0.05, fallback: 1 };
const halfLength = (layer: Record<string, unknown>) => (toNumber(layer.duration) ?? 4) / 2;

export const LAYER_FIELDS: Record<LayerKind, FieldDef[]> = {
  text: [
    { key: 'text', label: 'Text', type: 'text', maxLength: 140, fallback: '' },
    { key: 'font', label: 'Font', type: 'choice', choices: TEXT_FONTS, caseSensitive: true, fallback: 'Anton' },
    { key: 'size', label: 'Size', type: 'int', min: 12, max: 240, step: 1, fallback: 64, unit: 'px' },
    { key: 'color', label: 'Colour', type: 'color', fallback: '#FFFFFF' },
    { key: 'outlineColor', label: 'Outline', type: 'color', fallback: '#11151C' },
    { key: 'outlineWidth', label: 'Outline width', type: 'int', min: 0, max: 16, step: 1, fallback: 3, unit: 'px' },
    { key: 'shadow', label: 'Shadow', type: 'int', min: 0, max: 16, step: 1, fallback: 2, unit: 'px' },
    { key: 'effect', label: 'Look', type: 'choice', choices: TEXT_EFFECTS, fallback: 'clean' },
    { key: 'inAnimation', label: 'In', type: 'choice', choices: ANIMATIONS, fallback: 'fade' },
    { key: 'outAnimation', label: 'Out', type: 'choice', choices: ANIMATIONS, fallback: 'fade' },
    percent('x', 'Across', 50),
    percent('y', 'Down', 50),
    OPACITY,
    START,
    duration(60, 2),
  ],
  image: [
    percent('x', 'Across', 50),
    percent('y', 'Down', 50),
    percent('width', 'Width', 32, 1),
    OPACITY,
    START,
    duration(60, 2),
  ],
  effect: [
    { key: 'effect', label: 'Effect', type: 'choice', choices: EFFECTS, fallback: 'flash' },
    { key: 'strength', label: 'Strength', type: 'number', min: 0, max: 1, step: 0.05, fallback: 0.65 },
    START,
    duration(20, 0.18),
  ],
  audio: [
    { key: 'volume', label: 'Volume', type: 'number', min: 0, max: 2, step: 0.05, fallback: 1 },
    { key: 'fadeIn', label: 'Fade in', type: 'number', min: 0, max: halfLength, step: 0.05, fallback: 0, unit: 's' },
    { key: 'fadeOut', label: 'Fade out', type: 'number', min: 0, max: halfLength, step: 0.05, fallback: 0, unit: 's' },
    START,
    duration(600, 4),
  ],
  video: [
    { key: 'placement', label: 'Placement', type: 'choice', choices: PLACEMENTS, fallback: 'above' },
    { key: 'fit', label: 'Fit', type: 'choice', choices: FITS, fallback: 'contain' },
    { key: 'sourceStart', label: 'From clip time', type: 'number', min: 0, max: 36000, step: 0.1, fallback: 0, unit: 's' },
    percent('x', 'Across', 50),
    percent('y', 'Down', 50),
    percent('width', 'Width', 36, 1),
    OPACITY,
    { key: 'foregroundScale', label: 'Montage size', type: 'number', min: 0.5, max: 1, step: 0.01, fallback: 0.88 },
    START,
    duration(600, 4),
  ],
};

function fieldMax(def: FieldDef, layer: Record<string, unknown>): number {
  return typeof def.max === 'function' ? def.max(layer) : (def.max ?? Number.POSITIVE_INFINITY);
}

// One field's value from a control or a saved project, within its range or list.
export function clampField(def: FieldDef, raw: unknown, layer: Record<string, unknown>): number | string {
  switch (def.type) {
    case 'text':
      return cutText(collapse(raw), def.maxLength ?? 140).trim();
    case 'color':
      return hexColour(raw, String(def.fallback));
    case 'choice': {
      const choices = def.choices ?? [];
      if (def.caseSensitive) {
        const text = typeof raw === 'string' ? raw.trim() : '';
        return choices.includes(text) ? text : String(def.fallback);
      }
      return choice(raw, choices, String(def.fallback));
    }
    default: {
      const x = toNumber(raw);
      const value = x === null ? Number(def.fallback) : x;
      const lo = def.min ?? Number.NEGATIVE_INFINITY;
      const hi = Math.max(lo, fieldMax(def, layer));
      return def.type === 'int' ? clamp(roundHalfEven(value), lo, hi) : round(clamp(value, lo, hi), 3);
    }
  }
}

// The layer with one field changed; a new length re-clamps the fades that depend on it.
export function setField<T extends AnyLayer>(kind: LayerKind, layer: T, key: string, raw: unknown): T {
  const fields = LAYER_FIELDS[kind];
  const def = fields.find((f) => f.key === key);
  if (!def) return layer;
  const next = { ...layer, [key]: clampField(def, raw, layer as unknown as Record<string, unknown>) } as T;
  if (key === 'duration') {
    const record = next as unknown as Record<string, unknown>;
    for (const f of fields) {
      if (typeof f.max === 'function') record[f.key] = clampField(f, record[f.key], record);
    }
    // Keyframes past the new end move onto it.
    if (record.keyframes !== undefined) {
      const keyframes = readKeyframes(record.keyframes, record.duration, kind);
      if (keyframes) record.keyframes = keyframes;
      else delete record.keyframes;
    }
  }
  return next;
}

// Every field of a saved layer through its rules; null when the layer cannot be one of its kind
// (a text without text, a picture without a picture or sticker, a sound or lane without a source).
export function readLayer(kind: LayerKind, raw: unknown): AnyLayer | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const out: Record<string, unknown> = { id: typeof r.id === 'string' && r.id ? r.id.slice(0, 48) : newLayerId() };
  // The length first: the fades' ranges depend on it.
  const ordered = [...LAYER_FIELDS[kind]].sort((a, b) => Number(b.key === 'duration') - Number(a.key === 'duration'));
  for (const def of ordered) out[def.key] = clampField(def, r[def.key], out);
  const keyframes = readKeyframes(r.keyframes, out.duration, kind);
  if (keyframes) out.keyframes = keyframes;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  switch (kind) {
    case 'text':
      if (!out.text) return null;
      break;
    case 'image': {
      const sticker = STICKERS.find((s) => s.key === text(r.stickerKey).trim().toLowerCase());
      out.stickerKey = sticker?.key ?? '';
      out.path = text(r.path);
      if (!out.stickerKey && !out.path) return null;
      out.name = text(r.name) || sticker?.name || fileName(out.path as string);
      break;
    }
    case 'audio':
      out.path = text(r.path);
      if (!out.path) return null;
      out.name = text(r.name) || fileName(out.path as string);
      break;
    case 'video':
      out.clipId = text(r.clipId);
      if (!out.clipId) return null;
      out.name = text(r.name) || out.clipId;
      break;
  }
  return out as unknown as AnyLayer;
}

export function readLayers(raw: unknown): Layers {
  const out = emptyLayers();
  if (!raw || typeof raw !== 'object') return out;
  for (const kind of LAYER_KINDS) {
    const list = (raw as Record<string, unknown>)[kind];
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      const layer = readLayer(kind, item);
      if (layer) (out[kind] as AnyLayer[]).push(layer);
    }
  }
  return out;
}

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export function newLayerId(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// New layers start at `at` on the montage clock, moved earlier when they would run past `total`.
function placed(at: number, length: number, total: number): { start: number; duration: number } {
  const end = total > 0 ? total : MAX_START;
  const d = Math.max(MIN_DURATION, Math.min(length, end));
  return { start: round(clamp(at, 0, Math.max(0, end - d)), 3), duration: round(d, 3) };
}

export function newTextLayer(at: number, total: number, text = 'YOUR TEXT'): TextLayer {
  return {
    id: newLayerId(), text, font: 'Anton', size: 96, color: '#FFFFFF', outlineColor: '#11151C', outlineWidth: 3,
    shadow: 2, opacity: 1, x: 50, y: 30, effect: 'clean', inAnimation: 'fade', outAnimation: 'fade',
    ...placed(at, 2, total),
  };
}

export function newSticker(key: string, at: number, total: number): PictureLayer {
  const sticker = STICKERS.find((s) => s.key === key) ?? STICKERS[0];
  return { id: newLayerId(), name: sticker.name, path: '', stickerKey: sticker.key, x: 85, y: 15, width: 24, opacity: 1, ...placed(at, 2, total) };
}

export function newPicture(name: string, url: string, at: number, total: number): PictureLayer {
  return { id: newLayerId(), name, path: url, stickerKey: '', x: 50, y: 50, width: 32, opacity: 1, ...placed(at, 2, total) };
}

export function newEffect(effect: string, at: number, total: number): EffectLayer {
  return { id: newLayerId(), effect: choice(effect, EFFECTS, 'flash'), strength: 0.65, ...placed(at, effect === 'flash' ? 0.18 : 0.5, total) };
}

export function newSound(name: string, url: string, at: number, total: number, length = 4): AudioLayer {
  return { id: newLayerId(), name, path: url, volume: 1, fadeIn: 0, fadeOut: 0, ...placed(at, length, total) };
}

export function newVideoLane(clipId: string, name: string, at: number, total: number): VideoLayer {
  return {
    id: newLayerId(), name, clipId, placement: 'above', fit: 'contain', sourceStart: 0, x: 88, y: 82, width: 30,
    opacity: 1, foregroundScale: 0.88, ...placed(at, 4, total),
  };
}

export function layerLabel(kind: LayerKind, layer: AnyLayer): string {
  switch (kind) {
    case 'text':
      return (layer as TextLayer).text;
    case 'effect':
      return (layer as EffectLayer).effect;
    default:
      return (layer as PictureLayer | AudioLayer | VideoLayer).name;
  }
}

// What the render request carries for the layers: the five lists under their request keys.
export function layersRequest(layers: Layers): Record<string, unknown[]> {
  const out: Record<string, unknown[]> = {};
  for (const kind of LAYER_KINDS) {
    out[LAYER_REQUEST_KEY[kind]] = layers[kind].map((layer) => {
      const copy: Record<string, unknown> = { ...layer };
      if (kind === 'image' && !copy.path) delete copy.path;
      if (kind === 'image' && !copy.stickerKey) delete copy.stickerKey;
      return copy;
    });
  }
  return out;
}

// ---- Keyframes: a layer's place, size and opacity moving over its time ----

export interface KeyframeProperty {
  key: string;
  label: string;
  lo: number;
  hi: number;
}
const KF_X: KeyframeProperty = { key: 'x', label: 'Across', lo: 0, hi: 100 };
const KF_Y: KeyframeProperty = { key: 'y', label: 'Down', lo: 0, hi: 100 };
const KF_OPACITY: KeyframeProperty = { key: 'opacity', label: 'Opacity', lo: 0, hi: 1 };
export const KEYFRAME_PROPERTIES: Record<LayerKind, KeyframeProperty[]> = {
  text: [KF_X, KF_Y, { key: 'size', label: 'Size', lo: 12, hi: 240 }, KF_OPACITY],
  image: [KF_X, KF_Y, { key: 'width', label: 'Width', lo: 1, hi: 100 }, KF_OPACITY],
  video: [KF_X, KF_Y, KF_OPACITY],
  effect: [],
  audio: [],
};
export const MAX_KEYFRAMES = 32;

export type Keyframe = { t: number } & Record<string, number>;

// The keyframes the service keeps: of the first 48 points, those with a readable time (local to
// the layer, clamped to its length) and at least one readable property of the kind (clamped to its
// range); at equal times the later point wins; sorted by time; at most 32. Absent when none is left.
export function readKeyframes(raw: unknown, duration: unknown, kind: LayerKind): Keyframe[] | undefined {
  const props = KEYFRAME_PROPERTIES[kind];
  if (!Array.isArray(raw) || !props.length) return undefined;
  const d = toNumber(duration);
  const limit = d === null ? 2 : clamp(d, 0.05, 86400);
  const byTime = new Map<number, Keyframe>();
  for (const point of raw.slice(0, 48)) {
    if (!point || typeof point !== 'object' || Array.isArray(point)) continue;
    const p = point as Record<string, unknown>;
    const rawT = p.t !== undefined ? p.t : p.time !== undefined ? p.time : 0;
    const t = toNumber(rawT);
    if (t === null) continue;
    const out = { t: round(clamp(t, 0, limit), 3) } as Keyframe;
    let any = false;
    for (const prop of props) {
      const v = p[prop.key] === undefined ? null : toNumber(p[prop.key]);
      if (v === null) continue;
      out[prop.key] = round(clamp(v, prop.lo, prop.hi), 4);
      any = true;
    }
    if (!any) continue;
    byTime.delete(out.t);
    byTime.set(out.t, out);
  }
  const points = [...byTime.values()].sort((a, b) => a.t - b.t).slice(0, MAX_KEYFRAMES);
  return points.length ? points : undefined;
}

// A new keyframe after the last one (or at the layer's start), holding the layer's own values.
export function nextKeyframe(layer: Record<string, unknown>, kind: LayerKind): Keyframe {
  const list = (readKeyframes(layer.keyframes, layer.duration, kind) ?? []);
  const length = toNumber(layer.duration) ?? 2;
  const last = list.at(-1);
  const t = last ? round(Math.min(length, last.t + Math.max(0.1, length / 4)), 3) : 0;
  const point = { t } as Keyframe;
  for (const prop of KEYFRAME_PROPERTIES[kind]) {
    const v = toNumber((last ?? layer)[prop.key]);
    if (v !== null) point[prop.key] = round(clamp(v, prop.lo, prop.hi), 4);
  }
  return point;
}

// ---- Timing on the montage clock ----

export interface Clock {
  total: number; // the montage's length; 0 when there is no timeline yet
  snaps: number[]; // times a dragged edge is drawn to
  tolerance: number; // seconds within which an edge snaps
}

// The latest time a layer may reach: the montage's end, or the longest start allowed when there
// is no montage yet.
function clockEnd(clock: Clock): number {
  return clock.total > 0 ? clock.total : MAX_START;
}

// The snap point nearest to t within the tolerance, or null.
export function nearestSnap(t: number, snaps: number[], tolerance: number): number | null {
  let best: number | null = null;
  for (const s of snaps) {
    if (Math.abs(s - t) <= tolerance && (best === null || Math.abs(s - t) < Math.abs(best - t))) best = s;
  }
  return best;
}

// The start of a layer of `length` dragged to start at `to`: either edge snaps (the closer one
// wins), and the whole layer stays within 0..end.
export function moveLayer(length: number, to: number, clock: Clock): number {
  const end = clockEnd(clock);
  let start = to;
  const a = nearestSnap(to, clock.snaps, clock.tolerance);
  const b = nearestSnap(to + length, clock.snaps, clock.tolerance);
  const da = a === null ? Infinity : Math.abs(a - to);
  const db = b === null ? Infinity : Math.abs(b - (to + length));
  if (a !== null && da <= db) start = a;
  else if (b !== null) start = b - length;
  return round(clamp(start, 0, Math.max(0, Math.min(MAX_START, end - length))), 3);
}

// The layer after dragging one edge to `to`. The other edge stays; the length keeps between the
// minimum and the kind's maximum, and the layer within 0..end.
export function trimLayer(
  layer: { start: number; duration: number },
  edge: 'start' | 'end',
  to: number,
  clock: Clock,
  maxDuration: number,
): { start: number; duration: number } {
  const limit = clockEnd(clock);
  const snapped = nearestSnap(to, clock.snaps, clock.tolerance) ?? to;
  const end = layer.start + layer.duration;
  if (edge === 'start') {
    const lo = Math.max(0, end - maxDuration);
    const hi = Math.max(lo, end - MIN_DRAG_LENGTH);
    const start = clamp(snapped, lo, Math.min(hi, MAX_START));
    return { start: round(start, 3), duration: round(end - start, 3) };
  }
  const lo = layer.start + MIN_DRAG_LENGTH;
  const hi = Math.max(lo, Math.min(limit, layer.start + maxDuration));
  const newEnd = clamp(snapped, lo, hi);
  return { start: layer.start, duration: round(newEnd - layer.start, 3) };
}

// Where dragged edges snap: the montage's start and end, every cut, every kill and every beat.
export function snapPoints(estimate: TimelineEstimate, beats: BeatMark[]): number[] {
  const points = new Set<number>([0, round(estimate.total, 3)]);
  for (const s of estimate.segments) {
    points.add(round(s.at, 3));
    if (s.killAt !== null) points.add(round(s.killAt, 3));
  }
  for (const b of beats) points.add(round(b.t, 3));
  return [...points].filter((t) => t >= 0).sort((x, y) => x - y);
}

// A layer's bar on a track of `width` pixels showing 0..span: left and width in pixels.
export function barGeometry(start: number, length: number, span: number, width: number): { left: number; width: number } {
  if (!(span > 0)) return { left: 0, width: 0 };
  const left = (clamp(start, 0, span) / span) * width;
  const right = (clamp(start + length, 0, span) / span) * width;
  return { left, width: Math.max(4, right - left) };
}
