// Timeline: the montage in order (marked kills and body pieces), reordered by drag and drop, each
// item with its window and kill; under it the song's beat grid and drop from the beat route, and
// the estimated length.
import { api, errorText } from '../api';
import type { App } from '../app';
import { formatClock, formatLength } from '../logic/numbers';
import { beatMarks, estimateTimeline, timeToX } from '../logic/timeline';
import { debounce } from '../store';
import type { EditorState, TrayItem } from '../types';
import { byId, clear, h, Notice, typingInField } from '../ui';
import { displayName, plainText } from '../logic/words';
import { treatmentSummary } from '../logic/treatments';

const SVG = 'http://www.w3.org/2000/svg';
const DRAG_TYPE = 'application/x-reelvane-item';

// The item list after moving the item `uid` before (or after) the item `target`.
export function moveItem(tray: TrayItem[], uid: string, target: string, after: boolean): TrayItem[] {
  const from = tray.findIndex((i) => i.uid === uid);
  if (from < 0 || uid === target) return tray;
  const item = tray[from];
  const rest = tray.filter((i) => i.uid !== uid);
  let to = rest.findIndex((i) => i.uid === target);
  if (to < 0) return tray;
  if (after) to += 1;
  return [...rest.slice(0, to), item, ...rest.slice(to)];
}

export class TimelinePanel {
  private notice = new Notice('timeline-notice');
  private summary = h('span', { class: 'summary', 'data-testid': 'timeline-summary' });
  private cards = h('ol', { class: 'cards', 'data-testid': 'timeline-items' });
  private ruler = document.createElementNS(SVG, 'svg');
  private fetchBeats = debounce(() => this.loadBeats(), 250);
  private lastTray: TrayItem[] | null = null;

  constructor(private app: App) {
    this.build();
    app.editor.subscribe((state, previous) => {
      if (state.tray !== previous.tray) this.drawCards(state);
      if (state.style !== previous.style || state.song !== previous.song || state.song_id !== previous.song_id) {
        // The old grid goes at once: it belongs to another song.
        this.app.beats.set({ key: this.beatKey(), grid: null, error: null, loading: true });
        this.fetchBeats();
      }
      this.drawRuler();
    });
    app.beats.subscribe(() => this.drawRuler());
    app.selection.subscribe(() => this.markSelected());
    window.addEventListener('resize', () => this.drawRuler());
  }

  private undoButton = h('button', { class: 'small', id: 'undo', title: 'Undo (Ctrl+Z)', disabled: true }, '↶ Undo');
  private redoButton = h('button', { class: 'small', id: 'redo', title: 'Redo (Ctrl+Shift+Z)', disabled: true }, '↷ Redo');

  private build(): void {
    const clearButton = h('button', { class: 'small', id: 'timeline-clear' }, 'Clear timeline');
    clearButton.addEventListener('click', () => {
      if (!this.app.editor.get().tray.length) return;
      this.app.changeTray([], 'Clear timeline');
      this.notice.info('Timeline cleared. Ctrl+Z brings it back.');
    });
    this.undoButton.addEventListener('click', () => void this.step(false));
    this.redoButton.addEventListener('click', () => void this.step(true));
    this.app.history.subscribe(() => this.drawUndo());
    document.addEventListener('keydown', (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const key = e.key.toLowerCase();
      if (key !== 'z' && key !== 'y') return;
      // Text fields keep their own undo.
      if (typingInField(e.target) || document.querySelector('.backdrop')) return;
      e.preventDefault();
      void this.step(key === 'y' || e.shiftKey);
    });
    this.ruler.setAttribute('class', 'ruler');
    this.ruler.setAttribute('data-testid', 'beat-grid');
    byId('timeline').append(
      h('div', { class: 'panel-head' }, h('h2', {}, 'Timeline'), this.summary, h('span', { class: 'grow' }),
        h('span', { class: 'undo-buttons' }, this.undoButton, ' ', this.redoButton), clearButton),
      this.notice.el,
      this.cards,
      this.ruler,
    );
    this.drawCards(this.app.editor.get());
  }

  private drawUndo(): void {
    const h = this.app.history;
    this.undoButton.disabled = !h.canUndo();
    this.redoButton.disabled = !h.canRedo();
    this.undoButton.title = h.canUndo() ? `Undo ${h.nextUndo()} (Ctrl+Z)` : 'Nothing to undo';
    this.redoButton.title = h.canRedo() ? `Redo ${h.nextRedo()} (Ctrl+Shift+Z)` : 'Nothing to redo';
  }

