// Choices and limits of the opening title, its credit line, the kill counter and the outro, and
// the montage moments the page shows them on. The render draws them from the same values.
import type { EditorState, TrayItem } from '../types';
import { clamp, isNumber, round } from './numbers';
import { estimateTimeline } from './timeline';

export interface TitleTreatment {
  value: string; // the render's title_style
  label: string;
  minimum: number; // the treatment holds at least this long (seconds)
  ransom: boolean; // paper cards: may end with the cards thrown off
}

export const TITLE_TREATMENTS: readonly TitleTreatment[] = [
  { value: 'clean', label: 'Player card', minimum: 1.0, ransom: false },
  { value: 'pro_hype', label: 'Pro Hype', minimum: 1.2, ransom: false },
  { value: 'cinematic', label: 'Cinematic', minimum: 1.5, ransom: false },
  { value: 'ransom_pop', label: 'Ransom Pop', minimum: 1.5, ransom: true },
  { value: 'ransom_v1', label: 'Ransom Classic', minimum: 1.5, ransom: true },
  { value: 'ransom_toss', label: 'Ransom Toss', minimum: 1.5, ransom: true },
];

export const CREDIT_LOOKS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'match', label: 'Matches the title' },
  { value: 'solid_tag', label: 'Solid tag' },
  { value: 'outline_caps', label: 'Outline capitals' },
  { value: 'micro_type', label: 'Small type' },
  { value: 'clean_bar', label: 'Clean bar' },
];

export const OUTRO_MODES: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'last_clip', label: 'Decorate the last clip' },
  { value: 'tail_replay', label: 'Replay the last clip’s tail' },
];

export const TITLE_START_MAX = 30;
export const TITLE_DUR_MAX = 12;

export function treatment(value: string): TitleTreatment {
  return TITLE_TREATMENTS.find((t) => t.value === value) ?? TITLE_TREATMENTS[0];
}

// The title's timing as the render will use it: a start from 0, and a length no shorter than the
// treatment's own minimum (the treatment would stretch it anyway) and never unbounded.
export function titleTiming(state: Pick<EditorState, 'titleStart' | 'titleDur' | 'titleStyle'>): { start: number; dur: number } {
  const start = isNumber(state.titleStart) ? round(clamp(state.titleStart, 0, TITLE_START_MAX), 2) : 0;
  const min = treatment(state.titleStyle).minimum;
  const dur = isNumber(state.titleDur) ? round(clamp(state.titleDur, min, TITLE_DUR_MAX), 2) : Math.max(2.4, min);
  return { start, dur };
}

// The outro message's anchor in percent of the frame (its centre), kept inside the frame.
export function outroAnchor(x: number, y: number): { x: number; y: number } {
  return {
    x: isNumber(x) ? round(clamp(x, 0, 100), 1) : 82,
    y: isNumber(y) ? round(clamp(y, 0, 100), 1) : 13,
  };
}

export interface PreviewFrame {
  id: string; // clip id
  t: number; // time in the clip's file
}

// The source frame shown at montage time `at`: the pieces follow each other on the montage clock
// as the render cuts them (whole beats around each kill when the beat length is known).
export function frameAt(tray: TrayItem[], at: number, bdur: number | null): PreviewFrame | null {
  if (!tray.length) return null;
  const est = estimateTimeline(tray, bdur);
  let i = est.segments.findIndex((s) => at < s.at + s.length);
  if (i < 0) i = tray.length - 1;
  const seg = est.segments[i];
  const item = tray[i];
  const srcStart = seg.killAt !== null && isNumber(item.kill) ? item.kill - (seg.killAt - seg.at) : item.start;
  const t = srcStart + clamp(at - seg.at, 0, Math.max(0, seg.length - 0.05));
  return { id: item.id, t: round(Math.max(0, t), 3) };
}

// The outro decorates the end of the last piece: its frame shortly before the cut to black.
export function outroFrame(tray: TrayItem[]): PreviewFrame | null {
  const last = tray.at(-1);
  if (!last) return null;
  return { id: last.id, t: round(Math.max(last.start, last.end - 0.6), 3) };
}

// Each style's outro panel colours (accent bar, text), as the render draws them; other styles
// use RAZAVA's.
const OUTRO_THEMES: Record<string, { accent: string; text: string }> = {
  RAZAVA: { accent: '#E53935', text: '#FFFFFF' },
  PHONK: { accent: '#D79A4A', text: '#F4C86A' },
  HYPE: { accent: '#F5D14A', text: '#FFFFFF' },
  CLEAN: { accent: '#EAF2FF', text: '#FFFFFF' },
  VENNIX: { accent: '#B8D9FF', text: '#FFFFFF' },
  TALVEK: { accent: '#B9D9F5', text: '#F7FBFF' },
  WARMFLOW: { accent: '#F4B85E', text: '#FFE2A5' },
  CINEMATIC: { accent: '#E7E0D2', text: '#E7E0D2' },
  OVEREDIT: { accent: '#62E7FF', text: '#FFFFFF' },
  VALORANT: { accent: '#67E7FF', text: '#FFFFFF' },
  PRISTINE: { accent: '#C6DCF2', text: '#F7FBFF' },
  PRISTINE_HYPE: { accent: '#F7D35A', text: '#FFFFFF' },
};

export function outroTheme(style: string): { accent: string; text: string } {
  return OUTRO_THEMES[(style || '').toUpperCase()] ?? OUTRO_THEMES.RAZAVA;
}

export type TitleFit = 'fits' | 'shortened' | 'too-short';

// Whether the title fits the montage: the render ends it 0.35 s before the montage does, and a
// title left with less than its treatment's minimum stops the render.
export function titleFit(total: number, start: number, dur: number, minimum: number): TitleFit {
  if (!(total > 0)) return 'fits';
  const available = total - start - 0.35;
  if (available >= dur) return 'fits';
  return available >= minimum ? 'shortened' : 'too-short';
}
