// The report dialog: the queue's report as the `report` command answers it at the press, shown and
// copied whole.
//
// The dialog opens at the press, with the keyboard in the report's text, and shows a busy sign
// should the answer be slow: what the user does meanwhile acts on it (Escape or "Cerrar" close it
// and the late answer is dropped; the keys that scroll the text are kept and played once it is
// drawn), and "Copiar" waits, disabled, for the text.
//
// A queue of 10,000 items makes a report of a megabyte. Laid out as one text, its wrapped lines
// kept the page's script thread busy for seconds; it is drawn instead as blocks of whole lines
// that the view lays out only when they come near the view (`content-visibility: auto`), each
// standing meanwhile for as high as its lines would be, so the report opens, scrolls and copies
// in what its visible lines cost.
import { $, busyWhile } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';

const BLOCK_CHARS = 16384;  // a block of the text ends at the first line end after this many characters
const SCROLL_KEYS = new Set(['Home', 'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', ' ']);

let opened = 0;   // the number of the latest opening: a late answer of an earlier one is dropped
let text = null;  // the report shown, or null while it is awaited
let keys = [];    // the scroll keys pressed while it was awaited

const isOpen = () => !$('report-modal').classList.contains('hidden');

export async function openReport() {
  const mine = ++opened;
  text = null;
  keys = [];
  const pre = $('report-text');
  const wait = document.createElement('div');
  wait.className = 'report-wait';
  wait.innerHTML = '<span class="spinner"></span>Preparando el informe…';
  pre.replaceChildren(wait);
  pre.scrollTop = 0;
  // Nothing to copy yet (the clipboard takes a text only within the press that asks for it).
  $('report-copy').disabled = true;
  openDialog('report-modal', document.querySelector('#actions [data-act="report"]'), pre);
  const done = busyWhile(pre);
  let answer;
  try {
    answer = await hostBridge.invoke('report');
  } catch (e) {
    done();
    // The dialog does not stay open without its report; the failure goes on to the page's rules.
    if (mine === opened) closeDialog('report-modal');
    throw e;
  }
  done();
  if (mine !== opened || !isOpen()) return;
  text = String(answer);
  drawText(pre, text);
  $('report-copy').disabled = false;
  for (const key of keys) scrollByKey(pre, key);
  keys = [];
}

// The text as blocks of whole lines, each as high as its lines would be until the view lays it out.
function drawText(pre, report) {
  if (!metrics) metrics = measure(pre);
  const blocks = [];
  for (let at = 0; at < report.length;) {
    const cut = report.indexOf('\n', at + BLOCK_CHARS);
    const end = cut < 0 ? report.length : cut + 1;
    const block = document.createElement('div');
    block.className = 'report-block';
    block.textContent = report.slice(at, end);
    blocks.push(block);
    at = end;
  }
  sizeBlocks(pre, blocks);
  pre.replaceChildren(...blocks);
}

// The report's font sets every character as wide as the others: the width of one and the height
// of a line, measured once.
let metrics = null;
function measure(pre) {
  const probe = document.createElement('span');
  probe.textContent = 'x'.repeat(100);
  pre.replaceChildren(probe);
  const charWidth = probe.getBoundingClientRect().width / 100;
  probe.remove();
  if (!(charWidth > 0)) return { charWidth: 7.5, lineHeight: 18 };
  return { charWidth, lineHeight: parseFloat(getComputedStyle(pre).lineHeight) || 18 };
}

// How high each block will be: a line of n columns (a tab goes on to the next multiple of 8) takes
// ceil(n / columns) rows of the text's width.
function sizeBlocks(pre, blocks) {
  const style = getComputedStyle(pre);
  const width = pre.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const columns = Math.max(1, Math.floor(width / metrics.charWidth));
  for (const block of blocks) {
    const t = block.textContent;
    let rows = 0;
    for (let at = 0; at < t.length;) {
      let end = t.indexOf('\n', at);
      if (end < 0) end = t.length;
      let column = 0;
      for (let from = at; ;) {
        const tab = t.indexOf('\t', from);
        if (tab < 0 || tab >= end) {
          column += end - from;
          break;
        }
        column = (Math.floor((column + tab - from) / 8) + 1) * 8;
        from = tab + 1;
      }
      rows += Math.max(1, Math.ceil(column / columns));
      at = end + 1;
    }
    block.style.setProperty('contain-intrinsic-block-size', `auto ${Math.ceil(rows * metrics.lineHeight)}px`);
  }
}

// What the key would have done to the text had it been there.
function scrollByKey(pre, key) {
  const page = Math.max(pre.clientHeight * 0.875, pre.clientHeight - 40);
  switch (key) {
    case 'Home': pre.scrollTop = 0; break;
    case 'End': pre.scrollTop = pre.scrollHeight; break;
    case 'PageUp': pre.scrollTop -= page; break;
    case 'PageDown': case ' ': pre.scrollTop += page; break;
    case 'ArrowUp': pre.scrollTop -= 40; break;
    case 'ArrowDown': pre.scrollTop += 40; break;
  }
}

$('report-text').addEventListener('keydown', (e) => {
  if (text !== null || !SCROLL_KEYS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  keys.push(e.key);
});

async function copy() {
  if (text === null) return;
  const button = $('report-copy');
  const done = busyWhile(button);
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // No asynchronous clipboard here (or it refused): copy the selection the old way.
    copyBySelection();
  }
  done();
  button.textContent = 'Copiado';
  setTimeout(() => { button.textContent = 'Copiar'; }, 1500);
}

// Selects the text from its first character to its last (past the last block, a selection would
// gain a line end) and copies the selection; the text stays selected for the user to copy by hand
// should that fail too.
function copyBySelection() {
  const blocks = $('report-text').querySelectorAll('.report-block');
  if (blocks.length === 0) return;
  const range = document.createRange();
  range.setStart(blocks[0].firstChild, 0);
  const last = blocks[blocks.length - 1].firstChild;
  range.setEnd(last, last.length);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  try {
    document.execCommand('copy');
  } catch (ignored) {
    // selected for the user
  }
}

$('report-copy').addEventListener('click', () => copy());

$('report-close').addEventListener('click', () => closeDialog('report-modal'));

window.addEventListener('resize', () => {
  const pre = $('report-text');
  if (isOpen() && text !== null && metrics) sizeBlocks(pre, pre.querySelectorAll('.report-block'));
});
