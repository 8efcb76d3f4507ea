'use strict';

const SWATCHES = ['#0A84FF', '#32ADE6', '#34C759', '#5E5CE6', '#FF9F0A', '#FF3B30', '#FF2D55', '#30B0C7'];

const I18N = {
  en: @i18n_en.json@,
  vi: @i18n_vi.json@
};

// The window's keyboard shortcuts, as the host matches them: listed in the
// guide (each row's text is the dictionary's "sc_" + action) and named in
// the tooltip of the button that does the same.
const SHORTCUTS = @shortcuts.json@.rows;

// Static texts refreshed from the dictionary on every snapshot.
const STATIC_TEXTS = [
  ['lblAccProfile', 'acc_profile'], ['lblAccName', 'acc_name'], ['lblAccColor', 'acc_color'],
  ['lblAutoWake', 'auto_wake'], ['lblAutoWakeSub', 'auto_wake_sub'], ['lblAccCloud', 'acc_cloud'],
  ['btnPickAccDir', 'browse'], ['lblAccNet', 'net_sec'], ['lblNetType', 'net_type'],
  ['btnDeleteAcc', 'remove'], ['btnAccCancel', 'cancel'], ['btnAccSave', 'save'],
  ['setModalTitle', 'settings'], ['lblSecAppearance', 'sec_app'], ['lblTheme', 'theme'],
  ['lblLang', 'lang'], ['lblSecPerf', 'sec_perf'], ['lblNotif', 'notif'],
  ['lblNotifActive', 'notif_act'], ['lblLowMem', 'low_mem'], ['lblShortcuts', 'shortcuts'],
  ['lblSleepMins', 'sleep_mins'], ['lblKeepAlive', 'keep_alive'], ['lblCloseTray', 'close_tray'],
  ['lblSpellCheck', 'spell_check'],
  ['lblSecBackup', 'sec_backup'], ['btnPickDefDir', 'browse'], ['lblAutoBackupExit', 'auto_backup'],
  ['btnCheckUpd', 'check_upd'], ['btnInstallUpd', 'install_upd'], ['btnOpenDataDir', 'open_folder'],
  ['lblDataFolder', 'data_folder'], ['btnSetCancel', 'cancel'], ['btnSetSave', 'save_changes'],
  ['helpModalTitle', 'help_title'], ['hTip1T', 'h1_t'], ['hTip1D', 'h1_d'], ['hTip2T', 'h2_t'],
  ['hTip2D', 'h2_d'], ['hTip3T', 'h3_t'], ['hTip3D', 'h3_d'], ['disclaimerText', 'disclaimer'],
  ['btnHelpClose', 'done']
];

const STATUSES = ['active', 'background', 'sleeping'];
const PROXY_KINDS = ['none', 'http', 'socks5'];
const MODAL_IDS = ['accModal', 'settingsModal', 'helpModal'];

let appState = null;
let editingId = null;
let selectedColor = SWATCHES[0];
let themeDraft = 'auto';
let langDraft = 'auto';
let toastTimer = null;
// The row being dragged (its record in shownRows), or null.
let dragSource = null;
// The rows on show by key (the workspace id), each with its parts and the
// snapshot entry it shows; kept across snapshots, so a row's node, and a drag
// started on it, outlive the snapshot that updates it.
let shownRows = new Map();
let emptyNote = null;
// Why the page has the host give its view the whole window: 'modal' while a
// modal is on show, 'menu' while a context menu wider than the column is open.
const coverHolds = new Set();
// Where the open context menu was asked for, so it can be placed again once
// the view has its new size.
let menuAnchor = null;
const MENU_MARGIN = 8;

function $(id) {
  return document.getElementById(id);
}

function post(obj) {
  const ipc = window.ipc;
  if (!ipc || typeof ipc.postMessage !== 'function') return;
  try {
    ipc.postMessage(JSON.stringify(obj));
  } catch (e) {
    // The host is gone or refused the message; the page has nobody to tell.
  }
}

