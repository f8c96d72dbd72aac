// The saved computers under the connect form: favourites in Turkish order,
// then the recent ones, each with its actions, and the rename dialog.
import { connectSaved, fillRemoteId, showConnectError } from './connect.mjs';
import { $, openModal } from './dom.mjs';
import { DETAIL_JOIN, iconButton, pickButton, spriteIcon } from './rows.mjs';
import { invoke, listen } from './shell.mjs';
import { ago } from './texts.mjs';

const renameDialog = $('rename');
const renameInput = $('rename-input');

let renaming = null;

function computerRow(c) {
  const row = document.createElement('li');
  const detail = [c.display, c.os, ago(c.lastConnected, Date.now()), c.savedPassword ? 'parola kayıtlı' : '']
    .filter((part) => part)
    .join(DETAIL_JOIN);
  const pick = pickButton(c.nickname || c.name || c.display, detail,
    c.savedPassword ? 'Kayıtlı parolayla bağlan' : 'ID\'yi doldur', () => {
      if (c.savedPassword) connectSaved(c.display);
      else fillRemoteId(c.display);
    });
  row.append(pick);
  row.append(c.favorite
    ? iconButton('Favorilerden çıkar', '★', () => call('set_favorite', { id: c.id, favorite: false }), 'icon starred')
    : iconButton('Favorilere ekle', '☆', () => call('set_favorite', { id: c.id, favorite: true })));
  if (c.favorite) row.append(iconButton('Ad ver', '✎', () => rename(c)));
  if (c.savedPassword) {
    row.append(iconButton('Kayıtlı parolayı unut', spriteIcon('i-key'), () => call('forget_password', { id: c.id })));
  }
  row.append(iconButton('Listeden kaldır', '×', () => call('remove_computer', { id: c.id })));
  return row;
}

function call(command, args) {
  return invoke(command, args).catch(showConnectError).then(renderComputers);
}

function rename(c) {
  renaming = c;
  renameInput.value = c.nickname || '';
  // A return value left over from an earlier close must not count as a save.
  renameDialog.returnValue = '';
  openModal(renameDialog);
}

const turkishOrder = new Intl.Collator('tr');

function renderComputers() {
  return invoke('list_computers').then((list) => (Array.isArray(list) ? list : []), () => []).then((list) => {
    const favorites = list.filter((c) => c.favorite)
      .sort((a, b) => turkishOrder.compare(a.nickname || a.name || '', b.nickname || b.name || ''));
    const recents = list.filter((c) => !c.favorite);
    $('favorites').replaceChildren(...favorites.map(computerRow));
    $('recents').replaceChildren(...recents.map(computerRow));
    $('favorites-block').hidden = favorites.length === 0;
    $('recents-block').hidden = recents.length === 0;
  });
}

export function startSavedComputers() {
  renameDialog.addEventListener('close', () => {
    if (renameDialog.returnValue === 'ok' && renaming) {
      call('set_nickname', { id: renaming.id, nickname: renameInput.value });
    }
    renaming = null;
  });

  // Enter in the name field saves; the form's first button is "Vazgeç".
  renameInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      renameInput.form.requestSubmit($('rename-save'));
    }
  });

  renderComputers();
  listen('computers-changed', () => renderComputers());
}
