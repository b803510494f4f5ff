// Style and sound: the twelve styles with their descriptions and guidance; the song (from the
// style's list, a music search or an imported audio file) with a preview player; the style's sound
// effects with audition and the custom folder; sound design and its gain; a sound preview of the
// first kills.
import { api, errorText, uploadFile } from '../api';
import type { App } from '../app';
import { formatClock } from '../logic/numbers';
import { buildSfxPreviewRequest, sfxGain } from '../logic/request';
import { songFetchAdvice } from '../logic/songs';
import { debounce } from '../store';
import type { SfxItem, SfxManifest, StyleRecord } from '../types';
import { act, byId, clear, h, Notice } from '../ui';
import { displayFileName, displayName, isPlayInterruption, plainText, styleDescription } from '../logic/words';

const GUIDANCE: Array<[keyof StyleRecord, string]> = [
  ['built', 'Built for'],
  ['quality_target', 'Quality target'],
  ['intro', 'Intro'],
  ['outro', 'Outro'],
  ['sfx', 'Sound effects'],
  ['avoid', 'Avoid'],
];

export class StylePanel {
  private styleNotice = new Notice('style-notice');
  private songNotice = new Notice('song-notice');
  private sfxNotice = new Notice('sfx-notice');
  private styleGrid = h('div', { class: 'style-grid', 'data-testid': 'styles' });
  private styleInfo = h('div', { class: 'style-info' });
  private songNow = h('div', { class: 'song-now', 'data-testid': 'song-now' });
  private styleSongs = h('ul', { class: 'pick-list', 'data-testid': 'style-songs' });
  private searchResults = h('ul', { class: 'pick-list', 'data-testid': 'search-results' });
  private imported = h('ul', { class: 'pick-list', 'data-testid': 'imported-audio' });
  private songPlayer = h('audio', { controls: true, preload: 'none', class: 'player', 'data-testid': 'song-player' });
  private sfxBox = h('div', { class: 'sfx', 'data-testid': 'sfx' });
  private soundPreview = h('div', { class: 'sound-preview' });
  private soundToggle = h('input', { type: 'checkbox', id: 'sound-design' });
  private gain = h('input', { type: 'range', id: 'sfx-gain', min: 0, max: 2, step: 0.05 });
  private gainLabel = h('output', { for: 'sfx-gain' });
  private manifest: SfxManifest | null = null;
  // The note that the style's song cannot be fetched is said once per visit.
  private songUnavailableShown = false;
  private ownSongInput = h('input', { type: 'file', accept: 'audio/*,.mp3,.wav,.m4a,.ogg,.flac', hidden: true, id: 'own-song-file' });
  private loadSfx = debounce(() => this.fetchSfx(), 150);

  constructor(private app: App) {
    this.build();
    app.catalog.subscribe(() => this.drawStyles());
    app.media.subscribe(() => this.drawImported());
    app.editor.subscribe((s, prev) => {
      if (s.style !== prev.style) {
        this.drawStyles();
        this.loadSfx();
      }
      if (s.style !== prev.style || s.song !== prev.song || s.songLabel !== prev.songLabel) this.drawSong();
      if (s.sound_design !== prev.sound_design || s.sfx_gain !== prev.sfx_gain) this.drawSound();
    });
    app.beats.subscribe(() => {
      this.drawSong();
      this.noteUnavailableSong();
    });
  }

  start(): void {
    this.drawStyles();
    this.drawSong();
    this.drawSound();
    this.drawImported();
    void this.fetchSfx();
  }

  private get style(): StyleRecord | undefined {
    const key = this.app.editor.get().style.toUpperCase();
    return this.app.catalog.get()?.styles.find((s) => s.key === key);
  }

