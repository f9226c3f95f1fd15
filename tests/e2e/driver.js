// Drives the demo app inside the real shell, the way a person would: fills the forms, clicks
// the buttons and waits for what the page shows. Each step is reported to the app origin
// (POST /__report, not an API call, so the shell does not carry it); the test reads the
// reports. The test prepends `window.__ZORVI_E2E__ = {phase, password, api}`.
'use strict';

(() => {
  const config = window.__ZORVI_E2E__ || {};
  const phase = config.phase;
  const stepTimeoutMs = 30000;
  const $ = (selector) => document.querySelector(selector);
  const apiBase = config.api;

  let failed = false;

  async function report(step, ok, detail = '') {
    if (!ok) failed = true;
    await fetch('/__report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ phase, step, ok, detail: String(detail) }),
    });
  }

  // Waits (bounded) until `predicate` holds; throws with `what` when it never does (until.js).
  const until = (what, predicate) => e2eUntil(what, predicate, stepTimeoutMs);

  async function step(name, action) {
    try {
      const detail = await action();
      await report(name, true, detail || '');
    } catch (error) {
      await report(name, false, error && error.message ? error.message : error);
      throw error;
    }
  }

  const status = () => $('#auth-status');
  const authState = () => status().dataset.authenticated;
  const noteTitles = () => [...document.querySelectorAll('#notes-list > li.note h3')].map((h) => h.textContent);
  const noteNamed = (title) =>
    [...document.querySelectorAll('#notes-list > li.note')].find((li) => li.querySelector('h3').textContent === title);

  // Every answer the page receives from the API passes through here, so a token that
  // leaked into the page would be caught.
  const tokenKeys = /"(accessToken|access_token|refreshToken|refresh_token|expiresAt|expires_at|token)"\s*:/;
  const leaks = [];
  const pageFetch = window.fetch;
  window.fetch = async (...args) => {
    const response = await pageFetch(...args);
    try {
      const text = await response.clone().text();
      if (tokenKeys.test(text)) leaks.push(String(args[0]));
    } catch (error) {
      // Bodies that cannot be read as text carry no JSON token fields.
    }
    return response;
  };

  async function signIn(password) {
    $('#password').value = password;
    $('#sign-in-button').click();
  }

  // The shell's token status as the store command reports it. A failed expectation is reported as
  // its own step and does not stop the phase, so the remaining steps still run.
  async function expectTokenStatus(name, hasToken, hasValidToken) {
    try {
      const stored = await window.__CASEMENT_IPC__.invoke('bridge_auth_store_status', {});
      const ok = stored.hasToken === hasToken && stored.hasValidToken === hasValidToken;
      await report(name, ok, `hasToken ${stored.hasToken}, hasValidToken ${stored.hasValidToken}`);
    } catch (error) {
      await report(name, false, error && error.message ? error.message : error);
    }
  }

  async function phaseOne() {
    await step('bridge-installed', async () => {
      await until('the bridge', () => window.__ZORVI_BRIDGE_INSTALLED__ === true);
      await until('the shell badge', () => document.documentElement.dataset.host === 'shell');
      return $('#host-badge').textContent;
    });
    await step('signed-out-at-start', async () => {
      await until('the signed-out view', () => authState() === 'false' && !$('#sign-in-section').hidden);
    });
    await expectTokenStatus('no-token-at-start', false, false);
    await step('wrong-password-refused', async () => {
      await signIn(`${config.password}-wrong`);
      await until('the sign-in error', () => $('#sign-in-error').textContent !== '');
      if (authState() !== 'false') throw new Error('signed in with a wrong password');
    });
    await step('sign-in', async () => {
      await signIn(config.password);
      await until('the sign-in notification', () => authState() === 'true' && status().dataset.reason === 'sign-in');
      return status().textContent;
    });
    await expectTokenStatus('token-after-sign-in', true, true);
    await step('list-notes', async () => {
      await until('the empty notes list', () => !$('#notes-section').hidden && !$('#notes-empty').hidden);
    });
    await step('create-notes', async () => {
      for (const title of ['First note', 'Scratch note']) {
        $('#note-title').value = title;
        $('#note-body').value = `${title}, written by the end-to-end test.`;
        $('#add-note').click();
        await until(`note "${title}"`, () => noteNamed(title));
      }
      return noteTitles().join(', ');
    });
    await step('delete-note', async () => {
      noteNamed('Scratch note').querySelector('.delete-note').click();
      await until('the deleted note to go', () => !noteNamed('Scratch note') && noteNamed('First note'));
    });
    const bytes = new Uint8Array(261);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = i % 256;
    await step('upload-attachment', async () => {
      const picker = noteNamed('First note').querySelector('.attach-input');
      const files = new DataTransfer();
      files.items.add(new File([bytes], 'bytes.bin', { type: 'application/octet-stream' }));
      picker.files = files.files;
      noteNamed('First note').querySelector('.attach-button').click();
      await until('the attachment in the list', () => noteNamed('First note').querySelector('.attachments li'));
      return noteNamed('First note').querySelector('.attachments li').textContent;
    });
    await step('download-attachment', async () => {
      const url = noteNamed('First note').querySelector('.attachments li').dataset.url;
      const response = await window.fetch(apiBase + url);
      const got = new Uint8Array(await response.arrayBuffer());
      if (response.status !== 200) throw new Error(`status ${response.status}`);
      if (got.length !== bytes.length || got.some((b, i) => b !== bytes[i])) {
        throw new Error(`downloaded ${got.length} bytes that differ from the upload`);
      }
    });
    await step('outside-link', async () => {
      // The shell hands the link to the system browser (the test checks that it got there)
      // and keeps this page: the reports after this one can only come from here.
      $('#outside-link').click();
    });
    await step('page-holds-no-token', async () => {
      if (leaks.length) throw new Error(`token fields reached the page from ${leaks.join(', ')}`);
      if (document.cookie.includes('zorvi_session')) throw new Error('a session cookie reached the page');
    });
  }

  async function phaseTwo() {
    await step('still-signed-in-after-relaunch', async () => {
      await until('the signed-in view', () => authState() === 'true' && noteNamed('First note'));
      await until('the attachment', () => noteNamed('First note').querySelector('.attachments li'));
    });
    await expectTokenStatus('token-after-relaunch', true, true);
    await step('sign-out', async () => {
      $('#sign-out').click();
      await until('the logout notification', () => authState() === 'false' && status().dataset.reason === 'logout');
    });
    await expectTokenStatus('no-token-after-sign-out', false, false);
    await step('sign-in-again', async () => {
      await signIn(config.password);
      await until('the sign-in notification', () => authState() === 'true' && status().dataset.reason === 'sign-in');
      await until('the notes', () => noteNamed('First note'));
    });
    await step('401-clears-session', async () => {
      const revoked = await window.fetch(`${apiBase}/__diag/revoke-tokens`, { method: 'POST' });
      if (revoked.status !== 200) throw new Error(`revoke answered ${revoked.status}`);
      $('#note-title').value = 'Written after the session ended';
      $('#add-note').click();
      await until('the unauthorized notification',
        () => authState() === 'false' && status().dataset.reason === 'unauthorized' && !$('#sign-in-section').hidden);
    });
    await expectTokenStatus('no-token-after-401', false, false);
    await step('page-holds-no-token', async () => {
      if (leaks.length) throw new Error(`token fields reached the page from ${leaks.join(', ')}`);
    });
  }

  async function phaseThree() {
    await step('signed-out-after-relaunch', async () => {
      await until('the signed-out view', () => authState() === 'false' && !$('#sign-in-section').hidden);
    });
    await expectTokenStatus('no-token-after-relaunch', false, false);
  }

  // Deep links, in one run of the shell: launched with zorvi://notes/7?tab=2#top, then a
  // sign-in link opened from the desktop that lands on /notes, then a second launch with
  // zorvi://notes/9. Each link loads a new page and this driver with it; the page's path
  // says how far the run has come. 'wait' ends a page's part without the final report.
  async function phaseLinks() {
    const at = location.pathname + location.search + location.hash;
    const leaked = () => /access_token|expires_at/.test(location.href) || leaks.length > 0;
    if (at === '/') return 'wait';  // the start page, replaced by the launch link
    if (location.pathname === '/notes/7') {
      await step('launch-link-opened', async () => {
        if (at !== '/notes/7?tab=2#top') throw new Error(`landed on ${at}`);
        await until('the signed-out view', () => authState() === 'false');
        return at;
      });
      // The shell tells this page about the sign-in before the main window leaves it; the
      // report must survive the page going away.
      window.addEventListener('zorvi:auth-state-changed', (event) => {
        const detail = event.detail || {};
        fetch('/__report', {
          method: 'POST',
          keepalive: true,
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({
            phase,
            step: 'deep-link-event',
            ok: detail.authenticated === true && detail.reason === 'deep-link',
            detail: JSON.stringify(detail),
          }),
        });
      });
      await report('waiting-for-sign-in-link', true);
      return 'wait';
    }
    if (at === '/notes') {
      await step('signed-in-by-link', async () => {
        await until('the signed-in view', () => authState() === 'true' && !$('#notes-section').hidden);
        return $('#user-name').textContent;
      });
      await expectTokenStatus('token-after-link', true, true);
      await step('page-holds-no-token', async () => {
        if (leaked()) throw new Error(`a token reached the page (${location.href}, ${leaks.join(', ')})`);
      });
      await report('waiting-for-second-launch', true);
      return 'wait';
    }
    await step('second-launch-link-opened', async () => {
      if (at !== '/notes/9') throw new Error(`landed on ${at}`);
      await until('the signed-in view', () => authState() === 'true');
      return at;
    });
    return 'done';
  }

  const phases = { 1: phaseOne, 2: phaseTwo, 3: phaseThree, links: phaseLinks };
  (async () => {
    try {
      if (!phases[phase]) throw new Error(`unknown phase ${phase}`);
      if ((await phases[phase]()) === 'wait') return;
    } catch (error) {
      failed = true;
    }
    // Two frames, so that a screenshot taken after this report shows the final state.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await report('done', !failed);
  })();
})();
