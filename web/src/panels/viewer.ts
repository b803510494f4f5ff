// Clip viewer: plays the selected clip (the service streams it with byte ranges), scrubs with a
// thumbnail strip, steps frame by frame, and marks the kill frame and the window around it. Marks
// are saved through the segments route as they change.
import { api } from '../api';
import { newUid, type App } from '../app';
import { DEFAULT_FPS, guessFps, killTimeAt, segmentId, stepFrames, stepSeconds, frameIndex } from '../logic/frames';
import { addBody, addKill, hasKill, markWindow, removeMark, setIn, setOut, type MarkEdit } from '../logic/marks';
import { clamp, formatClock } from '../logic/numbers';
import { evidenceText } from '../logic/review';
import { statusClass } from '../logic/status';
import { debounce } from '../store';
import type { ClipEntry, Segment, TrayItem } from '../types';
import { byId, clear, h, Notice, typingInField } from '../ui';
import { displayName, isPlayInterruption } from '../logic/words';

const STRIP_THUMBS = 12;
const SVG = 'http://www.w3.org/2000/svg';
const MAX_RATE = 4;

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, meta: { mediaTime: number }) => void) => number;
};

export class ViewerPanel {
  private notice = new Notice('viewer-notice');
  private video = byId<HTMLVideoElement>('player');
  private clipId: string | null = null;
  private segments: Segment[] = [];
  private selected = -1;
  // The mark just added (shown, not selected: the next I/O belong to the next kill).
  private fresh = -1;
  private pendingIn: number | null = null;
  private pendingOut: number | null = null;
  private fps = DEFAULT_FPS;
  private fpsKnown = false;
  private gaps: number[] = [];
  private lastMediaTime = -1;
  private reverseRate = 0;
  private reverseFrame = 0;
  private dirty = false;
  private save = debounce(() => this.saveNow(), 350);
  private timeLabel = h('span', { class: 'time', 'data-testid': 'viewer-time' }, '0:00.000');
  private strip = h('div', { class: 'strip', 'data-testid': 'thumb-strip' });
  private stripMarks = document.createElementNS(SVG, 'svg');
  private playhead = h('div', { class: 'playhead' });
  private marksList = h('ol', { class: 'marks', 'data-testid': 'marks' });
  private title = h('h2', { class: 'viewer-title' }, 'Clip viewer');
  private playButton = h('button', { id: 'play', title: 'Play or pause (Space)' }, 'Play');

  constructor(private app: App) {
    this.build();
    app.selectedClip.subscribe((id) => void this.open(id));
    app.library.subscribe(() => this.adoptLedger());
    document.addEventListener('keydown', (e) => this.onKey(e));
    window.addEventListener('beforeunload', () => void this.save.flush());
  }

  private build(): void {
    const panel = byId('viewer');
    const button = (label: string, title: string, fn: () => void, id?: string) => {
      const b = h('button', { title, id }, label);
      b.addEventListener('click', () => {
        fn();
        b.blur();
      });
      return b;
    };
    this.playButton.addEventListener('click', () => {
      this.togglePlay();
      this.playButton.blur();
    });
    this.stripMarks.setAttribute('class', 'strip-marks');
    this.stripMarks.setAttribute('preserveAspectRatio', 'none');
    this.strip.append(this.stripMarks, this.playhead);
    this.installScrub();

    const controls = h(
      'div',
      { class: 'controls' },
      button('−1 s', 'One second back (Shift+Left)', () => this.seekBy(-1)),
      button('◀ frame', 'One frame back (Left)', () => this.stepFrame(-1)),
      this.playButton,
      button('frame ▶', 'One frame forward (Right)', () => this.stepFrame(1)),
      button('+1 s', 'One second forward (Shift+Right)', () => this.seekBy(1)),
      this.timeLabel,
    );
    const marking = h(
      'div',
      { class: 'controls marking' },
      button('In (I)', 'Set the in point at this frame', () => this.markIn(), 'mark-in'),
      button('Kill (M)', 'Mark the kill at this frame', () => this.markKill(), 'mark-kill'),
      button('Out (O)', 'Set the out point at this frame', () => this.markOut(), 'mark-out'),
      button('Body piece', 'Add the in..out window as a piece without a kill', () => this.markBody(), 'mark-body'),
      button('Delete mark (Del)', 'Remove the selected mark', () => this.deleteMark(), 'delete-mark'),
      button('All kills to timeline', 'Append every kill mark of this clip to the timeline', () => this.addAllToTimeline(), 'add-all'),
    );
    panel.append(
      this.title,
      h('div', { class: 'video-box' }, this.video),
      this.strip,
      controls,
      marking,
      this.notice.el,
      this.marksList,
    );

    this.video.addEventListener('timeupdate', () => this.drawTime());
    this.video.addEventListener('seeked', () => this.drawTime());
    this.video.addEventListener('play', () => (this.playButton.textContent = 'Pause'));
    this.video.addEventListener('pause', () => (this.playButton.textContent = 'Play'));
    this.video.addEventListener('loadedmetadata', () => {
      this.fillStrip();
      this.drawMarks();
      this.drawTime();
    });
    this.video.addEventListener('error', () => {
      if (this.clipId) this.notice.error(new Error('This clip cannot be played here: the file may have moved, or the browser cannot decode it.'));
    });
    this.watchFrames();
  }

