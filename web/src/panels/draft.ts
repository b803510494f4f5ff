// Pristine Auto: a conservative montage draft from confirmed, unused kill moments, either shaped
// from the pieces already on the timeline or picked from every saved candidate. The draft shows
// each piece with its role and beat pacing and every moment left out with the reason; one step
// puts it onto the timeline, where it is edited like any other.
import { api, ApiError } from '../api';
import { newUid, type App } from '../app';
import { buildPlanRequest, DRAFT_MODES, DRAFT_STYLES, draftToTray, pacingText, type PlanEntry, type PlanResult } from '../logic/draft';
import { formatClock, isNumber } from '../logic/numbers';
import { statusClass } from '../logic/status';
import { act, byId, clear, h, Notice, revealInPanel } from '../ui';

export class DraftPanel {
  private notice = new Notice('draft-notice');
  private mode = h('select', { id: 'draft-mode', 'aria-label': 'Draft from' });
  private style = h('select', { id: 'draft-style', 'aria-label': 'Draft style' });
  private includeUsed = h('input', { type: 'checkbox', id: 'draft-include-used' });
  private maxClips = h('input', { type: 'number', id: 'draft-max', min: 1, max: 99, value: 24, 'aria-label': 'Most kill moments' });
  private buildButton = h('button', { class: 'primary', id: 'draft-build' }, 'Build draft');
  private applyButton = h('button', { id: 'draft-apply', hidden: true }, 'Put onto the timeline');
  private blocker = h('p', { class: 'hint', 'data-testid': 'draft-blocker' });
  private result = h('div', { class: 'draft', 'data-testid': 'draft' });
  private plan: PlanResult | null = null;

  constructor(private app: App) {
    this.build();
    app.editor.subscribe((s, prev) => {
      if (s.tray !== prev.tray) this.drawBlocker();
    });
    app.project.subscribe((p, prev) => {
      if (p.id !== prev.id) this.show(null);
    });
  }

  start(): void {
    this.drawBlocker();
  }

  private build(): void {
    for (const m of DRAFT_MODES) this.mode.append(h('option', { value: m.value }, m.label));
    for (const s of DRAFT_STYLES) this.style.append(h('option', { value: s }, s === 'PRISTINE' ? 'Pristine' : 'Pristine Hype'));
    this.mode.addEventListener('change', () => this.drawBlocker());
    this.buildButton.addEventListener('click', () => void act(this.buildButton, this.notice, () => this.buildDraft()));
    this.applyButton.addEventListener('click', () => this.apply());
    byId('draft-panel').append(
      h('section', {},
        h('h3', {}, 'Pristine Auto draft'),
        h('p', { class: 'hint' }, 'Uses only confirmed, unused kill moments. From the timeline keeps your order, in and out points and context pieces; from all candidates orders the strongest into an arc and fits each to the beat.'),
        h('label', { class: 'field' }, h('span', {}, 'Draft from'), this.mode),
        h('label', { class: 'field' }, h('span', {}, 'Style'), this.style),
        h('label', { class: 'field' }, h('span', {}, 'Most kills'), this.maxClips),
        h('label', { class: 'switch' }, this.includeUsed, ' Also use moments already used in an accepted montage'),
        h('div', { class: 'row buttons' }, this.buildButton, this.applyButton),
        this.blocker,
        this.notice.el),
      this.result,
    );
  }

  private drawBlocker(): void {
    const empty = this.mode.value === 'selected' && !this.app.editor.get().tray.length;
    this.blocker.textContent = empty ? 'Put likely highlights on the timeline first, or draft from all candidates.' : '';
    this.buildButton.disabled = empty;
  }

  private async buildDraft(): Promise<void> {
    const state = this.app.editor.get();
    const style = this.style.value;
    const beats = this.app.beats.get().grid;
    // The loaded grid is the song the draft will be cut to when the user chose the song, or when
    // the style's own song is used and the editor already has the draft's style.
    const ownSong = !!(state.song.trim() || state.song_id.trim());
    const bdur = beats && (ownSong || state.style === style) ? beats.bdur : null;
    const body = buildPlanRequest(this.mode.value as 'selected' | 'scout', style, state.tray, {
      includeUsed: this.includeUsed.checked,
      maxClips: Number(this.maxClips.value),
      beatDuration: bdur,
    });
    this.show(null);
    this.notice.busy('Drafting…');
    try {
      this.show(await api.plan(body));
      this.notice.hide();
    } catch (err) {
      // 409: nothing cleared the bar. The message says where to go next.
      if (err instanceof ApiError && err.status === 409) this.notice.info(err.detail, true);
      else throw err;
    }
  }

