// The shell of the web client: signing in, the bar, and the pages by the address's hash:
//   #/classes                the template classes
//   #/class/ID               the templates of a class
//   #/template/CLASS/FID     one template (FID new for a new one)
//   #/options                the filter options
import * as api from './api.js';
import { h, announce, confirmDialog, errorBox } from './dom.js';
import { canWrite, state } from './state.js';
import { classesPage, templatesPage } from './classes.js';
import { templateEditor } from './template.js';
import { optionsPage } from './options.js';

const view = () => document.getElementById('view');

function show(...nodes) {
  view().replaceChildren(...nodes);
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

async function route() {
  try {
    if (!state.user) state.user = await api.storedSession();
    if (!state.user) return loginPage();
    applyRole();
    const parts = location.hash.replace(/^#\/?/, '').split('/');
    document.querySelectorAll('[data-nav]').forEach((a) => {
      a.toggleAttribute('aria-current', a.dataset.nav === parts[0] || (a.dataset.nav === 'classes' && parts[0] !== 'options'));
    });
    if (parts[0] === 'class' && /^\d+$/.test(parts[1])) await templatesPage(view(), Number(parts[1]));
    else if (parts[0] === 'template' && /^\d+$/.test(parts[1]))
      await templateEditor(view(), Number(parts[1]), parts[2] === 'new' ? null : Number(parts[2]));
    else if (parts[0] === 'options') await optionsPage(view());
    else await classesPage(view());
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
