// The editor's undo history: every user edit of marks, windows and the timeline is one step that
// knows how to go back and forth. A new edit drops the steps that were undone; the history
// belongs to one project and starts empty when another project opens.

export interface Step {
  label: string; // "Delete mark", "Clear timeline" ...
  undo: () => void | Promise<void>;
  redo: () => void | Promise<void>;
}

export class History {
  private done: Step[] = [];
  private undone: Step[] = [];
  private listeners = new Set<() => void>();

  constructor(private limit = 200) {}

  push(step: Step): void {
    this.done.push(step);
    if (this.done.length > this.limit) this.done.shift();
    this.undone = [];
    this.changed();
  }

  canUndo(): boolean {
    return this.done.length > 0;
  }

  canRedo(): boolean {
    return this.undone.length > 0;
  }

  // The label of the step an undo (or redo) would take back (or do again).
  nextUndo(): string | null {
    return this.done.at(-1)?.label ?? null;
  }

  nextRedo(): string | null {
    return this.undone.at(-1)?.label ?? null;
  }

  async undo(): Promise<string | null> {
    const step = this.done.pop();
    if (!step) return null;
    this.undone.push(step);
    this.changed();
    await step.undo();
    return step.label;
  }

  async redo(): Promise<string | null> {
    const step = this.undone.pop();
    if (!step) return null;
    this.done.push(step);
    this.changed();
    await step.redo();
    return step.label;
  }

  clear(): void {
    this.done = [];
    this.undone = [];
    this.changed();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }
}
