// Outro: how the montage ends (the last clip decorated in place, or a short replay of its tail
// appended), the ending message and the handle, and where the message sits: drag it on the
// preview frame. Until it is dragged, the style's own corner panel is used.
import type { App } from '../app';
import { OUTRO_MODES, outroAnchor, outroFrame, outroTheme } from '../logic/titles';
import { FramePreview, svg } from '../preview';
import type { EditorState } from '../types';
import { byId, clear, h } from '../ui';

export class OutroPanel {
  private on = h('input', { type: 'checkbox', id: 'outro-on' });
  private mode = h('select', { id: 'outro-mode', 'aria-label': 'Outro mode' });
  private text = h('input', { type: 'text', id: 'outro-text', 'aria-label': 'Ending message', maxlength: 60, placeholder: 'Empty: only the handle' });
  private handle = h('input', { type: 'text', id: 'outro-handle', 'aria-label': 'Handle', maxlength: 40, placeholder: '@yourname' });
  private reset = h('button', { class: 'small', id: 'outro-reset' }, 'Back to the style’s corner');
  private place = h('p', { class: 'hint', 'data-testid': 'outro-place' });
  private preview = new FramePreview('outro-preview');
  private dragging = false;

  constructor(private app: App) {
    this.build();
    app.editor.subscribe((s, prev) => {
      if (s !== prev) this.draw(s);
    });
  }

  start(): void {
    this.draw(this.app.editor.get());
  }

  private build(): void {
    for (const m of OUTRO_MODES) this.mode.append(h('option', { value: m.value }, m.label));
    const on = (el: HTMLElement, type: string, read: () => Partial<EditorState>) =>
      el.addEventListener(type, () => this.app.editor.update(read()));
    on(this.on, 'change', () => ({ outro: this.on.checked }));
    on(this.mode, 'change', () => ({ outroMode: this.mode.value }));
    on(this.text, 'input', () => ({ outroText: this.text.value }));
    on(this.handle, 'input', () => ({ handle: this.handle.value }));
    this.reset.addEventListener('click', () => this.app.editor.update({ outroPlaced: false, outroX: 82, outroY: 13 }));

    const layer = this.preview.layer;
    layer.addEventListener('pointerdown', (e) => {
      const s = this.app.editor.get();
      if (!s.outro || !s.outroText.trim()) return;
      this.dragging = true;
      layer.setPointerCapture(e.pointerId);
      this.moveTo(e);
    });
    layer.addEventListener('pointermove', (e) => {
      if (this.dragging) this.moveTo(e);
    });
    const stop = () => {
      this.dragging = false;
    };
    layer.addEventListener('pointerup', stop);
    layer.addEventListener('pointercancel', stop);
    // The keyboard moves it too: arrows by 1 % of the frame, with Shift by 5 %.
    layer.setAttribute('aria-label', 'Outro message placement: drag it, or use the arrow keys');
    layer.addEventListener('keydown', (e) => {
      const s = this.app.editor.get();
      const step = e.shiftKey ? 5 : 1;
      const move: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
      const d = move[e.key];
      if (!d || !s.outro || !s.outroText.trim()) return;
      e.preventDefault();
      e.stopPropagation();
      const a = outroAnchor(s.outroX + d[0], s.outroY + d[1]);
      this.app.editor.update({ outroPlaced: true, outroX: a.x, outroY: a.y });
    });

    byId('titles-panel').append(
      h('section', {},
        h('h3', {}, 'Outro'),
        h('label', { class: 'switch' }, this.on, ' End on an outro'),
        h('label', { class: 'field' }, h('span', {}, 'Mode'), this.mode),
        h('label', { class: 'field' }, h('span', {}, 'Message'), this.text),
        h('label', { class: 'field' }, h('span', {}, 'Handle'), this.handle),
        this.preview.el,
        h('div', { class: 'row' }, this.place, h('span', { class: 'grow' }), this.reset)),
    );
  }

  private moveTo(e: PointerEvent): void {
    const p = this.preview.percentAt(e);
    const a = outroAnchor(p.x, p.y);
    this.app.editor.update({ outroPlaced: true, outroX: a.x, outroY: a.y });
  }

  private draw(s: EditorState): void {
    const set = (el: HTMLInputElement | HTMLSelectElement, v: string) => {
      if (el.value !== v && document.activeElement !== el) el.value = v;
    };
    this.on.checked = s.outro;
    set(this.mode, s.outroMode === 'tail_replay' ? 'tail_replay' : 'last_clip');
    set(this.text, s.outroText);
    set(this.handle, s.handle);
    for (const el of [this.mode, this.text, this.handle]) el.disabled = !s.outro;
    this.reset.disabled = !s.outro || !s.outroPlaced;
    const a = outroAnchor(s.outroX, s.outroY);
    this.place.textContent = !s.outro
      ? 'Switched off: the montage ends on its last cut.'
      : !s.outroText.trim()
        ? 'No message: the ending shows the handle only.'
        : s.outroPlaced
          ? `Message centred at ${a.x.toFixed(0)}% across, ${a.y.toFixed(0)}% down. Drag it (or use the arrow keys) to move it.`
          : 'Message in the style’s top-right panel. Drag it on the frame (or focus the frame and use the arrow keys) to place it yourself.';
    this.preview.show(outroFrame(s.tray), 'Put clips on the timeline to see the last frame.');
    this.drawLayer(s);
  }

  private drawLayer(s: EditorState): void {
    const layer = this.preview.layer;
    clear(layer);
    const movable = s.outro && !!s.outroText.trim();
    layer.classList.toggle('draggable', movable);
    if (movable) layer.setAttribute('tabindex', '0');
    else layer.removeAttribute('tabindex');
    if (!s.outro) return;
    const theme = outroTheme(s.style);
    // The hold look darkens the frame a little.
    layer.append(svg('rect', { x: 0, y: 0, width: 1920, height: 1080, fill: 'black', opacity: 0.12 }));
    const message = s.outroText.trim();
    if (message) {
      if (s.outroPlaced) {
        const a = outroAnchor(s.outroX, s.outroY);
        layer.append(svg('text', {
          x: (a.x / 100) * 1920, y: (a.y / 100) * 1080, 'text-anchor': 'middle', 'dominant-baseline': 'central',
          'font-size': 44, fill: theme.text, stroke: '#101010', 'stroke-width': 2, class: 'pv-bebas', 'data-testid': 'outro-message',
        }, message));
      } else {
        layer.append(
          svg('rect', { x: 1360, y: 40, width: 500, height: 72, fill: 'black', opacity: 0.42 }),
          svg('rect', { x: 1360, y: 40, width: 500, height: 5, fill: theme.accent }),
          svg('text', { x: 1862, y: 97, 'text-anchor': 'end', 'font-size': 44, fill: theme.text, class: 'pv-bebas', 'data-testid': 'outro-message' }, message),
        );
      }
    }
    const handle = s.handle.trim();
    if (handle) {
      layer.append(
        svg('rect', { x: 48, y: 934, width: 560, height: 78, fill: 'black', opacity: 0.46 }),
        svg('rect', { x: 48, y: 934, width: 8, height: 78, fill: theme.accent }),
        svg('text', { x: 78, y: 995, 'font-size': 40, fill: theme.text, class: 'pv-bebas', 'data-testid': 'outro-handle' }, handle),
      );
    }
  }
}
