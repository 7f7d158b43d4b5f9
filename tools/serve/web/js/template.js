// One template: its header and the grid of its entries, saved with SaveTemplate (and the
// entries' item classes with SaveItemClass), saved as a new template, or deleted. Nothing the
// user typed is dropped on a failed save: the page keeps its own copy until a save succeeds.
import * as api from './api.js';
import { h, debounce, announce, confirmDialog, limited, messageNodes } from './dom.js';
import { billerName, canWrite, errorBox, lists, pageHead, state } from './app.js';

const AMOUNT = /^[+-]?(\d+([.,]\d*)?|[.,]\d+)$/;
let nextKey = 1;

// An amount when the text is a plain number, else an amount expression.
const isAmount = (text) => AMOUNT.test(text.trim());

function entryFromRow(row) {
  const expression = row.FAmountExp ?? '';
  return {
    key: nextKey++,
    FID: row.FID ?? -1,
    FExplanation: row.FExplanation ?? '',
    FAccountID: row.FAccountID ?? null,
    FDC: row.FDC ?? 1,
    amount: expression !== '' ? expression : (row.FAmount ?? '') === '' ? '' : String(row.FAmount),
    FCurrencyID: row.FCurrencyID ?? null,
    FItemClassID: row.FItemClassID ?? null,
    check: null, // null, 'pending', 'valid', 'invalid'
  };
}

// A new line takes the template's currency: the one its lines use most, else the first known.
function blankEntry(currencies, entries) {
  const counts = new Map();
  for (const e of entries) if (e.FCurrencyID !== null) counts.set(e.FCurrencyID, (counts.get(e.FCurrencyID) ?? 0) + 1);
  let currency = currencies[0]?.FCurrencyID ?? null;
  let most = 0;
  for (const [id, n] of counts) if (n > most) { most = n; currency = id; }
  return entryFromRow({ FCurrencyID: currency });
}

// The component's calls that a page makes for each of its lines go a few at a time, so that a
// long template does not send hundreds at once.
const perLine = limited(4);

const itemClassCache = new Map();
// The item classes an account carries (GetItemClass), read once per account.
function itemClassesOf(accountId) {
  if (accountId === null) return Promise.resolve([]);
  if (!itemClassCache.has(accountId)) {
    itemClassCache.set(accountId, api.call('GetItemClass', { lngFID: accountId })
      .then((answer) => api.rowsOf(answer.result))
      .catch((error) => { itemClassCache.delete(accountId); throw error; }));
  }
  return itemClassCache.get(accountId);
}

