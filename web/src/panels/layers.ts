// Layer track under the timeline: the overlay layers on the montage clock, one lane per kind
// (video lanes, pictures and stickers, effects, text, sound accents). Layers are added from the
// imported media, the library's clips and the built-in stickers; a bar is dragged to move its
// layer and its edges to trim it, snapping to cuts, kills and beats; a click opens it in the
// inspector.
import type { App } from '../app';
import {
  barGeometry,
  EFFECTS,
  LAYER_KIND_LABEL,
  LAYER_KINDS,
  layerLabel,
  MAX_DURATION,
  moveLayer,
  newEffect,
  newPicture,
  newSound,
  newSticker,
  newTextLayer,
  newVideoLane,
  snapPoints,
  STICKERS,
  trackSpan,
  trimLayer,
  layersPastEnd,
  type Clock,
} from '../logic/layers';
import { formatClock } from '../logic/numbers';
import { beatMarks, estimateTimeline } from '../logic/timeline';
import { displayName } from '../logic/words';
import type { LayerKind, Layers } from '../types';
import { byId, clear, h, Notice, typingInField } from '../ui';

type Timed = { id: string; start: number; duration: number };
// Pixels within which a dragged edge snaps.
const SNAP_PX = 8;

export class LayerTrackPanel {
  private notice = new Notice('layers-notice');
  private lanes = h('div', { class: 'layer-lanes', 'data-testid': 'layer-lanes' });
  private addText = h('button', { class: 'small', 'data-testid': 'add-text-layer' }, '+ Text');
  private addSticker = h('select', { class: 'small-select', 'data-testid': 'add-sticker', 'aria-label': 'Add a sticker' });
  private addPicture = h('select', { class: 'small-select', 'data-testid': 'add-picture', 'aria-label': 'Add an imported picture' });
  private addEffect = h('select', { class: 'small-select', 'data-testid': 'add-effect', 'aria-label': 'Add an effect' });
  private addSound = h('select', { class: 'small-select', 'data-testid': 'add-sound', 'aria-label': 'Add an imported sound' });
  private addVideo = h('select', { class: 'small-select', 'data-testid': 'add-video-lane', 'aria-label': 'Add a video lane' });
  private drag: { kind: LayerKind; id: string; el: HTMLElement } | null = null;

  constructor(private app: App) {
    this.build();
    app.editor.subscribe((s, prev) => {
      if (s.layers !== prev.layers || s.tray !== prev.tray) this.drawLanes();
      if (s.tray !== prev.tray) this.drawMenus();
    });
    app.beats.subscribe(() => this.drawLanes());
    app.media.subscribe(() => this.drawMenus());
    app.library.subscribe(() => this.drawMenus());
    app.selection.subscribe(() => this.markSelected());
    window.addEventListener('resize', () => this.drawLanes());
  }

  private build(): void {
    this.addText.addEventListener('click', () => this.add('text', newTextLayer(this.placeAt(), this.clock().total)));
    const menu = (el: HTMLSelectElement, onPick: (value: string, label: string) => void) =>
      el.addEventListener('change', () => {
        const option = el.selectedOptions[0];
        if (el.value) onPick(el.value, option?.textContent ?? el.value);
        el.value = '';
      });
    menu(this.addSticker, (key) => this.add('image', newSticker(key, this.placeAt(), this.clock().total)));
    menu(this.addPicture, (url, name) => this.add('image', newPicture(name, url, this.placeAt(), this.clock().total)));
    menu(this.addEffect, (effect) => this.add('effect', newEffect(effect, this.placeAt(), this.clock().total)));
    menu(this.addSound, (url, name) => this.add('audio', newSound(name, url, this.placeAt(), this.clock().total)));
    menu(this.addVideo, (clipId, name) => this.add('video', newVideoLane(clipId, name, this.placeAt(), this.clock().total)));
    byId('timeline').append(
      h('div', { class: 'layer-track', 'data-testid': 'layer-track' },
        h('div', { class: 'layer-head' }, h('span', { class: 'layer-title' }, 'Layers'), this.addText, this.addSticker,
          this.addPicture, this.addEffect, this.addSound, this.addVideo),
        this.notice.el,
        this.lanes),
    );
    this.drawMenus();
    this.drawLanes();
  }

