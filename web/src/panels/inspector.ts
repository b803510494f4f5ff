// Inspector: the fields of what is selected. A timeline clip gets its own treatment on top of the
// style (colour adjustment and strength, a caption, a canvas behind the shrunk clip, a mask, its
// volume, motion and style); an overlay layer gets the fields of its kind. Every control offers
// only the service's choices and ranges, and each committed change is one undo step.
import type { App, Selection } from '../app';
import {
  KEYFRAME_PROPERTIES,
  LAYER_FIELDS,
  LAYER_KIND_LABEL,
  layerLabel,
  MAX_KEYFRAMES,
  nextKeyframe,
  readKeyframes,
  setField,
  type FieldDef,
  type Keyframe,
} from '../logic/layers';
import { formatClock } from '../logic/numbers';
import {
  adjustment,
  ADJUSTMENT_PRESETS,
  BLUR_PRESETS,
  canvas,
  CANVAS_COLOUR,
  CANVAS_MODES,
  caption,
  CAPTION_ANIMATIONS,
  CAPTION_MAX,
  CAPTION_POSITIONS,
  CAPTION_STYLES,
  DEFAULT_STRENGTH,
  mask,
  MASK_TYPES,
  MOTIONS,
  PATTERN_ACCENT,
  PATTERNS,
  volume,
} from '../logic/treatments';
import { displayName } from '../logic/words';
import type { EditorState, LayerKind, Layers, TrayItem } from '../types';
import { byId, clear, h, Notice } from '../ui';

type Control = HTMLInputElement | HTMLSelectElement;

const LABELS: Record<string, string> = {
  none: 'None', warm: 'Warm', cool: 'Cool', film: 'Film', mono: 'Mono', clarity: 'Clarity',
  impact: 'Impact', clean: 'Clean', minimal: 'Minimal', bottom: 'Bottom', center: 'Centre', top: 'Top',
  fade: 'Fade', blur: 'Blurred copy', color: 'Solid colour', pattern: 'Pattern', soft: 'Soft', mist: 'Mist',
  vivid: 'Vivid', grid: 'Grid', dots: 'Dots', stripes: 'Stripes', rectangle: 'Rectangle', rounded: 'Rounded',
  ellipse: 'Oval', auto: 'As the style says', velocity: 'Velocity ramp',
};

function select(field: string, values: readonly string[], labels: Record<string, string> = LABELS): HTMLSelectElement {
  const el = h('select', { 'data-field': field, 'aria-label': field });
  for (const v of values) el.append(h('option', { value: v }, labels[v] ?? v));
  return el;
}

function range(field: string, min: number, max: number, step: number): HTMLInputElement {
  return h('input', { type: 'number', 'data-field': field, 'aria-label': field, min, max, step });
}

function row(label: string, ...controls: Array<Node | string | null>): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), ...controls);
}

// Writes a value into a control unless the user is typing in it.
function show(el: Control, value: string | number): void {
  const text = String(value);
  if (document.activeElement !== el && el.value !== text) el.value = text;
}

export class InspectorPanel {
  private notice = new Notice('inspector-notice');
  private body = h('div', { 'data-testid': 'inspector' });
  private drawn: Selection = null;
  private fill: (() => void) | null = null;

  constructor(private app: App) {
    byId('inspector-panel').append(this.notice.el, this.body);
    app.selection.subscribe(() => this.draw());
    app.editor.subscribe((s, prev) => {
      if (s.tray === prev.tray && s.layers === prev.layers && s.style === prev.style) return;
      // What was selected may have gone (removed, undone, another project).
      if (!this.selectedExists(s)) this.app.selection.set(null);
      else this.fill?.();
    });
    app.catalog.subscribe(() => {
      this.drawn = null;
      this.draw();
    });
    this.draw();
  }

  private selectedExists(s: EditorState): boolean {
    const sel = this.app.selection.get();
    if (!sel) return true;
    if (sel.kind === 'clip') return s.tray.some((i) => i.uid === sel.uid);
    return (s.layers[sel.layer] as Array<{ id: string }>).some((l) => l.id === sel.id);
  }

