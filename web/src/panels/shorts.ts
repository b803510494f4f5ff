// Shorts: pick marked kills (from the library's moments or the timeline), a layout and a hook,
// and make one vertical short or a batch. Each short's progress shows while the job runs; the
// finished shorts play here with the path of their copy in the shorts folder, and a short that
// could not be made says why. Shorts never use up kill moments: only accepted montages do.
import { api, ApiError, errorText } from '../api';
import type { App } from '../app';
import { jobView } from '../logic/status';
import {
  batchStates,
  itemErrorText,
  killText,
  markedKills,
  SHORT_LAYOUTS,
  shortsBlocker,
  shortsRequest,
  type ItemState,
  type ShortPick,
} from '../logic/shorts';
import { plainText } from '../logic/words';
import type { ShortError, ShortItem, ShortJobRecord } from '../types';
import { act, byId, clear, h, Notice, revealInPanel } from '../ui';

const POLL_MS = 1000;

const STATE_LABEL: Record<ItemState, string> = {
  waiting: 'waiting',
  making: 'making…',
  done: 'done',
  skipped: 'not made',
  stopped: 'stopped',
};

export class ShortsPanel {
  private notice = new Notice('shorts-notice');
  private jobNotice = new Notice('shorts-job-notice');
  private list = h('ul', { class: 'short-picks', 'data-testid': 'short-picks' });
  private count = h('span', { class: 'hint', 'data-testid': 'short-pick-count' });
  private game = h('select', { id: 'short-game', 'aria-label': 'Game' });
  private layout = h('select', { id: 'short-layout', 'aria-label': 'Layout' });
  private hook = h('input', { type: 'text', id: 'short-hook', placeholder: 'Hook text across the top (optional)', 'aria-label': 'Hook text', maxlength: 80 });
  private pre = h('input', { type: 'number', id: 'short-pre', min: 0, max: 60, step: 0.5, value: 2.5, 'aria-label': 'Seconds before the kill' });
  private post = h('input', { type: 'number', id: 'short-post', min: 0, max: 60, step: 0.5, value: 8, 'aria-label': 'Seconds after the kill' });
  private startButton = h('button', { class: 'primary big', id: 'start-shorts' }, 'Make short');
  private blocker = h('p', { class: 'hint', 'data-testid': 'shorts-blocker' });
  private jobBox = h('div', { class: 'job', 'data-testid': 'shorts-job', hidden: true });
  private status = h('span', { class: 'badge', 'data-testid': 'shorts-status' });
  private bar = h('progress', { max: 1, value: 0, 'data-testid': 'shorts-progress' });
  private cancelButton = h('button', { class: 'small', id: 'cancel-shorts' }, 'Cancel');
  private items = h('ol', { class: 'short-items', 'data-testid': 'short-items' });
  private results = h('div', { class: 'short-results', 'data-testid': 'short-results' });
  private log = h('pre', { class: 'log', 'data-testid': 'shorts-log' });
  private picked = new Set<string>();
  private picks: ShortPick[] = [];
  // The picks of the running job, in the order sent.
  private jobPicks: ShortPick[] = [];
  private jobId = '';
  private pollTimer = 0;
  private shownResults = '';

  constructor(private app: App) {
    this.build();
    app.library.subscribe(() => this.drawPicks());
    app.editor.subscribe((s, prev) => {
      if (s.tray !== prev.tray) this.drawPicks();
      if (s.game !== prev.game && document.activeElement !== this.game) this.game.value = s.game;
    });
    app.catalog.subscribe(() => this.drawGames());
  }

  start(): void {
    this.drawGames();
    this.drawPicks();
  }