  private drawMenus(): void {
    const fill = (el: HTMLSelectElement, first: string, options: Array<[string, string]>, none: string) => {
      clear(el);
      el.append(h('option', { value: '' }, first));
      for (const [value, label] of options) el.append(h('option', { value }, label));
      if (!options.length) el.append(h('option', { value: '', disabled: true }, none));
    };
    fill(this.addSticker, '+ Sticker', STICKERS.map((s) => [s.key, s.name]), '');
    const media = this.app.media.get();
    fill(this.addPicture, '+ Picture', media.filter((m) => m.kind === 'image').map((m) => [m.url, displayName(m.name)]),
      'import a picture first');
    fill(this.addEffect, '+ Effect', EFFECTS.map((e) => [e, e]), '');
    fill(this.addSound, '+ Sound', media.filter((m) => m.kind === 'audio').map((m) => [m.url, displayName(m.name)]),
      'import a sound first');
    fill(this.addVideo, '+ Video lane', (this.app.library.get()?.clips ?? []).map((c) => [c.id, displayName(c.name)]),
      'add a clip first');
  }

  // The montage clock: its length from the timeline and the beat grid, and where edges snap.
  private clock(width = this.trackWidth()): Clock {
    const state = this.app.editor.get();
    const grid = this.app.beats.get().grid;
    const est = estimateTimeline(state.tray, grid?.bdur ?? null);
    const beats = grid && est.firstKill !== null ? beatMarks(est.firstKill, grid.bdur, est.total) : [];
    const span = this.span(est.total);
    return { total: est.total, snaps: snapPoints(est, beats), tolerance: width > 0 ? (SNAP_PX / width) * span : 0 };
  }

  private span(total: number): number {
    return trackSpan(total, this.app.editor.get().layers);
  }

  private trackWidth(): number {
    const lane = this.lanes.querySelector<HTMLElement>('.lane-track');
    return lane?.clientWidth || Math.max(200, this.lanes.clientWidth - 130);
  }

  // New layers start at the first kill (where a montage's action is), else at the start.
  private placeAt(): number {
    const state = this.app.editor.get();
    const est = estimateTimeline(state.tray, this.app.beats.get().grid?.bdur ?? null);
    return est.firstKill ?? 0;
  }

  private add(kind: LayerKind, layer: Timed): void {
    const layers = this.app.editor.get().layers;
    this.app.changeLayers({ ...layers, [kind]: [...layers[kind], layer] } as Layers, `Add ${LAYER_KIND_LABEL[kind].toLowerCase()} layer`);
    this.app.selection.set({ kind: 'layer', layer: kind, id: layer.id });
    document.getElementById('tab-inspector')?.click();
  }

  private setTiming(kind: LayerKind, id: string, timing: { start: number; duration: number }, label: string): void {
    const layers = this.app.editor.get().layers;
    const list = layers[kind] as Timed[];
    const old = list.find((l) => l.id === id);
    if (!old || (old.start === timing.start && old.duration === timing.duration)) return;
    this.app.changeLayers({ ...layers, [kind]: list.map((l) => (l.id === id ? { ...l, ...timing } : l)) } as Layers, label);
  }

  private drawLanes(): void {
    if (this.drag) return;
    clear(this.lanes);
    const state = this.app.editor.get();
    const kinds = LAYER_KINDS.filter((k) => state.layers[k].length > 0);
    this.lanes.hidden = kinds.length === 0;
    const past = layersPastEnd(this.clock(0).total, state.layers);
    if (past) this.notice.info(`${past} layer(s) start after the montage's end and are left out of the render: drag them back.`, true);
    else if (this.notice.el.textContent?.includes("after the montage's end")) this.notice.hide();
    if (!kinds.length) return;
    const width = this.trackWidth();
    const { total } = this.clock(width);
    const span = this.span(total);

    for (const kind of kinds) {
      const track = h('div', { class: 'lane-track' });
      if (total > 0 && span > total) {
        track.append(h('div', { class: 'lane-past-end', style: `left:${(total / span) * 100}%` }));
      }
      for (const layer of state.layers[kind] as Timed[]) track.append(this.bar(kind, layer, span));
      this.lanes.append(h('div', { class: `lane lane-${kind}`, 'data-kind': kind },
        h('div', { class: 'lane-label' }, LAYER_KIND_LABEL[kind]), track));
    }
    this.markSelected();
  }

