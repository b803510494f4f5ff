// Titles and counter: the opening title's treatment, text, credit line and timing, and the kill
// counter, with a preview of the title drawn on the montage frame it opens on. Everything is kept
// in the project and goes with the render request.
import type { App } from '../app';
import { CREDIT_LOOKS, frameAt, TITLE_DUR_MAX, TITLE_START_MAX, TITLE_TREATMENTS, titleFit, titleTiming, treatment } from '../logic/titles';
import { estimateTimeline } from '../logic/timeline';
import { FramePreview, svg } from '../preview';
import type { EditorState } from '../types';
import { byId, clear, h } from '../ui';

const INK = '#101010';
const GOLD = '#E6C200';
const PAPER = ['#F4F0E7', '#E9DCC0', '#D8E2E6', '#F2D6CF', '#E3E8D2'];
const NEON = ['#FF00E6', '#00E6FF', '#FFE600'];

export class TitlesPanel {
  private titleOn = h('input', { type: 'checkbox', id: 'titles-on' });
  private title = h('input', { type: 'text', id: 'titles-text', placeholder: 'Your name or the montage’s', 'aria-label': 'Title text', maxlength: 60 });
  private subtitle = h('input', { type: 'text', id: 'titles-credit', placeholder: 'Handle or subtitle (optional)', 'aria-label': 'Credit line', maxlength: 80 });
  private look = h('select', { id: 'titles-style', 'aria-label': 'Title treatment' });
  private toss = h('input', { type: 'checkbox', id: 'titles-toss' });
  private creditLook = h('select', { id: 'titles-credit-look', 'aria-label': 'Credit look' });
  private startAt = h('input', { type: 'number', id: 'titles-start', min: 0, max: TITLE_START_MAX, step: 0.1, 'aria-label': 'Title start' });
  private dur = h('input', { type: 'number', id: 'titles-dur', min: 1, max: TITLE_DUR_MAX, step: 0.1, 'aria-label': 'Title length' });
  private timingHint = h('p', { class: 'hint', 'data-testid': 'titles-timing' });
  private counter = h('input', { type: 'checkbox', id: 'titles-counter' });
  private preview = new FramePreview('title-preview');
  private scrub = h('input', { type: 'range', min: 0, max: 1, step: 0.01, value: 0.5, id: 'titles-scrub', 'aria-label': 'Preview moment within the title' });

  constructor(private app: App) {
    this.build();
    app.editor.subscribe((s, prev) => {
      if (s !== prev) this.draw(s);
    });
    app.beats.subscribe(() => this.draw(this.app.editor.get()));
  }

  start(): void {
    this.draw(this.app.editor.get());
  }

  private build(): void {
    for (const t of TITLE_TREATMENTS) this.look.append(h('option', { value: t.value }, t.label));
    for (const c of CREDIT_LOOKS) this.creditLook.append(h('option', { value: c.value }, c.label));
    const on = (el: HTMLElement, type: string, read: () => Partial<EditorState>) =>
      el.addEventListener(type, () => this.app.editor.update(read()));
    on(this.titleOn, 'change', () => ({ titleOn: this.titleOn.checked }));
    on(this.title, 'input', () => ({ title: this.title.value }));
    on(this.subtitle, 'input', () => ({ subtitle: this.subtitle.value }));
    on(this.look, 'change', () => ({ titleStyle: this.look.value }));
    on(this.toss, 'change', () => ({ titleEffect: this.toss.checked ? 'paper_throw' : 'default' }));
    on(this.creditLook, 'change', () => ({ creditStyle: this.creditLook.value }));
    // Numbers are taken when the field is left, so typing "1." never jumps back.
    on(this.startAt, 'change', () => ({ titleStart: this.numberOf(this.startAt, 0) }));
    on(this.dur, 'change', () => ({ titleDur: this.numberOf(this.dur, 2.4) }));
    on(this.counter, 'change', () => ({ counter: this.counter.checked }));
    this.scrub.addEventListener('input', () => this.draw(this.app.editor.get()));
    byId('titles-panel').append(
      h('section', {},
        h('h3', {}, 'Opening title'),
        h('label', { class: 'switch' }, this.titleOn, ' Animated intro title'),
        h('label', { class: 'field' }, h('span', {}, 'Title'), this.title),
        h('label', { class: 'field' }, h('span', {}, 'Credit line'), this.subtitle),
        h('label', { class: 'field' }, h('span', {}, 'Treatment'), this.look),
        h('label', { class: 'switch', id: 'titles-toss-row' }, this.toss, ' Throw the paper cards off at the end'),
        h('label', { class: 'field' }, h('span', {}, 'Credit look'), this.creditLook),
        h('div', { class: 'row' },
          h('label', { class: 'field' }, h('span', {}, 'Starts at (s)'), this.startAt),
          h('label', { class: 'field' }, h('span', {}, 'Lasts (s)'), this.dur)),
        this.timingHint),
      h('section', {},
        h('h3', {}, 'Kill counter'),
        h('label', { class: 'switch' }, this.counter, ' Count the kills in the top-right corner'),
        h('p', { class: 'hint' }, 'It ticks up on every kill of the timeline and leaves before the outro.')),
      h('section', {},
        h('h3', {}, 'Preview'),
        this.preview.el,
        h('label', { class: 'range' }, h('span', { class: 'hint' }, 'Moment'), this.scrub),
        h('p', { class: 'hint' }, 'The frame the title opens on, with the title, credit and counter drawn where the render puts them. The animation itself is the render’s.')),
    );
  }

