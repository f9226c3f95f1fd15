// Drives the demo app for the desktop client tests: reports every page load (with a load
// counter, the zoom the page sees and the sign-in state) and the steps of the case it is
// given. The test prepends `window.__ZORVI_E2E__ = {case, password, api, spin}`; `spin` (ms,
// -1 for ever) makes the page busy after signing in.
'use strict';

(() => {
  const config = window.__ZORVI_E2E__ || {};
  const $ = (selector) => document.querySelector(selector);
  const authState = () => $('#auth-status').dataset.authenticated;

  async function report(step, fields = {}) {
    await fetch('/__report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        case: config.case, step, ...fields,
        dpr: window.devicePixelRatio, width: window.innerWidth, height: window.innerHeight,
      }),
    });
  }

  const until = (what, predicate) => e2eUntil(what, predicate, 30000);

  async function signIn() {
    if (authState() === 'true') return;
    $('#password').value = config.password;
    $('#sign-in-button').click();
    await until('signed in', () => authState() === 'true');
  }

  const noteNamed = (title) =>
    [...document.querySelectorAll('#notes-list > li.note')].find((li) => li.querySelector('h3').textContent === title);

  async function attachmentDownloads() {
    await signIn();
    await until('the notes list', () => !$('#notes-section').hidden);
    $('#note-title').value = 'Download note';
    $('#note-body').value = 'Carries an attachment.';
    $('#add-note').click();
    await until('the note', () => noteNamed('Download note'));
    const bytes = new Uint8Array(261);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = i % 256;
    const files = new DataTransfer();
    files.items.add(new File([bytes], 'bytes.bin', { type: 'application/octet-stream' }));
    noteNamed('Download note').querySelector('.attach-input').files = files.files;
    noteNamed('Download note').querySelector('.attach-button').click();
    await until('the attachment', () => noteNamed('Download note').querySelector('.attachments li button'));
    const button = () => noteNamed('Download note').querySelector('.attachments li button');
    button().click();
    await new Promise((resolve) => setTimeout(resolve, 500));
    button().click();
    // A name that tries to leave the downloads folder.
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['outside?\n'], { type: 'application/octet-stream' }));
    link.download = '../../escaped.txt';
    document.body.append(link);
    link.click();
  }

  // A file big enough to fill a small disk, saved by a link as a person's click would.
  function bigDownload() {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([new Uint8Array(3 * 1024 * 1024)], { type: 'application/octet-stream' }));
    link.download = 'big-export.bin';
    document.body.append(link);
    link.click();
  }

  // The shell's dialogs, one after another, each answered by the test over AT-SPI: a message
  // dialog of the page API, a permission prompt, then the sign-in window.
  async function askTheDesktop() {
    const answer = await window.__CASEMENT_DESKTOP__.dialog.message('The note was saved.', {
      title: 'Note saved', buttons: 'okCancel', okLabel: 'Open', cancelLabel: 'Close',
    });
    await report('message-answered', { answer });
    const located = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve('allowed'), (error) => resolve(`refused ${error.code}`)));
    await report('permission-answered', { answer: located });
    $('#google-sign-in').click();
    await report('sign-in-opened');
  }

  (async () => {
    try {
      await until('the sign-in state', () => authState() === 'true' || authState() === 'false');
      const count = Number(localStorage.getItem('e2e-loads') || 0) + 1;
      localStorage.setItem('e2e-loads', String(count));
      window.addEventListener('resize', () => report('resized'));
      if (config.spin) {
        if (authState() === 'false') await signIn();
        await report('spinning', { count, auth: authState() });
        // Never yields to the event loop while it runs: the web process answers nothing.
        const end = config.spin < 0 ? Infinity : Date.now() + config.spin;
        while (Date.now() < end) { /* busy */ }
        await report('recovered', { count, auth: authState() });
        return;
      }
      if ((config.case === 'crash' || config.case === 'network') && authState() === 'false') {
        await signIn();
        await report('signed-in', { count, auth: authState() });
        return;
      }
      await report('loaded', { count, auth: authState() });
      if (config.case === 'find') {
        // Find in page selects each match it shows.
        document.addEventListener('selectionchange', () => {
          const text = String(window.getSelection());
          if (text) report('selection', { text });
        });
      }
      if (config.case === 'dialogs') await askTheDesktop();
      if (config.case === 'full-disk') {
        bigDownload();
        await report('downloads-clicked', { url: location.href });
      }
      if (config.case === 'download') {
        await attachmentDownloads();
        await report('downloads-clicked', { url: location.href });
      }
    } catch (error) {
      await report('error', { detail: String(error && error.message ? error.message : error) });
    }
  })();
})();
