// The records the service sends and the editor state the page keeps in a project.

export const WORKFLOW_STATUSES = [
  'Available',
  'Used',
  'Partially Used',
  'Needs Review',
  'Rejected',
] as const;
export type WorkflowStatus = (typeof WORKFLOW_STATUSES)[number];

export interface Segment {
  start?: number | null;
  kill?: number | null;
  end?: number | null;
  kind?: string;
  source?: string;
  confidence?: number;
  segment_id?: string;
  [field: string]: unknown;
}

export interface SegmentUse {
  job_id?: string;
  montage?: string;
  status?: string;
}

export interface Candidate {
  segment_id: string;
  id: string;
  clip_id: string;
  name: string;
  start: number;
  kill: number | null;
  end: number;
  kind: string;
  confidence: number;
  status: string;
  reason: string;
  used_in: SegmentUse[];
  pending_in: SegmentUse[];
}

export interface ClipEntry {
  id: string;
  name: string;
  path: string;
  added?: string;
  duration: number;
  segments: Segment[];
  used_in: string[];
  external?: boolean;
  candidates: Candidate[];
  workflow_status: string;
  // The scout's worthiness record ({} until a detection ran).
  meta?: Record<string, unknown>;
}

export interface ClipsResponse {
  clips: ClipEntry[];
  inventory: { counts: Record<string, number>; candidates: Candidate[] };
  clips_dir: string;
}

export interface MediaItem {
  id: string;
  name: string;
  path: string;
  kind: 'audio' | 'image';
  url: string;
  external?: boolean;
}

export interface StyleRecord {
  key: string;
  label: string;
  song: string;
  desc: string;
  built?: string;
  quality_target?: string;
  intro?: string;
  outro?: string;
  sfx?: string;
  avoid?: string;
  songs: string[];
  pacing?: { pre: number; post: number; flow: string };
}

export interface ExportPreset {
  label: string;
  width: number;
  height: number;
  fps: number;
  aspect: string;
  source_min_width: number;
  source_min_height: number;
  description: string;
}

export interface GameRecord {
  key: string;
  label: string;
  priority: string;
}

export interface StylesResponse {
  styles: StyleRecord[];
  export_presets: Record<string, ExportPreset>;
  games: GameRecord[];
}

export interface BeatGrid {
  song: string;
  song_id: string;
  tempo: number;
  bdur: number;
  drop: number;
}

export interface SongPreview {
  query: string;
  id: string;
  title: string;
  uploader: string;
  duration: number;
  file: string;
  url: string;
}

export interface MusicHit {
  id: string;
  title: string;
  uploader?: string;
  duration?: number;
  [field: string]: unknown;
}

export interface SfxManifest {
  style: string;
  choice: Record<string, string>;
  preset?: unknown;
  categories: Record<string, SfxItem[]>;
}

export interface SfxItem {
  id?: string;
  name?: string;
  file?: string;
  label?: string;
  url?: string;
  custom?: boolean;
  builtin?: boolean; // one of Reelvane's own sounds
  available?: boolean; // false: the sound's file is not installed
  uses_label?: string; // what an entry that is not installed plays instead
  [field: string]: unknown;
}

export interface QcReport {
  passed: boolean;
  errors: string[];
  warnings: string[];
  audio?: {
    available: boolean;
    integrated_lufs?: number | null;
    true_peak_dbtp?: number | null;
    lra_lu?: number | null;
    error?: string;
  };
}

export interface JobRecord {
  status: string;
  log: string[];
  result: string | null;
  error: string | null;
  qc?: QcReport;
  approval_required?: boolean;
  saved_to?: string;
  pending_moments?: number;
  decision?: string | null;
  cancelled?: boolean;
}

// A kill detection or scout job, polled through the render jobs' route.
export interface DetectJobRecord {
  status: string;
  log: string[];
  error: string | null;
  kind?: string;
  cancelled?: boolean;
  result:
    | null
    | { count: number; segments: Segment[]; saved: boolean; meta: Record<string, unknown> }
    | { found: number; counts: Record<string, number>; audio_spikes_used: boolean; message: string };
}

// One finished short of a batch, and one that could not be made.
export interface ShortItem {
  id: string;
  name: string;
  url: string;
  saved_to: string;
}
export interface ShortError {
  id: string;
  name?: string;
  error: string;
}
export interface ShortBatchResult {
  count: number;
  items: ShortItem[];
  errors: ShortError[];
}

// A short job: one short ("result" its address) or a batch ("result" the made and failed items;
// "progress" the same while it runs).
export interface ShortJobRecord {
  status: string;
  log: string[];
  result: string | ShortBatchResult | null;
  error: string | null;
  saved_to?: string;
  cancelled?: boolean;
  progress?: { total: number; finished: number; items: ShortItem[]; errors: ShortError[] };
}

export interface ProjectSummary {
  id: string;
  name: string;
  updated: string;
  clips: number;
  duration: number;
  style: string;
  song: string;
  preview_clip: string | null;
  preview_time: number;
  empty: boolean;
}