// The host is told when the first hold starts and when the last one ends, so
// a modal opened from a menu keeps the window without a round trip.
function holdCover(reason) {
  const was = coverHolds.size > 0;
  coverHolds.add(reason);
  if (!was) post({ action: 'set_modal', open: true });
}

function releaseCover(reason) {
  if (!coverHolds.delete(reason)) return;
  if (coverHolds.size === 0) post({ action: 'set_modal', open: false });
}

// Runs `fn` once the page's current look has been painted.
function afterPaint(fn) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(run, 0));
  // A page that is not painting (its window hidden) still gets there.
  setTimeout(run, 250);
}

function settingsOf(state) {
  return state && state.settings && typeof state.settings === 'object' ? state.settings : {};
}

function accountsOf(state) {
  return state && Array.isArray(state.accounts) ? state.accounts : [];
}

function textOr(value, fallback) {
  return typeof value === 'string' ? value : fallback;
}

function currentLang() {
  if (!appState) return 'en';
  const lang = textOr(settingsOf(appState).language, 'auto').toLowerCase();
  if (lang === 'vi' || lang === 'en') return lang;
  return appState.system_lang === 'vi' ? 'vi' : 'en';
}

function t(key) {
  const table = I18N[currentLang()];
  if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  if (Object.prototype.hasOwnProperty.call(I18N.en, key)) return I18N.en[key];
  return key;
}

function applyTheme() {
  if (!appState) return;
  const theme = textOr(settingsOf(appState).theme, 'auto').toLowerCase();
  const dark = theme === 'dark' || (theme === 'auto' && appState.system_dark === true);
  document.documentElement.classList.toggle('dark', dark);
}

function applyTranslations() {
  $('searchInput').placeholder = t('search');
  for (const [id, key] of STATIC_TEXTS) {
    const el = $(id);
    if (el) el.textContent = t(key);
  }
  for (const val of ['auto', 'light', 'dark']) {
    const seg = $('segTheme').querySelector('.seg-btn[data-val="' + val + '"]');
    if (seg) seg.textContent = t(val);
  }
  const langAuto = $('segLang').querySelector('.seg-btn[data-val="auto"]');
  if (langAuto) langAuto.textContent = t('auto');
  renderShortcuts();
}

function renderShortcuts() {
  const list = $('shortcutList');
  list.replaceChildren();
  for (const row of SHORTCUTS) {
    const line = document.createElement('div');
    line.className = 'shortcut-row';
    const keys = document.createElement('span');
    keys.className = 'shortcut-keys';
    for (const chord of row.keys) {
      const key = document.createElement('kbd');
      key.textContent = chord;
      keys.appendChild(key);
    }
    const text = document.createElement('span');
    text.className = 'shortcut-text';
    text.textContent = t('sc_' + row.action);
    line.append(keys, text);
    list.appendChild(line);
  }
}

// Tooltips stay in English; they only gain the keys.
function nameShortcutsInTooltips() {
  for (const row of SHORTCUTS) {
    const button = row.button ? $(row.button) : null;
    if (button) button.title = button.title + ' (' + row.keys.join(', ') + ')';
  }
}

function normStatus(status) {
  return STATUSES.indexOf(status) >= 0 ? status : 'sleeping';
}

function foldCase(text) {
  return String(text).normalize('NFC').toLowerCase();
}

function searchQuery() {
  return foldCase($('searchInput').value.trim());
}

function avatarLetter(name) {
  if (typeof name !== 'string') return 'W';
  const first = Array.from(name.trim().normalize('NFC'))[0];
  return first ? first.toUpperCase() : 'W';
}

