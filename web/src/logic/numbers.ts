// Number helpers shared by the page's logic: the same rounding rules the service uses.

export function clamp(x: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, x));
}

// Round to the nearest whole number with exact halves going to the even one (Python's round()).
export function roundHalfEven(x: number): number {
  const floor = Math.floor(x);
  const diff = x - floor;
  if (diff > 0.5) return floor + 1;
  if (diff < 0.5) return floor;
  return floor % 2 === 0 ? floor : floor + 1;
}

export function round(x: number, decimals: number): number {
  const f = 10 ** decimals;
  return Math.round(x * f) / f;
}

export function isNumber(x: unknown): x is number {
  return typeof x === 'number' && Number.isFinite(x);
}

// "1:05.250" for 65.25 s; hours only when needed.
export function formatClock(seconds: number, decimals = 3): string {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const unit = 10 ** decimals;
  // Whole units first, so 59.9996 becomes 1:00.000 and never 0:59.1000.
  const units = Math.round(seconds * unit);
  const whole = Math.floor(units / unit);
  const frac = decimals > 0 ? '.' + String(units % unit).padStart(decimals, '0') : '';
  const s = String(whole % 60).padStart(2, '0');
  const m = Math.floor(whole / 60) % 60;
  const h = Math.floor(whole / 3600);
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}${frac}` : `${m}:${s}${frac}`;
}

// "4.2 s" / "1 min 05 s" for lengths shown to the user.
export function formatLength(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const m = Math.floor(seconds / 60);
  const s = Math.round(seconds - m * 60);
  return s === 60 ? `${m + 1} min 00 s` : `${m} min ${String(s).padStart(2, '0')} s`;
}
