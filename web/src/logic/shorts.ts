// The shorts panel's own rules: which kills can become shorts, the request for one short or a
// batch, and the state of each short read from the job's log.
import type { ClipEntry, TrayItem } from '../types';

export const SHORTS_BATCH_LIMIT = 24;

export const SHORT_LAYOUTS = [
  { value: 'game', label: 'From the game (Fortnite: gameplay with minimap and health)' },
  { value: 'center_crop', label: 'Centre crop' },
  { value: 'hybrid', label: 'Gameplay with minimap and health' },
  { value: 'halden_blur', label: 'Whole frame on a blurred background' },
  { value: 'facecam', label: 'Find my camera and put it on top' },
] as const;

// One marked kill that can become a short.
export interface ShortPick {
  key: string;
  id: string;
  name: string;
  kill: number;
  fromLibrary: boolean;
  onTimeline: boolean;
}

// The same kill from the library and from the timeline counts once (as the service does: the
// same clip and the kill to the millisecond).
export function pickKey(id: string, kill: number): string {
  return `${id}|${kill.toFixed(3)}`;
}

// Every marked kill of the library, then the timeline's kills that are not among them; each
// clip's kills in time order, clips in library order.
export function markedKills(clips: ClipEntry[], tray: TrayItem[]): ShortPick[] {
  const picks = new Map<string, ShortPick>();
  for (const clip of clips) {
    const kills = (clip.segments ?? [])
      .map((s) => s.kill)
      .filter((k): k is number => typeof k === 'number' && Number.isFinite(k))
      .sort((a, b) => a - b);
    for (const kill of kills) {
      const key = pickKey(clip.id, kill);
      if (!picks.has(key)) picks.set(key, { key, id: clip.id, name: clip.name, kill, fromLibrary: true, onTimeline: false });
    }
  }
  for (const item of tray) {
    if (typeof item.kill !== 'number' || !Number.isFinite(item.kill)) continue;
    const key = pickKey(item.id, item.kill);
    const known = picks.get(key);
    if (known) known.onTimeline = true;
    else picks.set(key, { key, id: item.id, name: item.name, kill: item.kill, fromLibrary: false, onTimeline: true });
  }
  return [...picks.values()];
}

export interface ShortOptions {
  game: string;
  layout: string;
  hook: string;
  pre: number;
  post: number;
}

export type ShortsRequest =
  | { kind: 'single'; body: { id: string; kill: number; hook: string; game: string; layout: string; pre: number; post: number } }
  | {
      kind: 'batch';
      body: { items: Array<{ id: string; kill: number }>; hook: string; game: string; layout: string; pre: number; post: number };
    };

// One pick is one short; more are a batch. Null when nothing is picked.
export function shortsRequest(picks: ShortPick[], o: ShortOptions): ShortsRequest | null {
  if (!picks.length) return null;
  const shared = { hook: o.hook.trim(), game: o.game, layout: o.layout, pre: o.pre, post: o.post };
  if (picks.length === 1) return { kind: 'single', body: { id: picks[0].id, kill: picks[0].kill, ...shared } };
  return { kind: 'batch', body: { items: picks.map((p) => ({ id: p.id, kill: p.kill })), ...shared } };
}

// Why the start button is off, or null.
export function shortsBlocker(count: number): string | null {
  if (count === 0) return 'Pick one or more marked kills.';
  if (count > SHORTS_BATCH_LIMIT) return `At most ${SHORTS_BATCH_LIMIT} kills at a time: ${count} are picked.`;
  return null;
}

export type ItemState = 'waiting' | 'making' | 'done' | 'skipped' | 'stopped';

// The state of each of a batch's n shorts from its log ("[i/n] trimming ...", "[i/n] done -> ",
// "[i/n] skipped: ", "[i/n] <id>: source file missing", "[i/n] stopped: ...").
export function batchStates(log: string[], n: number): ItemState[] {
  const states: ItemState[] = Array.from({ length: n }, () => 'waiting');
  for (const line of log) {
    const m = /^\[(\d+)\/(\d+)\] (.*)$/.exec(line);
    if (!m || Number(m[2]) !== n) continue;
    const i = Number(m[1]) - 1;
    if (i < 0 || i >= n) continue;
    const text = m[3];
    if (text.startsWith('trimming ')) states[i] = 'making';
    else if (text.startsWith('done -> ')) states[i] = 'done';
    else if (text.startsWith('stopped')) states[i] = 'stopped';
    else states[i] = 'skipped';
  }
  return states;
}

// "12.35 s" for a kill time.
export function killText(kill: number): string {
  return `${kill.toFixed(2)} s`;
}

// A batch error item's text without the failure's kind in front ("Error: ", "SkipShort: "): the
// reason is what the user needs.
export function itemErrorText(error: string): string {
  return error.replace(/^(Error|SkipShort|HttpError): /, '');
}