// ---- Workspace list -------------------------------------------------------

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function renderList() {
  const list = $('accountsList');
  const query = searchQuery();
  const accounts = !appState ? [] : accountsOf(appState).filter((acc) =>
    !!acc && typeof acc === 'object' &&
    (query === '' || foldCase(textOr(acc.name, '')).includes(query)));

  const next = new Map();
  const order = [];
  for (const acc of accounts) {
    // A repeated id still gets a row of its own.
    let key = String(acc.id);
    for (let n = 2; next.has(key); ++n) key = String(acc.id) + '\u0000' + n;
    const rec = shownRows.get(key) || buildRow(String(acc.id));
    updateRow(rec, acc, query === '');
    next.set(key, rec);
    order.push(rec.row);
  }
  for (const [key, rec] of shownRows) {
    if (next.has(key)) continue;
    // A drag of a workspace that is gone has nothing to drop.
    if (dragSource === rec) dragSource = null;
    rec.row.remove();
  }
  shownRows = next;

  if (!appState || order.length > 0) {
    if (emptyNote) emptyNote.remove();
  } else {
    if (!emptyNote) {
      emptyNote = document.createElement('div');
      emptyNote.className = 'empty-note';
    }
    setText(emptyNote, t('empty'));
    if (emptyNote.parentNode !== list) list.appendChild(emptyNote);
  }
  arrangeRows(list, order);
}

// Puts the list's rows (all of them in `order`, some not yet in the list)
// into that order, moving only rows out of place.
function arrangeRows(list, order) {
  let next = list.firstChild;
  for (const row of order) {
    if (row === next) {
      next = next.nextSibling;
    } else {
      list.insertBefore(row, next);
    }
  }
}

// A row's elements and handlers; updateRow fills them in from the snapshot.
function buildRow(idText) {
  const row = document.createElement('div');
  row.className = 'acc-row';
  row.dataset.id = idText;

  const wrap = document.createElement('div');
  wrap.className = 'avatar-wrap';
  const avatar = document.createElement('div');
  avatar.className = 'avatar';
  const dot = document.createElement('div');
  dot.className = 'status-dot';
  wrap.appendChild(avatar);
  wrap.appendChild(dot);
  row.appendChild(wrap);

  const info = document.createElement('div');
  info.className = 'acc-info';
  const name = document.createElement('div');
  name.className = 'acc-name';
  const meta = document.createElement('div');
  meta.className = 'acc-meta';
  info.appendChild(name);
  info.appendChild(meta);
  row.appendChild(info);

  const more = document.createElement('button');
  more.className = 'more-btn';
  more.textContent = '•••';
  row.appendChild(more);

  const rec = { row, wrap, avatar, dot, name, meta, more, badge: null, color: null, acc: null, id: null };

  row.addEventListener('click', (e) => {
    if (more.contains(e.target)) return;
    post({ action: 'switch', id: rec.id });
  });
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openContextMenu(rec.acc, e.clientX, e.clientY);
  });
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    const r = more.getBoundingClientRect();
    openContextMenu(rec.acc, r.right, r.bottom + 4);
  });

  row.addEventListener('dragstart', (e) => {
    if (!row.draggable) {
      e.preventDefault();
      return;
    }
    dragSource = rec;
    row.classList.add('dragging');
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'move';
      // A private type, so the id can never be dropped as text into a field.
      try {
        e.dataTransfer.setData('application/x-lumaret-workspace', row.dataset.id);
      } catch (err) {
        // Dragging still works from dragSource alone.
      }
    }
  });
  const over = (e) => {
    if (dragSource === null || dragSource === rec) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    row.classList.add('drag-over');
  };
  row.addEventListener('dragenter', over);
  row.addEventListener('dragover', over);
  row.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && row.contains(e.relatedTarget)) return;
    // WebKit gives drag events no relatedTarget and fires the leave after the
    // enter, so moving between a row's own children would drop the marker;
    // the pointer position tells whether it really left the row.
    const box = row.getBoundingClientRect();
    const inside = e.clientX > box.left && e.clientX < box.right &&
      e.clientY > box.top && e.clientY < box.bottom;
    if (inside) return;
    row.classList.remove('drag-over');
  });
  row.addEventListener('dragend', endDrag);
  row.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const source = dragSource;
    clearDragMarks();
    if (source === null || source === rec) return;
    const ids = accountsOf(appState).map((a) => a && a.id);
    const from = ids.indexOf(source.id);
    const to = ids.indexOf(rec.id);
    if (from < 0 || to < 0) return;
    ids.splice(from, 1);
    ids.splice(to, 0, source.id);
    post({ action: 'reorder_accounts', ids: ids });
  });
  return rec;
}

