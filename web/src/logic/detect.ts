// Progress of kill detection and scout jobs, read from their log lines.

// The last "37%  message" line of a detection job as a fraction (0 before the first one).
export function detectionFraction(log: string[]): number {
  let f = 0;
  for (const line of log) {
    const m = /^(\d+)%\s/.exec(line);
    if (m) f = Math.min(1, Number(m[1]) / 100);
  }
  return f;
}

export interface ScoutClipProgress {
  name: string;
  percent: number;
  found: number | null; // candidates once the clip is finished
  held: number | null;
}

// One row per clip the scout has begun ("[2/5] name"), with its last "  40% ..." line and its
// "  found N candidate(s); M held for review" line.
export function scoutProgress(log: string[]): { clips: ScoutClipProgress[]; total: number } {
  const clips: ScoutClipProgress[] = [];
  let total = 0;
  for (const line of log) {
    const head = /^\[(\d+)\/(\d+)\] (.*)$/.exec(line);
    if (head) {
      total = Number(head[2]);
      clips.push({ name: head[3], percent: 0, found: null, held: null });
      continue;
    }
    const cur = clips[clips.length - 1];
    if (!cur) continue;
    const pct = /^ {2}(\d+)% /.exec(line);
    if (pct) {
      cur.percent = Math.min(100, Number(pct[1]));
      continue;
    }
    const found = /^ {2}found (\d+) candidate\(s\); (\d+) held for review$/.exec(line);
    if (found) {
      cur.found = Number(found[1]);
      cur.held = Number(found[2]);
      cur.percent = 100;
    }
  }
  return { clips, total };
}

// The whole scout's fraction: finished clips plus the running clip's share.
export function scoutFraction(log: string[]): number {
  const { clips, total } = scoutProgress(log);
  if (!total) return 0;
  const done = clips.reduce((sum, c) => sum + c.percent / 100, 0);
  return Math.min(1, done / total);
}

export const FINISH_POLICIES = [
  { value: 'fold', label: 'Fold finishes into their knock' },
  { value: 'separate', label: 'Keep finishes as their own moments' },
  { value: 'ignore', label: 'Ignore finishes' },
] as const;

export const DETECT_GAMES = [
  { value: 'fortnite', label: 'Fortnite' },
  { value: 'valorant', label: 'Valorant' },
] as const;
