async function api(path, options) {
  const opts = Object.assign({}, options || {});
  opts.headers = Object.assign({ Accept: "application/json" }, opts.headers || {});
  if (opts.body !== undefined && typeof opts.body !== "string") {
    opts.body = JSON.stringify(opts.body);
    opts.headers["Content-Type"] = "application/json";
  }
  let response;
  try {
    response = await fetch(path, opts);
  } catch (err) {
    throw requestError("Could not reach Sitewarden", String((err && err.message) || err), 0);
  }
  let body = {};
  try { body = await response.json(); } catch (e) { body = {}; }
  if (body === null || typeof body !== "object") body = {};
  if (!response.ok) {
    const status = response.statusText || "HTTP " + response.status;
    const error = typeof body.error === "string" && body.error ? body.error : "";
    const details = typeof body.details === "string" && body.details ? body.details : error || status;
    throw requestError(error || status, details, response.status);
  }
  return body;
}

function requestError(message, details, status) {
  const err = new Error(message);
  err.details = details;
  err.status = status;
  return err;
}

const knownFailures = [
  [/critical error on this website/i, "WordPress on this site is throwing a fatal error, so WP-CLI could not run. Check the site in a browser; a plugin or theme is usually the cause."],
  [/could not resolve hostname/i, "The server address could not be found. Check the host in the site settings for a typo."],
  [/permission denied \(publickey/i, "The server refused the SSH key. Check that the key in the site settings is the one the server accepts."],
  [/connection refused/i, "The server refused the connection. Check the SSH port, and that the server is running."],
  [/connection timed out|operation timed out/i, "The server did not answer in time. It may be offline, or a firewall may be blocking SSH."],
  [/host key verification failed/i, "The server's SSH fingerprint has changed. Connect once from a terminal to confirm it before retrying."],
  [/no space left on device/i, "The disk is full. Free some space, or point the backup folder somewhere with more room."],
  [/wp-cli|command not found: wp|wp: command not found/i, "WP-CLI is not available on the server. Sitewarden needs it, or php with mysqldump, to export the database."],
  [/not a wordpress install/i, "That path does not contain a WordPress installation. Check the site root in the settings."],
  [/access denied for user/i, "The database refused the login in wp-config.php. The credentials there may be out of date."],
  [/tar: [\s\S]*cannot open|no such file or directory/i, "A file or folder in the site root could not be read. Check the path and its permissions."],
];

function errorSummary(err) {
  const text = String((err && (err.message || err.details || err.error)) || "Unknown error");
  for (const [pattern, sentence] of knownFailures) {
    if (pattern.test(text)) return sentence;
  }
  const lines = text.split("\n");
  const line = lines.find((l) => l.trim() !== "" && !l.trim().startsWith("** "));
  return line !== undefined ? line : lines[0];
}

function errorDetails(err) {
  return String((err && (err.details || err.message)) || "Unknown error").trim();
}