// Brings a row up to date with its workspace's snapshot entry; marks of a
// drag in progress stay.
function updateRow(rec, acc, canDrag) {
  rec.acc = acc;
  rec.id = acc.id;
  const status = normStatus(acc.status);
  rec.row.classList.toggle('active', acc.id === appState.active_id);
  rec.row.draggable = canDrag;

  const color = textOr(acc.color, '');
  if (rec.color !== color) {
    rec.color = color;
    // Cleared first: a colour the browser refuses would leave the old one.
    rec.avatar.style.background = '';
    rec.avatar.style.background = color || '#0A84FF';
    if (!rec.avatar.style.background) rec.avatar.style.background = '#0A84FF';
  }
  setText(rec.avatar, avatarLetter(acc.name));
  // The collapsed sidebar shows only the avatar: its name comes on hover.
  const fullName = textOr(acc.name, '');
  if (rec.wrap.title !== fullName) rec.wrap.title = fullName;
  const dotClass = 'status-dot ' + status;
  if (rec.dot.className !== dotClass) rec.dot.className = dotClass;
  setText(rec.name, textOr(acc.name, ''));
  setText(rec.meta, t(status) + (acc.proxy_summary ? ' • ' + acc.proxy_summary : ''));

  const unread = Number(acc.unread) || 0;
  if (unread > 0) {
    if (!rec.badge) {
      rec.badge = document.createElement('span');
      rec.badge.className = 'badge';
      rec.row.insertBefore(rec.badge, rec.more);
    }
    setText(rec.badge, unread > 99 ? '99+' : String(Math.floor(unread)));
  } else if (rec.badge) {
    rec.badge.remove();
    rec.badge = null;
  }
}

function clearDragMarks() {
  for (const el of document.querySelectorAll('.acc-row.dragging, .acc-row.drag-over')) {
    el.classList.remove('dragging', 'drag-over');
  }
}

function endDrag() {
  dragSource = null;
  clearDragMarks();
}

// ---- Context menu ---------------------------------------------------------

function closeContextMenu() {
  $('ctxMenu').classList.remove('show');
  document.body.classList.remove('menu-cover');
  menuAnchor = null;
  releaseCover('menu');
}

// Keeps the open menu inside the view. One wider than the sidebar's column
// (always in the collapsed layout) has the host give the view the whole
// window, and is placed again when the view has grown.
function placeContextMenu() {
  const menu = $('ctxMenu');
  if (!menuAnchor || !menu.classList.contains('show')) return;
  const w = menu.offsetWidth || 180;
  const h = menu.offsetHeight || 190;
  const column = Math.min(window.innerWidth, document.querySelector('.app').offsetWidth);
  const cover = w + 2 * MENU_MARGIN > column;
  document.body.classList.toggle('menu-cover', cover);
  if (cover) {
    holdCover('menu');
  } else {
    releaseCover('menu');
  }
  // Never let the menu start above or left of the view, even in a view narrower than the menu.
  const left = Math.max(0, Math.min(menuAnchor.x, window.innerWidth - w - MENU_MARGIN));
  const top = Math.max(0, Math.min(menuAnchor.y, window.innerHeight - h - MENU_MARGIN));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
}

