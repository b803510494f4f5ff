// Kills: find kill moments in the selected clip, scout many clips at once and rank them by how
// worth posting they are, and decide on the moments in the review centre (Confirm, Reject with a
// reason, Restore; C, X, R and the arrow keys). Detection runs as a job on the service; its
// progress and log lines show here while it runs, and the found moments land on the clip's marks.
import { api, ApiError } from '../api';
import type { App } from '../app';
import { detectionFraction, DETECT_GAMES, FINISH_POLICIES, scoutFraction, scoutProgress } from '../logic/detect';
import { formatClock } from '../logic/numbers';
import {
  filterReview,
  nextSelection,
  REVIEW_FILTERS,
  reviewItems,
  reviewKey,
  scoreText,
  worthinessRanking,
  type ReviewFilter,
  type ReviewItem,
} from '../logic/review';
import { statusClass } from '../logic/status';
import { plainText } from '../logic/words';
import type { DetectJobRecord } from '../types';
import { act, byId, clear, h, Notice, promptDialog, revealInPanel } from '../ui';

const POLL_MS = 800;

export class KillsPanel {
  private notice = new Notice('kills-notice');
  private reviewNotice = new Notice('review-notice');
  private game = h('select', { id: 'detect-game', 'aria-label': 'Game' });
  private policy = h('select', { id: 'detect-finish', 'aria-label': 'Finish handling' });
  private findButton = h('button', { class: 'primary', id: 'find-kills' }, 'Find kills');
  private scoutButton = h('button', { id: 'scout-all' }, 'Scout all clips');
  private target = h('p', { class: 'hint', 'data-testid': 'find-kills-target' });
  private jobBox = h('div', { class: 'job', 'data-testid': 'detect-job', hidden: true });
  private status = h('span', { class: 'badge', 'data-testid': 'detect-status' });
  private bar = h('progress', { max: 1, value: 0, 'data-testid': 'detect-progress' });
  private scoutList = h('ol', { class: 'scout-clips', 'data-testid': 'scout-clips' });
  private outcome = h('p', { class: 'hint', 'data-testid': 'detect-outcome' });
  private log = h('pre', { class: 'log', 'data-testid': 'detect-log' });
  private ranking = h('table', { class: 'ranking', 'data-testid': 'worthiness' });
  private filter = h('select', { id: 'review-filter', 'aria-label': 'Show' });
  private clipFilter = h('select', { id: 'review-clip', 'aria-label': 'Clip' });
  private gameFilter = h('select', { id: 'review-game', 'aria-label': 'Game' });
  private list = h('ul', { class: 'review-list', tabindex: 0, 'data-testid': 'review-list', 'aria-label': 'Kill moments to review' });
  private player = h('video', { class: 'review-player', muted: true, playsinline: true, preload: 'none', 'data-testid': 'review-player', hidden: true });
  private shown: ReviewItem[] = [];
  private selected = '';
  private jobId = '';
  private jobKind: 'detect' | 'scout' = 'detect';
  private pollTimer = 0;

  constructor(private app: App) {
    this.build();
    app.library.subscribe(() => this.drawLibrary());
    app.selectedClip.subscribe(() => this.drawTarget());
  }

  start(): void {
    this.drawLibrary();
  }

