// A small in-page test harness: describe/it registration, async tests with per-test time-outs,
// and results posted line by line to the app origin's /__report, ending with a summary line.
"use strict";

const harness = (() => {
  const tests = [];
  const scopes = [];

  function describe(name, body) {
    scopes.push(name);
    try {
      body();
    } finally {
      scopes.pop();
    }
  }

  function it(name, body, options = {}) {
    tests.push({ name: [...scopes, name].join(" > "), body, timeoutMs: options.timeoutMs || 10000 });
  }

  function table(name, cases, body, options) {
    describe(name, () => {
      for (const testCase of cases) {
        it(testCase.name, () => body(testCase), options);
      }
    });
  }

  function oneLine(text) {
    return String(text).replace(/[\r\n]+/g, " | ");
  }

  // Reports go to the app origin, which the page's own fetch serves; each line waits for the
  // previous one so the report file keeps their order.
  let reportChain = Promise.resolve();
  function report(line) {
    reportChain = reportChain.then(() =>
      fetch("/__report", { method: "POST", body: oneLine(line) }).then(
        () => undefined,
        () => undefined,
      ),
    );
    return reportChain;
  }

  function describeError(error) {
    // Errors from test frames belong to another realm, so no instanceof here.
    if (error && typeof error === "object" && typeof error.message === "string") {
      return error.name + ": " + error.message;
    }
    try {
      return typeof error === "string" ? error : JSON.stringify(error);
    } catch (_) {
      return String(error);
    }
  }

  function withTimeout(promise, ms, name) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("timed out after " + ms + " ms: " + name)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
  }

  // Results recorded on earlier pages of the run (kept in sessionStorage) count too.
  async function run(carried = []) {
    let passed = 0;
    let failed = 0;
    for (const result of carried) {
      if (result.ok) {
        passed++;
        await report("ok - " + result.name);
      } else {
        failed++;
        await report("not ok - " + result.name + " # " + result.error);
      }
    }
    for (const test of tests) {
      try {
        await withTimeout(Promise.resolve().then(test.body), test.timeoutMs, test.name);
        passed++;
        await report("ok - " + test.name);
      } catch (error) {
        failed++;
        await report("not ok - " + test.name + " # " + describeError(error));
      }
    }
    await report("# summary passed=" + passed + " failed=" + failed);
    document.title = failed === 0 ? "PASS" : "FAIL";
  }

  // Uncaught errors anywhere in a page of the run show up in the report, so a run that stalls
  // says why.
  window.addEventListener("error", (event) =>
    report("# page error on " + location.pathname + ": " + event.message),
  );
  window.addEventListener("unhandledrejection", (event) =>
    report("# unhandled rejection on " + location.pathname + ": " + describeError(event.reason)),
  );

  return { describe, it, table, run, report, describeError, withTimeout };
})();

// Assertions. Messages name what differed, so a failure line says enough on its own.
const assert = {
  ok(value, message) {
    if (!value) {
      throw new Error(message || "expected a truthy value, got " + String(value));
    }
  },
  equal(actual, expected, message) {
    if (!Object.is(actual, expected)) {
      throw new Error(
        (message ? message + ": " : "") +
          "expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual),
      );
    }
  },
  deepEqual(actual, expected, message) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) {
      throw new Error((message ? message + ": " : "") + "expected " + e + ", got " + a);
    }
  },
  async rejects(promise, check, message) {
    let settled = false;
    let value;
    try {
      value = await promise;
      settled = true;
    } catch (error) {
      check(error);
      return error;
    }
    if (settled) {
      throw new Error((message || "expected a rejection") + ", resolved with " + String(value));
    }
  },
};

const { describe, it } = harness;
