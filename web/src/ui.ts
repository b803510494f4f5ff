// Small DOM helpers shared by the panels: element building, notices and the modal dialogs.
import { errorText } from './api';

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | EventListener | null | undefined>;

// h('button', {class: 'x', onclick: fn}, 'Label')
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value as EventListener);
    } else if (key === 'class') {
      el.className = String(value);
    } else if (value === true) {
      el.setAttribute(key, '');
    } else {
      el.setAttribute(key, String(value));
    }
  }
  append(el, ...children);
  return el;
}

export function append(el: Element, ...children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.firstChild.remove();
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`page element #${id} is missing`);
  return el as T;
}

// A message line inside a panel: errors stay until the next action, infos fade by themselves.
export class Notice {
  readonly el: HTMLElement;
  private timer = 0;

  constructor(testId: string) {
    this.el = h('div', { class: 'notice', role: 'status', 'data-testid': testId, hidden: true });
  }

  error(err: unknown, prefix = ''): void {
    this.show(prefix + errorText(err), 'error');
  }

  info(text: string, sticky = false): void {
    this.show(text, 'info');
    if (!sticky) this.timer = window.setTimeout(() => this.hide(), 6000);
  }

  busy(text: string): void {
    this.show(text, 'busy');
  }

  hide(): void {
    window.clearTimeout(this.timer);
    this.el.hidden = true;
    this.el.textContent = '';
  }

  private show(text: string, tone: string): void {
    window.clearTimeout(this.timer);
    this.el.hidden = false;
    this.el.className = `notice notice-${tone}`;
    this.el.textContent = text;
  }
}

// Runs an action with its button disabled meanwhile; failures go to the notice.
export async function act(
  button: HTMLButtonElement | null,
  notice: Notice,
  action: () => Promise<void>,
): Promise<void> {
  if (button) button.disabled = true;
  try {
    await action();
  } catch (err) {
    notice.error(err);
  } finally {
    if (button) button.disabled = false;
  }
}

interface DialogOptions {
  title: string;
  text: string;
  ok: string;
  danger?: boolean;
  input?: string; // shows a text field with this value
}

function dialog(options: DialogOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const input = options.input !== undefined
      ? h('input', { type: 'text', class: 'dialog-input', value: options.input, 'data-testid': 'dialog-input' })
      : null;
    const ok = h('button', { class: options.danger ? 'danger' : 'primary', 'data-testid': 'dialog-ok' }, options.ok);
    const cancel = h('button', { 'data-testid': 'dialog-cancel' }, 'Cancel');
    const box = h(
      'div',
      { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': options.title },
      h('h3', {}, options.title),
      h('p', {}, options.text),
      input,
      h('div', { class: 'dialog-buttons' }, cancel, ok),
    );
    const backdrop = h('div', { class: 'backdrop dialog-backdrop' }, box);
    const close = (value: string | null) => {
      backdrop.remove();
      document.removeEventListener('keydown', onKey, true);
      resolve(value);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close(null);
      } else if (e.key === 'Enter') {
        e.stopPropagation();
        e.preventDefault();
        close(input ? input.value : 'ok');
      }
    };
    ok.addEventListener('click', () => close(input ? input.value : 'ok'));
    cancel.addEventListener('click', () => close(null));
    document.addEventListener('keydown', onKey, true);
    document.body.append(backdrop);
    (input ?? ok).focus();
    if (input) input.select();
  });
}

export async function confirmDialog(title: string, text: string, ok: string, danger = false): Promise<boolean> {
  return (await dialog({ title, text, ok, danger })) !== null;
}

export function promptDialog(title: string, text: string, value: string, ok: string): Promise<string | null> {
  return dialog({ title, text, ok, input: value });
}

// True when keys typed now belong to a text field rather than to the editor's shortcuts.
export function typingInField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'range', 'button', 'submit'].includes(target.type);
  }
  return false;
}

// The bar under the top bar, for failures that belong to no single panel (autosave, start-up).
export function showAlert(text: string): void {
  const bar = byId('fatal');
  bar.textContent = text;
  bar.hidden = false;
}

export function hideAlert(): void {
  byId('fatal').hidden = true;
}

// Brings `el` to the top of its scrolling panel without scrolling the page itself.
export function revealInPanel(el: HTMLElement): void {
  const panel = el.closest<HTMLElement>('.tab-body, .viewer, .clip-list');
  if (!panel) return;
  panel.scrollTop += el.getBoundingClientRect().top - panel.getBoundingClientRect().top - 8;
}
