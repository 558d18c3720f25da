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
