// The whole-shell benchmark page. It runs on the app origin inside the shell and times the same
// requests two ways, interleaved: through the bridge (the top frame's fetch) and through the
// webview's own network stack (the fetch of a same-origin iframe, which never gets the bridge).
// Results go to the development server's /__report as tab-separated lines.
(function () {
  "use strict";

  const config = window.BENCH_CONFIG || {};
  const api = config.api;
  const statusLine = document.getElementById("status");
  const bridgedFetch = window.fetch.bind(window);
  let directFetch = null;

  function report(line) {
    const send = directFetch || bridgedFetch;
    return send("/__report", { method: "POST", body: line }).catch(() => {});
  }

  function setStatus(text) {
    statusLine.textContent = text;
  }

  if (config.mode !== "run") {
    // Start-up and memory runs only need the page loaded; the runner times the launch up to
    // the load event on the same clock.
    window.addEventListener("load", () => report("# loaded\t" + Date.now()));
    return;
  }

  const KiB = 1024;
  const MiB = 1024 * 1024;

  // An API answer of about 1 KB, as a typical JSON list.
  const smallJson = JSON.stringify({
    notes: Array.from({ length: 12 }, (_, i) => ({
      id: 1000 + i,
      title: "note " + i,
      updatedAt: "2026-12-16T12:00:00Z",
      tags: ["a", "b"],
    })),
  });
  const smallGetUrl =
    api + "/__diag/text?type=application%2Fjson&body=" + encodeURIComponent(smallJson);
  const uploadBodies = new Map();

  function bytes(size) {
    if (!uploadBodies.has(size)) {
      const body = new Uint8Array(size);
      for (let i = 0; i < size; i++) body[i] = (i * 31) & 255;
      uploadBodies.set(size, body);
    }
    return uploadBodies.get(size);
  }

  async function expectOk(response) {
    if (!response.ok) throw new Error("status " + response.status + " from " + response.url);
    return response;
  }

  const requests = {
    getSmall: async (f) => (await expectOk(await f(smallGetUrl, { cache: "no-store" }))).text(),
    postSmall: async (f) =>
      (
        await expectOk(
          await f(api + "/__diag/echo", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: smallJson,
          }),
        )
      ).text(),
    download: (size) => async (f) => {
      const response = await expectOk(
        await f(api + "/__diag/bytes?n=" + size, { cache: "no-store" }),
      );
      const buffer = await response.arrayBuffer();
      if (buffer.byteLength !== size) throw new Error("got " + buffer.byteLength + " bytes");
    },
    upload: (size) => async (f) =>
      (
        await expectOk(
          await f(api + "/__diag/status/200", {
            method: "POST",
            headers: { "Content-Type": "application/octet-stream" },
            body: bytes(size),
          }),
        )
      ).text(),
  };

  function sequential(request, count) {
    return async (f) => {
      for (let i = 0; i < count; i++) await request(f);
    };
  }

  function concurrent(request, count) {
    return async (f) => {
      await Promise.all(Array.from({ length: count }, () => request(f)));
    };
  }

  // Milliseconds per request: the page timer is coarse, so short requests run in batches.
  function timed(run, perBatch) {
    return async (f) => {
      const start = performance.now();
      await run(f);
      return (performance.now() - start) / perBatch;
    };
  }

  // The longest gap between animation frames while the request runs.
  function frameGap(run) {
    return async (f) => {
      let last = await new Promise((resolve) => requestAnimationFrame(resolve));
      let longest = 0;
      let running = true;
      const tick = (now) => {
        if (!running) return;
        longest = Math.max(longest, now - last);
        last = now;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      await run(f);
      running = false;
      return Math.max(longest, performance.now() - last);
    };
  }

  // Bytes on the wire of a 1 MiB JSON answer: the runner reads them from the log of nginx,
  // which marks the engine's requests; the query tells the two variants apart for the page.
  function wireBytes(variant, i) {
    return async (f) => {
      const response = await expectOk(
        await f(api + "/__diag/json?n=" + MiB + "&via=" + variant + "&i=" + i, {
          cache: "no-store",
        }),
      );
      const text = await response.text();
      if (text.length < MiB) throw new Error("got " + text.length + " characters");
    };
  }

  const sampleCount = Math.max(7, config.samples || 9);
  // The same rows run against the development server and against nginx in front of it (HTTP/2,
  // compression); the nginx run's names say so.
  const behindNginx = config.origin === "nginx";
  const measures = [
    {
      id: "P1",
      name: "GET ~1 KB, sequential, ms/request",
      run: timed(sequential(requests.getSmall, 10), 10),
      samples: sampleCount + 6,
      goals: { median: 0.7, p90: 1.0 },
    },
    {
      id: "P1",
      name: "POST ~1 KB, sequential, ms/request",
      run: timed(sequential(requests.postSmall, 10), 10),
      samples: sampleCount + 6,
      goals: { median: 0.7, p90: 1.0 },
    },
    {
      // Through nginx this is the HTTP/2 row.
      id: behindNginx ? "P13" : "P2",
      name: "200 concurrent GET ~1 KB, ms total",
      run: timed(concurrent(requests.getSmall, 200), 1),
      samples: sampleCount,
      goals: { median: 0.7 },
    },
    {
      id: "P3",
      name: "download 1 MiB, ms",
      run: timed(requests.download(MiB), 1),
      samples: sampleCount,
      goals: { median: 1.2 },
    },
    {
      id: "P3",
      name: "download 10 MiB, ms",
      run: timed(requests.download(10 * MiB), 1),
      samples: sampleCount,
      goals: { median: 1.5 },
    },
    {
      id: "P4",
      name: "upload 1 MiB, ms",
      run: timed(requests.upload(MiB), 1),
      samples: sampleCount,
      goals: { median: 1.0 },
    },
    {
      id: "P4",
      name: "upload 10 MiB, ms",
      run: timed(requests.upload(10 * MiB), 1),
      samples: sampleCount,
      goals: { median: 1.2 },
    },
    {
      id: "P5",
      name: "longest frame gap, 10 MiB download, ms",
      run: frameGap(requests.download(10 * MiB)),
      samples: sampleCount,
      goals: { median: 1.5 },
    },
    {
      // The runner makes the row from the memory it sampled between the marks.
      id: "P10",
      name: "peak extra PSS per concurrent 10 MiB download (4 at once), MiB",
      run: concurrent(requests.download(10 * MiB), 4),
      samples: Math.max(3, Math.ceil(sampleCount / 2)),
      marksOnly: true,
    },
    {
      // The runner makes the row from nginx's log.
      id: "P12",
      name: "bytes on the wire, 1 MiB JSON answer",
      samples: 5,
      wireOnly: true,
      nginxOnly: true,
    },
  ];
  for (const measure of measures) {
    if (behindNginx) measure.name += " [nginx]";
  }

  async function requestWireBytes(measure) {
    const variants = { bridged: bridgedFetch, direct: directFetch };
    for (let i = 0; i < measure.samples; i++) {
      for (const name of ["bridged", "direct"]) await wireBytes(name, i)(variants[name]);
    }
  }

  function quantiles(values) {
    const sorted = values.slice().sort((a, b) => a - b);
    const n = sorted.length;
    const median = n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const p90 = sorted[Math.min(n - 1, Math.ceil(0.9 * n) - 1)];
    return { median, p90 };
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Memory is measured by the runner, which samples the shell's processes while this runs:
  // marks on the page's clock (Date.now(), the runner's clock too) tell it when each batch of
  // concurrent downloads starts and ends. A quiet spell first gives it the baseline, and one
  // after each batch lets the memory settle before the next.
  async function markConcurrentDownloads(measure) {
    const variants = { bridged: bridgedFetch, direct: directFetch };
    await measure.run(variants.bridged);
    await measure.run(variants.direct);
    await sleep(2000);
    await report("# mark\tbaseline\t" + Date.now());
    for (let i = 0; i < measure.samples; i++) {
      const order = i % 2 ? ["direct", "bridged"] : ["bridged", "direct"];
      for (const name of order) {
        await report("# mark\tstart\t" + Date.now() + "\t" + name);
        await measure.run(variants[name]);
        await report("# mark\tend\t" + Date.now() + "\t" + name);
        await sleep(1000);
      }
    }
  }

  function verdict(ratios, goals) {
    return Object.keys(goals).every((key) => ratios[key] <= goals[key]) ? "met" : "MISSED";
  }

  async function runMeasure(measure) {
    const results = { bridged: [], direct: [] };
    const variants = { bridged: bridgedFetch, direct: directFetch };
    // Warm-up: connections, caches and the JIT settle before anything counts.
    for (let i = 0; i < 2; i++) {
      await measure.run(variants.bridged);
      await measure.run(variants.direct);
    }
    for (let i = 0; i < measure.samples; i++) {
      const order = i % 2 ? ["direct", "bridged"] : ["bridged", "direct"];
      for (const name of order) results[name].push(await measure.run(variants[name]));
    }
    // Every sample in order, for a look at what made a slow quantile.
    for (const name of ["bridged", "direct"]) {
      await report(
        "# samples\t" + measure.id + "\t" + name + "\t" + results[name].map((x) => x.toFixed(1)).join(" "),
      );
    }
    const bridged = quantiles(results.bridged);
    const direct = quantiles(results.direct);
    const ratios = { median: bridged.median / direct.median, p90: bridged.p90 / direct.p90 };
    const goal = Object.keys(measure.goals)
      .map((key) => key + "<=" + measure.goals[key])
      .join(" ");
    const fixed = (x) => x.toFixed(3);
    await report(
      [
        "row",
        measure.id,
        measure.name,
        measure.samples,
        fixed(bridged.median),
        fixed(bridged.p90),
        fixed(direct.median),
        fixed(direct.p90),
        ratios.median.toFixed(2),
        ratios.p90.toFixed(2),
        goal,
        verdict(ratios, measure.goals),
      ].join("\t"),
    );
  }

  async function main() {
    const frame = document.getElementById("direct");
    if (frame.contentDocument.readyState !== "complete") {
      await new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    }
    const inner = frame.contentWindow;
    directFetch = inner.fetch.bind(inner);
    if (!window.__ZORVI_BRIDGE_INSTALLED__ || inner.__ZORVI_BRIDGE_INSTALLED__) {
      await report("error\tthe top frame must have the bridge and the iframe must not");
      await report("# done");
      return;
    }
    await report(
      "info\tengine Base64: " +
        (typeof Uint8Array.fromBase64 === "function" ? "yes" : "no") +
        "\tuser agent: " +
        navigator.userAgent,
    );
    const only = config.only ? new RegExp("^(?:" + config.only + ")$") : null;
    // A repeat run names the measures to run again.
    const names = config.names || null;
    for (const measure of measures) {
      if (only && !only.test(measure.id)) continue;
      if (names && !names.includes(measure.name)) continue;
      if (measure.nginxOnly && !behindNginx) continue;
      setStatus("running " + measure.id + " " + measure.name);
      // The runner notes the machine's load between these two lines.
      await report("# begin\t" + measure.id + "\t" + measure.name);
      try {
        if (measure.marksOnly) await markConcurrentDownloads(measure);
        else if (measure.wireOnly) await requestWireBytes(measure);
        else await runMeasure(measure);
      } catch (error) {
        await report("error\t" + measure.id + "\t" + measure.name + "\t" + String(error));
      }
      await report("# end\t" + measure.id + "\t" + measure.name);
    }
    setStatus("done");
    await report("# done");
  }

  // A quiet second after the load, so that the runner can start counting before the first
  // request goes out.
  window.addEventListener("load", () => {
    new Promise((resolve) => setTimeout(resolve, 1000))
      .then(main).catch((error) => report("error\t" + String(error)).then(() => report("# done")));
  });
})();