  private build(): void {
    for (const g of DETECT_GAMES) this.game.append(h('option', { value: g.value }, g.label));
    for (const p of FINISH_POLICIES) this.policy.append(h('option', { value: p.value }, p.label));
    for (const f of REVIEW_FILTERS) this.filter.append(h('option', { value: f }, f === 'all' ? 'All kill moments' : f === 'needs decision' ? 'Needs a decision' : f));
    this.gameFilter.append(h('option', { value: '' }, 'Every game'), ...DETECT_GAMES.map((g) => h('option', { value: g.value }, g.label)), h('option', { value: 'manual' }, 'Marked by hand'));
    for (const sel of [this.filter, this.clipFilter, this.gameFilter]) sel.addEventListener('change', () => this.drawReview());
    this.findButton.addEventListener('click', () => void this.startFind());
    this.scoutButton.addEventListener('click', () => void this.startScout());
    this.list.addEventListener('keydown', (e) => this.onKey(e));

    this.jobBox.append(
      h('div', { class: 'job-head' }, this.status),
      this.bar,
      this.scoutList,
      this.outcome,
      h('details', { open: true }, h('summary', {}, 'Detection log'), this.log),
    );
    byId('kills-panel').append(
      h('section', {},
        h('h3', {}, 'Find kills'),
        h('p', { class: 'hint' }, 'Reads the kill messages on the HUD (never audio). Found moments join your own marks on the clip; uncertain ones wait in the review centre.'),
        h('label', { class: 'field' }, h('span', {}, 'Game'), this.game),
        h('label', { class: 'field' }, h('span', {}, 'Finishes'), this.policy),
        this.target,
        h('div', { class: 'row buttons' }, this.findButton, this.scoutButton),
        this.notice.el,
        this.jobBox),
      h('section', {},
        h('h3', {}, 'Worth posting'),
        h('p', { class: 'hint' }, 'Scouted clips, best first: score, hook, the best kill, players left and recognised opponents.'),
        this.ranking),
      h('section', {},
        h('h3', {}, 'Review centre'),
        h('p', { class: 'hint' }, 'Click a moment, then C confirms, X rejects, R restores, P plays its window; the arrow keys move.'),
        h('div', { class: 'row filters' }, this.filter, this.clipFilter, this.gameFilter),
        this.player,
        this.list,
        this.reviewNotice.el),
    );
  }

  private drawLibrary(): void {
    this.drawTarget();
    this.drawClipFilter();
    this.drawRanking();
    this.drawReview();
  }

  private drawTarget(): void {
    const id = this.app.selectedClip.get();
    const clip = id ? this.app.clip(id) : undefined;
    this.target.textContent = clip ? `Clip: ${clip.name}` : 'Choose a clip in the library to find its kills, or scout all clips.';
    this.findButton.disabled = !clip || !!this.pollTimer;
    this.scoutButton.disabled = !(this.app.library.get()?.clips.length) || !!this.pollTimer;
  }

  private drawClipFilter(): void {
    const clips = this.app.library.get()?.clips ?? [];
    const keep = this.clipFilter.value;
    clear(this.clipFilter);
    this.clipFilter.append(h('option', { value: '' }, 'Every clip'), ...clips.map((c) => h('option', { value: c.id }, c.name)));
    this.clipFilter.value = clips.some((c) => c.id === keep) ? keep : '';
  }

  private drawRanking(): void {
    const rows = worthinessRanking(this.app.library.get()?.clips ?? []);
    clear(this.ranking);
    if (!rows.length) {
      this.ranking.append(h('tr', {}, h('td', { class: 'empty' }, 'No clip scouted yet.')));
      return;
    }
    this.ranking.append(h('tr', {}, ...['Clip', 'Score', 'Hook', 'Kind', 'Left', 'Opponents'].map((t) => h('th', {}, t))));
    for (const r of rows) {
      const pick = h('button', { class: 'small link' }, r.name);
      pick.addEventListener('click', () => this.app.selectedClip.set(r.id));
      this.ranking.append(
        h('tr', { 'data-testid': 'worthiness-row', 'data-clip': r.id },
          h('td', {}, pick), h('td', {}, scoreText(r.score)), h('td', {}, r.hook || '—'), h('td', {}, r.kind || '—'),
          h('td', {}, r.alive === null ? '—' : r.alive), h('td', {}, r.recognized.join(', ') || '—')),
      );
    }
  }

