// Popular HTTP client libraries (vendored under vendor/) as web apps use them: each documented
// behaviour once on the API origin, through the bridge, and once on the foreign origin, on the
// page's own stack, with the same observations expected from both.
"use strict";

function libraryForm() {
  const form = new FormData();
  form.append("title", "héllo");
  form.append("doc", new File([patternBytes(70000)], "data.bin", { type: "application/x-test" }));
  return form;
}

function partsOf(echo) {
  return echo.parts.map((p) => [p.name, p.filename, p.contentType, p.size, digest(p.bodyBase64)]);
}

function lastOf(list) {
  return list.length === 0 ? null : list[list.length - 1];
}

// The behaviours every library is tried on; `lib` adapts one library to them.
function libraryCases(lib) {
  return [
    {
      name: "JSON",
      run: async (column) => {
        const data = await lib.json(column.url("/__diag/echo?lib=1"));
        return { method: data.method, query: data.query };
      },
    },
    {
      name: "an error status",
      run: async (column) => {
        const url = column.url("/__diag/status/404?type=application/json&body=%7B%22e%22%3A1%7D");
        return lib.failure(() => lib.json(url));
      },
    },
    {
      name: "a time-out",
      run: async (column) =>
        lib.failure(() => lib.json(column.url("/__diag/delay?ms=5000&lib"), { timeout: 100 })),
    },
    {
      name: "an abort",
      run: async (column) => {
        const tag = newTag();
        const controller = new AbortController();
        const pending = lib.failure(() =>
          lib.json(column.url("/__diag/delay?ms=5000&tag=" + tag), { signal: controller.signal }),
        );
        await untilWaiting(column, tag);
        controller.abort();
        return pending;
      },
    },
    {
      name: "an upload of a form with a file",
      run: async (column) => {
        const progress = [];
        const echo = await lib.upload(column.url("/__diag/multipart-echo"), libraryForm(), progress);
        const last = lastOf(progress);
        return {
          parts: partsOf(echo),
          // The total counts the multipart framing, which only the sending side knows.
          progress: lib.uploadProgress ? last !== null && last.loaded === last.total : "n/a",
        };
      },
    },
    {
      name: "download progress",
      run: async (column) => {
        const progress = [];
        const bytes = await lib.download(column.url("/__diag/bytes?n=300000"), progress);
        return {
          same: sameBytes(bytes, patternBytes(300000)),
          reports: progress.length > 0,
          last: lastOf(progress),
        };
      },
    },
  ];
}

// axios: the same behaviours with its XMLHttpRequest adapter and with its fetch adapter.
function axiosLib(adapter) {
  const client = axios.create({ adapter });
  return {
    uploadProgress: adapter === "xhr",
    async json(url, options = {}) {
      return (await client.get(url, options)).data;
    },
    async failure(call) {
      try {
        return { resolved: await call() };
      } catch (error) {
        return {
          name: error.name,
          code: error.code,
          message: error.message,
          status: error.response ? error.response.status : null,
          data: error.response ? error.response.data : null,
        };
      }
    },
    async upload(url, form, progress) {
      const options = {};
      if (adapter === "xhr") {
        options.onUploadProgress = (event) => progress.push({ loaded: event.loaded, total: event.total });
      }
      return (await client.post(url, form, options)).data;
    },
    async download(url, progress) {
      const response = await client.get(url, {
        responseType: "arraybuffer",
        onDownloadProgress: (event) => progress.push({ loaded: event.loaded, total: event.total }),
      });
      return response.data;
    },
  };
}

let kyModule = null;
async function loadKy() {
  if (!kyModule) {
    kyModule = (await import("/vendor/ky/distribution/index.js")).default;
  }
  return kyModule;
}

// ky: fetch underneath, a Request built first, its own timer and AbortSignal.any for time-outs.
function kyLib() {
  return {
    // Upload progress in ky needs request streams, which WebKit does not have.
    uploadProgress: false,
    async json(url, options = {}) {
      const ky = await loadKy();
      return ky.get(url, { retry: 0, ...options }).json();
    },
    async failure(call) {
      try {
        return { resolved: await call() };
      } catch (error) {
        return {
          name: error.name,
          status: error.response ? error.response.status : null,
          data: error.response ? await error.response.json() : null,
        };
      }
    },
    async upload(url, form) {
      const ky = await loadKy();
      return ky.post(url, { body: form, retry: 0 }).json();
    },
    async download(url, progress) {
      const ky = await loadKy();
      const response = await ky.get(url, {
        retry: 0,
        onDownloadProgress: (p) =>
          progress.push({ transferred: p.transferredBytes, total: p.totalBytes, percent: p.percent }),
      });
      return response.arrayBuffer();
    },
  };
}

describe("HTTP client libraries, bridged and direct", () => {
  for (const [name, lib] of [
    ["axios " + axios.VERSION + " (XMLHttpRequest)", axiosLib("xhr")],
    ["axios " + axios.VERSION + " (fetch)", axiosLib("fetch")],
    ["ky", kyLib()],
  ]) {
    bothWays(name, libraryCases(lib), (column, { run }) => run(column), { timeoutMs: 20000 });
  }
});
