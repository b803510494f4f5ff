import { describe, expect, test } from 'vitest';
import { addBody, addKill, markWindow, removeMark, setIn, setOut } from '../../web/src/logic/marks';
import type { Segment } from '../../web/src/types';

describe('kill marks', () => {
  const cases = [
    { name: 'default window', kill: 4.508, duration: 8, pin: null, pout: null, window: [1.508, 6.508] },
    { name: 'clamped to the clip', kill: 1, duration: 2.5, pin: null, pout: null, window: [0, 2.5] },
    { name: 'in and out set before the kill', kill: 4.508, duration: 8, pin: 2.5, pout: 6.017, window: [2.5, 6.017] },
    { name: 'an in point after the kill is ignored', kill: 4.508, duration: 8, pin: 5, pout: 4, window: [1.508, 6.508] },
  ];
  test.each(cases)('$name', ({ kill, duration, pin, pout, window }) => {
    const edit = addKill('c1', [], kill, duration, pin, pout);
    expect(edit.segments).toEqual([{ start: window[0], kill, end: window[1], kind: 'elim', source: 'manual' }]);
    expect(edit.index).toBe(0);
  });

  test('marking the same moment again selects it instead of adding a copy', () => {
    const first = addKill('c1', [], 3.0, 8);
    const again = addKill('c1', [{ start: 0, kill: 9, end: 10 }, ...first.segments], 3.017, 8);
    expect(again.segments).toHaveLength(2);
    expect(again.segments[again.index].kill).toBe(3.0);
  });

  test('marks stay in time order and the new one is selected', () => {
    const a = addKill('c1', [], 5, 8);
    const b = addKill('c1', a.segments, 2, 8);
    expect(b.segments.map((s) => s.kill)).toEqual([2, 5]);
    expect(b.index).toBe(0);
  });
});

describe('editing windows', () => {
  const marks: Segment[] = [{ start: 1, kill: 3, end: 5, segment_id: 'c1:3.00', evidence: { source: 'detector' } }];

  test('in and out move around the kill and keep what the detector stored', () => {
    const edit = setOut(setIn(marks, 0, 2).segments, 0, 6);
    expect(edit.segments).toEqual([{ start: 2, kill: 3, end: 6, segment_id: 'c1:3.00', evidence: { source: 'detector' } }]);
    expect(marks[0].start).toBe(1); // the input is not changed
  });

  const refusals = [
    { name: 'in after the kill', edit: () => setIn(marks, 0, 3.5), error: 'The in point must lie before the kill.' },
    { name: 'out before the kill', edit: () => setOut(marks, 0, 2), error: 'The out point must lie after the kill.' },
    { name: 'nothing selected', edit: () => setIn(marks, -1, 1), error: 'Select a mark first.' },
    { name: 'a body piece too short', edit: () => addBody(marks, 2, 2.1), error: expect.stringContaining('in point (I)') },
  ];
  test.each(refusals)('$name is refused', ({ edit, error }) => {
    const result = edit();
    expect(result.error).toEqual(error);
    expect(result.segments).toBe(marks);
  });

  test('body pieces carry no kill; removing keeps a neighbour selected', () => {
    const body = addBody(marks, 5.5, 7);
    expect(body.segments[1]).toMatchObject({ start: 5.5, kill: null, end: 7 });
    const removed = removeMark(body.segments, 1);
    expect(removed.segments).toHaveLength(1);
    expect(removed.index).toBe(0);
    expect(removeMark(removed.segments, 0)).toEqual({ segments: [], index: -1 });
  });

  test('windows of stored marks get the ledger defaults and the clip end', () => {
    expect(markWindow({ kill: 10 }, 12)).toEqual({ start: 4, end: 12, kill: 10 });
    expect(markWindow({ kill: 10 }, 0)).toEqual({ start: 4, end: 13, kill: 10 });
    expect(markWindow({ start: 1, end: 2 }, 8)).toEqual({ start: 1, end: 2, kill: null });
  });
});
