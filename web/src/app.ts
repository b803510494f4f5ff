// The shared state of the editor and the few operations every panel may trigger. Each panel is a
// module of its own that reads and changes these stores; only the editor state is saved in the
// project.
import { api } from './api';
import { History } from './logic/history';
import { readLayers } from './logic/layers';
import { readTreatment } from './logic/treatments';
import { Store } from './store';
import {
  defaultEditorState,
  type BeatGrid,
  type ClipEntry,
  type ClipsResponse,
  type EditorState,
  type LayerKind,
  type Layers,
  type MediaItem,
  type StylesResponse,
  type TrayItem,
} from './types';

export interface BeatState {
  key: string;
  grid: BeatGrid | null;
  error: string | null;
  loading: boolean;
}

// What the inspector edits: a timeline item (by its uid) or an overlay layer (by kind and id).
export type Selection = { kind: 'clip'; uid: string } | { kind: 'layer'; layer: LayerKind; id: string } | null;

export class App {
  readonly editor = new Store<EditorState>(defaultEditorState());
  readonly project = new Store<{ id: string; name: string }>({ id: '', name: 'Untitled' });
  readonly library = new Store<ClipsResponse | null>(null);
  readonly selectedClip = new Store<string | null>(null);
  readonly catalog = new Store<StylesResponse | null>(null);
  readonly media = new Store<MediaItem[]>([]);
  readonly beats = new Store<BeatState>({ key: '', grid: null, error: null, loading: false });
  readonly history = new History();
  readonly selection = new Store<Selection>(null);
  // Panels put a callback here to be told when the library reload failed.
  libraryError: (err: unknown) => void = () => {};
  private libraryLoad: Promise<void> | null = null;

  // A user's edit of the timeline, as one undo step.
  changeTray(tray: TrayItem[], label: string): void {
    const before = this.editor.get().tray;
    if (tray === before) return;
    this.editor.update({ tray });
    this.history.push({
      label,
      undo: () => this.editor.update({ tray: before }),
      redo: () => this.editor.update({ tray }),
    });
  }

  // A user's edit of the overlay layers, as one undo step.
  changeLayers(layers: Layers, label: string): void {
    const before = this.editor.get().layers;
    if (layers === before) return;
    this.editor.update({ layers });
    this.history.push({
      label,
      undo: () => this.editor.update({ layers: before }),
      redo: () => this.editor.update({ layers }),
    });
  }

  clip(id: string): ClipEntry | undefined {
    return this.library.get()?.clips.find((c) => c.id === id);
  }

  // One reload at a time; callers arriving meanwhile share it.
  refreshLibrary(): Promise<void> {
    if (!this.libraryLoad) {
      this.libraryLoad = api
        .clips()
        .then((data) => this.library.set(data))
        .catch((err) => this.libraryError(err))
        .finally(() => {
          this.libraryLoad = null;
        });
    }
    return this.libraryLoad;
  }

  async refreshMedia(): Promise<void> {
    const data = await api.media();
    this.media.set(data.items);
  }

  // Loads a saved editor state over the defaults, keeping only fields of the right type, so an
  // older or hand-edited project never breaks the page.
  static normalise(data: Partial<EditorState> | undefined): EditorState {
    const base = defaultEditorState();
    if (!data || typeof data !== 'object') return base;
    const out: EditorState = { ...base };
    for (const key of Object.keys(base) as Array<keyof EditorState>) {
      const value = (data as Record<string, unknown>)[key];
      if (key === 'tray' || key === 'layers') continue;
      if (value !== undefined && typeof value === typeof base[key]) {
        (out as unknown as Record<string, unknown>)[key] = value;
      }
    }
    const tray = Array.isArray(data.tray) ? data.tray : [];
    out.tray = tray
      .filter((i) => i && typeof i === 'object' && typeof i.id === 'string' && i.id)
      .map((i, n) => ({
        uid: typeof i.uid === 'string' && i.uid ? i.uid : `t${Date.now().toString(36)}${n}`,
        id: i.id,
        name: typeof i.name === 'string' ? i.name : i.id,
        start: Number.isFinite(i.start) ? Number(i.start) : 0,
        end: Number.isFinite(i.end) ? Number(i.end) : 0,
        kill: Number.isFinite(i.kill) ? Number(i.kill) : null,
        kind: typeof i.kind === 'string' ? i.kind : undefined,
        segment_id: typeof i.segment_id === 'string' ? i.segment_id : undefined,
        ...(typeof i.role === 'string' && i.role ? { role: i.role } : {}),
        ...readTreatment(i as unknown as Record<string, unknown>),
      }));
    out.layers = readLayers((data as Record<string, unknown>).layers);
    return out;
  }
}

let uidCounter = 0;
export function newUid(): string {
  uidCounter += 1;
  return `t${Date.now().toString(36)}${uidCounter.toString(36)}`;
}
