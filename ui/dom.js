// Small writers of the document. Redrawing goes through them so that an element is touched only
// when what it shows changes.

export const $ = (id) => document.getElementById(id);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
export function setClass(el, name) {
  if (el.className !== name) el.className = name;
}
export function setTitle(el, title) {
  if (el.title !== title) el.title = title;
}

export function element(tag, cls) {
  const el = document.createElement(tag);
  el.className = cls;
  return el;
}

// Work that the user waits for shows a busy sign once it has taken longer than this.
export const BUSY_AFTER_MS = 200;

// Marks `el` busy (the class `busy`, which the style sheet draws as a spinner) should the work
// last past BUSY_AFTER_MS; the function returned ends the sign, or keeps it from showing.
export function busyWhile(el) {
  let shown = false;
  const timer = setTimeout(() => {
    shown = true;
    el.classList.add('busy');
    el.setAttribute('aria-busy', 'true');
  }, BUSY_AFTER_MS);
  return () => {
    clearTimeout(timer);
    if (!shown) return;
    el.classList.remove('busy');
    el.removeAttribute('aria-busy');
  };
}