  private show(plan: PlanResult | null): void {
    this.plan = plan;
    this.applyButton.hidden = !plan || !plan.clips.length;
    clear(this.result);
    if (!plan) return;
    const s = plan.summary;
    this.result.append(
      h('p', { class: 'draft-summary', 'data-testid': 'draft-summary' },
        `${plan.style}: ${s.kill_anchors} kill(s)`, s.preserved_context ? `, ${s.preserved_context} context piece(s)` : '',
        `; ${plan.excluded.length} moment(s) left out for review.`),
      h('p', { class: 'hint', 'data-testid': 'draft-promise' }, s.promise),
      h('h4', {}, 'Drafted'),
      h('ol', { class: 'draft-list', 'data-testid': 'draft-clips' }, ...plan.clips.map((c) => this.clipRow(c))),
    );
    const out = [...plan.excluded, ...(plan.left_out ?? [])];
    this.result.append(
      h('h4', {}, 'Left out'),
      out.length
        ? h('ul', { class: 'draft-list', 'data-testid': 'draft-excluded' }, ...out.map((c) => this.excludedRow(c)))
        : h('p', { class: 'hint', 'data-testid': 'draft-excluded' }, 'Nothing: every moment made it in.'),
    );
    revealInPanel(this.result);
  }

  private clipRow(c: PlanEntry): HTMLElement {
    const hasKill = isNumber(c.kill);
    const role = c.role || (hasKill ? 'drive' : 'context');
    return h('li', { class: 'draft-item', 'data-testid': 'draft-clip', 'data-role': role },
      h('span', { class: `badge role role-${role}` }, role),
      h('span', { class: 'draft-name' }, c.name || c.clip_id || c.id || 'clip'),
      h('span', { class: 'hint' }, ` ${formatClock(c.start ?? 0, 2)}–${formatClock(c.end ?? 0, 2)}`),
      hasKill ? h('span', {}, ` kill ${formatClock(c.kill as number, 2)}`) : null,
      hasKill && c.kind ? h('span', { class: 'badge kind' }, c.kind) : null,
      h('span', { class: 'pacing', 'data-testid': 'draft-pacing' }, pacingText(c.pacing, hasKill)));
  }

  private excludedRow(c: PlanEntry): HTMLElement {
    const at = isNumber(c.kill) ? c.kill : c.start;
    return h('li', { class: 'draft-item', 'data-testid': 'draft-excluded-item', 'data-status': c.status ?? '' },
      h('span', { class: 'draft-name' }, c.name || c.clip_id || c.id || 'clip'),
      isNumber(at) ? h('span', { class: 'hint' }, ` ${formatClock(at, 2)}`) : null,
      c.status ? h('span', { class: `badge ${statusClass(c.status)}` }, c.status) : null,
      h('div', { class: 'hint', 'data-testid': 'draft-reason' }, c.reason ?? ''));
  }

  // One step, one undo: the timeline and the style become the draft's.
  private apply(): void {
    const plan = this.plan;
    if (!plan) return;
    const tray = draftToTray(plan.clips, newUid, (id) => this.app.clip(id)?.name);
    if (!tray.length) {
      this.notice.info('The draft holds no piece that can go on the timeline.');
      return;
    }
    const before = this.app.editor.get();
    const was = { tray: before.tray, style: before.style };
    const now = { tray, style: plan.style || before.style };
    this.app.editor.update(now);
    this.app.history.push({
      label: 'Put the Pristine draft onto the timeline',
      undo: () => this.app.editor.update(was),
      redo: () => this.app.editor.update(now),
    });
    this.notice.info(`The draft is on the timeline: ${tray.length} piece(s) in the ${plan.style} style. Edit it there; Ctrl+Z takes it back.`, true);
  }
}
