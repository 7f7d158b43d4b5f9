// The grid of a template's entries: a row of controls per line, lines added, removed and
// moved, the keyboard's moves between lines, and the totals of the fixed amounts. The grid
// changes the entries it is given in place; the amount checks are the caller's.
import { h, announce } from './dom.js';
import { blankEntry, isAmount, itemClassesOf } from './template-entries.js';

const COLUMNS = [
  ['explanation', 'Explanation'], ['account', 'Account'], ['dc', 'D/C'],
  ['amount', 'Amount or expression'], ['currency', 'Currency'], ['itemclass', 'Item class'],
];

// Windowed rendering: a line's controls (a select costs the browser far more than text) are
// made when its row comes near the screen; until then the row shows the line's values as text
// in the same place. The first lines are made at once.
const EAGER_ROWS = 30;

const option = (value, text, selected) => h('option', { value: value ?? '', selected: selected || false }, text);
const accountLabel = (a) => `${a.FNumber} ${a.FName}`;

// `entries` the lines, `accounts` and `currencies` the host's lists, `checks` the amount
// checks (template-check.js). Gives the table and its add button, `render()` to (re)make the
// rows, `rowAt(index)` the row of a line with its controls made, and `showItemClass(entry)`
// for an item class set from elsewhere.
export function entryGrid({ entries, accounts, currencies, writable, readOnlyTitle, checks }) {
  const tbody = h('tbody');
  const total = h('tfoot');

  function cellControl(entry, index, column) {
    const line = index + 1;
    const common = { disabled: !writable, title: readOnlyTitle, 'data-col': column, 'data-row': index };
    switch (column) {
      case 'explanation': {
        const el = h('input', { ...common, value: entry.FExplanation, 'aria-label': `Line ${line} explanation`, maxlength: 200 });
        el.addEventListener('input', () => { entry.FExplanation = el.value; });
        return el;
      }
      case 'account': {
        const el = h('select', { ...common, 'aria-label': `Line ${line} account`, 'aria-describedby': `account-error-${entry.key}` },
          option(null, 'Choose an account…', entry.FAccountID === null),
          accounts.map((a) => option(a.FAccountID, accountLabel(a), a.FAccountID === entry.FAccountID)));
        el.addEventListener('change', () => {
          entry.FAccountID = el.value === '' ? null : Number(el.value);
          const account = accounts.find((a) => a.FAccountID === entry.FAccountID);
          const row = el.closest('tr');
          // A new account brings its usual side and currency; the user may change either after.
          if (account?.FDC === 0 || account?.FDC === 1) entry.FDC = account.FDC;
          if (currencies.some((c) => c.FCurrencyID === account?.FCurrencyID)) entry.FCurrencyID = account.FCurrencyID;
          row.querySelector('[data-col="dc"]').value = String(entry.FDC);
          row.querySelector('[data-col="currency"]').value = String(entry.FCurrencyID);
          entry.FItemClassID = null;
          row.querySelector('.account-error').textContent = '';
          fillItemClasses(entry, row.querySelector('[data-col="itemclass"]'));
          updateTotals();
        });
        return el;
      }
      case 'dc': {
        const el = h('select', { ...common, 'aria-label': `Line ${line} debit or credit` },
          option(1, 'Debit', entry.FDC === 1), option(0, 'Credit', entry.FDC === 0));
        el.addEventListener('change', () => { entry.FDC = Number(el.value); updateTotals(); });
        return el;
      }
      case 'amount': {
        const el = h('input', { ...common, value: entry.amount, class: 'amount', 'aria-label': `Line ${line} amount or amount expression`, 'aria-describedby': `exp-${entry.key}`, autocomplete: 'off', spellcheck: 'false' });
        el.addEventListener('input', () => { entry.amount = el.value; checks.schedule(entry); updateTotals(); });
        return el;
      }
      case 'currency': {
        const el = h('select', { ...common, 'aria-label': `Line ${line} currency` },
          currencies.map((c) => option(c.FCurrencyID, c.FNumber, c.FCurrencyID === entry.FCurrencyID)));
        if (entry.FCurrencyID === null && currencies.length) entry.FCurrencyID = currencies[0].FCurrencyID;
        el.addEventListener('change', () => { entry.FCurrencyID = Number(el.value); });
        return el;
      }
      case 'itemclass': {
        const el = h('select', { ...common, 'aria-label': `Line ${line} item class` }, option(entry.FItemClassID, '…', true));
        el.addEventListener('change', () => { entry.FItemClassID = el.value === '' ? null : Number(el.value); });
        fillItemClasses(entry, el);
        return el;
      }
      default:
        throw new Error(`no column ${column}`);
    }
  }

  async function fillItemClasses(entry, select) {
    let classesOfAccount = [];
    try {
      classesOfAccount = await itemClassesOf(entry.FAccountID);
    } catch (error) {
      select.replaceChildren(option(entry.FItemClassID, 'cannot be read', true));
      select.title = error.message;
      return;
    }
    const known = classesOfAccount.some((c) => c.FItemClassID === entry.FItemClassID);
    select.replaceChildren(
      option(null, classesOfAccount.length ? 'None' : 'No item classes', entry.FItemClassID === null),
      ...classesOfAccount.map((c) => option(c.FItemClassID, `${c.FNumber} ${c.FName}`, c.FItemClassID === entry.FItemClassID)),
      ...(entry.FItemClassID !== null && !known ? [option(entry.FItemClassID, `Item class ${entry.FItemClassID}`, true)] : []));
    select.disabled = !writable || (!classesOfAccount.length && entry.FItemClassID === null);
  }

  // A row not made yet shows the entry's item class when it is made.
  function showItemClass(entry) {
    const select = tbody.querySelector(`tr[data-key="${entry.key}"] [data-col="itemclass"]`);
    if (select) fillItemClasses(entry, select);
  }

  function rowElement(entry, index) {
    const cells = COLUMNS.map(([column, label]) => {
      const control = cellControl(entry, index, column);
      const extra = column === 'amount' ? h('span', { class: 'exp-mark', id: `exp-${entry.key}`, 'aria-live': 'polite' })
        : column === 'account' ? h('span', { class: 'field-error account-error', id: `account-error-${entry.key}`, role: 'alert' }) : null;
      return h('td', { 'data-label': label, class: `col-${column}` }, control, extra);
    });
    const button = (text, label, action, disabled) => h('button', {
      type: 'button', class: 'icon', 'aria-label': `${label} line ${index + 1}`, title: writable ? `${label} line ${index + 1}` : readOnlyTitle,
      disabled: !writable || disabled, 'data-action': action, 'data-row': index, onclick: () => rowAction(action, index),
    }, text);
    return h('tr', { 'data-key': entry.key },
      h('th', { scope: 'row', class: 'line' }, index + 1),
      cells,
      h('td', { class: 'row-actions' },
        button('↑', 'Move up', 'up', index === 0),
        button('↓', 'Move down', 'down', index === entries.length - 1),
        button('✕', 'Remove', 'remove', false)));
  }

  const nearScreen = new IntersectionObserver((seen) => {
    for (const e of seen) if (e.isIntersecting) materialize(e.target);
  }, { rootMargin: '800px 0px' });

  function placeholderRow(entry, index) {
    const account = accounts.find((a) => a.FAccountID === entry.FAccountID);
    const currency = currencies.find((c) => c.FCurrencyID === entry.FCurrencyID);
    const texts = {
      explanation: entry.FExplanation, account: account ? accountLabel(account) : '',
      dc: entry.FDC === 0 ? 'Credit' : 'Debit', amount: entry.amount, currency: currency?.FNumber ?? '', itemclass: '…',
    };
    const row = h('tr', { 'data-key': entry.key, 'data-index': index, class: 'placeholder' },
      h('th', { scope: 'row', class: 'line' }, index + 1),
      COLUMNS.map(([column, label]) => h('td', { 'data-label': label, class: `col-${column}` }, texts[column])),
      h('td', { class: 'row-actions' }));
    nearScreen.observe(row);
    return row;
  }

  // The row of line `index` with its controls, made now if it was a placeholder.
  function materialize(row) {
    if (!row?.classList.contains('placeholder')) return row;
    nearScreen.unobserve(row);
    const index = Number(row.dataset.index);
    const full = rowElement(entries[index], index);
    row.replaceWith(full);
    checks.show(entries[index]);
    return full;
  }
  const rowAt = (index) => materialize(tbody.children[index]);

  function render(focusIndex, focus) {
    nearScreen.disconnect();
    tbody.replaceChildren(...entries.map((entry, index) => (index < EAGER_ROWS ? rowElement(entry, index) : placeholderRow(entry, index))));
    entries.slice(0, EAGER_ROWS).forEach((entry) => checks.show(entry));
    updateTotals();
    if (focusIndex !== undefined && focusIndex >= 0) rowAt(focusIndex)?.querySelector(focus)?.focus();
  }

  function rowAction(action, index) {
    const entry = entries[index];
    if (action === 'remove') {
      entries.splice(index, 1);
      announce(`Line ${index + 1} removed.`);
      const next = Math.min(index, entries.length - 1);
      render(next, '[data-col="explanation"]');
      if (next < 0) addButton.focus();
      return;
    }
    const to = action === 'up' ? index - 1 : index + 1;
    entries.splice(index, 1);
    entries.splice(to, 0, entry);
    announce(`Line ${index + 1} moved to line ${to + 1}.`);
    render(to, `[data-action="${action}"]:not(:disabled)`);
    if (!tbody.contains(document.activeElement)) rowAt(to)?.querySelector('[data-col="explanation"]')?.focus();
  }

  function updateTotals() {
    let debit = 0; let credit = 0; let expressions = 0;
    for (const e of entries) {
      if (!isAmount(e.amount)) { if (e.amount.trim()) expressions++; continue; }
      const value = Number(e.amount.replace(',', '.'));
      if (e.FDC === 1) debit += value; else credit += value;
    }
    const money = (n) => n.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 });
    total.replaceChildren(h('tr', {},
      h('th', { scope: 'row', colspan: 4, class: 'total-label' }, 'Fixed amounts'),
      h('td', { colspan: 4, class: 'totals' },
        h('span', {}, `Debit ${money(debit)}`), h('span', {}, `Credit ${money(credit)}`),
        expressions ? h('span', { class: 'muted' }, `${expressions} by expression`) : null)));
  }

  // Keyboard: Enter and the up and down arrows move to the same column of the next or previous
  // line (Enter on the last line adds one); Tab moves across as usual.
  tbody.addEventListener('keydown', (event) => {
    const cell = event.target.closest('[data-col]');
    if (!cell || event.altKey || event.ctrlKey || event.metaKey) return;
    const row = Number(cell.dataset.row);
    const isSelect = cell.tagName === 'SELECT';
    let to = null;
    if (event.key === 'Enter') to = event.shiftKey ? row - 1 : row + 1;
    else if (!isSelect && event.key === 'ArrowDown') to = row + 1;
    else if (!isSelect && event.key === 'ArrowUp') to = row - 1;
    if (to === null) return;
    event.preventDefault();
    if (to >= entries.length && event.key === 'Enter' && writable) {
      addLine(cell.dataset.col);
      return;
    }
    if (to >= 0) rowAt(to)?.querySelector(`[data-col="${cell.dataset.col}"]`)?.focus();
  });

  // A line is added as one row: the rows above stay as they are, but for the move-down button
  // of the line that was last.
  function addLine(column = 'explanation') {
    const index = entries.length;
    entries.push(blankEntry(currencies, entries));
    const lastDown = tbody.querySelector(`button[data-row="${index - 1}"][data-action="down"]`);
    if (lastDown) lastDown.disabled = !writable;
    tbody.append(rowElement(entries[index], index));
    checks.show(entries[index]);
    updateTotals();
    tbody.querySelector(`[data-row="${index}"][data-col="${column}"]`)?.focus();
  }
  const addButton = h('button', { type: 'button', id: 'add-line', disabled: !writable, title: readOnlyTitle, onclick: () => addLine() }, '+ Add line');

  const table = h('table', { class: 'grid', id: 'entries' },
    h('caption', { class: 'sr-only' }, 'Entries; Enter or the arrow keys move between lines'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col', class: 'line' }, '#'),
      COLUMNS.map(([column, label]) => h('th', { scope: 'col', class: `col-${column}` }, label)),
      h('th', { scope: 'col', class: 'row-actions' }, h('span', { class: 'sr-only' }, 'Line actions')))),
    tbody, total);

  return { table, addButton, render, rowAt, showItemClass };
}
