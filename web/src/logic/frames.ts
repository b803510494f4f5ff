// Frame arithmetic of the clip viewer. A frame k covers [k/fps, (k+1)/fps); the page seeks to the
// middle of a frame and stores a kill as that middle, so any later seek to the stored time shows
// exactly the marked frame whatever rounding the number went through.
import { clamp, round, roundHalfEven } from './numbers';

export const DEFAULT_FPS = 60;
const COMMON_RATES = [23.976, 24, 25, 29.97, 30, 48, 50, 59.94, 60, 90, 100, 120, 144, 165, 240];

export function frameIndex(t: number, fps: number): number {
  if (!(t > 0) || !(fps > 0)) return 0;
  return Math.floor(t * fps + 1e-9);
}

export function frameMiddle(k: number, fps: number): number {
  return (Math.max(0, k) + 0.5) / fps;
}

export function lastFrame(duration: number, fps: number): number {
  if (!(duration > 0)) return 0;
  return Math.max(0, Math.ceil(duration * fps - 1e-6) - 1);
}

// The time that shows the frame `frames` away from the one at `t`, kept inside the clip.
export function stepFrames(t: number, frames: number, fps: number, duration: number): number {
  const k = clamp(frameIndex(t, fps) + frames, 0, lastFrame(duration, fps));
  return frameMiddle(k, fps);
}

// Whole seconds away, landing on the middle of a frame as well.
export function stepSeconds(t: number, seconds: number, fps: number, duration: number): number {
  const target = clamp(t + seconds, 0, duration > 0 ? duration : Math.max(0, t + seconds));
  const k = clamp(frameIndex(target, fps), 0, lastFrame(duration, fps));
  return frameMiddle(k, fps);
}

// The kill time recorded for the frame shown at `t`, to the millisecond.
export function killTimeAt(t: number, fps: number): number {
  return round(frameMiddle(frameIndex(t, fps), fps), 3);
}

// The frame rate from the media-time gaps between presented frames (requestVideoFrameCallback):
// the smallest steady gap wins, snapped to a common rate; null without enough evidence.
export function guessFps(gaps: number[]): number | null {
  const usable = gaps.filter((g) => g > 0.002 && g < 0.1).sort((a, b) => a - b);
  if (usable.length < 4) return null;
  // The lower quartile ignores frames the browser dropped (which show as doubled gaps).
  const gap = usable[Math.floor(usable.length / 4)];
  const raw = 1 / gap;
  let best = COMMON_RATES[0];
  for (const r of COMMON_RATES) if (Math.abs(r - raw) < Math.abs(best - raw)) best = r;
  return Math.abs(best - raw) / best < 0.04 ? best : Math.round(raw);
}

// The ledger's identity of a kill moment: clip id, ":", the kill rounded to 0.05 s (halves to
// even), with two decimals.
export function segmentId(clipId: string, kill: number): string {
  return `${clipId}:${(roundHalfEven(kill * 20) / 20).toFixed(2)}`;
}
