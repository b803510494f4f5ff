// Render: export preset, vertical framing, name, title and counter switches; start the render,
// follow its log with a progress figure, see the quality verdict, watch the result, then Accept
// or Keep Available. The job id is kept in the project, so a reload finds the render again.
import { api, ApiError } from '../api';
import type { App } from '../app';
import { isNumber } from '../logic/numbers';
import { clockText, remainingSeconds, renderProgress } from '../logic/progress';
import { buildRenderRequest, renderBlocker } from '../logic/request';
import { songFetchAdvice } from '../logic/songs';
import { jobView } from '../logic/status';
import { plainText } from '../logic/words';
import type { EditorState, JobRecord } from '../types';
import { act, byId, clear, h, Notice, revealInPanel } from '../ui';

const POLL_MS = 1000;

function dbText(x: number | null | undefined, unit: string): string {
  return isNumber(x) ? `${x.toFixed(1)} ${unit}` : '—';
}

export class RenderPanel {
  private notice = new Notice('render-notice');
  private jobNotice = new Notice('job-notice');
  private game = h('select', { id: 'game', 'aria-label': 'Game' });
  private preset = h('select', { id: 'export-preset', 'aria-label': 'Export preset' });
  private presetInfo = h('p', { class: 'hint' });
  private framing = h('select', { id: 'short-canvas', 'aria-label': 'Vertical framing' },
    h('option', { value: 'crop' }, 'Crop to the action'),
    h('option', { value: 'blur' }, 'Whole frame on a blurred background'));
  private name = h('input', { type: 'text', id: 'montage-name', 'aria-label': 'Montage name' });
  private title = h('input', { type: 'text', id: 'title-text', placeholder: 'Title text', 'aria-label': 'Title text' });
  private titleOn = h('input', { type: 'checkbox', id: 'title-on' });
  private counter = h('input', { type: 'checkbox', id: 'counter-on' });
  private startButton = h('button', { class: 'primary big', id: 'start-render' }, 'Render montage');
  private blocker = h('p', { class: 'hint', 'data-testid': 'render-blocker' });
  private jobBox = h('div', { class: 'job', 'data-testid': 'job', hidden: true });
  private status = h('span', { class: 'badge', 'data-testid': 'job-status' });
  private stage = h('span', { class: 'stage' });
  private bar = h('progress', { max: 1, value: 0, 'data-testid': 'job-progress' });
  private cancelButton = h('button', { class: 'small', id: 'cancel-render' }, 'Cancel');
  private times = h('div', { class: 'times', 'data-testid': 'job-times' });
  private log = h('pre', { class: 'log', 'data-testid': 'job-log' });
  private qc = h('div', { class: 'qc', 'data-testid': 'qc' });
  private result = h('div', { class: 'result', 'data-testid': 'result' });
  private jobId = '';
  private shownLines = 0;
  private pollTimer = 0;
  private clipCount = 0;
  private drawnFinal = '';
  // When the page started following the job, and when each log line was first seen (ms): the
  // record carries no clock, so elapsed and remaining time are the page's own measure.
  private followedAt = 0;
  private lineSeen: number[] = [];
  private shownFraction = 0;

  constructor(private app: App) {
    this.build();
    app.catalog.subscribe(() => this.drawOptions());
    app.editor.subscribe((s, prev) => {
      this.drawForm(s);
      if (s.renderJob !== prev.renderJob && s.renderJob !== this.jobId) this.follow(s.renderJob);
    });
    // What one project's render said never shows in another.
    app.project.subscribe((p, prev) => {
      if (p.id === prev.id) return;
      this.notice.hide();
      this.jobNotice.hide();
    });
  }

  start(): void {
    this.drawOptions();
    this.drawForm(this.app.editor.get());
    this.follow(this.app.editor.get().renderJob);
  }

