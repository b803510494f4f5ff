// A progress figure for a render from its growing log: the job record has no percentage, but the
// render writes one line per finished stage and one per cut clip.

export interface RenderProgress {
  fraction: number;
  stage: string;
  // While clips are cut: how many are finished, of how many.
  clipsDone?: number;
  clipsTotal?: number;
}

// Where the clock stands while a clip is being cut: seconds since the last finished clip (or
// since cutting began) and the mean seconds per finished clip so far (null before the first).
export interface CutClock {
  sinceLast: number;
  perClip: number | null;
}

// A clip's share of the bar fills while it is being cut, so the bar keeps moving through long
// encodes: quickly at first, never quite reaching the clip's end before its line arrives.
export function creep(seconds: number, expected: number): number {
  if (!(seconds > 0) || !(expected > 0)) return 0;
  return 0.9 * (1 - Math.exp(-seconds / expected));
}

// Seconds left from the time spent so far and the fraction done; null until there is enough
// evidence (the first few per cent are mostly set-up, not a measure of the whole).
export function remainingSeconds(elapsed: number, fraction: number): number | null {
  if (!(elapsed > 0) || !(fraction >= 0.12) || fraction >= 1) return null;
  return (elapsed * (1 - fraction)) / fraction;
}

// "45 s", "3 min 05 s".
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
}

const STAGES: Array<{ prefix: string; fraction: number; stage: string }> = [
  { prefix: 'delivery preset:', fraction: 0.02, stage: 'Preparing' },
  { prefix: 'running storage preflight', fraction: 0.03, stage: 'Checking free disk space' },
  { prefix: 'preflight passed', fraction: 0.05, stage: 'Disk space checked' },
  { prefix: 'starting render', fraction: 0.06, stage: 'Fetching the song' },
  { prefix: '  exact track', fraction: 0.08, stage: 'Finding beats and the drop' },
  { prefix: '  tempo', fraction: 0.1, stage: 'Cutting clips' },
  { prefix: '  INTRO buildup', fraction: 0.12, stage: 'Cutting clips' },
  { prefix: '  assembling', fraction: 0.72, stage: 'Mixing song, game audio and effects' },
  { prefix: '  MONTAGE ->', fraction: 0.84, stage: 'Finishing' },
  { prefix: 'checking resolution', fraction: 0.86, stage: 'Quality check' },
  { prefix: 'QC audio:', fraction: 0.95, stage: 'Copying to the montage folder' },
  { prefix: 'saved to', fraction: 0.98, stage: 'Copying to the montage folder' },
];

const CUT_START = 0.12;
const CUT_END = 0.7;

export function renderProgress(log: string[], clipCount: number, status: string, clock?: CutClock): RenderProgress {
  if (status !== 'running') {
    const stage = status === 'done' ? 'Done' : status === 'qc_failed' ? 'Quality check failed' : 'Stopped';
    return { fraction: 1, stage };
  }
  let fraction = 0;
  let stage = 'Starting';
  let cuts = 0;
  for (const line of log) {
    if (line.startsWith('  kill:') || line.startsWith('  clip (no kill):')) {
      cuts += 1;
      continue;
    }
    for (const s of STAGES) {
      if (line.startsWith(s.prefix) && s.fraction >= fraction) {
        fraction = s.fraction;
        stage = s.stage;
      }
    }
  }
  const total = clipCount || cuts;
  const cutting = fraction >= STAGES.find((s) => s.prefix === '  tempo')!.fraction && fraction < CUT_END;
  if (cutting && total > 0) {
    const done = Math.min(cuts, total);
    const per = (CUT_END - CUT_START) / total;
    let f = CUT_START + per * done;
    if (done < total && clock) f += per * creep(clock.sinceLast, clock.perClip ?? 30);
    if (f > fraction) fraction = f;
    stage = done < total ? `Cutting clip ${done + 1} of ${total}` : `Cut ${total} of ${total} clips`;
    return { fraction: Math.min(fraction, 0.99), stage, clipsDone: done, clipsTotal: total };
  }
  return { fraction: Math.min(fraction, 0.99), stage };
}
