// The one client of the service's routes. Every refusal becomes an ApiError carrying the route's
// own "detail" text, so each panel can show it where the user acted.
import type {
  BeatGrid,
  ClipEntry,
  Candidate,
  ClipsResponse,
  DetectJobRecord,
  EditorState,
  JobRecord,
  MediaItem,
  MusicHit,
  ProjectSummary,
  SfxManifest,
  ShortJobRecord,
  SongPreview,
  StylesResponse,
} from './types';
import type { RenderRequest, SfxPreviewRequest } from './logic/request';
import type { ShortsRequest } from './logic/shorts';
import type { PlanRequest, PlanResult } from './logic/draft';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
  ) {
    super(detail);
    this.name = 'ApiError';
  }
}

// The readable reason of a failed answer: {"detail"}, the guard's {"error"}, or the plain text.
export function refusalText(status: number, body: string): string {
  const text = body.trim();
  if (text) {
    try {
      const parsed = JSON.parse(text) as unknown;
      if (parsed && typeof parsed === 'object') {
        const o = parsed as Record<string, unknown>;
        if (typeof o.detail === 'string' && o.detail) return o.detail;
        if (typeof o.error === 'string' && o.error) return o.error;
        if (Array.isArray(o.detail)) return JSON.stringify(o.detail);
      }
    } catch {
      // not JSON: the plain text is the reason
    }
    if (!text.startsWith('<')) return text.length > 300 ? text.slice(0, 300) + '…' : text;
  }
  if (status === 404) return 'not found (the service may be older than this page)';
  return `the service answered ${status}`;
}

// The message to show for anything thrown by a call.
export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.detail;
  if (err instanceof TypeError) return 'The service does not answer. Is Reelvane still running?';
  return err instanceof Error ? err.message : String(err);
}

async function call<T>(method: string, path: string, body?: unknown, keepalive = false): Promise<T> {
  const init: RequestInit = { method, headers: {}, keepalive };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  const res = await fetch(path, init);
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, refusalText(res.status, text));
  return (text ? JSON.parse(text) : {}) as T;
}

const get = <T>(path: string) => call<T>('GET', path);
const post = <T>(path: string, body: unknown = {}) => call<T>('POST', path, body);
const q = encodeURIComponent;

export interface UploadResult {
  ok: boolean;
  added: Array<{ kind: string; clip?: ClipEntry; media?: MediaItem }>;
  rejected: string[];
}