function openContextMenu(acc, x, y) {
  const menu = $('ctxMenu');
  menu.textContent = '';
  const id = acc.id;
  const status = normStatus(acc.status);
  const isActive = !!appState && id === appState.active_id;
  const count = accountsOf(appState).length;

  const addItem = (key, run, danger) => {
    const item = document.createElement('button');
    item.className = 'ctx-item' + (danger ? ' danger' : '');
    item.textContent = t(key);
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      // An item that opens a modal takes the window over from the menu.
      run();
      closeContextMenu();
    });
    menu.appendChild(item);
  };

  if (status !== 'sleeping') {
    addItem('ctx_reload', () => post({ action: 'reload_account', id: id }));
  }
  addItem('ctx_backup', () => post({ action: 'backup_account', id: id }));
  addItem('ctx_restore', () => post({ action: 'restore_account', id: id, choose_file: true }));
  if (!isActive && status !== 'sleeping') {
    addItem('ctx_sleep', () => post({ action: 'sleep_account', id: id }));
  }
  const sep = document.createElement('div');
  sep.className = 'ctx-sep';
  menu.appendChild(sep);
  addItem('ctx_edit', () => openAccountModal(acc));
  if (count > 1) {
    addItem('ctx_delete', () => deleteFlow(id), true);
  }

  menu.classList.add('show');
  menuAnchor = { x: x, y: y };
  placeContextMenu();
}

// The host asks in a dialog of its own, which holds the page until it is
// answered, so the menu or modal is closed and painted away first.
function deleteFlow(id) {
  closeContextMenu();
  afterPaint(() => {
    if (!window.confirm(t('confirm_del'))) return;
    const deleteData = window.confirm(t('del_data_q')) === true;
    post({ action: 'delete_account', id: id, delete_data: deleteData });
  });
}

// ---- Modals ---------------------------------------------------------------

function showModal(id) {
  for (const other of MODAL_IDS) {
    if (other !== id) $(other).classList.remove('show');
  }
  $(id).classList.add('show');
}

function closeModals() {
  for (const id of MODAL_IDS) $(id).classList.remove('show');
  coverHolds.delete('modal');
  // Said even when nothing was open, so the host never keeps a stale cover.
  if (coverHolds.size === 0) post({ action: 'set_modal', open: false });
}

function renderSwatches() {
  const box = $('colorSwatches');
  box.textContent = '';
  const current = String(selectedColor || '').toLowerCase();
  for (const color of SWATCHES) {
    const b = document.createElement('button');
    b.dataset.color = color;
    b.style.background = color;
    if (color.toLowerCase() === current) b.classList.add('active');
    b.addEventListener('click', () => {
      selectedColor = color;
      renderSwatches();
    });
    box.appendChild(b);
  }
}

function showProxyFields(kind) {
  $('proxyFields').style.display = kind === 'none' ? 'none' : 'flex';
}

function openAccountModal(acc) {
  holdCover('modal');
  closeContextMenu();
  const editing = !!acc;
  const count = accountsOf(appState).length;
  editingId = editing && acc.id !== undefined ? acc.id : null;
  $('accModalTitle').textContent = t(editing ? 'edit_title' : 'add_title');
  $('accName').value = editing ? textOr(acc.name, '') : '';
  selectedColor = editing
    ? (textOr(acc.color, '') || SWATCHES[0])
    : SWATCHES[(appState ? count : 0) % SWATCHES.length];
  renderSwatches();
  $('accAutoWake').checked = editing ? acc.auto_wake === true : false;
  $('accBackupDir').value = editing ? textOr(acc.backup_dir, '') : '';

  const proxy = editing && acc.proxy && typeof acc.proxy === 'object' ? acc.proxy : {};
  const kind = PROXY_KINDS.indexOf(proxy.kind) >= 0 ? proxy.kind : 'none';
  $('proxyKind').value = kind;
  $('proxyHost').value = textOr(proxy.host, '');
  $('proxyPort').value = textOr(proxy.port, '');
  $('proxyUser').value = textOr(proxy.username, '');
  $('proxyPass').value = textOr(proxy.password, '');
  showProxyFields(kind);
  showProxyProblem(null);

  $('btnDeleteAcc').style.display = editing && count > 1 ? 'inline-flex' : 'none';

  showModal('accModal');
  setTimeout(() => $('accName').focus(), 40);
}

