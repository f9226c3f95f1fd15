// Helpers shared by the page tests: origins, byte helpers, event recorders and the spied bridge.
"use strict";

// Written by the test driver: {app, api, foreign} origins of the development server.
const ORIGINS = window.TEST_ORIGINS;
const EXPECTED_UA = "ZorviDesktopWrapper/0.9.4";
const XHR_EVENTS = [
  "readystatechange",
  "loadstart",
  "progress",
  "load",
  "error",
  "abort",
  "timeout",
  "loadend",
];

function apiUrl(path) {
  return ORIGINS.api + path;
}

function foreignUrl(path) {
  return ORIGINS.foreign + path;
}

function patternBytes(n) {
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    bytes[i] = i % 256;
  }
  return bytes;
}

// Independent of the bridge's own conversion: one byte at a time.
function bytesToBase64Slow(bytes) {
  let binary = "";
  for (const b of bytes) {
    binary += String.fromCharCode(b);
  }
  return btoa(binary);
}

function sameBytes(a, b) {
  const x = new Uint8Array(a);
  const y = new Uint8Array(b);
  if (x.length !== y.length) {
    return false;
  }
  for (let i = 0; i < x.length; i++) {
    if (x[i] !== y[i]) {
      return false;
    }
  }
  return true;
}

function header(echo, name) {
  const entry = echo.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return entry ? entry[1] : null;
}

function headerValues(echo, name) {
  return echo.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);
}

// Records every XHR event as it arrives: "rs<readyState>" for readystatechange, else the name.
// Handler properties are recorded as "on:<name>" and must be called with the request as this.
function recordEvents(xhr) {
  const log = [];
  for (const name of XHR_EVENTS) {
    xhr.addEventListener(name, () =>
      log.push(name === "readystatechange" ? "rs" + xhr.readyState : name),
    );
  }
  return log;
}

function recordHandlers(xhr) {
  const log = [];
  for (const name of XHR_EVENTS) {
    xhr["on" + name] = function (event) {
      if (this !== xhr || event.type !== name) {
        log.push("bad:" + name);
      }
      log.push("on:" + name);
    };
  }
  return log;
}

function nextEvent(target, name) {
  return new Promise((resolve) => target.addEventListener(name, resolve, { once: true }));
}

// Resolves after every task queued so far has run.
function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

let bridgeSourcePromise = null;
function bridgeSource() {
  if (!bridgeSourcePromise) {
    bridgeSourcePromise = fetch("/generated/bridge-under-test.js").then((r) => {
      if (!r.ok) {
        throw new Error("bridge-under-test.js: HTTP " + r.status);
      }
      return r.text();
    });
  }
  return bridgeSourcePromise;
}

// A same-origin frame on the app origin. Frames never get the shell's IPC object, so the bridge
// can be run there against an IPC object of the test's choosing.
async function appFrame() {
  const iframe = document.createElement("iframe");
  iframe.src = "/frame.html";
  const loaded = nextEvent(iframe, "load");
  document.body.appendChild(iframe);
  await loaded;
  return iframe;
}

// Runs the bridge in a frame whose IPC object records each call and forwards it to the shell's
// real one, so the request records can be checked while the real native proxy answers them.
// Each call gets `settled`, a promise that resolves once the native answer (or failure) is in.
async function spiedBridge() {
  const iframe = await appFrame();
  const win = iframe.contentWindow;
  const calls = [];
  const waiters = [];
  const realIpc = window.__CASEMENT_IPC__;
  win.__CASEMENT_IPC__ = {
    invoke(command, args) {
      const call = { command, args: JSON.parse(JSON.stringify(args)) };
      const answer = realIpc.invoke(command, args);
      call.settled = answer.then(
        (value) => {
          call.result = value;
        },
        (error) => {
          call.error = error;
        },
      );
      calls.push(call);
      for (const waiter of waiters.splice(0)) {
        waiter();
      }
      return answer;
    },
    // Large request bodies go on the shell's channel as the top page's bridge sends them.
    __sendBody: realIpc.__sendBody,
  };
  win.eval(await bridgeSource());
  if (win.__ZORVI_BRIDGE_INSTALLED__ !== true) {
    throw new Error("the bridge did not install in the test frame");
  }
  const requests = () => calls.filter((c) => c.command === "bridge_native_http_request");
  // Resolves with the n-th native request once the bridge has sent it.
  async function request(n) {
    while (requests().length < n) {
      await new Promise((resolve) => waiters.push(resolve));
    }
    return requests()[n - 1];
  }
  return { iframe, win, calls, requests, request, lastRequest: () => requests().at(-1) };
}