export const api = {
  health: () => get<{ status: string; pristine_auto: boolean }>('/health'),
  quit: () => post<{ ok: boolean }>('/api/quit'),

  clips: () => get<ClipsResponse>('/api/clips'),
  addPath: (path: string) =>
    post<{ ok: boolean; kind: string; clip?: ClipEntry; media?: MediaItem }>('/api/media/add', { path }),
  browse: () =>
    post<{ added: number; video_added: number; media_added: MediaItem[]; names: string[] }>(
      '/api/clips/browse',
    ),
  saveSegments: (cid: string, segments: unknown[]) =>
    post<{ ok: boolean }>(`/api/clips/${q(cid)}/segments`, { segments }),
  removeClip: (cid: string) => post<{ ok: boolean }>(`/api/clips/${q(cid)}/remove`),
  montagesFolder: () => post<{ ok: boolean; path: string }>('/api/montages/folder'),
  media: () => get<{ items: MediaItem[]; media_dir: string }>('/api/media'),

  styles: () => get<StylesResponse>('/api/styles'),
  beats: (song: string, style: string, songId: string) =>
    get<BeatGrid>(`/api/beats?song=${q(song)}&style=${q(style)}&song_id=${q(songId)}`),
  songPreview: (query: string, style: string, songId: string) =>
    get<SongPreview>(`/api/song/preview?query=${q(query)}&style=${q(style)}&song_id=${q(songId)}`),
  musicSearch: (text: string, limit = 12) =>
    get<{ query: string; provider: string; results: MusicHit[] }>(
      `/api/music/search?q=${q(text)}&limit=${limit}`,
    ),
  sfx: (style: string) => get<SfxManifest>(`/api/sfx?style=${q(style)}`),
  sfxChoice: (style: string, choice: Record<string, string>) =>
    post<{ ok: boolean; choice: Record<string, string> }>('/api/sfx/choice', { style, ...choice }),
  sfxFolder: () => post<{ ok: boolean; path: string }>('/api/sfx/folder'),
  sfxDelete: (filename: string) => post<{ ok: boolean; deleted: string }>('/api/sfx/delete', { filename }),
  sfxPreview: (body: SfxPreviewRequest) =>
    post<{ url: string; gain: number; style: string }>('/api/sfx/preview', body),

  projects: () => get<{ projects: ProjectSummary[]; current: string | null }>('/api/projects'),
  project: (id = '') =>
    get<{ id?: string; name?: string; data?: Partial<EditorState> }>(`/api/project?id=${q(id)}`),
  saveProject: (id: string, name: string, data: EditorState, keepalive = false) =>
    call<{ ok: boolean; id: string }>('POST', '/api/project', { id, name, data }, keepalive),
  newProject: (name: string) => post<{ ok: boolean; id: string; name: string }>('/api/projects/new', { name }),
  duplicateProject: (pid: string, name = '') =>
    post<{ ok: boolean; id: string; name: string }>(`/api/projects/${q(pid)}/duplicate`, name ? { name } : {}),
  renameProject: (pid: string, name: string) => post<{ ok: boolean }>(`/api/projects/${q(pid)}/rename`, { name }),
  deleteProject: (pid: string) =>
    post<{ ok: boolean; current: string | null }>(`/api/projects/${q(pid)}/delete`),
  openProject: (pid: string) => post<{ ok: boolean }>(`/api/projects/${q(pid)}/open`),

  render: (body: RenderRequest) => post<{ job: string }>('/api/render', body),
  job: (id: string) => get<JobRecord>(`/api/render/${q(id)}`),
  accept: (id: string) =>
    post<{ ok: boolean; decision: string; moments: number; message: string }>(`/api/render/${q(id)}/accept`),
  keepAvailable: (id: string) =>
    post<{ ok: boolean; decision: string; moments: number; message: string }>(
      `/api/render/${q(id)}/keep-available`,
    ),
  cancel: (id: string) => post<{ ok: boolean }>(`/api/render/${q(id)}/cancel`),

  short: (body: Extract<ShortsRequest, { kind: 'single' }>['body']) => post<{ job: string }>('/api/short', body),
  shortBatch: (body: Extract<ShortsRequest, { kind: 'batch' }>['body']) =>
    post<{ job: string; count: number }>('/api/short/batch', body),
  shortJob: (id: string) => get<ShortJobRecord>(`/api/render/${q(id)}`),

  findKills: (cid: string, game: string, finishPolicy: string) =>
    post<{ job: string }>(`/api/clips/${q(cid)}/autokills`, { game, finish_policy: finishPolicy }),
  scout: (ids: string[] | null, game: string, finishPolicy: string) =>
    post<{ job: string }>('/api/pristine/scout', { ...(ids ? { ids } : {}), game, finish_policy: finishPolicy }),
  plan: (body: PlanRequest) => post<PlanResult>('/api/pristine/plan', body),
  detectJob: (id: string) => get<DetectJobRecord>(`/api/render/${q(id)}`),
  review: (segmentId: string, action: 'confirm' | 'reject' | 'restore' | 'review', reason = '') =>
    post<{ ok: boolean; candidate: Partial<Candidate> }>('/api/candidates/review', {
      segment_id: segmentId,
      action,
      ...(reason ? { reason } : {}),
    }),
};

// Uploads one file through the import route with its own progress callback (fetch cannot report
// upload progress, XMLHttpRequest can).
export function uploadFile(file: File, onProgress: (fraction: number) => void): Promise<UploadResult> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/media/import');
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText) as UploadResult);
        } catch {
          reject(new ApiError(xhr.status, 'the service sent an unreadable answer'));
        }
      } else {
        reject(new ApiError(xhr.status, refusalText(xhr.status, xhr.responseText)));
      }
    };
    xhr.onerror = () => reject(new TypeError('network error'));
    const form = new FormData();
    form.append('files', file, file.name);
    xhr.send(form);
  });
}