  private async step(redo: boolean): Promise<void> {
    try {
      const label = redo ? await this.app.history.redo() : await this.app.history.undo();
      if (label) this.notice.info(`${redo ? 'Redone' : 'Undone'}: ${label}.`);
    } catch (err) {
      this.notice.error(err, redo ? 'Could not redo: ' : 'Could not undo: ');
    }
  }

  // Called once the project is loaded, so the first grid matches the saved style and song.
  start(): void {
    void this.loadBeats();
  }

  private beatKey(): string {
    const s = this.app.editor.get();
    return `${s.style}|${s.song}|${s.song_id}`;
  }

  private async loadBeats(): Promise<void> {
    const s = this.app.editor.get();
    const key = this.beatKey();
    this.app.beats.set({ key, grid: null, error: null, loading: true });
    try {
      const grid = await api.beats(s.song, s.style, s.song_id);
      if (this.app.beats.get().key === key) this.app.beats.set({ key, grid, error: null, loading: false });
    } catch (err) {
      if (this.app.beats.get().key === key) {
        this.app.beats.set({ key, grid: null, error: errorText(err), loading: false });
      }
    }
  }

  private drawCards(state: EditorState): void {
    if (state.tray === this.lastTray) return;
    this.lastTray = state.tray;
    clear(this.cards);
    if (!state.tray.length) {
      this.cards.append(
        h('li', { class: 'empty' }, 'Mark kills in the viewer and press "Add to timeline". Drag items to reorder them.'),
      );
      return;
    }
    state.tray.forEach((item, n) => this.cards.append(this.card(item, n, state.tray.length)));
    this.markSelected();
  }

  // The item open in the inspector.
  private markSelected(): void {
    const sel = this.app.selection.get();
    for (const el of this.cards.querySelectorAll<HTMLElement>('.card')) {
      el.classList.toggle('selected', sel?.kind === 'clip' && sel.uid === el.dataset.uid);
    }
  }