// The text key of what keeps the proxy fields from being used, or null.
function proxyProblem(kind, host, port) {
  if (kind === 'none') return null;
  if (host === '') return 'proxy_no_host';
  if (!/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return 'proxy_bad_port';
  return null;
}

function showProxyProblem(key) {
  const box = $('proxyError');
  box.textContent = key ? t(key) : '';
  box.style.display = key ? 'block' : 'none';
  $('proxyHost').classList.toggle('invalid', key === 'proxy_no_host');
  $('proxyPort').classList.toggle('invalid', key === 'proxy_bad_port');
}

function saveAccount() {
  const name = $('accName').value.trim();
  if (name === '') {
    $('accName').focus();
    return;
  }
  const backupDir = $('accBackupDir').value.trim();
  const kind = PROXY_KINDS.indexOf($('proxyKind').value) >= 0 ? $('proxyKind').value : 'none';
  const problem = proxyProblem(kind, $('proxyHost').value.trim(), $('proxyPort').value.trim());
  showProxyProblem(problem);
  if (problem) {
    $(problem === 'proxy_no_host' ? 'proxyHost' : 'proxyPort').focus();
    return;
  }
  const user = $('proxyUser').value.trim();
  const pass = $('proxyPass').value;
  post({
    action: 'save_account',
    id: editingId,
    name: name,
    color: selectedColor,
    auto_wake: $('accAutoWake').checked,
    backup_dir: backupDir === '' ? null : backupDir,
    proxy: {
      kind: kind,
      host: $('proxyHost').value.trim(),
      port: $('proxyPort').value.trim(),
      username: user === '' ? null : user,
      password: pass === '' ? null : pass
    }
  });
  closeModals();
}

function markSegment(segId, value) {
  const wanted = String(value).toLowerCase();
  for (const seg of $(segId).querySelectorAll('.seg-btn')) {
    seg.classList.toggle('active', seg.dataset.val === wanted);
  }
}

function numberText(value) {
  return typeof value === 'number' && isFinite(value) ? String(value) : '0';
}

function renderCloudChips() {
  const row = $('cloudChipsRow');
  const box = $('cloudChips');
  box.textContent = '';
  const locations = appState && Array.isArray(appState.cloud_locations) ? appState.cloud_locations : [];
  if (locations.length === 0) {
    row.style.display = 'none';
    return;
  }
  for (const loc of locations) {
    if (!loc || typeof loc !== 'object') continue;
    const chip = document.createElement('button');
    chip.className = 'chip-btn';
    chip.textContent = textOr(loc.label, '');
    chip.title = textOr(loc.path, '');
    chip.addEventListener('click', () => {
      $('setDefaultBackupDir').value = textOr(loc.path, '');
    });
    box.appendChild(chip);
  }
  row.style.display = 'flex';
}

function openSettingsModal() {
  if (!appState) {
    closeContextMenu();
    return;
  }
  holdCover('modal');
  closeContextMenu();
  const s = settingsOf(appState);
  themeDraft = textOr(s.theme, 'auto');
  langDraft = textOr(s.language, 'auto');
  markSegment('segTheme', themeDraft);
  markSegment('segLang', langDraft);

  $('setNotif').checked = s.notifications_enabled === true;
  $('setNotifActive').checked = s.notify_when_active === true;
  $('setLowMem').checked = s.low_memory_background === true;
  $('setShortcuts').checked = s.shortcuts_enabled !== false;
  $('setCloseTray').checked = s.close_to_tray === true;
  $('setSpellCheck').checked = s.spell_check !== false;
  $('setAutoBackup').checked = s.auto_backup_on_exit === true;
  // A stored value that is not offered leaves the select empty.
  $('setSleepMins').value = numberText(s.auto_sleep_minutes);
  $('setKeepAlive').value = numberText(s.keep_alive_hours);
  $('setDefaultBackupDir').value = textOr(s.default_backup_dir, '');
  renderCloudChips();
  $('lblVersionLine').textContent = 'Lumaret Web v' + textOr(appState.app_version, '@LUMARET_VERSION@');
  $('lblDataDirPath').textContent = textOr(appState.data_dir, '');
  updateStatus();

  showModal('settingsModal');
}

function parseDecimal(text) {
  const n = parseInt(text, 10);
  return isFinite(n) && n >= 0 ? n : 0;
}

function saveSettings() {
  const dir = $('setDefaultBackupDir').value.trim();
  post({
    action: 'save_settings',
    settings: {
      theme: themeDraft,
      language: langDraft,
      shortcuts_enabled: $('setShortcuts').checked,
      notifications_enabled: $('setNotif').checked,
      notify_when_active: $('setNotifActive').checked,
      low_memory_background: $('setLowMem').checked,
      auto_sleep_minutes: parseDecimal($('setSleepMins').value),
      default_backup_dir: dir === '' ? null : dir,
      auto_backup_on_exit: $('setAutoBackup').checked,
      close_to_tray: $('setCloseTray').checked,
      spell_check: $('setSpellCheck').checked,
      keep_alive_hours: parseDecimal($('setKeepAlive').value),
      stable_user_agent: false
    }
  });
  closeModals();
}

function openHelpModal() {
  holdCover('modal');
  closeContextMenu();
  showModal('helpModal');
}

// ---- Update status and banner ---------------------------------------------

function updateStatus() {
  if (!appState) return;
  const status = $('lblUpdateStatus');
  const install = $('btnInstallUpd');
  const pill = $('updatePill');
  const dot = $('settingsDot');
  const info = appState.update_info;
  if (appState.update_installing === true) {
    status.textContent = t('installing');
    install.style.display = 'none';
  } else if (appState.update_checking === true) {
    status.textContent = t('checking');
    install.style.display = 'none';
  } else if (info && typeof info === 'object') {
    const text = t('new_ver') + textOr(info.version, '');
    // An installed copy's folder belongs to the package manager: it offers
    // no install that could only fail.
    const packaged = appState.installed_copy === true;
    $('updatePillText').textContent = text;
    status.textContent = packaged ? text + ' — ' + t('by_package') : text;
    pill.classList.add('show');
    dot.classList.add('show');
    install.style.display = packaged ? 'none' : 'inline-flex';
  } else if (appState.update_check_failed === true) {
    pill.classList.remove('show');
    dot.classList.remove('show');
    status.textContent = t('check_failed');
    install.style.display = 'none';
  } else {
    pill.classList.remove('show');
    dot.classList.remove('show');
    status.textContent = t('up_to_date');
    install.style.display = 'none';
  }
}

function showBanner(toast) {
  const banner = $('toastBanner');
  $('toastText').textContent = toast.message === undefined || toast.message === null ? '' : String(toast.message);
  banner.className = 'toast-banner show ' + (toast.ok ? 'ok' : 'err');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    banner.classList.remove('show');
  }, 4500);
}

