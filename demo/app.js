// Zorvi Notes: the demo web app. Plain browser code, no build step.
//
// Inside the Zorvi shell, calls to the API origin are carried by the shell, which keeps the
// bearer token to itself: this page never sees or stores a token. In a plain browser the
// same calls use the API's cookie session instead.
'use strict';

const bridge = window.__ZORVI_DESKTOP_BRIDGE__;
const insideShell = window.__ZORVI_BRIDGE_INSTALLED__ === true;
const apiBase = ((bridge && bridge.apiBaseUrl) || 'https://127.0.0.1:47802').replace(/\/+$/, '');

const $ = (selector) => document.querySelector(selector);

class Unauthorized extends Error {}

// The shell rejects a failed API call with its message text, a plain string.
const describe = (error) => (error && error.message) || String(error);

// JSON over fetch. A 401 means the session is gone, wherever the call came from.
async function api(path, { method = 'GET', json } = {}) {
  const init = { method, credentials: 'include', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  const response = await fetch(apiBase + path, init);
  if (response.status === 401) throw new Unauthorized('not signed in');
  const text = await response.text();
  const body = text ? JSON.parse(text) : null;
  if (!response.ok) throw new Error((body && body.error) || `HTTP ${response.status}`);
  return body;
}

// Multipart upload over XMLHttpRequest, the way many apps still send files.
function uploadFile(noteId, file) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', `${apiBase}/api/v1/notes/${noteId}/attachments`);
    request.withCredentials = true;
    request.responseType = 'json';
    request.onload = () => {
      if (request.status === 401) reject(new Unauthorized('not signed in'));
      else if (request.status >= 200 && request.status < 300) resolve(request.response.data);
      else reject(new Error((request.response && request.response.error) || `HTTP ${request.status}`));
    };
    request.onerror = () => reject(new Error('upload failed'));
    const form = new FormData();
    form.append('file', file, file.name);
    request.send(form);
  });
}

function setStatus(authenticated, text) {
  const status = $('#auth-status');
  status.dataset.authenticated = String(authenticated);
  status.textContent = text;
}

function showSignedOut(text) {
  setStatus(false, text);
  $('#notes-section').hidden = true;
  $('#sign-in-section').hidden = false;
  $('#notes-list').replaceChildren();
  $('#user-name').textContent = '';
}

function showSignedIn(text) {
  // Keep the shell's own wording ("Signed in (sign-in).") when its event came first.
  if ($('#auth-status').dataset.authenticated !== 'true') setStatus(true, text);
  $('#sign-in-section').hidden = true;
  $('#notes-section').hidden = false;
  $('#password').value = '';
}

// Runs an action; a 401 turns the page to the signed-out view, other errors show in `errorBox`.
async function guarded(errorBox, action) {
  errorBox.textContent = '';
  try {
    return await action();
  } catch (error) {
    if (error instanceof Unauthorized) showSignedOut('Signed out: the session has ended.');
    else errorBox.textContent = describe(error);
  }
}

function renderNotes(notes) {
  countUnread(notes);
  const list = $('#notes-list');
  list.replaceChildren(...notes.map(renderNote));
  $('#notes-empty').hidden = notes.length > 0;
}

