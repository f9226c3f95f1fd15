// A page under a strict Content-Security-Policy: its connect-src lists this origin and the
// foreign one, nothing of the runtime's own. Large bodies must still cross the bridge both
// ways, as they cross the page's own stack to the foreign origin.
"use strict";

(async () => {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) =>
    violations.push(event.violatedDirective + " " + event.blockedURI),
  );
  const results = [];
  async function check(name, body) {
    try {
      await harness.withTimeout(Promise.resolve().then(body), 30000, name);
      results.push({ name, ok: true });
    } catch (error) {
      results.push({ name, ok: false, error: harness.describeError(error) });
    }
  }
  const prefix = "a page with a strict Content-Security-Policy > ";
  const size = 1024 * 1024 + 3;
  const columns = [
    ["bridged", (path) => ORIGINS.api + path],
    ["direct", (path) => ORIGINS.foreign + path],
  ];

  await check(prefix + "the policy is in force", async () => {
    const elsewhere = ORIGINS.foreign.replace("127.0.0.1", "localhost") + "/__diag/echo";
    await assert.rejects(fetch(elsewhere), (error) => assert.equal(error.name, "TypeError"));
    assert.equal(window.__ZORVI_BRIDGE_INSTALLED__, true, "the bridge is installed");
  });
  for (const [column, url] of columns) {
    await check(prefix + "a download of 1 MiB, " + column, async () => {
      const response = await fetch(url("/__diag/bytes?n=" + size));
      assert.ok(sameBytes(await response.arrayBuffer(), patternBytes(size)), "bytes differ");
    });
    await check(prefix + "an upload of 1 MiB, echoed back, " + column, async () => {
      const response = await fetch(url("/__diag/echo"), { method: "POST", body: patternBytes(size) });
      const echo = await response.json();
      assert.ok(echo.bodyBase64 === bytesToBase64Slow(patternBytes(size)), "bytes differ");
    });
    await check(prefix + "an XMLHttpRequest download of 1 MiB, " + column, async () => {
      const xhr = new XMLHttpRequest();
      xhr.responseType = "arraybuffer";
      xhr.open("GET", url("/__diag/bytes?n=" + size));
      const done = nextEvent(xhr, "loadend");
      xhr.send();
      await done;
      assert.equal(xhr.status, 200);
      assert.ok(sameBytes(xhr.response, patternBytes(size)), "bytes differ");
    });
  }
  // The runtime may meet the policy once, to learn that it must use its message channel.
  await check(prefix + "the runtime meets the policy at most once", () => {
    const others = violations.filter((v) => !v.includes("localhost"));
    assert.ok(others.length <= 1, "violations: " + others.join(", "));
  });
  journey.continueAfterCsp(results);
})();