// One timeline entry. "id" is the ledger's clip id (the project store reads id, start, end, kill).
export interface TrayItem {
  uid: string;
  id: string;
  name: string;
  start: number;
  end: number;
  kill: number | null;
  kind?: string;
  segment_id?: string;
  // The part a Pristine Auto draft gave the piece ("opener", "drive", "breather", "hero", "context").
  role?: string;
  // The clip's own treatment on top of the style (absent: none). The service normalises every
  // value again before the render.
  vol?: number; // 0..2, 1 = as recorded
  motion?: string; // "auto", "clean", "velocity"
  style?: string; // a style key for this clip only; absent: the montage's style
  adjustment?: Adjustment;
  caption?: Caption;
  canvas?: Canvas;
  mask?: Mask;
}

export interface Adjustment {
  preset: string;
  strength: number;
}

export interface Caption {
  text: string;
  style: string;
  position: string;
  animation: string;
}

export interface Canvas {
  mode: string; // "blur", "color", "pattern"
  intensity?: number;
  preset?: string;
  color?: string;
  accent?: string;
  pattern?: string;
  strength?: number;
  scale: number;
}

export interface Mask {
  type: string; // "rectangle", "rounded", "ellipse"
  x: number;
  y: number;
  w: number;
  h: number;
  feather?: number;
  radius?: number;
}

// Overlay layers on the montage clock (times in seconds from the montage's start; positions in
// percent of the frame). Field names are the render request's.
export interface TextLayer {
  id: string;
  text: string;
  font: string;
  size: number;
  color: string;
  outlineColor: string;
  outlineWidth: number;
  shadow: number;
  opacity: number;
  x: number;
  y: number;
  start: number;
  duration: number;
  effect: string;
  inAnimation: string;
  outAnimation: string;
  keyframes?: Array<{ t: number } & Record<string, number>>;
}

export interface PictureLayer {
  id: string;
  name: string;
  path: string; // "/media/{file}" of an imported picture, or "" for a sticker
  stickerKey: string;
  x: number;
  y: number;
  width: number;
  opacity: number;
  start: number;
  duration: number;
  keyframes?: Array<{ t: number } & Record<string, number>>;
}

export interface EffectLayer {
  id: string;
  effect: string;
  start: number;
  duration: number;
  strength: number;
}

export interface AudioLayer {
  id: string;
  name: string;
  path: string; // "/media/{file}" of an imported sound
  start: number;
  duration: number;
  volume: number;
  fadeIn: number;
  fadeOut: number;
}

export interface VideoLayer {
  id: string;
  name: string;
  clipId: string;
  placement: string; // "above" (picture in picture) or "below" (background)
  start: number;
  duration: number;
  sourceStart: number;
  x: number;
  y: number;
  width: number;
  opacity: number;
  foregroundScale: number;
  fit: string;
  keyframes?: Array<{ t: number } & Record<string, number>>;
}

export interface Layers {
  video: VideoLayer[];
  image: PictureLayer[];
  effect: EffectLayer[];
  text: TextLayer[];
  audio: AudioLayer[];
}
export type LayerKind = keyof Layers;

export function emptyLayers(): Layers {
  return { video: [], image: [], effect: [], text: [], audio: [] };
}

// The editor state saved in the current project.
export interface EditorState {
  tray: TrayItem[];
  style: string;
  song: string;
  song_id: string;
  songLabel: string;
  sound_design: boolean;
  sfx_gain: number;
  export_preset: string;
  short_canvas: string;
  game: string;
  name: string;
  title: string;
  titleOn: boolean;
  counter: boolean;
  renderJob: string;
  // The opening title's treatment, credit line and timing (seconds on the montage clock).
  subtitle: string;
  titleStyle: string;
  titleEffect: string;
  titleStart: number;
  titleDur: number;
  creditStyle: string;
  // The ending: decorate the last clip or append a tail replay; the message panel sits where the
  // user dragged it (percent of the frame) once outroPlaced is set, else in the style's corner.
  outro: boolean;
  outroMode: string;
  outroText: string;
  handle: string;
  outroPlaced: boolean;
  outroX: number;
  outroY: number;
  layers: Layers;
}

export function defaultEditorState(): EditorState {
  return {
    tray: [],
    style: 'RAZAVA',
    song: '',
    song_id: '',
    songLabel: '',
    sound_design: true,
    sfx_gain: 0.55,
    export_preset: 'master_1080p60',
    short_canvas: 'crop',
    game: 'fortnite',
    name: 'montage',
    title: '',
    titleOn: false,
    counter: false,
    renderJob: '',
    subtitle: '',
    titleStyle: 'clean',
    titleEffect: 'default',
    titleStart: 0,
    titleDur: 2.4,
    creditStyle: 'match',
    outro: false,
    outroMode: 'last_clip',
    outroText: 'THANKS FOR WATCHING',
    handle: '',
    outroPlaced: false,
    outroX: 82,
    outroY: 13,
    layers: emptyLayers(),
  };
}