  private bar(kind: LayerKind, layer: Timed, span: number): HTMLElement {
    const place = (el: HTMLElement, start: number, length: number) => {
      const g = barGeometry(start, length, span, 1000);
      el.style.left = `${g.left / 10}%`;
      el.style.width = `${g.width / 10}%`;
      el.title = `${layerLabel(kind, layer as never)} · ${formatClock(start, 2)} – ${formatClock(start + length, 2)}`;
      el.dataset.start = start.toFixed(3);
      el.dataset.duration = length.toFixed(3);
    };
    const el = h('div', {
      class: `layer-bar bar-${kind}`, tabindex: 0, role: 'button', 'data-id': layer.id, 'data-kind': kind, 'data-testid': 'layer-bar',
      'aria-label': `${LAYER_KIND_LABEL[kind]} layer ${layerLabel(kind, layer as never)}`,
    },
    h('span', { class: 'trim trim-start', 'data-edge': 'start' }),
    h('span', { class: 'bar-label' }, layerLabel(kind, layer as never)),
    h('span', { class: 'trim trim-end', 'data-edge': 'end' }));
    place(el, layer.start, layer.duration);

    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      el.focus();
      this.app.selection.set({ kind: 'layer', layer: kind, id: layer.id });
      document.getElementById('tab-inspector')?.click();
      const edge = (e.target as HTMLElement).dataset.edge as 'start' | 'end' | undefined;
      const track = el.parentElement as HTMLElement;
      const width = track.clientWidth || 1;
      const perPx = span / width;
      const x0 = e.clientX;
      let timing = { start: layer.start, duration: layer.duration };
      this.drag = { kind, id: layer.id, el };
      el.setPointerCapture(e.pointerId);
      el.classList.add('dragging');
      const onMove = (ev: PointerEvent) => {
        const clock = this.clock(width);
        // Alt held: no snapping, for fine placement.
        if (ev.altKey) clock.tolerance = 0;
        const dt = (ev.clientX - x0) * perPx;
        if (!edge) timing = { start: moveLayer(layer.duration, layer.start + dt, clock), duration: layer.duration };
        else {
          const at = edge === 'start' ? layer.start + dt : layer.start + layer.duration + dt;
          timing = trimLayer(layer, edge, at, clock, MAX_DURATION[kind]);
        }
        place(el, timing.start, timing.duration);
      };
      const onUp = () => {
        el.removeEventListener('pointermove', onMove);
        el.removeEventListener('pointerup', onUp);
        el.removeEventListener('pointercancel', onUp);
        el.classList.remove('dragging');
        this.drag = null;
        this.setTiming(kind, layer.id, timing, edge ? 'Trim layer' : 'Move layer');
      };
      el.addEventListener('pointermove', onMove);
      el.addEventListener('pointerup', onUp);
      el.addEventListener('pointercancel', onUp);
    });
    el.addEventListener('keydown', (e) => {
      if (typingInField(e.target)) return;
      // The layer's keys: the viewer's own (frame steps, deleting a mark) must not run as well.
      if (['Delete', 'Backspace', 'ArrowLeft', 'ArrowRight'].includes(e.key)) e.stopPropagation();
      if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        const layers = this.app.editor.get().layers;
        this.app.changeLayers({ ...layers, [kind]: (layers[kind] as Timed[]).filter((l) => l.id !== layer.id) } as Layers, 'Remove layer');
        this.notice.info('Layer removed. Ctrl+Z brings it back.');
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        // A nudge: 0.1 s, a whole second with Shift; no snapping.
        e.preventDefault();
        const step = (e.shiftKey ? 1 : 0.1) * (e.key === 'ArrowLeft' ? -1 : 1);
        const clock = { ...this.clock(), tolerance: 0 };
        this.setTiming(kind, layer.id, { start: moveLayer(layer.duration, layer.start + step, clock), duration: layer.duration }, 'Move layer');
        this.lanes.querySelector<HTMLElement>(`.layer-bar[data-id="${layer.id}"]`)?.focus();
      }
    });
    return el;
  }

  private markSelected(): void {
    const sel = this.app.selection.get();
    for (const el of this.lanes.querySelectorAll<HTMLElement>('.layer-bar')) {
      el.classList.toggle('selected', sel?.kind === 'layer' && sel.id === el.dataset.id && sel.layer === el.dataset.kind);
    }
  }
}
