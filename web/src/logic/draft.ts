// The Pristine Auto draft: the request the page sends and the mapping of a drafted plan onto the
// timeline, after which the pieces are ordinary timeline items the user edits.
import type { TrayItem } from '../types';
import { isNumber, round } from './numbers';
import { renderClip, type RenderClip } from './request';

export const DRAFT_STYLES = ['PRISTINE', 'PRISTINE_HYPE'] as const;
export const DRAFT_MODES: ReadonlyArray<{ value: 'selected' | 'scout'; label: string }> = [
  { value: 'selected', label: 'From the timeline' },
  { value: 'scout', label: 'From all candidates' },
];

export interface PlanRequest {
  mode: 'selected' | 'scout';
  style: string;
  clips: RenderClip[];
  include_used: boolean;
  max_clips: number;
  beat_duration?: number;
}

export interface PlanPacing {
  beat_duration: number;
  pre_beats: number;
  post_beats: number;
}

// One drafted piece or one excluded entry of the plan (a candidate or a supplied item).
export interface PlanEntry {
  segment_id?: string;
  id?: string;
  clip_id?: string;
  name?: string;
  start?: number | null;
  end?: number | null;
  kill?: number | null;
  kind?: string;
  confidence?: number;
  score?: number;
  status?: string;
  reason?: string;
  role?: string;
  pacing?: PlanPacing;
}

export interface PlanResult {
  mode: string;
  style: string;
  clips: PlanEntry[];
  excluded: PlanEntry[];
  left_out?: PlanEntry[];
  summary: {
    selected: number;
    kill_anchors: number;
    preserved_context: number;
    needs_review: number;
    used: number;
    rejected: number;
    beat_duration: number;
    promise: string;
    [field: string]: unknown;
  };
}

export function buildPlanRequest(
  mode: 'selected' | 'scout',
  style: string,
  tray: TrayItem[],
  options: { includeUsed: boolean; maxClips: number; beatDuration: number | null },
): PlanRequest {
  const body: PlanRequest = {
    mode,
    style,
    // Scout mode draws on every saved candidate; the timeline is what selected mode works from.
    clips: mode === 'selected' ? tray.map(renderClip) : [],
    include_used: options.includeUsed,
    max_clips: Math.max(1, Math.min(99, Math.round(options.maxClips) || 24)),
  };
  if (options.beatDuration && options.beatDuration > 0) body.beat_duration = round(options.beatDuration, 4);
  return body;
}

// The drafted pieces as timeline items, in the plan's order. A piece without a kill is a context
// piece: it keeps its window but carries no moment id, so the render never records it as a use.
// Entries that name no clip or have no usable window are skipped rather than guessed.
export function draftToTray(clips: PlanEntry[], newUid: () => string, nameOf: (id: string) => string | undefined = () => undefined): TrayItem[] {
  const items: TrayItem[] = [];
  for (const c of clips) {
    const id = c.clip_id || c.id;
    if (!id || !isNumber(c.start) || !isNumber(c.end) || c.end <= c.start) continue;
    const kill = isNumber(c.kill) && c.kill >= c.start && c.kill <= c.end ? c.kill : null;
    const item: TrayItem = {
      uid: newUid(),
      id,
      name: c.name || nameOf(id) || id,
      start: round(c.start, 3),
      end: round(c.end, 3),
      kill: kill === null ? null : round(kill, 3),
    };
    if (kill !== null && c.kind && c.kind !== 'context') item.kind = c.kind;
    if (kill !== null && c.segment_id) item.segment_id = c.segment_id;
    if (c.role) item.role = c.role;
    items.push(item);
  }
  return items;
}

// "6 + 4 beats of 0.50 s" for a drafted kill; nothing for a context piece.
export function pacingText(p: PlanPacing | undefined, hasKill: boolean): string {
  if (!p || !hasKill) return '';
  return `${p.pre_beats} + ${p.post_beats} beats of ${Number(p.beat_duration).toFixed(2)} s`;
}