  private build(): void {
    for (const l of SHORT_LAYOUTS) this.layout.append(h('option', { value: l.value }, l.label));
    this.game.addEventListener('change', () => this.app.editor.update({ game: this.game.value }));
    const pickTimeline = h('button', { class: 'small', id: 'shorts-pick-timeline' }, "Pick the timeline's kills");
    const pickAll = h('button', { class: 'small', id: 'shorts-pick-all' }, 'Pick all');
    const pickNone = h('button', { class: 'small', id: 'shorts-pick-none' }, 'Clear');
    pickTimeline.addEventListener('click', () => {
      for (const p of this.picks) if (p.onTimeline) this.picked.add(p.key);
      this.drawPicks();
    });
    pickAll.addEventListener('click', () => {
      for (const p of this.picks) this.picked.add(p.key);
      this.drawPicks();
    });
    pickNone.addEventListener('click', () => {
      this.picked.clear();
      this.drawPicks();
    });
    this.startButton.addEventListener('click', () => void this.startShorts());
    this.cancelButton.addEventListener('click', () =>
      act(this.cancelButton, this.jobNotice, async () => {
        await api.cancel(this.jobId);
        this.jobNotice.busy('Stopping the shorts…');
      }),
    );
    this.jobBox.append(
      h('div', { class: 'job-head' }, this.status, h('span', { class: 'grow' }), this.cancelButton),
      this.bar,
      this.jobNotice.el,
      this.items,
      this.results,
      h('details', {}, h('summary', {}, 'Shorts log'), this.log),
    );
    byId('shorts-panel').append(
      h('section', {},
        h('h3', {}, 'Marked kills'),
        h('p', { class: 'hint' }, 'Each picked kill becomes a vertical 1080x1920 short. Making shorts does not use up a kill: it stays available for montages.'),
        h('div', { class: 'row buttons' }, pickTimeline, pickAll, pickNone, this.count),
        this.list),
      h('section', {},
        h('h3', {}, 'Short'),
        h('label', { class: 'field' }, h('span', {}, 'Game'), this.game),
        h('label', { class: 'field' }, h('span', {}, 'Layout'), this.layout),
        h('label', { class: 'field' }, h('span', {}, 'Hook'), this.hook),
        h('label', { class: 'field' }, h('span', {}, 'Before kill (s)'), this.pre),
        h('label', { class: 'field' }, h('span', {}, 'After kill (s)'), this.post)),
      h('section', {}, this.startButton, this.blocker, this.notice.el, this.jobBox),
    );
  }

  private drawGames(): void {
    const catalog = this.app.catalog.get();
    if (!catalog) return;
    clear(this.game);
    for (const g of catalog.games) this.game.append(h('option', { value: g.key }, g.label));
    this.game.value = this.app.editor.get().game;
  }

  private drawPicks(): void {
    this.picks = markedKills(this.app.library.get()?.clips ?? [], this.app.editor.get().tray);
    const keys = new Set(this.picks.map((p) => p.key));
    for (const k of [...this.picked]) if (!keys.has(k)) this.picked.delete(k);
    clear(this.list);
    if (!this.picks.length) {
      this.list.append(h('li', { class: 'empty' }, 'No marked kills yet: mark a kill in a clip (K in the viewer) or let detection find them.'));
    }
    for (const p of this.picks) {
      const box = h('input', { type: 'checkbox', 'data-key': p.key, 'aria-label': `${p.name} at ${killText(p.kill)}` });
      box.checked = this.picked.has(p.key);
      box.addEventListener('change', () => {
        if (box.checked) this.picked.add(p.key);
        else this.picked.delete(p.key);
        this.drawStart();
      });
      this.list.append(
        h('li', { class: 'short-pick', 'data-testid': 'short-pick' },
          h('label', {}, box, h('span', { class: 'pick-name' }, p.name), h('span', { class: 'pick-time' }, killText(p.kill)),
            p.onTimeline ? h('span', { class: 'badge' }, 'timeline') : null)),
      );
    }
    this.drawStart();
  }

  private selection(): ShortPick[] {
    return this.picks.filter((p) => this.picked.has(p.key));
  }

  private drawStart(): void {
    const n = this.selection().length;
    this.count.textContent = n ? `${n} picked` : '';
    this.startButton.textContent = n > 1 ? `Make ${n} shorts` : 'Make short';
    const reason = shortsBlocker(n);
    this.blocker.textContent = reason ?? '';
    this.startButton.disabled = !!reason || !!this.pollTimer;
  }

  private seconds(el: HTMLInputElement, fallback: number): number {
    const x = Number(el.value);
    return Number.isFinite(x) && el.value.trim() !== '' ? Math.min(60, Math.max(0, x)) : fallback;
  }

  private async startShorts(): Promise<void> {
    const picks = this.selection();
    const request = shortsRequest(picks, {
      game: this.game.value || this.app.editor.get().game,
      layout: this.layout.value,
      hook: this.hook.value,
      pre: this.seconds(this.pre, 2.5),
      post: this.seconds(this.post, 8),
    });
    if (!request) return;
    this.startButton.disabled = true;
    this.notice.hide();
    try {
      const res = request.kind === 'single' ? await api.short(request.body) : await api.shortBatch(request.body);
      this.follow(res.job, picks);
      revealInPanel(this.jobBox);
    } catch (err) {
      this.notice.error(new Error(plainText(errorText(err))), 'Shorts not started: ');
      this.drawStart();
    }
  }

