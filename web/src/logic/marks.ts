// Editing a clip's marks (the segments saved through the segments route): kill marks with the
// window around them, and body pieces (a window without a kill).
import type { Segment } from '../types';
import { segmentId } from './frames';
import { isNumber, round } from './numbers';

// The window a fresh kill mark gets when no in or out point was set.
export const DEFAULT_PRE = 3.0;
export const DEFAULT_POST = 2.0;
const MIN_BODY = 0.2;

export interface MarkEdit {
  segments: Segment[];
  index: number; // the mark to select afterwards, -1 for none
  error?: string;
}

export function hasKill(s: Segment): boolean {
  return isNumber(s.kill);
}

function byTime(a: Segment, b: Segment): number {
  const ta = isNumber(a.kill) ? a.kill : isNumber(a.start) ? a.start : 0;
  const tb = isNumber(b.kill) ? b.kill : isNumber(b.start) ? b.start : 0;
  return ta - tb;
}

function sorted(segments: Segment[], keep: Segment | null): MarkEdit {
  const list = [...segments].sort(byTime);
  return { segments: list, index: keep ? list.indexOf(keep) : -1 };
}

// Adds a kill mark at `kill` (or selects the mark that already holds this moment). `pendingIn`
// and `pendingOut` become its window when they lie on the right sides of the kill.
export function addKill(
  clipId: string,
  segments: Segment[],
  kill: number,
  duration: number,
  pendingIn: number | null = null,
  pendingOut: number | null = null,
): MarkEdit {
  const id = segmentId(clipId, kill);
  const existing = segments.findIndex(
    (s) => hasKill(s) && segmentId(clipId, s.kill as number) === id,
  );
  if (existing >= 0) return { segments, index: existing };
  const limit = duration > 0 ? duration : kill + DEFAULT_POST;
  const start = pendingIn !== null && pendingIn < kill ? pendingIn : Math.max(0, kill - DEFAULT_PRE);
  const end = pendingOut !== null && pendingOut > kill ? pendingOut : Math.min(limit, kill + DEFAULT_POST);
  const mark: Segment = {
    start: round(start, 3),
    kill: round(kill, 3),
    end: round(Math.max(end, kill), 3),
    kind: 'elim',
    source: 'manual',
  };
  return sorted([...segments, mark], mark);
}

// A body piece (no kill) over in..out.
export function addBody(segments: Segment[], start: number, end: number): MarkEdit {
  if (!(end - start >= MIN_BODY)) {
    return { segments, index: -1, error: 'Set an in point (I) before an out point (O) at least 0.2 s later.' };
  }
  const mark: Segment = { start: round(start, 3), kill: null, end: round(end, 3), kind: 'context', source: 'manual' };
  return sorted([...segments, mark], mark);
}

// Moves the in point of mark `index` to `t`. A kill keeps its frame: the window must contain it.
export function setIn(segments: Segment[], index: number, t: number): MarkEdit {
  const mark = segments[index];
  if (!mark) return { segments, index: -1, error: 'Select a mark first.' };
  const limit = hasKill(mark) ? (mark.kill as number) : (mark.end ?? Infinity) - MIN_BODY;
  if (t > limit) {
    return {
      segments,
      index,
      error: hasKill(mark) ? 'The in point must lie before the kill.' : 'The in point must lie before the out point.',
    };
  }
  const next = { ...mark, start: round(Math.max(0, t), 3) };
  const list = segments.map((s, i) => (i === index ? next : s));
  return sorted(list, next);
}

export function setOut(segments: Segment[], index: number, t: number): MarkEdit {
  const mark = segments[index];
  if (!mark) return { segments, index: -1, error: 'Select a mark first.' };
  const limit = hasKill(mark) ? (mark.kill as number) : (mark.start ?? 0) + MIN_BODY;
  if (t < limit) {
    return {
      segments,
      index,
      error: hasKill(mark) ? 'The out point must lie after the kill.' : 'The out point must lie after the in point.',
    };
  }
  const next = { ...mark, end: round(t, 3) };
  const list = segments.map((s, i) => (i === index ? next : s));
  return sorted(list, next);
}

export function removeMark(segments: Segment[], index: number): MarkEdit {
  if (index < 0 || index >= segments.length) return { segments, index: -1, error: 'Select a mark first.' };
  const list = segments.filter((_, i) => i !== index);
  return { segments: list, index: list.length ? Math.min(index, list.length - 1) : -1 };
}

// The window of a mark with the clip's own defaults filled in.
export function markWindow(s: Segment, duration: number): { start: number; end: number; kill: number | null } {
  const kill = hasKill(s) ? (s.kill as number) : null;
  const start = isNumber(s.start) ? s.start : kill !== null ? Math.max(0, kill - 6) : 0;
  let end = isNumber(s.end) ? s.end : kill !== null ? kill + 3 : duration;
  if (duration > 0) end = Math.min(end, Math.max(duration, start));
  return { start, end: Math.max(end, start), kill };
}