  private card(item: TrayItem, n: number, count: number): HTMLElement {
    const move = (delta: number) => {
      const tray = [...this.app.editor.get().tray];
      const to = n + delta;
      if (to < 0 || to >= tray.length) return;
      [tray[n], tray[to]] = [tray[to], tray[n]];
      this.app.changeTray(tray, 'Move item');
    };
    const left = h('button', { class: 'small icon', title: 'Move earlier', 'aria-label': 'Move earlier', disabled: n === 0 }, '◀');
    left.addEventListener('click', () => move(-1));
    const right = h('button', { class: 'small icon', title: 'Move later', 'aria-label': 'Move later', disabled: n === count - 1 }, '▶');
    right.addEventListener('click', () => move(1));
    const remove = h('button', { class: 'small icon', title: 'Remove from the timeline', 'aria-label': 'Remove from the timeline' }, '×');
    remove.addEventListener('click', () => {
      this.app.changeTray(this.app.editor.get().tray.filter((i) => i.uid !== item.uid), 'Remove item');
      this.notice.info(`Removed ${displayName(item.name)}. Ctrl+Z brings it back.`);
    });
    const thumbAt = item.kill ?? item.start;
    const known = !!this.app.clip(item.id) || !this.app.library.get();
    const treated = treatmentSummary(item);
    const el = h(
      'li',
      { class: `card${item.kill === null ? ' body' : ''}${known ? '' : ' missing'}`, draggable: 'true', 'data-uid': item.uid, 'data-clip': item.id, 'data-testid': 'timeline-item' },
      h('img', { src: `/thumb/${encodeURIComponent(item.id)}?t=${Math.max(0, thumbAt).toFixed(2)}`, alt: '', loading: 'lazy', draggable: 'false' }),
      h('div', { class: 'card-name', title: displayName(item.name) }, `${n + 1}. ${displayName(item.name)}`),
      h('div', { class: 'card-window' }, `${formatClock(item.start, 2)} – ${formatClock(item.end, 2)}`),
      h('div', { class: 'card-kill' }, item.kill !== null ? `kill ${formatClock(item.kill, 3)}` : 'body piece'),
      known ? null : h('div', { class: 'card-warn' }, 'clip no longer in the library'),
      treated ? h('div', { class: 'card-treat', title: treated, 'data-testid': 'card-treatment' }, treated) : null,
      h('div', { class: 'card-buttons' }, left, right, remove),
    );
    el.addEventListener('dragstart', (e) => {
      e.dataTransfer?.setData(DRAG_TYPE, item.uid);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
      el.classList.add('dragging');
    });
    el.addEventListener('dragend', () => el.classList.remove('dragging'));
    el.addEventListener('dragover', (e) => {
      if (!e.dataTransfer?.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      const rect = el.getBoundingClientRect();
      const after = e.clientX > rect.left + rect.width / 2;
      el.classList.toggle('drop-before', !after);
      el.classList.toggle('drop-after', after);
    });
    el.addEventListener('dragleave', () => el.classList.remove('drop-before', 'drop-after'));
    el.addEventListener('drop', (e) => {
      const uid = e.dataTransfer?.getData(DRAG_TYPE);
      el.classList.remove('drop-before', 'drop-after');
      if (!uid) return;
      e.preventDefault();
      e.stopPropagation();
      const rect = el.getBoundingClientRect();
      const after = e.clientX > rect.left + rect.width / 2;
      this.app.changeTray(moveItem(this.app.editor.get().tray, uid, item.uid, after), 'Move item');
    });
    el.addEventListener('dblclick', () => this.app.selectedClip.set(item.id));
    // A click opens the item in the inspector (not a click on its own buttons).
    el.addEventListener('click', (e) => {
      if ((e.target as HTMLElement).closest('button')) return;
      this.app.selection.set({ kind: 'clip', uid: item.uid });
      document.getElementById('tab-inspector')?.click();
    });
    return el;
  }

  private drawRuler(): void {
    const state = this.app.editor.get();
    const beats = this.app.beats.get();
    const grid = beats.grid;
    const est = estimateTimeline(state.tray, grid?.bdur ?? null);
    const svg = this.ruler;
    const width = Math.max(200, svg.clientWidth || svg.getBoundingClientRect().width || 800);
    const height = 46;
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.setAttribute('height', String(height));
    while (svg.firstChild) svg.firstChild.remove();
    const add = (tag: string, attrs: Record<string, string | number>, text?: string) => {
      const el = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
      if (text) el.textContent = text;
      svg.append(el);
      return el;
    };

    const songText = grid
      ? `${grid.tempo.toFixed(1)} BPM · beat ${grid.bdur.toFixed(3)} s · drop at ${grid.drop.toFixed(2)} s in the song`
      : beats.loading
        ? 'analysing the song…'
        : beats.error
          ? 'no beat grid: the song is not available'
          : '';
    this.summary.textContent = state.tray.length
      ? `≈ ${formatLength(est.total)} · ${state.tray.length} item(s)${songText ? ' · ' + songText : ''}`
      : songText;
    // A song that cannot be fetched is said once, in the song section, with a way out; only an own
    // song that cannot be read is an error here.
    if (beats.error && state.song.startsWith('/media/')) {
      this.notice.error(new Error(`Your song could not be analysed: ${plainText(beats.error)}`));
    } else if (this.notice.el.classList.contains('notice-error')) {
      this.notice.hide();
    }

    if (grid) svg.dataset.song = grid.song;
    else delete svg.dataset.song;
    const total = est.total;
    if (!(total > 0)) return;
    est.segments.forEach((s, i) => {
      const x = timeToX(s.at, total, width);
      const w = timeToX(s.at + s.length, total, width) - x;
      add('rect', { x, y: 4, width: Math.max(1, w - 1), height: 16, class: `seg seg${i % 2}` });
      if (s.killAt !== null) {
        const kx = timeToX(s.killAt, total, width);
        add('path', { d: `M${kx - 4} 4 L${kx + 4} 4 L${kx} 11 Z`, class: 'kill-mark' });
      }
    });
    if (grid && est.firstKill !== null) {
      for (const b of beatMarks(est.firstKill, grid.bdur, total)) {
        const x = timeToX(b.t, total, width);
        add('line', { x1: x, x2: x, y1: 22, y2: b.bar ? 36 : 30, class: b.drop ? 'beat drop' : b.bar ? 'beat bar' : 'beat' });
      }
      const dx = timeToX(est.firstKill, total, width);
      add('text', { x: Math.min(dx + 3, width - 40), y: 44, class: 'drop-label' }, 'DROP');
    }
    add('text', { x: width - 2, y: 44, class: 'len-label', 'text-anchor': 'end' }, formatClock(total, 1));
  }
}
