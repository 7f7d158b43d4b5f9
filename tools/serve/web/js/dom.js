// A small element builder: h('button', {class: 'primary', onclick: f}, 'Save').
// Attributes named on... become listeners; `false`, null and undefined leave an attribute out;
// children are nodes, text (never parsed as HTML), arrays of either, or nothing.
export function h(tag, attrs = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name.startsWith('on')) element.addEventListener(name.slice(2), value);
    else if (name === 'value') element.value = value;
    else element.setAttribute(name, value === true ? '' : value);
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : String(child));
  }
}

// `fn` once `ms` have passed without another call.
export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// The alert box a page shows in place of its content when it cannot be shown.
export function errorBox(message) {
  return h('div', { class: 'error-box', role: 'alert' }, message);
}

// A page's title, the trail of pages above it (pairs of text and address) and its buttons.
export function pageHead(title, crumbs = [], ...actions) {
  return h('div', { class: 'page-head' },
    h('div', {},
      crumbs.length ? h('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
        crumbs.map(([text, href]) => [h('a', { href }, text), h('span', { 'aria-hidden': 'true' }, ' / ')])) : null,
      h('h1', {}, title)),
    h('div', { class: 'actions' }, actions));
}

let toastTimer = null;
// A short message in the polite live region, read out by screen readers.
export function announce(text) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.classList.add('shown');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => status.classList.remove('shown'), 4000);
}

// Asks in the page's own dialog; resolves to true when the user confirms.
export function confirmDialog(title, text, okLabel) {
  const dialog = document.getElementById('confirm');
  dialog.querySelector('#confirm-title').textContent = title;
  dialog.querySelector('#confirm-text').textContent = text;
  dialog.querySelector('#confirm-ok').textContent = okLabel;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

// At most `n` of the tasks given to the returned function run at once; the rest wait their turn.
export function limited(n) {
  let running = 0;
  const waiting = [];
  const next = () => {
    if (running >= n || !waiting.length) return;
    running++;
    const { task, resolve, reject } = waiting.shift();
    task().then(resolve, reject).finally(() => { running--; next(); });
  };
  return (task) => new Promise((resolve, reject) => { waiting.push({ task, resolve, reject }); next(); });
}

// The component's messages carry their source before the sentence ("HeadStore.CheckNumber:
// The template number ... is already used"): the sentence alone, with the full text one click
// away when it says more.
export function messageNodes(message) {
  const text = String(message ?? '');
  const bare = text.replace(/^(?:[A-Za-z_][\w.]*:\s+)+/, '') || text;
  if (bare === text) return [text];
  const sentence = bare[0].toUpperCase() + bare.slice(1);
  return [sentence, ' ', h('details', { class: 'full-message' }, h('summary', {}, 'Full text'), h('span', { class: 'mono' }, text))];
}
