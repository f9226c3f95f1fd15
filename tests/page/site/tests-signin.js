// Sign-in navigations and the page API object. Each case runs the bridge in an app-origin
// frame whose IPC object answers the sign-in command as the case says; the frame's own
// navigation methods are recorders where the bridge would fall back to them.
"use strict";

const START = "bridge_start_platform_auth_session";
const OPEN_EXTERNAL = "bridge_open_external_url";
const GOOGLE_START = "/api/v1/auth/sign_in/google?next=%2Fnotes";

// The frame, its recorded IPC calls and console lines. `answer` is what the sign-in command
// returns: a value, or a function that rejects. `before(win)` runs before the bridge installs.
async function signInFrame({ answer = true, before } = {}) {
  const iframe = await appFrame();
  const win = iframe.contentWindow;
  const calls = [];
  const logs = [];
  const warnings = [];
  win.console.log = (...args) => logs.push(args[0]);
  win.console.warn = (...args) => warnings.push(args[0]);
  win.__CASEMENT_IPC__ = {
    invoke(command, args) {
      calls.push({ command, args });
      if (command === START) {
        return typeof answer === "function" ? answer() : Promise.resolve(answer);
      }
      return Promise.resolve(null);
    },
  };
  if (before) {
    before(win);
  }
  win.eval(await bridgeSource());
  const signInCalls = () => calls.filter((c) => c.command === START || c.command === OPEN_EXTERNAL);
  return { iframe, win, calls, signInCalls, logs, warnings };
}

// Clicks a link in the frame. A bubble-phase listener of the page notes whether the default
// was prevented by then, and prevents it itself so that nothing leaves the frame.
function clickLink(win, href, init = {}) {
  const link = win.document.createElement("a");
  link.href = href;
  const inner = win.document.createElement("span");
  inner.textContent = "sign in";
  link.append(inner);
  win.document.body.append(link);
  let prevented = null;
  const observe = (event) => {
    prevented = event.defaultPrevented;
    event.preventDefault();
  };
  win.addEventListener("click", observe);
  (init.onInner ? inner : link).dispatchEvent(
    new win.MouseEvent("click", { bubbles: true, cancelable: true, button: init.button || 0 }),
  );
  win.removeEventListener("click", observe);
  link.remove();
  // A stopped event never reaches the bubble listener: the bridge took it.
  return prevented === null ? "taken" : prevented ? "prevented" : "passed";
}

