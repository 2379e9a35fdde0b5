// A private sshd on 127.0.0.1 for the browser tests, with a throwaway local
// account that logs in by password (root only), and an `ssh` for
// sitewarden-serve that keeps to its temporary home: OpenSSH finds ~/.ssh
// through the account database, not $HOME.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { createConnection, createServer } from "node:net";
import path from "node:path";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port });
    c.once("connect", () => { c.destroy(); resolve(true); });
    c.once("error", () => resolve(false));
  });
}

function keygen(file, type = "ed25519") {
  execFileSync("ssh-keygen", ["-q", "-t", type, "-N", "", "-C", "sw-test-host", "-f", file], { stdio: "ignore" });
}

export function sshdMissing() {
  if (process.geteuid && process.geteuid() !== 0) return "a throwaway password account needs root";
  try { execFileSync("test", ["-x", "/usr/sbin/sshd"]); } catch (e) { return "/usr/sbin/sshd is not installed"; }
  return "";
}

// `sessionEnv` is set in every session (sshd's SetEnv, which also sets PATH).
// `passwords: false` makes a server that takes keys only.
export async function startSshd(dir, { sessionEnv = {}, passwords = true } = {}) {
  await mkdir(dir, { recursive: true });
  await mkdir("/run/sshd", { recursive: true, mode: 0o755 });
  const hostKey = path.join(dir, "host_ed25519_key");
  keygen(hostKey);
  const user = "swpw" + randomBytes(4).toString("hex");
  execFileSync("useradd", ["-m", "-s", "/bin/sh", "--", user], { stdio: "ignore" });
  const home = execFileSync("getent", ["passwd", user], { encoding: "utf8" }).split(":")[5];
  // Given on standard input, so it is never on a command line or on disk.
  const password = "Pw-" + randomBytes(12).toString("hex");
  execFileSync("chpasswd", [], { input: user + ":" + password + "\n" });
  const env = Object.entries(sessionEnv).map(([k, v]) => k + '="' + v + '"').join(" ");
  let child = null;
  let log = "";
  let port = 0;
  for (let attempt = 0; attempt < 5 && !child; attempt++) {
    port = await freePort();
    const config = [
      "Port " + port, "ListenAddress 127.0.0.1", "HostKey " + hostKey, "PidFile " + path.join(dir, "sshd.pid"),
      "PermitRootLogin no", "PubkeyAuthentication yes", "PasswordAuthentication " + (passwords ? "yes" : "no"), "KbdInteractiveAuthentication no",
      "UsePAM no", "StrictModes no", "PrintMotd no", "UseDNS no", "MaxStartups 100", "LogLevel VERBOSE",
      "AllowUsers " + user, env ? "SetEnv " + env : "",
    ].join("\n") + "\n";
    await writeFile(path.join(dir, "sshd_config"), config, { mode: 0o600 });
    const c = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", path.join(dir, "sshd_config")], { stdio: ["ignore", "pipe", "pipe"] });
    c.stdout.on("data", (d) => { log += d; });
    c.stderr.on("data", (d) => { log += d; });
    for (let i = 0; i < 300 && c.exitCode === null; i++) {
      if (await accepts(port)) { child = c; break; }
      await new Promise((r) => setTimeout(r, 20));
    }
    if (!child && c.exitCode === null) c.kill("SIGKILL");
  }
  const sshd = {
    host: "127.0.0.1", port, user, home, password, hostKey,
    get log() { return log; },
    // The fingerprint as ssh-keygen prints it for the server's public key.
    fingerprint() {
      return execFileSync("ssh-keygen", ["-lf", hostKey + ".pub"], { encoding: "utf8" }).split(" ")[1];
    },
    // A rebuilt server: a fresh host key, read by sshd at its next connection.
    async replaceHostKey() {
      execFileSync("rm", ["-f", hostKey, hostKey + ".pub"]);
      keygen(hostKey);
    },
    async authorizedKeys() {
      return readFile(path.join(home, ".ssh", "authorized_keys"), "utf8").catch(() => "");
    },
    async stop() {
      if (child && child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      try { execFileSync("userdel", ["-r", "-f", "--", user], { stdio: "ignore" }); } catch (e) { /* already gone */ }
    },
  };
  if (!child) {
    await sshd.stop();
    throw new Error("sshd did not start: " + log);
  }
  return sshd;
}

// A folder holding an `ssh` that reads only the served home's ~/.ssh.
export function sshWrapper(dir, home) {
  mkdirSync(dir, { recursive: true });
  const ssh = path.join(home, ".ssh");
  const script = `#!/bin/sh
cfg=/dev/null
[ -f '${ssh}/config' ] && cfg='${ssh}/config'
exec /usr/bin/ssh -F "$cfg" -o UserKnownHostsFile='${ssh}/known_hosts' -o GlobalKnownHostsFile=/dev/null \\
  -o IdentityAgent=none -o IdentityFile='${ssh}/id_ed25519' "$@"
`;
  writeFileSync(path.join(dir, "ssh"), script, { mode: 0o755 });
  return dir;
}