  private draw(): void {
    const sel = this.app.selection.get();
    if (sel === this.drawn && this.fill) return;
    this.drawn = sel;
    this.fill = null;
    clear(this.body);
    this.notice.hide();
    if (sel?.kind === 'clip') this.drawClip(sel.uid);
    else if (sel?.kind === 'layer') this.drawLayer(sel.layer, sel.id);
    else {
      this.body.append(
        h('h3', {}, 'Inspector'),
        h('p', { class: 'hint', 'data-testid': 'inspector-empty' },
          'Click a timeline item to give that clip its own colour, caption, canvas, mask, volume or style; click a layer under the timeline to edit its text, place and timing.'),
      );
    }
  }

  // ---- A timeline clip ----

  private item(uid: string): TrayItem | undefined {
    return this.app.editor.get().tray.find((i) => i.uid === uid);
  }

  private changeItem(uid: string, patch: Partial<TrayItem>, label: string): void {
    const tray = this.app.editor.get().tray.map((i) => (i.uid === uid ? { ...i, ...patch } : i));
    this.app.changeTray(tray, label);
  }

  private drawClip(uid: string): void {
    const first = this.item(uid);
    if (!first) return;
    const head = h('div', { class: 'inspector-head' });

    const preset = select('adjustment.preset', ADJUSTMENT_PRESETS);
    const strength = range('adjustment.strength', 0, 1, 0.05);
    const capText = h('input', { type: 'text', 'data-field': 'caption.text', 'aria-label': 'Caption text', maxlength: CAPTION_MAX, placeholder: 'No caption' });
    const capStyle = select('caption.style', CAPTION_STYLES);
    const capPos = select('caption.position', CAPTION_POSITIONS);
    const capAnim = select('caption.animation', CAPTION_ANIMATIONS);
    const mode = select('canvas.mode', CANVAS_MODES);
    const intensity = range('canvas.intensity', 0, 1, 0.05);
    const blurPreset = select('canvas.preset', BLUR_PRESETS);
    const colour = h('input', { type: 'color', 'data-field': 'canvas.color', 'aria-label': 'Canvas colour' });
    const pattern = select('canvas.pattern', PATTERNS);
    const accent = h('input', { type: 'color', 'data-field': 'canvas.accent', 'aria-label': 'Pattern colour' });
    const patStrength = range('canvas.strength', 0, 1, 0.05);
    const scale = range('canvas.scale', 0.5, 1, 0.01);
    const maskType = select('mask.type', MASK_TYPES);
    const mx = range('mask.x', 0, 1, 0.01);
    const my = range('mask.y', 0, 1, 0.01);
    const mw = range('mask.w', 0.05, 1, 0.01);
    const mh = range('mask.h', 0.05, 1, 0.01);
    const feather = range('mask.feather', 0, 1, 0.05);
    const radius = range('mask.radius', 0, 0.5, 0.01);
    const vol = range('vol', 0, 2, 0.05);
    const motion = select('motion', MOTIONS);
    const styles = this.app.catalog.get()?.styles ?? [];
    const style = h('select', { 'data-field': 'style', 'aria-label': 'style' }, h('option', { value: '' }, 'The montage\'s style'),
      ...styles.map((s) => h('option', { value: s.key }, s.label)));

    const blurRows = [row('Blur', intensity), row('Grade', blurPreset)];
    const colourRow = row('Colour', colour);
    const patternRows = [row('Pattern', pattern), row('Pattern colour', accent), row('Pattern strength', patStrength)];
    const scaleRow = row('Clip size', scale);
    const maskRows = [row('Left', mx), row('Top', my), row('Width', mw), row('Height', mh), row('Feather', feather)];
    const radiusRow = row('Corner', radius);

    const readCanvas = () => canvas({
      mode: mode.value, intensity: intensity.value, preset: blurPreset.value, color: colour.value, pattern: pattern.value,
      accent: accent.value, strength: patStrength.value, scale: scale.value,
    });
    const readMask = () => mask({ type: maskType.value, x: mx.value, y: my.value, w: mw.value, h: mh.value, feather: feather.value, radius: radius.value });
    const commit = (el: Control, patch: () => Partial<TrayItem>, label: string) =>
      el.addEventListener('change', () => {
        this.changeItem(uid, patch(), label);
        // The clamped value shows at once, also in the field just left.
        const active = document.activeElement;
        if (active === el) (el as HTMLElement).blur();
        this.fill?.();
        if (active === el && el instanceof HTMLInputElement && el.type === 'text') el.focus();
      });
    for (const el of [preset, strength]) commit(el, () => ({ adjustment: adjustment(preset.value, strength.value) }), 'Colour adjustment');
    for (const el of [capText, capStyle, capPos, capAnim]) {
      commit(el, () => ({ caption: caption({ text: capText.value, style: capStyle.value, position: capPos.value, animation: capAnim.value }) }), 'Caption');
    }
    for (const el of [mode, intensity, blurPreset, colour, pattern, accent, patStrength, scale]) commit(el, () => ({ canvas: readCanvas() }), 'Canvas');
    for (const el of [maskType, mx, my, mw, mh, feather, radius]) commit(el, () => ({ mask: readMask() }), 'Mask');
    commit(vol, () => ({ vol: volume(vol.value) }), 'Clip volume');
    commit(motion, () => ({ motion: motion.value }), 'Motion');
    commit(style, () => ({ style: style.value || undefined }), 'Clip style');

    const reset = h('button', { class: 'small', 'data-testid': 'reset-treatment' }, 'Remove this clip\'s treatment');
    reset.addEventListener('click', () =>
      this.changeItem(uid, { adjustment: undefined, caption: undefined, canvas: undefined, mask: undefined, vol: undefined, motion: undefined, style: undefined }, 'Remove treatment'),
    );

    this.body.append(
      head,
      h('h4', {}, 'Colour'),
      row('Adjustment', preset),
      row('Strength', strength),
      h('h4', {}, 'Caption'),
      row('Text', capText),
      row('Look', capStyle),
      row('Place', capPos),
      row('Animation', capAnim),
      h('h4', {}, 'Canvas'),
      row('Background', mode),
      ...blurRows,
      colourRow,
      ...patternRows,
      scaleRow,
      h('h4', {}, 'Mask'),
      row('Shape', maskType),
      ...maskRows,
      radiusRow,
      h('p', { class: 'hint' }, 'Sizes are fractions of the frame; a plain rectangle crops the clip and fills the frame with it, other shapes hide what lies outside them.'),
      h('h4', {}, 'Sound, motion and style'),
      row('Volume', vol),
      row('Motion', motion),
      row('Style', style),
      h('div', { class: 'row' }, reset),
    );

    this.fill = () => {
      const item = this.item(uid);
      if (!item) return;
      clear(head);
      head.append(
        h('h3', {}, `Clip ${this.app.editor.get().tray.indexOf(item) + 1}: ${displayName(item.name)}`),
        h('p', { class: 'hint' }, `${formatClock(item.start, 2)} – ${formatClock(item.end, 2)}${item.kill !== null ? ` · kill ${formatClock(item.kill, 3)}` : ' · body piece'}`),
      );
      const a = item.adjustment;
      show(preset, a?.preset ?? 'none');
      show(strength, a?.strength ?? DEFAULT_STRENGTH);
      const c = item.caption;
      show(capText, c?.text ?? '');
      show(capStyle, c?.style ?? 'impact');
      show(capPos, c?.position ?? 'bottom');
      show(capAnim, c?.animation ?? 'fade');
      const cv = item.canvas;
      show(mode, cv?.mode ?? 'none');
      show(intensity, cv?.intensity ?? 0.65);
      show(blurPreset, cv?.preset ?? 'soft');
      show(colour, (cv?.color ?? CANVAS_COLOUR).toLowerCase());
      show(pattern, cv?.pattern ?? 'grid');
      show(accent, (cv?.accent ?? PATTERN_ACCENT).toLowerCase());
      show(patStrength, cv?.strength ?? 0.42);
      show(scale, cv?.scale ?? 0.88);
      const m = item.mask;
      show(maskType, m?.type ?? 'none');
      show(mx, m?.x ?? 0.08);
      show(my, m?.y ?? 0.08);
      show(mw, m?.w ?? 0.84);
      show(mh, m?.h ?? 0.84);
      show(feather, m?.feather ?? 0);
      show(radius, m?.radius ?? 0.18);
      show(vol, volume(item.vol));
      show(motion, item.motion ?? 'auto');
      show(style, item.style ?? '');
      strength.disabled = !a;
      for (const el of [capStyle, capPos, capAnim]) el.disabled = !c;
      const md = cv?.mode ?? 'none';
      for (const r of blurRows) r.hidden = md !== 'blur';
      colourRow.hidden = md !== 'color' && md !== 'pattern';
      for (const r of patternRows) r.hidden = md !== 'pattern';
      scaleRow.hidden = md === 'none';
      for (const r of maskRows) r.hidden = !m;
      radiusRow.hidden = m?.type !== 'rounded';
    };
    this.fill();
  }

