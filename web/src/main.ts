// The editor page: one module per panel, one API client. Start-up loads the catalogue, the
// library and the current project, then every panel draws from the shared stores.
import './styles.css';
import { api, errorText } from './api';
import { App } from './app';
import { DraftPanel } from './panels/draft';
import { InspectorPanel } from './panels/inspector';
import { KillsPanel } from './panels/kills';
import { LayerTrackPanel } from './panels/layers';
import { LibraryPanel } from './panels/library';
import { OutroPanel } from './panels/outro';
import { ProjectsPanel } from './panels/projects';
import { RenderPanel } from './panels/render';
import { ShortsPanel } from './panels/shorts';
import { StylePanel } from './panels/style';
import { TitlesPanel } from './panels/titles';
import { TimelinePanel } from './panels/timeline';
import { ViewerPanel } from './panels/viewer';
import { byId, confirmDialog, h, showAlert } from './ui';

function installTabs(): void {
  const tabs = document.querySelectorAll<HTMLButtonElement>('[data-tab]');
  for (const tab of tabs) {
    tab.addEventListener('click', () => {
      for (const t of tabs) {
        const on = t === tab;
        t.classList.toggle('active', on);
        t.setAttribute('aria-selected', String(on));
        byId(t.dataset.tab as string).hidden = !on;
      }
    });
  }
}

function installQuit(): void {
  const quit = byId<HTMLButtonElement>('quit');
  quit.addEventListener('click', async () => {
    const ok = await confirmDialog('Quit Reelvane?', 'The service stops; a render that is still running is abandoned.', 'Quit', true);
    if (!ok) return;
    try {
      await api.quit();
      document.body.append(
        h('div', { class: 'backdrop' }, h('div', { class: 'dialog' }, h('h3', {}, 'Reelvane has stopped'), h('p', {}, 'You can close this tab. Start Reelvane again to keep editing.'))),
      );
    } catch (err) {
      showFatal(`Could not quit: ${errorText(err)}`);
    }
  });
}

const showFatal = showAlert;

async function main(): Promise<void> {
  installTabs();
  installQuit();
  const app = new App();
  const projects = new ProjectsPanel(app);
  new LibraryPanel(app);
  new ViewerPanel(app);
  const timeline = new TimelinePanel(app);
  const style = new StylePanel(app);
  const render = new RenderPanel(app);
  const shorts = new ShortsPanel(app);
  const kills = new KillsPanel(app);
  const draft = new DraftPanel(app);
  const titles = new TitlesPanel(app);
  const outro = new OutroPanel(app);
  new LayerTrackPanel(app);
  new InspectorPanel(app);

  const results = await Promise.allSettled([
    api.styles().then((c) => app.catalog.set(c)),
    app.refreshLibrary(),
    app.refreshMedia(),
    projects.load(),
  ]);
  const [catalog, , media, project] = results;
  if (catalog.status === 'rejected') style.showError(catalog.reason);
  if (media.status === 'rejected') showFatal(`Imported media could not be listed: ${errorText(media.reason)}`);
  if (project.status === 'rejected') showFatal(`The current project could not be opened: ${errorText(project.reason)}`);
  timeline.start();
  style.start();
  render.start();
  shorts.start();
  kills.start();
  draft.start();
  titles.start();
  outro.start();
  document.body.classList.add('ready');
}

window.addEventListener('unhandledrejection', (e) => showFatal(`Unexpected failure: ${errorText(e.reason)}`));
void main().catch((err) => showFatal(`The editor could not start: ${errorText(err)}`));
