import { describe, expect, test } from 'vitest';
import { detectionFraction, scoutFraction, scoutProgress } from '../../web/src/logic/detect';
import {
  filterReview,
  nextSelection,
  reviewItems,
  reviewKey,
  scoreText,
  worthinessRanking,
  type ReviewQuery,
} from '../../web/src/logic/review';
import type { Candidate, ClipEntry, Segment } from '../../web/src/types';

const cand = (clip: string, kill: number, status: string, confidence: number): Candidate => ({
  segment_id: `${clip}:${kill}`,
  id: clip,
  clip_id: clip,
  name: `${clip}.mp4`,
  start: kill - 1,
  kill,
  end: kill + 1,
  kind: 'elim',
  confidence,
  status,
  reason: status === 'Rejected' ? 'not a kill' : '',
  used_in: [],
  pending_in: [],
});
const clip = (id: string, segs: Segment[], cands: Candidate[], meta: Record<string, unknown> = {}): ClipEntry => ({
  id,
  name: `${id}.mp4`,
  path: `/clips/${id}.mp4`,
  duration: 30,
  segments: segs,
  used_in: [],
  candidates: cands,
  workflow_status: 'Available',
  meta,
});

const library = [
  clip(
    'f',
    [
      { start: 1, kill: 2, end: 3, source: 'fortnite_visual_hud_ocr', segment_id: 'f:2', evidence: { text: 'ELIMINATED Bot7' } },
      { start: 4, kill: 5, end: 6, source: 'fortnite_visual_hud_ocr', segment_id: 'f:5', evidence: { text: 'KNOCKED' } },
      { start: 8, kill: 9, end: 10, source: 'fortnite_visual_hud_ocr', segment_id: 'f:9' },
    ],
    [cand('f', 2, 'Available', 0.91), cand('f', 5, 'Needs Review', 0.86), cand('f', 9, 'Rejected', 0.91)],
  ),
  // A hand mark (no source), one without a kill (never a moment) and a low-confidence detection.
  clip(
    'v',
    [{ start: 0, kill: 1, end: 2 }, { start: 10, kill: 11, end: 12, source: 'valorant_killfeed', segment_id: 'v:11' }],
    [cand('v', 1, 'Available', 1), cand('v', 11, 'Available', 0.6), { ...cand('v', 0, 'Available', 1), kill: null }],
  ),
];

describe('review centre', () => {
  test('moments carry their game and evidence from the clip marks', () => {
    const items = reviewItems(library);
    expect(items.map((i) => [i.segment_id, i.game, i.evidence])).toEqual([
      ['f:2', 'fortnite', 'ELIMINATED Bot7'],
      ['f:5', 'fortnite', 'KNOCKED'],
      ['f:9', 'fortnite', ''],
      ['v:1', '', ''],
      ['v:11', 'valorant', ''],
    ]);
  });

  test.each<[Partial<ReviewQuery>, string[]]>([
    [{}, ['f:5', 'f:9', 'v:11']], // needs review, rejected, low confidence
    [{ filter: 'Needs Review' }, ['f:5']],
    [{ filter: 'Rejected' }, ['f:9']],
    [{ filter: 'low confidence' }, ['v:11']],
    [{ filter: 'all' }, ['f:2', 'f:5', 'f:9', 'v:1', 'v:11']],
    [{ filter: 'all', clip: 'v' }, ['v:1', 'v:11']],
    [{ filter: 'all', game: 'valorant' }, ['v:11']],
    [{ filter: 'all', game: 'manual' }, ['v:1']],
    [{ clip: 'v', game: 'fortnite' }, []],
  ])('filter %j', (q, ids) => {
    const query: ReviewQuery = { filter: 'needs decision', clip: '', game: '', ...q };
    expect(filterReview(reviewItems(library), query).map((i) => i.segment_id)).toEqual(ids);
  });

  test.each<[string, number, number, ReturnType<typeof reviewKey>]>([
    ['ArrowDown', -1, 3, { kind: 'move', to: 0 }],
    ['ArrowDown', 1, 3, { kind: 'move', to: 2 }],
    ['ArrowDown', 2, 3, { kind: 'move', to: 2 }],
    ['ArrowUp', 0, 3, { kind: 'move', to: 0 }],
    ['ArrowLeft', 2, 3, { kind: 'move', to: 1 }],
    ['End', 0, 3, { kind: 'move', to: 2 }],
    ['c', 1, 3, { kind: 'act', action: 'confirm' }],
    ['X', 1, 3, { kind: 'act', action: 'reject' }],
    ['r', 0, 3, { kind: 'act', action: 'restore' }],
    ['p', 0, 3, { kind: 'play' }],
    ['c', -1, 3, null], // nothing selected: no decision
    ['ArrowDown', -1, 0, null],
    ['q', 0, 3, null],
  ])('key %s at %i of %i', (key, current, count, expected) => {
    expect(reviewKey(key, current, count)).toEqual(expected);
  });

  test('after a decision the selection stays on the moment or moves to the next one', () => {
    expect(nextSelection(['a', 'b', 'c'], ['a', 'b', 'c'], 'b')).toBe(1);
    expect(nextSelection(['a', 'b', 'c'], ['a', 'c'], 'b')).toBe(1); // b left the filter: c
    expect(nextSelection(['a', 'b', 'c'], ['a', 'b'], 'c')).toBe(1); // the last one left: now last
    expect(nextSelection(['a'], [], 'a')).toBe(-1);
    expect(nextSelection([], ['x', 'y'], '')).toBe(0);
  });
});

describe('scout', () => {
  test('clips rank by worthiness, best first, unscouted clips left out, ties in library order', () => {
    const clips = [
      clip('a', [], [], { score: 0.4, kind: 'elim', hook: '', alive: null, pros: [] }),
      clip('b', [], [], {}),
      clip('c', [], [], { score: 0.92, kind: 'victory', hook: 'victory royale', alive: 3, pros: ['Bugha'] }),
      clip('d', [], [], { score: 0.4, kind: 'multi', hook: 'double', alive: 12, pros: [] }),
    ];
    const rows = worthinessRanking(clips);
    expect(rows.map((r) => [r.id, scoreText(r.score), r.hook, r.alive, r.recognized])).toEqual([
      ['c', '92%', 'victory royale', 3, ['Bugha']],
      ['a', '40%', '', null, []],
      ['d', '40%', 'double', 12, []],
    ]);
  });

  test('per-clip progress and the whole fraction from the log', () => {
    const log = [
      'Scout is reviewing 2 source file(s) with the Fortnite POV detector. This uses visual HUD evidence, never audio spikes.',
      '[1/2] a.mp4',
      '  0% reading frames',
      '  50% reading frames',
      '  found 3 candidate(s); 1 held for review',
      '[2/2] b.mp4',
      '  40% reading frames',
    ];
    expect(scoutProgress(log)).toEqual({
      total: 2,
      clips: [
        { name: 'a.mp4', percent: 100, found: 3, held: 1 },
        { name: 'b.mp4', percent: 40, found: null, held: null },
      ],
    });
    expect(scoutFraction(log)).toBeCloseTo(0.7);
    expect(scoutFraction([])).toBe(0);
  });

  test('detection progress is its last percent line', () => {
    expect(detectionFraction(['scanning a.mp4 with the Fortnite POV detector (fold finish handling)...'])).toBe(0);
    expect(detectionFraction(['scanning', '5%  reading', '37%  reading', 'found 1 kill(s): elim@2s'])).toBeCloseTo(0.37);
  });
});