function renderNote(note) {
  const item = document.createElement('li');
  item.className = 'note';
  item.dataset.id = note.id;

  const title = document.createElement('h3');
  title.textContent = note.title;
  const body = document.createElement('p');
  body.textContent = note.body;
  item.append(title, body);

  const files = document.createElement('ul');
  files.className = 'attachments';
  for (const attachment of note.attachments) {
    const entry = document.createElement('li');
    entry.dataset.attachmentId = attachment.id;
    entry.dataset.url = attachment.url;
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'secondary';
    open.textContent = 'Download';
    open.addEventListener('click', () => guarded($('#notes-error'), () => download(attachment)));
    entry.append(`${attachment.filename} (${attachment.size} bytes) `, open);
    files.append(entry);
  }
  item.append(files);

  const actions = document.createElement('div');
  actions.className = 'actions';
  const picker = document.createElement('input');
  picker.type = 'file';
  picker.className = 'attach-input';
  const upload = document.createElement('button');
  upload.type = 'button';
  upload.className = 'secondary attach-button';
  upload.textContent = 'Attach';
  upload.addEventListener('click', () => guarded($('#notes-error'), async () => {
    if (!picker.files.length) throw new Error('Choose a file first.');
    upload.disabled = true;
    try {
      await uploadFile(note.id, picker.files[0]);
    } finally {
      upload.disabled = false;
    }
    await loadNotes();
  }));
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'danger delete-note';
  remove.textContent = 'Delete';
  remove.addEventListener('click', () => guarded($('#notes-error'), async () => {
    await api(`/api/v1/notes/${note.id}`, { method: 'DELETE' });
    await loadNotes();
  }));
  actions.append(picker, upload, remove);
  item.append(actions);
  return item;
}

async function download(attachment) {
  const response = await fetch(apiBase + attachment.url, { credentials: 'include' });
  if (response.status === 401) throw new Unauthorized('not signed in');
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const link = document.createElement('a');
  link.href = URL.createObjectURL(await response.blob());
  link.download = attachment.filename;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  offerShowInFolder(attachment.filename);
}

// Inside the shell, the page API of the desktop (see docs/page-api.md); absent in a browser.
const desktop = window.__CASEMENT_DESKTOP__;

// The shell saves downloads in the Downloads folder; a name taken already gets " (1)" and so
// on, so the folder itself is shown when the file is not found under its own name.
function offerShowInFolder(filename) {
  if (!desktop) return;
  const button = $('#show-download');
  button.hidden = false;
  $('#download-result').textContent = `Downloaded ${filename}`;
  button.onclick = () => guarded($('#desktop-error'), async () => {
    const folder = await desktop.paths.downloadsDir();
    const file = await desktop.paths.join(folder, filename);
    await desktop.opener.revealItem(file).catch(() => desktop.opener.revealItem(folder));
  });
}

async function showWindowState() {
  const maximized = await desktop.window.isMaximized();
  $('#window-state').textContent = maximized ? 'The window is maximised.' : 'The window is not maximised.';
  $('#toggle-maximize').textContent = maximized ? 'Restore' : 'Maximise';
}

async function exportNotes() {
  const path = await desktop.dialog.save({
    title: 'Export notes',
    defaultName: 'notes.md',
    filters: [{ name: 'Markdown', extensions: ['md'] }],
  });
  $('#export-result').textContent = path === null ? 'Export cancelled.' : `Notes will be exported to ${path}`;
}

async function setUpDesktop() {
  if (!desktop) return;
  $('#desktop-section').hidden = false;
  await guarded($('#desktop-error'), async () => {
    const info = await desktop.app.info();
    $('#desktop-version').textContent = `${info.name} ${info.version}`;
    await showWindowState();
  });
  $('#toggle-maximize').addEventListener('click', () => guarded($('#desktop-error'), async () => {
    await desktop.window.toggleMaximize();
    // The window manager answers in its own time; read the state again once it has.
    setTimeout(() => guarded($('#desktop-error'), showWindowState), 300);
  }));
  window.addEventListener('resize', () => guarded($('#desktop-error'), showWindowState));
  $('#export-notes').addEventListener('click', () => guarded($('#desktop-error'), exportNotes));
}

// The tray icon: its menu brings the window back, starts a note or quits; its tooltip tells how
// many notes arrived since the person last looked. A desktop without a tray host has none.
const trayIconSvg = '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
  '<rect x="2" y="2" width="28" height="28" rx="7" fill="#3b5bdb"/>' +
  '<path d="M10 10h12L10 22h12" stroke="#fff" stroke-width="3" fill="none" stroke-linejoin="round"/></svg>';
let trayIcon = null;
const seenNotes = new Set(JSON.parse(localStorage.getItem('zorvi-seen-notes') || '[]'));
let unreadCount = 0;
let shownNotes = [];