  // ---- An overlay layer ----

  private layer(kind: LayerKind, id: string): Record<string, unknown> | undefined {
    return (this.app.editor.get().layers[kind] as unknown as Array<Record<string, unknown>>).find((l) => l.id === id);
  }

  private drawLayer(kind: LayerKind, id: string): void {
    const first = this.layer(kind, id);
    if (!first) return;
    const head = h('div', { class: 'inspector-head' });
    const controls = new Map<string, Control>();
    const rows: HTMLElement[] = [];
    for (const def of LAYER_FIELDS[kind]) {
      const el = this.fieldControl(def);
      controls.set(def.key, el);
      el.addEventListener('change', () => {
        const layers = this.app.editor.get().layers;
        const list = layers[kind] as unknown as Array<Record<string, unknown>>;
        const next = list.map((l) => (l.id === id ? (setField(kind, l as never, def.key, el.value) as Record<string, unknown>) : l));
        this.app.changeLayers({ ...layers, [kind]: next } as Layers, `${def.label} of a layer`);
        if (document.activeElement === el && !(el instanceof HTMLInputElement && el.type === 'text')) el.blur();
        this.fill?.();
      });
      rows.push(row(def.unit ? `${def.label} (${def.unit})` : def.label, el));
    }
    const keyframes = this.keyframeEditor(kind, id);
    const remove = h('button', { class: 'small danger', 'data-testid': 'remove-layer' }, 'Remove layer');
    remove.addEventListener('click', () => {
      const layers = this.app.editor.get().layers;
      const list = layers[kind] as Array<{ id: string }>;
      this.app.changeLayers({ ...layers, [kind]: list.filter((l) => l.id !== id) } as Layers, 'Remove layer');
      this.notice.info('Layer removed. Ctrl+Z brings it back.');
    });
    this.body.append(head, ...rows, ...(keyframes ? [keyframes.el] : []), h('div', { class: 'row' }, remove));
    this.fill = () => {
      const layer = this.layer(kind, id);
      if (!layer) return;
      clear(head);
      const source = kind === 'image'
        ? layer.stickerKey ? 'built-in sticker' : 'imported picture'
        : kind === 'audio' ? 'imported sound' : kind === 'video' ? 'clip from the library' : '';
      head.append(
        h('h3', {}, `${LAYER_KIND_LABEL[kind]}: ${layerLabel(kind, layer as never)}`),
        h('p', { class: 'hint' }, `${source ? source + ' · ' : ''}on the montage from ${formatClock(Number(layer.start), 2)} for ${Number(layer.duration).toFixed(2)} s`),
      );
      for (const [key, el] of controls) show(el, (layer[key] as string | number | undefined) ?? '');
      keyframes?.fill(layer);
    };
    this.fill();
  }

