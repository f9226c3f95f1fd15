// The one wait of the end-to-end drivers; the scripts write it ahead of each driver into the
// file the development server hands the page. Polls every 50 ms until `predicate` returns a
// true value and returns that value; a predicate that throws counts as false, since the page
// may not have drawn what it reads yet. After `timeoutMs` it throws with `what`.
async function e2eUntil(what, predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value = false;
    try {
      value = predicate();
    } catch (error) {
      value = false;
    }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
