// Library: every clip with a thumbnail, name, duration, its kill moments and workflow status, the
// inventory counts; adding clips by path, chooser or dragged files (with per-file upload
// progress); removing a clip; the clip and montage folders.
import { api, uploadFile } from '../api';
import type { App } from '../app';
import { formatClock, formatLength } from '../logic/numbers';
import { inventoryCounts, statusClass } from '../logic/status';
import type { ClipEntry } from '../types';
import { act, byId, clear, confirmDialog, h, Notice } from '../ui';
import { displayName, plainText } from '../logic/words';

const REFRESH_MS = 20000;

// True when `file` lies inside `folder` (both absolute paths as the service writes them).
export function insideFolder(file: string, folder: string): boolean {
  if (!file || !folder) return false;
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  const base = folder.endsWith(sep) ? folder : folder + sep;
  return file.startsWith(base);
}

// A stable text of what a row shows, so unchanged rows are left alone on every reload.
function rowSignature(c: ClipEntry): string {
  const moments = (c.candidates ?? []).map((m) => `${m.segment_id}|${m.status}`).join(',');
  return [c.name, c.duration, c.workflow_status, c.path, moments].join('¦');
}

function thumbTime(c: ClipEntry): number {
  const firstKill = (c.candidates ?? []).find((m) => m.kill !== null)?.kill;
  if (firstKill !== undefined && firstKill !== null) return Math.max(0, firstKill - 0.3);
  return c.duration > 2 ? 1 : 0;
}

export class LibraryPanel {
  private notice = new Notice('library-notice');
  private list = byId('clip-list');
  private rows = new Map<string, { el: HTMLElement; sig: string }>();
  private filter = '';
  private statusFilter = '';
  private thumbs: IntersectionObserver;
  private uploads = h('div', { class: 'uploads', 'data-testid': 'uploads' });

  constructor(private app: App) {
    this.thumbs = new IntersectionObserver((entries) => this.showThumbs(entries), {
      root: this.list,
      rootMargin: '200px 0px',
    });
    this.build();
    app.library.subscribe(() => this.draw());
    app.selectedClip.subscribe((id, previous) => {
      if (previous) this.rows.get(previous)?.el.classList.remove('selected');
      if (id) this.rows.get(id)?.el.classList.add('selected');
    });
    app.libraryError = (err) => this.notice.error(err, 'Could not load the clip library: ');
    window.setInterval(() => {
      if (document.visibilityState === 'visible') void app.refreshLibrary();
    }, REFRESH_MS);
  }

