// Live Activity console.
function lineTone(line) {
  const t = line.toLowerCase();
  if (/failed|failure|\berror\b|could not|cannot|denied|refused|no such|not found|timed out/.test(t)) return "bad";
  if (/warning|warn:|skipped|skipping|missing|nothing to/.test(t)) return "warn";
  if (/done|completed|finished|created|written|success|saved|copied|restored|removed|ready/.test(t)) return "ok";
  return "";
}

function drawLog() {
  const box = $("console");
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 24;
  box.replaceChildren(...logLines.map((line) => el("div", "line " + lineTone(line), line)));
  if (atBottom) box.scrollTop = box.scrollHeight;
}

// While a run over several sites goes on, each step's log is added to the
// console instead of replacing it, so the first site's failure stays readable.
let logKept = false;
async function keepingLog(fn) {
  logKept = true;
  try { return await fn(); } finally { logKept = false; }
}

function log(text) {
  if (logKept) { appendLog(String(text === undefined || text === null || text === "" ? "Done." : text)); return; }
  const s = String(text === undefined || text === null ? "" : text);
  logLines = s === "" ? ["Done."] : s.split("\n");
  drawLog();
}

function appendLog(text) {
  if (logLines.length === 1 && logLines[0] === "Ready.") logLines = [];
  logLines = logLines.concat(String(text).split("\n"));
  drawLog();
}

function logFailure(title, err) {
  log(title + "\n\n" + errorDetails(err));
}

// The log of an operation's answer, without its trailing line feeds.
function answerLog(res) {
  return res && typeof res.log === "string" ? res.log.replace(/\n+$/, "") : "";
}
