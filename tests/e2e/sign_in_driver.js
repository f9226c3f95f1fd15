// Drives "Continue with Google" in the demo app inside the real shell: the page clicks the link
// as a person would, the test script acts in the sign-in window, and the page that the shell
// lands on afterwards checks the outcome. Reports go to the app origin's /__report. The test
// prepends `window.__ZORVI_E2E__ = {phase}` with phase "allow", "cancel" or "close", or
// "browser" for the build that signs in through the system browser.
'use strict';

(() => {
  const config = window.__ZORVI_E2E__ || {};
  const phase = config.phase;
  const $ = (selector) => document.querySelector(selector);
  const landedAfterSignIn = new URLSearchParams(location.search).get('via') === 'google';
  const eventsKey = 'zorvi-e2e-auth-events';

  async function report(step, ok, detail = '') {
    await fetch('/__report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ phase, step, ok, detail: String(detail) }),
    });
  }

  const until = (what, predicate) => e2eUntil(what, predicate, 60000);

  // The shell's notification reaches the page that started the sign-in just before the shell
  // sends the window to the landing page; the tab's session storage carries it over.
  const events = () => JSON.parse(sessionStorage.getItem(eventsKey) || '[]');
  window.addEventListener('zorvi:auth-state-changed', (event) => {
    sessionStorage.setItem(eventsKey, JSON.stringify([...events(), event.detail]));
  });

  const authState = () => $('#auth-status').dataset.authenticated;
  const bridge = () => window.__ZORVI_DESKTOP_BRIDGE__;

  async function startSignIn() {
    await until('the page API object', () => bridge());
    await until('the signed-out view', () => authState() === 'false');
    const status = await bridge().auth.status();
    if (status.hasToken) throw new Error('a token is stored before signing in');
    const link = $('#google-sign-in');
    link.click();
    // A second click while the sign-in window is open reuses that window.
    if (phase === 'allow') link.click();
    return link.href;
  }

  async function checkLanding() {
    const status = await bridge().auth.status();
    const deepLink = events().some((e) => e.authenticated === true && e.reason === 'deep-link');
    if (phase === 'allow' || phase === 'browser') {
      await until('the signed-in view with notes', () => authState() === 'true' && !$('#notes-section').hidden);
      if (!status.hasValidToken) throw new Error('no valid token in the shell after the callback');
      if (!deepLink) throw new Error(`no deep-link event; events: ${JSON.stringify(events())}`);
      return `${$('#auth-status').textContent} ${location.pathname}${location.search}`;
    }
    await until('the signed-out view', () => authState() === 'false');
    if (status.hasToken) throw new Error('a refused sign-in stored a token');
    if (events().length) throw new Error(`auth events after a refusal: ${JSON.stringify(events())}`);
    return `${$('#auth-status').textContent} ${location.pathname}${location.search}`;
  }

  (async () => {
    const step = landedAfterSignIn ? 'landed' : 'clicked';
    try {
      const detail = await (landedAfterSignIn ? checkLanding() : startSignIn());
      await report(step, true, detail);
    } catch (error) {
      await report(step, false, error && error.message ? error.message : error);
    }
  })();
})();
