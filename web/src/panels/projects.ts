// Projects: the editor state autosaves to the current project; the project browser lists projects
// with a preview frame, length and clip count, and creates, duplicates, renames, deletes and
// opens them.
import { api, errorText } from '../api';
import { App } from '../app';
import { formatLength } from '../logic/numbers';
import { localTime, plural } from '../logic/words';
import { debounce } from '../store';
import type { ProjectSummary } from '../types';
import { act, byId, clear, confirmDialog, h, hideAlert, Notice, promptDialog, showAlert } from '../ui';

const SAVE_MS = 700;

export class ProjectsPanel {
  private notice = new Notice('projects-notice');
  private saveState = byId('save-state');
  private nameButton = byId<HTMLButtonElement>('project-name');
  private loading = false;
  private failed = false;
  private save = debounce(() => this.saveNow(), SAVE_MS);
  private modal: HTMLElement | null = null;
  private list = h('ul', { class: 'project-list', 'data-testid': 'project-list' });

  constructor(private app: App) {
    app.editor.subscribe(() => {
      if (this.loading) return;
      this.saveState.textContent = 'Unsaved changes';
      this.saveState.className = 'save-state pending';
      this.save();
    });
    app.project.subscribe((p) => {
      this.nameButton.textContent = p.name || 'Untitled';
      document.title = `${p.name || 'Untitled'} · Reelvane`;
    });
    this.nameButton.addEventListener('click', () => void this.openBrowser());
    byId('projects-button').addEventListener('click', () => void this.openBrowser());
    // A reload or a closed tab must not lose the last edits: the save goes out as a keep-alive
    // request that outlives the page.
    window.addEventListener('pagehide', () => {
      if (!this.save.pending()) return;
      const p = this.app.project.get();
      void api.saveProject(p.id, p.name, this.app.editor.get(), true).catch(() => {});
    });
  }

  // Loads a project (the current one when `id` is empty) into the editor.
  async load(id = ''): Promise<void> {
    await this.save.flush();
    const res = await api.project(id);
    this.loading = true;
    try {
      this.app.project.set({ id: res.id ?? '', name: res.name ?? 'Untitled' });
      this.app.editor.set(App.normalise(res.data));
      // Undo steps belong to the project they were made in.
      this.app.history.clear();
    } finally {
      this.loading = false;
    }
    this.saveState.textContent = 'Saved';
    this.saveState.className = 'save-state saved';
  }

  private async saveNow(): Promise<void> {
    const p = this.app.project.get();
    this.saveState.textContent = 'Saving…';
    try {
      const res = await api.saveProject(p.id, p.name, this.app.editor.get());
      if (!p.id) this.app.project.set({ ...p, id: res.id });
      if (this.failed) hideAlert();
      this.failed = false;
      if (!this.save.pending()) {
        this.saveState.textContent = 'Saved';
        this.saveState.className = 'save-state saved';
      }
    } catch (err) {
      this.failed = true;
      this.saveState.textContent = 'Not saved';
      this.saveState.className = 'save-state failed';
      showAlert(`The project could not be saved: ${errorText(err)}. Your changes stay in this page; the next change tries again.`);
    }
  }

  async openBrowser(): Promise<void> {
    if (this.modal) return;
    await this.save.flush();
    const close = h('button', { class: 'icon', 'aria-label': 'Close', title: 'Close (Esc)' }, '×');
    const newName = h('input', { type: 'text', placeholder: 'New project name', 'aria-label': 'New project name', id: 'new-project-name' });
    const create = h('button', { class: 'primary', id: 'new-project' }, 'New project');
    create.addEventListener('click', () =>
      act(create, this.notice, async () => {
        const res = await api.newProject(newName.value.trim());
        await this.load(res.id);
        this.closeBrowser();
      }),
    );
    const box = h(
      'div',
      { class: 'dialog wide', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Projects', 'data-testid': 'projects' },
      h('div', { class: 'panel-head' }, h('h2', {}, 'Projects'), h('span', { class: 'grow' }), close),
      h('div', { class: 'row' }, newName, create),
      this.notice.el,
      this.list,
    );
    const backdrop = h('div', { class: 'backdrop' }, box);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !document.querySelector('.dialog-backdrop')) this.closeBrowser();
    };
    close.addEventListener('click', () => this.closeBrowser());
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop) this.closeBrowser();
    });
    document.addEventListener('keydown', onKey);
    this.modal = backdrop;
    backdrop.dataset.cleanup = '1';
    (backdrop as HTMLElement & { cleanup?: () => void }).cleanup = () => document.removeEventListener('keydown', onKey);
    document.body.append(backdrop);
    await this.refresh();
  }

  private closeBrowser(): void {
    if (!this.modal) return;
    (this.modal as HTMLElement & { cleanup?: () => void }).cleanup?.();
    this.modal.remove();
    this.modal = null;
    this.notice.hide();
  }

  private async refresh(): Promise<void> {
    try {
      const res = await api.projects();
      this.draw(res.projects, res.current);
    } catch (err) {
      this.notice.error(err, 'Projects could not be listed: ');
    }
  }

  private draw(projects: ProjectSummary[], current: string | null): void {
    clear(this.list);
    for (const p of projects) {
      const preview = p.preview_clip
        ? h('img', { src: `/thumb/${encodeURIComponent(p.preview_clip)}?t=${p.preview_time}`, alt: '', loading: 'lazy' })
        : h('div', { class: 'no-preview' }, 'empty');
      const button = (label: string, fn: (b: HTMLButtonElement) => Promise<void>, cls = 'small') => {
        const b = h('button', { class: cls }, label);
        b.addEventListener('click', () => act(b, this.notice, () => fn(b)));
        return b;
      };
      const open = button('Open', async () => {
        await api.openProject(p.id);
        await this.load(p.id);
        this.closeBrowser();
      }, 'small primary');
      const duplicate = button('Duplicate', async () => {
        const res = await api.duplicateProject(p.id);
        await this.load(res.id);
        // The copy starts without the original's render: its result and decision belong to the
        // original project.
        if (this.app.editor.get().renderJob) this.app.editor.update({ renderJob: '' });
        await this.refresh();
      });
      const rename = button('Rename', async () => {
        const name = await promptDialog('Rename project', 'The new name:', p.name, 'Rename');
        if (name === null) return;
        await api.renameProject(p.id, name);
        if (p.id === this.app.project.get().id) this.app.project.update({ name: name.trim() || 'Untitled' });
        await this.refresh();
      });
      const remove = button('Delete', async () => {
        const ok = await confirmDialog('Delete project?', `${p.name} is deleted. Its clips and rendered montages stay.`, 'Delete', true);
        if (!ok) return;
        const res = await api.deleteProject(p.id);
        if (p.id === this.app.project.get().id) await this.load(res.current ?? '');
        await this.refresh();
      }, 'small danger');
      this.list.append(
        h(
          'li',
          { class: `project${p.id === current ? ' current' : ''}`, 'data-project': p.id, 'data-testid': 'project' },
          h('div', { class: 'thumb' }, preview),
          h(
            'div',
            { class: 'project-info' },
            h('div', { class: 'project-name' }, p.name, p.id === current ? h('span', { class: 'badge' }, 'open') : null),
            h('div', { class: 'project-meta' }, `${plural(p.clips, 'timeline item')} · ${formatLength(p.duration)} · ${p.style}${p.updated ? ' · saved ' + localTime(p.updated) : ''}`),
          ),
          h('div', { class: 'project-buttons' }, open, duplicate, rename, remove),
        ),
      );
    }
  }
}