describe("sign-in navigations", () => {
  harness.table(
    "link clicks",
    [
      { name: "main button on the Google start link", href: () => apiUrl(GOOGLE_START), taken: true },
      { name: "a click on an element inside the link", href: () => apiUrl(GOOGLE_START), taken: true, onInner: true },
      { name: "marker in capitals (/OAUTH)", href: () => apiUrl("/OAUTH/authorize?x=1"), taken: true },
      { name: "the SSO marker", href: () => apiUrl("/sso/start"), taken: true },
      { name: "/api/v1/auth/me", href: () => apiUrl("/api/v1/auth/me"), taken: false },
      { name: "the bare password sign-in path", href: () => apiUrl("/api/v1/auth/sign_in"), taken: false },
      { name: "same path on another port", href: () => foreignUrl(GOOGLE_START), taken: false },
      { name: "same path over http", href: () => apiUrl(GOOGLE_START).replace("https:", "http:"), taken: false },
      { name: "same path on the app origin", href: () => ORIGINS.app + GOOGLE_START, taken: false },
      { name: "middle button", href: () => apiUrl(GOOGLE_START), taken: false, button: 1 },
      {
        name: "default already prevented by the page",
        href: () => apiUrl(GOOGLE_START),
        taken: false,
        prevented: true,
        before: (win) => win.addEventListener("click", (event) => event.preventDefault(), true),
      },
    ],
    async ({ href, taken, button, onInner, prevented, before }) => {
      const frame = await signInFrame({ before });
      const outcome = clickLink(frame.win, href(), { button, onInner });
      await nextTask();
      if (taken) {
        assert.equal(outcome, "taken");
        assert.deepEqual(frame.signInCalls(), [
          { command: START, args: { url: new URL(href()).href } },
        ]);
      } else {
        assert.equal(outcome, prevented ? "prevented" : "passed");
        assert.deepEqual(frame.signInCalls(), []);
      }
      frame.iframe.remove();
    },
  );

  // The page's own open is a recorder; the bridge captures it at install.
  harness.table(
    "window.open",
    [
      { name: "handed off", url: GOOGLE_START, answer: true, result: null, opened: 0 },
      { name: "cancelled", url: GOOGLE_START, answer: () => Promise.reject("canceledLogin"), result: null, opened: 0 },
      { name: "native failure falls back to the page's open", url: GOOGLE_START, answer: () => Promise.reject("window failed"), result: null, opened: 1 },
      { name: "not a sign-in URL", url: "/api/v1/notes", answer: true, result: "own window", opened: 1 },
    ],
    async ({ url, answer, result, opened }) => {
      const seen = [];
      const frame = await signInFrame({
        answer,
        before: (win) => {
          win.open = (...args) => {
            seen.push(args);
            return "own window";
          };
        },
      });
      const returned = frame.win.open(apiUrl(url), "_blank", "popup");
      assert.equal(returned, result, "returned synchronously");
      await nextTask();
      await nextTask();
      assert.equal(seen.length, opened, "calls of the page's own open");
      if (opened) {
        assert.deepEqual(seen[0], [apiUrl(url), "_blank", "popup"]);
      }
      frame.iframe.remove();
    },
  );

  it("WebKit's Location prototype has no assign or replace: nothing patched, no warning", async () => {
    const frame = await signInFrame();
    const prototype = Object.getPrototypeOf(frame.win.location);
    assert.equal(typeof prototype.assign, "undefined");
    assert.equal(typeof prototype.replace, "undefined");
    assert.equal(frame.win.location.assign.name, "assign");
    assert.deepEqual(frame.warnings, []);
    assert.equal(frame.win.__ZORVI_BRIDGE_INSTALLED__, true);
    frame.iframe.remove();
  });

  it("a Location prototype that throws on access: one warning, the rest installs", async () => {
    const frame = await signInFrame({
      before: (win) => {
        Object.defineProperty(Object.getPrototypeOf(win.location), "assign", {
          get() {
            throw new Error("no access");
          },
          configurable: true,
        });
      },
    });
    assert.deepEqual(frame.warnings, ["[zorvi-bridge] failed to patch Location navigation methods"]);
    assert.equal(frame.win.__ZORVI_BRIDGE_INSTALLED__, true);
    assert.equal(typeof frame.win.__ZORVI_DESKTOP_BRIDGE__, "object");
    frame.iframe.remove();
  });

  // Where a Location prototype does carry the methods, the replacements and the outcomes of
  // the hand-off. The page's own assign is a recorder returning "assigned".
  harness.table(
    "Location assign and the hand-off outcomes",
    [
      { name: "handed off", url: GOOGLE_START, answer: true, result: true, own: 0, external: 0 },
      { name: "declined: opened in the system browser", url: GOOGLE_START, answer: false, result: true, own: 0, external: 1 },
      { name: "cancelled (canceledLogin in the text)", url: GOOGLE_START, answer: () => Promise.reject("Opener error: canceledLogin"), result: false, own: 0, external: 0 },
      { name: "cancelled (Error with canceledLogin)", url: GOOGLE_START, answer: () => Promise.reject(new Error("canceledLogin")), result: false, own: 0, external: 0 },
      { name: "other failure: the page's own assign", url: GOOGLE_START, answer: () => Promise.reject("window failed"), result: "assigned", own: 1, external: 0 },
      { name: "the IPC throws: the page's own assign", url: GOOGLE_START, answer: () => { throw new Error("down"); }, result: "assigned", own: 1, external: 0 },
      { name: "not a sign-in URL", url: "/api/v1/notes", answer: true, result: "assigned", own: 1, external: 0, plain: true },
    ],
    async ({ url, answer, result, own, external, plain }) => {
      const seen = [];
      const frame = await signInFrame({
        answer,
        before: (win) => {
          Object.getPrototypeOf(win.location).assign = function (value) {
            seen.push({ self: this === win.location, value });
            return "assigned";
          };
        },
      });
      const assign = Object.getPrototypeOf(frame.win.location).assign;
      assert.equal(assign.name, "patchedAssign");
      const returned = assign.call(frame.win.location, apiUrl(url));
      if (plain) {
        assert.equal(returned, result);
      } else {
        assert.ok(returned instanceof frame.win.Promise, "a promise for a sign-in URL");
        assert.equal(await returned, result);
      }
      assert.equal(seen.length, own, "calls of the page's own assign");
      if (own) {
        assert.deepEqual(seen[0], { self: true, value: apiUrl(url) });
      }
      const externalCalls = frame.calls.filter((c) => c.command === OPEN_EXTERNAL);
      assert.equal(externalCalls.length, external, "open-external calls");
      if (external) {
        assert.deepEqual(externalCalls[0].args, { url: apiUrl(url) });
      }
      frame.iframe.remove();
    },
  );

  it("logs each step with the exact texts", async () => {
    const frame = await signInFrame({ answer: false });
    const link = clickLink(frame.win, apiUrl(GOOGLE_START));
    assert.equal(link, "taken");
    await nextTask();
    await nextTask();
    const url = apiUrl(GOOGLE_START);
    const natives = frame.calls
      .filter((c) => c.command === "bridge_debug_log")
      .map((c) => c.args.message)
      .slice(1);
    assert.deepEqual(natives, [
      "[log] starting OAuth flow " + JSON.stringify({ url, mode: "platform-auth-session" }),
      "[log] native auth session unavailable, opening OAuth URL externally " + JSON.stringify({ url }),
    ]);
    assert.deepEqual(frame.logs.slice(1), [
      "[zorvi-bridge] starting OAuth flow",
      "[zorvi-bridge] native auth session unavailable, opening OAuth URL externally",
    ]);
    frame.iframe.remove();
  });
});