export async function templateEditor(root, classId, fid) {
  const { accounts, currencies, classes, vouchertypes } = await lists('accounts', 'currencies', 'classes', 'vouchertypes');
  const cls = classes.find((c) => c.FID === classId);
  let header = { FID: -1, FNumber: '', FName: '', FVoucherID: '', FBillerID: -1, FDate: null };
  let entries = [];
  if (fid !== null) {
    const [heads, rows] = await Promise.all([
      api.call('GetTplData', { lClassID: classId }),
      api.call('GetTlpEntrysData', { lClassID: fid }),
    ]);
    const found = api.rowsOf(heads.result).find((t) => t.FID === fid);
    if (!found) {
      root.replaceChildren(errorBox(`There is no template ${fid} in class ${classId}.`));
      return;
    }
    header = { ...found, FVoucherID: found.FVoucherID ?? '' };
    entries = api.rowsOf(rows.result)
      .sort((a, b) => (a.FEntryID ?? 0) - (b.FEntryID ?? 0) || a.FID - b.FID)
      .map(entryFromRow);
  } else {
    entries = [blankEntry(currencies, [])];
  }
  const writable = canWrite();
  // The assignments the item-class links hold win over the entry's own column. They come one
  // GetAdds call per entry, so they are read after the page is shown, a few at a time, and each
  // line's item class is put in when its answer comes; a save waits for all of them.
  let linksRead = Promise.resolve();
  async function readLinks() {
    const queue = entries.filter((e) => e.FID > 0);
    const worker = async () => {
      for (let e = queue.shift(); e; e = queue.shift()) {
        const adds = api.rowsOf((await perLine(() => api.call('GetAdds', { lngFID: e.FID }))).result);
        if (!adds.length || adds[0].FItemClassID === e.FItemClassID) continue;
        e.FItemClassID = adds[0].FItemClassID;
        const select = tbody.querySelector(`tr[data-key="${e.key}"] [data-col="itemclass"]`);
        if (select) fillItemClasses(e, select);
      }
    };
    await Promise.all(Array.from({ length: 4 }, worker));
  }
  let unsaved = false;
  state.unsaved = () => unsaved;
  const readOnlyTitle = writable ? null : 'Readers cannot change templates';
  let meBiller = header.FID === -1 || header.FBillerID === state.user.user_id;

  // ---- header ----
  const fieldError = (id) => h('p', { class: 'field-error', id, role: 'alert' });
  const numberError = fieldError('number-error');
  const nameError = fieldError('name-error');
  const input = (id, label, value, extra = {}) => h('input', {
    id, value, disabled: !writable, title: readOnlyTitle, 'aria-label': label, ...extra,
  });
  const number = input('tpl-number', 'Number', header.FNumber, { required: true, 'aria-describedby': 'number-error', maxlength: 40 });
  const name = input('tpl-name', 'Name', header.FName, { required: true, 'aria-describedby': 'name-error', maxlength: 120 });
  // The voucher type by its name; a type the list does not know (set by another program) is
  // kept and shown by its number.
  const voucherId = header.FVoucherID === '' ? null : header.FVoucherID;
  const voucher = h('select', { id: 'tpl-voucher', disabled: !writable, title: readOnlyTitle },
    h('option', { value: '', selected: voucherId === null }, 'None'),
    vouchertypes.map((v) => h('option', { value: v.FVoucherID, selected: v.FVoucherID === voucherId }, `${v.FNumber} ${v.FName}`)),
    voucherId !== null && !vouchertypes.some((v) => v.FVoucherID === voucherId)
      ? h('option', { value: voucherId, selected: true }, `Type ${voucherId}`) : null);
  const biller = h('input', { type: 'checkbox', id: 'tpl-biller', checked: meBiller, disabled: !writable, title: readOnlyTitle });
  biller.addEventListener('change', () => { meBiller = biller.checked; });
  voucher.addEventListener('change', () => { header.FVoucherID = voucher.value; });
  for (const [element, key] of [[number, 'FNumber'], [name, 'FName']]) {
    element.addEventListener('input', () => { header[key] = element.value; });
  }
  number.addEventListener('input', () => setFieldError(number, numberError, ''));
  name.addEventListener('input', () => setFieldError(name, nameError, ''));
  const field = (label, control, error, hint) => h('div', { class: 'field' },
    h('label', { for: control.id }, label), control, hint ? h('p', { class: 'hint' }, hint) : null, error);

  // ---- grid ----
  const topError = h('div', { class: 'error-box', role: 'alert', id: 'save-error', hidden: true });
  const tbody = h('tbody');
  const total = h('tfoot');

  const option = (value, text, selected) => h('option', { value: value ?? '', selected: selected || false }, text);
  const accountLabel = (a) => `${a.FNumber} ${a.FName}`;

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
        el.addEventListener('input', () => { entry.amount = el.value; scheduleCheck(entry, el); updateTotals(); });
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

  // One debounced check per line, so that typing on one line does not drop another's check;
  // an answer that arrives after the text changed again is dropped.
  const checkers = new Map();
  const checkerOf = (entry) => {
    if (!checkers.has(entry.key)) checkers.set(entry.key, debounce(() => check(entry), 350));
    return checkers.get(entry.key);
  };
  async function check(entry) {
    const text = entry.amount;
    let valid = false;
    try {
      if (entry.amount !== text) return;
      valid = (await perLine(() => api.call('CheckExp', { sExp: text.trim() }))).result === true;
    } catch (error) {
      announce(`The expression could not be checked: ${error.message}`);
      if (entry.amount === text) { entry.check = null; showCheck(entry); }
      return;
    }
    if (entry.amount !== text) return;
    entry.check = valid ? 'valid' : 'invalid';
    showCheck(entry);
  }

  function scheduleCheck(entry) {
    const text = entry.amount.trim();
    entry.check = text === '' || isAmount(text) ? null : 'pending';
    showCheck(entry);
    if (entry.check === 'pending') checkerOf(entry)();
  }

  function showCheck(entry) {
    const mark = root.querySelector(`#exp-${entry.key}`);
    if (!mark) return;
    const input = mark.parentElement.querySelector('input');
    const texts = { pending: 'Checking…', valid: '✓ Valid expression', invalid: '✗ Not a valid expression' };
    mark.textContent = entry.check ? texts[entry.check] : isAmount(entry.amount) && entry.amount.trim() ? 'Amount' : '';
    mark.className = `exp-mark ${entry.check ?? 'plain'}`;
    input.setAttribute('aria-invalid', entry.check === 'invalid' ? 'true' : 'false');
  }

  const COLUMNS = [
    ['explanation', 'Explanation'], ['account', 'Account'], ['dc', 'D/C'],
    ['amount', 'Amount or expression'], ['currency', 'Currency'], ['itemclass', 'Item class'],
  ];

  function rowElement(entry, index) {
    {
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
  }

  // Windowed rendering: a line's controls (a select costs the browser far more than text) are
  // made when its row comes near the screen; until then the row shows the line's values as text
  // in the same place. The first lines are made at once.
  const EAGER_ROWS = 30;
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
    showCheck(entries[index]);
    return full;
  }
  const rowAt = (index) => materialize(tbody.children[index]);

  function renderGrid(focusIndex, focus) {
    nearScreen.disconnect();
    tbody.replaceChildren(...entries.map((entry, index) => (index < EAGER_ROWS ? rowElement(entry, index) : placeholderRow(entry, index))));
    entries.slice(0, EAGER_ROWS).forEach((entry) => showCheck(entry));
    updateTotals();
    if (focusIndex !== undefined && focusIndex >= 0) rowAt(focusIndex)?.querySelector(focus)?.focus();
  }

  function rowAction(action, index) {
    const entry = entries[index];
    if (action === 'remove') {
      entries.splice(index, 1);
      announce(`Line ${index + 1} removed.`);
      const next = Math.min(index, entries.length - 1);
      renderGrid(next, '[data-col="explanation"]');
      if (next < 0) addButton.focus();
      return;
    }
    const to = action === 'up' ? index - 1 : index + 1;
    entries.splice(index, 1);
    entries.splice(to, 0, entry);
    announce(`Line ${index + 1} moved to line ${to + 1}.`);
    renderGrid(to, `[data-action="${action}"]:not(:disabled)`);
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
    showCheck(entries[index]);
    updateTotals();
    tbody.querySelector(`[data-row="${index}"][data-col="${column}"]`)?.focus();
  }
  const addButton = h('button', { type: 'button', id: 'add-line', disabled: !writable, title: readOnlyTitle, onclick: () => addLine() }, '+ Add line');

  // ---- saving ----
  function setFieldError(control, box, message) {
    box.replaceChildren(...(message ? messageNodes(message) : []));
    control.setAttribute('aria-invalid', message ? 'true' : 'false');
  }
  function showTopError(message, detail) {
    topError.hidden = !message;
    topError.replaceChildren(...(message ? [message, ...(detail ? [' ', ...messageNodes(detail)] : [])] : []));
    if (message) topError.scrollIntoView({ block: 'nearest' });
  }

  // The problems found before anything is sent; marks them beside their fields.
  function localProblems() {
    let problems = 0;
    setFieldError(number, numberError, header.FNumber.trim() ? '' : 'Give the template a number.');
    setFieldError(name, nameError, header.FName.trim() ? '' : 'Give the template a name.');
    problems += !header.FNumber.trim() + !header.FName.trim();
    entries.forEach((entry, index) => {
      const missing = entry.FAccountID === null;
      if (missing) rowAt(index);
      const box = root.querySelector(`#account-error-${entry.key}`);
      if (box) box.textContent = missing ? 'Choose an account.' : '';
      problems += missing;
    });
    return problems;
  }

  function templateRecord(asNew) {
    const voucherText = String(header.FVoucherID).trim();
    return {
      FID: asNew ? -1 : header.FID,
      FParentID: classId,
      FNumber: header.FNumber.trim(),
      FName: header.FName.trim(),
      FVoucherID: voucherText === '' ? null : Number(voucherText),
      FBillerID: meBiller ? -1 : header.FBillerID,
      Entry: entries.map((e, i) => {
        const text = e.amount.trim();
        const amount = text !== '' && isAmount(text);
        return {
          FID: asNew ? -1 : e.FID,
          FEntryID: i + 1,
          FExplanation: e.FExplanation,
          FAccountID: e.FAccountID,
          FDC: e.FDC,
          FAmount: amount ? Number(text.replace(',', '.')) : null,
          FAmountExp: amount || text === '' ? null : text,
          FCurrencyID: e.FCurrencyID,
          FItemClassID: e.FItemClassID,
        };
      }),
    };
  }

  async function save(asNew) {
    showTopError('');
    if (localProblems()) {
      announce('The template was not saved: see the marked fields.');
      return;
    }
    const refused = entries.map((e, i) => (e.check === 'invalid' ? i + 1 : null)).filter((n) => n !== null);
    if (refused.length) {
      const lines = refused.length === 1 ? `Line ${refused[0]} has` : `Lines ${refused.join(', ')} have`;
      const go = await confirmDialog('Save with an expression the database refuses?',
        `${lines} an amount expression the database does not accept, so no voucher can be made from it until it is corrected.`,
        'Save anyway');
      if (!go) return;
    }
    setBusy(true);
    try {
      await linksRead;
    } catch (error) {
      setBusy(false);
      showTopError(`The template was not saved: its item classes could not be read (${error.message}).`);
      return;
    }
    const record = templateRecord(asNew);
    let id;
    try {
      id = (await api.call('SaveTemplate', { Datas: record })).result;
    } catch (error) {
      setBusy(false);
      explainFailure(error);
      return;
    }
    // The entries as stored, for their identifiers; then their item classes.
    try {
      const stored = api.rowsOf((await api.call('GetTlpEntrysData', { lClassID: id })).result)
        .sort((a, b) => (a.FEntryID ?? 0) - (b.FEntryID ?? 0));
      const links = stored.map((row) => ({ FID: row.FID, FItemClassID: record.Entry[(row.FEntryID ?? 0) - 1]?.FItemClassID ?? null }));
      if (links.length) await api.call('SaveItemClass', { vec: links });
    } catch (error) {
      setBusy(false);
      showTopError(`The template was saved as ${id}, but its item classes were not: ${error.message}`);
      return;
    }
    setBusy(false);
    unsaved = false;
    announce(`Template ${record.FNumber} saved.`);
    const target = `#/template/${classId}/${id}`;
    if (location.hash !== target) location.hash = target;
    else await templateEditor(root, classId, id);
  }

  function explainFailure(error) {
    const message = error.message;
    if (/template number\b/i.test(message) || /CheckNumber/.test(message)) {
      setFieldError(number, numberError, message);
      number.focus();
    } else if (/template name\b/i.test(message) || /CheckName/.test(message)) {
      setFieldError(name, nameError, message);
      name.focus();
    } else {
      showTopError('The template was not saved:', message);
    }
    announce('The template was not saved.');
  }

  async function remove() {
    const ok = await confirmDialog('Delete this template?',
      `Template ${header.FNumber} "${header.FName}" and its ${entries.length} entries will be deleted. This cannot be undone.`, 'Delete');
    if (!ok) return;
    setBusy(true);
    try {
      await api.call('DelTemplate', { lFID: header.FID });
    } catch (error) {
      setBusy(false);
      showTopError('The template was not deleted:', error.message);
      return;
    }
    unsaved = false;
    announce(`Template ${header.FNumber} deleted.`);
    location.hash = `#/class/${classId}`;
  }

  const actionButton = (id, text, cls, onclick, hide) => hide ? null : h('button', {
    type: 'button', id, class: cls, disabled: !writable, title: readOnlyTitle, onclick,
  }, text);
  const saveButton = actionButton('save', 'Save', 'primary', () => save(false));
  const saveAsButton = actionButton('save-as-new', 'Save as new', '', () => save(true), header.FID === -1);
  const deleteButton = actionButton('delete', 'Delete', 'danger', remove, header.FID === -1);
  function setBusy(busy) {
    for (const b of [saveButton, saveAsButton, deleteButton]) if (b) b.disabled = busy || !writable;
    root.querySelector('.editor')?.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  const title = header.FID === -1 ? 'New template' : `${header.FNumber} ${header.FName}`;
  const date = header.FDate ? String(header.FDate).slice(0, 10) : 'set when saved';
  root.replaceChildren(
    pageHead(title, [['Template classes', '#/classes'], [cls ? cls.FName : `Class ${classId}`, `#/class/${classId}`]],
      deleteButton, saveAsButton, saveButton),
    topError,
    // Saving is a deliberate act, by its buttons only: Enter in a field never submits the form.
    h('form', { class: 'editor', onsubmit: (e) => e.preventDefault() },
      h('section', { class: 'card header-fields', 'aria-label': 'Header' },
        field('Number', number, numberError),
        field('Name', name, nameError),
        field('Voucher type', voucher, null),
        h('div', { class: 'field' }, h('span', { class: 'label' }, 'Date'), h('p', { class: 'static', id: 'tpl-date' }, date)),
        h('div', { class: 'field check' }, biller, h('label', { for: 'tpl-biller' }, 'Make me the biller on save'),
          header.FID !== -1 ? h('p', { class: 'hint', id: 'tpl-biller-now' }, `Biller now: ${billerName(header.FBillerID)}`) : null)),
      h('section', { class: 'card', 'aria-labelledby': 'entries-title' },
        h('div', { class: 'section-head' }, h('h2', { id: 'entries-title' }, 'Entries'), addButton),
        h('p', { class: 'hint', id: 'expression-hint' },
          'An amount is a number or an expression that the database works out, checked as you type: numbers, + - * / and brackets, ',
          "and the database's own functions (1000 * 1.19, ROUND(1190 / 1.19, 2)). It may name no column or value of the voucher, such as Total."),
        h('div', { class: 'grid-wrap' },
          h('table', { class: 'grid', id: 'entries' },
            h('caption', { class: 'sr-only' }, 'Entries; Enter or the arrow keys move between lines'),
            h('thead', {}, h('tr', {}, h('th', { scope: 'col', class: 'line' }, '#'),
              COLUMNS.map(([column, label]) => h('th', { scope: 'col', class: `col-${column}` }, label)),
              h('th', { scope: 'col', class: 'row-actions' }, h('span', { class: 'sr-only' }, 'Line actions')))),
            tbody, total)))));
  renderGrid();
  linksRead = readLinks();
  linksRead.catch((error) => announce(`The item classes could not be read: ${error.message}`));
  entries.forEach((e) => { if (e.amount.trim() && !isAmount(e.amount)) scheduleCheck(e); });
  const editor = root.querySelector('.editor');
  editor.addEventListener('input', () => { unsaved = true; });
  editor.addEventListener('change', () => { unsaved = true; });
  editor.addEventListener('click', (event) => { if (event.target.closest('[data-action], #add-line')) unsaved = true; });
}