  private get duration(): number {
    const d = this.video.duration;
    if (Number.isFinite(d) && d > 0) return d;
    return this.clipId ? (this.app.clip(this.clipId)?.duration ?? 0) : 0;
  }

  private async open(id: string | null): Promise<void> {
    if (id === this.clipId) return;
    await this.save.flush();
    this.stopReverse();
    this.clipId = id;
    this.pendingIn = this.pendingOut = null;
    this.selected = -1;
    this.fresh = -1;
    this.fps = DEFAULT_FPS;
    this.fpsKnown = false;
    this.gaps = [];
    this.notice.hide();
    const clip = id ? this.app.clip(id) : undefined;
    this.segments = clip ? structuredClone(clip.segments ?? []) : [];
    this.title.textContent = clip ? displayName(clip.name) : 'Clip viewer';
    if (clip) {
      this.video.src = `/video/${encodeURIComponent(clip.id)}`;
      this.video.load();
    } else {
      this.video.removeAttribute('src');
      this.video.load();
    }
    byId('viewer').classList.toggle('has-clip', !!clip);
    this.fillStrip();
    this.drawMarks();
    this.drawTime();
  }

  // After a library reload: take the ledger's copy of this clip's marks (with their moment ids and
  // statuses) unless the page holds changes not yet saved.
  private adoptLedger(): void {
    if (!this.clipId || this.dirty || this.save.pending()) {
      this.drawMarks();
      return;
    }
    const clip = this.app.clip(this.clipId);
    if (!clip) {
      void this.open(null);
      return;
    }
    const keep = this.segments[this.selected];
    const fresh = this.segments[this.fresh];
    this.segments = structuredClone(clip.segments ?? []);
    const find = (m: Segment | undefined) => (m ? this.segments.findIndex((s) => s.kill === m.kill && s.start === m.start) : -1);
    this.selected = find(keep);
    this.fresh = find(fresh);
    this.drawMarks();
  }

  private async saveNow(): Promise<void> {
    const id = this.clipId;
    if (!id) return;
    const segments = this.segments;
    this.dirty = true;
    try {
      await api.saveSegments(id, segments);
      this.dirty = false;
      await this.app.refreshLibrary();
    } catch (err) {
      this.dirty = false;
      this.notice.error(err, 'Marks not saved: ');
    }
  }

  private apply(edit: MarkEdit, label = 'Edit mark'): void {
    if (edit.error) {
      this.notice.error(new Error(edit.error));
      return;
    }
    this.notice.hide();
    const changed = edit.segments !== this.segments;
    const before = this.segments;
    this.segments = edit.segments;
    this.selected = edit.index;
    this.fresh = -1;
    this.drawMarks();
    if (changed) {
      this.dirty = true;
      this.save();
      const clipId = this.clipId as string;
      const after = edit.segments;
      this.app.history.push({
        label,
        undo: () => this.restoreMarks(clipId, before),
        redo: () => this.restoreMarks(clipId, after),
      });
    }
  }