  private build(): void {
    const pathInput = h('input', {
      type: 'text',
      id: 'add-path',
      placeholder: 'Paste a clip or audio file path…',
      'aria-label': 'File path to add',
    });
    const addButton = h('button', { class: 'primary', id: 'add-path-button' }, 'Add');
    const add = () =>
      act(addButton, this.notice, async () => {
        const path = pathInput.value.trim();
        if (!path) {
          this.notice.info('Paste the full path of a video, audio or picture file first.');
          return;
        }
        const res = await api.addPath(path);
        pathInput.value = '';
        if (res.clip) {
          const known = !!this.app.clip(res.clip.id);
          this.notice.info(known ? `${displayName(res.clip.name)} is already in the library.` : `Added clip ${displayName(res.clip.name)}.`);
          await this.app.refreshLibrary();
          this.app.selectedClip.set(res.clip.id);
        } else if (res.media) {
          this.notice.info(
            res.media.kind === 'audio'
              ? `Imported audio ${displayName(res.media.name)}: pick it as the song under Style & sound.`
              : `Imported picture ${displayName(res.media.name)}.`,
          );
          await this.app.refreshMedia();
        }
      });
    addButton.addEventListener('click', add);
    pathInput.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') void add();
    });

    const browse = h('button', { id: 'browse-button', title: 'Open the system file chooser' }, 'Add clips…');
    browse.addEventListener('click', () =>
      act(browse, this.notice, async () => {
        this.notice.busy('Waiting for the file chooser…');
        const res = await api.browse();
        if (res.added === 0) this.notice.info('Nothing was added.');
        else this.notice.info(`Added ${res.names.join(', ')}.`);
        await Promise.all([this.app.refreshLibrary(), this.app.refreshMedia()]);
      }),
    );
    const montages = h('button', { id: 'montages-folder' }, 'Montages folder');
    montages.addEventListener('click', () =>
      act(montages, this.notice, async () => {
        const res = await api.montagesFolder();
        this.notice.info(`Montages folder: ${res.path}`, true);
      }),
    );
    const clipsFolder = h('button', { id: 'clips-folder', title: 'Show and copy the clip folder path' }, 'Clip folder');
    clipsFolder.addEventListener('click', async () => {
      const dir = this.app.library.get()?.clips_dir ?? '';
      if (!dir) return this.notice.info('The clip library has not loaded yet.');
      try {
        await navigator.clipboard.writeText(dir);
        this.notice.info(`Clip folder (path copied): ${dir}. Clips you drop there appear here.`, true);
      } catch {
        this.notice.info(`Clip folder: ${dir}. Clips you drop there appear here.`, true);
      }
    });

    const search = h('input', { type: 'search', placeholder: 'Filter by name', 'aria-label': 'Filter clips' });
    search.addEventListener('input', () => {
      this.filter = search.value.trim().toLowerCase();
      this.applyFilter();
    });

    const head = byId('library-head');
    head.append(
      h('div', { class: 'row' }, pathInput, addButton),
      h('div', { class: 'row buttons' }, browse, clipsFolder, montages),
      this.notice.el,
      this.uploads,
      h('div', { class: 'counts', id: 'inventory-counts' }),
      search,
    );
    this.installDrop();
  }

  private installDrop(): void {
    const overlay = byId('drop-overlay');
    let depth = 0;
    const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
    document.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      depth += 1;
      overlay.hidden = false;
    });
    document.addEventListener('dragleave', (e) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) overlay.hidden = true;
    });
    document.addEventListener('dragover', (e) => {
      if (hasFiles(e)) e.preventDefault();
    });
    document.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      overlay.hidden = true;
      void this.upload(Array.from(e.dataTransfer?.files ?? []));
    });
  }

  // Files this page already sent, by name and size: the same file dropped again is not imported
  // a second time.
  private sent = new Set<string>();

  // One upload per file, each with its own bar; one bad file never stops the others.
  async upload(files: File[]): Promise<void> {
    if (!files.length) return;
    const fresh: File[] = [];
    const repeated: string[] = [];
    for (const file of files) {
      const key = `${file.name}\u0000${file.size}`;
      if (this.sent.has(key)) repeated.push(file.name);
      else {
        this.sent.add(key);
        fresh.push(file);
      }
    }
    if (repeated.length) this.notice.info(`Already imported, not added again: ${repeated.join(', ')}.`);
    const before = new Set((this.app.library.get()?.clips ?? []).map((c) => c.id));
    const jobs = fresh.map(async (file) => {
      const bar = h('progress', { max: 1, value: 0 });
      const label = h('span', { class: 'upload-state' }, 'uploading');
      const row = h('div', { class: 'upload', 'data-testid': 'upload-row' }, h('span', { class: 'upload-name' }, file.name), bar, label);
      this.uploads.append(row);
      try {
        const res = await uploadFile(file, (f) => {
          bar.value = f;
        });
        bar.value = 1;
        if (res.rejected.length) {
          row.classList.add('failed');
          label.textContent = 'not a video, audio or picture file';
          this.sent.delete(`${file.name}\u0000${file.size}`);
        } else {
          const clip = res.added.find((a) => a.clip)?.clip;
          label.textContent = clip && before.has(clip.id) ? 'already in the library' : 'added';
          window.setTimeout(() => row.remove(), 4000);
        }
      } catch (err) {
        row.classList.add('failed');
        label.textContent = plainText(err instanceof Error ? err.message : String(err));
        this.sent.delete(`${file.name}\u0000${file.size}`);
      }
    });
    await Promise.all(jobs);
    await Promise.all([this.app.refreshLibrary(), this.app.refreshMedia().catch(() => {})]);
  }

  private draw(): void {
    const data = this.app.library.get();
    if (!data) return;
    const counts = byId('inventory-counts');
    clear(counts);
    for (const { status, count } of inventoryCounts(data.inventory?.counts)) {
      const chip = h(
        'button',
        {
          class: `count ${statusClass(status)}${this.statusFilter === status ? ' active' : ''}`,
          'data-status': status,
          title: `Show only ${status} clips`,
        },
        h('b', {}, String(count)),
        ' ',
        status,
      );
      chip.addEventListener('click', () => {
        this.statusFilter = this.statusFilter === status ? '' : status;
        this.draw();
      });
      counts.append(chip);
    }

    const seen = new Set<string>();
    let previous: HTMLElement | null = null;
    for (const clip of data.clips) {
      seen.add(clip.id);
      const sig = rowSignature(clip);
      let row = this.rows.get(clip.id);
      if (!row || row.sig !== sig) {
        const el = this.makeRow(clip, data.clips_dir);
        if (row) {
          this.thumbs.unobserve(row.el.querySelector('img') as Element);
          row.el.replaceWith(el);
        }
        row = { el, sig };
        this.rows.set(clip.id, row);
      }
      // Keep the service's order without touching rows already in place.
      const expected: ChildNode | null = previous ? previous.nextSibling : this.list.firstChild;
      if (expected !== row.el) this.list.insertBefore(row.el, expected);
      previous = row.el;
    }
    for (const [id, row] of this.rows) {
      if (!seen.has(id)) {
        row.el.remove();
        this.rows.delete(id);
      }
    }
    if (!data.clips.length && !this.list.querySelector('.empty')) {
      this.list.append(
        h('li', { class: 'empty' }, 'No clips yet. Paste a path above, choose files, or drop them anywhere on the page.'),
      );
    } else if (data.clips.length) {
      this.list.querySelector('.empty')?.remove();
    }
    const selected = this.app.selectedClip.get();
    if (selected) this.rows.get(selected)?.el.classList.add('selected');
    this.applyFilter();
  }

  private applyFilter(): void {
    const data = this.app.library.get();
    if (!data) return;
    for (const clip of data.clips) {
      const row = this.rows.get(clip.id);
      if (!row) continue;
      const byName = !this.filter || displayName(clip.name).toLowerCase().includes(this.filter);
      const byStatus = !this.statusFilter || clip.workflow_status === this.statusFilter;
      row.el.hidden = !(byName && byStatus);
    }
  }

  private makeRow(clip: ClipEntry, clipsDir: string): HTMLElement {
    const img = h('img', { alt: '', width: 96, height: 54, 'data-src': `/thumb/${encodeURIComponent(clip.id)}?t=${thumbTime(clip).toFixed(2)}` });
    const moments = h('div', { class: 'moments' });
    for (const m of clip.candidates ?? []) {
      if (m.kill === null) continue;
      moments.append(
        h('span', { class: `moment ${statusClass(m.status)}`, title: `${m.status}: ${m.reason}`, 'data-segment': m.segment_id }, `${formatClock(m.kill, 2)}`),
      );
    }
    const remove = h('button', { class: 'icon remove', title: `Remove ${displayName(clip.name)}`, 'aria-label': `Remove ${displayName(clip.name)}` }, '×');
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      void this.remove(clip, clipsDir);
    });
    const row = h(
      'li',
      { class: 'clip', 'data-clip': clip.id, tabindex: 0, title: clip.path },
      h('div', { class: 'thumb' }, img),
      h(
        'div',
        { class: 'clip-info' },
        h('div', { class: 'clip-name' }, displayName(clip.name)),
        h(
          'div',
          { class: 'clip-meta' },
          h('span', {}, clip.duration > 0 ? formatLength(clip.duration) : 'length unknown'),
          h('span', { class: `badge ${statusClass(clip.workflow_status)}`, 'data-testid': 'clip-status' }, clip.workflow_status),
        ),
        moments,
      ),
      remove,
    );
    row.addEventListener('click', () => this.app.selectedClip.set(clip.id));
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') this.app.selectedClip.set(clip.id);
    });
    this.thumbs.observe(img);
    return row;
  }

  private showThumbs(entries: IntersectionObserverEntry[]): void {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const img = e.target as HTMLImageElement;
      const src = img.dataset.src;
      if (src && !img.getAttribute('src')) img.src = src;
      this.thumbs.unobserve(img);
    }
  }

  private async remove(clip: ClipEntry, clipsDir: string): Promise<void> {
    const deletes = insideFolder(clip.path, clipsDir);
    const inTray = this.app.editor.get().tray.filter((t) => t.id === clip.id).length;
    const trayNote = inTray ? ` Its ${inTray} timeline item(s) are removed too.` : '';
    const ok = await confirmDialog(
      deletes ? 'Remove and delete the file?' : 'Remove from the library?',
      deletes
        ? `${displayName(clip.name)} lies in the clip folder, so removing it DELETES the file from disk: ${clip.path}. Its marks and history go with it.${trayNote}`
        : `${displayName(clip.name)} is removed from the library with its marks and history. The file stays where it is: ${clip.path}.${trayNote}`,
      deletes ? 'Delete file' : 'Remove',
      deletes,
    );
    if (!ok) return;
    try {
      await api.removeClip(clip.id);
      if (inTray) {
        const state = this.app.editor.get();
        this.app.editor.update({ tray: state.tray.filter((t) => t.id !== clip.id) });
      }
      if (this.app.selectedClip.get() === clip.id) this.app.selectedClip.set(null);
      this.notice.info(deletes ? `Deleted ${displayName(clip.name)}.` : `Removed ${displayName(clip.name)}; the file is untouched.`);
      await this.app.refreshLibrary();
    } catch (err) {
      this.notice.error(err, `Could not remove ${displayName(clip.name)}: `);
    }
  }
}
