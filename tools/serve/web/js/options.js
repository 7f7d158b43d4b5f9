// The filter options of the transfer tables: each row's filter, checked against its table with
// CheckFilter as it is typed, and stored with UpdateOption.
import * as api from './api.js';
import { h, debounce, announce, pageHead } from './dom.js';
import { canWrite, lists, state } from './state.js';

export async function optionsPage(root) {
  delete state.lists.transtables; // options change under other users: read them afresh
  const { transtables } = await lists('transtables');
  const writable = canWrite();
  const readOnlyTitle = writable ? null : 'Readers cannot change filter options';

  const rows = transtables.map((table) => {
    const stored = table.FFilter ?? '';
    const input = h('textarea', {
      id: `filter-${table.FID}`, rows: 2, disabled: !writable, title: readOnlyTitle, spellcheck: 'false',
      'aria-describedby': `filter-mark-${table.FID}`, value: stored,
    });
    const mark = h('span', { class: 'exp-mark plain', id: `filter-mark-${table.FID}`, 'aria-live': 'polite' });
    const save = h('button', { type: 'button', class: 'primary', disabled: true, title: readOnlyTitle, id: `filter-save-${table.FID}` }, 'Save');
    let saved = stored;
    const check = debounce(async () => {
      const text = input.value;
      if (text.trim() === '') { setMark('plain', 'No filter: every row'); return; }
      try {
        const ok = (await api.call('CheckFilter', { sExp: text, sTableName: table.FTableName ?? '' })).result === true;
        if (input.value === text) setMark(ok ? 'valid' : 'invalid', ok ? '✓ Valid filter' : `✗ Not a valid filter on ${table.FTableName}`);
      } catch (error) {
        setMark('plain', `Cannot check: ${error.message}`);
      }
    }, 350);
    function setMark(kind, text) {
      mark.className = `exp-mark ${kind}`;
      mark.textContent = text;
      input.setAttribute('aria-invalid', kind === 'invalid' ? 'true' : 'false');
    }
    input.addEventListener('input', () => {
      save.disabled = !writable || input.value === saved;
      setMark('pending', 'Checking…');
      check();
    });
    save.addEventListener('click', async () => {
      save.disabled = true;
      try {
        await api.call('UpdateOption', { sOption: input.value, lngFID: table.FID });
        saved = input.value;
        announce(`The filter of ${table.FName} is saved.`);
      } catch (error) {
        setMark('invalid', `Not saved: ${error.message}`);
        save.disabled = false;
      }
    });
    if (stored) check();
    else setMark('plain', 'No filter: every row');
    return h('tr', {},
      h('td', {}, h('label', { for: input.id }, table.FName ?? `Table ${table.FID}`)),
      h('td', { class: 'mono', 'data-label': 'Table' }, table.FTableName ?? ''),
      h('td', { class: 'filter-cell', 'data-label': 'Filter' }, input, mark),
      h('td', { class: 'row-actions' }, save));
  });

  root.replaceChildren(pageHead('Filter options'),
    h('div', { class: 'card' },
      h('p', { class: 'muted' }, 'The row filter each transfer table applies. A filter is checked against its table as you type.'),
      h('table', { class: 'data options', id: 'options' },
        h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Transfer'), h('th', { scope: 'col' }, 'Table'),
          h('th', { scope: 'col' }, 'Filter'), h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Save')))),
        h('tbody', {}, rows))));
}
