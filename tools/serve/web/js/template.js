// One template: its header and the grid of its entries (template-grid.js), their amounts
// checked as they are typed (template-check.js), saved, saved as new or deleted
// (template-save.js). This page reads the template, makes the header's fields and lays the
// pieces out.
import * as api from './api.js';
import { h, announce, errorBox, messageNodes, pageHead } from './dom.js';
import { billerName, canWrite, lists, state } from './state.js';
import { amountChecks } from './template-check.js';
import { blankEntry, entryFromRow, isAmount, readItemClassLinks } from './template-entries.js';
import { entryGrid } from './template-grid.js';
import { templateActions } from './template-save.js';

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
  let unsaved = false;
  state.unsaved = () => unsaved;
  const readOnlyTitle = writable ? null : 'Readers cannot change templates';
  let meBiller = header.FID === -1 || header.FBillerID === state.user.user_id;

  // ---- header ----
  // A text of the header with the box beside it that tells what is wrong with it.
  const textField = (id, errorId, label, key, maxlength) => {
    const error = h('p', { class: 'field-error', id: errorId, role: 'alert' });
    const control = h('input', {
      id, value: header[key], disabled: !writable, title: readOnlyTitle, 'aria-label': label,
      required: true, 'aria-describedby': errorId, maxlength,
    });
    const setError = (message) => {
      error.replaceChildren(...(message ? messageNodes(message) : []));
      control.setAttribute('aria-invalid', message ? 'true' : 'false');
    };
    control.addEventListener('input', () => { header[key] = control.value; });
    control.addEventListener('input', () => setError(''));
    return { control, error, setError };
  };
  const number = textField('tpl-number', 'number-error', 'Number', 'FNumber', 40);
  const name = textField('tpl-name', 'name-error', 'Name', 'FName', 120);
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
  const field = (label, control, error, hint) => h('div', { class: 'field' },
    h('label', { for: control.id }, label), control, hint ? h('p', { class: 'hint' }, hint) : null, error);

  // ---- entries and actions ----
  const checks = amountChecks(root);
  const grid = entryGrid({ entries, accounts, currencies, writable, readOnlyTitle, checks });
  let linksRead = Promise.resolve();
  const actions = templateActions({
    root, classId, header, entries, grid, writable, readOnlyTitle,
    fields: { number, name },
    isBiller: () => meBiller,
    linksRead: () => linksRead,
    saved: () => { unsaved = false; },
    reopen: (id) => templateEditor(root, classId, id),
  });

  const title = header.FID === -1 ? 'New template' : `${header.FNumber} ${header.FName}`;
  const date = header.FDate ? String(header.FDate).slice(0, 10) : 'set when saved';
  root.replaceChildren(
    pageHead(title, [['Template classes', '#/classes'], [cls ? cls.FName : `Class ${classId}`, `#/class/${classId}`]],
      actions.deleteButton, actions.saveAsButton, actions.saveButton),
    actions.topError,
    // Saving is a deliberate act, by its buttons only: Enter in a field never submits the form.
    h('form', { class: 'editor', onsubmit: (e) => e.preventDefault() },
      h('section', { class: 'card header-fields', 'aria-label': 'Header' },
        field('Number', number.control, number.error),
        field('Name', name.control, name.error),
        field('Voucher type', voucher, null),
        h('div', { class: 'field' }, h('span', { class: 'label' }, 'Date'), h('p', { class: 'static', id: 'tpl-date' }, date)),
        h('div', { class: 'field check' }, biller, h('label', { for: 'tpl-biller' }, 'Make me the biller on save'),
          header.FID !== -1 ? h('p', { class: 'hint', id: 'tpl-biller-now' }, `Biller now: ${billerName(header.FBillerID)}`) : null)),
      h('section', { class: 'card', 'aria-labelledby': 'entries-title' },
        h('div', { class: 'section-head' }, h('h2', { id: 'entries-title' }, 'Entries'), grid.addButton),
        h('p', { class: 'hint', id: 'expression-hint' },
          'An amount is a number or an expression that the database works out, checked as you type: numbers, + - * / and brackets, ',
          "and the database's own functions (1000 * 1.19, ROUND(1190 / 1.19, 2)). It may name no column or value of the voucher, such as Total."),
        h('div', { class: 'grid-wrap' }, grid.table))));
  grid.render();
  // The item classes the links hold come after the page is shown; a save waits for all of them.
  linksRead = readItemClassLinks(entries, grid.showItemClass);
  linksRead.catch((error) => announce(`The item classes could not be read: ${error.message}`));
  entries.forEach((e) => { if (e.amount.trim() && !isAmount(e.amount)) checks.schedule(e); });
  const editor = root.querySelector('.editor');
  editor.addEventListener('input', () => { unsaved = true; });
  editor.addEventListener('change', () => { unsaved = true; });
  editor.addEventListener('click', (event) => { if (event.target.closest('[data-action], #add-line')) unsaved = true; });
}