function trayTooltip() {
  if (unreadCount === 0) return 'Zorvi: no unread notes';
  return unreadCount === 1 ? 'Zorvi: 1 unread note' : `Zorvi: ${unreadCount} unread notes`;
}

// Notes count as read once the window has been in front with them on screen.
function countUnread(notes) {
  shownNotes = notes;
  if (document.hasFocus()) {
    for (const note of notes) seenNotes.add(note.id);
    localStorage.setItem('zorvi-seen-notes', JSON.stringify([...seenNotes]));
  }
  unreadCount = notes.filter((note) => !seenNotes.has(note.id)).length;
  $('#tray-state').dataset.unread = String(unreadCount);
  if (trayIcon) trayIcon.setTooltip(trayTooltip()).catch(() => {});
}

async function setUpTray() {
  if (!desktop || !desktop.tray) return;
  const line = $('#tray-state');
  try {
    const icon = await desktop.images.fromBytes(new TextEncoder().encode(trayIconSvg));
    const menu = await desktop.menus.create([
      { id: 'show', text: 'Show Zorvi' },
      { id: 'new-note', text: 'New note', accelerator: 'Ctrl+N' },
      { type: 'separator' },
      { id: 'quit', text: 'Quit' },
    ], ({ id }) => guarded($('#desktop-error'), async () => {
      if (id === 'show') {
        await desktop.window.show();
      } else if (id === 'new-note') {
        await desktop.window.show();
        $('#note-title').focus();
      } else if (id === 'quit') {
        await desktop.process.exit(0);
      }
    }));
    trayIcon = await desktop.tray.create({ icon, menu, title: 'Zorvi', tooltip: trayTooltip() });
    line.textContent = 'Zorvi is in the tray.';
  } catch (error) {
    line.textContent = `No tray icon: ${describe(error)}`;
  }
}

window.addEventListener('focus', () => countUnread(shownNotes));

function megabytes(bytes) {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The app's own updates: check, then download with the progress shown here, then install,
// after which the shell restarts into the new version.
async function checkForUpdates() {
  const status = $('#update-status');
  const install = $('#install-update');
  install.hidden = true;
  status.textContent = 'Checking for updates…';
  try {
    const offer = await desktop.updater.check();
    if (offer === null) {
      status.textContent = `Zorvi ${(await desktop.app.version())} is up to date.`;
      return;
    }
    status.textContent = `Zorvi ${offer.version} is available (you have ${offer.currentVersion}).`;
    install.textContent = `Download and install ${offer.version}`;
    install.hidden = false;
  } catch (error) {
    status.textContent = '';
    throw new Error(`Zorvi cannot check for updates: ${describe(error)}.`);
  }
}

async function downloadAndInstall() {
  const status = $('#update-status');
  const bar = $('#update-progress');
  const buttons = [$('#check-updates'), $('#install-update')];
  buttons.forEach((button) => { button.disabled = true; });
  bar.hidden = false;
  bar.removeAttribute('value');
  status.textContent = 'Downloading the update…';
  try {
    await desktop.updater.download(({ downloaded, total }) => {
      if (total) {
        bar.value = downloaded / total;
        status.textContent = `Downloading the update… ${megabytes(downloaded)} of ${megabytes(total)}`;
      } else {
        status.textContent = `Downloading the update… ${megabytes(downloaded)}`;
      }
    });
    bar.value = 1;
    status.textContent = 'Installing the update…';
    await desktop.updater.install();
    status.textContent = 'The update is installed. Zorvi restarts now.';
  } catch (error) {
    bar.hidden = true;
    status.textContent = '';
    throw new Error(`The update failed: ${describe(error)}.`);
  } finally {
    buttons.forEach((button) => { button.disabled = false; });
  }
}

async function setUpSettings() {
  if (!desktop) return;
  $('#settings-section').hidden = false;
  await guarded($('#update-error'), async () => {
    const info = await desktop.app.info();
    $('#settings-version').textContent = `You are using ${info.name} ${info.version}.`;
  });
  $('#check-updates').addEventListener('click', () => guarded($('#update-error'), checkForUpdates));
  $('#install-update').addEventListener('click', () => guarded($('#update-error'), downloadAndInstall));
}

async function loadNotes() {
  await guarded($('#notes-error'), async () => {
    const { data } = await api('/api/v1/notes');
    if ($('#notes-section').hidden) showSignedIn('Signed in.');
    renderNotes(data);
  });
}

$('#sign-in-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = $('#sign-in-button');
  button.disabled = true;
  $('#sign-in-error').textContent = '';
  try {
    const { data } = await api('/api/v1/auth/sign_in', {
      method: 'POST',
      json: { email: $('#email').value, password: $('#password').value },
    });
    $('#user-name').textContent = data.user ? data.user.name : '';
    showSignedIn('Signed in.');
    await loadNotes();
  } catch (error) {
    $('#sign-in-error').textContent =
      error instanceof Unauthorized ? 'Wrong e-mail or password.' : describe(error);
  } finally {
    button.disabled = false;
  }
});

