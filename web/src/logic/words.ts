// What the user reads: their own file names instead of storage names, and one plain sentence
// instead of a tool's technical failure text (the full text stays in the log and the job record).

// Imported copies are stored as "{10 hex}_{original name}" so two files of one name never
// collide; the user knows the file by its original name.
const STORAGE_PREFIX = /^[0-9a-f]{10}_(?=.)/;

export function displayName(name: string): string {
  return name.replace(STORAGE_PREFIX, '');
}

// The file name of a "/media/..." address or a path, shown as the user named it.
export function displayFileName(pathOrUrl: string): string {
  const last = pathOrUrl.split(/[\\/]/).pop() ?? pathOrUrl;
  let decoded = last;
  try {
    decoded = decodeURIComponent(last);
  } catch {
    // not URI-encoded: shown as it is
  }
  return displayName(decoded);
}

// A style description without the catalogue's "(built)" bookkeeping mark.
export function styleDescription(desc: string): string {
  return desc.replace(/\s*\(built\)\s*$/, '');
}

interface Rule {
  test: RegExp;
  say: string | ((text: string) => string);
}

// Ordered: the first matching rule gives the sentence.
const RULES: Rule[] = [
  { test: /command not found|Is ffmpeg\/yt-dlp installed/i, say: 'A media tool Reelvane needs is missing. Reinstall Reelvane or run its set-up again.' },
  { test: /timed out/i, say: 'A step took too long and was stopped. Try again; if it keeps happening, try shorter clips.' },
  {
    test: /unable to download|name resolution|network is unreachable|urlopen error|could not resolve host|couldn't resolve|connection (refused|reset)|temporary failure/i,
    say: "The song could not be downloaded: you seem to be offline. Use your own song instead (import an audio file).",
  },
  { test: /^not a video file on disk$|^selected file is not a video file on disk$|^unsupported or missing media file$/i, say: (t) => t },
  { test: /no space left|disk space|preflight/i, say: (t) => firstLine(t) },
];

function firstLine(text: string): string {
  return text.split('\n')[0].trim();
}

// One plain sentence for a failure text; the first line of it when no rule applies, without the
// tool's output that follows.
export function plainText(text: string): string {
  const t = (text ?? '').trim();
  if (!t) return 'Something went wrong.';
  for (const rule of RULES) {
    if (rule.test.test(t)) return typeof rule.say === 'string' ? rule.say : rule.say(t);
  }
  let line = firstLine(t.replace(/^ERROR:\s*/, ''));
  // "{step} failed:" introduces the tool's own output, which is for the log.
  line = line.replace(/\s*failed:$/, ' failed.');
  return line.length > 200 ? line.slice(0, 200) + '…' : line;
}

// A browser's media play() refused or interrupted (by a pause, a new source): not a failure the
// user needs to read about.
export function isPlayInterruption(err: unknown): boolean {
  return err instanceof DOMException && (err.name === 'AbortError' || err.name === 'NotAllowedError');
}

// "3:05 PM" today, "Dec 14, 3:05 PM" otherwise, in the user's own time zone; the raw text when it
// is no date.
export function localTime(iso: string, now = new Date()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const sameDay = d.toDateString() === now.toDateString();
  const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (sameDay) return `today ${time}`;
  const day = d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: d.getFullYear() === now.getFullYear() ? undefined : 'numeric' });
  return `${day}, ${time}`;
}

export function plural(n: number, one: string, many = one + 's'): string {
  return `${n} ${n === 1 ? one : many}`;
}