  // Puts a clip's marks back as an undo step left them: at once in the viewer when the clip is
  // open, and in the ledger either way.
  private async restoreMarks(clipId: string, segments: Segment[]): Promise<void> {
    if (clipId === this.clipId) {
      this.segments = segments;
      this.selected = -1;
      this.fresh = -1;
      this.drawMarks();
      this.dirty = true;
      this.save();
      return;
    }
    await api.saveSegments(clipId, segments);
    await this.app.refreshLibrary();
  }

  // ---- playback ----

  private get now(): number {
    return this.video.currentTime || 0;
  }

  private seek(t: number): void {
    if (!this.clipId) return;
    this.video.currentTime = clamp(t, 0, this.duration || t);
    this.drawTime();
  }

  private stepFrame(n: number): void {
    this.stopReverse();
    this.video.pause();
    this.seek(stepFrames(this.now, n, this.fps, this.duration));
  }

  private seekBy(seconds: number): void {
    this.stopReverse();
    this.video.pause();
    this.seek(stepSeconds(this.now, seconds, this.fps, this.duration));
  }

  private togglePlay(): void {
    if (!this.clipId) return;
    if (this.reverseRate) {
      this.stopReverse();
      return;
    }
    if (this.video.paused) {
      this.video.playbackRate = 1;
      void this.video.play().catch((err) => this.playFailed(err));
    } else {
      this.video.pause();
    }
  }

  private playForward(): void {
    this.stopReverse();
    if (this.video.paused) {
      this.video.playbackRate = 1;
      void this.video.play().catch((err) => this.playFailed(err));
    } else {
      this.video.playbackRate = Math.min(MAX_RATE, this.video.playbackRate * 2);
    }
  }

  private playFailed(err: unknown): void {
    if (isPlayInterruption(err)) return;
    this.notice.error(new Error('This clip cannot be played here.'));
  }

  // Browsers cannot play backwards; J steps back on every animation frame instead.
  private playReverse(): void {
    this.video.pause();
    this.reverseRate = this.reverseRate ? Math.min(MAX_RATE, this.reverseRate * 2) : 1;
    if (this.reverseFrame) return;
    let last = performance.now();
    const tick = (nowMs: number) => {
      const dt = (nowMs - last) / 1000;
      last = nowMs;
      const t = this.now - dt * this.reverseRate;
      if (t <= 0) {
        this.seek(0);
        this.stopReverse();
        return;
      }
      this.video.currentTime = t;
      this.drawTime();
      this.reverseFrame = requestAnimationFrame(tick);
    };
    this.reverseFrame = requestAnimationFrame(tick);
  }

  private stopReverse(): void {
    if (this.reverseFrame) cancelAnimationFrame(this.reverseFrame);
    this.reverseFrame = 0;
    this.reverseRate = 0;
  }

  private pause(): void {
    this.stopReverse();
    this.video.pause();
    this.video.playbackRate = 1;
  }

