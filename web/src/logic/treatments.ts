// A timeline clip's own treatment (colour adjustment, caption, canvas, mask, volume, motion and
// style) as the inspector edits it: every choice from its fixed list, every number clamped to the
// range the service accepts, so what the page shows is what the render draws. The service
// normalises the same values again; these rules are its rules.
import type { Adjustment, Canvas, Caption, Mask, TrayItem } from '../types';
import { clamp, isNumber, round } from './numbers';

export const ADJUSTMENT_PRESETS = ['none', 'warm', 'cool', 'film', 'mono', 'clarity'] as const;
export const CAPTION_STYLES = ['impact', 'clean', 'minimal'] as const;
export const CAPTION_POSITIONS = ['bottom', 'center', 'top'] as const;
export const CAPTION_ANIMATIONS = ['fade', 'none'] as const;
export const CANVAS_MODES = ['none', 'blur', 'color', 'pattern'] as const;
export const BLUR_PRESETS = ['soft', 'mist', 'cool', 'vivid'] as const;
export const PATTERNS = ['grid', 'dots', 'stripes'] as const;
export const MASK_TYPES = ['none', 'rectangle', 'rounded', 'ellipse'] as const;
export const MOTIONS = ['auto', 'clean', 'velocity'] as const;
export const CAPTION_MAX = 80;
export const DEFAULT_STRENGTH = 0.55;
export const CANVAS_COLOUR = '#11151C';
export const PATTERN_ACCENT = '#2FD6C7';

// A number read from a control or a saved project: text that reads as a number counts.
export function toNumber(raw: unknown): number | null {
  if (typeof raw === 'number') return Number.isFinite(raw) ? raw : null;
  if (typeof raw === 'string' && raw.trim() !== '') {
    const x = Number(raw.trim());
    return Number.isFinite(x) ? x : null;
  }
  return null;
}

// The value as a choice of `allowed` (trimmed, lower case), else `fallback`.
export function choice<T extends string>(raw: unknown, allowed: readonly T[], fallback: T): T {
  const text = typeof raw === 'string' ? raw.trim().toLowerCase() : '';
  return (allowed as readonly string[]).includes(text) ? (text as T) : fallback;
}

// Clamped to lo..hi and rounded to four decimals; `fallback` when not a number.
export function unit(raw: unknown, fallback: number, lo = 0, hi = 1): number {
  const x = toNumber(raw);
  return round(clamp(x ?? fallback, lo, hi), 4);
}

// Runs of blanks become one space, the ends are trimmed.
export function collapse(text: unknown): string {
  return typeof text === 'string' ? text.replace(/\s+/g, ' ').trim() : '';
}

// "#RRGGBB" from "#abc", "abc", "#a1b2c3" or "a1b2c3"; `fallback` for anything else.
export function hexColour(raw: unknown, fallback: string): string {
  let text = typeof raw === 'string' ? raw.trim() : '';
  if (text.startsWith('#')) text = text.slice(1);
  if (/^[0-9a-fA-F]{3}$/.test(text)) text = [...text].map((c) => c + c).join('');
  return /^[0-9a-fA-F]{6}$/.test(text) ? `#${text.toUpperCase()}` : fallback;
}

// Cut to `max` whole characters (not UTF-16 halves).
export function cutText(text: string, max: number): string {
  const chars = [...text];
  return chars.length > max ? chars.slice(0, max).join('') : text;
}

export function volume(raw: unknown): number {
  const x = toNumber(raw);
  return x === null ? 1 : round(clamp(x, 0, 2), 2);
}

// No adjustment for "none", an unknown preset or strength 0.
export function adjustment(preset: unknown, strength: unknown): Adjustment | undefined {
  const p = choice(preset, ADJUSTMENT_PRESETS, 'none');
  const s = round(unit(strength, DEFAULT_STRENGTH), 3);
  if (p === 'none' || s <= 0) return undefined;
  return { preset: p, strength: s };
}

// No caption without text.
export function caption(raw: Partial<Record<keyof Caption, unknown>>): Caption | undefined {
  const text = cutText(collapse(raw.text), CAPTION_MAX).trim();
  if (!text) return undefined;
  return {
    text,
    style: choice(raw.style, CAPTION_STYLES, 'impact'),
    position: choice(raw.position, CAPTION_POSITIONS, 'bottom'),
    animation: choice(raw.animation, CAPTION_ANIMATIONS, 'fade'),
  };
}