// ---- Host entry points ----------------------------------------------------

function step(fn) {
  try {
    fn();
  } catch (e) {
    // One broken part of a snapshot must not keep the rest from rendering.
  }
}

window.__renderState = function (state) {
  appState = state && typeof state === 'object' ? state : null;
  step(() => document.body.classList.toggle('collapsed', settingsOf(appState).sidebar_collapsed === true));
  step(applyTheme);
  step(applyTranslations);
  step(renderList);
  step(updateStatus);
  step(() => {
    const toast = appState && appState.backup_toast;
    if (toast && typeof toast === 'object') showBanner(toast);
  });
};

window.__openAddModal = function () {
  openAccountModal(null);
};

window.__openHelpModal = function () {
  openHelpModal();
};

window.__setDefaultBackupDir = function (path) {
  $('setDefaultBackupDir').value = typeof path === 'string' ? path : '';
};

window.__setAccountBackupDir = function (path) {
  $('accBackupDir').value = typeof path === 'string' ? path : '';
};

// ---- Wiring ---------------------------------------------------------------

function on(id, handler) {
  $(id).addEventListener('click', handler);
}

nameShortcutsInTooltips();
renderShortcuts();

on('btnAdd', () => openAccountModal(null));
on('btnCollapse', () => post({ action: 'toggle_collapse' }));
on('btnBackupAll', () => post({ action: 'backup_all' }));
on('btnImport', () => post({ action: 'import_backup_zip' }));
on('btnSleepBg', () => post({ action: 'sleep_background' }));
on('btnHelp', openHelpModal);
on('btnSettings', openSettingsModal);
on('updatePill', openSettingsModal);
on('btnPickAccDir', () => post({ action: 'pick_account_backup_dir' }));
on('btnPickDefDir', () => post({ action: 'pick_default_backup_dir' }));
on('btnOpenDataDir', () => post({ action: 'open_data_dir' }));
on('btnCheckUpd', () => post({ action: 'check_update', manual: true }));
on('btnInstallUpd', () => post({ action: 'install_update' }));
on('btnAccSave', saveAccount);
on('btnSetSave', saveSettings);
on('btnAccCancel', closeModals);
on('btnSetCancel', closeModals);
on('btnHelpClose', closeModals);
on('btnDeleteAcc', () => {
  const id = editingId;
  closeModals();
  if (id !== null) deleteFlow(id);
});
for (const btn of document.querySelectorAll('.modal-head .icon-btn')) {
  btn.addEventListener('click', closeModals);
}