  // Learns the clip's frame rate from the frames the browser presents while it plays.
  private watchFrames(): void {
    const v = this.video as FrameCallbackVideo;
    if (!v.requestVideoFrameCallback) return;
    const onFrame = (_now: number, meta: { mediaTime: number }) => {
      if (!this.video.paused && this.video.playbackRate === 1 && this.lastMediaTime >= 0) {
        this.gaps.push(meta.mediaTime - this.lastMediaTime);
        if (this.gaps.length > 240) this.gaps.shift();
        const fps = guessFps(this.gaps);
        if (fps && this.gaps.length >= 12) {
          this.fps = fps;
          this.fpsKnown = true;
        }
      }
      this.lastMediaTime = this.video.paused ? -1 : meta.mediaTime;
      v.requestVideoFrameCallback?.(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }

  // ---- marks ----

  private markKill(): void {
    if (!this.clipId) return;
    this.pause();
    const kill = killTimeAt(this.now, this.fps);
    const edit = addKill(this.clipId, this.segments, kill, this.duration, this.pendingIn, this.pendingOut);
    this.apply(edit, 'Mark kill');
    this.pendingIn = this.pendingOut = null;
    // The new mark is shown but not selected: I and O now set the window of the next kill. Click
    // a mark to change its window.
    this.selected = -1;
    this.fresh = edit.error ? -1 : edit.index;
    this.drawMarks();
    this.revealFresh();
  }

  private revealFresh(): void {
    const row = this.marksList.querySelector<HTMLElement>('.mark.fresh');
    row?.scrollIntoView({ block: 'nearest' });
  }

  private markIn(): void {
    if (!this.clipId) return;
    const t = this.frameStart();
    if (this.selected >= 0) return this.apply(setIn(this.segments, this.selected, t), 'Move in point');
    this.pendingIn = t;
    this.drawMarks();
  }

  private markOut(): void {
    if (!this.clipId) return;
    const t = this.frameEnd();
    if (this.selected >= 0) return this.apply(setOut(this.segments, this.selected, t), 'Move out point');
    this.pendingOut = t;
    this.drawMarks();
  }

  private markBody(): void {
    if (!this.clipId) return;
    if (this.pendingIn === null || this.pendingOut === null) {
      this.notice.error(new Error('Deselect marks (Esc), then set an in point (I) and an out point (O) first.'));
      return;
    }
    const edit = addBody(this.segments, this.pendingIn, this.pendingOut);
    this.apply(edit, 'Add body piece');
    this.pendingIn = this.pendingOut = null;
    this.selected = -1;
    this.fresh = edit.error ? -1 : edit.index;
    this.drawMarks();
    this.revealFresh();
  }

  private deleteMark(): void {
    if (!this.clipId) return;
    if (this.selected < 0 && (this.pendingIn !== null || this.pendingOut !== null)) {
      this.pendingIn = this.pendingOut = null;
      this.drawMarks();
      return;
    }
    this.apply(removeMark(this.segments, this.selected), 'Delete mark');
  }

  // In points start at the shown frame, out points end after it.
  private frameStart(): number {
    return Math.round((frameIndex(this.now, this.fps) / this.fps) * 1000) / 1000;
  }

  private frameEnd(): number {
    return Math.round(((frameIndex(this.now, this.fps) + 1) / this.fps) * 1000) / 1000;
  }

  private trayItem(clip: ClipEntry, mark: Segment): TrayItem {
    const w = markWindow(mark, this.duration);
    return {
      uid: newUid(),
      id: clip.id,
      name: clip.name,
      start: w.start,
      end: w.end,
      kill: w.kill,
      kind: typeof mark.kind === 'string' ? mark.kind : undefined,
      segment_id: w.kill !== null ? (mark.segment_id as string | undefined) || segmentId(clip.id, w.kill) : undefined,
    };
  }

  private addToTimeline(marks: Segment[]): void {
    const clip = this.clipId ? this.app.clip(this.clipId) : undefined;
    if (!clip || !marks.length) return;
    const state = this.app.editor.get();
    const same = (a: TrayItem, b: TrayItem) =>
      a.id === b.id && (a.kill !== null && b.kill !== null ? a.kill === b.kill : a.kill === b.kill && a.start === b.start && a.end === b.end);
    const items: TrayItem[] = [];
    let already = 0;
    for (const m of marks) {
      const item = this.trayItem(clip, m);
      if (state.tray.some((t) => same(t, item)) || items.some((t) => same(t, item))) already += 1;
      else items.push(item);
    }
    if (items.length) this.app.changeTray([...state.tray, ...items], 'Add to timeline');
    if (!items.length) {
      this.notice.info(marks.length === 1 ? 'That kill is already on the timeline.' : 'These marks are already on the timeline.');
    } else {
      this.notice.info(`Added ${items.length} item(s) to the timeline.${already ? ` ${already} already there, not added again.` : ''}`);
    }
  }

  private addAllToTimeline(): void {
    const kills = this.segments.filter(hasKill);
    if (!kills.length) return this.notice.error(new Error('Mark a kill first (M).'));
    this.addToTimeline(kills);
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.clipId || e.ctrlKey || e.metaKey || e.altKey) return;
    if (typingInField(e.target) || document.querySelector('.backdrop')) return;
    const key = e.key;
    const handled = (fn: () => void) => {
      e.preventDefault();
      fn();
    };
    switch (key) {
      case ' ':
        return handled(() => this.togglePlay());
      case 'ArrowLeft':
        return handled(() => (e.shiftKey ? this.seekBy(-1) : this.stepFrame(-1)));
      case 'ArrowRight':
        return handled(() => (e.shiftKey ? this.seekBy(1) : this.stepFrame(1)));
      case 'Delete':
      case 'Backspace':
        return handled(() => this.deleteMark());
      case 'Home':
        return handled(() => {
          this.pause();
          this.seek(stepFrames(0, 0, this.fps, this.duration));
        });
      case 'End':
        return handled(() => {
          this.pause();
          this.seek(stepFrames(this.duration, 0, this.fps, this.duration));
        });
      case 'Escape':
        return handled(() => {
          this.selected = -1;
          this.fresh = -1;
          this.drawMarks();
        });
    }
    switch (key.toLowerCase()) {
      case 'j':
        return handled(() => this.playReverse());
      case 'k':
        return handled(() => this.pause());
      case 'l':
        return handled(() => this.playForward());
      case 'i':
        return handled(() => this.markIn());
      case 'o':
        return handled(() => this.markOut());
      case 'm':
        return handled(() => this.markKill());
    }
  }

  // ---- drawing ----

  private drawTime(): void {
    const t = this.now;
    const fpsText = `${this.fps} fps${this.fpsKnown ? '' : ' (assumed until played)'}`;
    this.timeLabel.textContent = this.clipId
      ? `${formatClock(t)} / ${formatClock(this.duration)} · frame ${frameIndex(t, this.fps)} · ${fpsText}`
      : '—';
    const d = this.duration;
    this.playhead.style.left = d > 0 ? `${(clamp(t, 0, d) / d) * 100}%` : '0';
  }

  private fillStrip(): void {
    this.strip.querySelector('.thumbs')?.remove();
    const clip = this.clipId ? this.app.clip(this.clipId) : undefined;
    const d = this.duration;
    if (!clip || !(d > 0)) return;
    const row = h('div', { class: 'thumbs' });
    for (let i = 0; i < STRIP_THUMBS; i++) {
      const t = ((i + 0.5) / STRIP_THUMBS) * d;
      row.append(h('img', { src: `/thumb/${encodeURIComponent(clip.id)}?t=${t.toFixed(2)}`, alt: '', loading: 'lazy', draggable: 'false' }));
    }
    this.strip.prepend(row);
  }

  private installScrub(): void {
    let active = false;
    const scrubTo = (e: PointerEvent) => {
      const rect = this.strip.getBoundingClientRect();
      const f = clamp((e.clientX - rect.left) / rect.width, 0, 1);
      this.seek(f * this.duration);
    };
    this.strip.addEventListener('pointerdown', (e) => {
      if (!this.clipId) return;
      active = true;
      this.pause();
      this.strip.setPointerCapture(e.pointerId);
      scrubTo(e);
    });
    this.strip.addEventListener('pointermove', (e) => {
      if (active) scrubTo(e);
    });
    const stop = () => {
      active = false;
    };
    this.strip.addEventListener('pointerup', stop);
    this.strip.addEventListener('pointercancel', stop);
  }

  private drawMarks(): void {
    const clip = this.clipId ? this.app.clip(this.clipId) : undefined;
    const d = this.duration;
    // Strip overlay: windows, kills and pending in/out points in clip time.
    const svg = this.stripMarks;
    while (svg.firstChild) svg.firstChild.remove();
    svg.setAttribute('viewBox', `0 0 ${Math.max(d, 0.001)} 1`);
    const add = (tag: string, attrs: Record<string, string | number>) => {
      const el = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
      svg.append(el);
    };
    if (d > 0) {
      this.segments.forEach((s, i) => {
        const w = markWindow(s, d);
        add('rect', { x: w.start, y: 0, width: Math.max(0, w.end - w.start), height: 1, class: `win${i === this.selected ? ' sel' : ''}` });
        if (w.kill !== null) add('line', { x1: w.kill, x2: w.kill, y1: 0, y2: 1, class: typeof s.source === 'string' && s.source ? 'kill auto' : 'kill' });
      });
      for (const p of [this.pendingIn, this.pendingOut]) {
        if (p !== null) add('line', { x1: p, x2: p, y1: 0, y2: 1, class: 'pending' });
      }
    }

    clear(this.marksList);
    if (!clip) {
      this.marksList.append(h('li', { class: 'empty' }, 'Choose a clip in the library to play it and mark its kills.'));
      return;
    }
    const pending = [
      this.pendingIn !== null ? `in ${formatClock(this.pendingIn)}` : '',
      this.pendingOut !== null ? `out ${formatClock(this.pendingOut)}` : '',
    ].filter(Boolean);
    if (pending.length) {
      this.marksList.append(h('li', { class: 'pending-note' }, `Next mark: ${pending.join(', ')} (M marks the kill inside it, "Body piece" adds it without a kill)`));
    }
    if (!this.segments.length) {
      this.marksList.append(
        h('li', { class: 'empty' }, 'No marks yet. Find the kill frame (Left/Right step one frame) and press M.'),
      );
    }
    this.segments.forEach((s, i) => {
      const w = markWindow(s, d);
      const sid = w.kill !== null ? (s.segment_id as string | undefined) || segmentId(clip.id, w.kill) : '';
      const moment = clip.candidates?.find((c) => c.segment_id === sid);
      const go = h('button', { class: 'small', title: 'Show this frame' }, w.kill !== null ? 'Go to kill' : 'Go');
      go.addEventListener('click', (e) => {
        e.stopPropagation();
        this.pause();
        this.seek(w.kill ?? w.start);
      });
      const toTimeline = h('button', { class: 'small primary', 'data-testid': 'mark-to-timeline' }, 'Add to timeline');
      toTimeline.addEventListener('click', (e) => {
        e.stopPropagation();
        this.addToTimeline([s]);
      });
      const del = h('button', { class: 'small icon', title: 'Delete this mark', 'aria-label': 'Delete this mark' }, '×');
      del.addEventListener('click', (e) => {
        e.stopPropagation();
        this.apply(removeMark(this.segments, i), 'Delete mark');
      });
      const row = h(
        'li',
        { class: `mark${i === this.selected ? ' selected' : ''}${i === this.fresh ? ' fresh' : ''}`, 'data-kill': w.kill ?? '', 'data-testid': 'mark' },
        h('span', { class: 'mark-kind' }, w.kill !== null ? `Kill ${formatClock(w.kill)}` : 'Body piece'),
        h('span', { class: 'mark-window' }, `${formatClock(w.start, 2)} – ${formatClock(w.end, 2)}`),
        moment ? h('span', { class: `badge ${statusClass(moment.status)}`, title: moment.reason }, moment.status) : null,
        detectedNote(s),
        h('span', { class: 'grow' }),
        go,
        toTimeline,
        del,
      );
      row.addEventListener('click', () => {
        this.selected = i === this.selected ? -1 : i;
        this.fresh = -1;
        this.drawMarks();
      });
      this.marksList.append(row);
    });
  }
}

// What the detector saw for a found moment: its kind, confidence and the HUD text it read. The
// user's own marks carry none of these.
function detectedNote(s: Segment): HTMLElement | null {
  if (typeof s.source !== 'string' || !s.source) return null;
  const pct = typeof s.confidence === 'number' ? ` ${Math.round(s.confidence * 100)}%` : '';
  const text = evidenceText(s);
  return h('span', { class: 'detected', 'data-testid': 'mark-detected', title: text },
    h('span', { class: 'badge kind' }, `${s.kind || 'kill'}${pct}`), text ? ` “${text}”` : '');
}
