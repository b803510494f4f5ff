// How statuses of clips, moments and jobs are shown.
import { WORKFLOW_STATUSES, type WorkflowStatus } from '../types';

// CSS class of a workflow or moment status ("Partially Used" -> "st-partially-used").
export function statusClass(status: string): string {
  const known = (WORKFLOW_STATUSES as readonly string[]).includes(status);
  return known ? 'st-' + status.toLowerCase().replace(/\s+/g, '-') : 'st-unknown';
}

// The five counts in their fixed order; missing ones are 0.
export function inventoryCounts(
  counts: Record<string, number> | undefined,
): Array<{ status: WorkflowStatus; count: number }> {
  return WORKFLOW_STATUSES.map((status) => ({
    status,
    count: Number.isFinite(counts?.[status]) ? Number(counts?.[status]) : 0,
  }));
}

export interface JobView {
  label: string;
  tone: 'busy' | 'good' | 'bad' | 'warn';
  finished: boolean;
}

// `hasResult`: the job produced a file. A render cancelled while it ran ends "done" without one.
export function jobView(status: string, cancelled = false, hasResult = true): JobView {
  switch (status) {
    case 'running':
      return { label: cancelled ? 'Cancelling…' : 'Rendering', tone: 'busy', finished: false };
    case 'done':
      if (cancelled && !hasResult) return { label: 'Cancelled', tone: 'warn', finished: true };
      return { label: 'Done', tone: 'good', finished: true };
    case 'qc_failed':
      return { label: 'Blocked by the quality check', tone: 'bad', finished: true };
    case 'disabled':
      return { label: 'Pristine Auto is switched off', tone: 'warn', finished: true };
    case 'error':
      return { label: 'Failed', tone: 'bad', finished: true };
    default:
      return { label: status || 'Unknown', tone: 'warn', finished: true };
  }
}
