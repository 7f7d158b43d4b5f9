// The shell of the web client: signing in, the bar, and the pages by the address's hash:
//   #/classes                the template classes
//   #/class/ID               the templates of a class
//   #/template/CLASS/FID     one template (FID new for a new one)
//   #/options                the filter options
import * as api from './api.js';
import { h, announce, confirmDialog } from './dom.js';
import { templateEditor } from './template.js';
import { optionsPage } from './options.js';

// `unsaved` is set by a page holding changes that are not saved yet: leaving it asks first.
export const state = { user: null, lists: {}, unsaved: null };

export const canWrite = () => state.user?.role === 'clerk';

// The host's lists, read once per sign-in.
export async function lists(...names) {
  await Promise.all(names.filter((n) => !state.lists[n]).map(async (n) => {
    state.lists[n] = await api.list(n);
  }));
  return Object.fromEntries(names.map((n) => [n, state.lists[n]]));
}

const view = () => document.getElementById('view');

function show(...nodes) {
  view().replaceChildren(...nodes);
}

export function errorBox(message) {
  return h('div', { class: 'error-box', role: 'alert' }, message);
}

export function pageHead(title, crumbs = [], ...actions) {
  return h('div', { class: 'page-head' },
    h('div', {},
      crumbs.length ? h('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
        crumbs.map(([text, href]) => [h('a', { href }, text), h('span', { 'aria-hidden': 'true' }, ' / ')])) : null,
      h('h1', {}, title)),
    h('div', { class: 'actions' }, actions));
}

// ---- signing in -------------------------------------------------------------------------

function loginPage(message) {
  const error = h('p', { class: 'error', role: 'alert' }, message ?? '');
  const name = h('input', { id: 'login-name', name: 'name', autocomplete: 'username', required: true });
  const password = h('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'primary', id: 'login-submit' }, 'Sign in');
  const form = h('form', { class: 'login-form card', onsubmit: async (event) => {
    event.preventDefault();
    submit.disabled = true;
    error.textContent = '';
    try {
      state.user = await api.signIn(name.value, password.value);
      state.lists = {};
      await route();
    } catch (e) {
      error.textContent = e.message;
      submit.disabled = false;
      password.select();
    }
  } },
  h('h1', {}, 'Sign in'),
  h('p', { class: 'muted' }, 'Voucher templates of your accounting system.'),
  h('label', { for: 'login-name' }, 'Name'), name,
  h('label', { for: 'login-password' }, 'Password'), password,
  error,
  h('div', { class: 'actions' }, submit));
  setChrome(false);
  show(h('div', { class: 'login-page' }, h('div', { class: 'brand big' }, 'Parvolin'), form));
  name.focus();
}

// The dialog that asks for a new sign-in when the session ends mid-work; the page under it
// stays as it is.
function signInAgain() {
  const dialog = document.getElementById('relogin');
  const form = document.getElementById('relogin-form');
  const error = document.getElementById('relogin-error');
  form.elements.name.value = state.user?.name ?? '';
  form.elements.password.value = '';
  error.textContent = '';
  dialog.showModal();
  (state.user ? form.elements.password : form.elements.name).focus();
  return new Promise((resolve) => {
    const submit = async (event) => {
      event.preventDefault();
      try {
        state.user = await api.signIn(form.elements.name.value, form.elements.password.value);
        form.removeEventListener('submit', submit);
        dialog.close();
        applyRole();
        resolve();
      } catch (e) {
        error.textContent = e.message;
      }
    };
    form.addEventListener('submit', submit);
    dialog.addEventListener('cancel', (event) => event.preventDefault());
  });
}

function setChrome(signedIn) {
  document.getElementById('bar').hidden = !signedIn;
  document.getElementById('readonly-banner').hidden = !signedIn || canWrite();
}

function applyRole() {
  setChrome(true);
  document.getElementById('who').textContent = `${state.user.name} · ${state.user.role}`;
  document.body.classList.toggle('reader', !canWrite());
}

// ---- pages ------------------------------------------------------------------------------

async function classesPage() {
  const { classes } = await lists('classes');
  show(pageHead('Template classes'),
    h('div', { class: 'card' },
      h('table', { class: 'data', id: 'classes' },
        h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Number'), h('th', { scope: 'col' }, 'Name'))),
        h('tbody', {}, classes.map((c) => h('tr', {},
          h('td', { class: 'mono' }, c.FNumber),
          h('td', {}, h('a', { href: `#/class/${c.FID}` }, c.FName))))))));
}

// The host tells a user no other user's name: the signed-in user by name, others by number.
export function billerName(id) {
  if (id === null || id === undefined || id < 0) return 'none';
  return id === state.user?.user_id ? `you (${state.user.name})` : `user ${id}`;
}

function formatDate(value) {
  if (!value) return '';
  return String(value).slice(0, 10);
}

async function templatesPage(classId) {
  const { classes } = await lists('classes');
  const cls = classes.find((c) => c.FID === classId);
  const answer = await api.call('GetTplData', { lClassID: classId });
  const templates = api.rowsOf(answer.result).sort((a, b) => String(a.FNumber).localeCompare(String(b.FNumber)));
  const body = h('tbody');
  const search = h('input', { type: 'search', id: 'search', placeholder: 'Search number, name or biller', 'aria-label': 'Search templates' });
  const count = h('span', { class: 'muted', 'aria-live': 'polite', id: 'templates-count' });
  // A class may hold thousands of templates: they are shown a page at a time.
  const PAGE = 100;
  let page = 0;
  let shown = templates;
  const previous = h('button', { type: 'button', id: 'page-previous', onclick: () => { page--; fillPage(); } }, '‹ Previous');
  const next = h('button', { type: 'button', id: 'page-next', onclick: () => { page++; fillPage(); } }, 'Next ›');
  const fillPage = () => {
    const pages = Math.max(1, Math.ceil(shown.length / PAGE));
    page = Math.min(Math.max(page, 0), pages - 1);
    const first = page * PAGE;
    body.replaceChildren(...shown.slice(first, first + PAGE).map((t) => h('tr', {},
      h('td', { class: 'mono' }, t.FNumber),
      h('td', {}, h('a', { href: `#/template/${classId}/${t.FID}` }, t.FName)),
      h('td', { class: 'nowrap' }, formatDate(t.FDate)),
      h('td', {}, billerName(t.FBillerID)))));
    if (!shown.length) body.append(h('tr', {}, h('td', { colspan: 4, class: 'empty' }, search.value.trim() ? 'No template matches.' : 'No templates yet.')));
    const range = shown.length ? `${first + 1}–${Math.min(first + PAGE, shown.length)} of ${shown.length}` : '0';
    count.textContent = shown.length === templates.length ? range : `${range} (of ${templates.length} in all)`;
    previous.disabled = page === 0;
    next.disabled = page >= pages - 1;
  };
  const fill = () => {
    const q = search.value.trim().toLowerCase();
    shown = templates.filter((t) => !q || [t.FNumber, t.FName, billerName(t.FBillerID), formatDate(t.FDate)]
      .some((v) => String(v ?? '').toLowerCase().includes(q)));
    page = 0;
    fillPage();
  };
  search.addEventListener('input', fill);
  fill();
  const add = h('a', { class: 'button primary', href: `#/template/${classId}/new`, id: 'new-template' }, 'New template');
  if (!canWrite()) { add.setAttribute('aria-disabled', 'true'); add.removeAttribute('href'); add.title = 'Readers cannot add templates'; }
  show(pageHead(cls ? cls.FName : `Class ${classId}`, [['Template classes', '#/classes']], add),
    h('div', { class: 'card' },
      h('div', { class: 'toolbar' }, search, count),
      h('table', { class: 'data', id: 'templates' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col' }, 'Number'), h('th', { scope: 'col' }, 'Name'),
          h('th', { scope: 'col' }, 'Date'), h('th', { scope: 'col' }, 'Biller'))),
        body),
      h('nav', { class: 'pager', 'aria-label': 'Pages of templates' }, previous, next)));
}

