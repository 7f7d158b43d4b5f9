// The template classes, and the templates of one class with search, a page at a time.
import * as api from './api.js';
import { h, pageHead } from './dom.js';
import { billerName, canWrite, lists } from './state.js';

export async function classesPage(root) {
  const { classes } = await lists('classes');
  root.replaceChildren(pageHead('Template classes'),
    h('div', { class: 'card' },
      h('table', { class: 'data', id: 'classes' },
        h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Number'), h('th', { scope: 'col' }, 'Name'))),
        h('tbody', {}, classes.map((c) => h('tr', {},
          h('td', { class: 'mono' }, c.FNumber),
          h('td', {}, h('a', { href: `#/class/${c.FID}` }, c.FName))))))));
}

function formatDate(value) {
  if (!value) return '';
  return String(value).slice(0, 10);
}

export async function templatesPage(root, classId) {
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
  root.replaceChildren(pageHead(cls ? cls.FName : `Class ${classId}`, [['Template classes', '#/classes']], add),
    h('div', { class: 'card' },
      h('div', { class: 'toolbar' }, search, count),
      h('table', { class: 'data', id: 'templates' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col' }, 'Number'), h('th', { scope: 'col' }, 'Name'),
          h('th', { scope: 'col' }, 'Date'), h('th', { scope: 'col' }, 'Biller'))),
        body),
      h('nav', { class: 'pager', 'aria-label': 'Pages of templates' }, previous, next)));
}