$('#new-note-form').addEventListener('submit', (event) => {
  event.preventDefault();
  guarded($('#notes-error'), async () => {
    await api('/api/v1/notes', {
      method: 'POST',
      json: { title: $('#note-title').value, body: $('#note-body').value },
    });
    $('#note-title').value = '';
    $('#note-body').value = '';
    await loadNotes();
  });
});

// A plain link, as on the web: inside the shell the bridge takes the sign-in to its own window.
$('#google-sign-in').href =
  `${apiBase}/api/v1/auth/sign_in/google?next=${encodeURIComponent('/?via=google')}`;

// The shell's own record of the sign-in, without the token (which the page never holds).
async function showShellAuth() {
  if (!bridge) return;
  const line = $('#shell-auth');
  try {
    const status = await bridge.auth.status();
    line.dataset.hasToken = String(status.hasToken);
    line.textContent = status.hasValidToken
      ? `The shell holds a sign-in until ${status.expiresAt}.`
      : 'The shell holds no sign-in.';
  } catch (error) {
    line.textContent = `The shell's sign-in is unknown: ${describe(error)}`;
  }
  line.hidden = false;
}

$('#sign-out').addEventListener('click', async () => {
  try {
    await api('/api/v1/auth/logout', { method: 'POST' });
  } catch (error) {
    // Signed out either way: the shell forgets its token whatever the answer.
  }
  showSignedOut('Signed out.');
});

// The shell announces every change of its stored sign-in (sign-in, logout, a 401, a sign-in
// link), so the page follows the shell rather than guessing.
window.addEventListener('zorvi:auth-state-changed', (event) => {
  const { authenticated, reason } = event.detail || {};
  const status = $('#auth-status');
  status.dataset.reason = reason || '';
  if (authenticated) {
    setStatus(true, `Signed in (${reason}).`);
    showSignedIn('');
    loadNotes();
  } else {
    showSignedOut(`Signed out (${reason}).`);
  }
  showShellAuth();
});

const badge = $('#host-badge');
badge.textContent = insideShell ? 'Running inside the Zorvi shell' : 'Running in a plain browser';
badge.classList.toggle('browser', !insideShell);
document.documentElement.dataset.host = insideShell ? 'shell' : 'browser';

showShellAuth();
setUpDesktop();
setUpSettings();
setUpTray();

// Start by loading the notes: a 401 simply means signed out.
(async () => {
  try {
    const { data } = await api('/api/v1/notes');
    showSignedIn('Signed in.');
    renderNotes(data);
    const me = await api('/api/v1/auth/me');
    $('#user-name').textContent = me.data.user.name;
  } catch (error) {
    if (error instanceof Unauthorized) showSignedOut('Signed out.');
    else showSignedOut(`Cannot reach the API: ${describe(error)}`);
  }
})();
