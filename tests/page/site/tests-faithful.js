// The bridged path against the page's own network stack: each case runs the same call once on
// the API origin (through the bridge) and once on the foreign origin (which the bridge leaves
// to the page's own fetch and XMLHttpRequest, and which serves the same diagnostic
// endpoints), and expects the same observations from both.
"use strict";

const COLUMNS = [
  { name: "direct", url: foreignUrl, origin: () => ORIGINS.foreign },
  { name: "bridged", url: apiUrl, origin: () => ORIGINS.api },
];

// Runs `scenario(column)` for both columns and compares what each returned.
function bothWays(name, cases, scenario, options) {
  harness.table(
    name,
    cases,
    async (testCase) => {
      const seen = {};
      for (const column of COLUMNS) {
        seen[column.name] = await scenario(column, testCase);
      }
      if (testCase.bridgedOnly) {
        // The page's own stack is at fault here; what it did is noted, the bridge is held to
        // the sound result.
        harness.report("# " + testCase.name + ": direct " + JSON.stringify(seen.direct));
        assert.deepEqual(seen.bridged, testCase.bridgedOnly, "bridged");
        return;
      }
      assert.deepEqual(seen.bridged, seen.direct, "bridged against direct");
      if (testCase.expect) {
        testCase.expect(seen.direct);
      }
    },
    options,
  );
}

let tagCount = 0;
function newTag() {
  return "t" + ++tagCount + "-" + Math.random().toString(36).slice(2);
}

// Waits until the origin's server holds the delayed request with this tag (a real event on
// the other side, not a guess at how long sending takes).
async function untilWaiting(column, tag) {
  for (let i = 0; i < 400; i++) {
    const state = await (await fetch(column.url("/__diag/waiting?tag=" + tag))).json();
    if (state.waiting) {
      return;
    }
    await nextTask();
  }
  throw new Error("the request never reached the " + column.name + " server");
}

// Each XHR event as "rs<readyState>" or "<name>(<loaded>/<total>[/c])", c when the length is
// computable, for the request or its upload.
function recordDetailed(xhr, withUpload) {
  const log = [];
  const progress = (prefix, name) => (event) =>
    log.push(
      prefix +
        name +
        "(" +
        event.loaded +
        "/" +
        event.total +
        (event.lengthComputable ? "/c" : "") +
        ")",
    );
  for (const name of XHR_EVENTS) {
    xhr.addEventListener(
      name,
      name === "readystatechange" ? () => log.push("rs" + xhr.readyState) : progress("", name),
    );
  }
  if (withUpload) {
    for (const name of XHR_EVENTS.filter((n) => n !== "readystatechange")) {
      xhr.upload.addEventListener(name, progress("upload.", name));
    }
  }
  return log;
}

// A large download arrives in chunks on the page's own stack, each with a readystatechange
// and a progress event; one step stands for the whole run, with the last counts.
function collapseSteps(log) {
  const out = [];
  for (const entry of log) {
    const isStep = entry === "rs3" || entry.startsWith("progress(");
    if (isStep) {
      const last = out.length - 1;
      const twoBack = out.length - 2;
      if (entry.startsWith("progress(") && last >= 0 && out[last].startsWith("progress(")) {
        out[last] = entry;
        continue;
      }
      if (entry === "rs3" && last >= 1 && out[last].startsWith("progress(") && out[twoBack] === "rs3") {
        continue;
      }
    }
    out.push(entry);
  }
  return out;
}

function xhrOutcome(xhr, log) {
  return {
    events: collapseSteps(log),
    readyState: xhr.readyState,
    status: xhr.status,
    responseText: xhr.responseType === "" ? xhr.responseText : undefined,
  };
}

// A short fingerprint of a long text: its length and a rolling sum of its characters.
function digest(text) {
  let sum = 0;
  for (let i = 0; i < text.length; i++) {
    sum = (sum * 31 + text.charCodeAt(i)) >>> 0;
  }
  return text.length + ":" + sum.toString(16);
}

// Objects that only weak references reach, made in the same task as the call under test, so
// that they are as old as the objects it made and dropped.
function gcProbes() {
  const refs = [];
  for (let i = 0; i < 32; i++) {
    refs.push(new WeakRef({ index: i, payload: new Array(64).fill(i) }));
  }
  return refs;
}