  private drawReview(): void {
    const all = reviewItems(this.app.library.get()?.clips ?? []);
    const before = this.shown.map((i) => i.segment_id);
    this.shown = filterReview(all, {
      filter: this.filter.value as ReviewFilter,
      clip: this.clipFilter.value,
      game: this.gameFilter.value,
    });
    const at = nextSelection(before, this.shown.map((i) => i.segment_id), this.selected);
    this.selected = at >= 0 ? this.shown[at].segment_id : '';
    clear(this.list);
    if (!this.shown.length) {
      this.list.append(h('li', { class: 'empty' }, all.length ? 'Nothing here with these filters.' : 'No kill moments yet: find kills or mark one in the viewer.'));
      return;
    }
    for (const it of this.shown) {
      const row = h('li', {
        class: `review-item${it.segment_id === this.selected ? ' selected' : ''}`,
        'data-testid': 'review-item',
        'data-segment': it.segment_id,
        'data-status': it.status,
      });
      const button = (label: string, action: 'confirm' | 'reject' | 'restore', key: string) => {
        const b = h('button', { class: 'small', title: `${label} (${key})`, 'data-action': action }, label);
        b.addEventListener('click', (e) => {
          e.stopPropagation();
          this.select(it.segment_id);
          void this.decide(it, action, b);
        });
        return b;
      };
      const play = h('button', { class: 'small', title: 'Play this moment (P)' }, 'Play');
      play.addEventListener('click', (e) => {
        e.stopPropagation();
        this.select(it.segment_id);
        this.play(it);
      });
      row.append(
        h('img', { class: 'review-thumb', alt: '', loading: 'lazy', src: `/thumb/${encodeURIComponent(it.clip_id)}?t=${(it.kill ?? it.start).toFixed(2)}` }),
        h('div', { class: 'review-body' },
          h('div', { class: 'review-head' },
            h('span', { class: 'review-name' }, it.name),
            h('span', {}, ` ${formatClock(it.kill ?? it.start)}`),
            h('span', { class: 'badge kind' }, it.kind || 'kill'),
            h('span', { class: 'confidence' }, Number.isFinite(it.confidence) ? `${Math.round(it.confidence * 100)}%` : ''),
            h('span', { class: `badge ${statusClass(it.status)}`, 'data-testid': 'review-status' }, it.status)),
          it.evidence ? h('div', { class: 'evidence', 'data-testid': 'review-evidence' }, `“${it.evidence}”`) : h('div', { class: 'evidence hint' }, it.game ? '' : 'marked by hand'),
          it.reason ? h('div', { class: 'hint', 'data-testid': 'review-reason' }, it.reason) : null,
          h('div', { class: 'row buttons' }, button('Confirm', 'confirm', 'C'), button('Reject', 'reject', 'X'), button('Restore', 'restore', 'R'), play)),
      );
      row.addEventListener('click', () => {
        this.select(it.segment_id);
        this.list.focus();
      });
      this.list.append(row);
    }
  }

  private select(segmentId: string): void {
    this.selected = segmentId;
    for (const row of this.list.querySelectorAll<HTMLElement>('.review-item')) {
      const on = row.dataset.segment === segmentId;
      row.classList.toggle('selected', on);
      if (on) row.scrollIntoView({ block: 'nearest' });
    }
  }

  private onKey(e: KeyboardEvent): void {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const current = this.shown.findIndex((i) => i.segment_id === this.selected);
    const what = reviewKey(e.key, current, this.shown.length);
    if (!what) return;
    e.preventDefault();
    e.stopPropagation();
    if (what.kind === 'move') this.select(this.shown[what.to].segment_id);
    else if (what.kind === 'play') this.play(this.shown[current]);
    else void this.decide(this.shown[current], what.action, null);
  }

  private play(it: ReviewItem): void {
    this.player.hidden = false;
    this.player.src = `/video/${encodeURIComponent(it.clip_id)}#t=${it.start.toFixed(2)},${it.end.toFixed(2)}`;
    void this.player.play().catch(() => {});
  }

  private async decide(it: ReviewItem, action: 'confirm' | 'reject' | 'restore', button: HTMLButtonElement | null): Promise<void> {
    let reason = '';
    if (action === 'reject') {
      const given = await promptDialog('Reject this moment', `Why is the moment at ${formatClock(it.kill ?? it.start)} in ${it.name} not a kill to use?`, 'not a kill', 'Reject');
      // The dialog took the focus: give it back at once so the next key reaches the list.
      this.list.focus();
      if (given === null) return;
      reason = given.trim();
    }
    await act(button, this.reviewNotice, async () => {
      await api.review(it.segment_id, action, reason);
      await this.app.refreshLibrary();
    });
    this.list.focus();
  }