  private build(): void {
    const bind = (el: HTMLInputElement | HTMLSelectElement, read: () => Partial<EditorState>) =>
      el.addEventListener(el instanceof HTMLInputElement && el.type === 'text' ? 'input' : 'change', () => this.app.editor.update(read()));
    bind(this.game, () => ({ game: this.game.value }));
    bind(this.preset, () => ({ export_preset: this.preset.value }));
    bind(this.framing, () => ({ short_canvas: this.framing.value }));
    bind(this.name, () => ({ name: this.name.value }));
    bind(this.title, () => ({ title: this.title.value }));
    bind(this.titleOn, () => ({ titleOn: this.titleOn.checked }));
    bind(this.counter, () => ({ counter: this.counter.checked }));
    this.startButton.addEventListener('click', () => void this.startRender());
    this.cancelButton.addEventListener('click', () =>
      act(this.cancelButton, this.jobNotice, async () => {
        await api.cancel(this.jobId);
        this.jobNotice.busy('Stopping the render…');
        window.clearTimeout(this.pollTimer);
        this.pollTimer = window.setTimeout(() => void this.poll(), 200);
      }),
    );
    this.jobBox.append(
      h('div', { class: 'job-head' }, this.status, this.stage, h('span', { class: 'grow' }), this.cancelButton),
      this.bar,
      this.times,
      this.jobNotice.el,
      this.qc,
      this.result,
      h('details', { open: true }, h('summary', {}, 'Render log'), this.log),
    );
    byId('render-panel').append(
      h('section', {},
        h('h3', {}, 'Export'),
        h('label', { class: 'field' }, h('span', {}, 'Game'), this.game),
        h('label', { class: 'field' }, h('span', {}, 'Export preset'), this.preset),
        this.presetInfo,
        h('label', { class: 'field' }, h('span', {}, 'Vertical framing'), this.framing),
        h('label', { class: 'field' }, h('span', {}, 'File name'), this.name),
        h('label', { class: 'field' }, h('span', {}, 'Title'), this.title),
        h('label', { class: 'switch' }, this.titleOn, ' Animated intro title'),
        h('label', { class: 'switch' }, this.counter, ' Kill counter'),
        h('p', { class: 'hint' }, 'Treatment, credit line, timing and the outro are in the Titles tab.')),
      h('section', {}, this.startButton, this.blocker, this.notice.el, this.jobBox),
    );
  }

  private drawOptions(): void {
    const catalog = this.app.catalog.get();
    if (!catalog) return;
    clear(this.game);
    for (const g of catalog.games) this.game.append(h('option', { value: g.key }, g.label));
    clear(this.preset);
    for (const [key, p] of Object.entries(catalog.export_presets)) {
      // The size goes in the line under the choice: the option itself stays short enough to show.
      this.preset.append(h('option', { value: key, title: `${p.width}x${p.height}, ${p.fps} fps` }, p.label));
    }
    this.drawForm(this.app.editor.get());
  }

  private drawForm(s: EditorState): void {
    const setValue = (el: HTMLInputElement | HTMLSelectElement, v: string) => {
      if (el.value !== v && document.activeElement !== el) el.value = v;
    };
    setValue(this.game, s.game);
    setValue(this.preset, s.export_preset);
    setValue(this.framing, s.short_canvas);
    setValue(this.name, s.name);
    setValue(this.title, s.title);
    this.titleOn.checked = s.titleOn;
    this.counter.checked = s.counter;
    const p = this.app.catalog.get()?.export_presets[s.export_preset];
    const vertical = !!p && p.height > p.width;
    this.framing.disabled = !vertical;
    this.framing.title = vertical ? '' : 'Only vertical presets use the framing';
    this.presetInfo.textContent = p
      ? `${p.width}x${p.height}, ${p.fps} fps. ${p.description} Sources must be at least ${p.source_min_width}x${p.source_min_height}.`
      : '';
    const reason = renderBlocker(s);
    this.blocker.textContent = reason ?? '';
    this.startButton.disabled = !!reason || this.running;
  }

  private get running(): boolean {
    return !!this.pollTimer;
  }

  private async startRender(): Promise<void> {
    const state = this.app.editor.get();
    const body = buildRenderRequest(state);
    this.startButton.disabled = true;
    this.notice.hide();
    try {
      const res = await api.render(body);
      this.clipCount = body.clips.length;
      this.follow(res.job);
      this.app.editor.update({ renderJob: res.job });
      revealInPanel(this.jobBox);
    } catch (err) {
      this.notice.error(new Error(plainText(err instanceof Error ? err.message : String(err))), 'Render not started: ');
    } finally {
      this.drawForm(this.app.editor.get());
    }
  }