// WebKitGTK offers pages no way to ask for a collection ($vm and GCController exist only in
// the engine's test builds), so allocation brings one about: short-lived garbage first, which
// the young generation's collections sweep, then garbage kept until the old generation has
// grown enough for a full collection. Cleared weak references to the probes prove that a
// collection ran over them. (The engine scans its stack conservatively, so a probe or two may
// stay.) Says how it went: the engine does not always collect within the rounds given, and
// the abort must hold either way.
async function collectGarbage(probes) {
  const kept = [];
  const started = performance.now();
  const took = () => " in " + Math.round(performance.now() - started) + " ms";
  for (let round = 0; round < 150; round++) {
    const batch = [];
    for (let i = 0; i < 20000; i++) {
      batch.push({ round, i, list: [i, round] });
    }
    if (round >= 50) {
      kept.push(batch);
    }
    await nextTask();
    if (probes.filter((ref) => ref.deref() === undefined).length >= probes.length / 2) {
      return "garbage collected after " + (round + 1) + " rounds" + took();
    }
  }
  return "no collection over the probes seen in 150 rounds" + took();
}

describe("bridged and direct calls agree", () => {
  bothWays(
    "XMLHttpRequest ends",
    [
      {
        name: "a time-out: DONE, timeout, loadend, no abort",
        run: async (xhr, column) => {
          xhr.open("GET", column.url("/__diag/delay?ms=5000&timeout"));
          xhr.timeout = 100;
          const done = nextEvent(xhr, "loadend");
          xhr.send();
          await done;
        },
        expect: (seen) => assert.ok(seen.events.includes("timeout(0/0)"), seen.events.join()),
      },
      {
        name: "an abort in flight: DONE, abort, loadend, then UNSENT",
        run: async (xhr, column) => {
          const tag = newTag();
          xhr.open("GET", column.url("/__diag/delay?ms=5000&tag=" + tag));
          xhr.send();
          await untilWaiting(column, tag);
          xhr.abort();
        },
        expect: (seen) => assert.equal(seen.readyState, 0),
      },
      {
        name: "an abort right after send",
        run: async (xhr, column) => {
          xhr.open("POST", column.url("/__diag/echo?abort-at-once"));
          xhr.send("body");
          xhr.abort();
        },
      },
      {
        name: "an abort before send changes nothing",
        run: async (xhr, column) => {
          xhr.open("GET", column.url("/__diag/echo"));
          xhr.abort();
        },
      },
      {
        name: "an abort after the answer: UNSENT without an event",
        run: async (xhr, column) => {
          xhr.open("GET", column.url("/__diag/bytes?n=40"));
          const done = nextEvent(xhr, "loadend");
          xhr.send();
          await done;
          xhr.abort();
        },
      },
      {
        name: "a failed request: DONE, error, loadend",
        run: async (xhr, column) => {
          // More redirects than either stack follows.
          xhr.open("GET", column.url("/__diag/redirect-chain/25"));
          const done = nextEvent(xhr, "loadend");
          xhr.send();
          await done;
        },
      },
    ],
    async (column, { run }) => {
      const xhr = new XMLHttpRequest();
      const log = recordDetailed(xhr, false);
      await run(xhr, column);
      await nextTask();
      return xhrOutcome(xhr, log);
    },
    { timeoutMs: 20000 },
  );

  bothWays(
    "XMLHttpRequest download progress",
    [
      { name: "a small body", path: "/__diag/bytes?n=5000" },
      { name: "a body of 1 MiB", path: "/__diag/bytes?n=1048576" },
      // The development server compresses textual answers for the page's own stack, whose
      // totals then count the compressed bytes; these types travel as they are.
      {
        name: "a 404 with a body",
        path: "/__diag/status/404?type=application/octet-stream&body=missing",
      },
      { name: "no body", path: "/__diag/status/204" },
    ],
    async (column, { path }) => {
      const xhr = new XMLHttpRequest();
      const log = recordDetailed(xhr, false);
      xhr.responseType = "arraybuffer";
      xhr.open("GET", column.url(path));
      const done = nextEvent(xhr, "loadend");
      xhr.send();
      await done;
      return { ...xhrOutcome(xhr, log), bytes: xhr.response.byteLength };
    },
    { timeoutMs: 20000 },
  );

  bothWays(
    "XMLHttpRequest upload progress",
    [
      { name: "bytes", body: () => patternBytes(70000), size: 70000 },
      { name: "a string", body: () => "hé", size: 3 },
    ],
    async (column, { body }) => {
      const xhr = new XMLHttpRequest();
      const log = recordDetailed(xhr, true);
      xhr.open("POST", column.url("/__diag/echo?upload"));
      const done = nextEvent(xhr, "loadend");
      xhr.send(body());
      await done;
      const outcome = xhrOutcome(xhr, log);
      // Uploads go out in steps of the stack's own choosing; the last one counts. The answer is
      // compressed JSON on the page's own stack, so its counts are left out.
      outcome.events = outcome.events
        .filter(
          (e, i, all) => !e.startsWith("upload.progress(") || !all[i + 1].startsWith("upload.progress("),
        )
        .map((e) => (e.startsWith("upload.") ? e : e.replace(/\(.*\)$/, "")));
      delete outcome.responseText;
      return outcome;
    },
  );

  // The development server compresses textual answers for the shell's engine as for the page's
  // own stack: the page reads the decoded body, the encoded length in Content-Length, and an
  // XMLHttpRequest's progress without a computable total, as WebKit gives them.
  bothWays(
    "compressed answers arrive decoded",
    [
      { name: "a JSON list of 20 KB", path: "/__diag/json?n=20000" },
      { name: "a JSON list of 200 KB", path: "/__diag/json?n=200000" },
    ],
    async (column, { path }) => {
      const url = column.url(path);
      const response = await fetch(url);
      const text = await response.text();
      const xhr = new XMLHttpRequest();
      const log = recordDetailed(xhr, false);
      xhr.open("GET", url);
      const done = nextEvent(xhr, "loadend");
      xhr.send();
      await done;
      // How many progress events (and readyState 3 changes with them) come depends on how the
      // bytes arrive.
      const kept = log.filter((e) => !e.startsWith("progress"));
      return {
        status: response.status,
        length: text.length,
        digest: digest(text),
        contentLength: response.headers.get("content-length"),
        xhrLength: xhr.responseText.length,
        events: kept.filter((e, i) => !(e === "rs3" && kept[i - 1] === "rs3")),
      };
    },
    { timeoutMs: 60000 },
  );

  bothWays(
    "text that is not UTF-8 arrives byte for byte",
    [
      {
        name: "all 256 byte values as text/csv",
        path: "/__diag/bytes?n=256&type=text/csv",
        expect: (seen) => assert.equal(seen.fetchBytes, digest(bytesToBase64Slow(patternBytes(256)))),
      },
      {
        name: "a Latin-1 CSV that says so",
        path: "/__diag/text?type=" + encodeURIComponent("text/csv; charset=iso-8859-1") + "&body=caf%E9;%A31",
        expect: (seen) => assert.equal(seen.xhrText, "café;£1"),
      },
      {
        name: "UTF-8 bytes labelled Latin-1",
        path: "/__diag/text?type=" + encodeURIComponent("text/plain; charset=iso-8859-1") + "&body=%C3%A9",
        expect: (seen) => assert.equal(seen.xhrText, "Ã©"),
      },
      {
        name: "JSON with a stray byte",
        path: "/__diag/text?type=application/json&body=%22a%FFb%22",
        expect: (seen) => assert.equal(seen.fetchText, '"a\uFFFDb"'),
      },
    ],
    async (column, { path }) => {
      const url = column.url(path);
      const response = await fetch(url);
      const fetchBytes = bytesToBase64Slow(new Uint8Array(await response.clone().arrayBuffer()));
      const fetchText = await response.text();
      const blob = await (await fetch(url)).blob();
      const read = async (type) => {
        const xhr = new XMLHttpRequest();
        xhr.responseType = type;
        xhr.open("GET", url);
        const done = nextEvent(xhr, "loadend");
        xhr.send();
        await done;
        return xhr;
      };
      const xhrText = (await read("")).responseText;
      const xhrBytes = bytesToBase64Slow(new Uint8Array((await read("arraybuffer")).response));
      const xhrBlob = (await read("blob")).response;
      const xhrBlobBytes = bytesToBase64Slow(new Uint8Array(await xhrBlob.arrayBuffer()));
      const short = (text) => (text.length <= 24 ? text : digest(text));
      return {
        fetchBytes: short(fetchBytes),
        fetchText: short(fetchText),
        blobSize: blob.size,
        xhrText: short(xhrText),
        xhrBytes: short(xhrBytes),
        xhrBlob: [xhrBlob.size, short(xhrBlobBytes)],
      };
    },
  );

  function uploadForm() {
    const form = new FormData();
    form.append("title", "héllo");
    form.append("doc", new File([patternBytes(40000)], "data.bin", { type: "application/x-test" }));
    form.append("note", new File(["abc"], "note.txt"));
    return form;
  }

  bothWays(
    "a Request holding FormData with files is sent whole",
    [
      {
        name: "the Request itself",
        request: (url) => new Request(url, { method: "POST", body: uploadForm() }),
      },
      {
        name: "its clone",
        request: (url) => new Request(url, { method: "POST", body: uploadForm() }).clone(),
      },
      {
        name: "a Request made from it",
        request: (url) =>
          new Request(new Request(url, { method: "POST", body: uploadForm() }), {
            cache: "no-store",
          }),
      },
      {
        name: "a Request subclass",
        request: (url) => {
          class Upload extends Request {}
          const request = new Upload(url, { method: "POST", body: uploadForm() });
          assert.ok(request instanceof Upload && request instanceof Request, "subclass");
          return request;
        },
      },
      {
        name: "changes to the FormData after the Request was made do not count",
        request: (url) => {
          const form = uploadForm();
          const request = new Request(url, { method: "POST", body: form });
          form.append("late", "x");
          return request;
        },
      },
    ],
    async (column, { request }) => {
      const made = request(column.url("/__diag/multipart-echo"));
      assert.ok(made instanceof Request, "a Request");
      const response = await fetch(made);
      assert.equal(response.status, 200, await response.clone().text());
      const echo = await response.json();
      return echo.parts.map((p) => [
        p.name,
        p.filename,
        p.contentType,
        p.size,
        // The whole content, shortened so that a failure line stays readable.
        p.bodyBase64.length <= 24 ? p.bodyBase64 : digest(p.bodyBase64),
      ]);
    },
  );

  bothWays(
    "aborts reach the call",
    [
      {
        name: "a signal in init, after a garbage collection",
        call: (url, signal) => fetch(url, { signal }),
        gc: true,
      },
      // WebKit's own fetch loses these aborts when a collection takes the Request it was given
      // (it is then still running long after the abort); the bridge must not.
      {
        name: "the signal of a Request passed in, after a garbage collection",
        call: (url, signal) => fetch(new Request(url, { signal })),
        gc: true,
        bridgedOnly: { name: "AbortError", isReason: false },
      },
      {
        name: "the signal of a Request's clone, after a garbage collection",
        call: (url, signal) => fetch(new Request(url, { signal }).clone()),
        gc: true,
        bridgedOnly: { name: "AbortError", isReason: false },
      },
      {
        name: "an abort with a reason of the page's own",
        call: (url, signal) => fetch(url, { signal }),
        reason: () => new RangeError("stopped by the page"),
      },
    ],
    async (column, { call, gc, reason }) => {
      const tag = newTag();
      const controller = new AbortController();
      // The server holds the call far longer than the collection can take, so only the abort
      // can end it early.
      const pending = call(column.url("/__diag/delay?ms=90000&tag=" + tag), controller.signal).then(
        (response) => "resolved " + response.status,
        (error) => error,
      );
      const probes = gc ? gcProbes() : null;
      await untilWaiting(column, tag);
      if (gc) {
        harness.report("# " + column.name + ": " + (await collectGarbage(probes)));
      }
      controller.abort(reason ? reason() : undefined);
      const outcome = await Promise.race([
        pending,
        new Promise((resolve) => setTimeout(() => resolve("still running 20 s after the abort"), 20000)),
      ]);
      // WebKit's own message texts are its own; the kind of error is what pages test.
      return typeof outcome === "string"
        ? outcome
        : { name: outcome.name, isReason: outcome === controller.signal.reason };
    },
    { timeoutMs: 90000 },
  );

  bothWays(
    "a signal aborted before the call",
    [{ name: "rejects at once" }],
    async (column) => {
      const controller = new AbortController();
      controller.abort();
      const outcome = await fetch(column.url("/__diag/echo?aborted-before"), {
        signal: controller.signal,
      }).then(
        () => "resolved",
        (error) => ({ name: error.name, isReason: error === controller.signal.reason }),
      );
      return outcome;
    },
  );

  bothWays(
    "cookies an answer sets stay hidden from script",
    [{ name: "Set-Cookie, HttpOnly or not" }],
    async (column) => {
      const xhr = new XMLHttpRequest();
      xhr.open("GET", column.url("/__diag/set-cookies"));
      const done = nextEvent(xhr, "loadend");
      xhr.send();
      await done;
      const response = await fetch(column.url("/__diag/set-cookies"));
      return {
        xhrAll: /set-cookie/i.test(xhr.getAllResponseHeaders()),
        xhrOne: [xhr.getResponseHeader("Set-Cookie"), xhr.getResponseHeader("set-cookie2")],
        fetch: response.headers.get("set-cookie"),
        status: [xhr.status, response.status],
      };
    },
  );
});
