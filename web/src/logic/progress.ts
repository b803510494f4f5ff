// A progress figure for a render from its growing log: the job record has no percentage, but the
// render writes one line per finished stage and one per cut clip.

export interface RenderProgress {
  fraction: number;
  stage: string;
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

export function renderProgress(log: string[], clipCount: number, status: string): RenderProgress {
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
  if (cuts > 0 && fraction < CUT_END) {
    const share = clipCount > 0 ? Math.min(1, cuts / clipCount) : 1;
    const f = CUT_START + (CUT_END - CUT_START) * share;
    if (f > fraction) {
      fraction = f;
      stage = `Cutting clips (${Math.min(cuts, clipCount || cuts)} of ${clipCount || cuts})`;
    }
  }
  return { fraction: Math.min(fraction, 0.99), stage };
}