  // The keyframes of a layer: one row per point (its time from the layer's start and the values it
  // sets; an empty value leaves that property to the other points), kept by the service's rules.
  private keyframeEditor(kind: LayerKind, id: string): { el: HTMLElement; fill: (layer: Record<string, unknown>) => void } | null {
    const props = KEYFRAME_PROPERTIES[kind];
    if (!props.length) return null;
    const table = h('div', { class: 'keyframes', 'data-testid': 'keyframes', style: `--kf-cols: ${props.length + 1}` });
    const add = h('button', { class: 'small', 'data-testid': 'add-keyframe' }, '+ Keyframe');
    const commit = (points: unknown[], label: string) => {
      const layers = this.app.editor.get().layers;
      const list = layers[kind] as unknown as Array<Record<string, unknown>>;
      const next = list.map((l) => {
        if (l.id !== id) return l;
        const copy = { ...l };
        const kept = readKeyframes(points, l.duration, kind);
        if (kept) copy.keyframes = kept;
        else delete copy.keyframes;
        return copy;
      });
      this.app.changeLayers({ ...layers, [kind]: next } as Layers, label);
    };
    const current = () => {
      const layer = this.layer(kind, id);
      return { layer, points: (layer?.keyframes as Keyframe[] | undefined) ?? [] };
    };
    add.addEventListener('click', () => {
      const { layer, points } = current();
      if (layer) commit([...points, nextKeyframe(layer, kind)], 'Add keyframe');
    });
    const fill = (layer: Record<string, unknown>) => {
      // Not while a value is being typed (a button pressed in the table does not count).
      const active = document.activeElement;
      if (active instanceof HTMLInputElement && table.contains(active)) return;
      clear(table);
      const points = (layer.keyframes as Keyframe[] | undefined) ?? [];
      add.disabled = points.length >= MAX_KEYFRAMES;
      if (!points.length) {
        table.append(h('p', { class: 'hint' }, 'No keyframes: the layer stays where it is. Add one to move, grow or fade it over its time.'));
        return;
      }
      table.append(h('div', { class: 'kf-row kf-head' }, h('span', {}, 'At (s)'), ...props.map((p) => h('span', {}, p.label)), h('span', {})));
      points.forEach((point, n) => {
        const inputs = ['t', ...props.map((p) => p.key)].map((key) =>
          h('input', { type: 'number', step: key === 't' ? 0.05 : key === 'opacity' ? 0.05 : 1, value: point[key] ?? '', 'data-keyframe': `${n}.${key}`, 'aria-label': `keyframe ${n + 1} ${key}` }));
        const remove = h('button', { class: 'small icon', 'aria-label': 'Remove keyframe', title: 'Remove keyframe' }, '×');
        remove.addEventListener('click', () => commit(current().points.filter((_, i) => i !== n), 'Remove keyframe'));
        for (const input of inputs) {
          input.addEventListener('change', () => {
            const points = current().points.map((p, i) => {
              if (i !== n) return p;
              const edited: Record<string, unknown> = {};
              for (const el of inputs) {
                const key = (el.dataset.keyframe as string).split('.')[1];
                if (el.value.trim() !== '') edited[key] = el.value;
              }
              return edited;
            });
            input.blur();
            commit(points, 'Keyframe');
            this.fill?.();
          });
        }
        table.append(h('div', { class: 'kf-row', 'data-testid': 'keyframe' }, ...inputs, remove));
      });
    };
    const el = h('section', {}, h('h4', {}, 'Keyframes'), table, h('div', { class: 'row' }, add));
    return { el, fill };
  }

  private fieldControl(def: FieldDef): Control {
    const attrs = { 'data-field': def.key, 'aria-label': def.label };
    switch (def.type) {
      case 'choice':
        return select(def.key, def.choices ?? [], {});
      case 'text':
        return h('input', { type: 'text', maxlength: def.maxLength ?? 140, ...attrs });
      case 'color':
        return h('input', { type: 'text', pattern: '#?[0-9a-fA-F]{3}([0-9a-fA-F]{3})?', class: 'colour-text', ...attrs });
      default:
        return h('input', {
          type: 'number', step: def.step ?? 1, min: def.min ?? null, max: typeof def.max === 'number' ? def.max : null, ...attrs,
        });
    }
  }
}