  private follow(jobId: string, picks: ShortPick[]): void {
    window.clearTimeout(this.pollTimer);
    this.jobId = jobId;
    this.jobPicks = picks;
    this.shownResults = '';
    clear(this.items);
    clear(this.results);
    clear(this.log);
    this.jobNotice.hide();
    this.jobBox.hidden = false;
    this.pollTimer = window.setTimeout(() => void this.poll(), 0);
    this.drawStart();
  }

  private async poll(): Promise<void> {
    const id = this.jobId;
    let job: ShortJobRecord;
    try {
      job = await api.shortJob(id);
    } catch (err) {
      if (id !== this.jobId) return;
      if (err instanceof ApiError && err.status === 404) {
        this.pollTimer = 0;
        this.jobBox.hidden = true;
        this.drawStart();
        return;
      }
      this.jobNotice.error(err, 'Lost touch with the shorts: ');
      this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS * 3);
      return;
    }
    if (id !== this.jobId) return;
    const view = jobView(job.status, job.cancelled, job.result !== null);
    this.draw(job, view.finished);
    if (view.finished) {
      this.pollTimer = 0;
      this.drawStart();
      // The verdict and the finished shorts come into view.
      revealInPanel(this.jobBox);
    } else {
      this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS);
    }
  }

  private states(job: ShortJobRecord, finished: boolean): ItemState[] {
    const n = this.jobPicks.length;
    if (n > 1) return batchStates(job.log ?? [], n);
    if (!finished) return [job.cancelled ? 'stopped' : 'making'];
    if (typeof job.result === 'string') return ['done'];
    return [job.cancelled ? 'stopped' : 'skipped'];
  }

  private draw(job: ShortJobRecord, finished: boolean): void {
    const view = jobView(job.status, job.cancelled, job.result !== null);
    const single = this.jobPicks.length === 1;
    this.status.textContent = view.label === 'Rendering' ? 'Making shorts' : view.label;
    this.status.className = `badge tone-${view.tone}`;
    this.status.dataset.status = job.status;
    this.cancelButton.hidden = finished;
    if (finished) this.jobNotice.hide();

    const states = this.states(job, finished);
    const total = states.length;
    const over = states.filter((s) => s === 'done' || s === 'skipped' || s === 'stopped').length;
    this.bar.value = finished ? 1 : total ? (over + (states.includes('making') ? 0.5 : 0)) / total : 0;
    clear(this.items);
    states.forEach((state, i) => {
      const p = this.jobPicks[i];
      this.items.append(
        h('li', { class: `short-item st-${state}`, 'data-testid': 'short-item', 'data-state': state },
          p ? `${p.name} at ${killText(p.kill)}` : `short ${i + 1}`, ' — ', STATE_LABEL[state]),
      );
    });
    this.log.textContent = (job.log ?? []).join('\n');

    // The finished shorts, as soon as each is made.
    let made: ShortItem[] = [];
    let failed: ShortError[] = [];
    if (single) {
      if (typeof job.result === 'string') {
        const p = this.jobPicks[0];
        made = [{ id: p.id, name: p.name, url: job.result, saved_to: job.saved_to ?? '' }];
      }
    } else if (job.result && typeof job.result === 'object') {
      made = job.result.items;
      failed = job.result.errors;
    } else if (job.progress) {
      made = job.progress.items;
      failed = job.progress.errors;
    }
    const key = JSON.stringify([made.map((m) => m.url + m.saved_to), failed, job.error, finished, job.cancelled]);
    if (key === this.shownResults) return;
    this.shownResults = key;
    clear(this.results);
    if (finished && job.cancelled) {
      this.results.append(h('p', { class: 'hint', 'data-testid': 'shorts-cancelled' }, 'Cancelled: the short being made was stopped; shorts finished before are kept.'));
    }
    if (job.error) {
      this.results.append(h('p', { class: 'error-text', 'data-testid': 'shorts-error', title: job.error }, plainText(job.error)));
    }
    if (failed.length) {
      this.results.append(
        h('ul', { class: 'errors', 'data-testid': 'short-errors' },
          ...failed.map((e) => h('li', {}, `${e.name ?? e.id}: ${plainText(itemErrorText(e.error))}`))),
      );
    }
    for (const m of made) {
      this.results.append(
        h('figure', { class: 'short-result', 'data-testid': 'short-result' },
          h('video', { controls: true, src: m.url, preload: 'metadata', class: 'short-player', 'data-testid': 'short-video' }),
          h('figcaption', {}, h('span', {}, m.name), m.saved_to ? h('span', { class: 'path', 'data-testid': 'short-saved-to' }, `Saved to ${m.saved_to}`) : null)),
      );
    }
  }
}
