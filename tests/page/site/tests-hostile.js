// Answers that are endless, slow or odd: an abort, a time-out or a cancelled reader ends the
// native transfer (the server sees its connection close), a page that stops reading holds the
// transfer, and odd answers end clearly or arrive as the page's own fetch gives them.
"use strict";

function streamTag() {
  return "s-" + Math.random().toString(36).slice(2);
}

function endlessUrl(tag, pace) {
  return apiUrl("/__diag/endless?tag=" + tag + (pace ? "&pace=" + pace : ""));
}

async function streamState(tag) {
  return (await fetch(apiUrl("/__diag/stream?tag=" + tag))).json();
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until the server reports the tagged answer in the wanted state; after many polls it
// fails with the state it saw.
async function streamIn(tag, wanted) {
  let state;
  for (let polls = 0; polls < 300; polls++) {
    state = await streamState(tag);
    if (state.state === wanted) {
      return state;
    }
    await pause(50);
  }
  throw new Error("the server's answer is not " + wanted + ": " + JSON.stringify(state));
}

// Waits until the server has sent nothing more for a while: the transfer is held, or gone.
async function streamSettled(tag) {
  let last = -1;
  let state = await streamState(tag);
  while (state.sent !== last) {
    last = state.sent;
    await pause(1000);
    state = await streamState(tag);
  }
  return state;
}

async function clientMemory() {
  return (await fetch(apiUrl("/__diag/client-memory"))).json();
}

describe("hostile answers", () => {
  harness.table(
    "a call the page gives up ends its native transfer",
    [
      {
        name: "fetch aborted before the answer",
        pace: 100,
        async run(url) {
          const controller = new AbortController();
          const call = fetch(url, { signal: controller.signal });
          return {
            end: () => controller.abort(),
            ended: () => assert.rejects(call, (e) => assert.equal(e.name, "AbortError")),
          };
        },
      },
      {
        name: "fetch aborted while its body is read",
        async run(url) {
          const controller = new AbortController();
          const response = await fetch(url, { signal: controller.signal });
          const reader = response.body.getReader();
          await reader.read();
          return {
            end: () => controller.abort(),
            ended: () => assert.rejects(reader.read(), (e) => assert.equal(e.name, "AbortError")),
          };
        },
      },
      {
        name: "AbortSignal.timeout while its body is read",
        async run(url) {
          const response = await fetch(url, { signal: AbortSignal.timeout(500) });
          const reader = response.body.getReader();
          return {
            end: () => {},
            ended: async () => {
              const error = await assert.rejects(
                (async () => {
                  for (;;) {
                    await reader.read();
                  }
                })(),
                () => {},
              );
              assert.ok(["AbortError", "TimeoutError"].includes(error.name), error.name);
            },
          };
        },
      },
      {
        name: "the body's reader cancelled",
        async run(url) {
          const response = await fetch(url);
          const reader = response.body.getReader();
          await reader.read();
          return { end: () => reader.cancel(), ended: () => Promise.resolve() };
        },
      },
      {
        name: "XMLHttpRequest aborted",
        pace: 100,
        async run(url) {
          const xhr = new XMLHttpRequest();
          xhr.open("GET", url);
          const aborted = nextEvent(xhr, "abort");
          xhr.send();
          return { end: () => xhr.abort(), ended: () => aborted };
        },
      },
      {
        name: "XMLHttpRequest timed out",
        pace: 100,
        async run(url) {
          const xhr = new XMLHttpRequest();
          xhr.open("GET", url);
          xhr.timeout = 500;
          const timedOut = nextEvent(xhr, "timeout");
          xhr.send();
          return { end: () => {}, ended: () => timedOut };
        },
      },
    ],
    async ({ pace, run }) => {
      const tag = streamTag();
      const call = await run(endlessUrl(tag, pace));
      await streamIn(tag, "open");
      call.end();
      await call.ended();
      await streamIn(tag, "closed");
      // The connection it held is free: the next call is answered.
      assert.equal((await fetch(apiUrl("/__diag/echo"))).status, 200);
    },
    { timeoutMs: 20000 },
  );

  it(
    "a page that stops reading holds the transfer; memory stays bounded and other calls go on",
    async () => {
      const before = await clientMemory();
      assert.ok(before.uiKiB > 0 && before.webKiB > 0, JSON.stringify(before));
      const tag = streamTag();
      const response = await fetch(endlessUrl(tag));
      const reader = response.body.getReader();
      await reader.read();
      const held = await streamSettled(tag);
      assert.equal(held.state, "open", "the server is held, not cut off");
      // What waits unread: a few MiB in the shell plus what the sockets buffer.
      assert.ok(held.sent < 64 * 1024 * 1024, "sent " + held.sent + " bytes");
      const after = await clientMemory();
      const grown = (side) => (after[side] - before[side]) / 1024;
      assert.ok(grown("uiKiB") < 128, "UI process grew " + grown("uiKiB") + " MiB");
      assert.ok(grown("webKiB") < 128, "web process grew " + grown("webKiB") + " MiB");
      // A small call beside it is answered.
      const echo = await fetch(apiUrl("/__diag/echo?beside=1"));
      assert.equal((await echo.json()).query, "beside=1");
      // Reading again lets the transfer go on.
      for (let read = 0; read < 8 * 1024 * 1024; ) {
        read += (await reader.read()).value.byteLength;
      }
      assert.ok((await streamState(tag)).sent > held.sent, "the transfer went on");
      await reader.cancel();
      await streamIn(tag, "closed");
    },
    { timeoutMs: 60000 },
  );

  harness.table(
    "odd answers end with a clear error",
    [
      {
        name: "a header line of 1 MiB",
        path: "/__diag/long-header?n=1048576",
        error: "a response header line is longer than the 100 KiB allowed",
      },
      {
        name: "10,000 header lines",
        path: "/__diag/many-headers?n=10000",
        error: "the response has more than 1000 header fields",
      },
    ],
    async ({ path, error }) => {
      const message = await assert.rejects(fetch(apiUrl(path)), () => {});
      assert.equal(typeof message, "string");
      assert.ok(message.includes(error), message);
      assert.equal((await fetch(apiUrl("/__diag/echo"))).status, 200);
    },
  );

  // WebKit's own fetch on the foreign origin shows what the page would see without the shell.
  harness.table(
    "a status outside 200 to 599 arrives as the page's own fetch gives it",
    [{ status: 999 }, { status: 600 }].map((c) => ({ ...c, name: "status " + c.status })),
    async ({ status }) => {
      const path = "/__diag/any-status/" + status;
      const own = await fetch(foreignUrl(path)).then(
        (r) => r.text().then((text) => ({ status: r.status, ok: r.ok, text })),
        (e) => ({ failed: e.name }),
      );
      const bridged = await fetch(apiUrl(path)).then(
        (r) => r.text().then((text) => ({ status: r.status, ok: r.ok, text })),
        (e) => ({ failed: typeof e === "string" ? "TypeError" : e.name }),
      );
      assert.deepEqual(bridged, own);
    },
  );
});