  private build(): void {
    const search = h('input', { type: 'search', placeholder: 'Search the music library', id: 'music-search', 'aria-label': 'Music search' });
    const searchButton = h('button', { id: 'music-search-button' }, 'Search');
    const runSearch = () =>
      act(searchButton, this.songNotice, async () => {
        clear(this.searchResults);
        this.songNotice.busy('Searching…');
        const res = await api.musicSearch(search.value.trim());
        this.songNotice.hide();
        if (!res.results.length) this.searchResults.append(h('li', { class: 'empty' }, 'Nothing found.'));
        for (const hit of res.results) {
          const label = hit.uploader ? `${hit.title} — ${hit.uploader}` : hit.title;
          this.searchResults.append(
            this.pick(label, hit.duration ? formatClock(hit.duration, 0) : '', () =>
              this.app.editor.update({ song: hit.title, song_id: hit.id, songLabel: label }),
            ),
          );
        }
      });
    searchButton.addEventListener('click', runSearch);
    search.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') void runSearch();
    });

    const preview = h('button', { id: 'song-preview' }, 'Preview song');
    preview.addEventListener('click', () =>
      act(preview, this.songNotice, async () => {
        const s = this.app.editor.get();
        this.songNotice.busy('Fetching the song (the first time can take a while)…');
        try {
          const res = await api.songPreview(s.song, s.style, s.song_id);
          this.songNotice.info(`${displayName(res.title)}${res.uploader ? ' — ' + res.uploader : ''} (${formatClock(res.duration, 0)})`);
          this.songPlayer.src = res.url;
          await this.songPlayer.play().catch(() => {});
        } catch (err) {
          const text = errorText(err);
          const advice = songFetchAdvice(text);
          throw new Error(advice ? `${plainText(text)} ${advice}` : plainText(text));
        }
      }),
    );
    const useDefault = h('button', { id: 'song-default' }, "Style's own song");
    const ownSong = h('button', { id: 'own-song' }, 'Use your own song…');
    ownSong.addEventListener('click', () => this.ownSongInput.click());
    this.ownSongInput.addEventListener('change', () => void this.importOwnSong());
    useDefault.addEventListener('click', () => this.app.editor.update({ song: '', song_id: '', songLabel: '' }));

    this.soundToggle.addEventListener('change', () => this.app.editor.update({ sound_design: this.soundToggle.checked }));
    this.gain.addEventListener('input', () => this.app.editor.update({ sfx_gain: Number(this.gain.value) }));

    const folder = h('button', { id: 'sfx-folder' }, 'Custom sounds folder');
    folder.addEventListener('click', () =>
      act(folder, this.sfxNotice, async () => {
        const res = await api.sfxFolder();
        this.sfxNotice.info(`Put your impact_*, whoosh_* and riser_* .wav or .mp3 files in ${res.path}, then reload the sounds.`, true);
      }),
    );
    const reload = h('button', {}, 'Reload sounds');
    reload.addEventListener('click', () => void this.fetchSfx());

    const previewSound = h('button', { class: 'primary', id: 'sound-preview' }, 'Preview sound');
    previewSound.addEventListener('click', () =>
      act(previewSound, this.sfxNotice, async () => {
        const body = buildSfxPreviewRequest(this.app.editor.get());
        if (!body.clips.length) throw new Error('Add at least one kill to the timeline first.');
        clear(this.soundPreview);
        this.sfxNotice.busy('Mixing the first kills with the song and effects (about 20 s)…');
        let res: { url: string; gain: number; style: string };
        try {
          res = await api.sfxPreview(body);
        } catch (err) {
          throw new Error(plainText(errorText(err)));
        }
        const song = this.app.editor.get();
        const which = song.song ? (song.songLabel || displayFileName(song.song)) : "the style's song";
        this.sfxNotice.info(`Sound preview with ${which}, effects at gain ${res.gain.toFixed(2)}.`, true);
        const player = h('video', { controls: true, src: res.url, class: 'player', 'data-testid': 'sound-preview-player' });
        this.soundPreview.append(player);
        await player.play().catch(() => {});
      }),
    );

    byId('style-panel').append(
      h('section', {},
        h('h3', {}, 'Style'),
        this.styleGrid,
        this.styleNotice.el,
        this.styleInfo),
      h('section', {},
        h('h3', {}, 'Song'),
        this.songNow,
        h('div', { class: 'row buttons' }, preview, useDefault, ownSong, this.ownSongInput),
        this.songPlayer,
        this.songNotice.el,
        h('h4', {}, "From the style's list"),
        this.styleSongs,
        h('h4', {}, 'Search'),
        h('div', { class: 'row' }, search, searchButton),
        this.searchResults,
        h('h4', {}, 'Imported audio'),
        this.imported),
      h('section', {},
        h('h3', {}, 'Sound design'),
        h('label', { class: 'switch' }, this.soundToggle, ' Sound effects on kills and cuts'),
        h('label', { class: 'range' }, 'Effects gain ', this.gain, this.gainLabel),
        this.sfxBox,
        h('div', { class: 'row buttons' }, folder, reload, previewSound),
        this.sfxNotice.el,
        this.soundPreview),
    );
  }

  private pick(label: string, meta: string, use: () => void, selected = false): HTMLElement {
    const button = h('button', { class: `pick${selected ? ' selected' : ''}` }, h('span', { class: 'pick-label' }, label), meta ? h('span', { class: 'pick-meta' }, meta) : null);
    button.addEventListener('click', use);
    return h('li', {}, button);
  }

  private drawStyles(): void {
    const catalog = this.app.catalog.get();
    if (!catalog) return;
    const current = this.app.editor.get().style.toUpperCase();
    clear(this.styleGrid);
    for (const s of catalog.styles) {
      const b = h('button', { class: `style${s.key === current ? ' selected' : ''}`, 'data-style': s.key, title: styleDescription(s.desc) }, s.label || s.key);
      b.addEventListener('click', () => {
        if (s.key !== this.app.editor.get().style) this.app.editor.update({ style: s.key });
      });
      this.styleGrid.append(b);
    }
    const style = this.style;
    clear(this.styleInfo);
    if (!style) return;
    const rows = GUIDANCE.filter(([k]) => typeof style[k] === 'string' && style[k]).map(([k, label]) =>
      h('div', { class: 'guide-row' }, h('dt', {}, label), h('dd', {}, String(style[k]))),
    );
    const pacing = style.pacing
      ? h('div', { class: 'guide-row' }, h('dt', {}, 'Pacing'), h('dd', {}, `${style.pacing.pre} beats before a kill, ${style.pacing.post} after; ${style.pacing.flow}`))
      : null;
    this.styleInfo.append(h('p', { class: 'style-desc' }, styleDescription(style.desc)), h('dl', {}, ...rows, pacing));
    clear(this.styleSongs);
    const song = this.app.editor.get().song;
    for (const q of style.songs ?? []) {
      this.styleSongs.append(this.pick(q, '', () => this.app.editor.update({ song: q, song_id: '', songLabel: q }), q === song));
    }
  }

  private drawSong(): void {
    const s = this.app.editor.get();
    const style = this.style;
    const beats = this.app.beats.get();
    const name = s.song ? displayName(s.songLabel || displayFileName(s.song)) : `style default: ${style?.song ?? '…'}`;
    const grid = beats.grid ? ` · ${beats.grid.tempo.toFixed(0)} BPM, drop at ${beats.grid.drop.toFixed(1)} s` : '';
    this.songNow.textContent = `Song: ${name}${grid}`;
    for (const li of this.styleSongs.querySelectorAll('button.pick')) {
      li.classList.toggle('selected', li.textContent === s.song);
    }
    this.drawImported();
  }

  private drawImported(): void {
    clear(this.imported);
    const audio = this.app.media.get().filter((m) => m.kind === 'audio');
    if (!audio.length) {
      this.imported.append(h('li', { class: 'empty' }, 'Paste the path of an audio file in the library box, or drop it on the page, to use your own song.'));
      return;
    }
    const song = this.app.editor.get().song;
    for (const m of audio) {
      const name = displayName(m.name);
      this.imported.append(this.pick(name, '', () => this.app.editor.update({ song: m.url, song_id: '', songLabel: name }), m.url === song));
    }
  }

  private drawSound(): void {
    const s = this.app.editor.get();
    this.soundToggle.checked = s.sound_design;
    this.gain.value = String(sfxGain(s));
    this.gain.disabled = !s.sound_design;
    this.gainLabel.textContent = s.sound_design ? sfxGain(s).toFixed(2) : 'off';
    this.sfxBox.classList.toggle('off', !s.sound_design);
  }

  private async fetchSfx(): Promise<void> {
    const style = this.app.editor.get().style;
    try {
      const manifest = await api.sfx(style);
      if (manifest.style !== style.toUpperCase()) return;
      this.manifest = manifest;
      this.drawSfx();
    } catch (err) {
      this.sfxNotice.error(err, 'Sound effects unavailable: ');
    }
  }

  private drawSfx(): void {
    const m = this.manifest;
    clear(this.sfxBox);
    if (!m) return;
    for (const [category, all] of Object.entries(m.categories)) {
      const chosen = m.choice[category] ?? '';
      // Entries whose sound is not installed are not offered; the chosen one stays visible with
      // the sound it really plays.
      const items = all.filter((i) => i.available !== false || i.id === chosen);
      const select = h('select', { 'aria-label': `${category} sound`, 'data-category': category });
      for (const item of items) {
        let label = item.label ?? item.id ?? '';
        if (item.builtin) label += ' · built-in';
        if (item.available === false) label += item.uses_label ? ` (not installed: plays ${item.uses_label})` : ' (not installed: silent)';
        const option = h('option', { value: item.id ?? '', 'data-builtin': item.builtin ? 'true' : null }, label);
        if (item.id === chosen) option.selected = true;
        select.append(option);
      }
      select.addEventListener('change', () =>
        act(null, this.sfxNotice, async () => {
          const res = await api.sfxChoice(m.style, { [category]: select.value });
          m.choice = res.choice;
          const item = items.find((i) => i.id === select.value);
          this.sfxNotice.info(`${category}: ${item?.label ?? select.value} saved for ${m.style}.`);
        }),
      );
      const audition = h('button', { class: 'small', title: 'Listen', 'data-testid': 'sfx-audition' }, '▶');
      const player = h('audio', { preload: 'none' });
      audition.addEventListener('click', () => {
        const item = items.find((i) => i.id === select.value);
        if (!item?.file || item.id === 'none') return this.sfxNotice.info('Nothing to play: no sound is chosen here.');
        player.src = `/sfx/${item.file.split('/').map(encodeURIComponent).join('/')}`;
        void player.play().catch((err) => {
          if (!isPlayInterruption(err)) this.sfxNotice.error(new Error('This sound cannot be played here.'));
        });
      });
      const remove = h('button', { class: 'small icon', title: 'Delete this custom sound', 'aria-label': 'Delete this custom sound' }, '×');
      const isCustom = (i: SfxItem | undefined) => !!i?.file && i.file.startsWith('custom/');
      const syncRemove = () => {
        remove.hidden = !isCustom(items.find((i) => i.id === select.value));
      };
      syncRemove();
      select.addEventListener('change', syncRemove);
      remove.addEventListener('click', () =>
        act(remove, this.sfxNotice, async () => {
          const item = items.find((i) => i.id === select.value);
          if (!item?.file || !isCustom(item)) return;
          const res = await api.sfxDelete(item.file.slice('custom/'.length));
          this.sfxNotice.info(`Deleted ${res.deleted}.`);
          await this.fetchSfx();
        }),
      );
      this.sfxBox.append(h('div', { class: 'sfx-row' }, h('span', { class: 'sfx-cat' }, category), select, audition, remove, player));
    }
    this.sfxBox.append(h('p', { class: 'hint' }, 'Built-in sounds are Reelvane\'s own; your own impact_*, whoosh_* and riser_* files go in the custom sounds folder.'));
  }

  // The style's (or a searched) song could not be fetched: say it once, plainly, with the way out.
  private noteUnavailableSong(): void {
    const beats = this.app.beats.get();
    const s = this.app.editor.get();
    if (beats.grid && this.songNotice.el.querySelector('[data-testid="use-own-song"]')) this.songNotice.hide();
    if (!beats.error || s.song.startsWith('/media/') || this.songUnavailableShown) return;
    this.songUnavailableShown = true;
    const use = h('button', { class: 'small primary', 'data-testid': 'use-own-song' }, 'Use your own song');
    use.addEventListener('click', () => this.ownSongInput.click());
    this.songNotice.info(
      `${s.song ? 'This song' : "The style's song"} could not be downloaded, so there is no beat grid yet (are you offline?). You can use a song of your own instead.`,
      true,
    );
    this.songNotice.el.append(' ', use);
  }

  private async importOwnSong(): Promise<void> {
    const file = this.ownSongInput.files?.[0];
    this.ownSongInput.value = '';
    if (!file) return;
    this.songNotice.busy(`Importing ${file.name}…`);
    try {
      const res = await uploadFile(file, () => {});
      const media = res.added.find((a) => a.media?.kind === 'audio')?.media;
      if (!media) throw new Error(`${file.name} is not an audio file Reelvane can use.`);
      await this.app.refreshMedia();
      this.app.editor.update({ song: media.url, song_id: '', songLabel: displayName(media.name) });
      this.songNotice.info(`Using your song ${displayName(media.name)}.`);
    } catch (err) {
      this.songNotice.error(new Error(plainText(errorText(err))), 'Could not import the song: ');
    }
  }

  showError(err: unknown): void {
    this.styleNotice.error(new Error(errorText(err)));
  }
}