$('proxyKind').addEventListener('change', () => showProxyFields($('proxyKind').value));

for (const seg of $('segTheme').querySelectorAll('.seg-btn')) {
  seg.addEventListener('click', () => {
    themeDraft = seg.dataset.val;
    markSegment('segTheme', themeDraft);
  });
}
for (const seg of $('segLang').querySelectorAll('.seg-btn')) {
  seg.addEventListener('click', () => {
    langDraft = seg.dataset.val;
    markSegment('segLang', langDraft);
  });
}

$('searchInput').addEventListener('input', () => {
  $('searchClear').classList.toggle('show', $('searchInput').value !== '');
  renderList();
});
on('searchClear', () => {
  $('searchInput').value = '';
  $('searchClear').classList.remove('show');
  renderList();
  $('searchInput').focus();
});

document.addEventListener('click', (e) => {
  const menu = $('ctxMenu');
  if (!menu.classList.contains('show')) return;
  const target = e.target instanceof Element ? e.target : null;
  if (target && (menu.contains(target) || target.closest('.more-btn'))) return;
  closeContextMenu();
});
document.addEventListener('contextmenu', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (target && (target.closest('.acc-row') || $('ctxMenu').contains(target))) return;
  // The scrim stands for the workspace area: no browser menu there.
  if (target === $('ctxScrim')) e.preventDefault();
  closeContextMenu();
});
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  // Modals first, so the host hears only the end of the last hold.
  closeModals();
  closeContextMenu();
});
window.addEventListener('resize', placeContextMenu);

// Something dropped outside a row (a file, a link) must not navigate the sidebar away.
document.addEventListener('dragover', (e) => {
  if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
});
document.addEventListener('drop', (e) => {
  if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
});

post({ action: 'ready' });