async function route() {
  try {
    if (!state.user) state.user = await api.storedSession();
    if (!state.user) return loginPage();
    applyRole();
    const parts = location.hash.replace(/^#\/?/, '').split('/');
    document.querySelectorAll('[data-nav]').forEach((a) => {
      a.toggleAttribute('aria-current', a.dataset.nav === parts[0] || (a.dataset.nav === 'classes' && parts[0] !== 'options'));
    });
    if (parts[0] === 'class' && /^\d+$/.test(parts[1])) await templatesPage(Number(parts[1]));
    else if (parts[0] === 'template' && /^\d+$/.test(parts[1]))
      await templateEditor(view(), Number(parts[1]), parts[2] === 'new' ? null : Number(parts[2]));
    else if (parts[0] === 'options') await optionsPage(view());
    else await classesPage();
    document.title = `${view().querySelector('h1')?.textContent ?? 'Parvolin'} · Parvolin`;
  } catch (e) {
    show(errorBox(e.message));
  }
}

let shownHash = location.hash;
async function followHash() {
  if (location.hash === shownHash) return; // put back after a leave that was declined
  if (state.unsaved?.()) {
    const target = location.hash;
    const leave = await confirmDialog('Leave without saving?',
      'This template has changes that are not saved. They are lost if you leave.', 'Leave');
    if (!leave) {
      location.hash = shownHash;
      return;
    }
    shownHash = target;
    if (location.hash !== target) location.hash = target;
  }
  shownHash = location.hash;
  state.unsaved = null;
  await route();
  view().focus({ preventScroll: true });
}

api.onSessionEnded(signInAgain);
window.addEventListener('hashchange', followHash);
document.getElementById('signout').addEventListener('click', async () => {
  try { await api.signOut(); } catch { /* signed out here either way */ }
  state.user = null;
  state.lists = {};
  state.unsaved = null;
  announce('Signed out.');
  location.hash = '';
  loginPage();
});
route();
