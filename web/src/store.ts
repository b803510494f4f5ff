// A small observable value: panels subscribe and re-draw only what a change touches.

export type Listener<T> = (value: T, previous: T) => void;

export class Store<T> {
  private listeners = new Set<Listener<T>>();

  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(next: T): void {
    const previous = this.value;
    if (next === previous) return;
    this.value = next;
    for (const fn of [...this.listeners]) fn(next, previous);
  }

  update(patch: Partial<T>): void {
    this.set({ ...this.value, ...patch });
  }

  subscribe(fn: Listener<T>): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

// Calls `fn` once `ms` have passed without another call; flush() runs a pending call now.
export function debounce(fn: () => void | Promise<void>, ms: number) {
  let timer: number | undefined;
  const run = () => {
    if (timer === undefined) return;
    window.clearTimeout(timer);
    timer = undefined;
    return fn();
  };
  const call = () => {
    if (timer !== undefined) window.clearTimeout(timer);
    timer = window.setTimeout(() => void run(), ms);
  };
  return Object.assign(call, {
    flush: run,
    pending: () => timer !== undefined,
  });
}