  private numberOf(el: HTMLInputElement, fallback: number): number {
    const v = Number(el.value);
    return el.value.trim() !== '' && Number.isFinite(v) ? v : fallback;
  }

  private draw(s: EditorState): void {
    const set = (el: HTMLInputElement | HTMLSelectElement, v: string) => {
      if (el.value !== v && document.activeElement !== el) el.value = v;
    };
    const look = treatment(s.titleStyle);
    const timing = titleTiming(s);
    this.titleOn.checked = s.titleOn;
    this.counter.checked = s.counter;
    set(this.title, s.title);
    set(this.subtitle, s.subtitle);
    set(this.look, look.value);
    set(this.creditLook, s.creditStyle || 'match');
    set(this.startAt, String(timing.start));
    set(this.dur, String(timing.dur));
    this.toss.checked = s.titleEffect === 'paper_throw';
    this.toss.disabled = !look.ransom;
    (this.toss.parentElement as HTMLElement).hidden = !look.ransom;
    this.dur.min = String(look.minimum);
    for (const el of [this.title, this.subtitle, this.look, this.creditLook, this.startAt, this.dur]) el.disabled = !s.titleOn;

    const grid = this.app.beats.get().grid;
    const total = estimateTimeline(s.tray, grid?.bdur ?? null).total;
    const end = timing.start + timing.dur;
    let hint = `${look.label}: ${timing.start.toFixed(1)}–${end.toFixed(1)} s of the montage (at least ${look.minimum.toFixed(1)} s).`;
    const fit = s.tray.length ? titleFit(total, timing.start, timing.dur, look.minimum) : 'fits';
    if (fit === 'shortened') hint += ` The montage is about ${total.toFixed(1)} s, so the title is shortened to fit.`;
    if (fit === 'too-short') hint += ` The montage is about ${total.toFixed(1)} s: too short for this title to start there, and the render would stop. Start it earlier, add clips or switch it off.`;
    this.timingHint.textContent = s.titleOn ? hint : 'Switched off: the montage opens without a title.';
    this.timingHint.classList.toggle('error-text', s.titleOn && fit === 'too-short');

    const at = timing.start + timing.dur * Number(this.scrub.value);
    this.preview.show(frameAt(s.tray, at, grid?.bdur ?? null), 'Put clips on the timeline to see the opening frame.');
    this.drawLayer(s, look.value);
  }

  private drawLayer(s: EditorState, style: string): void {
    const layer = this.preview.layer;
    clear(layer);
    if (s.counter) {
      const g = svg('text', { x: 1836, y: 150, 'text-anchor': 'end', class: 'pv-counter', 'data-testid': 'preview-counter' });
      g.append(svg('tspan', { 'font-size': 40, fill: GOLD }, 'ELIMS '), svg('tspan', { 'font-size': 88, fill: '#fff' }, '1'));
      layer.append(g);
    }
    const title = s.title.trim().toUpperCase();
    if (!s.titleOn || !title) return;
    const group = svg('g', { 'data-testid': 'preview-title', 'data-style': style });
    if (style.startsWith('ransom')) {
      const palette = style === 'ransom_v1' ? NEON : PAPER;
      const chars = [...title];
      const w = Math.min(120, 1600 / Math.max(1, chars.length));
      const x0 = 960 - (w * chars.length) / 2;
      chars.forEach((ch, i) => {
        if (ch === ' ') return;
        const x = x0 + i * w;
        const rot = (i % 2 ? 1 : -1) * (3 + (i % 3) * 2);
        const card = svg('g', { transform: `rotate(${rot} ${x + w / 2} 500)` });
        card.append(
          svg('rect', { x: x + 4, y: 420, width: w - 8, height: 160, fill: palette[i % palette.length], stroke: INK, 'stroke-width': 2 }),
          svg('text', { x: x + w / 2, y: 545, 'text-anchor': 'middle', 'font-size': Math.round(w * 1.05), class: i % 2 ? 'pv-serif' : 'pv-anton', fill: style === 'ransom_v1' ? '#fff' : INK }, ch),
        );
        group.append(card);
      });
    } else {
      const cinematic = style === 'cinematic';
      const text = svg('text', {
        x: 960, y: cinematic ? 560 : 590, 'text-anchor': 'middle', 'font-size': cinematic ? 110 : 142,
        class: `pv-anton pv-title${style === 'pro_hype' ? ' pv-glow' : ''}`,
        fill: cinematic ? '#E7E0D2' : '#fff', stroke: INK, 'stroke-width': cinematic ? 2 : 6,
        'letter-spacing': cinematic ? 18 : 3,
      }, title);
      group.append(text);
      if (style === 'clean' || cinematic) group.append(svg('rect', { x: 760, y: cinematic ? 585 : 612, width: 400, height: cinematic ? 2 : 6, fill: cinematic ? '#E7E0D2' : GOLD }));
    }
    const credit = s.subtitle.trim().toUpperCase();
    if (credit) {
      if (s.creditStyle === 'solid_tag') group.append(svg('rect', { x: 690, y: 625, width: 540, height: 56, fill: GOLD }));
      if (s.creditStyle === 'clean_bar') group.append(svg('rect', { x: 748, y: 646, width: 80, height: 3, fill: '#B2D7E6' }));
      group.append(svg('text', {
        x: 960, y: 668, 'text-anchor': 'middle', 'font-size': s.creditStyle === 'micro_type' ? 24 : 44,
        class: 'pv-bebas', fill: '#fff', stroke: INK, 'stroke-width': 2, 'letter-spacing': 6, 'data-testid': 'preview-credit',
      }, credit));
    }
    layer.append(group);
  }
}
