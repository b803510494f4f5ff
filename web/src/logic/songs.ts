// What to tell the user when a song cannot be fetched: the music tool is missing or the fetch
// failed, and an imported audio file always works.

export const IMPORT_SONG_HINT =
  'Import an audio file instead: paste its path in the library box or drop it on the page, then pick it under Imported songs.';

// The advice to add to a failure text, or null when the failure is not about fetching a song.
export function songFetchAdvice(message: string): string | null {
  const text = message.toLowerCase();
  if (/music (library )?(search|fetch)[^\n]*command not found/.test(text)) {
    return `The style's songs can't be fetched: the music tool yt-dlp is not installed (make run installs it). ${IMPORT_SONG_HINT}`;
  }
  if (text.includes('music fetch') || text.includes('music search') || text.includes("couldn't resolve the exact song")) {
    return `The song could not be fetched. ${IMPORT_SONG_HINT}`;
  }
  return null;
}
