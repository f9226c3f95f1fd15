// The script's frame: installation, the sentinel, the IPC check and log forwarding.
"use strict";

describe("installation", () => {
  it("is live in the runner page with a locked, hidden sentinel", () => {
    const descriptor = Object.getOwnPropertyDescriptor(window, "__ZORVI_BRIDGE_INSTALLED__");
    assert.deepEqual(descriptor, {
      value: true,
      writable: false,
      enumerable: false,
      configurable: false,
    });
    assert.ok(!Object.keys(window).includes("__ZORVI_BRIDGE_INSTALLED__"), "enumerable");
    assert.equal(window.fetch.name, "bridgedFetch");
    assert.equal(window.XMLHttpRequest.name, "BridgeXMLHttpRequest");
    let threw = false;
    try {
      (() => {
        "use strict";
        window.__ZORVI_BRIDGE_INSTALLED__ = false;
      })();
    } catch (error) {
      threw = error instanceof TypeError;
    }
    assert.ok(threw, "strict assignment to the sentinel must throw a TypeError");
    assert.equal(Reflect.deleteProperty(window, "__ZORVI_BRIDGE_INSTALLED__"), false);
    assert.equal(window.__ZORVI_BRIDGE_INSTALLED__, true);
  });

  it("a second run in the same document changes nothing", async () => {
    const source = await bridgeSource();
    const fetchBefore = window.fetch;
    const xhrBefore = window.XMLHttpRequest;
    const lines = [];
    const realLog = console.log;
    console.log = (...args) => lines.push(args.join(" "));
    try {
      window.eval(source);
    } finally {
      console.log = realLog;
    }
    assert.equal(window.fetch, fetchBefore);
    assert.equal(window.XMLHttpRequest, xhrBefore);
    assert.deepEqual(lines, []);
  });

  // Each case runs the script in a fresh frame with the given IPC object (or none).
  harness.table(
    "in a frame",
    [
      { name: "without an IPC object", ipc: () => undefined, installs: false },
      { name: "with an IPC object without invoke", ipc: () => ({}), installs: false },
      { name: "with a non-function invoke", ipc: () => ({ invoke: "x" }), installs: false },
      {
        name: "with a working IPC object",
        ipc: (calls) => ({
          invoke(command, args) {
            calls.push({ command, args });
            return Promise.resolve(null);
          },
        }),
        installs: true,
      },
    ],
    async ({ ipc, installs }) => {
      const iframe = await appFrame();
      const win = iframe.contentWindow;
      const calls = [];
      const warnings = [];
      win.console.warn = (...args) => warnings.push(args.join(" "));
      const object = ipc(calls);
      if (object !== undefined) {
        win.__CASEMENT_IPC__ = object;
      }
      const nativeFetch = win.fetch;
      win.eval(await bridgeSource());
      assert.equal(win.__ZORVI_BRIDGE_INSTALLED__ === true, installs, "sentinel");
      assert.equal(win.fetch !== nativeFetch, installs, "fetch replaced");
      if (installs) {
        assert.deepEqual(calls, [
          {
            command: "bridge_debug_log",
            args: { message: "[log] installed API fetch/XHR bridge for " + ORIGINS.api },
          },
        ]);
        assert.deepEqual(warnings, []);
      } else {
        assert.equal(warnings.length, 1, "one console warning");
        assert.ok(warnings[0].startsWith("[zorvi-bridge] "), warnings[0]);
        assert.ok(/IPC/.test(warnings[0]) && /unavailable/.test(warnings[0]), warnings[0]);
      }
      iframe.remove();
    },
  );

  it("installs on a later run after one that found no IPC object", async () => {
    const iframe = await appFrame();
    const win = iframe.contentWindow;
    win.console.warn = () => {};
    const source = await bridgeSource();
    win.eval(source);
    assert.equal(win.__ZORVI_BRIDGE_INSTALLED__, undefined);
    win.__CASEMENT_IPC__ = { invoke: () => Promise.resolve(null) };
    win.eval(source);
    assert.equal(win.__ZORVI_BRIDGE_INSTALLED__, true);
    iframe.remove();
  });

  it("a configured origin the URL parser rejects stops installation", async () => {
    const iframe = await appFrame();
    const win = iframe.contentWindow;
    win.__CASEMENT_IPC__ = { invoke: () => Promise.resolve(null) };
    const source = (await bridgeSource()).replace(
      JSON.stringify(ORIGINS.api),
      JSON.stringify("not a url"),
    );
    let error = null;
    try {
      win.eval(source);
    } catch (e) {
      error = e;
    }
    assert.ok(error && error.name === "TypeError", "the URL constructor's TypeError escapes");
    assert.equal(win.__ZORVI_BRIDGE_INSTALLED__, undefined);
    assert.equal(win.fetch.name, "fetch");
    iframe.remove();
  });

  it("log forwarding failures are swallowed and the console line still appears", async () => {
    const iframe = await appFrame();
    const win = iframe.contentWindow;
    const logged = [];
    win.console.log = (...args) => logged.push(args.join(" "));
    win.__CASEMENT_IPC__ = {
      invoke() {
        throw new Error("IPC down");
      },
    };
    win.eval(await bridgeSource());
    assert.equal(win.__ZORVI_BRIDGE_INSTALLED__, true);
    assert.deepEqual(logged, ["[zorvi-bridge] installed API fetch/XHR bridge for " + ORIGINS.api]);
    iframe.remove();
  });
});

describe("other pages of the run", () => {
  // Filled by the earlier pages of the run (early.html and the two foreign documents).
  const visits = JSON.parse(sessionStorage.getItem("zorvi-page-visits") || "{}");

  harness.table(
    "no bridge outside the app origin",
    [
      { name: "a page on the API origin", key: "api" },
      { name: "a page on another port of the same host", key: "foreign" },
    ],
    ({ key }) => {
      const seen = visits[key];
      assert.ok(seen, "the " + key + " page reported back");
      assert.equal(seen.sentinel, "undefined", "sentinel");
      assert.equal(seen.fetch, "fetch", "fetch name");
      assert.equal(seen.xhr, "XMLHttpRequest", "XMLHttpRequest name");
    },
  );
});
