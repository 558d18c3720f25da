// Texts made from what the back end answers: sizes, escaped markup, one-line names. Nothing here
// touches the document.

// A command's failure arrives as text; anything else is turned into text the same way everywhere.
export function errText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// A byte count in units of 1000: "812 bytes", "1.5 MB", never beyond TB.
export function fmt(value) {
  let n = Math.trunc(Number(value));
  if (!(n > 0)) n = 0;
  if (n < 1000) return n + ' bytes';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return (Math.round(v * 10) / 10).toFixed(1) + ' ' + units[u];
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text from the back end or the service that goes into markup passes through here.
export function esc(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export const num = (v) => Number(v) || 0;
export const str = (v) => (v == null ? '' : String(v));

// A name with control characters (a line break, a tab, a direction override) is shown with them
// written out, as the report writes them, so that it cannot pass for another text.
export function oneLine(text) {
  return text.replace(/[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g, (c) => {
    const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t' }[c];
    if (named) return named;
    const code = c.charCodeAt(0);
    const hex = code.toString(16).toUpperCase();
    return code < 0x20 || code === 0x7f ? '\\x' + hex.padStart(2, '0') : '\\u' + hex.padStart(4, '0');
  });
}