  private follow(jobId: string): void {
    window.clearTimeout(this.pollTimer);
    this.pollTimer = 0;
    this.jobId = jobId;
    this.shownLines = 0;
    this.drawnFinal = '';
    this.followedAt = Date.now();
    this.lineSeen = [];
    this.shownFraction = 0;
    clear(this.times);
    clear(this.log);
    clear(this.qc);
    clear(this.result);
    this.jobNotice.hide();
    this.jobBox.hidden = !jobId;
    if (!jobId) return;
    if (!this.clipCount) this.clipCount = this.app.editor.get().tray.length;
    this.pollTimer = window.setTimeout(() => void this.poll(), 0);
  }

  private async poll(): Promise<void> {
    const id = this.jobId;
    let job: JobRecord;
    try {
      job = await api.job(id);
    } catch (err) {
      if (id !== this.jobId) return;
      if (err instanceof ApiError && err.status === 404) {
        // Jobs live as long as the service: after a restart the old render is gone.
        this.pollTimer = 0;
        this.jobBox.hidden = true;
        this.app.editor.update({ renderJob: '' });
        this.notice.info('The last render belonged to an earlier run of Reelvane; its file is in the montages folder.');
      } else {
        this.jobNotice.error(err, 'Lost touch with the render: ');
        this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS * 3);
      }
      this.drawForm(this.app.editor.get());
      return;
    }
    if (id !== this.jobId) return;
    this.draw(job);
    const view = jobView(job.status, job.cancelled, !!job.result);
    if (view.finished) {
      this.pollTimer = 0;
      this.drawForm(this.app.editor.get());
      if (job.status === 'done') void this.app.refreshLibrary();
    } else {
      this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS);
    }
  }

  private draw(job: JobRecord): void {
    const view = jobView(job.status, job.cancelled, !!job.result);
    this.status.textContent = view.label;
    this.status.className = `badge tone-${view.tone}`;
    this.status.dataset.status = job.status;
    if (job.cancelled) this.status.dataset.cancelled = 'true';
    else delete this.status.dataset.cancelled;
    this.drawProgress(job, view.finished);
    this.cancelButton.hidden = view.finished;
    if (view.finished) this.jobNotice.hide();
    // Only the new lines are added: the log grows while the render runs.
    const lines = job.log ?? [];
    if (lines.length < this.shownLines) {
      clear(this.log);
      this.shownLines = 0;
    }
    if (lines.length > this.shownLines) {
      const stick = this.log.scrollTop + this.log.clientHeight >= this.log.scrollHeight - 8;
      this.log.append(lines.slice(this.shownLines).join('\n') + '\n');
      this.shownLines = lines.length;
      if (stick) this.log.scrollTop = this.log.scrollHeight;
    }
    if (!view.finished) return;
    const final = JSON.stringify([job.status, job.decision, job.approval_required, job.qc?.passed, job.cancelled]);
    if (final === this.drawnFinal) return;
    this.drawnFinal = final;
    this.drawQc(job);
    this.drawResult(job);
    // The verdict and the decision buttons come first into view, whatever the picture's height.
    revealInPanel(this.jobBox);
  }

  private drawProgress(job: JobRecord, finished: boolean): void {
    const now = Date.now();
    const lines = job.log ?? [];
    while (this.lineSeen.length < lines.length) this.lineSeen.push(now);
    const elapsed = (now - this.followedAt) / 1000;
    // The cut clock: since the last finished clip (or the start of cutting), and the mean so far.
    let cutStart = -1;
    const cutDone: number[] = [];
    lines.forEach((line, i) => {
      if (line.startsWith('  tempo') || line.startsWith('  INTRO buildup')) cutStart = this.lineSeen[i];
      if (line.startsWith('  kill:') || line.startsWith('  clip (no kill):')) cutDone.push(this.lineSeen[i]);
    });
    const clock =
      cutStart >= 0
        ? {
            sinceLast: (now - (cutDone.at(-1) ?? cutStart)) / 1000,
            perClip: cutDone.length ? (cutDone[cutDone.length - 1] - cutStart) / 1000 / cutDone.length : null,
          }
        : undefined;
    const progress = renderProgress(lines, this.clipCount, job.status, clock);
    // Never backwards: a new line may give a smaller estimate than the clock's creep did.
    this.shownFraction = finished ? 1 : Math.max(this.shownFraction, progress.fraction);
    this.bar.value = this.shownFraction;
    this.stage.textContent = finished ? '' : progress.stage;
    this.stage.dataset.clipsDone = progress.clipsDone !== undefined ? String(progress.clipsDone) : '';
    clear(this.times);
    if (finished) return;
    const left = remainingSeconds(elapsed, this.shownFraction);
    this.times.append(
      h('span', { 'data-testid': 'elapsed' }, `${clockText(elapsed)} elapsed`),
      ' · ',
      h('span', { 'data-testid': 'remaining' }, left === null ? 'estimating the time left…' : `about ${clockText(left)} left`),
    );
  }

  private drawQc(job: JobRecord): void {
    clear(this.qc);
    if (job.status === 'done' && job.cancelled && !job.result) {
      this.qc.append(h('p', { class: 'hint', 'data-testid': 'job-cancelled' }, 'Cancelled: the render was stopped, its unfinished files removed, and nothing was delivered or recorded.'));
    }
    if (job.error) {
      this.qc.append(
        h('p', { class: 'error-text', 'data-testid': 'job-error', title: job.error }, plainText(job.error)),
        h('p', { class: 'hint' }, 'The full message is at the end of the render log below.'),
      );
      const advice = songFetchAdvice(job.error);
      if (advice) this.qc.append(h('p', { class: 'hint', 'data-testid': 'job-advice' }, advice));
    }
    const qc = job.qc;
    if (!qc) return;
    const a = qc.audio;
    this.qc.append(
      h('div', { class: `verdict ${qc.passed ? 'pass' : 'fail'}`, 'data-testid': 'qc-verdict' }, qc.passed ? 'Quality check passed' : 'Quality check blocked delivery'),
      a?.available
        ? h('dl', { class: 'loudness', 'data-testid': 'loudness' },
            h('dt', {}, 'Loudness'), h('dd', {}, dbText(a.integrated_lufs, 'LUFS')),
            h('dt', {}, 'Range'), h('dd', {}, dbText(a.lra_lu, 'LU')),
            h('dt', {}, 'True peak'), h('dd', {}, dbText(a.true_peak_dbtp, 'dBTP')))
        : h('p', { class: 'hint' }, a?.error ? `Loudness not measured: ${a.error}` : 'Loudness not measured.'),
    );
    if (qc.errors?.length) this.qc.append(h('ul', { class: 'errors' }, ...qc.errors.map((e) => h('li', {}, e))));
    if (qc.warnings?.length) this.qc.append(h('ul', { class: 'warnings' }, ...qc.warnings.map((w) => h('li', {}, w))));
  }

  private drawResult(job: JobRecord): void {
    clear(this.result);
    if (!job.result) return;
    if (job.approval_required) {
      const accept = h('button', { class: 'primary', id: 'accept' }, 'Accept');
      const keep = h('button', { id: 'keep-available' }, 'Keep Available');
      const decide = (button: HTMLButtonElement, call: () => Promise<{ message: string; moments: number }>) =>
        act(button, this.jobNotice, async () => {
          accept.disabled = keep.disabled = true;
          const res = await call();
          await this.app.refreshLibrary();
          const job2 = await api.job(this.jobId);
          this.drawnFinal = '';
          this.draw(job2);
          // After the redraw: drawing a finished job clears the job notice.
          this.jobNotice.info(`${res.message} (${res.moments} moment(s))`, true);
        }).finally(() => {
          accept.disabled = keep.disabled = false;
        });
      accept.addEventListener('click', () => void decide(accept, () => api.accept(this.jobId)));
      keep.addEventListener('click', () => void decide(keep, () => api.keepAvailable(this.jobId)));
      this.result.append(
        h('div', { class: 'row buttons decide', 'data-testid': 'decide' }, accept, keep),
        h('p', { class: 'hint' }, `Watch it, then Accept to mark its ${job.pending_moments ?? 0} kill moment(s) Used, or keep them available for other montages.`),
      );
    } else if (job.decision) {
      const text = job.decision === 'accepted' ? 'Accepted: its kill moments are Used.' : job.decision === 'declined' ? 'Kept available: no moment was used.' : `Decision: ${job.decision}`;
      this.result.append(h('p', { class: 'decision', 'data-testid': 'decision' }, text));
    }
    this.result.append(h('video', { controls: true, src: job.result, class: 'player result-player', preload: 'metadata', 'data-testid': 'result-video' }));
    if (job.saved_to) this.result.append(h('p', { class: 'path', 'data-testid': 'saved-to' }, `Saved to ${job.saved_to}`));
  }
}
