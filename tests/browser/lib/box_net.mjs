// Real processes for the box page tests: the local network that
// scripts/devnet.sh starts (a center, an official node, two providers and a
// syncing box), `lodestash gui` boxes on loopback ports, and the center's
// admin routes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// A child process whose output is kept as lines; waitLine resolves with the
// first line (already printed or still to come) that matches.
export class Proc {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    let partial = '';
    const onData = (d) => {
      partial += d;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const line of parts) this.addLine(line);
    };
    this.child.stdout.on('data', onData);
    this.child.stderr.on('data', onData);
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        if (partial) this.addLine(partial);
        this.exited = { code, signal };
        for (const w of this.waiters.splice(0)) w.reject(new Error(`${name} exited (${code ?? signal}) before printing ${w.re}\n${this.tail()}`));
        resolve(this.exited);
      });
    });
  }

  addLine(line) {
    if (this.lines.length > 5000) this.lines.splice(0, 1000);
    this.lines.push(line);
    for (const w of [...this.waiters]) {
      const m = line.match(w.re);
      if (m) { this.waiters.splice(this.waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  }

  waitLine(re, limitMs) {
    for (const line of this.lines) { const m = line.match(re); if (m) return Promise.resolve(m); }
    if (this.exited) return Promise.reject(new Error(`${this.name} has exited\n${this.tail()}`));
    return new Promise((resolve, reject) => {
      const w = { re, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`${this.name}: no line matching ${re} within ${limitMs} ms\n${this.tail()}`));
      }, limitMs);
      this.waiters.push(w);
    });
  }

  tail(n = 40) { return this.lines.slice(-n).map((l) => `  [${this.name}] ${l}`).join('\n'); }

  async stop(signal = 'SIGTERM') {
    if (!this.exited) this.child.kill(signal);
    return this.exitPromise;
  }
}

// The devnet: started through scripts/devnet.sh in `dir`, stopped with SIGTERM.
export async function startDevnet({ script, bin, dir, limitMs }) {
  const centerPort = await freePort();
  const basePort = 20000 + Math.floor(Math.random() * 20000);
  const proc = new Proc('devnet', '/bin/bash', [script, '--dir', dir, '--bin', bin, '--center-port', String(centerPort),
    '--base-port', String(basePort)]);
  await proc.waitLine(/devnet is up/, limitMs);
  const [, centerUrl] = await proc.waitLine(/^\s+center\s+(http:\/\/\S+)/, 1000);
  const adminToken = fs.readFileSync(path.join(dir, 'admin-token'), 'utf8').trim();
  const logTail = () => ['center', 'official', 'peer1', 'peer2'].map((n) => {
    try {
      const text = fs.readFileSync(path.join(dir, 'logs', n + '.log'), 'utf8');
      return `--- ${n}.log\n` + text.slice(-3000);
    } catch { return ''; }
  }).join('\n');
  return { proc, centerUrl, adminToken, logTail };
}

// A `gui` box. The web UI address is read from its start line.
export async function startGui({ bin, dataDir, httpPort, p2pPort, centerUrl, name, limitMs }) {
  const proc = new Proc(name, bin, ['gui', '-data', dataDir, '-http-port', String(httpPort), '-p2p-port', String(p2pPort),
    '-no-browser', '-center-url', centerUrl]);
  const [, url] = await proc.waitLine(/lodestash web UI: (http:\/\/\S+)/, limitMs);
  return { proc, url };
}

export async function adminCall(net_, method, p, body) {
  const res = await fetch(net_.centerUrl + p, {
    method, headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + net_.adminToken },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