  // Until the service answers with the new job, the previous job's verdict must not stand for it.
  private markStarting(): void {
    this.status.textContent = 'Starting';
    this.status.className = 'badge tone-busy';
    this.status.dataset.status = 'starting';
  }

  private markNotStarted(): void {
    this.status.textContent = 'Not started';
    this.status.className = 'badge tone-bad';
    this.status.dataset.status = 'error';
  }

  private async startFind(): Promise<void> {
    const id = this.app.selectedClip.get();
    if (!id) return;
    this.notice.hide();
    this.markStarting();
    try {
      const res = await api.findKills(id, this.game.value, this.policy.value);
      this.follow(res.job, 'detect');
    } catch (err) {
      this.markNotStarted();
      this.notice.error(err, 'Find kills did not start: ');
    }
  }

  private async startScout(): Promise<void> {
    this.notice.hide();
    this.markStarting();
    try {
      const res = await api.scout(null, this.game.value, this.policy.value);
      this.follow(res.job, 'scout');
    } catch (err) {
      this.markNotStarted();
      this.notice.error(err, 'Scout did not start: ');
    }
  }

  private follow(jobId: string, kind: 'detect' | 'scout'): void {
    window.clearTimeout(this.pollTimer);
    this.jobId = jobId;
    this.jobKind = kind;
    this.jobBox.hidden = false;
    clear(this.log);
    clear(this.scoutList);
    this.outcome.textContent = '';
    this.bar.value = 0;
    // The previous job's verdict must not stand for the new one until its first answer.
    this.status.textContent = kind === 'scout' ? 'Scouting' : 'Finding kills';
    this.status.className = 'badge tone-busy';
    this.status.dataset.status = 'running';
    this.pollTimer = window.setTimeout(() => void this.poll(), 0);
    this.drawTarget();
    revealInPanel(this.jobBox);
  }

  private async poll(): Promise<void> {
    const id = this.jobId;
    let job: DetectJobRecord;
    try {
      job = await api.detectJob(id);
    } catch (err) {
      if (id !== this.jobId) return;
      if (err instanceof ApiError && err.status === 404) {
        this.pollTimer = 0;
        this.jobBox.hidden = true;
        this.drawTarget();
        return;
      }
      this.notice.error(err, 'Lost touch with the detection: ');
      this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS * 3);
      return;
    }
    if (id !== this.jobId) return;
    const finished = job.status !== 'running';
    this.draw(job, finished);
    if (finished) {
      this.pollTimer = 0;
      this.drawTarget();
      await this.app.refreshLibrary();
    } else {
      this.pollTimer = window.setTimeout(() => void this.poll(), POLL_MS);
    }
  }

  private draw(job: DetectJobRecord, finished: boolean): void {
    const log = job.log ?? [];
    const scout = this.jobKind === 'scout';
    const label = !finished ? (scout ? 'Scouting' : 'Finding kills') : job.status === 'done' ? 'Done' : job.status === 'disabled' ? 'Pristine Auto is switched off' : 'Failed';
    this.status.textContent = label;
    this.status.className = `badge tone-${!finished ? 'busy' : job.status === 'done' ? 'good' : 'bad'}`;
    this.status.dataset.status = job.status;
    this.bar.value = finished ? 1 : scout ? scoutFraction(log) : detectionFraction(log);
    this.log.textContent = log.join('\n');
    this.log.scrollTop = this.log.scrollHeight;
    clear(this.scoutList);
    if (scout) {
      for (const c of scoutProgress(log).clips) {
        this.scoutList.append(
          h('li', { 'data-testid': 'scout-clip' }, `${c.name} — `,
            c.found === null ? `${c.percent}%` : `${c.found} candidate(s), ${c.held} held for review`),
        );
      }
    }
    if (!finished) return;
    const r = job.result;
    if (job.error) this.outcome.textContent = plainText(job.error);
    else if (r && 'count' in r) this.outcome.textContent = r.count ? `Found ${r.count} kill moment(s)${r.saved ? '' : ' (not saved)'}.` : 'No kill found in this clip; your own marks are kept.';
    else if (r && 'found' in r) this.outcome.textContent = `${r.message} ${r.found} candidate(s) found.`;
  }
}