export function canvas(raw: Partial<Record<keyof Canvas, unknown>>): Canvas | undefined {
  const mode = choice(raw.mode, CANVAS_MODES, 'none');
  const scale = unit(raw.scale, 0.88, 0.5, 1);
  if (mode === 'blur') {
    return { mode, intensity: unit(raw.intensity, 0.65), scale, preset: choice(raw.preset, BLUR_PRESETS, 'soft') };
  }
  if (mode === 'color') return { mode, color: hexColour(raw.color, CANVAS_COLOUR), scale };
  if (mode === 'pattern') {
    return {
      mode,
      pattern: choice(raw.pattern, PATTERNS, 'grid'),
      color: hexColour(raw.color, CANVAS_COLOUR),
      accent: hexColour(raw.accent, PATTERN_ACCENT),
      strength: unit(raw.strength, 0.42),
      scale,
    };
  }
  return undefined;
}

// Fractions of the frame, kept inside it: a shape never reaches past the right or bottom edge.
export function mask(raw: Partial<Record<keyof Mask, unknown>>): Mask | undefined {
  const type = choice(raw.type, MASK_TYPES, 'none');
  if (type === 'none') return undefined;
  const w = unit(raw.w, 0.84, 0.05, 1);
  const h = unit(raw.h, 0.84, 0.05, 1);
  const x = round(Math.min(unit(raw.x, 0.08), 1 - w), 4);
  const y = round(Math.min(unit(raw.y, 0.08), 1 - h), 4);
  const out: Mask = { type, x, y, w, h };
  const feather = unit(raw.feather, 0);
  if (feather > 0) out.feather = feather;
  if (type === 'rounded') out.radius = unit(raw.radius, 0.18, 0, 0.5);
  return out;
}

// The treatment fields of a timeline item as the render request carries them: only what differs
// from an untreated clip, so untouched clips render exactly as before.
export function clipTreatment(item: TrayItem): Partial<TrayItem> {
  const out: Partial<TrayItem> = {};
  const vol = volume(item.vol);
  if (vol !== 1) out.vol = vol;
  const motion = choice(item.motion, MOTIONS, 'auto');
  if (motion !== 'auto') out.motion = motion;
  if (typeof item.style === 'string' && item.style.trim()) out.style = item.style.trim().toUpperCase();
  const a = item.adjustment ? adjustment(item.adjustment.preset, item.adjustment.strength) : undefined;
  if (a) out.adjustment = a;
  const c = item.caption ? caption(item.caption) : undefined;
  if (c) out.caption = c;
  const cv = item.canvas ? canvas(item.canvas) : undefined;
  if (cv) out.canvas = cv;
  const m = item.mask ? mask(item.mask) : undefined;
  if (m) out.mask = m;
  return out;
}

// A saved item's treatment read back through the same rules (an older or hand-edited project
// never puts a value the inspector cannot show into the timeline).
export function readTreatment(raw: Record<string, unknown>): Partial<TrayItem> {
  const obj = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
  return clipTreatment({
    uid: '',
    id: '',
    name: '',
    start: 0,
    end: 0,
    kill: null,
    vol: isNumber(raw.vol) ? raw.vol : undefined,
    motion: typeof raw.motion === 'string' ? raw.motion : undefined,
    style: typeof raw.style === 'string' ? raw.style : undefined,
    adjustment: (obj(raw.adjustment) as Adjustment | null) ?? undefined,
    caption: (obj(raw.caption) as Caption | null) ?? undefined,
    canvas: (obj(raw.canvas) as Canvas | null) ?? undefined,
    mask: (obj(raw.mask) as Mask | null) ?? undefined,
  });
}

// What the timeline card says about a treated clip ("warm 55% · caption · canvas").
export function treatmentSummary(item: TrayItem): string {
  const t = clipTreatment(item);
  const parts: string[] = [];
  if (t.adjustment) parts.push(`${t.adjustment.preset} ${Math.round(t.adjustment.strength * 100)}%`);
  if (t.caption) parts.push('caption');
  if (t.canvas) parts.push(`${t.canvas.mode} canvas`);
  if (t.mask) parts.push(`${t.mask.type} mask`);
  if (t.vol !== undefined) parts.push(`vol ${Math.round(t.vol * 100)}%`);
  if (t.motion) parts.push(t.motion);
  if (t.style) parts.push(t.style);
  return parts.join(' · ');
}
