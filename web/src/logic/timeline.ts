// The montage length estimate and the beat grid under the timeline. The render cuts every kill
// clip to whole beats before and after its kill and every body clip to whole beats (at least
// two), and pins the drop to the first kill; the estimate follows the same rules so the grid the
// page draws is the one the render uses.
import { roundHalfEven } from './numbers';

export interface TimelineWindow {
  start: number;
  end: number;
  kill: number | null;
}

export interface SegmentEstimate {
  at: number; // start on the montage timeline
  length: number;
  killAt: number | null; // kill time on the montage timeline
  beats: number | null; // whole beats, when a beat length is known
}

export interface TimelineEstimate {
  segments: SegmentEstimate[];
  total: number;
  firstKill: number | null;
}

// q(x, lo) = max(lo, x / bdur rounded half to even) x bdur.
export function quantise(x: number, bdur: number, lo = 1): number {
  return Math.max(lo, roundHalfEven(x / bdur)) * bdur;
}

export function estimateTimeline(items: TimelineWindow[], bdur: number | null): TimelineEstimate {
  const beat = bdur && bdur > 0 ? bdur : null;
  const segments: SegmentEstimate[] = [];
  let at = 0;
  let firstKill: number | null = null;
  for (const item of items) {
    const start = Math.max(0, item.start);
    const end = Math.max(start, item.end);
    let length: number;
    let killAt: number | null = null;
    let beats: number | null = null;
    if (item.kill !== null && Number.isFinite(item.kill)) {
      const kill = Math.max(0, item.kill);
      if (beat) {
        const pre = quantise(kill - start, beat);
        const post = quantise(end - kill, beat);
        // A kill closer to the file's start than `pre` leaves a shorter window.
        const offset = Math.min(pre, kill);
        length = offset + post;
        killAt = at + offset;
        beats = Math.round((pre + post) / beat);
      } else {
        length = end - start;
        killAt = at + Math.min(kill, end) - start;
      }
    } else if (beat) {
      length = quantise(end - start, beat, 2);
      beats = Math.round(length / beat);
    } else {
      length = end - start;
    }
    if (killAt !== null && firstKill === null) firstKill = killAt;
    segments.push({ at, length, killAt, beats });
    at += length;
  }
  return { segments, total: at, firstKill };
}

export interface BeatMark {
  t: number; // montage time
  bar: boolean; // every fourth beat counted from the drop
  drop: boolean;
}

// Beats on the montage timeline: the song is placed so its drop falls on `anchor` (the first
// kill), and its beats repeat every `bdur` both ways, within 0..total.
export function beatMarks(anchor: number, bdur: number, total: number, maxMarks = 2000): BeatMark[] {
  if (!(bdur > 0) || !(total > 0) || !Number.isFinite(anchor)) return [];
  const first = Math.ceil((0 - anchor) / bdur - 1e-9);
  const last = Math.floor((total - anchor) / bdur + 1e-9);
  const marks: BeatMark[] = [];
  for (let n = first; n <= last && marks.length < maxMarks; n++) {
    const t = anchor + n * bdur;
    marks.push({ t, bar: ((n % 4) + 4) % 4 === 0, drop: n === 0 });
  }
  return marks;
}

// Position in pixels of a montage time on a track `width` pixels wide showing 0..total.
export function timeToX(t: number, total: number, width: number): number {
  if (!(total > 0)) return 0;
  return (Math.min(Math.max(t, 0), total) / total) * width;
}
