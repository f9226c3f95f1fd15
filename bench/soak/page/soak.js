// The long-run page. It runs on the app origin inside the shell until the runner stops it and
// keeps the bridge busy the way a day of use does: small API calls at a steady rate, large
// downloads and uploads, sign-in and sign-out cycles, and a reload every few minutes. Each
// minute it reports how many calls of each kind passed and failed to /__report (on its own
// origin, so the report never goes through the bridge it measures).
(function () {
  "use strict";

  const config = window.SOAK_CONFIG || {};
  const api = config.api;
  const statusLine = document.getElementById("status");
  const MiB = 1024 * 1024;
  const counts = {};

  function report(line) {
    const request = new XMLHttpRequest();
    request.open("POST", "/__report");
    request.send(line);
  }

  function count(kind, ok) {
    const entry = counts[kind] || (counts[kind] = { ok: 0, failed: 0, last: "" });
    if (ok === true) entry.ok++;
    else {
      entry.failed++;
      entry.last = String(ok);
    }
  }

  async function expectOk(response) {
    if (!response.ok) throw new Error("status " + response.status);
    return response;
  }

  const upload = new Uint8Array(2 * MiB).map((_, i) => (i * 31) & 255);
  const calls = {
    small: async () =>
      (await expectOk(await fetch(api + "/__diag/text?type=application%2Fjson&body=%7B%7D"))).text(),
    notes: async () => (await fetch(api + "/api/v1/notes")).text(),
    download: async () => {
      const size = 10 * MiB;
      const body = await (await expectOk(await fetch(api + "/__diag/bytes?n=" + size))).arrayBuffer();
      if (body.byteLength !== size) throw new Error("got " + body.byteLength + " bytes");
    },
    upload: async () =>
      (await expectOk(await fetch(api + "/__diag/status/200", { method: "POST", body: upload }))).text(),
    signInOut: async () => {
      await expectOk(
        await fetch(api + "/api/v1/auth/sign_in", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ email: config.email, password: config.password }),
        }),
      );
      await expectOk(await fetch(api + "/api/v1/auth/me"));
      await expectOk(await fetch(api + "/api/v1/auth/logout", { method: "POST" }));
    },
  };

  function every(kind, milliseconds) {
    let running = false;
    setInterval(async () => {
      if (running) return;
      running = true;
      try {
        await calls[kind]();
        count(kind, true);
      } catch (error) {
        count(kind, error && error.message ? error.message : error);
      }
      running = false;
    }, milliseconds);
  }

  every("small", 200);
  every("notes", 1000);
  every("download", 15000);
  every("upload", 15000);
  every("signInOut", 60000);

  setInterval(() => {
    const line = Object.entries(counts)
      .map(([kind, c]) => kind + "=" + c.ok + "/" + c.failed + (c.last ? " (" + c.last + ")" : ""))
      .join(" ");
    report("# calls\t" + Date.now() + "\t" + line);
    for (const key of Object.keys(counts)) delete counts[key];
    statusLine.textContent = line;
  }, 60000);

  // A reload every few minutes: a new document, a new bridge, the old one's handles released.
  setTimeout(() => location.reload(), config.reloadSeconds * 1000);
  report("# loaded\t" + Date.now());
})();