describe("page API object", () => {
  it("is frozen, hidden and locked, with the normalised base URLs", () => {
    const name = "__ZORVI_DESKTOP_BRIDGE__";
    const descriptor = Object.getOwnPropertyDescriptor(window, name);
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.enumerable, false);
    assert.equal(descriptor.configurable, false);
    assert.ok(!Object.keys(window).includes(name), "enumerated");
    const api = window[name];
    assert.ok(Object.isFrozen(api) && Object.isFrozen(api.auth), "frozen");
    assert.equal(api.appBaseUrl, ORIGINS.app + "/");
    assert.equal(api.apiBaseUrl, ORIGINS.api + "/");
    assert.deepEqual(Object.keys(api), ["appBaseUrl", "apiBaseUrl", "auth"]);
    assert.deepEqual(Object.keys(api.auth), ["status", "clear"]);
  });

  harness.table(
    "resists",
    [
      { name: "assigning the object", act: () => { window.__ZORVI_DESKTOP_BRIDGE__ = {}; } },
      { name: "deleting the object", act: () => { delete window.__ZORVI_DESKTOP_BRIDGE__; } },
      { name: "assigning a member", act: () => { window.__ZORVI_DESKTOP_BRIDGE__.apiBaseUrl = "https://evil.example/"; } },
      { name: "deleting a member", act: () => { delete window.__ZORVI_DESKTOP_BRIDGE__.auth; } },
      { name: "replacing auth.status", act: () => { window.__ZORVI_DESKTOP_BRIDGE__.auth.status = () => 1; } },
    ],
    ({ act }) => {
      const before = window.__ZORVI_DESKTOP_BRIDGE__;
      const status = before.auth.status;
      let error = null;
      try {
        (() => {
          "use strict";
          act();
        })();
      } catch (e) {
        error = e;
      }
      assert.ok(error instanceof TypeError, "strict mode throws a TypeError");
      assert.equal(window.__ZORVI_DESKTOP_BRIDGE__, before);
      assert.equal(before.apiBaseUrl, ORIGINS.api + "/");
      assert.equal(before.auth.status, status);
    },
  );

  it("auth.status() while signed out", async () => {
    const status = await window.__ZORVI_DESKTOP_BRIDGE__.auth.status();
    assert.equal(status.hasToken, false);
    assert.equal(status.hasValidToken, false);
    assert.equal(status.expiresAt, null);
  });
});
