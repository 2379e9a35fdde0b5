// A real WordPress for the browser tests: a private MariaDB on a socket in a
// temporary folder, Debian's WordPress files (scripts/wordpress-files.sh) and
// the real WP-CLI of ../shared/wp-cli, which sitewarden-serve finds first on
// its PATH. Returns null (with the reason) when a part is missing here.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
export const wpCliBin = process.env.SW_WP_CLI_BIN || path.resolve(repo, "../shared/wp-cli/bin");

function missing() {
  for (const p of ["/usr/bin/mariadb-install-db", "/usr/sbin/mariadbd", "/usr/bin/mariadb", "/usr/bin/php"])
    if (!existsSync(p)) return p + " is not installed";
  if (!existsSync(path.join(wpCliBin, "wp"))) return "no WP-CLI at " + wpCliBin;
  return "";
}

export async function startMariaDB(dir) {
  const why = missing();
  if (why) return { skip: why };
  const data = path.join(dir, "data");
  const socket = path.join(dir, "db.sock");
  const root = process.geteuid && process.geteuid() === 0 ? ["--user=root"] : [];
  execFileSync("/usr/bin/mariadb-install-db", ["--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
    "--skip-test-db", "--skip-name-resolve", ...root], { stdio: "ignore" });
  const child = spawn("/usr/sbin/mariadbd", ["--no-defaults", "--datadir=" + data, "--socket=" + socket, "--skip-networking",
    "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M", ...root], { stdio: "ignore" });
  const sql = (text) => execFileSync("/usr/bin/mariadb", ["--no-defaults", "-uroot", "--socket=" + socket, "-e", text]);
  for (let i = 0; ; i++) {
    if (existsSync(socket) && spawnSync("/usr/bin/mariadb", ["--no-defaults", "-uroot", "--socket=" + socket, "-e", "SELECT 1"]).status === 0) break;
    if (i > 300 || child.exitCode !== null) throw new Error("mariadbd did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    socket, sql,
    async stop() {
      if (child.exitCode === null) { child.kill("SIGTERM"); await new Promise((r) => child.once("exit", r)); }
    },
  };
}

// Installs a WordPress at root answering on url, in its own database.
export async function makeWordPress(db, root, url, dbName) {
  const files = execFileSync("bash", [path.join(repo, "scripts/wordpress-files.sh")], { encoding: "utf8" }).trim();
  await mkdir(path.dirname(root), { recursive: true });
  // Links that point outside the unpacked packages cannot be followed; the rest are copied as files.
  spawnSync("cp", ["-rL", files, root], { stdio: "ignore" });
  await rm(path.join(root, "wp-config.php"), { force: true });
  db.sql(`CREATE DATABASE ${dbName}; CREATE USER '${dbName}'@'localhost' IDENTIFIED BY 'pw-${dbName}'; GRANT ALL ON ${dbName}.* TO '${dbName}'@'localhost';`);
  await writeFile(path.join(root, "wp-config.php"), `<?php
define( 'DB_NAME', '${dbName}' );
define( 'DB_USER', '${dbName}' );
define( 'DB_PASSWORD', 'pw-${dbName}' );
define( 'DB_HOST', 'localhost:${db.socket}' );
define( 'DB_CHARSET', 'utf8mb4' );
define( 'DB_COLLATE', '' );
$table_prefix = 'wp_';
define( 'DISABLE_WP_CRON', true );
define( 'WP_HTTP_BLOCK_EXTERNAL', true );
define( 'AUTOMATIC_UPDATER_DISABLED', true );
if ( ! defined( 'ABSPATH' ) ) { define( 'ABSPATH', __DIR__ . '/' ); }
require_once ABSPATH . 'wp-settings.php';
`);
  wp(root, ["core", "install", "--url=" + url, "--title=Shop", "--admin_user=admin", "--admin_password=pw",
    "--admin_email=admin@example.test", "--skip-email"]);
}

// The real WP-CLI on a site folder; its standard output.
export function wp(root, args) {
  return execFileSync(path.join(wpCliBin, "wp"), [...args, "--path=" + root], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// PHP's built-in server on a free loopback port, serving docroot; stop() ends it.
export async function servePhp(docroot) {
  const port = await new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => { const p = probe.address().port; probe.close(() => resolve(p)); });
  });
  // No opcode cache, and PHP's errors stay out of the pages it serves.
  const child = spawn("/usr/bin/php", ["-d", "display_errors=0", "-d", "opcache.enable=0", "-S", "127.0.0.1:" + port, "-t", docroot],
    { stdio: "ignore" });
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.once("error", () => resolve(false));
    });
    if (up) break;
    if (i > 200 || child.exitCode !== null) throw new Error("php -S did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    async stop() {
      if (child.exitCode === null) { child.kill("SIGTERM"); await new Promise((r) => child.once("exit", r)); }
    },
  };
}
