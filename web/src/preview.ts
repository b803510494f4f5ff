// A still frame of a clip with a drawing on top in the montage's own 1920x1080 space, so a title
// or an outro panel sits where the render will put it at any size the page gives the frame.
import { h } from './ui';

const SVG = 'http://www.w3.org/2000/svg';

export function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number> = {}, text?: string): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

export class FramePreview {
  readonly el: HTMLElement;
  readonly layer: SVGSVGElement;
  private video = h('video', { muted: true, playsinline: true, preload: 'auto', class: 'frame-video' });
  private empty = h('div', { class: 'frame-empty hint' });
  private shownId = '';

  constructor(testId: string) {
    this.layer = svg('svg', { viewBox: '0 0 1920 1080', class: 'frame-layer', 'data-testid': `${testId}-layer` });
    this.el = h('div', { class: 'frame-preview', 'data-testid': testId }, this.video, this.layer, this.empty);
    // A frame that cannot be shown leaves the dark background; the drawing stays useful.
    this.video.addEventListener('error', () => this.video.removeAttribute('src'));
  }

  // Shows frame `t` of clip `id`, or the hint when there is nothing to show.
  show(frame: { id: string; t: number } | null, emptyText: string): void {
    this.empty.textContent = frame ? '' : emptyText;
    this.empty.hidden = !!frame;
    this.video.hidden = !frame;
    if (!frame) {
      this.shownId = '';
      this.video.removeAttribute('src');
      return;
    }
    if (frame.id !== this.shownId) {
      this.shownId = frame.id;
      this.video.src = `/video/${encodeURIComponent(frame.id)}#t=${frame.t.toFixed(3)}`;
    } else if (Math.abs(this.video.currentTime - frame.t) > 0.02) {
      this.video.currentTime = frame.t;
    }
  }

  // A pointer position as percent of the frame (0..100 each way).
  percentAt(e: PointerEvent): { x: number; y: number } {
    const r = this.layer.getBoundingClientRect();
    return {
      x: r.width > 0 ? ((e.clientX - r.left) / r.width) * 100 : 50,
      y: r.height > 0 ? ((e.clientY - r.top) / r.height) * 100 : 50,
    };
  }
}
