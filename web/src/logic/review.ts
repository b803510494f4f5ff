// The review centre's rules: which kill moments need a decision, how the filters narrow them, what
// each key does, and how scouted clips rank by worthiness.
import type { Candidate, ClipEntry, Segment } from '../types';

// Detections below this confidence are held for a person to look at (the scout's own threshold).
export const HOLD_BELOW = 0.75;

export const REVIEW_FILTERS = ['needs decision', 'Needs Review', 'low confidence', 'Rejected', 'all'] as const;
export type ReviewFilter = (typeof REVIEW_FILTERS)[number];

export interface ReviewItem extends Candidate {
  game: string; // 'fortnite', 'valorant' or '' for a mark the user made
  evidence: string;
  source: string;
}

// The game a moment was detected in, read from the detector's source name.
export function gameOfSource(source: string | undefined): string {
  const s = (source ?? '').toLowerCase();
  if (s.startsWith('fortnite')) return 'fortnite';
  if (s.startsWith('valorant')) return 'valorant';
  return '';
}

// The evidence text of a detected mark ('' for the user's own marks).
export function evidenceText(s: Segment | undefined): string {
  const ev = s?.evidence;
  if (ev && typeof ev === 'object' && typeof (ev as { text?: unknown }).text === 'string') {
    return (ev as { text: string }).text;
  }
  return '';
}

export function needsDecision(c: Pick<Candidate, 'status' | 'confidence'>): boolean {
  return c.status === 'Needs Review' || c.status === 'Rejected' || lowConfidence(c);
}

export function lowConfidence(c: Pick<Candidate, 'confidence' | 'status'>): boolean {
  return Number.isFinite(c.confidence) && c.confidence < HOLD_BELOW && c.status !== 'Used';
}

// Every kill moment of the library with its clip's detector evidence, in clip then time order.
export function reviewItems(clips: ClipEntry[]): ReviewItem[] {
  const out: ReviewItem[] = [];
  for (const clip of clips) {
    for (const c of clip.candidates ?? []) {
      if (c.kill === null || c.kill === undefined) continue;
      const seg = (clip.segments ?? []).find(
        (s) => s.segment_id === c.segment_id || (typeof s.kill === 'number' && Math.abs(s.kill - (c.kill as number)) < 1e-3),
      );
      const source = typeof seg?.source === 'string' ? seg.source : '';
      out.push({ ...c, clip_id: c.clip_id || clip.id, name: c.name || clip.name, game: gameOfSource(source), evidence: evidenceText(seg), source });
    }
  }
  return out;
}

export interface ReviewQuery {
  filter: ReviewFilter;
  clip: string; // '' = every clip
  game: string; // '' = every game, 'manual' = the user's own marks
}

export function filterReview(items: ReviewItem[], q: ReviewQuery): ReviewItem[] {
  return items.filter((it) => {
    if (q.clip && it.clip_id !== q.clip) return false;
    if (q.game === 'manual' ? it.game !== '' : q.game && it.game !== q.game) return false;
    switch (q.filter) {
      case 'needs decision':
        return needsDecision(it);
      case 'Needs Review':
      case 'Rejected':
        return it.status === q.filter;
      case 'low confidence':
        return lowConfidence(it);
      default:
        return true;
    }
  });
}

export type ReviewKey =
  | { kind: 'move'; to: number }
  | { kind: 'act'; action: 'confirm' | 'reject' | 'restore' }
  | { kind: 'play' }
  | null;

// What a key press does in the list of `count` rows with row `current` selected (-1: none).
export function reviewKey(key: string, current: number, count: number): ReviewKey {
  if (!count) return null;
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
    case 'j':
      return { kind: 'move', to: current < 0 ? 0 : Math.min(count - 1, current + 1) };
    case 'ArrowUp':
    case 'ArrowLeft':
    case 'k':
      return { kind: 'move', to: current < 0 ? 0 : Math.max(0, current - 1) };
    case 'Home':
      return { kind: 'move', to: 0 };
    case 'End':
      return { kind: 'move', to: count - 1 };
  }
  if (current < 0 || current >= count) return null;
  switch (key.toLowerCase()) {
    case 'c':
      return { kind: 'act', action: 'confirm' };
    case 'x':
      return { kind: 'act', action: 'reject' };
    case 'r':
      return { kind: 'act', action: 'restore' };
    case ' ':
    case 'p':
      return { kind: 'play' };
  }
  return null;
}

// The row to select after the list changed: the same moment if it is still listed, else the row
// now at its place, so a decision that drops a moment out of the filter moves on to the next one.
export function nextSelection(before: string[], after: string[], selected: string): number {
  if (!after.length) return -1;
  const same = after.indexOf(selected);
  if (same >= 0) return same;
  const at = before.indexOf(selected);
  return at < 0 ? 0 : Math.min(at, after.length - 1);
}

export interface ClipMetaRecord {
  score?: number;
  hook?: string;
  kind?: string;
  alive?: number | null;
  pros?: string[];
  [field: string]: unknown;
}

export interface RankRow {
  id: string;
  name: string;
  score: number;
  hook: string;
  kind: string;
  alive: number | null;
  recognized: string[];
}

function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

// Scouted clips (those with a worthiness record) by score, highest first; equal scores keep the
// library's order.
export function worthinessRanking(clips: ClipEntry[]): RankRow[] {
  const rows: RankRow[] = [];
  for (const clip of clips) {
    const meta = (clip as { meta?: ClipMetaRecord }).meta;
    if (!meta || typeof meta !== 'object' || !Number.isFinite(meta.score)) continue;
    const recognized = stringList(meta.pros);
    rows.push({
      id: clip.id,
      name: clip.name,
      score: Number(meta.score),
      hook: typeof meta.hook === 'string' ? meta.hook : '',
      kind: typeof meta.kind === 'string' ? meta.kind : '',
      alive: Number.isFinite(meta.alive) ? Number(meta.alive) : null,
      recognized,
    });
  }
  return rows.map((r, i) => ({ r, i })).sort((a, b) => b.r.score - a.r.score || a.i - b.i).map((x) => x.r);
}

// "84%" from the scout's 0..1 score.
export function scoreText(score: number): string {
  return `${Math.round(score * 100)}%`;
}
