import { describe, expect, test } from 'vitest';
import { IMPORT_SONG_HINT, songFetchAdvice } from '../../web/src/logic/songs';

describe('song fetch advice', () => {
  test.each([
    ['music fetch (yt-dlp exact result): command not found (no such file). Is ffmpeg/yt-dlp installed?', 'not installed'],
    ['music search (yt-dlp): command not found (command not found: yt-dlp). Is ffmpeg/yt-dlp installed?', 'not installed'],
    ['music search (yt-dlp) failed:\nERROR: unable to download webpage', 'could not be fetched'],
    ["couldn't resolve the exact song 'Hype anthem'", 'could not be fetched'],
  ])('%s', (message, says) => {
    const advice = songFetchAdvice(message);
    expect(advice).toContain(says);
    expect(advice).toContain(IMPORT_SONG_HINT);
  });

  test('other failures get no song advice', () => {
    expect(songFetchAdvice('no kill clips in montage')).toBeNull();
    expect(songFetchAdvice('ffmpeg: command not found (x). Is ffmpeg/yt-dlp installed?')).toBeNull();
  });
});
