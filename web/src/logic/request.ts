// Request bodies the page sends for a render and for a sound preview, built from the editor state.
import type { Adjustment, Canvas, Caption, EditorState, Mask, TrayItem } from '../types';
import { layersRequest } from './layers';
import { clamp, isNumber, round } from './numbers';
import { outroAnchor, titleTiming, treatment } from './titles';
import { clipTreatment } from './treatments';

export interface RenderClip {
  id: string;
  start: number;
  end: number;
  kill: number | null;
  kind?: string;
  segment_id?: string;
  role?: string;
  vol?: number;
  motion?: string;
  style?: string;
  adjustment?: Adjustment;
  caption?: Caption;
  canvas?: Canvas;
  mask?: Mask;
}

export interface RenderRequest {
  clips: RenderClip[];
  style: string;
  song: string;
  song_id: string;
  game: string;
  export_preset: string;
  short_canvas: string;
  name: string;
  title: string;
  titleOn: boolean;
  titleText: string;
  counter: boolean;
  sound_design: boolean;
  sfx_gain: number;
  subtitle: string;
  title_style: string;
  title_effect: string;
  titleStart: number;
  titleDur: number;
  credit_line?: { style: string };
  outro: boolean;
  outro_mode: string;
  outro_text: string;
  handle: string;
  outro_editor?: { enabled: true; x: number; y: number };
  // The overlay layers: text_layers, image_layers, effect_layers, audio_layers, video_layers.
  [layers: string]: unknown;
}

export function renderClip(item: TrayItem): RenderClip {
  const clip: RenderClip = {
    id: item.id,
    start: round(item.start, 3),
    end: round(item.end, 3),
    kill: isNumber(item.kill) ? round(item.kill, 3) : null,
  };
  if (item.kind) clip.kind = item.kind;
  // The same moment id the ledger holds, so the render's pending use lands on the marked moment.
  if (item.kill !== null && item.segment_id) clip.segment_id = item.segment_id;
  if (item.role) clip.role = item.role;
  return { ...clip, ...clipTreatment(item) };
}

export function sfxGain(state: Pick<EditorState, 'sfx_gain'>): number {
  return isNumber(state.sfx_gain) ? round(clamp(state.sfx_gain, 0, 2), 2) : 0.55;
}

export function buildRenderRequest(state: EditorState): RenderRequest {
  const title = state.title.trim();
  const look = treatment(state.titleStyle);
  const timing = titleTiming(state);
  const body: RenderRequest = {
    clips: state.tray.map(renderClip),
    style: state.style || 'RAZAVA',
    song: state.song.trim(),
    song_id: state.song_id.trim(),
    game: state.game || 'fortnite',
    export_preset: state.export_preset || 'master_1080p60',
    short_canvas: state.short_canvas || 'crop',
    name: state.name.trim() || 'montage',
    // The title switch decides whether the text is sent at all: a typed but switched-off title
    // must not appear in the video.
    title: state.titleOn ? title : '',
    titleOn: state.titleOn,
    titleText: state.titleOn ? title : '',
    counter: state.counter,
    sound_design: state.sound_design,
    sfx_gain: sfxGain(state),
    subtitle: state.titleOn ? state.subtitle.trim() : '',
    title_style: look.value,
    title_effect: look.ransom && state.titleEffect === 'paper_throw' ? 'paper_throw' : 'default',
    titleStart: timing.start,
    titleDur: timing.dur,
    outro: state.outro,
    outro_mode: state.outroMode === 'tail_replay' ? 'tail_replay' : 'last_clip',
    outro_text: state.outroText.trim(),
    handle: state.handle.trim(),
    ...layersRequest(state.layers),
  };
  if (state.titleOn && state.creditStyle && state.creditStyle !== 'match') body.credit_line = { style: state.creditStyle };
  // Once dragged, the message sits where the user put it; else the style's own corner panel.
  if (state.outro && state.outroPlaced) body.outro_editor = { enabled: true, ...outroAnchor(state.outroX, state.outroY) };
  return body;
}

export interface SfxPreviewRequest {
  style: string;
  sfx_gain: number;
  song: string;
  song_id: string;
  clips: RenderClip[];
}

// The service mixes the first two kill clips with the song the render would use, an imported
// one included.
export function buildSfxPreviewRequest(state: EditorState): SfxPreviewRequest {
  return {
    style: state.style || 'RAZAVA',
    sfx_gain: state.sound_design ? sfxGain(state) : 0,
    song: state.song.trim(),
    song_id: state.song_id.trim(),
    clips: state.tray.filter((i) => isNumber(i.kill)).slice(0, 2).map(renderClip),
  };
}

// Why the page cannot start a render yet, or null. The service checks again and its refusal is
// shown as it comes.
export function renderBlocker(state: EditorState): string | null {
  if (state.tray.length === 0) return 'Add marked kills to the timeline first.';
  if (!state.tray.some((i) => isNumber(i.kill))) {
    return 'The timeline needs at least one kill: the drop lands on the first kill.';
  }
  if (state.titleOn && !state.title.trim()) return 'Type the title text or switch the title off.';
  return null;
}
